// qorix --check-config as an operator runs it before a restart: each setting that the module
// accepts but that would break routing or billing later fails the check with one line naming
// it, and with --probe every OSP server is sent a lookup (loopback ospd servers, HTTP and HTTPS,
// a web page, a silent listener) and named with what it answered. The toolkit's check of a
// provider is also tried directly, for what only a server can show (a refused client
// certificate, a handshake that never ends).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http_fixture.h"
#include "osptk_extensions.h"
#include "program_output.h"

namespace {

using namespace zelkor_http;
namespace fs = std::filesystem;

// The build and fixture folders come from macros set at compile time, so the tests start the qorix
// and ospd-testpki of that build whatever folder they are run from.
const std::string kBuild = ZELKOR_BUILD_DIR;
const fs::path kRoutes = fs::path(ZELKOR_FIXTURES) / "routing" / "routes.xml";
// In seconds. Certificate validity windows are written as pairs of offsets in this unit, so
// {-kDay, 300 * kDay} began a day ago and has 300 days left.
constexpr long kDay = 86400;

const char kGoodConf[] = R"(<configuration name="osp.conf">
  <settings>
    <param name="sip" module="sipep" profile="external"/>
    <param name="h323" module="h323ep" profile="default"/>
  </settings>
  <profiles>
    <profile name="default">
      <param name="service-point-url" value="file:routes.xml"/>
      <param name="device-ip" value="10.0.0.1"/>
    </profile>
  </profiles>
</configuration>
)";

// Overlapping matches count too, because the search goes on one character after the last hit: "aa"
// is found twice in "aaa". The callers compare with an exact number, so a warning logged twice
// fails a test just as a missing one does.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

std::string last_line(const std::string &text) {
    // One trailing newline is left out of the line. For "a\nb\n" end is 3, the search back from
    // index 2 finds the newline at 1, and the result is "b".
    const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    // With no earlier newline start is npos, and npos + 1 wraps to 0, so the length comes out as
    // end and the whole text is returned. Empty text gives an empty line.
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// Changes the first occurrence only; a case that must edit a later one needs a longer, unique
// pattern. A pattern that is not found is a test failure, so a case cannot go on unnoticed with an
// unchanged configuration. The ASSERT leaves this function alone, though: the calling test runs
// on.
void replace(std::string *text, const std::string &from, const std::string &to) {
    const size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text->replace(at, from.size(), to);
}

// A second profile with the given service points.
void add_profile(std::string *conf, const std::vector<std::string> &urls) {
    std::string profile = "<profile name=\"net\">";
    for (const std::string &url : urls) {
        profile += "<param name=\"service-point-url\" value=\"" + url + "\"/>";
    }
    // The new profile goes in just before the closing tag, after the default one and on that tag's
    // line, so the lines above keep their numbers. The pattern cannot match "</profile>", which
    // lacks the final s.
    replace(conf, "</profiles>", profile + "</profile></profiles>");
}

// Key material of a client certificate in the settings, as osp.conf takes it.
void add_keys(std::string *conf, const ospd::pki::Issued &client, const ospd::pki::Authority &ca) {
    replace(conf, "<settings>",
            "<settings><param name=\"private-key\" value=\"" + ospd::pki::base64(client.key_der) +
                "\"/><param name=\"local-cert\" value=\"" + ospd::pki::base64(client.cert_der) +
                "\"/><param name=\"ca-cert\" value=\"" + ospd::pki::base64(ca.cert_der()) + "\"/>");
}

// What one qorix run left behind. Standard output and standard error are kept apart because the
// check's reply is expected on the first and the warnings with the closing summary on the second.
struct Ran {
    int status;
    std::string out;
    std::string err; // without the times the log lines begin with
};

// A loopback web server that answers every request with one page, as a URL pointed at the wrong
// service would: a 200 that is not an OSP message.
class WebPage {
  public:
    WebPage() {
        // Close-on-exec keeps the qorix processes that the test starts from inheriting the
        // listener.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        // The port stays 0 from the zero initialisation, so the kernel picks a free one;
        // getsockname then reads back which it was. Tests running side by side therefore do not
        // compete for a fixed port.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            throw std::runtime_error("no loopback port for the web page");
        }
        port_ = ntohs(a.sin_port);
        // Started last, when the socket listens and the port is known: the thread reads fd_
        // without a lock, and nothing changes it until the destructor has joined the thread.
        thread_ = std::thread([this] { serve(); });
    }
    ~WebPage() {
        // The order matters: the flag ends the loop in serve(), the join waits for it, and only
        // then is the descriptor closed. Closing it earlier would leave the thread polling a
        // number that another socket may have taken over.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/osp"; }

  private:
    // Handles one connection at a time on its own thread, which is enough for a probe that asks
    // once.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The wait is cut into 50 ms pieces so that stop_ is looked at again even when no
            // client comes; a blocking accept would leave the destructor's join hanging.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            // The request's head and as much body as came with it within a second: the page is
            // the same whatever was asked.
            std::string request;
            // Reads until the blank line that ends an HTTP head, in at most 20 rounds of up to 50
            // ms each. The bound keeps a client that connects and sends nothing from holding the
            // thread for longer than about a second.
            for (int rounds = 0; rounds < 20 && request.find("\r\n\r\n") == std::string::npos;
                 rounds++) {
                pollfd q{c, POLLIN, 0};
                char buffer[4096];
                ssize_t got = 0;
                if (poll(&q, 1, 50) > 0 && (got = read(c, buffer, sizeof buffer)) > 0) {
                    request.append(buffer, static_cast<size_t>(got));
                }
            }
            const std::string page = "<html><body>It works!</body></html>\n";
            // The response is well-formed HTTP with a correct length, 36 bytes for this page, so a
            // client cannot reject it for its status or framing. What is left to object to is the
            // body, which is not an OSP message.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                       "Content-Length: " +
                                       std::to_string(page.size()) +
                                       "\r\nConnection: close\r\n\r\n" + page;
            if (write(c, answer.data(), answer.size()) < 0) {
                // the client left: nothing to answer
            }
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test's thread while serve() reads it on the
    // other.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs the real qorix binary on a folder made for the purpose and hands back its exit code and
// both outputs. The servers, the key material and the temporary folder dir_ come from the base
// fixture.
class CheckConfig : public HttpTest {
  protected:
    // A configuration folder with osp.conf (mode 0600) and the routing fixture's route table.
    fs::path folder(const std::string &name, const std::string &conf) {
        const fs::path f = dir_ / name;
        fs::create_directories(f);
        // copy_file throws when the target exists, so a name can be used once per test; the loops
        // below add the case's index to it.
        fs::copy_file(kRoutes, f / "routes.xml");
        // The stream is a temporary, destroyed at the end of this statement, so the text is on
        // file before the next call changes the mode. The mode is set explicitly because the umask
        // decides what a new file gets, and a configuration with keys that others can read is
        // itself a finding.
        std::ofstream(f / "osp.conf") << conf;
        chmod((f / "osp.conf").c_str(), 0600);
        return f;
    }

    // Settings in env stand before the command as shell assignments, so they hold for this run and
    // leave the test's own environment alone. They are not quoted here, so a value with blanks
    // would be split by the shell.
    Ran qorix(const std::string &args, const std::string &env = "") {
        const std::string err = (dir_ / "stderr").string();
        // timeout ends a qorix that hangs after 120 seconds and reports status 124, which none of
        // the tests expects. Standard error goes to a file that the next run overwrites, so it is
        // read back at once.
        Output r =
            run(env + " timeout 120 '" + kBuild + "/bin/qorix' " + args + " 2>'" + err + "'");
        return Ran{r.status, r.out, without_log_times(slurp(err))};
    }

    Ran check(const fs::path &conf, const std::string &env = "", const char *more = "") {
        return qorix(std::string("--check-config ") + more + " --conf '" + conf.string() + "'",
                     env);
    }
};

TEST_F(CheckConfig, AGoodFolderPasses) {
    const Ran r = check(folder("good", kGoodConf));
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so comparing it with 0 asks whether the
    // text begins with this prefix. The prefix runs into the status listing, which shows that the
    // listing follows the reply directly.
    EXPECT_EQ(r.out.rfind("osp check: no problems found, 1 profile checked\n"
                          "=============== OSP Module Settings & Status",
                          0),
              0u)
        << r.out;
    // The whole of standard error is compared: one extra line, even an informational one, fails
    // the test.
    EXPECT_EQ(r.err,
              "qorix: configuration " + (dir_ / "good").string() + ": no warnings, no errors\n");
}

// Each of these loads without a warning and would fail only later, at a call or a report: each
// alone in a folder fails the check, with one line naming the setting, its value and why.
TEST_F(CheckConfig, WhatBreaksRoutingOrBillingFailsWithALineNamingIt) {
    // This CA runs well past the 30 days in which the check warns, so a case that uses it can
    // blame its finding on the client certificate or on the file mode.
    const ospd::pki::Authority ca("zelkor check CA", {-2 * kDay, 400 * kDay});
    const ospd::pki::Issued lasting = ca.issue_client("lasting", {-kDay, 300 * kDay});
    // Ended an hour ago, after a start two days back: it is expired and not merely outside its
    // window. The next one is the opposite, with a start a day ahead.
    const ospd::pki::Issued expired = ca.issue_client("expired", {-2 * kDay, -3600});
    const ospd::pki::Issued early = ca.issue_client("early", {kDay, 300 * kDay});
    const ospd::pki::Issued ending = ca.issue_client("ending", {-kDay, 10 * kDay});
    // Both certificates of this pair fall within the 30 days, the CA with 5 days left and its
    // client with 4, because a client would not outlast its CA. The case looks for the CA's line
    // alone.
    const ospd::pki::Authority short_ca("short CA", {-kDay, 5 * kDay});
    const ospd::pki::Issued under_short = short_ca.issue_client("under-short", {-kDay, 4 * kDay});
    // One edit and the text it must produce. The arrange function changes the configuration in
    // memory, the folder on disk, or both. The expected text may stop before a part that varies,
    // such as a certificate's time, and may span several lines.
    struct Case {
        const char *name;
        std::function<void(std::string *conf, const fs::path &folder)> arrange;
        std::string line; // {dir}: the case's folder
        std::string env = "";
        mode_t mode = 0600; // osp.conf's
    };
    // The lambdas that add keys capture the certificates above by reference, so those must live
    // until the loop has run. The others take what they need from their arguments. Cases that end
    // their text with a newline also check that nothing follows on that line.
    const std::vector<Case> cases = {
        {"an endpoint attribute misspelt",
         [](std::string *c, const fs::path &) {
             replace(c, "module=\"sipep\"", "modul=\"sipep\"");
         },
         "[WARNING] osp_check_config: param 'sip' (line 3): attribute modul=\"sipep\" is ignored: "
         "it takes name, module and profile"},
        {"a profile parameter's value misspelt",
         [](std::string *c, const fs::path &) {
             replace(c, "<param name=\"device-ip\" value=", "<param name=\"device-ip\" valeu=");
         },
         "[WARNING] osp_check_config: param 'device-ip' (line 9): attribute valeu=\"10.0.0.1\" is "
         "ignored: it takes name and value"},
        {"an endpoint without a profile",
         [](std::string *c, const fs::path &) {
             replace(c, "module=\"h323ep\" profile=\"default\"", "module=\"h323ep\"");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:4: h323 has module 'h323ep' but no profile: "
         "h323 "
         "destinations "
         "are unsupported"},
        {"an endpoint without a module",
         [](std::string *c, const fs::path &) {
             replace(c, "module=\"h323ep\" profile=\"default\"", "profile=\"default\"");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:4: h323 has profile 'default' but no module"},
        {"no endpoint at all",
         [](std::string *c, const fs::path &) {
             replace(c, "<param name=\"sip\" module=\"sipep\" profile=\"external\"/>", "");
             replace(c, "<param name=\"h323\" module=\"h323ep\" profile=\"default\"/>", "");
         },
         "[WARNING] osp_check_config: no endpoint (sip, h323, iax, skype) has both a module and a "
         "profile: every destination would be skipped as unsupported"},
        {"a negative ssl-lifetime",
         [](std::string *c, const fs::path &) {
             replace(c, "</profile>", "<param name=\"ssl-lifetime\" value=\"-1\"/></profile>");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:10: profile 'default': ssl-lifetime '-1' is "
         "negative: TLS "
         "sessions are never resumed\n"},
        {"a negative http-persistence",
         [](std::string *c, const fs::path &) {
             replace(c, "</profile>", "<param name=\"http-persistence\" value=\"-30\"/></profile>");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:10: profile 'default': http-persistence '-30' "
         "is "
         "negative: no "
         "connection is kept for the next message\n"},
        {"a profile's findings, in their order",
         [](std::string *c, const fs::path &) {
             replace(c, "10.0.0.1", "10.0.0");
             replace(c, "</profile>",
                     "<param name=\"http-persistence\" value=\"-2\"/>"
                     "<param name=\"ssl-lifetime\" value=\"-7\"/></profile>");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:10: profile 'default': ssl-lifetime '-7' is "
         "negative: TLS "
         "sessions are never resumed\n"
         "[WARNING] osp_check_config: {dir}/osp.conf:10: profile 'default': http-persistence '-2' "
         "is "
         "negative: no "
         "connection is kept for the next message\n"
         "[WARNING] osp_check_config: {dir}/osp.conf:9: profile 'default': device-ip '10.0.0' is "
         "not an IP address "
         "(IPv4 or IPv6, with an optional port: 192.0.2.1:5060, [2001:db8::1]:5060)\n"},
        {"a device-ip that is not an address",
         [](std::string *c, const fs::path &) { replace(c, "10.0.0.1", "10.0.0"); },
         "[WARNING] osp_check_config: {dir}/osp.conf:9: profile 'default': device-ip '10.0.0' is "
         "not an IP address"},
        {"a device-ip with a port out of range",
         [](std::string *c, const fs::path &) { replace(c, "10.0.0.1", "[2001:db8::1]:65536"); },
         "[WARNING] osp_check_config: {dir}/osp.conf:9: profile 'default': device-ip "
         "'[2001:db8::1]:65536' is not an "
         "IP address"},
        {"a host name as device-ip",
         [](std::string *c, const fs::path &) { replace(c, "10.0.0.1", "proxy.example:5060"); },
         "[WARNING] osp_check_config: {dir}/osp.conf:9: profile 'default': device-ip "
         "'proxy.example:5060' is not an "
         "IP address"},
        {"key material readable by others",
         [&](std::string *c, const fs::path &) { add_keys(c, lasting, ca); },
         "[WARNING] osp_check_config: {dir}/osp.conf holds key material (private-key, local-cert, "
         "ca-cert) and is readable by group or others (mode 0640): make it readable by the host "
         "only",
         "", 0640},
        {"a service point port out of range",
         [](std::string *c, const fs::path &) { add_profile(c, {"http://127.0.0.1:99999/osp"}); },
         "[WARNING] osptk: check: service point 'http://127.0.0.1:99999/osp': port '99999' is not "
         "a number from 1 to 65535"},
        {"a service point without a host",
         [](std::string *c, const fs::path &) { add_profile(c, {"http:///osp"}); },
         "[WARNING] osptk: check: service point 'http:///osp': no host in the URL"},
        {"a service point without a host, its password not shown",
         [](std::string *c, const fs::path &) { add_profile(c, {"http://osp:s3cret@:8080/osp"}); },
         "[WARNING] osptk: check: service point 'http://osp:***@:8080/osp': no host in the URL"},
        {"a usage file that cannot be written",
         [](std::string *, const fs::path &f) { fs::create_directories(f / "routes.usage.jsonl"); },
         "[WARNING] osptk: check: service point 'file:routes.xml': usage file "
         "{dir}/routes.usage.jsonl: it is not a file: its usage records would be lost"},
        {"a usage spool folder that cannot be made",
         [](std::string *c, const fs::path &f) {
             add_profile(c, {"http://127.0.0.1:9/osp"});
             std::ofstream(f / "plain-file") << "x";
         },
         "[WARNING] osptk: check: usage spool folder (OSPTK_SPOOL_DIR) {dir}/plain-file/spool: "
         "cannot open the folder: Not a directory: reports no server takes would be lost",
         "OSPTK_SPOOL_DIR={dir}/plain-file/spool"},
        {"a usage spool folder that others may read, said once for two profiles",
         [](std::string *c, const fs::path &f) {
             add_profile(c, {"http://127.0.0.1:9/osp"});
             replace(c, "<profile name=\"net\">",
                     "<profile name=\"other\"><param name=\"service-point-url\" "
                     "value=\"http://127.0.0.1:7/osp\"/></profile><profile name=\"net\">");
             fs::create_directories(f / "spool");
             chmod((f / "spool").c_str(), 0755);
         },
         "[WARNING] osptk: check: usage spool folder (OSPTK_SPOOL_DIR) {dir}/spool: mode 0755, "
         "not 0700: others may read the usage records kept in it",
         "OSPTK_SPOOL_DIR={dir}/spool"},
        {"a usage spool folder under a link to nothing, said at load too",
         [](std::string *c, const fs::path &f) {
             add_profile(c, {"http://127.0.0.1:9/osp"});
             fs::create_symlink(f / "nowhere", f / "dangling");
         },
         "[WARNING] osptk: usage spool folder {dir}/dangling/spool: cannot be made: {dir}/dangling "
         "is a symbolic link to nothing, so reports no server takes will fail",
         "OSPTK_SPOOL_DIR={dir}/dangling/spool"},
        {"a value that would start a forged line",
         [](std::string *c, const fs::path &) {
             replace(c, "10.0.0.1", "10.0.0.1&#10;[ERROR] forged");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:9: profile 'default': device-ip "
         "'10.0.0.1\\n[ERROR] forged' is "
         "not an IP address"},
        {"a service point URL that would start a forged line",
         [](std::string *c, const fs::path &) {
             add_profile(c, {"http://&#13;&#10;[ERROR] x:0/osp"});
         },
         "[WARNING] osptk: check: service point 'http://\\r\\n[ERROR] x:0/osp': a blank or "
         "control character in the URL's host"},
        {"an expired local certificate",
         [&](std::string *c, const fs::path &) { add_keys(c, expired, ca); },
         "[WARNING] osptk: check: local certificate '/CN=expired' expired at "},
        {"a local certificate not yet valid",
         [&](std::string *c, const fs::path &) { add_keys(c, early, ca); },
         "[WARNING] osptk: check: local certificate '/CN=early' is not valid before "},
        {"a local certificate that ends within 30 days",
         [&](std::string *c, const fs::path &) { add_keys(c, ending, ca); },
         "[WARNING] osptk: check: local certificate '/CN=ending' expires at "},
        {"a CA certificate that ends within 30 days",
         [&](std::string *c, const fs::path &) { add_keys(c, under_short, short_ca); },
         "[WARNING] osptk: check: CA certificate '/CN=short CA' expires at "},
        {"a missing route table, named by the toolkit",
         [](std::string *, const fs::path &f) { fs::remove(f / "routes.xml"); },
         "[WARNING] osptk: route table refused: {dir}/routes.xml: cannot open: No such file or "
         "directory"},
    };
    // Every case gets a new folder, so files, links and modes that one leaves behind cannot cause
    // a finding in another.
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string conf = kGoodConf;
        // The folder is made before the edit because some edits put things in it, such as a
        // directory where the usage file belongs or a spool folder with mode 0755. The
        // configuration file is then written again with the edited text.
        const fs::path f = folder("case" + std::to_string(i), kGoodConf);
        c.arrange(&conf, f);
        std::ofstream(f / "osp.conf", std::ios::trunc) << conf;
        // Set after the rewrite and for each case, since one of them wants 0640 to have the keys
        // reported as readable by others.
        chmod((f / "osp.conf").c_str(), c.mode);
        auto in_dir = [&](std::string text) {
            // Replaces until the marker is gone. This ends because the folder's path does not
            // contain the marker itself.
            for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
                text.replace(at, 5, f.string());
            }
            return text;
        };
        const Ran r = check(f, in_dir(c.env));
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string line = in_dir(c.line);
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
        // Exactly once, which is the point of the case with two profiles that share one spool
        // folder: the folder's fault is said for the process and not again for each profile.
        EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
        // These two apply to the cases whose values hold an XML character reference for a line
        // break. The parser turns &#10; into a real newline, and the log must write it as a
        // backslash and an n; otherwise the rest of the value would stand as a log line of its
        // own.
        EXPECT_EQ(r.err.find("\n[ERROR] forged"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\n[ERROR] x"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.rfind("osp check: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << r.out;
        // Checked in every case, though one alone has a password in its URL: the expected line
        // there shows it as ***, and this makes sure that no other line prints it.
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        EXPECT_EQ(last_line(r.err).rfind("qorix: configuration " + f.string() + ": ", 0), 0u)
            << r.err;
    }
}

// What loses records or calls without the load saying where, each alone in a folder: the check
// fails with a line naming the setting (and profile), its value and osp.conf's line, and its
// summary agrees with the exit code both ways, the clean folders included.
TEST_F(CheckConfig, BrokenConfigurationsFailAndOnlyCleanOnesPass) {
    // The servers are shared by the cases, each with one way of answering: silence, 404, 503, a
    // web page, TLS, and a proper OSP reply. Their ports are picked at run time, so the expected
    // texts hold {url} where the address goes.
    SilentServer silent;
    ospd::Server &missing = serve("no_routes.xml");
    missing.set_fail_status(404);
    ospd::Server &busy = serve("no_routes.xml");
    busy.set_fail_status(503);
    WebPage page;
    ospd::Server &https = serve("no_routes.xml", tls());
    ospd::Server &osp = serve("no_routes.xml");
    // The same host and port as the HTTPS server with the scheme changed, so plain HTTP reaches a
    // port that speaks TLS.
    std::string https_as_http = https.url();
    replace(&https_as_http, "https://", "http://");
    // Used by cases that do not probe. It gives the folder an HTTP service point beside the route
    // file, and whether something listens on the port makes no difference.
    const std::string a_server = "http://127.0.0.1:9/osp";
    const std::string lead9 = "[WARNING] osp_check_config: {dir}/osp.conf:9: profile 'default': ";
    const std::string spool = "[WARNING] osptk: check: usage spool folder (OSPTK_SPOOL_DIR) ";
    auto on_line9 = [](const std::string &more) {
        return [more](std::string *c, const fs::path &) {
            replace(c, "value=\"10.0.0.1\"/>", "value=\"10.0.0.1\"/>" + more);
        };
    };
    auto nothing = [](std::string *, const fs::path &) {};
    // As above, with a server and a choice of probing. An empty expected line turns the case
    // round: the folder must then pass.
    struct Case {
        const char *name;
        std::function<void(std::string *conf, const fs::path &folder)> arrange;
        std::string line;     // {dir}: the case's folder, {url}: the server's; "": a clean folder
        std::string url = ""; // a profile "net" with this server, http-timeout 500 ms
        std::string env = "";
        bool probe = false;
    };
    const std::vector<Case> cases = {
        {"a clean folder", nothing, ""},
        {"a clean folder with an OSP server, probed", nothing, "", osp.url(), "", true},
        {"a spool folder that cannot be made", nothing,
         spool + "/proc/zelkor-check-spool: cannot be made in /proc: ", a_server,
         "OSPTK_SPOOL_DIR=/proc/zelkor-check-spool"},
        {"an unknown element",
         [](std::string *c, const fs::path &) {
             replace(c, "</profile>",
                     "</profile><profle name=\"backup\"><param name=\"service-point-url\" "
                     "value=\"file:routes.xml\"/></profle>");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:10: element <profle> in <profiles> is not "
         "read: <profiles> takes only <profile> elements"},
        {"an unknown element among the settings",
         [](std::string *c, const fs::path &) {
             replace(c, "<param name=\"h323\"",
                     "<parm name=\"debug-info\" value=\"true\"/><param name=\"h323\"");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:4: element <parm> in <settings> is not read: "
         "<settings> takes only <param> elements"},
        {"a service point given twice",
         on_line9("<param name=\"service-point-url\" value=\"file:routes.xml\"/>"),
         lead9 + "service-point-url 'file:routes.xml' is given twice (first at line 8)"},
        {"a relative spool folder", nothing, spool + "'zelkor-relative-spool' is a relative path",
         a_server, "OSPTK_SPOOL_DIR=zelkor-relative-spool"},
        {"a spool limit of 10 bytes", nothing,
         "[WARNING] osptk: check: OSPTK_SPOOL_LIMIT '10': 10 bytes keep no usage report", a_server,
         "OSPTK_SPOOL_LIMIT=10"},
        {"a spool folder under a folder everyone may write, without the sticky bit",
         [](std::string *, const fs::path &f) {
             fs::create_directories(f / "open");
             chmod((f / "open").c_str(), 0777);
         },
         spool + "{dir}/open/spool: the folder {dir}/open above it may be written by everyone and "
                 "has no sticky bit (mode 0777)",
         a_server, "OSPTK_SPOOL_DIR={dir}/open/spool"},
        {"a time-out with a unit", on_line9("<param name=\"http-timeout\" value=\"2s\"/>"),
         lead9 + "http-timeout '2s' is not a number from 200 to 60000: 10000 is used"},
        {"a number with text after it", on_line9("<param name=\"http-timeout\" value=\"2000ms\"/>"),
         lead9 + "http-timeout '2000ms' is read as 2000: the text after the number is ignored"},
        {"a number out of range, which the load warns of too",
         on_line9("<param name=\"max-destinations\" value=\"20\"/>"),
         lead9 + "max-destinations '20' is not a number from 1 to 12: 12 is used"},
        {"a misspelt work mode", on_line9("<param name=\"work-mode\" value=\"indrect\"/>"),
         lead9 + "work-mode 'indrect' is neither direct nor indirect: direct is used"},
        {"a ninth service point", on_line9([] {
             std::string more;
             for (int i = 2; i <= 9; i++) {
                 more += "<param name=\"service-point-url\" value=\"http://127.0.0.1:9/sp" +
                         std::to_string(i) + "\"/>";
             }
             return more;
         }()),
         lead9 + "service-point-url 'http://127.0.0.1:9/sp9' is ignored: a profile takes at most "
                 "8 service points"},
        {"a misspelt setting", on_line9("<param name=\"http-timout\" value=\"5000\"/>"),
         lead9 + "unknown setting 'http-timout' (value '5000') is not read"},
        {"a profile given twice",
         [](std::string *c, const fs::path &) {
             replace(c, "</profile>",
                     "</profile><profile name=\"default\"><param name=\"service-point-url\" "
                     "value=\"file:routes.xml\"/></profile>");
         },
         "[WARNING] osp_check_config: {dir}/osp.conf:10: profile 'default' is given twice (first "
         "at line 7): this one is ignored"},
        {"a listener that never answers, probed", nothing,
         "[WARNING] osptk: check: service point '{url}': no answer: connected, but nothing "
         "answered an OSP request within 500 ms",
         silent.url(), "", true},
        {"a server answering 404, probed", nothing,
         "[WARNING] osptk: check: service point '{url}': not an OSP server: it answered an OSP "
         "request with HTTP status 404",
         missing.url(), "", true},
        {"a server answering 503, probed", nothing,
         "[WARNING] osptk: check: service point '{url}': it answered an OSP request with HTTP "
         "status 503: a server that cannot serve now, or not an OSP server",
         busy.url(), "", true},
        {"a web page, probed", nothing,
         "[WARNING] osptk: check: service point '{url}': not an OSP server: its answer to an OSP "
         "request is not an OSP message (",
         page.url(), "", true},
        {"http:// aimed at an HTTPS port, probed", nothing,
         "[WARNING] osptk: check: service point '{url}': TLS spoken here: the port answers with "
         "TLS, not plain HTTP: the URL must begin with https://",
         https_as_http, "", true},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string conf = kGoodConf;
        const fs::path f = folder("broken" + std::to_string(i), kGoodConf);
        c.arrange(&conf, f);
        // The short time-out keeps the silent listener from costing the default wait, and the
        // expected text names it: "within 500 ms". It lies within the accepted range of 200 to
        // 60000, so it is no finding itself.
        if (!c.url.empty()) {
            add_profile(&conf, {c.url});
            replace(&conf, "<profile name=\"net\">",
                    "<profile name=\"net\"><param name=\"http-timeout\" value=\"500\"/>");
        }
        std::ofstream(f / "osp.conf", std::ios::trunc) << conf;
        auto filled = [&](std::string text) {
            // Both markers are replaced wherever they stand, in the environment settings as in the
            // expected line. A case without a server has an empty url, and its texts do not hold
            // that marker.
            for (const auto &[from, to] :
                 {std::pair<std::string, std::string>{"{dir}", f.string()}, {"{url}", c.url}}) {
                for (size_t at; (at = text.find(from)) != std::string::npos;) {
                    text.replace(at, from.size(), to);
                }
            }
            return text;
        };
        const Ran r = check(f, filled(c.env), c.probe ? "--probe" : "");
        // The reply begins differently with the probe, so the prefix also shows which of the two
        // checks has run.
        const std::string what = c.probe ? "osp check probe: " : "osp check: ";
        const bool said_clean = r.out.rfind(what + "no problems found, ", 0) == 0;
        const std::string summary = last_line(r.err);
        // The reply, the count on standard error and the exit code tell the same, both ways.
        EXPECT_EQ(r.status == 0, said_clean) << r.out << r.err;
        EXPECT_EQ(r.status == 0, summary.find(": no warnings, no errors") != std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.rfind(what, 0), 0u) << r.out;
        // For a clean folder the two equalities would also hold if all three agreed on a failure,
        // so success is asked for outright.
        if (c.line.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(said_clean) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(said_clean) << r.out;
        const std::string line = filled(c.line);
        EXPECT_EQ(count_of(r.err, line), 1u) << line << "\n" << r.err;
    }
}

// The same key material that routes an HTTPS call, with nothing wrong in it: the only finding is
// what the folder above says.
TEST_F(CheckConfig, KeyMaterialThatLastsAndIsKeptPrivatePasses) {
    const ospd::pki::Authority ca("zelkor check CA", {-kDay, 400 * kDay});
    std::string conf = kGoodConf;
    // The certificate has 300 days left and its CA 400, both far beyond the 30 days of warning,
    // and folder() leaves the file at mode 0600. Together with the failing cases that use the same
    // helper this shows that keys as such are no finding.
    add_keys(&conf, ca.issue_client("lasting", {-kDay, 300 * kDay}), ca);
    const Ran r = check(folder("keys", conf));
    EXPECT_EQ(r.status, 0) << r.err;
}

// What ospd-testpki makes by default, as the README's lab runs it, is key material the check
// takes without a word: its certificates last long past the check's 30 days of warning.
TEST_F(CheckConfig, TestKeyMaterialMadeByDefaultPasses) {
    const fs::path keys = dir_ / "keys";
    const Output made = run("'" + kBuild + "/bin/ospd-testpki' '" + keys.string() + "'");
    // Stops the test here, since without the generated files the steps below would fail for
    // reasons that say nothing about the check.
    ASSERT_EQ(made.status, 0);
    std::string conf = kGoodConf;
    std::string settings = "<settings>";
    std::ifstream env(keys / "client.env");
    for (std::string line; std::getline(env, line);) {
        // Splits at the first equals sign, as base64 may end in more of them as padding: for
        // NAME=QUI= the value is QUI=.
        const size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        const std::string name = line.substr(0, eq);
        // Any name but the first two becomes ca-cert, so an unexpected line in the file is not
        // skipped. It would add a fourth setting, which the count below catches.
        const std::string setting = name == "PRIVATE_KEY"  ? "private-key"
                                    : name == "LOCAL_CERT" ? "local-cert"
                                                           : "ca-cert";
        settings += "<param name=\"" + setting + "\" value=\"" + line.substr(eq + 1) + "\"/>";
    }
    replace(&conf, "<settings>", settings);
    // Three in all: local-cert and ca-cert match the first pattern, private-key the second, and
    // the configuration had none before. Without this a file with missing lines could pass the
    // check for having too little in it.
    ASSERT_EQ(count_of(conf, "-cert\" value=") + count_of(conf, "-key\" value="), 3u) << conf;
    const Ran r = check(folder("lab", conf));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("osp check: no problems found, 1 profile checked\n", 0), 0u) << r.out;
}

// --probe: every server is sent an OSP request, and each named with what it answered: reachable
// over HTTP and HTTPS, refused, a server certificate from another CA. A lookup is all it sends.
TEST_F(CheckConfig, TheProbeNamesEveryServerWithWhatItAnswered) {
    // One server for plain HTTP, one for TLS with the CA that the client knows, and one whose
    // certificate comes from another CA. The closed port adds a connection that is refused before
    // any of this matters.
    ospd::Server &http = serve("no_routes.xml");
    ospd::Server &https = serve("no_routes.xml", tls());
    ospd::Server &other = serve("no_routes.xml", tls("other-ca"));
    ClosedPort closed;
    const Pki &k = pki();
    std::string conf = kGoodConf;
    add_keys(&conf, k.client, k.ca);
    add_profile(&conf, {http.url(), closed.url(), https.url(), other.url()});
    // Three seconds leave room for the TLS handshakes on a slow machine, so a server that can be
    // reached is not reported as timed out.
    replace(&conf, "<profile name=\"net\">",
            "<profile name=\"net\"><param name=\"http-timeout\" value=\"3000\"/>");
    const fs::path f = folder("probe", conf);

    // The run without the probe comes first and has the same folder, so a line that shows up in
    // the second run alone is due to the probe.
    const Ran plain = check(f);
    const Ran r = check(f, "", "--probe");
    // Two of the four servers fail, which is enough for the exit code, while the reachable ones
    // are logged as information.
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string lead = "osptk: check: service point '";
    // The failing lines stop at the bracket because the system's or TLS library's own words
    // follow, and those vary. The reachable ones are matched up to the end of the line.
    for (const std::string &line : {"[INFO] " + lead + http.url() + "': reachable\n",
                                    "[WARNING] " + lead + closed.url() + "': connection refused (",
                                    "[INFO] " + lead + https.url() + "': reachable\n",
                                    "[WARNING] " + lead + other.url() +
                                        "': TLS: the server's certificate is not from our "
                                        "CA ("}) {
        EXPECT_EQ(count_of(r.err, line), 1u) << line << "\n" << r.err;
        // Without the probe nothing is connected to.
        EXPECT_EQ(plain.err.find(line), std::string::npos) << plain.err;
    }
    EXPECT_NE(r.out.find("osp check probe: "), std::string::npos) << r.out;
    // Each server that was reached answered one lookup, and no usage was reported to any.
    size_t lookups = 0;
    // The log is read after both runs, so the total below also covers the plain run: a lookup sent
    // without --probe would make it more than 2.
    for (const std::string &line : log()) {
        lookups += count_of(line, " AuthorisationRequest called 'osp-check' ");
        EXPECT_EQ(line.find("Indication"), std::string::npos) << line;
    }
    // One from the HTTP and one from the HTTPS server. The closed port takes no connection, and
    // with the foreign CA the client gives up in the handshake, before it has sent a request.
    EXPECT_EQ(lookups, 2u);
}

// What is logged after the check's reply (here by a second check run with --after) is counted
// on standard error and said apart, since the reply could not count it.
TEST_F(CheckConfig, WhatComesAfterTheReplyIsSaidApart) {
    std::string conf = kGoodConf;
    replace(&conf, "10.0.0.1", "10.0.0");
    const fs::path f = folder("after", conf);
    // The device-ip is reported by the check and again by the second one, which gives the 2
    // warnings expected in the summary. The reply was printed before the second check and speaks
    // of 1 problem.
    const Ran r = check(f, "", "--after 'osp check'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.rfind("osp check: 1 problem found, 1 profile checked: see the warnings\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(last_line(r.err), "qorix: configuration " + f.string() +
                                    ": 2 warnings, no errors; 1 of them after the check")
        << r.err;
}

// `osp check` in a running host, between calls: the same lines, the reply on standard output.
TEST_F(CheckConfig, ARunningHostChecksOnCommand) {
    std::string conf = kGoodConf;
    replace(&conf, "10.0.0.1", "10.0.0.1.5");
    const fs::path f = folder("running", conf);
    // The commands run in the order given, and the reply compared below relies on that order.
    const Ran r = qorix("--conf '" + f.string() +
                        "' -x 'osp check' -x 'osp check probe' -x "
                        "'osp check everything'");
    // Here the exit code is that of the host, which ran its commands and stopped. A problem found
    // by the command does not change it, unlike with --check-config.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "osp check: 1 problem found, 1 profile checked: see the warnings\n"
                     "osp check probe: 1 problem found, 1 profile checked: see the warnings\n"
                     "Invalid Syntax!\n");
    // Two warnings for three commands, one from each valid check. The unknown argument is answered
    // with the syntax message and runs no check, and loading the folder does not report this
    // setting either.
    EXPECT_EQ(count_of(r.err, "[WARNING] osp_check_config: " + f.string() +
                                  "/osp.conf:9: profile 'default': device-ip '10.0.0.1.5' is not "
                                  "an IP address"),
              2u)
        << r.err;
}

// The toolkit's check of a provider, directly: what a server shows only once connected to.
TEST_F(CheckConfig, TheToolkitProbeSaysWhichTlsCheckFailedOrThatItTimedOut) {
    ospd::Server &expired = serve("no_routes.xml", tls("expired"));
    ospd::Server &other_host = serve("no_routes.xml", tls("other-host"));
    ospd::Server &strict = serve("no_routes.xml", tls());
    SilentServer silent;
    // The same silent listener under an https URL: the connection is accepted, but the TLS
    // handshake gets no reply. Under its plain URL the request can be sent and the answer is what
    // fails to come, so the two cases expect different words.
    const std::string https_silent = "https://127.0.0.1:" + std::to_string(silent.port()) + "/osp";
    Settings quick;
    quick.timeout = 500;
    // With rogue_client the provider presents a client certificate that the strict server does not
    // accept. The last case uses the same server with the proper certificate, which shows that the
    // refusal lies in the certificate and not in the server.
    const struct {
        const char *name;
        std::string url;
        bool rogue_client;
        std::string line;
    } cases[] = {
        {"an expired server certificate", expired.url(), false,
         "TLS: the server's certificate has expired ("},
        {"a certificate for another host", other_host.url(), false,
         "TLS: the server's certificate names another host ("},
        {"our certificate refused", strict.url(), true,
         "TLS: the server refused our certificate ("},
        {"a handshake nobody answers", https_silent, false, "no answer: timed out after 500 ms ("},
        {"a plain server that takes the connection and never answers", silent.url(), false,
         "no answer: connected, but nothing answered an OSP request within 500 ms"},
        {"an OSP server", strict.url(), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the whole process. Without this a case could be satisfied by a line
        // from the one before, since the strict and silent servers appear more than once.
        ToolkitLog::get().forget();
        const OSPTPROVHANDLE p = provider({c.url}, quick, c.rogue_client);
        ASSERT_NE(p, OSPC_INVALID_HANDLE);
        // The test key material lasts a day: said without the probe too.
        const int before = osptk_check_provider(p, 0);
        EXPECT_NE(ToolkitLog::get().last("check: local certificate "), "");
        const int found = osptk_check_provider(p, 1) - before;
        const std::string said = ToolkitLog::get().last("check: service point '" + c.url + "': ");
        if (c.line.empty()) {
            EXPECT_EQ(found, 0);
            EXPECT_EQ(said, "reachable");
        } else {
            // One finding per server, however many steps of the connection went wrong.
            EXPECT_EQ(found, 1);
            // The server's alert may be lost in its close: then the close is what is said.
            const bool ended =
                c.rogue_client &&
                said.rfind("TLS: the server ended the connection after the handshake, as when it "
                           "refuses our certificate (",
                           0) == 0;
            EXPECT_TRUE(said.rfind(c.line, 0) == 0 || ended) << said;
        }
        // Each case deletes its provider before the next makes one, so the check in one case has
        // no other provider of this loop beside it.
        EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    }
    // An invalid handle gives -1, which a caller can tell from 0, the result for a provider
    // without findings.
    EXPECT_EQ(osptk_check_provider(OSPC_INVALID_HANDLE, 1), -1);
}

} // namespace
