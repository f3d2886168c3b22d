// ospd's server against clients that misbehave on purpose: bodies past the limit however they
// are framed, headers and bodies sent a byte at a time, idle connections, more connections than
// it takes. While each goes on, an honest lookup through the toolkit is answered, and the
// process's memory stays within a few times its idle size. Then every kind of refused request
// with its answer and its log line, TLS clients that close (which are no refused handshakes),
// log lines that no value can split, and the route table read again while serving.
#include "http_fixture.h"

#include <atomic>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "log_line.h"
#include "log_repeats.h"
#include "toolkit_log.h"
#include "whole_number.h"

namespace {

using namespace zelkor_http;
using Clock = std::chrono::steady_clock;

// The resident size of this process.
size_t resident_bytes() {
    // "SIZE RESIDENT SHARED ...", in pages.
    std::ifstream statm("/proc/self/statm");
    std::string line;
    std::getline(statm, line);
    const std::string_view resident = std::string_view(line).substr(line.find(' ') + 1);
    return whole_number<size_t>(first_field(resident)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A raw TCP client on the loopback address; every wait on it is bounded.
class Raw {
  public:
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval t{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Raw() { close(fd_); }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // An answer's status line, headers and body (by its Content-Length); "" when the
    // connection closed or nothing came within the wait.
    std::string answer() {
        for (;;) {
            const size_t end = got_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                const size_t at = got_.find("Content-Length: ");
                if (at != std::string::npos && at < end) {
                    length =
                        whole_number<size_t>(first_field(std::string_view(got_).substr(at + 16)));
                }
                if (got_.size() >= end + 4 + length) {
                    std::string text = got_.substr(0, end + 4 + length);
                    got_.erase(0, text.size());
                    return text;
                }
            }
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                return "";
            }
            got_.append(buf, static_cast<size_t>(n));
        }
    }

    // The status of the next answer, 0 for none.
    int status() {
        const std::string a = answer();
        return a.rfind("HTTP/1.1 ", 0) == 0 ? whole_number<int>(a.substr(9, 3)) : 0;
    }

    // Whether the server closed the connection (within the socket's wait), what it sent
    // before read and dropped.
    bool closed() {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (n < 0) {
                return false;
            }
        }
    }

    // Whether something (an answer, or the end) is there to read now.
    bool readable() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string got_;
};

std::string post(const std::string &body, const std::string &type = "text/xml") {
    return "POST /osp HTTP/1.1\r\nHost: ospd\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string wire_fixture(const std::string &name) {
    return read_file(fs::path(ZELKOR_FIXTURES) / "wire" / name);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr size_t kLimit = size_t{1} << 20;

class Hostile : public HttpTest {
  protected:
    // Short deadlines, so that each case is over in a few seconds.
    ospd::Server &serve_short(unsigned max_connections = 1024) {
        return serve("destinations.xml", [max_connections](ospd::Options &o) {
            o.header_timeout_ms = 1000;
            o.body_timeout_ms = 1000;
            o.keep_alive_seconds = 1;
            o.max_connections = max_connections;
        });
    }

    size_t count_in_log(const std::string &text) {
        const std::vector<std::string> lines = log();
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }
};

// ---- Hostile clients, each while honest lookups go on --------------------------------------

struct Attack {
    const char *name;
    unsigned max_connections;
    // Runs the attack to its end (bounded) and says what went wrong, "" for nothing.
    std::function<std::string(int port)> run;
    const char *logged; // a line of the log after it
};

std::string chunk_of(size_t n) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'x') + "\r\n";
}

const std::string kChunkedHead =
    "POST /osp HTTP/1.1\r\nHost: ospd\r\nContent-Type: text/xml\r\nTransfer-Encoding: "
    "chunked\r\n\r\n";

const Attack kAttacks[] = {
    {"a chunked body just past the limit", 1024,
     [](int port) -> std::string {
         Raw r(port);
         std::string body = kChunkedHead;
         for (size_t sent = 0; sent <= kLimit; sent += 65536) {
             body += chunk_of(65536);
         }
         if (!r.send_all(body)) {
             return "not sent";
         }
         const int status = r.status();
         return status == 413 ? "" : "answered " + std::to_string(status);
     },
     "[413]: a chunked body over the 1048576 bytes allowed"},
    {"a chunked body without end", 1024,
     [](int port) -> std::string {
         // The server answers and stops reading: the sending fails long before 256 MiB.
         Raw r(port);
         r.send_all(kChunkedHead);
         const std::string chunk = chunk_of(65536);
         size_t sent = 0;
         while (sent < (size_t{256} << 20) && r.send_all(chunk)) {
             sent += chunk.size();
         }
         return sent < (size_t{64} << 20) ? "" : std::to_string(sent) + " bytes taken";
     },
     "[413]: a chunked body over"},
    {"a Content-Length past the limit", 1024,
     [](int port) -> std::string {
         // Refused from the headers alone, whatever the type: no body is sent at all.
         Raw r(port);
         r.send_all("POST /osp HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Length: 1048577\r\n\r\n");
         const int status = r.status();
         return status == 413 && r.closed() ? "" : "answered " + std::to_string(status);
     },
     "[413]: a body of 1048577 bytes, over the 1048576 allowed"},
    {"headers a byte at a time", 1024,
     [](int port) -> std::string {
         Raw r(port);
         const std::string head = "POST /osp HTTP/1.1\r\nHost: ospd\r\nX-Slow: ";
         const auto started = Clock::now();
         for (size_t i = 0; !r.readable() && Clock::now() - started < std::chrono::seconds(4);
              ++i) {
             r.send_all(head.substr(i % head.size(), 1));
             sleep_ms(100);
         }
         const int status = r.status();
         return status == 408 && r.closed() ? "" : "answered " + std::to_string(status);
     },
     "[408]: the headers did not arrive within 1 s"},
    {"a body a byte at a time", 1024,
     [](int port) -> std::string {
         Raw r(port);
         r.send_all("POST /osp HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
         const auto started = Clock::now();
         while (!r.readable() && Clock::now() - started < std::chrono::seconds(4)) {
             r.send_all("x");
             sleep_ms(100);
         }
         const int status = r.status();
         return status == 408 && r.closed() ? "" : "answered " + std::to_string(status);
     },
     "[408]: the body did not arrive within 1 s"},
    {"a connection that never sends", 1024,
     [](int port) -> std::string {
         Raw r(port);
         const int status = r.status();
         return status == 408 ? "" : "answered " + std::to_string(status);
     },
     "[408]: no request within 1 s"},
    {"a kept-alive connection left idle", 1024,
     [](int port) -> std::string {
         Raw r(port);
         r.send_all(post(wire_fixture("authorisation_request.xml")));
         const std::string a = r.answer();
         if (a.find("Keep-Alive: timeout=1, max=9999\r\n") == std::string::npos) {
             return "answered " + a;
         }
         const auto started = Clock::now();
         return r.closed() && Clock::now() - started < std::chrono::seconds(4) ? "" : "not closed";
     },
     " AuthorisationRequest "},
    {"300 connections that send a byte every 200 ms", 1024,
     [](int port) -> std::string {
         std::vector<std::unique_ptr<Raw>> slow;
         for (int i = 0; i < 300; ++i) {
             slow.push_back(std::make_unique<Raw>(port));
         }
         size_t dropped = 0;
         for (int round = 0; round < 20; ++round) {
             for (auto &r : slow) {
                 r->send_all(round == 0 ? "POST /osp HTTP/1.1\r\n" : "X");
             }
             sleep_ms(200);
         }
         for (auto &r : slow) {
             dropped += r->closed() ? 1 : 0;
         }
         return dropped == slow.size() ? "" : std::to_string(dropped) + " dropped of 300";
     },
     "[408]: the headers did not arrive"},
    {"200 silent connections, 64 allowed", 64,
     [](int port) -> std::string {
         std::vector<std::unique_ptr<Raw>> silent;
         for (int i = 0; i < 200; ++i) {
             silent.push_back(std::make_unique<Raw>(port));
             sleep_ms(5);
         }
         sleep_ms(500);
         return "";
     },
     "closed for a new connection: 64 open, the most allowed"},
};

TEST_F(Hostile, HonestLookupsAreAnsweredWhileEachAttackGoesOn) {
    for (const Attack &a : kAttacks) {
        ospd::Server &server = serve_short(a.max_connections);
        const OSPTPROVHANDLE p = provider({server.url()});
        ASSERT_EQ(lookup(p, Call{"100"}).rc, 0);
        const size_t idle = resident_bytes();
        size_t most = idle;
        std::atomic<bool> over{false};
        std::string wrong;
        std::thread attacker([&] {
            wrong = a.run(server.port());
            over = true;
        });
        // At least one lookup, however soon the attack is over: one refused from its headers
        // alone may end before the first lookup starts.
        int failed = 0;
        const auto started = Clock::now();
        do {
            Lookup l = lookup(p, Call{"100"});
            failed += l.rc == 0 && l.total == 2 ? 0 : 1;
            OSPPTransactionDelete(l.transaction);
            most = std::max(most, resident_bytes());
            sleep_ms(20);
        } while (!over && Clock::now() - started < std::chrono::seconds(20));
        attacker.join();
        EXPECT_EQ(wrong, "") << a.name;
        EXPECT_EQ(failed, 0) << a.name << ": " << last_transport_error();
        EXPECT_LT(most, 4 * idle + (size_t{64} << 20))
            << a.name << ": " << most << " bytes resident, " << idle << " idle";
        EXPECT_TRUE(eventually([&] { return count_in_log(a.logged) > 0; }))
            << a.name << ": no line with '" << a.logged << "'";
        OSPPProviderDelete(p, 0);
    }
}

// A request of 60,000 attributes is answered, or refused with the reader's words, as one of a
// few is; being past 64 KiB it is read on a worker, not on the event loop whose other
// connections its reading would hold. Each message's line is logged on the thread that read it,
// and one connection stays on one loop.
TEST_F(Hostile, ARequestOfManyAttributesIsReadOnAWorker) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> lines;
    ospd::Server &server = serve("destinations.xml", [&](ospd::Options &o) {
        o.log = [&](const std::string &line) {
            std::lock_guard guard(mutex);
            lines.emplace_back(line, std::this_thread::get_id());
        };
    });
    const std::string request = wire_fixture("authorisation_request.xml");
    const std::string tag = "<AuthorisationRequest componentId=\"2001\"";
    std::string many;
    for (int i = 0; i < 60000; ++i) {
        many += " a" + std::to_string(i) + "=\"\"";
    }
    const size_t at = request.find(tag) + tag.size();
    const std::string large = std::string(request).insert(at, many);
    const std::string repeated = std::string(request).insert(at, many + " a0=\"\"");
    ASSERT_LE(repeated.size(), kLimit);
    const int line = static_cast<int>(1 + std::count(request.begin(), request.begin() + at, '\n'));

    Raw r(server.port());
    ASSERT_TRUE(r.connected());
    struct Step {
        const std::string *body;
        std::string answer; // in the answer
    };
    const Step steps[] = {
        {&request, "<AuthorisationResponse"},
        {&large, "<AuthorisationResponse"},
        {&repeated, "\r\n\r\nline " + std::to_string(line) + ": duplicate attribute\n"},
        {&request, "<AuthorisationResponse"},
    };
    for (const Step &step : steps) {
        ASSERT_TRUE(r.send_all(post(*step.body)));
        const std::string a = r.answer();
        EXPECT_NE(a.find(step.answer), std::string::npos) << a.substr(0, 200);
    }
    std::vector<std::thread::id> read_on;
    {
        std::lock_guard guard(mutex);
        for (const auto &[text, thread] : lines) {
            if (text.find(" connection ") != std::string::npos && text.ends_with(" ms]")) {
                read_on.push_back(thread);
            }
        }
    }
    ASSERT_EQ(read_on.size(), 4u);
    EXPECT_EQ(read_on[0], read_on[3]); // the loop
    EXPECT_NE(read_on[1], read_on[0]);
    EXPECT_NE(read_on[2], read_on[0]);
}

// With every connection's message being answered, one more is refused at once with 503.
TEST_F(Hostile, PastTheCapWithEveryConnectionBusyIsRefusedWith503) {
    ospd::Server &server = serve("destinations.xml", [](ospd::Options &o) {
        o.max_connections = 4;
        o.delay_ms = 1500;
    });
    std::vector<std::unique_ptr<Raw>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Raw>(server.port()));
        ASSERT_TRUE(busy.back()->send_all(post(wire_fixture("authorisation_request.xml"))));
    }
    ASSERT_TRUE(eventually([&] { return server.stats().messages == 4; }));
    Raw one_more(server.port());
    const std::string a = one_more.answer();
    EXPECT_EQ(a.rfind("HTTP/1.1 503 ", 0), 0u) << a;
    EXPECT_NE(a.find("Retry-After: 1\r\n"), std::string::npos) << a;
    for (auto &r : busy) {
        EXPECT_EQ(r->status(), 200);
    }
    EXPECT_EQ(count_in_log("refused [503]: 4 connections open"), 1u);
}

// At the cap, one connection without a request makes room for a new one, whichever of the
// server's event loops holds it and whichever takes the new one.
TEST_F(Hostile, PastTheCapTheOneIdleConnectionAmongBusyOnesMakesRoom) {
    ospd::Server &server = serve("destinations.xml", [](ospd::Options &o) {
        o.max_connections = 8;
        o.delay_ms = 1500;
    });
    std::vector<std::unique_ptr<Raw>> busy;
    for (int i = 0; i < 7; ++i) {
        busy.push_back(std::make_unique<Raw>(server.port()));
        ASSERT_TRUE(busy.back()->send_all(post(wire_fixture("authorisation_request.xml"))));
    }
    ASSERT_TRUE(eventually([&] { return server.stats().messages == 7; }));
    Raw silent(server.port());
    ASSERT_TRUE(eventually([&] { return server.stats().open_connections == 8; }));
    Raw one_more(server.port());
    ASSERT_TRUE(one_more.send_all(post(wire_fixture("authorisation_request.xml"))));
    EXPECT_EQ(one_more.status(), 200);
    EXPECT_TRUE(silent.closed());
    for (auto &r : busy) {
        EXPECT_EQ(r->status(), 200);
    }
    EXPECT_EQ(count_in_log("closed for a new connection: 8 open, the most allowed"), 1u);
    EXPECT_EQ(count_in_log("refused [503]"), 0u);
    EXPECT_EQ(server.stats().most_open_connections, 8u); // the cap holds for all loops together
}

// ---- Every refused request: its answer and its line ----------------------------------------

TEST_F(Hostile, EachRefusedRequestIsAnsweredAndLogged) {
    const std::string request = wire_fixture("authorisation_request.xml");
    struct Case {
        const char *name;
        std::string sent;
        int status;
        const char *logged; // in the line with the status; "" for an answered message
    };
    const Case cases[] = {
        {"GET", "GET /osp HTTP/1.1\r\n\r\n", 404, "refused GET /osp [404]: nothing to get"},
        {"DELETE", "DELETE /osp HTTP/1.1\r\n\r\n", 405, "refused DELETE /osp [405]"},
        {"no length", "POST /osp HTTP/1.1\r\nHost: x\r\n\r\n", 411, "without a Content-Length"},
        {"Content-Length past the limit",
         "POST /osp HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 99999999999\r\n\r\n", 413,
         "a body of 99999999999 bytes"},
        {"a chunk past the limit", kChunkedHead + "100001\r\n", 413, "a chunked body over"},
        {"headers past the limit",
         "POST /osp HTTP/1.1\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431,
         "headers over 16384 bytes"},
        {"a request line past the limit", "POST /" + std::string(17000, 'a'), 414,
         "a request line over 16384 bytes"},
        {"not HTTP", "HELLO\r\n\r\n", 400, "not METHOD TARGET VERSION"},
        {"HTTP/2", "POST /osp HTTP/2.0\r\nContent-Length: 0\r\n\r\n", 505, "other than HTTP/1.x"},
        {"gzip", "POST /osp HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
         "other than chunked"},
        {"chunked after gzip", "POST /osp HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         501, "other than chunked"},
        // Chunked applied once only (RFC 9112, 6.1), in one field or in two.
        {"chunked twice in a field",
         "POST /osp HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400,
         "a chunked transfer coding applied more than once"},
        {"chunked in two fields",
         "POST /osp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "Chunked\r\n\r\n0\r\n\r\n",
         400, "a chunked transfer coding applied more than once"},
        {"both framings",
         "POST /osp HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
         "both Transfer-Encoding and Content-Length"},
        {"two lengths", "POST /osp HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
         "two different Content-Lengths"},
        {"a bad chunk size", kChunkedHead + "zz\r\n", 400, "not a hexadecimal number"},
        {"a folded header", "POST /osp HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400, "folded"},
        {"an expectation", "POST /osp HTTP/1.1\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417,
         "other than 100-continue"},
        {"not a message", post("<Message"), 400, "refused: "},
        // The same limit whatever the type: a message of 200 kB, not XML by its type, is read.
        {"a large message of another type",
         post(request + std::string(200000, ' '), "application/octet-stream"), 200, ""},
        {"a chunked message",
         kChunkedHead +
             [&] {
                 char size[16];
                 snprintf(size, sizeof size, "%zx\r\n", request.size());
                 return size + request + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
             }(),
         200, ""},
        {"100-continue",
         "POST /osp HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(request.size()) + "\r\n\r\n" + request,
         100, ""},
    };
    ospd::Server &server = serve_short();
    for (const Case &c : cases) {
        Raw r(server.port());
        ASSERT_TRUE(r.send_all(c.sent)) << c.name;
        const int status = r.status();
        EXPECT_EQ(status, c.status) << c.name;
        if (c.status == 100) {
            EXPECT_EQ(r.status(), 200) << c.name;
        }
        if (*c.logged != '\0') {
            const std::string tag = "[" + std::to_string(c.status);
            EXPECT_TRUE(eventually([&] {
                const std::vector<std::string> lines = log();
                return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
                    return l.find(tag) != std::string::npos &&
                           l.find(c.logged) != std::string::npos;
                });
            })) << c.name;
        }
    }
    // A refusal without a body to skip keeps the connection: the next request is answered.
    Raw r(server.port());
    ASSERT_TRUE(r.send_all("GET / HTTP/1.1\r\n\r\n" + post(request)));
    const std::string refused = r.answer();
    EXPECT_EQ(refused.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("Keep-Alive: timeout=1, max=9999\r\n"), std::string::npos) << refused;
    EXPECT_EQ(r.status(), 200);
}

// ---- TLS clients that leave ----------------------------------------------------------------

// Where a TLS client of our CA stops and closes its socket (a FIN, read to the end after it, so
// that no unread byte turns it into a reset).
enum class Leave { BeforeHello, AfterHello, AfterHandshake, AfterCloseNotify, MidRequest };

// "" when the client got as far as it should.
std::string tls_client_leaves(int port, const fs::path &dir, Leave leave) {
    Raw tcp(port);
    if (!tcp.connected()) {
        return "not connected";
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    SSL_CTX_use_certificate_file(ctx.get(), (dir / "client.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), (dir / "client.key").c_str(), SSL_FILETYPE_PEM);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), tcp.fd());
    if (leave == Leave::AfterHello) {
        // The hello is made in memory and sent as it is, so that the client goes no further
        // however soon the server answers; that answer is read, not taken up.
        BIO *in = BIO_new(BIO_s_mem());
        BIO *out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        if (SSL_connect(ssl.get()) == 1 || SSL_get_error(ssl.get(), -1) != SSL_ERROR_WANT_READ) {
            return "no hello";
        }
        char *hello = nullptr;
        const long size = BIO_get_mem_data(out, &hello);
        if (size <= 0 || !tcp.send_all(std::string_view(hello, static_cast<size_t>(size)))) {
            return "no hello sent";
        }
        pollfd p{tcp.fd(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return "no answer to the hello";
        }
    } else if (leave != Leave::BeforeHello) {
        if (SSL_connect(ssl.get()) != 1) {
            return "no handshake";
        }
        if (leave == Leave::AfterCloseNotify) {
            SSL_shutdown(ssl.get());
        } else if (leave == Leave::MidRequest) {
            const std::string head = "POST /osp HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc";
            if (SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())) <= 0) {
                return "not written";
            }
        }
    }
    shutdown(tcp.fd(), SHUT_WR);
    return tcp.closed() ? "" : "not closed by the server";
}

// A client that closes, with close_notify or without, before, in or after the handshake, is a
// closed connection: no refused handshake is counted or logged, and no failure. A client
// without a certificate still is refused, and counted once.
TEST_F(Hostile, TlsClientsThatCloseAreNotRefusedHandshakes) {
    ospd::Server &server = serve("destinations.xml", tls());
    const struct {
        const char *name;
        Leave leave;
    } cases[] = {
        {"before its hello", Leave::BeforeHello},
        {"after its hello", Leave::AfterHello},
        {"after the handshake", Leave::AfterHandshake},
        {"after close_notify", Leave::AfterCloseNotify},
        {"in the middle of a request", Leave::MidRequest},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tls_client_leaves(server.port(), dir_, c.leave), "") << c.name;
    }
    ASSERT_TRUE(eventually([&] { return server.stats().open_connections == 0; }));
    EXPECT_EQ(server.stats().connections, std::size(cases));
    EXPECT_EQ(server.stats().tls_refused_handshakes, 0u);
    EXPECT_EQ(count_in_log("TLS handshake"), 0u) << testing::PrintToString(log());
    EXPECT_EQ(count_in_log("closed by the client in the middle of a request"), 1u)
        << testing::PrintToString(log());

    const Lookup refused = lookup(provider({server.url()}, Settings(), true));
    EXPECT_NE(refused.rc, 0);
    OSPPTransactionDelete(refused.transaction);
    EXPECT_TRUE(eventually([&] { return server.stats().tls_refused_handshakes == 1; }));
    EXPECT_EQ(count_in_log("TLS handshake refused"), 1u) << testing::PrintToString(log());
}

// ---- Log lines ------------------------------------------------------------------------------

// A line's kind leaves out what differs between repeats of it: numbers and quoted values.
TEST(LogRepeats, AKindIsTheLineWithoutItsNumbersAndQuotedValues) {
    const std::pair<const char *, const char *> cases[] = {
        {"refused 405 DELETE /osp", "refused # DELETE /osp"},
        {"called '4045552000' -> 2 destination(s), transaction 17978 200",
         "called '*' -> # destination(s), transaction # #"},
        {"message 'm2', component 'c2'", "message '*', component '*'"},
        {"an 'unclosed quote", "an '*'"},
        {"", ""},
    };
    for (auto [text, kind] : cases) {
        EXPECT_EQ(ospd::LogRepeats::kind_of(text), kind) << text;
    }
}

// Lines that differ only in their numbers are of one kind and collapse into one line with the
// count held back; a line of no kind is always said. The table itself is tested on its own.
TEST(LogRepeats, LinesOfOneKindCollapseAndALineOfNoKindIsAlwaysSaid) {
    std::vector<std::string> said;
    ospd::LogRepeats r([&](const std::string &line) { said.push_back(line); });
    const auto now = ospd::LogRepeats::Clock::now();
    for (int i = 1; i <= 5; ++i) {
        r.log("refused " + std::to_string(400 + i), "refused " + std::to_string(i));
    }
    r.log("tls refused", "handshake 1");
    r.log("", "always 1");
    r.log("", "always 2");
    for (int i = 1; i <= 4; ++i) {
        r.log("message 'm" + std::to_string(i) + "'", "message " + std::to_string(i), 3);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"refused 1", "handshake 1", "always 1", "always 2",
                                              "message 1", "message 2", "message 3"}));
    said.clear();
    r.tick(now + ospd::LogRepeats::kWindow + std::chrono::seconds(1));
    std::sort(said.begin(), said.end());
    ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
    EXPECT_EQ(said[0], "message 4");
    EXPECT_TRUE(said[1].starts_with("refused 5 (3 more like this in the last 1")) << said[1];
    said.clear();
    r.log("refused 499", "refused 6");
    r.log("refused 498", "refused 7");
    r.flush(now + ospd::LogRepeats::kWindow + std::chrono::seconds(1));
    EXPECT_EQ(said, (std::vector<std::string>{"refused 7 (1 more like this in the last 0 s)"}));
}

TEST(LogLine, EscapesWhatWouldSplitOrForgeALine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"4045552000", "4045552000"},
        {"100\r\n2024-01-01T00:00:00.000Z ospd: forged",
         "100\\r\\n2024-01-01T00:00:00.000Z ospd: forged"},
        {"a\nb", "a\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"\xc3\x85lice", "\xc3\x85lice"},                                   // Å, kept
        {"\xe2\x82\xac \xf0\x9f\x93\x9e", "\xe2\x82\xac \xf0\x9f\x93\x9e"}, // € and a 4-byte one
        {"\xff\xfe", "\\xff\\xfe"},                                         // never UTF-8
        {"\xc3\x28", "\\xc3("},                     // a lead byte without its follower
        {"\xc0\xaf", "\\xc0\\xaf"},                 // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate
        {"cut \xe2\x82", "cut \\xe2\\x82"},         // cut short
        {"next\xc2\x85line", "next\\xc2\\x85line"}, // NEL, a C1 control
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},        // a LINE SEPARATOR could end a line in a viewer
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ospd::escape_for_log(c.in), c.out) << c.out;
    }
    const std::string line = ospd::log_line("x\ny");
    EXPECT_TRUE(starts_with_log_time(line)) << line;
    EXPECT_EQ(line.substr(25), "x\\ny");
    EXPECT_EQ(ospd::iso_time(std::chrono::system_clock::time_point(
                  std::chrono::milliseconds(1718032000123LL))),
              "2024-06-10T15:06:40.123Z");
}

TEST_F(Hostile, NoValueACallerSendsSplitsALine) {
    ospd::Server &server = serve("destinations.xml");
    std::string request = wire_fixture("authorisation_request.xml");
    const std::string called = "<DestinationInfo type=\"e164\">4045552000</DestinationInfo>";
    const size_t at = request.find(called);
    ASSERT_NE(at, std::string::npos);
    // A called number with CR and LF (character references, as XML carries them) and a forged
    // line after them; and a target with control bytes and bytes that are not UTF-8.
    request.replace(at, called.size(),
                    "<DestinationInfo type=\"e164\">100&#13;&#10;2024-01-01T00:00:00.000Z ospd: "
                    "forged [200, 0.1 ms]</DestinationInfo>");
    Raw r(server.port());
    ASSERT_TRUE(r.send_all(post(request)));
    EXPECT_EQ(r.status(), 200);
    ASSERT_TRUE(r.send_all("GET /\x01\x7f\xff\xc3\x28\x1b[2J HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.status(), 404);
    ASSERT_TRUE(eventually([&] { return count_in_log("[404]") == 1; }));
    for (const std::string &l : log()) {
        EXPECT_TRUE(starts_with_log_time(l) && l.find(" ospd: ") == 24 && !has_control_byte(l))
            << l;
    }
    EXPECT_EQ(count_in_log("called '100\\r\\n2024-01-01T00:00:00.000Z ospd: forged [200, 0.1 "
                           "ms]' -> 2 destination(s)"),
              1u);
    EXPECT_EQ(count_in_log("refused GET /\\x01\\x7f\\xff\\xc3(\\x1b[2J [404]"), 1u);
}

// ---- The route table read again -------------------------------------------------------------

TEST_F(Hostile, ReloadTakesAWholeTableAndKeepsTheOldOneOtherwise) {
    ospd::Server &server = serve("destinations.xml");
    const fs::path routes = dir_ / "server0" / "destinations.xml";
    const OSPTPROVHANDLE p = provider({server.url()});
    ASSERT_EQ(lookup(p, Call{"100"}).total, 2u);
    {
        std::ofstream(routes) << "<routes>\n  <route called=\"100\">\n"
                                 "    <destination address=\"[192.0.2.99]:5060\"/>\n"
                                 "  </route>\n</routes>\n";
    }
    std::string why;
    ASSERT_TRUE(server.reload(&why)) << why;
    Lookup l = lookup(p, Call{"100"});
    ASSERT_EQ(l.total, 1u);
    EXPECT_NE(l.destinations[0].find("dest=[192.0.2.99]:5060"), std::string::npos);
    EXPECT_EQ(count_in_log("route table reloaded from " + routes.string()), 1u);
    // Broken on its third line: refused with its place, and the table before it answers on.
    {
        std::ofstream(routes) << "<routes>\n  <route called=\"100\">\n    <destination/>\n"
                                 "  </route>\n</routes>\n";
    }
    EXPECT_FALSE(server.reload(&why));
    EXPECT_EQ(why.rfind(routes.string() + ":3: ", 0), 0u) << why;
    EXPECT_EQ(
        count_in_log("route table not reloaded, the old one stays: " + routes.string() + ":3: "),
        1u);
    l = lookup(p, Call{"100"});
    ASSERT_EQ(l.total, 1u);
    EXPECT_NE(l.destinations[0].find("dest=[192.0.2.99]:5060"), std::string::npos);
    // Half a document is no table either.
    { std::ofstream(routes) << "<routes>\n  <route called=\"100\">\n"; }
    EXPECT_FALSE(server.reload(&why));
    EXPECT_EQ(lookup(p, Call{"100"}).total, 1u);
}

} // namespace
