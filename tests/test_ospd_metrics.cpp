// ospd's GET /metrics, with servers in this process: the text exposition format (escaping, a
// histogram consistent however it is scraped), the counts after lookups and reports through the
// toolkit, the one GET answered, refused connections and store errors counted, and over HTTPS
// the same client certificates required as for the messages. Then the TLS material read again:
// new handshakes meet the new certificate and client CA, connections open keep their session,
// and material that does not load leaves the old in use with one line naming the file.
#include <atomic>
#include <sqlite3.h>
#include <thread>

#include "http_fixture.h"
#include "http_server.h"
#include "metrics.h"
#include "metrics_text.h"
#include "osp_post.h"
#include "tls_client.h"
#include "whole_number.h"

namespace {

using namespace zelkor_http;
using namespace osp_post;
using Clock = std::chrono::steady_clock;
using metrics_text::Page;

// ---- The format --------------------------------------------------------------------------------

TEST(OspdMetricsText, EscapesLabelValuesAndHelpAsTheFormatSays) {
    // One input and the text expected from each of the two escapers. They differ in one character:
    // a label value stands between double quotes, so its quotes are escaped, while help text runs
    // to the end of its line and keeps them as they are.
    struct Case {
        std::string in;
        std::string label;
        std::string help;
    };
    // A backslash followed by the letter n must come out as two backslashes and n, so that it
    // stays distinct from a real newline, which comes out as one backslash and n. Tab, carriage
    // return and bytes above ASCII pass through unchanged, and the empty string stays empty.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\n", "\\\\n", "\\\\n"},
        {"tab\tcr\r", "tab\tcr\r", "tab\tcr\r"},
        {"\xc3\x85", "\xc3\x85", "\xc3\x85"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ospd::metrics::escape_label_value(c.in), c.label) << c.in;
        EXPECT_EQ(ospd::metrics::escape_help(c.in), c.help) << c.in;
        // What a reader of the format takes back from the label is the value itself.
        ospd::metrics::Writer w;
        // The same input serves as the help text and as a label value, so a newline that escaped
        // badly in either place would break the page into lines the parser lists under problems.
        w.family("x_total", "counter", c.in);
        w.sample("x_total", {{"v", c.in}}, 1);
        const Page p = metrics_text::parse(w.text());
        EXPECT_TRUE(p.problems.empty()) << testing::PrintToString(p.problems);
        EXPECT_EQ(p.value("x_total", {{"v", c.in}}), 1) << w.text();
    }
    // Nine decimals, padded with zeros: 42 ns keeps its seven leading zeros after the point, and a
    // round 1.25 s is written out to the last nanosecond. Nothing is rounded away.
    EXPECT_EQ(ospd::metrics::seconds_text(1'250'000'000), "1.250000000");
    EXPECT_EQ(ospd::metrics::seconds_text(42), "0.000000042");
}

// Buckets non-decreasing, +Inf equal to _count and the sum exact, in every scrape taken while
// threads observe, and at the end the count of every observation.
TEST(OspdMetricsText, AHistogramScrapedWhileObservedStaysConsistent) {
    // One histogram shared by the four observing threads and the scraping one with no lock in this
    // test, so whatever keeps a scrape consistent has to be in Histogram itself.
    ospd::metrics::Histogram h;
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t; everything
        // else is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // From 0 to past the last bound, every bucket met.
                h.observe(std::chrono::nanoseconds(int64_t{1} << ((i + t) % 35)));
            }
            // Lowered after the thread's last observation, so running reaches 0 when every
            // observation has been made.
            --running;
        });
    }
    int scrapes = 0;
    // Writes the histogram to a page, reads it back through the parser and checks the rules that
    // hold at any moment, not exact totals. It returns what it read, so the last call can be
    // compared with the known totals.
    auto check = [&](const std::string &why) -> Page::Histogram {
        ospd::metrics::Writer w;
        w.family("t_seconds", "histogram", "test");
        h.write(w, "t_seconds", {"k", "v"});
        const Page p = metrics_text::parse(w.text());
        EXPECT_TRUE(p.problems.empty()) << testing::PrintToString(p.problems);
        const Page::Histogram got = p.histogram("t_seconds", {"k", "v"});
        EXPECT_EQ(got.buckets.size(), ospd::metrics::Histogram::kBounds.size() + 1) << why;
        // The checks that follow use back(), which is undefined on an empty vector. An ASSERT
        // cannot stand here, because it returns without a value and this lambda returns one; the
        // EXPECT above has already recorded the failure.
        if (got.buckets.empty()) {
            return got;
        }
        for (size_t i = 1; i < got.buckets.size(); ++i) {
            EXPECT_LE(got.buckets[i - 1].second, got.buckets[i].second) << why << " " << i;
            // The bounds are compared as numbers, strictly rising, up to the last finite one. The
            // final bucket is left out because its label is checked as the text +Inf further down.
            if (i + 1 < got.buckets.size()) {
                EXPECT_LT(std::stod(got.buckets[i - 1].first), std::stod(got.buckets[i].first));
            }
        }
        EXPECT_EQ(got.buckets.back().first, "+Inf");
        EXPECT_EQ(got.buckets.back().second, got.count) << why;
        return got;
    };
    // Scraping goes on while any thread still observes. The cap of 10000 keeps the loop finite,
    // and if the threads are done before the first scrape, the check after the join still runs.
    while (running.load() > 0 && scrapes < 10000) {
        check("scrape " + std::to_string(++scrapes));
    }
    // Joined before the last scrape: the exact count of 80000 below holds only once no thread can
    // add to it.
    for (std::thread &t : threads) {
        t.join();
    }
    const Page::Histogram last = check("at the end");
    EXPECT_EQ(last.count, kThreads * kEach);
    EXPECT_EQ(h.count(), static_cast<uint64_t>(kThreads * kEach));
    // The expected sum is made again with the threads' own formula, in whole nanoseconds. Each
    // thread goes through 571 full rounds of 35 powers and 15 more, and a round adds 2^35 - 1 ns,
    // so the total is near 7.8e13 ns, or 78478 s. That is far below 2^53, so turning it into a
    // double loses nothing before the division, and a tolerance of 1 ns is enough.
    uint64_t sum = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            sum += uint64_t{1} << ((i + t) % 35);
        }
    }
    EXPECT_NEAR(last.sum, static_cast<double>(sum) / 1e9, 1e-9);
    // Each bucket as its bound says: an observation equal to a bound is in it.
    ospd::metrics::Histogram edges;
    // 100 us is exactly the bound 0.0001 s and 100001 ns is one nanosecond past it. Buckets are
    // cumulative, so the first holds 1 and the next, 0.00025, holds both. A comparison with < in
    // place of <= would give 0 in the first.
    edges.observe(std::chrono::microseconds(100));
    edges.observe(std::chrono::nanoseconds(100'001));
    ospd::metrics::Writer w;
    w.family("e_seconds", "histogram", "edges");
    edges.write(w, "e_seconds", {"k", "v"});
    const Page p = metrics_text::parse(w.text());
    EXPECT_EQ(p.value("e_seconds_bucket", {{"k", "v"}, {"le", "0.0001"}}), 1);
    EXPECT_EQ(p.value("e_seconds_bucket", {{"k", "v"}, {"le", "0.00025"}}), 2);
}

// ---- A server's page --------------------------------------------------------------------------

// A plain connection on the loopback address: the request sent whole, the answer read whole.
std::string plain_answer(int port, const std::string &request) {
    // Returns whatever was received, which is the empty string when the connection fails or the
    // server closes without a word. Callers rely on that to tell a dropped connection from an
    // answered one. The 5 s timeouts keep a silent server from hanging the test.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval t{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool head = request.rfind("HEAD ", 0) == 0;
    std::string got;
    bool sent = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    // send may take part of the data, so the loop continues from where it stopped. An empty
    // request skips the loop with sent still true, and the function then just waits to be answered
    // or closed: a client that connects and says nothing. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    for (size_t done = 0; sent && done < request.size();) {
        const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        sent = n > 0;
        done += sent ? static_cast<size_t>(n) : 0;
    }
    if (sent) {
        for (;;) {
            const size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The header counts only when it starts before the blank line, so the same words
                // inside a body are not taken for it. 16 is the length of "Content-Length: ".
                // Without the header the answer is taken to end at the blank line.
                const size_t at = got.find("Content-Length: ");
                // The answer to a HEAD has no body, whatever its length says.
                const size_t length =
                    at != std::string::npos && at < end && !head
                        ? whole_number<size_t>(first_field(std::string_view(got).substr(at + 16)))
                        : 0;
                // Stops as soon as head and body are complete, 4 being the blank line's bytes,
                // instead of reading until the server closes, since a connection kept open would
                // make each call last until its timeout. Anything beyond the stated length is cut
                // off.
                if (got.size() >= end + 4 + length) {
                    got.resize(end + 4 + length);
                    break;
                }
            }
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // 0 is the server closing and a negative value an error or the 5 s timeout; either way
            // the caller gets the part that came.
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

std::string wire_fixture(const std::string &name) {
    return read_file(fs::path(ZELKOR_FIXTURES) / "wire" / name);
}

// Every family a page has, whatever was counted.
const char *const kFamilies[] = {
    "ospd_messages_total",
    "ospd_messages_in_flight",
    "ospd_answer_duration_seconds",
    "ospd_connections_open",
    "ospd_connections_accepted_total",
    "ospd_connections_refused_total",
    "ospd_http_requests_refused_total",
    "ospd_tls_rejected_by_client_total",
    "ospd_store_records",
    "ospd_store_file_bytes",
    "ospd_store_errors_total",
    "ospd_reloads_total",
};

// Shared by the tests of this page and, through inheritance, by those of reloading. A page over
// plain HTTP goes through scrape, one fetched over TLS goes straight to checked, so both meet the
// same format rules.
class OspdMetrics : public HttpTest {
  protected:
    // The page of a server over plain HTTP, read and checked as the format requires.
    Page scrape(const ospd::Server &s) {
        const std::string a = plain_answer(s.port(), tls_client::get("/metrics"));
        EXPECT_EQ(tls_client::status_of(a), 200) << a;
        // Matched with the line breaks on both sides, so it has to be a whole header line with
        // exactly this value, version and charset included.
        EXPECT_NE(a.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                  std::string::npos)
            << a;
        return checked(tls_client::body_of(a));
    }

    // Takes the body alone, so it serves pages from any connection. Each family must be declared
    // with its type even when nothing was counted yet, which lets a reader tell a zero from a
    // metric that does not exist.
    static Page checked(const std::string &text) {
        Page p = metrics_text::parse(text);
        EXPECT_TRUE(p.problems.empty()) << testing::PrintToString(p.problems) << "\n" << text;
        for (const char *family : kFamilies) {
            EXPECT_EQ(p.types.count(family), 1u) << family << "\n" << text;
        }
        return p;
    }

    // Picks one sample by its three labels. Label values are text in the format, hence the status
    // turned into a string.
    static double messages(const Page &p, const char *kind, const char *outcome, int status) {
        return p.value("ospd_messages_total",
                       {{"kind", kind}, {"outcome", outcome}, {"status", std::to_string(status)}});
    }

    // A connection of the test's own to a store: a write it holds makes the server's wait.
    struct Peek {
        // Opened without SQLITE_OPEN_CREATE, so a wrong path fails here instead of making an empty
        // database. The busy timeout lets this connection wait up to 5 s for a lock the server
        // holds.
        explicit Peek(const std::string &path) {
            EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            sqlite3_busy_timeout(db, 5000);
        }
        // Closing a SQLite connection rolls back a transaction left open on it, so a test that
        // returns early on a failed ASSERT still lets go of the store.
        ~Peek() { sqlite3_close_v2(db); }
        bool exec(const std::string &sql) {
            return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        sqlite3 *db = nullptr;
    };

    // Counts lines, not occurrences: a line that has the part twice adds one.
    long logged(const std::string &part) {
        long n = 0;
        for (const std::string &line : log()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

TEST_F(OspdMetrics, CountsMatchTheLookupsAndReportsAnswered) {
    ospd::Server &s = serve("usage.xml");
    const OSPTPROVHANDLE p = provider({s.url()});
    constexpr int kReported = 5;
    for (int i = 0; i < kReported; ++i) {
        // Each round authorises a call and then reports its usage in the same transaction, so five
        // rounds give five answered requests, five answered indications and five stored records.
        Lookup l = lookup(p, Call{"100"});
        ASSERT_EQ(l.rc, 0) << last_transport_error();
        ASSERT_EQ(report(l.transaction), 0) << last_transport_error();
        OSPPTransactionDelete(l.transaction);
    }
    // Refused by the route (13080), twice; authorised, then its report refused by the route.
    for (int i = 0; i < 2; ++i) {
        Lookup l = lookup(p, Call{"999"});
        EXPECT_EQ(l.rc, OSPC_ERR_TRAN_REQUEST_REFUSED);
        OSPPTransactionDelete(l.transaction);
    }
    // This call is authorised and only its report is refused. It adds one to the answered
    // requests, which is where the + 1 in the expected counts comes from, and one to the refused
    // indications.
    Lookup refused_report = lookup(p, Call{"200"});
    ASSERT_EQ(refused_report.rc, 0);
    EXPECT_NE(report(refused_report.transaction), 0);
    OSPPTransactionDelete(refused_report.transaction);
    // A body that is no message.
    const std::string junk = plain_answer(s.port(), tls_client::post("not xml"));
    EXPECT_EQ(tls_client::status_of(junk), 400) << junk;

    const Page page = scrape(s);
    EXPECT_EQ(messages(page, "authorisation_request", "answered", 200), kReported + 1);
    EXPECT_EQ(messages(page, "authorisation_request", "refused", 403), 2);
    EXPECT_EQ(messages(page, "usage_indication", "answered", 200), kReported);
    EXPECT_EQ(messages(page, "usage_indication", "refused", 403), 1);
    EXPECT_EQ(messages(page, "unknown", "error", 400), 1);
    // Adds up every sample of the family: 6 + 2 + 5 + 1 + 1 = 15, which must be the server's own
    // count of messages. A message counted under some label set not named above, or counted twice,
    // would show here.
    double total = 0;
    for (const auto &sample : page.samples) {
        total += sample.name == "ospd_messages_total" ? sample.value : 0;
    }
    EXPECT_EQ(total, static_cast<double>(s.stats().messages));
    EXPECT_EQ(page.value("ospd_messages_in_flight"), 0);

    // Durations are taken for refused and failed messages too: 8 requests (6 answered, 2 refused),
    // 6 indications (5 and 1) and the unreadable one, again 15 in all.
    const struct {
        const char *kind;
        double count;
    } histograms[] = {{"authorisation_request", kReported + 3},
                      {"usage_indication", kReported + 1},
                      {"unknown", 1}};
    for (const auto &want : histograms) {
        const Page::Histogram h =
            page.histogram("ospd_answer_duration_seconds", {"kind", want.kind});
        // Fatal, because back() below needs at least one bucket. The + 1 is the +Inf bucket, which
        // is not among the bounds.
        ASSERT_EQ(h.buckets.size(), ospd::metrics::Histogram::kBounds.size() + 1) << want.kind;
        for (size_t i = 1; i < h.buckets.size(); ++i) {
            EXPECT_LE(h.buckets[i - 1].second, h.buckets[i].second) << want.kind << " " << i;
        }
        EXPECT_EQ(h.buckets.back().first, "+Inf");
        EXPECT_EQ(h.buckets.back().second, h.count) << want.kind;
        EXPECT_EQ(h.count, want.count) << want.kind;
        EXPECT_GT(h.sum, 0) << want.kind;
    }

    // Five, not six: the refused report leaves no record.
    EXPECT_EQ(page.value("ospd_store_records"), kReported);
    EXPECT_GT(page.value("ospd_store_file_bytes", {{"file", "database"}}), 0);
    EXPECT_GE(page.value("ospd_connections_open"), 1); // the scrape's own at least
    // Lower bounds, since how many connections the toolkit opens for its messages is not settled
    // here. Three are certain: one of the toolkit's, the unreadable POST's and the scrape's.
    EXPECT_GE(page.value("ospd_connections_accepted_total"), 3);
    EXPECT_EQ(page.value("ospd_store_errors_total", {{"operation", "store"}}), 0);
    EXPECT_EQ(page.value("ospd_http_requests_refused_total", {{"status", "404"}}), 0);
    // A scrape is no message: no line, no count.
    EXPECT_EQ(logged("/metrics"), 0);
    // A second scrape finds the same count as the first, so fetching the page does not change the
    // message counts it shows.
    EXPECT_EQ(scrape(s).value(
                  "ospd_messages_total",
                  {{"kind", "authorisation_request"}, {"outcome", "answered"}, {"status", "200"}}),
              kReported + 1);
    OSPPProviderDelete(p, 0);
}

// The page answers a GET of /metrics alone; every other request is answered as before, and a
// POST to /metrics is a message like a POST anywhere.
TEST_F(OspdMetrics, OnlyAGetOfItsPathIsAnsweredWithThePage) {
    ospd::Server &s = serve("destinations.xml");
    const std::string request = wire_fixture("authorisation_request.xml");
    const std::string nothing = "nothing to get: every message is a POST\n";
    struct Case {
        const char *name;
        std::string sent;
        int status;
        std::string body_starts; // "" for any
    };
    // Five rows end in 404 (the three other paths, HEAD, and the GET with a body) and one in 405,
    // which are the totals read from the page afterwards. The query row shows that what follows
    // the question mark does not change the match, while "/metrics/x" and "/metricsx" show that
    // the path must be equal and not merely begin alike.
    const Case cases[] = {
        {"GET /metrics", tls_client::get("/metrics"), 200, "# HELP "},
        {"GET with a query", tls_client::get("/metrics?name[]=ospd_store_records"), 200, "# HELP "},
        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200, "# HELP "},
        {"another path", tls_client::get("/osp"), 404, nothing},
        {"a longer path", tls_client::get("/metrics/x"), 404, nothing},
        {"a path it starts", tls_client::get("/metricsx"), 404, nothing},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", 404, ""},
        {"a GET with a body", "GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404,
         nothing},
        {"DELETE", "DELETE /metrics HTTP/1.1\r\n\r\n", 405, ""},
        {"a POST to it",
         "POST /metrics HTTP/1.1\r\nContent-Length: " + std::to_string(request.size()) +
             "\r\n\r\n" + request,
         200, "<?xml"},
    };
    for (const Case &c : cases) {
        const std::string a = plain_answer(s.port(), c.sent);
        EXPECT_EQ(tls_client::status_of(a), c.status) << c.name << ": " << a;
        // rfind from position 0 is a test for a prefix, and an empty prefix matches anything. HEAD
        // uses that because its answer carries no body to compare.
        EXPECT_EQ(tls_client::body_of(a).rfind(c.body_starts, 0), 0u) << c.name << ": " << a;
        // HTTP requires a 405 to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_NE(a.find("\r\nAllow: POST\r\n"), std::string::npos) << a;
        }
    }
    const Page page = scrape(s);
    EXPECT_EQ(page.value("ospd_http_requests_refused_total", {{"status", "404"}}), 5);
    EXPECT_EQ(page.value("ospd_http_requests_refused_total", {{"status", "405"}}), 1);
    EXPECT_EQ(messages(page, "authorisation_request", "answered", 200), 1);
    // The bracket right after the path keeps this from matching the lines for /metrics/x and
    // /metricsx, so the one line found is that of the GET with a body. It is waited for, as the
    // line may land after the client has its answer.
    EXPECT_TRUE(eventually([&] { return logged("refused GET /metrics [404]") == 1; }));
    EXPECT_EQ(logged("refused HEAD /metrics [404]: nothing to get: every message is a POST"), 1);
    EXPECT_EQ(logged("refused GET /metricsx [404]"), 1);
}

// Each reason a connection is refused or closed for, met once and counted once.
TEST_F(OspdMetrics, RefusedConnectionsAreCountedByTheirReason) {
    {
        // At the cap with each connection's message being answered.
        ospd::Server &s = serve("destinations.xml", [](ospd::Options &o) {
            o.max_connections = 2;
            o.delay_ms = 1000;
        });
        const std::string request = tls_client::post(wire_fixture("authorisation_request.xml"));
        std::vector<std::thread> busy;
        std::atomic<int> answered{0};
        for (int i = 0; i < 2; ++i) {
            // Each thread blocks in plain_answer for the delayed second while the main thread goes
            // on. Adding the comparison counts 1 for a 200 and 0 for anything else.
            busy.emplace_back(
                [&] { answered += tls_client::status_of(plain_answer(s.port(), request)) == 200; });
        }
        // Both messages have to be in the server's hands before the third connection is made;
        // otherwise that one could find a free place and be answered.
        ASSERT_TRUE(eventually([&] { return s.stats().messages == 2; }));
        EXPECT_EQ(tls_client::status_of(plain_answer(s.port(), request)), 503);
        for (std::thread &t : busy) {
            t.join();
        }
        EXPECT_EQ(answered.load(), 2);
        // The scrape needs a place of its own under the cap of 2. Scraping while the old
        // connections are still open could be refused or make room, and so change the very
        // counters read next.
        ASSERT_TRUE(eventually([&] { return s.stats().open_connections == 0; }));
        const Page page = scrape(s);
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "too_many"}}), 1);
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "made_room"}}), 0);
        EXPECT_EQ(messages(page, "authorisation_request", "answered", 200), 2);
    }
    {
        // At the cap, a silent connection closed for the scrape's.
        ospd::Server &s =
            serve("destinations.xml", [](ospd::Options &o) { o.max_connections = 1; });
        // Made by hand because plain_answer closes its socket before it returns, and this one has
        // to stay open without a byte sent while the scrape runs.
        const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(s.port()));
        ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Makes sure the silent connection holds the single place before the scrape arrives, so
        // that the scrape is the one that needs room made.
        ASSERT_TRUE(eventually([&] { return s.stats().open_connections == 1; }));
        const Page page = scrape(s);
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "made_room"}}), 1);
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "too_many"}}), 0);
        close(silent);
    }
    {
        // HTTPS: a client of another CA, and a client that never shakes hands.
        ospd::Server &s = serve("destinations.xml", [this](ospd::Options &o) {
            tls()(o);
            o.header_timeout_ms = 1000;
        });
        const Pki &k = pki();
        ospd::pki::write_file((dir_ / "rogue.pem").string(), k.other_ca_client.cert_pem, false);
        ospd::pki::write_file((dir_ / "rogue.key").string(), k.other_ca_client.key_pem, true);
        {
            tls_client::Connection rogue(s.port(), dir_ / "rogue.pem", dir_ / "rogue.key");
            EXPECT_EQ(rogue.answer(tls_client::get("/metrics")), "");
        }
        // Connects to the TLS port and sends nothing. The server's 1 s limit passes well before
        // this client's own 5 s timeout, so it is the server that ends the connection.
        const std::string none = plain_answer(s.port(), "");
        EXPECT_EQ(none, "");
        ASSERT_TRUE(eventually([&] { return logged("TLS handshake not done within 1 s") == 1; }));
        // A client with the right certificate has to fetch this page, because a plain scrape would
        // itself be a refused handshake and raise the count being checked.
        tls_client::Connection ours(s.port(), dir_ / "client.pem", dir_ / "client.key");
        const std::string a = ours.answer(tls_client::get("/metrics"));
        ASSERT_EQ(tls_client::status_of(a), 200) << a;
        const Page page = checked(tls_client::body_of(a));
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "tls_refused"}}), 1);
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "tls_timeout"}}), 1);
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "too_many"}}), 0);
    }
}

// A handshake the client ended because it does not take ospd's certificate is its own words
// and its own counter, apart from a handshake ospd refused (a client without the certificate
// it requires, bytes that are not TLS), which stays tls_refused.
TEST_F(OspdMetrics, AClientsRejectionOfTheCertificateIsToldApartFromARefusedHandshake) {
    const fs::path ca = dir_ / "ca.pem";
    // Each row pairs a certificate for ospd with a client that fails against it. In the first two
    // the client looks at ospd's certificate and turns it down; in the last two ospd turns the
    // client down. The null alert marks the second kind and switches the expectations in the loop.
    const struct {
        const char *name;
        const char *cert; // what ospd serves
        std::function<void(int port)> client;
        const char *says;  // the line, after "ospd: "
        const char *alert; // the rejection counted by this alert, or nullptr for a refusal
    } cases[] = {
        {"a client that finds the certificate expired", "expired",
         [&](int port) {
             tls_client::Connection c(port, dir_ / "client.pem", dir_ / "client.key", ca);
             EXPECT_FALSE(c.shaken());
         },
         "TLS handshake rejected by the client: certificate expired (the client does not take "
         "ospd's certificate), from 127.0.0.1:",
         "certificate_expired"},
        {"a client of another CA", "other-ca",
         [&](int port) {
             tls_client::Connection c(port, dir_ / "client.pem", dir_ / "client.key", ca);
             EXPECT_FALSE(c.shaken());
         },
         "TLS handshake rejected by the client: unknown CA (the client does not take ospd's "
         "certificate), from 127.0.0.1:",
         "unknown_ca"},
        {"a client without a certificate", "server",
         [&](int port) {
             // Checks the missing answer and not shaken(): in TLS 1.3 a client may finish its side
             // of the handshake before the server has judged its certificate.
             tls_client::Connection c(port, {}, {}, ca);
             EXPECT_EQ(c.answer(tls_client::get("/metrics")), "");
         },
         "TLS handshake refused: certificate required, from 127.0.0.1:", nullptr},
        {"plain HTTP on the HTTPS port", "server",
         [&](int port) { plain_answer(port, tls_client::get("/metrics")); },
         "TLS handshake refused: not TLS (a plain HTTP request on the HTTPS port), from "
         "127.0.0.1:",
         nullptr},
    };
    for (const auto &c : cases) {
        ospd::Server &s = serve("destinations.xml", [&](ospd::Options &o) { tls(c.cert)(o); });
        c.client(s.port());
        ASSERT_TRUE(eventually([&] { return logged(c.says) == 1; }))
            << c.name << ": " << testing::PrintToString(log());
        const bool rejected = c.alert != nullptr;
        // The wording of the other kind must be absent, so a handshake is never reported both as
        // refused and as rejected. The next check rules out the general "failed" line as well.
        EXPECT_EQ(logged(rejected ? "TLS handshake refused" : "rejected by the client"), 0)
            << c.name << ": " << testing::PrintToString(log());
        EXPECT_EQ(logged("TLS handshake failed"), 0) << c.name;
        // No CA is passed here, so this client takes ospd's certificate without checking it. That
        // is what lets it read the page even in the rows that serve an expired certificate or one
        // from another CA.
        tls_client::Connection ours(s.port(), dir_ / "client.pem", dir_ / "client.key");
        const std::string a = ours.answer(tls_client::get("/metrics"));
        ASSERT_EQ(tls_client::status_of(a), 200) << c.name << ": " << a;
        const Page page = checked(tls_client::body_of(a));
        EXPECT_EQ(page.value("ospd_connections_refused_total", {{"reason", "tls_refused"}}),
                  rejected ? 0 : 1)
            << c.name;
        // The sum over four alerts must be 1 for a rejection, and the alert expected must hold it,
        // so the other three are 0. For a refusal all four are 0.
        double rejections = 0;
        for (const char *alert :
             {"certificate_expired", "unknown_ca", "bad_certificate", "certificate_unknown"}) {
            rejections += page.value("ospd_tls_rejected_by_client_total", {{"alert", alert}});
        }
        EXPECT_EQ(rejections, rejected ? 1 : 0) << c.name;
        if (rejected) {
            EXPECT_EQ(page.value("ospd_tls_rejected_by_client_total", {{"alert", c.alert}}), 1)
                << c.name;
        }
        EXPECT_EQ(s.stats().tls_rejected_handshakes, rejected ? 1u : 0u) << c.name;
        EXPECT_EQ(s.stats().tls_refused_handshakes, rejected ? 0u : 1u) << c.name;
        // Stopped before the log is emptied, so no late line of this server ends up among the next
        // row's, which are counted exactly. The lock is needed because log_ is also written by
        // other threads.
        s.stop();
        std::lock_guard guard(log_mutex_);
        log_.clear();
    }
}

// A line that repeats (a client's refused requests, refused handshakes, the line per message)
// is said first, then held back with its count, which is said at the latest when the server
// stops: a bounded number of lines that still count every one.
TEST_F(OspdMetrics, RepeatedLinesCollapseWithTheirCount) {
    const std::string request = wire_fixture("authorisation_request.xml");
    // The most_lines limits are what collapsing has to achieve: 300 refused requests in at most 4
    // lines, for instance. How many lines come out depends on how long the sending takes, so there
    // is a ceiling and no exact number.
    const struct {
        const char *name;
        bool https;
        int times;
        std::function<void(int port)> send;
        const char *line; // what each line of these holds
        size_t most_lines;
    } cases[] = {
        {"refused requests", false, 300,
         [](int port) { plain_answer(port, "DELETE /osp HTTP/1.1\r\n\r\n"); },
         "refused DELETE /osp [405]", 4},
        {"refused handshakes", true, 100,
         [](int port) {
             tls_client::Connection c(port);
             c.answer(tls_client::get("/metrics"));
         },
         "TLS handshake refused: certificate required", 4},
        {"answered messages", false, 200,
         [&](int port) {
             plain_answer(port, "POST /osp HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(request.size()) + "\r\n\r\n" + request);
         },
         " AuthorisationRequest called '", 14},
    };
    for (const auto &c : cases) {
        ospd::Server &s = serve("destinations.xml", c.https ? tls() : Tweak());
        // A slow machine stops sending after 60 s. The count then falls short of times and the row
        // fails instead of running on without end.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < c.times && Clock::now() < deadline; ++i) {
            c.send(s.port());
        }
        // Needed before the log is read: the count still held back is said at the stop, and
        // without it the total would come out too low.
        s.stop();
        size_t lines = 0;
        uint64_t counted = 0;
        for (const std::string &line : log()) {
            if (line.find(c.line) == std::string::npos) {
                continue;
            }
            ++lines;
            // The line itself stands for one message; a held-back count written on it is added on
            // top. For example, a first line followed by one saying "(298 more like this in the
            // last ..." makes 1 + 1 + 298 = 300.
            ++counted;
            const std::string more = " more like this in the last ";
            if (const size_t at = line.find(more); at != std::string::npos) {
                std::string digits;
                // Reads the number between the last opening bracket before the phrase and the
                // phrase itself, leaving out the commas that group thousands, so 1,234 is read as
                // 1234.
                for (size_t i = line.rfind('(', at) + 1; i < at; ++i) {
                    if (line[i] != ',') {
                        digits += line[i];
                    }
                }
                counted += whole_number<uint64_t>(digits);
            }
        }
        EXPECT_LE(lines, c.most_lines) << c.name << ": " << testing::PrintToString(log());
        // At least two: the first line, said at once, and one that carries the count. A single
        // line would mean the rest went unmentioned.
        EXPECT_GE(lines, 2u) << c.name << ": " << testing::PrintToString(log());
        EXPECT_EQ(counted, static_cast<uint64_t>(c.times))
            << c.name << ": " << testing::PrintToString(log());
        std::lock_guard guard(log_mutex_);
        log_.clear();
    }
}

// Past the bound of request bytes held, which ospd's options leave at its default, the HTTP
// server counts the connection it refuses: a server of its own with a small bound.
TEST(OspdHttpTotals, RequestBytesHeldPastTheBoundAreCountedWithTheRefusal) {
    ospd::http::Config config;
    // 64 << 10 is 65536, the number the refusal's text must name. The body of 256 << 10 bytes sent
    // later is four times that, so this one request goes past the bound with nothing else held.
    config.limits.max_buffered_bytes = 64 << 10;
    config.limits.loops = 1;
    config.handler = [](const ospd::http::Request &, ospd::http::Response &res) {
        res.body = "ok\n";
    };
    std::string why;
    std::unique_ptr<ospd::http::Server> s = ospd::http::Server::start(std::move(config), &why);
    // Fatal, because a server that did not start is an empty pointer and every line below goes
    // through it.
    ASSERT_TRUE(s) << why;
    const std::string small = "POST /osp HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
    EXPECT_EQ(tls_client::status_of(plain_answer(s->port(), small)), 200);
    const std::string body(256 << 10, 'x');
    const std::string a = plain_answer(
        s->port(),
        "POST /osp HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(tls_client::status_of(a), 503) << a;
    EXPECT_NE(a.find("bytes of requests held, more than the 65536 allowed"), std::string::npos)
        << a;
    // Both connections count as accepted, the refused one included. The refusal is counted twice
    // over, by its reason in dropped and by its status in refused, which is indexed with the
    // status itself.
    const ospd::http::Totals t = s->totals();
    EXPECT_EQ(t.dropped[static_cast<size_t>(ospd::http::Dropped::BytesHeld)], 1u);
    EXPECT_EQ(t.refused[503], 1u);
    EXPECT_EQ(t.accepted, 2u);
    for (auto why_dropped : {ospd::http::Dropped::TooMany, ospd::http::Dropped::TlsRefused,
                             ospd::http::Dropped::TlsTimeout, ospd::http::Dropped::MadeRoom}) {
        EXPECT_EQ(t.dropped[static_cast<size_t>(why_dropped)], 0u)
            << ospd::http::dropped_name(why_dropped);
    }
    s->stop();
}

// An indication answered as a storage failure, told or met, counts as a store error of storing;
// the server reads the store's size meanwhile without waiting for the write that holds it.
TEST_F(OspdMetrics, StoreErrorsAreCountedWhetherToldOrMet) {
    // The same three failures reached in two ways: the fault option makes the server answer as if
    // storing had failed, and a second connection holding the write lock makes storing really
    // fail. The counters must not tell them apart.
    const struct {
        const char *name;
        bool told;
    } cases[] = {{"--fault store-error", true}, {"the store held by another writer", false}};
    for (const auto &c : cases) {
        ospd::Server &s = serve("usage.xml", [&](ospd::Options &o) {
            // The server gives up on a locked store after 100 ms, so each try against the held
            // lock ends quickly with 503.
            o.store_busy_ms = 100;
            o.fault = c.told ? ospd::Fault::StoreError : ospd::Fault::None;
        });
        auto http = client(s.port());
        const OSPTUINT64 transaction = authorise(*http);
        ASSERT_NE(transaction, 0u) << c.name;
        std::unique_ptr<Peek> other;
        if (!c.told) {
            other = std::make_unique<Peek>(s.store_path());
            // BEGIN IMMEDIATE takes SQLite's write lock at once, without a change having to be
            // made. It comes after the authorisation, so only the indications meet it, and it is
            // held during the scrape too, which still has to read the number of records.
            ASSERT_TRUE(other->exec("BEGIN IMMEDIATE")) << c.name;
        }
        constexpr int kTries = 3;
        for (int i = 0; i < kTries; ++i) {
            // New ids for every try, so no indication can pass for a repeat of the one before.
            const Answer a = post_usage(*http, indication(transaction, wire::new_ids()));
            EXPECT_EQ(a.status.code, 503) << c.name;
        }
        const Page page = scrape(s);
        EXPECT_EQ(page.value("ospd_store_errors_total", {{"operation", "store"}}), kTries)
            << c.name;
        EXPECT_EQ(page.value("ospd_store_errors_total", {{"operation", "read"}}), 0) << c.name;
        EXPECT_EQ(messages(page, "usage_indication", "error", 503), kTries) << c.name;
        EXPECT_EQ(messages(page, "usage_indication", "answered", 200), 0) << c.name;
        EXPECT_EQ(page.value("ospd_store_records"), 0) << c.name;
        // The lock has to be released before the last indication, which is expected to be stored.
        // In the other row it is the cleared fault that lets it through.
        if (other) {
            EXPECT_TRUE(other->exec("ROLLBACK"));
        }
        s.set_fault(ospd::Fault::None);
        EXPECT_EQ(post_usage(*http, indication(transaction, wire::new_ids())).status.code, 200);
        // One record after four indications: the three failed ones left nothing behind, and the
        // transaction could still be reported on afterwards.
        EXPECT_EQ(scrape(s).value("ospd_store_records"), 1) << c.name;
    }
}

// Over HTTPS the page needs what a message needs: a handshake with a client certificate of the
// client CA.
TEST_F(OspdMetrics, OverHttpsOnlyClientsOfTheClientCaGetThePage) {
    ospd::Server &s = serve("destinations.xml", tls());
    const Pki &k = pki();
    ospd::pki::write_file((dir_ / "rogue.pem").string(), k.other_ca_client.cert_pem, false);
    ospd::pki::write_file((dir_ / "rogue.key").string(), k.other_ca_client.key_pem, true);
    const struct {
        const char *name;
        std::string cert;
        std::string key;
        bool served;
    } cases[] = {
        {"our client certificate", "client.pem", "client.key", true},
        {"no certificate", "", "", false},
        {"another CA's client certificate", "rogue.pem", "rogue.key", false},
    };
    for (const auto &c : cases) {
        // An empty name must become an empty path, which means no client certificate. Joining it
        // to dir_ would give the folder's own path, which is not empty.
        tls_client::Connection conn(s.port(), c.cert.empty() ? fs::path() : dir_ / c.cert,
                                    c.key.empty() ? fs::path() : dir_ / c.key);
        const std::string a = conn.answer(tls_client::get("/metrics"));
        // A status of 0 stands for no answer at all: the clients that are turned away get no HTTP
        // error, just a connection that ends.
        EXPECT_EQ(tls_client::status_of(a), c.served ? 200 : 0) << c.name << ": " << a;
        if (c.served) {
            checked(tls_client::body_of(a));
        }
    }
    // Nor in plain text on the TLS port.
    EXPECT_EQ(plain_answer(s.port(), tls_client::get("/metrics")), "");
    // A lower bound that the two clients turned away for their certificates can meet by
    // themselves; the plain request just before may add a third.
    EXPECT_TRUE(eventually([&] { return s.stats().tls_refused_handshakes >= 2; }));
}

// ---- The TLS material read again ---------------------------------------------------------------

class OspdTlsReload : public OspdMetrics {
  protected:
    // HTTPS from live.pem, live.key and live-ca.pem, which the test changes: at first our
    // server certificate (common name 127.0.0.1) and our CA.
    ospd::Server &serve_live() {
        // The copies must exist before serve, which starts the server on them. The options hold
        // paths, so a reload reads whatever is under those names at that time.
        copy("server.pem", "live.pem");
        copy("server.key", "live.key");
        copy("ca.pem", "live-ca.pem");
        return serve("destinations.xml", [this](ospd::Options &o) {
            o.cert_file = (dir_ / "live.pem").string();
            o.key_file = (dir_ / "live.key").string();
            o.client_ca_file = (dir_ / "live-ca.pem").string();
        });
    }

    void copy(const std::string &from, const std::string &to) {
        // Overwriting has to be asked for: without it copy_file throws when the target exists, and
        // replacing a live file is what most of the tests do with this.
        fs::copy_file(dir_ / from, dir_ / to, fs::copy_options::overwrite_existing);
    }

    // The common name a new handshake meets, "" when no request is answered on it.
    std::string served_name(const ospd::Server &s, const std::string &client = "client") {
        // Sends a whole request instead of stopping at the handshake, because an answer is the
        // proof that the server took this client's certificate. No CA is passed, so the name
        // returned is whatever the server presents.
        tls_client::Connection c(s.port(), dir_ / (client + ".pem"), dir_ / (client + ".key"));
        const std::string a = c.answer(tls_client::get("/metrics"));
        return tls_client::status_of(a) == 200 ? c.peer_common_name() : "";
    }
};

TEST_F(OspdTlsReload, NewHandshakesMeetTheNewCertificateAndOpenConnectionsKeepTheirs) {
    ospd::Server &s = serve_live();
    const std::string request = tls_client::post(wire_fixture("authorisation_request.xml"));
    // Kept open through the reload and used again after it. The serial noted now is what shows
    // later that this connection is still in its first session.
    tls_client::Connection before(s.port(), dir_ / "client.pem", dir_ / "client.key");
    ASSERT_EQ(tls_client::status_of(before.answer(request)), 200);
    const std::string old_serial = before.peer_serial();
    EXPECT_EQ(before.peer_common_name(), "127.0.0.1");

    // Our CA's certificate named "ospd", for 127.0.0.1 as an IP name.
    copy("ip_only.pem", "live.pem");
    copy("ip_only.key", "live.key");
    std::string why;
    ASSERT_TRUE(s.reload_tls(&why)) << why;
    // The line must name all three files, also when only some of them changed: here the
    // certificate and key did and the client CA did not.
    EXPECT_EQ(logged("ospd: TLS material reloaded: certificate " + (dir_ / "live.pem").string() +
                     ", key " + (dir_ / "live.key").string() + ", client CA " +
                     (dir_ / "live-ca.pem").string()),
              1);
    tls_client::Connection after(s.port(), dir_ / "client.pem", dir_ / "client.key");
    ASSERT_EQ(tls_client::status_of(after.answer(request)), 200);
    // The name and the serial both differ from before, so the new handshake met the file just
    // copied in and not the old certificate held in memory.
    EXPECT_EQ(after.peer_common_name(), "ospd");
    EXPECT_NE(after.peer_serial(), old_serial);
    // The connection from before goes on in its session.
    EXPECT_EQ(tls_client::status_of(before.answer(request)), 200);
    EXPECT_EQ(before.peer_serial(), old_serial);
    // The toolkit takes the new certificate: it chains to the CA and names the address.
    const OSPTPROVHANDLE p = provider({s.url()});
    Lookup l = lookup(p, Call{"100"});
    EXPECT_EQ(l.rc, 0) << last_transport_error();
    OSPPTransactionDelete(l.transaction);
    OSPPProviderDelete(p, 0);
    const Page page = checked(tls_client::body_of(after.answer(tls_client::get("/metrics"))));
    EXPECT_EQ(page.value("ospd_reloads_total", {{"what", "tls"}, {"result", "done"}}), 1);
}

// A new client CA decides which client certificates new handshakes take.
TEST_F(OspdTlsReload, ANewClientCaDecidesWhichClientsAreTaken) {
    ospd::Server &s = serve_live();
    const Pki &k = pki();
    ospd::pki::write_file((dir_ / "rogue.pem").string(), k.other_ca_client.cert_pem, false);
    ospd::pki::write_file((dir_ / "rogue.key").string(), k.other_ca_client.key_pem, true);
    ospd::pki::write_file((dir_ / "other-ca.pem").string(), k.other_ca.cert_pem(), false);
    EXPECT_EQ(served_name(s, "client"), "127.0.0.1");
    EXPECT_EQ(served_name(s, "rogue"), "");
    // The CA is replaced, not added to. That is why both clients are tried again: the one taken
    // before is now turned away and the other is taken. The server's own certificate is untouched,
    // so the name stays 127.0.0.1.
    copy("other-ca.pem", "live-ca.pem");
    std::string why;
    ASSERT_TRUE(s.reload_tls(&why)) << why;
    EXPECT_EQ(served_name(s, "client"), "");
    EXPECT_EQ(served_name(s, "rogue"), "127.0.0.1");
}

// Material that does not load leaves the old in use: one line with the file and why, and new
// handshakes go on meeting the old certificate.
TEST_F(OspdTlsReload, MaterialThatDoesNotLoadKeepsTheOld) {
    ospd::Server &s = serve_live();
    // It has proper BEGIN and END lines, so this row is about what stands between them, unlike the
    // row whose file has no such lines at all.
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                                "-----END CERTIFICATE-----\n";
    // Each row spoils one file and names a part of the reason. An empty why is found in any text,
    // so for those rows just the path at the front of the reason is checked.
    const struct {
        const char *name;
        const char *file; // live.pem, live.key or live-ca.pem
        std::function<void(const fs::path &)> spoil;
        const char *why; // in the reason, after the file's path
    } cases[] = {
        {"the certificate missing", "live.pem", [](const fs::path &f) { fs::remove(f); },
         "No such file or directory"},
        {"a folder for the certificate", "live.pem",
         [](const fs::path &f) {
             // The file has to go first, because a folder cannot be made under a name that a file
             // still has.
             fs::remove(f);
             fs::create_directory(f);
         },
         "no start line"},
        {"the certificate not PEM", "live.pem",
         [](const fs::path &f) { std::ofstream(f) << "not a certificate\n"; }, "no start line"},
        {"the certificate undecodable", "live.pem",
         [&](const fs::path &f) { std::ofstream(f) << garbage; }, ""},
        {"the key not PEM", "live.key", [](const fs::path &f) { std::ofstream(f) << "key\n"; }, ""},
        {"the key of another certificate", "live.key",
         [this](const fs::path &f) {
             // A well-formed key that loads by itself and fails only when it is compared with the
             // certificate, so this row reaches a later check than the files that are not PEM.
             fs::copy_file(dir_ / "other-host.key", f, fs::copy_options::overwrite_existing);
         },
         "key values mismatch"},
        {"the client CA not PEM", "live-ca.pem",
         [](const fs::path &f) { std::ofstream(f) << "no CA here\n"; },
         "no certificate or crl found"},
        {"the client CA missing", "live-ca.pem", [](const fs::path &f) { fs::remove(f); },
         "No such file or directory"},
    };
    int failed = 0;
    for (const auto &c : cases) {
        const fs::path file = dir_ / c.file;
        // The content is read before it is spoilt, to be written back at the end of the row. Each
        // row thus starts from good material with one thing wrong.
        const std::string saved = read_file(file);
        c.spoil(file);
        const size_t lines_before = log().size();
        std::string why;
        EXPECT_FALSE(s.reload_tls(&why)) << c.name;
        ++failed;
        EXPECT_EQ(why.rfind(file.string() + ": ", 0), 0u) << c.name << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        // Taken before served_name below makes its connection, so any line from that cannot
        // disturb the count of exactly one new line. The ASSERT guards the use of back().
        const std::vector<std::string> lines = log();
        ASSERT_EQ(lines.size(), lines_before + 1) << c.name;
        EXPECT_NE(lines.back().find("ospd: TLS material not reloaded, the old stays: " + why),
                  std::string::npos)
            << c.name << ": " << lines.back();
        // The reason comes partly from outside ospd's own text, so the line is checked to start
        // with its time and to hold no control byte, such as a newline that would split it in two.
        EXPECT_TRUE(starts_with_log_time(lines.back()) && !has_control_byte(lines.back()))
            << lines.back();
        EXPECT_EQ(served_name(s), "127.0.0.1") << c.name;
        // Put back as it was.
        std::error_code ec;
        // remove_all because a row may have left a folder here, and the overload with an error
        // code so that a name already gone does not throw.
        fs::remove_all(file, ec);
        ospd::pki::write_file(file.string(), saved, true);
    }
    const OSPTPROVHANDLE p = provider({s.url()});
    Lookup l = lookup(p, Call{"100"});
    EXPECT_EQ(l.rc, 0) << last_transport_error();
    OSPPTransactionDelete(l.transaction);
    OSPPProviderDelete(p, 0);
    tls_client::Connection c(s.port(), dir_ / "client.pem", dir_ / "client.key");
    const Page page = checked(tls_client::body_of(c.answer(tls_client::get("/metrics"))));
    // Eight rows, eight failed reloads and none done. Nothing good was reloaded in between, so the
    // material in use to the end is what the server loaded when it started.
    EXPECT_EQ(page.value("ospd_reloads_total", {{"what", "tls"}, {"result", "failed"}}), failed);
    EXPECT_EQ(page.value("ospd_reloads_total", {{"what", "tls"}, {"result", "done"}}), 0);
}

// Handshakes while the material changes again and again: each is answered, with one
// certificate or the other, and each after a reload meets the certificate just read.
TEST_F(OspdTlsReload, HandshakesWhileTheMaterialChangesAreAllAnswered) {
    ospd::Server &s = serve_live();
    std::atomic<bool> over{false};
    std::atomic<int> answered{0};
    // A plain vector is enough: the client thread alone adds to it, and the main thread reads it
    // after the join.
    std::vector<std::string> wrong;
    std::thread client([&] {
        const auto started = Clock::now();
        for (int i = 0;
             i < 200 && !over.load() && Clock::now() - started < std::chrono::seconds(30); ++i) {
            const std::string name = served_name(s);
            if (name == "127.0.0.1" || name == "ospd") {
                ++answered;
            } else {
                wrong.push_back(name);
            }
        }
    });
    constexpr int kReloads = 20;
    for (int i = 0; i < kReloads; ++i) {
        // True for i = 0, 2, 4 and so on, so the first round already changes the certificate from
        // server.pem to ip_only.pem, and each round after that swaps it again.
        const bool odd = i % 2 == 0;
        // Written aside and renamed into place, as an operator's tools do.
        copy(odd ? "ip_only.pem" : "server.pem", "next.pem");
        copy(odd ? "ip_only.key" : "server.key", "next.key");
        // A rename within a folder replaces the file in one step, so a reader finds the old file
        // or the new one whole. The two renames are separate steps, though, and the reload is
        // asked for after both, so that it reads a certificate and key that belong together.
        fs::rename(dir_ / "next.pem", dir_ / "live.pem");
        fs::rename(dir_ / "next.key", dir_ / "live.key");
        std::string why;
        EXPECT_TRUE(s.reload_tls(&why)) << why;
        // Checked from this thread straight after the reload, while the other client is still
        // connecting: once reload_tls has returned, a new handshake must not meet the previous
        // certificate.
        EXPECT_EQ(served_name(s), odd ? "ospd" : "127.0.0.1") << i;
    }
    over = true;
    client.join();
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    // An empty list of wrong names would prove nothing if the client had not connected at all, so
    // at least one answered handshake is required.
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(logged("TLS material reloaded"), kReloads);
}

} // namespace
