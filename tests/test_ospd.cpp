// The ospd program: its command line, the line that says where it listens, one log line per
// message, its usage store, HTTPS, the faults it can be told to make, its stop on SIGTERM (with
// the messages being answered finished), and the memory it holds for 1,000 large requests.
#include "http_fixture.h"
#include "metrics_text.h"
#include "osp_post.h"
#include "tls_client.h"
#include "toolkit_log.h"
#include "whole_number.h"

#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

using namespace zelkor_http;
using namespace osp_post;

const std::string kOspd = ZELKOR_BUILD_DIR "/bin/ospd";

// Under AddressSanitizer a process's resident size is mostly the sanitizer's (shadow memory,
// freed blocks held back): not what ospd holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsOspds = false;
#else
constexpr bool kResidentSizeIsOspds = true;
#endif

// ospd running as a child process: its standard output read up to the line with its URL,
// its standard error in a file.
class Program {
  public:
    // env: variables added to the test's own environment ("NAME=VALUE").
    Program(const std::vector<std::string> &args, const fs::path &err,
            const std::vector<std::string> &env = {}) {
        std::vector<std::string> environment = env;
        for (char **e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        std::vector<char *> envp;
        for (std::string &e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out[1], 1);
            dup2(e, 2);
            std::vector<char *> argv{const_cast<char *>(kOspd.c_str())};
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execve(kOspd.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // The next line of standard output, waiting at most 10 seconds; "" at its end.
    std::string line() {
        std::string text;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                return text;
            }
            char c = 0;
            if (read(out_, &c, 1) != 1 || c == '\n') {
                return text;
            }
            text += c;
        }
    }

    void signal(int signal_number) { kill(pid_, signal_number); }

    // Its threads now: the event loops, and a worker for each message being answered at once.
    size_t threads() const {
        const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            ++n;
        }
        return n;
    }

    // A line of /proc/PID/status, such as VmHWM (the most it was resident), in bytes.
    size_t status_bytes(const std::string &field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0) {
                // "VmHWM:\t    1234 kB"
                return whole_number<size_t>(
                           first_field(std::string_view(line).substr(field.size() + 1))) *
                       1024;
            }
        }
        return 0;
    }

    // Its exit status after the signal (or none, to wait for an exit of its own).
    int stop(int signal_number) {
        if (signal_number != 0) {
            kill(pid_, signal_number);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool waited_ = false;
};

class Ospd : public HttpTest {
  protected:
    fs::path err() const { return dir_ / "ospd.err"; }

    std::string store_line_; // what the last start printed after its URL

    // Starts ospd with these arguments; the URL it printed.
    std::string start(Program &p) {
        const std::string listening = p.line();
        EXPECT_EQ(listening.rfind("ospd: listening on ", 0), 0u) << read_file(err());
        store_line_ = p.line();
        return listening.substr(listening.find(" on ") + 4);
    }

    // The port of "SCHEME://HOST:PORT/PATH".
    static int port_of(const std::string &url) {
        const std::string port = url.substr(url.rfind(':') + 1);
        return whole_number<int>(port.substr(0, port.find('/')));
    }

    // The files in the folder whose names start with prefix.
    static std::vector<fs::path> starting_with(const fs::path &prefix) {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(prefix.parent_path())) {
            if (e.path().filename().string().starts_with(prefix.filename().string())) {
                out.push_back(e.path());
            }
        }
        return out;
    }

    std::vector<std::string> live_tls(const fs::path &routes);
    std::string served_name(int port);
};

TEST_F(Ospd, AnswersLogsRecordsAndStops) {
    const fs::path routes = table("usage.xml", "program");
    Program p({"--routes", routes.string(), "--port", "0"}, err());
    const std::string url = start(p);
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const OSPTPROVHANDLE provider_of_it = provider({url});
    Lookup l = lookup(provider_of_it, Call{"100"});
    ASSERT_EQ(l.rc, 0) << last_transport_error();
    EXPECT_EQ(l.total, 2u);
    EXPECT_EQ(report(l.transaction), 0);
    EXPECT_EQ(lookup(provider_of_it, Call{"999"}).rc, OSPC_ERR_TRAN_REQUEST_REFUSED);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    const std::vector<std::string> log = lines_of(err());
    std::vector<std::string> messages;
    for (const std::string &line : log) {
        if (line.find(" connection ") != std::string::npos) {
            messages.push_back(line);
        }
    }
    ASSERT_EQ(messages.size(), 3u) << read_file(err());
    EXPECT_NE(messages[0].find("AuthorisationRequest called '100' -> 2 destination(s)"),
              std::string::npos)
        << messages[0];
    EXPECT_NE(messages[1].find("UsageIndication transaction "), std::string::npos) << messages[1];
    EXPECT_NE(messages[1].find("-> recorded [200"), std::string::npos) << messages[1];
    EXPECT_NE(messages[2].find("refused with 13080"), std::string::npos) << messages[2];
    const fs::path store = routes.parent_path() / "usage.usage.db";
    EXPECT_EQ(store_line_, "ospd: usage store " + store.string());
    EXPECT_EQ(records_of(store.string()).size(), 1u);
}

TEST_F(Ospd, ServesHttpsToClientsOfItsCa) {
    const fs::path routes = table("routing.xml", "program");
    Program p({"--routes", routes.string(), "--cert", (dir_ / "server.pem").string(), "--key",
               (dir_ / "server.key").string(), "--client-ca", (dir_ / "ca.pem").string(),
               "--quiet"},
              err());
    const std::string url = start(p);
    EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    Lookup l = lookup(provider({url}), Call{"4040000000"});
    EXPECT_EQ(l.rc, 0) << last_transport_error();
    Lookup refused = lookup(provider({url}, Settings(), true));
    EXPECT_NE(refused.rc, 0);
    EXPECT_TRUE(eventually(
        [&] { return read_file(err()).find("TLS handshake refused") != std::string::npos; }));
    EXPECT_EQ(p.stop(SIGINT), 0);
    // --quiet: no line per message, but a refused handshake is still told.
    const std::string log = read_file(err());
    EXPECT_EQ(log.find(" connection "), std::string::npos) << log;
    EXPECT_NE(log.find("TLS handshake refused"), std::string::npos) << log;
}

TEST_F(Ospd, FaultsAsTold) {
    const fs::path routes = table("routing.xml", "program");
    struct Case {
        std::vector<std::string> args;
        int expected;
    };
    const Case cases[] = {
        {{"--fail-status", "503"}, OSPC_ERR_COMM_HTTP_STATUS},
        {{"--delay", "1500"}, OSPC_ERR_COMM_TIMEOUT},
        {{"--fault", "huge"}, OSPC_ERR_COMM_BAD_MESSAGE},
        {{"--fault", "wrong-kind"}, OSPC_ERR_COMM_BAD_MESSAGE},
        {{"--delay", "50"}, 0},
        {{"--fault", "store-error"}, 0}, // only usage indications fail
    };
    Settings s;
    s.timeout = 300;
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--routes", routes.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program p(args, err());
        const std::string url = start(p);
        EXPECT_EQ(lookup(provider({url}, s)).rc, c.expected) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(p.stop(SIGTERM), 0);
    }
}

TEST_F(Ospd, RefusesBadCommandLines) {
    const std::string routes = table("routing.xml", "program").string();
    const std::string busy = std::to_string(serve("routing.xml").port());
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {{}, 2, "--routes is required"},
        {{"--routes"}, 2, "--routes needs a value"},
        {{"--routes", routes, "--colour", "blue"}, 2, "unknown option --colour"},
        {{"--routes", routes, "--port", "65536"}, 2, "bad value '65536' for --port"},
        {{"--routes", routes, "--fault", "sulk"}, 2, "bad value 'sulk' for --fault"},
        {{"--routes", routes, "--fail-status", "99"}, 2, "bad value '99' for --fail-status"},
        {{"--routes", (dir_ / "none.xml").string()}, 1, "cannot open"},
        {{"--routes", routes, "--cert", (dir_ / "server.pem").string()},
         1,
         "both a certificate and its key"},
        {{"--routes", routes, "--client-ca", (dir_ / "ca.pem").string()}, 1, "needs HTTPS"},
        {{"--routes", routes, "--cert", (dir_ / "server.pem").string(), "--key",
          (dir_ / "other-ca.key").string()},
         1,
         "other-ca.key"},
        {{"--routes", routes, "--port", busy},
         1,
         "cannot listen on 127.0.0.1:" + busy + ": Address already in use"},
        {{"--routes", routes, "--listen", "192.0.2.1"},
         1,
         "cannot listen on 192.0.2.1:0: Cannot assign requested address"},
        {{"--routes", routes, "stray"}, 2, "unexpected argument 'stray'"},
        {{"--routes", routes, "--colour"}, 2, "unknown option --colour"},
        {{"--routes", routes, "--bad\nline"}, 2, "unknown option --bad\\nline\n"},
        {{"--routes", routes, "--header-timeout", "0"}, 2, "bad value '0' for --header-timeout"},
        {{"--routes", routes, "--connections", "x"}, 2, "bad value 'x' for --connections"},
        {{"--routes", routes, "--store-sync", "sometimes"},
         2,
         "bad value 'sometimes' for --store-sync"},
        {{"--routes", routes, "--keep-ids", "0"}, 2, "bad value '0' for --keep-ids"},
        {{"--routes", routes, "--max-body", "1048577"}, 2, "bad value '1048577' for --max-body"},
        {{"--routes", routes, "--keep-ids-days", "0"}, 2, "bad value '0' for --keep-ids-days"},
        // A number is its digits alone: no blanks, sign or trailing text, nothing past a long.
        {{"--routes", routes, "--port", " 80"}, 2, "bad value ' 80' for --port"},
        {{"--routes", routes, "--port", "+80"}, 2, "bad value '+80' for --port"},
        {{"--routes", routes, "--delay", "10ms"}, 2, "bad value '10ms' for --delay"},
        {{"--routes", routes, "--threads", "99999999999999999999"},
         2,
         "bad value '99999999999999999999' for --threads"},
        {{"--remove-exported-through", "1"}, 2, "--remove-exported-through needs --store PATH"},
        {{"--store", (dir_ / "none.db").string(), "--remove-exported-through", "-1"},
         2,
         "bad value '-1' for --remove-exported-through"},
        {{"--store", (dir_ / "none.db").string(), "--remove-exported-through"},
         2,
         "--remove-exported-through needs a value"},
        {{"--store", (dir_ / "none.db").string(), "--remove-exported-through", "1"},
         1,
         "ospd: cannot remove the exported usage records: " + (dir_ / "none.db").string() +
             ": no such file\n"},
        {{"--export-usage"}, 2, "--export-usage needs a value"},
        {{"--export-usage", (dir_ / "none.db").string()},
         1,
         "ospd: cannot export the usage store: " + (dir_ / "none.db").string() +
             ": no such file\n"},
    };
    for (const Case &c : cases) {
        Program p(c.args, err());
        EXPECT_EQ(p.stop(0), c.code) << c.says;
        EXPECT_NE(read_file(err()).find(c.says), std::string::npos)
            << c.says << ": " << read_file(err());
    }
    Program help({"--help"}, err());
    EXPECT_NE(help.line().find("usage: ospd --routes FILE"), std::string::npos);
    EXPECT_EQ(help.stop(0), 0);
    Program version({"--version"}, err());
    const std::string said = version.line();
    EXPECT_EQ(said.rfind("ospd ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '.'), 2) << said;
    EXPECT_EQ(version.stop(0), 0);
}

// SIGHUP reads the route table again; a table that does not read keeps the one before, and
// says where it broke. Every log line starts with its time.
TEST_F(Ospd, ReloadsItsRouteTableOnSighup) {
    const fs::path routes = table("destinations.xml", "program");
    Program p({"--routes", routes.string()}, err());
    const std::string url = start(p);
    const OSPTPROVHANDLE provider_of_it = provider({url});
    EXPECT_EQ(lookup(provider_of_it, Call{"100"}).total, 2u);
    auto logged = [&](const std::string &text) {
        return eventually([&] { return read_file(err()).find(text) != std::string::npos; });
    };
    std::ofstream(routes) << "<routes>\n<route called=\"100\">\n"
                             "<destination address=\"[192.0.2.99]:5060\"/>\n</route>\n</routes>\n";
    p.signal(SIGHUP);
    ASSERT_TRUE(logged("ospd: route table reloaded from " + routes.string()));
    EXPECT_EQ(lookup(provider_of_it, Call{"100"}).total, 1u);
    std::ofstream(routes) << "<routes>\n<route called=\"100\">\n<destination/>\n</route>\n";
    p.signal(SIGHUP);
    ASSERT_TRUE(
        logged("ospd: route table not reloaded, the old one stays: " + routes.string() + ":3: "));
    EXPECT_EQ(lookup(provider_of_it, Call{"100"}).total, 1u);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    const std::vector<std::string> lines = lines_of(err());
    ASSERT_GE(lines.size(), 5u) << read_file(err());
    for (const std::string &line : lines) {
        EXPECT_TRUE(starts_with_log_time(line) && line.find(" ospd: ") == 24) << line;
    }
    EXPECT_NE(lines.back().find("ospd: stopping on Terminated"), std::string::npos);
}

// A reload never turns the report of a call authorised before it into a refusal: a report
// meets the route table its transaction was authorised under, one of a later call the new one.
TEST_F(Ospd, AReloadJudgesOnlyTheReportsOfCallsAuthorisedAfterIt) {
    std::string routes;
    ospd::Server &server = serve("usage.xml", [&](ospd::Options &o) { routes = o.routes; });
    const OSPTPROVHANDLE p = provider({server.url()});
    auto table_with = [&](const char *route_100) {
        std::ofstream(routes) << "<routes>\n"
                              << route_100
                              << "\n<destination address=\"[192.0.2.10]:5060\"/>\n</route>\n"
                                 "</routes>\n";
        std::string why;
        EXPECT_TRUE(server.reload(&why)) << why;
    };
    auto looked_up = [&] {
        Lookup l = lookup(p, Call{"100"});
        EXPECT_EQ(l.rc, 0);
        return l.transaction;
    };
    const OSPTTRANHANDLE before = looked_up();
    table_with("<route called=\"100\" report-error=\"55\">");
    const OSPTTRANHANDLE refused = looked_up();
    const OSPTTRANHANDLE forgotten = looked_up();
    table_with("<route called=\"100\">");
    const OSPTTRANHANDLE after = looked_up();
    EXPECT_EQ(report(before), 0);
    EXPECT_EQ(report(refused), 55);
    EXPECT_EQ(report(after), 0);
    // Past the reloads remembered, the oldest table kept judges what came before it.
    for (int i = 0; i < 20; ++i) {
        table_with("<route called=\"100\">");
    }
    EXPECT_EQ(report(forgotten), 0);
    EXPECT_EQ(report(looked_up()), 0);
    EXPECT_EQ(records_of(server).size(), 4u);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
}

// The arguments of ospd over HTTPS on copies of our server's certificate and key, live.pem and
// live.key, which a test replaces before a SIGHUP; clients need a certificate of our CA.
std::vector<std::string> Ospd::live_tls(const fs::path &routes) {
    fs::copy_file(dir_ / "server.pem", dir_ / "live.pem");
    fs::copy_file(dir_ / "server.key", dir_ / "live.key");
    return {"--routes",    routes.string(),
            "--cert",      (dir_ / "live.pem").string(),
            "--key",       (dir_ / "live.key").string(),
            "--client-ca", (dir_ / "ca.pem").string(),
            "--quiet"};
}

// The common name of the certificate a new handshake with our client's meets, "" when it fails.
std::string Ospd::served_name(int port) {
    tls_client::Connection c(port, dir_ / "client.pem", dir_ / "client.key");
    const std::string a = c.answer(tls_client::get("/metrics"));
    return tls_client::status_of(a) == 200 ? c.peer_common_name() : "";
}

// SIGHUP reads the TLS material again with the route table: a new handshake meets the new
// certificate; material that does not load keeps the one in use, with one line naming the file.
TEST_F(Ospd, ReloadsItsTlsMaterialOnSighup) {
    const fs::path routes = table("destinations.xml", "program");
    const fs::path cert = dir_ / "live.pem";
    const fs::path key = dir_ / "live.key";
    Program p(live_tls(routes), err());
    const std::string url = start(p);
    const int port = port_of(url);
    auto served = [&] { return served_name(port); };
    auto lines_with = [&](const std::string &text) {
        const std::vector<std::string> lines = lines_of(err());
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(served(), "127.0.0.1");
    tls_client::Connection before(port, dir_ / "client.pem", dir_ / "client.key");
    ASSERT_EQ(tls_client::status_of(before.answer(tls_client::get("/metrics"))), 200);

    // Our CA's certificate named "ospd", for 127.0.0.1 as an IP name.
    fs::copy_file(dir_ / "ip_only.pem", cert, fs::copy_options::overwrite_existing);
    fs::copy_file(dir_ / "ip_only.key", key, fs::copy_options::overwrite_existing);
    p.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return lines_with("ospd: TLS material reloaded: certificate " + cert.string() + ", key " +
                          key.string() + ", client CA " + (dir_ / "ca.pem").string()) == 1;
    })) << read_file(err());
    EXPECT_EQ(lines_with("ospd: route table reloaded from " + routes.string()), 1);
    EXPECT_EQ(served(), "ospd");
    EXPECT_EQ(tls_client::status_of(before.answer(tls_client::get("/metrics"))), 200);
    EXPECT_EQ(before.peer_common_name(), "127.0.0.1");

    std::ofstream(key) << "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    p.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return lines_with("ospd: TLS material not reloaded, the old stays: " + key.string() +
                          ": ") == 1;
    })) << read_file(err());
    EXPECT_EQ(served(), "ospd");
    Lookup l = lookup(provider({url}), Call{"100"});
    EXPECT_EQ(l.rc, 0) << last_transport_error();
    tls_client::Connection c(port, dir_ / "client.pem", dir_ / "client.key");
    const metrics_text::Page page =
        metrics_text::parse(tls_client::body_of(c.answer(tls_client::get("/metrics"))));
    EXPECT_TRUE(page.problems.empty()) << testing::PrintToString(page.problems);
    EXPECT_EQ(page.value("ospd_reloads_total", {{"what", "tls"}, {"result", "done"}}), 1);
    EXPECT_EQ(page.value("ospd_reloads_total", {{"what", "tls"}, {"result", "failed"}}), 1);
    EXPECT_EQ(page.value("ospd_reloads_total", {{"what", "routes"}, {"result", "done"}}), 2);
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_EQ(lines_with("TLS material"), 2) << read_file(err());
}

// Material that loads but that every client would refuse is kept out on SIGHUP, with the
// reason: the server goes on with the certificate in use.
TEST_F(Ospd, ReloadKeepsOutACertificateClientsWouldRefuse) {
    const fs::path routes = table("destinations.xml", "program");
    const fs::path cert = dir_ / "live.pem";
    const fs::path key = dir_ / "live.key";
    Program p(live_tls(routes), err());
    const int port = port_of(start(p));
    auto served = [&] { return served_name(port); };
    ASSERT_EQ(served(), "127.0.0.1");
    const struct {
        const char *stem;
        std::string says;
    } cases[] = {
        {"expired", ": the certificate expired on "},
        {"not-yet-valid", ": the certificate is not valid before "},
        {"other-host", ": the certificate is for other-host.invalid, none of the hosts of the one "
                       "in use (127.0.0.1, ::1, localhost)"},
        {"other-ca", ": the certificate (issued by /CN="},
    };
    int refused = 0;
    for (const auto &c : cases) {
        fs::copy_file(dir_ / (std::string(c.stem) + ".pem"), cert,
                      fs::copy_options::overwrite_existing);
        fs::copy_file(dir_ / (std::string(c.stem) + ".key"), key,
                      fs::copy_options::overwrite_existing);
        p.signal(SIGHUP);
        ++refused;
        const std::string line =
            "ospd: TLS material not reloaded, the old stays: " + cert.string() + c.says;
        ASSERT_TRUE(eventually([&] {
            const std::vector<std::string> lines = lines_of(err());
            return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
                       return l.find("TLS material not reloaded") != std::string::npos;
                   }) == refused;
        })) << c.stem
            << ": " << read_file(err());
        EXPECT_NE(read_file(err()).find(line), std::string::npos)
            << c.stem << ": " << read_file(err());
        EXPECT_EQ(served(), "127.0.0.1") << c.stem;
    }
    EXPECT_NE(read_file(err()).find(
                  ") chains to none of the CA certificates of the one in use or of the client CA"),
              std::string::npos)
        << read_file(err());
    EXPECT_EQ(read_file(err()).find("TLS material reloaded"), std::string::npos)
        << read_file(err());
    EXPECT_EQ(p.stop(SIGTERM), 0);
}

// A certificate no client will take, or none will take within 30 days, is served all the same
// (the operator may be replacing it), but ospd says so when it starts and when a reload brings
// one: one line naming the file, the subject and the date.
TEST_F(Ospd, SaysAtItsStartAndReloadThatItsCertificateHasExpiredOrWillSoon) {
    const fs::path routes = table("destinations.xml", "program");
    const Pki &k = pki();
    const std::vector<std::string> hosts = {"127.0.0.1", "::1", "localhost"};
    for (auto [stem, days] : {std::pair{"soon", 5L}, std::pair{"long", 400L}}) {
        const ospd::pki::Issued cert = k.ca.issue_server_for(hosts, {-60, days * 86400});
        ospd::pki::write_file((dir_ / (std::string(stem) + ".pem")).string(), cert.cert_pem, false);
        ospd::pki::write_file((dir_ / (std::string(stem) + ".key")).string(), cert.key_pem, true);
    }
    const struct {
        const char *stem;
        const char *says; // after "ospd: FILE: the certificate "; "" for no line
        const char *then;
    } cases[] = {
        {"expired", "expired on ", ": clients will refuse it (replace it, then SIGHUP)\n"},
        {"not-yet-valid", "is not valid before ",
         ": clients will refuse it (replace it, then SIGHUP)\n"},
        {"soon", "expires on ", ": clients will refuse it then (renew it before, then SIGHUP)\n"},
        {"long", "", ""},
    };
    for (const auto &c : cases) {
        const fs::path cert = dir_ / (std::string(c.stem) + ".pem");
        Program p({"--routes", routes.string(), "--cert", cert.string(), "--key",
                   (dir_ / (std::string(c.stem) + ".key")).string(), "--quiet"},
                  err());
        start(p);
        EXPECT_EQ(p.stop(SIGTERM), 0);
        const std::string said = read_file(err());
        const std::string lead = "ospd: " + cert.string() + ": the certificate ";
        const size_t at = said.find(lead);
        if (*c.says == '\0') {
            EXPECT_EQ(at, std::string::npos) << c.stem << ": " << said;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << c.stem << ": " << said;
        const std::string line = said.substr(at, said.find('\n', at) + 1 - at);
        EXPECT_EQ(line.rfind(lead + c.says, 0), 0u) << line;
        EXPECT_NE(line.find(" GMT"), std::string::npos) << line; // the date
        EXPECT_NE(line.find(" (subject CN = "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(c.then)) << line;
        if (std::string(c.stem) == "soon") {
            // Five days from its making, less the moments since.
            EXPECT_TRUE(line.find(", in 4 days (subject") != std::string::npos ||
                        line.find(", in 5 days (subject") != std::string::npos)
                << line;
        }
    }

    // A reload to a certificate that expires soon: taken, and said.
    const fs::path live = dir_ / "live.pem";
    const fs::path live_key = dir_ / "live.key";
    fs::copy_file(dir_ / "long.pem", live, fs::copy_options::overwrite_existing);
    fs::copy_file(dir_ / "long.key", live_key, fs::copy_options::overwrite_existing);
    Program p({"--routes", routes.string(), "--cert", live.string(), "--key", live_key.string(),
               "--quiet"},
              err());
    start(p);
    fs::copy_file(dir_ / "soon.pem", live, fs::copy_options::overwrite_existing);
    fs::copy_file(dir_ / "soon.key", live_key, fs::copy_options::overwrite_existing);
    p.signal(SIGHUP);
    const std::string warning = "ospd: " + live.string() + ": the certificate expires on ";
    EXPECT_TRUE(eventually([&] { return read_file(err()).find(warning) != std::string::npos; }))
        << read_file(err());
    EXPECT_EQ(p.stop(SIGTERM), 0);
    const std::string said = read_file(err());
    EXPECT_LT(said.find("ospd: TLS material reloaded"), said.find(warning)) << said;
}

// Run by systemd as a Type=notify service, ospd tells it when it listens, when a SIGHUP reload
// starts and ends, and when it stops, on the datagram socket NOTIFY_SOCKET names.
TEST_F(Ospd, TellsTheServiceManagerWhenReadyReloadingAndStopping) {
    const fs::path routes = table("destinations.xml", "program");
    const fs::path socket_path = dir_ / "notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path) << socket_path;
    strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << strerror(errno);
    // The next state sent, waiting at most 10 seconds; "" for none.
    auto next = [fd] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            return std::string();
        }
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    Program p({"--routes", routes.string(), "--quiet"}, err(),
              {"NOTIFY_SOCKET=" + socket_path.string()});
    start(p);
    EXPECT_EQ(next(), "READY=1") << read_file(err());
    p.signal(SIGHUP);
    const std::string reloading = next();
    const std::string lead = "RELOADING=1\nMONOTONIC_USEC=";
    EXPECT_EQ(reloading.rfind(lead, 0), 0u) << reloading;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec =
        reloading.size() > lead.size()
            ? whole_number<unsigned long long>(reloading.substr(lead.size()))
            : 0;
    EXPECT_GT(usec, 0u) << reloading;
    EXPECT_LE(usec, static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                        static_cast<unsigned long long>(now.tv_nsec) / 1000ULL)
        << reloading;
    EXPECT_EQ(next(), "READY=1") << read_file(err());
    EXPECT_NE(read_file(err()).find("ospd: route table reloaded from "), std::string::npos)
        << read_file(err());
    EXPECT_EQ(p.stop(SIGTERM), 0);
    EXPECT_EQ(next(), "STOPPING=1") << read_file(err());
    close(fd);
}

// A store that is damaged or not ours stops ospd before it listens, with the reason, and is set
// aside whole for a person to look at; the next start makes no new one beside it unless told
// to (--new-store), and says so. A store
// others may read (it holds the key of the transaction ids) is refused and left where it is.
TEST_F(Ospd, RefusesAStoreThatIsDamagedOrNotItsOwn) {
    const std::string routes = table("usage.xml", "program").string();
    const fs::path store = dir_ / "program" / "store.db";
    auto sqlite = [&](const char *sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        chmod(store.c_str(), 0600);
    };
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string says;
        bool set_aside;
    };
    const Case cases[] = {
        {"garbage bytes",
         [&] {
             std::ofstream(store) << std::string(8192, 'x');
             chmod(store.c_str(), 0600);
         },
         ": file is not a database: set aside as ", true},
        {"another program's database",
         [&] { sqlite("CREATE TABLE accounts (id INTEGER PRIMARY KEY)"); },
         ": not a usage store (application id 0): set aside as ", true},
        {"a store of another version",
         [&] {
             sqlite("CREATE TABLE t (x); PRAGMA application_id = 1869836388; "
                    "PRAGMA user_version = 9");
         },
         ": a usage store of a newer version (9, this program reads 3): left as it is", false},
        {"a store others can read",
         [&] {
             sqlite("CREATE TABLE t (x)");
             chmod(store.c_str(), 0644);
         },
         ": mode 0644 lets others read or write it (0600 expected)", false},
    };
    for (const Case &c : cases) {
        for (const fs::path &f : starting_with(store)) {
            fs::remove(f);
        }
        c.make();
        const std::string bytes = read_file(store);
        Program p({"--routes", routes, "--store", store.string()}, err());
        EXPECT_EQ(p.stop(0), 1) << c.name;
        const std::string said = read_file(err());
        EXPECT_NE(said.find("ospd: usage store " + store.string() + c.says), std::string::npos)
            << c.name << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(fs::exists(store), !c.set_aside) << c.name;
        if (c.set_aside) {
            std::vector<fs::path> aside;
            for (const fs::path &f : starting_with(store)) {
                if (f.filename().string().starts_with("store.db.damaged-")) {
                    aside.push_back(f);
                }
            }
            ASSERT_EQ(aside.size(), 1u) << c.name;
            EXPECT_NE(said.find(aside[0].string()), std::string::npos) << said;
            EXPECT_EQ(read_file(aside[0]), bytes) << c.name;
            // The next start makes no new store beside the one set aside, which may yet be
            // restored: a new one would refuse every transaction of the old.
            Program refused({"--routes", routes, "--store", store.string()}, err());
            const std::string listening = refused.line(); // "": it exits without listening
            EXPECT_EQ(listening, "") << c.name;
            EXPECT_EQ(refused.stop(listening.empty() ? 0 : SIGTERM), 1) << c.name;
            const std::string refusal = read_file(err());
            EXPECT_NE(refusal.find("ospd: usage store " + store.string() +
                                   ": none, and one set aside beside it (" + aside[0].string() +
                                   "): no new store made; restore it, or start with --new-store"),
                      std::string::npos)
                << refusal;
            EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 1) << refusal;
            EXPECT_FALSE(fs::exists(store)) << c.name;
            // Told to, it makes a new store where the old one was.
            Program again({"--routes", routes, "--store", store.string(), "--new-store"}, err());
            start(again);
            EXPECT_EQ(again.stop(SIGTERM), 0);
            EXPECT_NE(read_file(err()).find("ospd: no usage store at " + store.string() +
                                            ": made a new one"),
                      std::string::npos)
                << read_file(err());
        }
    }
}

// A missing store is made, with a line; started again on it, ospd takes the usage of the
// transactions it issued before, once, and the export prints every record oldest first.
TEST_F(Ospd, KeepsItsTransactionsAndRecordsAcrossARestartAndExportsThem) {
    const std::string routes = table("usage.xml", "program").string();
    const fs::path store = dir_ / "program" / "kept.db";
    std::vector<wire::UsageIndication> stored;
    OSPTUINT64 unreported = 0;
    {
        Program p({"--routes", routes, "--store", store.string()}, err());
        auto c = client(port_of(start(p)));
        EXPECT_EQ(store_line_, "ospd: usage store " + store.string());
        for (int i = 0; i < 2; ++i) {
            stored.push_back(indication(authorise(*c), wire::new_ids()));
            EXPECT_EQ(post_usage(*c, stored.back()).status.description, "success");
        }
        unreported = authorise(*c);
        ASSERT_NE(unreported, 0u);
        EXPECT_EQ(p.stop(SIGTERM), 0);
        EXPECT_NE(
            read_file(err()).find("ospd: no usage store at " + store.string() + ": made a new one"),
            std::string::npos)
            << read_file(err());
    }
    {
        Program p({"--routes", routes, "--store", store.string()}, err());
        auto c = client(port_of(start(p)));
        stored.push_back(indication(unreported, wire::new_ids()));
        EXPECT_EQ(post_usage(*c, stored.back()).status.description, "success");
        EXPECT_EQ(post_usage(*c, stored.front()).status.description, "already recorded");
        EXPECT_EQ(p.stop(SIGTERM), 0);
        EXPECT_EQ(read_file(err()).find("made a new one"), std::string::npos) << read_file(err());
    }
    Program exported({"--export-usage", store.string()}, err());
    std::vector<std::string> lines;
    for (std::string line = exported.line(); !line.empty(); line = exported.line()) {
        lines.push_back(line);
    }
    EXPECT_EQ(exported.stop(0), 0) << read_file(err());
    ASSERT_EQ(lines.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // Each the usage file's line of the record, which docs/usage_file.md describes.
        EXPECT_EQ(lines[i], record_of(stored[i])) << i;
        EXPECT_TRUE(lines[i].starts_with(
            "{\"transaction_id\":" + std::to_string(stored[i].transaction_id) + ","))
            << lines[i];
    }
}

// A clean stop merges the store's WAL into its file: a copy of the file alone holds every
// record stored.
TEST_F(Ospd, AfterACleanStopTheStoreFileAloneHoldsEveryRecord) {
    const std::string routes = table("usage.xml", "program").string();
    const fs::path store = dir_ / "program" / "kept.db";
    std::vector<std::string> records;
    {
        Program p({"--routes", routes, "--store", store.string()}, err());
        auto c = client(port_of(start(p)));
        for (int i = 0; i < 50; ++i) {
            const wire::UsageIndication u = indication(authorise(*c), wire::new_ids());
            ASSERT_EQ(post_usage(*c, u).status.description, "success") << i;
            records.push_back(record_of(u));
        }
        EXPECT_EQ(p.stop(SIGTERM), 0);
    }
    const fs::path copy = dir_ / "copy" / "kept.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(store, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> copied = records_of(copy.string());
    ASSERT_EQ(copied.size(), records.size());
    EXPECT_TRUE(copied == records);
}

// The operator's removal of what was exported: the records up to an id go, and a record
// delivered again after it is already recorded, not stored a second time.
TEST_F(Ospd, RemovesExportedRecordsWhichAreNeverStoredAgain) {
    const std::string routes = table("usage.xml", "program").string();
    const std::string store = (dir_ / "program" / "removed.db").string();
    std::vector<wire::UsageIndication> stored;
    {
        Program p({"--routes", routes, "--store", store}, err());
        auto c = client(port_of(start(p)));
        for (int i = 0; i < 3; ++i) {
            stored.push_back(indication(authorise(*c), wire::new_ids()));
            EXPECT_EQ(post_usage(*c, stored.back()).status.description, "success");
        }
        EXPECT_EQ(p.stop(SIGTERM), 0);
    }
    Program remove({"--store", store, "--remove-exported-through", "2"}, err());
    EXPECT_EQ(remove.line(), "ospd: removed 2 records through id 2 from " + store);
    EXPECT_EQ(remove.stop(0), 0) << read_file(err());
    EXPECT_EQ(records_of(store), std::vector<std::string>{record_of(stored[2])});
    {
        Program p({"--routes", routes, "--store", store}, err());
        auto c = client(port_of(start(p)));
        EXPECT_EQ(post_usage(*c, stored[0]).status.description, "already recorded");
        wire::UsageIndication made_again = stored[1];
        made_again.ids = wire::new_ids();
        EXPECT_EQ(post_usage(*c, made_again).status.description, "already recorded");
        EXPECT_EQ(p.stop(SIGTERM), 0);
    }
    EXPECT_EQ(records_of(store), std::vector<std::string>{record_of(stored[2])});
}

// Two ospd processes on one store: each takes the other's transactions, and one indication
// delivered to both on many connections at once is stored once.
TEST_F(Ospd, TwoProcessesOnOneStoreAreACluster) {
    const std::string routes = table("usage.xml", "program").string();
    const std::string store = (dir_ / "program" / "shared.db").string();
    Program one({"--routes", routes, "--store", store, "--quiet"}, dir_ / "one.err");
    const int first = port_of(start(one));
    Program two({"--routes", routes, "--store", store, "--quiet"}, dir_ / "two.err");
    const int second = port_of(start(two));
    auto to_one = client(first);
    auto to_two = client(second);
    std::vector<std::string> expected;
    for (auto [issuer, taker] :
         {std::pair{to_one.get(), to_two.get()}, std::pair{to_two.get(), to_one.get()}}) {
        const wire::UsageIndication u = indication(authorise(*issuer), wire::new_ids());
        EXPECT_EQ(post_usage(*taker, u).status.description, "success");
        expected.push_back(record_of(u));
    }
    constexpr int kConnections = 32;
    const wire::UsageIndication u = indication(authorise(*to_one), wire::new_ids());
    expected.push_back(record_of(u));
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(client(i % 2 == 0 ? first : second));
    }
    std::vector<std::string> answers(kConnections);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kConnections) {
                std::this_thread::yield();
            }
            answers[i] = post_usage(*clients[i], u).status.description;
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "success"), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "already recorded"), kConnections - 1);
    EXPECT_EQ(one.stop(SIGTERM), 0);
    EXPECT_EQ(two.stop(SIGTERM), 0);
    EXPECT_EQ(records_of(store), expected);
}

// 1,000 clients each sending a body of 1 MiB, all at once or holding back its last byte a
// while: what ospd holds of them stays within its bound of request bytes (128 MiB) and a little
// more, and each client gets an answer, 503 past the bound or 400 for a body that is no message.
TEST_F(Ospd, RequestBytesHeldStayWithinTheBound) {
    constexpr size_t kClients = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kClients + 64 && files.rlim_max >= kClients + 64) {
        files.rlim_cur = kClients + 64;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < kClients + 64) {
        GTEST_SKIP() << "this process may open only " << files.rlim_cur << " files";
    }
    const std::string body(size_t{1} << 20, 'x');
    const std::string request = "POST /osp HTTP/1.1\r\nHost: ospd\r\nContent-Type: text/xml\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    struct Client {
        int fd = -1;
        size_t sent = 0;
        std::string got;
        bool over = false; // answered or closed
    };
    for (const bool hold : {false, true}) {
        const fs::path routes = table("destinations.xml", "program");
        Program p({"--routes", routes.string(), "--quiet", "--connections", "2000"}, err());
        const std::string url = start(p);
        const int port = port_of(url);
        const size_t idle = p.status_bytes("VmHWM");
        ASSERT_GT(idle, 0u);
        std::vector<Client> clients(kClients);
        for (Client &c : clients) {
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
                << strerror(errno);
            fcntl(c.fd, F_SETFL, O_NONBLOCK);
        }
        // Every client sends what it may and reads its answer, for a minute at most; holding,
        // the last bytes go once every other byte is sent and ospd had half a second more.
        size_t limit = request.size() - (hold ? 1 : 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t over = 0;
        while (over < clients.size() && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> watch;
            std::vector<Client *> of;
            for (Client &c : clients) {
                if (!c.over) {
                    const short out = c.sent < limit ? POLLOUT : 0;
                    watch.push_back({c.fd, static_cast<short>(POLLIN | out), 0});
                    of.push_back(&c);
                }
            }
            if (limit < request.size() &&
                std::all_of(of.begin(), of.end(), [&](Client *c) { return c->sent == limit; })) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                limit = request.size();
                continue;
            }
            if (poll(watch.data(), watch.size(), 1000) <= 0) {
                continue;
            }
            for (size_t i = 0; i < watch.size(); ++i) {
                Client &c = *of[i];
                if ((watch[i].revents & POLLOUT) != 0) {
                    const ssize_t n =
                        send(c.fd, request.data() + c.sent,
                             std::min<size_t>(limit - c.sent, 256 << 10), MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += static_cast<size_t>(n);
                    } else if (n < 0 && errno != EAGAIN) {
                        c.sent = request.size(); // refused and closed: its answer is there
                    }
                }
                if ((watch[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char buf[4096];
                    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.got.append(buf, static_cast<size_t>(n));
                    }
                    if (n == 0 || (n < 0 && errno != EAGAIN) ||
                        c.got.find("\r\n\r\n") != std::string::npos) {
                        c.over = true;
                        ++over;
                    }
                }
            }
        }
        const size_t most = p.status_bytes("VmHWM");
        size_t answered = 0;
        for (Client &c : clients) {
            answered +=
                c.got.rfind("HTTP/1.1 400 ", 0) == 0 || c.got.rfind("HTTP/1.1 503 ", 0) == 0;
            close(c.fd);
        }
        EXPECT_EQ(p.stop(SIGTERM), 0);
        EXPECT_EQ(answered, kClients) << "holding: " << hold;
        EXPECT_TRUE(!kResidentSizeIsOspds || most < idle + (size_t{128} << 20) + (size_t{32} << 20))
            << "holding: " << hold << ": " << most << " bytes resident at most, " << idle
            << " idle";
        printf("%s: ospd resident %zu KiB idle, %zu KiB at most\n",
               hold ? "holding the last byte" : "at once", idle >> 10, most >> 10);
    }
}

// A loopback connection to the port, with a wait of 10 s on what it reads; -1 when refused.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// SIGTERM while a message is being answered: ospd stops listening at once, sends that answer
// and exits 0; one it cannot finish within its grace time does not keep it from exiting.
TEST_F(Ospd, OnSigtermFinishesTheMessagesBeingAnswered) {
    const fs::path routes = table("destinations.xml", "program");
    const std::string body =
        read_file(fs::path(ZELKOR_FIXTURES) / "wire" / "authorisation_request.xml");
    const std::string request = "POST /osp HTTP/1.1\r\nHost: ospd\r\nContent-Type: text/xml\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const struct {
        const char *delay;
        bool answered;
        const char *last_line;
    } cases[] = {
        {"1500", true, "AuthorisationRequest called '4045552000'"}, // answered after the stop
        {"60000", false, "ospd: messages still being answered after 5 s; exiting without them"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delay);
        Program p({"--routes", routes.string(), "--delay", c.delay}, err());
        const std::string url = start(p);
        const int port = port_of(url);
        const size_t idle_threads = p.threads();
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // A worker has it, sleeping its delay.
        ASSERT_TRUE(eventually([&] { return p.threads() > idle_threads; }));
        p.signal(SIGTERM);
        EXPECT_TRUE(eventually([&] {
            const int another = connect_to(port);
            close(another);
            return another < 0;
        }));
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
            answer.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        EXPECT_EQ(p.stop(0), 0);
        if (c.answered) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
            EXPECT_NE(answer.find("<AuthorisationResponse"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
        const std::vector<std::string> lines = lines_of(err());
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.last_line), std::string::npos) << read_file(err());
        EXPECT_NE(read_file(err()).find("ospd: stopping on Terminated\n"), std::string::npos);
    }
}

} // namespace
