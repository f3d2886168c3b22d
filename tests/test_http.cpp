// The toolkit's HTTP and HTTPS transport against ospd's server, all on the loopback address:
// the same answers and usage records as the route tables give, failover and rounds, the
// connection limits, TLS, and peers that misbehave.
#include "http_fixture.h"
#include "toolkit_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <iterator>
#include <poll.h>
#include <set>
#include <thread>

#include "osptk_extensions.h"
#include "wire/ids.h"
#include "wire/wire.h"

namespace {

using namespace zelkor_http;
using Clock = std::chrono::steady_clock;

// Adds nothing to HttpTest. It gives the tests below a suite name of their own and is the base of
// Failing.
class Http : public HttpTest {};

// ---- The same answers as the route tables ---------------------------------------------------

// The table without its destinations' test faults, which make only a file: service point's
// operations fail and never travel to a server's clients.
fs::path without_destination_faults(const fs::path &table) {
    std::ifstream in(table);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The scan goes tag by tag. Each round starts at a "<destination" and ends by moving to that
    // tag's '>', so an attribute is removed only inside a tag that starts this way.
    for (size_t at = 0; (at = text.find("<destination", at)) != std::string::npos;) {
        // The leading space belongs to each name: without it, " error=" would also match the tail
        // of protocol-error, and the erase would leave two spaces behind.
        for (const char *name :
             {" error=\"", " protocol-error=\"", " osp-enabled-error=\"", " query-error=\""}) {
            const size_t from = text.find(name, at);
            // An attribute found beyond the next '>' belongs to a later tag and is left for its
            // own round. An absent one gives npos, which is not below any position, so nothing is
            // erased.
            if (from < text.find('>', at)) {
                // One past the closing quote. For ` error="5"` the name is 8 characters long, the
                // search starts at the 5, and the erase takes the space, the name, the value and
                // both quotes.
                const size_t to = text.find('"', from + strlen(name)) + 1;
                text.erase(from, to - from);
            }
        }
        // Moves past this tag so that the next find cannot return it again. If there is no '>' the
        // position becomes npos, and the next find ends the loop.
        at = text.find('>', at);
    }
    // Written beside the original under another name, because the caller opens both tables: one
    // with the faults and one without.
    fs::path plain = table;
    plain.replace_filename("plain-" + table.filename().string());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path goes to a caller that reads the file.
    std::ofstream(plain) << text;
    return plain;
}

// Makes each call twice, through a provider on the table file and through one on a server with the
// same table, and compares the whole printed results, so a difference in any printed field or in
// the number of destinations fails.
TEST_F(Http, AnswersAsTheRouteTableDoes) {
    struct Table {
        const char *name;
        std::vector<Call> calls;
    };
    // Shortens the lists below: a call names only what differs from the usual caller, device and
    // wish for 5 destinations. to("200", "x", "y", 12), for instance, sets all four.
    auto to = [](const char *called, const char *calling = "4045551000",
                 const char *device = "[10.0.0.7]:5060", unsigned want = 5) {
        return Call{called, calling, device, want};
    };
    const Table tables[] = {
        {"destinations.xml", {to("100"), to("200", "x", "y", 12), to("300"), to("5")}},
        {"routing.xml",
         {to("4045551234"), to("4045550000", "4045551000", "[10.0.0.9]"),
          to("4045550000", "777", "[10.0.0.7]:5060"), to("4045550000", "7"),
          to("4045599999", "7705550000"), to("505", "x", ""), to("505"), to("999"), to("998"),
          to("888"), to("777", "x", "y", 3), to("123")}},
        {"usage.xml", {to("100"), to("200"), to("300"), to("999")}},
    };
    for (const Table &t : tables) {
        ospd::Server &server = serve(t.name);
        const fs::path file = table(t.name, "file");
        // Reads the table with its faults still in it. It serves only the check on call 300 below.
        const OSPTPROVHANDLE with_faults = provider({"file:" + file.string()});
        const OSPTPROVHANDLE by_file =
            provider({"file:" + without_destination_faults(file).string()});
        const OSPTPROVHANDLE by_http = provider({server.url()});
        for (const Call &c : t.calls) {
            Lookup expected = lookup(by_file, c);
            Lookup got = lookup(by_http, c);
            EXPECT_EQ(got.text(), expected.text()) << t.name << " " << c.called;
            // Shows that the faults do change what the file transport returns for this call.
            // Without it, the comparison above could pass even if stripping the table had made no
            // difference.
            if (std::string(t.name) == "destinations.xml" && std::string(c.called) == "300") {
                EXPECT_NE(lookup(with_faults, c).text(), got.text())
                    << "the table's faults are its own";
            }
            // The request is made once, whichever transport made it.
            unsigned n = 1;
            // The arguments are mere fillers: the transaction has already made its request, and
            // that state is what must decide the result.
            EXPECT_EQ(OSPPTransactionRequestAuthorisation(
                          got.transaction, "a", "b", "c", OSPC_NFORMAT_E164, "d", OSPC_NFORMAT_E164,
                          "e", 0, nullptr, nullptr, &n, nullptr, nullptr),
                      OSPC_ERR_TRAN_BAD_STATE);
        }
        // One message per call. The second requests above were turned down before reaching the
        // server; had they travelled, destinations.xml would count 8 instead of 4.
        EXPECT_EQ(server.stats().authorisations, t.calls.size()) << t.name;
    }
}

// Reports the same calls through both transports and compares three accounts of them: the file the
// file transport writes, the server's records and what the usage observer was given.
TEST_F(Http, ReportsTheRouteTablesUsageRecord) {
    ospd::Server &server = serve("usage.xml");
    const fs::path file_table = table("usage.xml", "file");
    const OSPTPROVHANDLE by_file = provider({"file:" + file_table.string()});
    const OSPTPROVHANDLE by_http = provider({server.url()});
    // What the observer saw, as the qorix program shows it.
    static std::mutex seen_mutex;
    // Static because the observer is a plain function pointer, so its lambda can capture nothing.
    // The list therefore outlives the test body and is cleared before use.
    static std::vector<std::string> seen;
    seen.clear();
    osptk_set_usage_observer(
        [](void *, OSPTUINT64, const char *record, size_t length) {
            std::lock_guard guard(seen_mutex);
            // Copies by pointer and length, so the test does not depend on a terminating zero or
            // on the record outliving the callback.
            seen.emplace_back(record, length);
        },
        nullptr);
    struct Case {
        const char *called;
        int walked; // destinations taken before the report
        int expected;
    };
    // Four of the six reports are expected to succeed: the three for 100 and the one for 300. The
    // two refused ones, 55 and 13080, must leave no record, hence the 4 asserted below.
    const Case cases[] = {
        {"100", 2, 0},  {"100", 1, 0},     {"100", 0, 0},
        {"200", 1, 55}, {"201", 1, 13080}, {"300", 0, 0},
    };
    for (const Case &c : cases) {
        // The order matters: file first, then HTTP, makes the observer's entries alternate, and
        // the index arithmetic at the end relies on that.
        for (OSPTPROVHANDLE p : {by_file, by_http}) {
            Lookup l = lookup(p, Call{c.called}, c.walked);
            ASSERT_EQ(l.rc, 0) << c.called;
            EXPECT_EQ(report(l.transaction), c.expected) << c.called;
        }
    }
    // Taken off as soon as the reports are done, so that later tests in this process do not add to
    // the static list.
    osptk_set_usage_observer(nullptr, nullptr);
    const std::vector<std::string> written =
        lines_of(file_table.parent_path() / "usage.usage.jsonl");
    const std::vector<std::string> served = records_of(server);
    ASSERT_EQ(written.size(), 4u);
    ASSERT_EQ(served.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        // The two transports number their transactions separately, so the ids are cut out and the
        // rest of the record must match to the letter.
        EXPECT_EQ(without_transaction_id(served[i]), without_transaction_id(written[i]));
    }
    // The observer saw each accepted report once, the server's with the server's id.
    ASSERT_EQ(seen.size(), 2 * written.size());
    // Entry 2i came from the file provider and 2i+1 from the HTTP one: with four records, the
    // file's are 0, 2, 4, 6 and the server's 1, 3, 5, 7. Here the ids stay in, since each copy is
    // compared with its own source.
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(seen[2 * i], written[i]);
        EXPECT_EQ(seen[2 * i + 1], served[i]);
    }
    // The reports refused with 55 and 13080 must not be counted by the server either.
    EXPECT_EQ(server.stats().usage_records, written.size());
}

// ---- Hand-written answers and requests ------------------------------------------------------

// A server that answers every message with a fixture, the ids of the message put in.
class CannedServer {
  public:
    // Sets the handler and binds the port before the thread starts, so url() is right as soon as
    // the constructor returns. Port 0 is never handed to a test as long as the bind succeeds.
    explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
        server_.Post(".*", [this](const httplib::Request &req, httplib::Response &res) {
            std::string why;
            // A request that does not parse leaves m null; the answer then goes out with its ids
            // untouched.
            auto m = osptk::wire::Message::parse(req.body, &why);
            std::string body = answer_;
            if (m) {
                // The fixtures carry the fixed id pairs 1001/2001 and 1002/2002. Whichever of them
                // the answer holds is replaced by the ids of the request, since the toolkit
                // rejects an answer to another message. An answer with different ids passes
                // through unchanged, which one of the failure cases below relies on.
                for (auto [from, to] : {std::pair{std::string("messageId=\"1001\""),
                                                  "messageId=\"" + m->ids().message + "\""},
                                        std::pair{std::string("componentId=\"2001\""),
                                                  "componentId=\"" + m->ids().component + "\""},
                                        std::pair{std::string("messageId=\"1002\""),
                                                  "messageId=\"" + m->ids().message + "\""},
                                        std::pair{std::string("componentId=\"2002\""),
                                                  "componentId=\"" + m->ids().component + "\""}}) {
                    if (size_t at = body.find(from); at != std::string::npos) {
                        body.replace(at, from.size(), to);
                    }
                }
            }
            res.set_content(body, "text/xml");
        });
        server_.set_tcp_nodelay(true);
        // An idle connection that the toolkit keeps open is dropped after a second, so it does not
        // hold up the join in the destructor for long.
        server_.set_keep_alive_timeout(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~CannedServer() {
        // stop() makes listen_after_bind() return, which lets the join finish. Both must happen
        // here: the thread uses server_, and destroying a std::thread that is still joinable ends
        // the process.
        server_.stop();
        thread_.join();
    }
    // The handler reads answer_ without a lock, so call this only while no request is under way,
    // as the tests do between two operations.
    void answer(std::string body) { answer_ = std::move(body); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/osp"; }

  private:
    std::string answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A server that takes each connection, reads what the client sends first (a TLS client's hello)
// and resets the connection, as a TLS server does that rejects the connection in its handshake.
class ResettingServer : public LoopbackPort {
  public:
    ResettingServer() : LoopbackPort(true) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd in{fd(), POLLIN, 0};
                if (poll(&in, 1, 50) != 1) {
                    continue;
                }
                const int c = accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    continue;
                }
                pollfd hello{c, POLLIN, 0};
                char buffer[4096];
                if (poll(&hello, 1, 2000) == 1) {
                    (void)!read(c, buffer, sizeof buffer);
                }
                const linger reset{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(c);
            }
        });
    }
    ~ResettingServer() {
        stop_.store(true);
        thread_.join();
    }
    std::string https_url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/osp"; }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string wire_fixture(const std::string &name) {
    return read_file(fs::path(ZELKOR_FIXTURES) / "wire" / name);
}

// Walks one provider through three fixed answers: an authorisation, a confirmation of its usage
// and a refusal. The expected values come from XML written by hand, so an encoder and a parser
// that share a mistake cannot hide it.
TEST_F(Http, ToolkitReadsHandWrittenAnswers) {
    CannedServer canned(wire_fixture("authorisation_response.xml"));
    const OSPTPROVHANDLE p = provider({canned.url()});
    Lookup l = lookup(p, Call{"100", "4045551000", "[10.0.0.7]:5060", 12});
    ASSERT_EQ(l.rc, 0);
    // The middle destination fills the optional fields and its neighbours leave them out, so both
    // the values and the defaults are checked. The bytes c3 85 are UTF-8 for a capital A with a
    // ring; the plain ampersand shows that XML escapes are decoded.
    EXPECT_EQ(l.text(),
              "rc=0 total=3\n"
              "take=0 dest=[192.0.2.10]:5060 called=100 calling=4045551000 device= limit=0 "
              "valid=/ callid=0 token=0 protocol=0/0 osp=0/0 nid=0/ cnam=0/ np=0/,,0 op0=0/ "
              "op1=0/ op2=0/ op3=0/ op4=0/ op5=0/ op6=0/\n"
              "take=0 dest=[192.0.2.20]:1720 called=14045552000 calling=4045550001 "
              "device=[192.0.2.21] limit=3600 valid=/ callid=0 token=0 protocol=0/1 osp=0/1 "
              "nid=0/NET7 cnam=0/\xc3\x85lice & Co np=0/4045559999,0288,1 op0=0/1234 op1=0/ "
              "op2=0/ op3=0/ op4=0/ op5=0/310 op6=0/260\n"
              "take=0 dest=[198.51.100.7]:5060 called=100 calling=4045551000 device= limit=0 "
              "valid=/ callid=0 token=0 protocol=0/12 osp=0/0 nid=0/ cnam=0/ np=0/,,0 op0=0/ "
              "op1=0/ op2=0/ op3=0/ op4=0/ op5=0/ op6=0/\n");
    int error = -1;
    OSPTTRANS *context = OSPPTransactionGetContext(l.transaction, &error);
    ASSERT_NE(context, nullptr);
    // The largest 64-bit value must come through whole: a signed type or a double on the way would
    // lose it.
    EXPECT_EQ(context->TransactionID, UINT64_MAX);

    // The server changes its answer while the transaction from the first lookup is still open, so
    // the report goes to the same service point and meets a confirmation.
    canned.answer(wire_fixture("usage_confirmation.xml"));
    EXPECT_EQ(report(l.transaction), 0);

    canned.answer(wire_fixture("authorisation_refused.xml"));
    // A refusal inside a well-formed answer is a transaction error, distinct from the
    // OSPC_ERR_COMM codes that the failure cases below expect.
    EXPECT_EQ(lookup(p).rc, OSPC_ERR_TRAN_REQUEST_REFUSED);
}

// ospd names its store in every answer (z:StoreIdentity) and in a header of every HTTP answer,
// a message refused as such (400, 413) too; the toolkit keeps the name with the transaction,
// "" from a server that names none (an older one, as the hand-written answers are).
TEST_F(Http, AnswersNameTheirStore) {
    ospd::Server &server = serve("destinations.xml");
    ospd::Server &small =
        serve("destinations.xml", [](ospd::Options &o) { o.max_body_bytes = 1024; });
    const std::string identity = server.store_identity();
    EXPECT_EQ(identity.size(), 32u);
    EXPECT_NE(small.store_identity(), identity);
    httplib::Client client("127.0.0.1", server.port());
    std::string why;
    auto res = client.Post("/osp", wire_fixture("authorisation_request.xml"), "text/xml");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value(osptk::wire::kStoreHeader), identity);
    auto m = osptk::wire::Message::parse(res->body, &why);
    ASSERT_NE(m, nullptr) << why;
    osptk::wire::AuthorisationResponse r;
    ASSERT_TRUE(m->authorisation_response(&r, &why)) << why;
    EXPECT_EQ(r.store, identity);
    res = client.Post("/osp", wire_fixture("usage_indication.xml"), "text/xml");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    m = osptk::wire::Message::parse(res->body, &why);
    ASSERT_NE(m, nullptr) << why;
    osptk::wire::UsageConfirmation c;
    ASSERT_TRUE(m->usage_confirmation(&c, &why)) << why;
    EXPECT_EQ(c.status.error, osptk::kErrUnknownTransaction);
    EXPECT_EQ(c.store, identity);
    res = client.Post("/osp", "no message", "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value(osptk::wire::kStoreHeader), identity);
    httplib::Client to_small("127.0.0.1", small.port());
    res = to_small.Post("/osp", std::string(2048, 'x'), "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->get_header_value(osptk::wire::kStoreHeader), small.store_identity());

    CannedServer canned(wire_fixture("authorisation_response.xml"));
    const OSPTPROVHANDLE by_ospd = provider({server.url()});
    const OSPTPROVHANDLE by_canned = provider({canned.url()});
    for (auto [p, expected] : {std::pair{by_ospd, identity}, std::pair{by_canned, std::string()}}) {
        Lookup l = lookup(p, Call{"100"});
        ASSERT_EQ(l.rc, 0);
        osptk_test_transaction info{};
        ASSERT_TRUE(osptk_test_transaction_info(l.transaction, &info));
        EXPECT_EQ(info.issuer_store, expected);
    }
}

// A server's answer of 90,000 attributes, within the size an answer may have, is read as one
// of a few is; with a repeat at their end it is a bad answer in the reader's words.
TEST_F(Http, ToolkitReadsAnAnswerOfManyAttributesAsAnyOther) {
    const std::string answer = wire_fixture("authorisation_response.xml");
    const std::string tag = "<AuthorisationResponse componentId=\"2001\"";
    std::string many;
    for (int i = 0; i < 90000; ++i) {
        many += " a" + std::to_string(i) + "=\"\"";
    }
    const size_t at = answer.find(tag) + tag.size();
    const long line = 1 + std::count(answer.begin(), answer.begin() + static_cast<long>(at), '\n');
    CannedServer canned(answer);
    Settings s;
    s.timeout = 500;
    const OSPTPROVHANDLE p = provider({canned.url()}, s);
    const Lookup few = lookup(p, Call{"100", "4045551000", "[10.0.0.7]:5060", 12});
    ASSERT_EQ(few.rc, 0);

    canned.answer(std::string(answer).insert(at, many));
    ASSERT_LE(std::string(answer).insert(at, many + " a0=\"\"").size(), size_t{1} << 20);
    const Lookup l = lookup(p, Call{"100", "4045551000", "[10.0.0.7]:5060", 12});
    EXPECT_EQ(l.rc, 0) << last_transport_error();
    EXPECT_EQ(l.text(), few.text());

    canned.answer(std::string(answer).insert(at, many + " a0=\"\""));
    ToolkitLog::get().forget();
    EXPECT_EQ(lookup(p).rc, OSPC_ERR_COMM_BAD_MESSAGE);
    EXPECT_NE(last_transport_error().find("a bad answer: line " + std::to_string(line) +
                                          ": duplicate attribute"),
              std::string::npos)
        << last_transport_error();
}

// The reverse of the test above: fixed requests go to ospd through a bare HTTP client, with no
// toolkit transport in between, and the wire parser reads what comes back.
TEST_F(Http, OspdReadsHandWrittenRequests) {
    ospd::Server &server = serve("destinations.xml");
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Post("/osp", wire_fixture("authorisation_request.xml"), "text/xml");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string why;
    auto m = osptk::wire::Message::parse(res->body, &why);
    ASSERT_NE(m, nullptr) << why;
    osptk::wire::AuthorisationResponse r;
    ASSERT_TRUE(m->authorisation_response(&r, &why)) << why;
    // The ids written in the request fixture must return in the answer, because a client matches
    // the two by them.
    EXPECT_EQ(r.ids, (osptk::wire::Ids{"1001", "2001"}));
    // 4045552000 is not in destinations.xml: authorised, without a destination.
    EXPECT_EQ(r.status.code, 200);
    // This id is put into the usage indication below, so it has to be one that the server really
    // issued.
    EXPECT_NE(r.transaction_id, 0u);
    EXPECT_TRUE(r.destinations.empty());

    // The hand-written indication names a transaction this server never issued: refused.
    std::string usage = wire_fixture("usage_indication.xml");
    // The id that stands both in the usage fixture and in the documented record. Each is replaced
    // by the issued id before use.
    const std::string written_id = "1718032000123456789";
    // Posts a body and returns the parsed confirmation. It uses EXPECT throughout because ASSERT
    // returns without a value and so cannot be used in a lambda that returns one.
    auto confirmation = [&](const std::string &body) {
        auto answer = client.Post("/osp", body, "text/xml");
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
        auto parsed = osptk::wire::Message::parse(answer->body, &why);
        osptk::wire::UsageConfirmation c;
        EXPECT_TRUE(parsed && parsed->usage_confirmation(&c, &why)) << why;
        return c;
    };
    osptk::wire::UsageConfirmation c = confirmation(usage);
    // The refusal is inside the message: the lambda has already required HTTP status 200, and the
    // 403 is the status element of the confirmation.
    EXPECT_EQ(c.status.code, 403);
    EXPECT_EQ(c.status.error, osptk::kErrUnknownTransaction);
    EXPECT_TRUE(records_of(server).empty());
    // For the one it issued, stored; posted again, a success without a second record.
    ASSERT_NE(usage.find(written_id), std::string::npos);
    usage.replace(usage.find(written_id), written_id.size(), std::to_string(r.transaction_id));
    // Posts the same indication three times. Each must be confirmed, while the comparison with a
    // list of one record further down shows that it was stored once.
    for (int posted = 0; posted < 3; ++posted) {
        c = confirmation(usage);
        EXPECT_EQ(c.status.code, 200) << posted;
    }
    // The documented example record of docs/usage_file.md, as the file: transport writes it.
    const std::string doc = read_file(fs::path(ZELKOR_FIXTURES) / "../../docs/usage_file.md");
    // Cuts the one line that starts with this text out of the document, up to but not including
    // its newline. A change to the example in the document therefore has to agree with what the
    // server writes.
    const size_t at = doc.find("{\"transaction_id\":1718032000123456789");
    ASSERT_NE(at, std::string::npos);
    std::string expected = doc.substr(at, doc.find('\n', at) - at);
    expected.replace(expected.find(written_id), written_id.size(),
                     std::to_string(r.transaction_id));
    EXPECT_EQ(records_of(server), std::vector<std::string>{expected});

    // What is not a request is refused with a reason, and the server goes on.
    for (const std::string &body :
         {std::string("<Message"), wire_fixture("usage_confirmation.xml")}) {
        res = client.Post("/osp", body, "text/xml");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_FALSE(res->body.empty());
    }
    // The same path with GET is not served. That an answer comes at all also shows the server
    // still working after the two bad bodies.
    EXPECT_EQ(client.Get("/osp")->status, 404);
}

// ---- Failover and rounds --------------------------------------------------------------------

// The cases' set-ups take the fixture as an argument, so what they use is public.
class Failing : public Http {
  public:
    using HttpTest::tls;
    std::string bad_server(const Tweak &tweak) { return serve("routing.xml", tweak).url(); }
    ClosedPort closed_;
    std::unique_ptr<CannedServer> canned_;
    std::unique_ptr<ResettingServer> resetting_;
};

TEST_F(Failing, EachFailureFallsOverToTheNextServicePoint) {
    struct Case {
        const char *name;
        int expected;
        const char *reason; // what the toolkit's line says of it
        std::function<std::string(Failing &)> make;
    };
    const Case cases[] = {
        {"connection refused", OSPC_ERR_COMM_NO_CONNECTION, "connection refused",
         [](Failing &f) { return f.closed_.url(); }},
        {"a URL that does not parse", OSPC_ERR_COMM_NO_CONNECTION, "",
         [](Failing &) { return std::string("http://[192.0.2.1/osp"); }},
        {"no answer in time", OSPC_ERR_COMM_TIMEOUT, "timed out after 300 ms",
         [](Failing &f) { return f.bad_server([](ospd::Options &o) { o.delay_ms = 1500; }); }},
        {"status 500", OSPC_ERR_COMM_HTTP_STATUS, "HTTP status 500",
         [](Failing &f) { return f.bad_server([](ospd::Options &o) { o.fail_status = 500; }); }},
        {"status 404", OSPC_ERR_COMM_HTTP_STATUS, "HTTP status 404",
         [](Failing &f) { return f.bad_server([](ospd::Options &o) { o.fail_status = 404; }); }},
        {"an empty body", OSPC_ERR_COMM_BAD_MESSAGE, "a bad answer",
         [](Failing &f) {
             return f.bad_server([](ospd::Options &o) { o.fault = ospd::Fault::EmptyBody; });
         }},
        {"a truncated message", OSPC_ERR_COMM_BAD_MESSAGE, "a bad answer",
         [](Failing &f) {
             return f.bad_server([](ospd::Options &o) { o.fault = ospd::Fault::Truncated; });
         }},
        {"a message of another kind", OSPC_ERR_COMM_BAD_MESSAGE, "a bad answer",
         [](Failing &f) {
             return f.bad_server([](ospd::Options &o) { o.fault = ospd::Fault::WrongKind; });
         }},
        {"a huge body", OSPC_ERR_COMM_BAD_MESSAGE, "an answer larger than",
         [](Failing &f) {
             return f.bad_server([](ospd::Options &o) { o.fault = ospd::Fault::Huge; });
         }},
        {"an answer to another message", OSPC_ERR_COMM_BAD_MESSAGE, "an answer to another message",
         [](Failing &f) {
             f.canned_ = std::make_unique<CannedServer>(wire_fixture("authorisation_response.xml"));
             f.canned_->answer(
                 osptk::wire::encode_authorisation_response({osptk::wire::new_ids(), {}, 1, {}}));
             return f.canned_->url();
         }},
        {"not an OSP server", OSPC_ERR_COMM_BAD_MESSAGE, "a bad answer",
         [](Failing &f) {
             f.canned_ = std::make_unique<CannedServer>("<html>hello</html>");
             return f.canned_->url();
         }},
        {"a server certificate of another CA", OSPC_ERR_COMM_TLS,
         "TLS: the server's certificate is not from our CA",
         [](Failing &f) { return f.bad_server(f.tls("other-ca")); }},
        {"a server certificate for another name", OSPC_ERR_COMM_TLS,
         "TLS: the server's certificate names another host",
         [](Failing &f) { return f.bad_server(f.tls("other-host")); }},
        {"an expired server certificate", OSPC_ERR_COMM_TLS,
         "TLS: the server's certificate has expired",
         [](Failing &f) { return f.bad_server(f.tls("expired")); }},
        {"a server certificate not yet valid", OSPC_ERR_COMM_TLS,
         "TLS: the server's certificate is not yet valid",
         [](Failing &f) { return f.bad_server(f.tls("not-yet-valid")); }},
        {"a connection reset in the TLS handshake", OSPC_ERR_COMM_TLS,
         "TLS: the connection was reset during the TLS handshake",
         [](Failing &f) {
             f.resetting_ = std::make_unique<ResettingServer>();
             return f.resetting_->https_url();
         }},
    };
    Settings s;
    s.timeout = 300;
    for (const Case &c : cases) {
        const std::string bad = c.make(*this);
        const std::string good = serve("routing.xml").url();
        reset_toolkit();
        Lookup alone = lookup(provider({bad}, s));
        EXPECT_EQ(alone.rc, c.expected) << c.name << ": " << last_transport_error();
        EXPECT_EQ(alone.total, 0u) << c.name;
        // One line, an error: the operation ends with it.
        const std::string ended = last_transport_error();
        EXPECT_TRUE(ended.starts_with(bad + ": " + c.reason)) << c.name << ": " << ended;
        EXPECT_TRUE(ended.ends_with(" (attempt 1 of 1, giving up)")) << c.name << ": " << ended;
        EXPECT_EQ(ToolkitLog::get().lines().back().level, OSPTK_LOG_ERROR) << c.name;
        ToolkitLog::get().forget();
        Lookup then = lookup(provider({bad, good}, s));
        EXPECT_EQ(then.rc, 0) << c.name << ": " << last_transport_error();
        // A warning naming the next service point: a later attempt recovers.
        const std::string recovered = last_transport_error();
        EXPECT_TRUE(recovered.starts_with(bad + ": " + c.reason)) << c.name << ": " << recovered;
        EXPECT_TRUE(recovered.ends_with(" (attempt 1 of 2, trying " + good + ")"))
            << c.name << ": " << recovered;
        // And the bad one, in a provider of its own, goes down: said once, with the reason.
        ASSERT_EQ(ToolkitLog::get().lines().size(), 2u) << c.name;
        const std::string down = ToolkitLog::get().lines().front().text;
        EXPECT_TRUE(down.starts_with("service point " + bad + " is down: " + c.reason))
            << c.name << ": " << down;
        EXPECT_EQ(ToolkitLog::get().lines().back().level, OSPTK_LOG_WARNING) << c.name;
        ASSERT_EQ(then.total, 1u) << c.name;
        EXPECT_NE(then.destinations[0].find("dest=[192.0.2.61]:5060"), std::string::npos)
            << c.name << ": " << then.destinations[0];
    }
}

// A round tries each service point in turn, and the retry limit counts the rounds after the first.
// Servers that count their messages show the number of rounds from outside.
TEST_F(Failing, RoundsFollowTheDelayUntilTheLimit) {
    struct Case {
        const char *name;
        int retry_limit;
        int retry_delay;
    };
    // The limit and the delay give the rounds and the least time: 0 and 0 make one round without a
    // wait, 2 and 1 make three rounds in at least 2 seconds, 1 and 2 make two rounds, also in at
    // least 2 seconds.
    const Case cases[] = {{"one round", 0, 0}, {"three rounds", 2, 1}, {"two rounds", 1, 2}};
    for (const Case &c : cases) {
        ospd::Server &first = serve("routing.xml", [](ospd::Options &o) { o.fail_status = 503; });
        ospd::Server &second = serve("routing.xml", [](ospd::Options &o) { o.fail_status = 503; });
        Settings s;
        s.retry_limit = c.retry_limit;
        s.retry_delay = c.retry_delay;
        // The closed port stands in the middle, so the second server gets its message only if a
        // refused connection does not end the round.
        const OSPTPROVHANDLE p = provider({first.url(), closed_.url(), second.url()}, s);
        const auto started = Clock::now();
        Lookup l = lookup(p);
        const auto took = Clock::now() - started;
        // The last attempt's failure: the second server's status.
        EXPECT_EQ(l.rc, OSPC_ERR_COMM_HTTP_STATUS) << c.name;
        const uint64_t rounds = static_cast<uint64_t>(c.retry_limit) + 1;
        EXPECT_EQ(first.stats().messages, rounds) << c.name;
        EXPECT_EQ(second.stats().messages, rounds) << c.name;
        // Only a lower bound: the pauses between rounds are certain, but a busy machine may take
        // any time longer.
        EXPECT_GE(took, std::chrono::seconds(c.retry_limit * c.retry_delay)) << c.name;
    }
    // Every service point refusing: the kind of the last one's failure.
    Settings s;
    s.retry_limit = 1;
    Lookup l = lookup(provider({closed_.url(), closed_.url()}, s));
    EXPECT_EQ(l.rc, OSPC_ERR_COMM_NO_CONNECTION);
}

TEST_F(Failing, UsageFallsOverFromTheServerThatAnswered) {
    // Two servers of one cluster: one route table, so one store beside it, and each takes
    // usage for the transactions of the other.
    std::string routes;
    // Only reads the options: the route table path chosen for the first server is kept so that the
    // next line can give it to the second. The first server must therefore be set up first.
    ospd::Server &first = serve("usage.xml", [&](ospd::Options &o) { routes = o.routes; });
    ospd::Server &second = serve("usage.xml", [&](ospd::Options &o) { o.routes = routes; });
    const OSPTPROVHANDLE p = provider({first.url(), second.url()});
    Lookup answered_by_first = lookup(p, Call{"100"});
    ASSERT_EQ(answered_by_first.rc, 0);
    // Changes the running server, so the transaction it has just authorised stays open while its
    // own server stops taking messages.
    first.set_fail_status(500);
    Lookup answered_by_second = lookup(p, Call{"100"});
    ASSERT_EQ(answered_by_second.rc, 0);
    // The first is down now: both reports end at the second, the one it answered first.
    EXPECT_EQ(report(answered_by_first.transaction), 0);
    EXPECT_EQ(report(answered_by_second.transaction), 0);
    EXPECT_EQ(second.stats().usage_records, 2u);
    EXPECT_EQ(first.stats().usage_records, 0u);
    // Both down: the report fails as the request would, and is not made again.
    second.set_fail_status(500);
    // Uses a provider that knows only the second server, so the error returned is certain to be
    // that server's.
    Lookup third = lookup(provider({second.url()}), Call{"100"});
    EXPECT_EQ(third.rc, OSPC_ERR_COMM_HTTP_STATUS);
    first.set_fail_status(0);
    Lookup fourth = lookup(p, Call{"100"});
    ASSERT_EQ(fourth.rc, 0);
    // The second server has been failing since the step above, so from here on no service point of
    // p accepts the report.
    first.set_fail_status(502);
    // Neither takes it: once it is in the spool the report has succeeded, and it is made once.
    EXPECT_EQ(report(fourth.transaction), 0);
    // Handing the report to the spool closes the transaction just as a delivery does, so a second
    // report is a state error and does not add a second entry.
    EXPECT_EQ(report(fourth.transaction), OSPC_ERR_TRAN_BAD_STATE);
    EXPECT_EQ(osptk_spool_waiting(), 1);
    // The spool delivers it once a server takes it again.
    first.set_fail_status(0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Delivery happens in the background, so the test polls. The 20 second deadline turns a spool
    // that does not empty into a failed check instead of a hang.
    while (osptk_spool_waiting() != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(osptk_spool_waiting(), 0);
    // Two records from the reports that fell over to the second server and one from the spool.
    // Only the sum is checked, whichever server took the last.
    EXPECT_EQ(first.stats().usage_records + second.stats().usage_records, 3u);
}

// ---- Connections ----------------------------------------------------------------------------

// A reload frees the table it replaces while answers from it are still being written: each
// answer holds the table it read. Lookups in four threads meet 60 reloads between a table of two
// destinations and one of twelve; every answer is whole and one of the two.
TEST_F(Http, LookupsKeepTheirRouteTableThroughReloads) {
    ospd::Server &s = serve("destinations.xml");
    const fs::path routes = dir_ / "server0" / "destinations.xml";
    const std::string two = read_file(routes);
    std::string twelve = "<routes>\n<route called=\"100\">\n";
    for (int i = 0; i < 12; ++i) {
        twelve += "<destination address=\"[192.0.2." + std::to_string(100 + i) +
                  "]:5060\" cnam=\"" + std::string(200, 'a' + i) + "\"/>\n";
    }
    twelve += "</route>\n</routes>\n";
    const OSPTPROVHANDLE p = provider({s.url()});
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int n = 0; n < 4; ++n) {
        callers.emplace_back([&] {
            for (int i = 0; i < 5000 && !done.load(); ++i) {
                Call c;
                c.called = "100";
                c.want = 20;
                const Lookup l = lookup(p, c, 0);
                OSPPTransactionDelete(l.transaction);
                if (l.rc != 0 || (l.total != 2 && l.total != 12)) {
                    wrong.fetch_add(1);
                }
                answered.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        std::ofstream(routes) << (i % 2 == 0 ? twelve : two);
        std::string why;
        EXPECT_TRUE(s.reload(&why)) << why;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done.store(true);
    for (std::thread &t : callers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0) << answered.load() << " answered";
    EXPECT_GT(answered.load(), 0);
}

// Reloads racing calls: each report meets the table its call was answered from, refused only
// when that one's route refuses reports (told by its number of destinations), whichever table is
// in use when the report comes.
TEST_F(Http, ReportsMeetTheTableTheirCallWasAnsweredFrom) {
    ospd::Server &s = serve("usage.xml");
    const fs::path routes = dir_ / "server0" / "usage.xml";
    const std::string plain = "<routes>\n<route called=\"100\">\n"
                              "<destination address=\"[192.0.2.10]:5060\"/>\n</route>\n</routes>\n";
    const std::string refusing = "<routes>\n<route called=\"100\" report-error=\"55\">\n"
                                 "<destination address=\"[192.0.2.10]:5060\"/>\n"
                                 "<destination address=\"[192.0.2.20]:5060\"/>\n</route>\n"
                                 "</routes>\n";
    // The fixture's own table (two destinations, no refusal) goes first.
    std::ofstream(routes) << plain;
    ASSERT_TRUE(s.reload());
    const OSPTPROVHANDLE p = provider({s.url()});
    std::atomic<bool> done{false};
    std::atomic<int> reloads{0};
    std::atomic<int> wrong{0};
    std::atomic<int> judged{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> callers;
    for (int n = 0; n < 4; ++n) {
        callers.emplace_back([&] {
            for (int i = 0; i < 2000 && !done.load(); ++i) {
                const int before = reloads.load();
                Lookup l = lookup(p, Call{"100"}, 0);
                const int rc = l.rc == 0 ? report(l.transaction) : -1;
                OSPPTransactionDelete(l.transaction);
                // Past the tables ospd keeps, a call meets the oldest one kept.
                if (reloads.load() - before >= 15) {
                    continue;
                }
                if (l.rc != 0 || (l.total == 2 ? rc != 55 : rc != 0)) {
                    wrong.fetch_add(1);
                }
                judged.fetch_add(1);
                refused.fetch_add(rc == 55 ? 1 : 0);
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        std::ofstream(routes) << (i % 2 == 0 ? refusing : plain);
        std::string why;
        EXPECT_TRUE(s.reload(&why)) << why;
        reloads.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done.store(true);
    for (std::thread &t : callers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0) << judged.load() << " judged";
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(judged.load(), refused.load());
}

TEST_F(Http, NeverMoreConnectionsThanTheLimit) {
    // 24 threads with 8 rounds each make 192 lookups and as many reports, so the server must see
    // 384 messages and store 192 records.
    constexpr int kThreads = 24;
    constexpr int kLookups = 8;
    for (int limit : {1, 4}) {
        // The small delay keeps each message at the server long enough for the threads to overlap
        // and press against the limit.
        ospd::Server &server = serve("usage.xml", [](ospd::Options &o) { o.delay_ms = 5; });
        Settings s;
        s.max_connections = limit;
        // With one connection the 24 threads queue for it, so the time-out is generous: waiting
        // for a turn must not count as a failure.
        s.timeout = 20000;
        const OSPTPROVHANDLE p = provider({server.url()}, s);
        // The threads only count failures and the main thread judges them after the join. The
        // report is skipped when the lookup has already failed, so one round adds at most one.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k) {
            threads.emplace_back([&] {
                for (int i = 0; i < kLookups; ++i) {
                    Lookup l = lookup(p, Call{"100"});
                    if (l.rc != 0 || report(l.transaction) != 0) {
                        ++failures;
                    }
                    OSPPTransactionDelete(l.transaction);
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        const ospd::Stats st = server.stats();
        EXPECT_EQ(failures.load(), 0) << "limit " << limit;
        EXPECT_EQ(st.messages, 2u * kThreads * kLookups) << "limit " << limit;
        EXPECT_LE(st.most_in_flight, static_cast<uint64_t>(limit)) << "limit " << limit;
        // Kept open between messages: never more opened than the limit.
        EXPECT_LE(st.connections, static_cast<uint64_t>(limit)) << "limit " << limit;
        EXPECT_EQ(st.usage_records, static_cast<uint64_t>(kThreads * kLookups));
    }
}

TEST_F(Http, CallsDuringTheRequestWaitForItsAnswer) {
    // The request holds its transaction's lock through the round trip: calls made on the
    // transaction meanwhile sleep on it and, once woken, find the request made and answered.
    constexpr int kWaiters = 6;
    ospd::Server &server = serve("usage.xml", [](ospd::Options &o) { o.delay_ms = 300; });
    Settings s;
    s.timeout = 20000;
    const OSPTPROVHANDLE p = provider({server.url()}, s);
    OSPTTRANHANDLE t = 0;
    // Uses the API directly instead of lookup(), because the waiting threads need the handle while
    // the request is still running.
    ASSERT_EQ(OSPPTransactionNew(p, &t), 0);
    int request_rc = -1;
    std::thread requester([&] {
        unsigned numdest = 5;
        const char *preferred[] = {nullptr};
        request_rc = OSPPTransactionRequestAuthorisation(
            t, "[10.0.0.1]", "", "4045551000", OSPC_NFORMAT_E164, "100", OSPC_NFORMAT_E164, "alice",
            0, nullptr, preferred, &numdest, nullptr, nullptr);
    });
    // The server counts the message before its delay: the request is in flight from then on.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Waiters that started too early could set the user agent before the request and succeed.
    // Seeing the message at the server rules that out, and the 300 ms delay then leaves them time
    // to arrive.
    while (server.stats().messages == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One slot per thread, sized in advance, so the threads write without a lock. The slots are
    // read only after the joins, and -1 marks a call that did not return.
    std::vector<int> setter_rc(kWaiters, -1);
    std::vector<int> context_rc(kWaiters, -1);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            setter_rc[static_cast<size_t>(i)] = OSPPTransactionSetUserAgent(t, "late/1.0");
            OSPPTransactionGetContext(t, &context_rc[static_cast<size_t>(i)]);
        });
    }
    requester.join();
    for (std::thread &w : waiters) {
        w.join();
    }
    EXPECT_EQ(request_rc, 0);
    for (int i = 0; i < kWaiters; ++i) {
        // The two calls differ on purpose: once the request has been made, a setter comes too
        // late, while reading the context is still allowed.
        EXPECT_EQ(setter_rc[static_cast<size_t>(i)], OSPC_ERR_TRAN_BAD_STATE) << "waiter " << i;
        EXPECT_EQ(context_rc[static_cast<size_t>(i)], 0) << "waiter " << i;
    }
    EXPECT_EQ(server.stats().authorisations, 1u);
    EXPECT_EQ(OSPPTransactionDelete(t), 0);
}

TEST_F(Http, ConnectionsAreReusedOnlyWithPersistence) {
    constexpr int kLookups = 40;
    struct Case {
        int persistence;
        uint64_t connections; // counted as the server accepts them
    };
    // The lookups run one after another, so a single kept connection is enough for all 40. Zero
    // and a negative persistence both mean that no connection is kept, which gives 40 of them.
    const Case cases[] = {{60, 1}, {0, kLookups}, {-1, kLookups}};
    for (const Case &c : cases) {
        ospd::Server &server = serve("usage.xml");
        Settings s;
        s.persistence = c.persistence;
        const OSPTPROVHANDLE p = provider({server.url()}, s);
        for (int i = 0; i < kLookups; ++i) {
            Lookup l = lookup(p, Call{"100"});
            ASSERT_EQ(l.rc, 0);
            OSPPTransactionDelete(l.transaction);
        }
        const ospd::Stats st = server.stats();
        EXPECT_EQ(st.messages, static_cast<uint64_t>(kLookups));
        EXPECT_EQ(st.connections, c.connections) << "persistence " << c.persistence;
    }
}

// ---- TLS ------------------------------------------------------------------------------------

TEST_F(Http, TlsWithAGoodChainWorksAndResumesSessions) {
    struct Case {
        int ssl_lifetime;
        int persistence;
        bool resumed;
    };
    // Without persistence every lookup makes a new connection, so each shows the session cache.
    const Case cases[] = {{300, 0, true}, {0, 0, false}, {-5, 0, false}, {300, 60, false}};
    for (const Case &c : cases) {
        ospd::Server &server = serve("routing.xml", tls());
        ASSERT_TRUE(server.tls());
        Settings s;
        s.ssl_lifetime = c.ssl_lifetime;
        s.persistence = c.persistence;
        const OSPTPROVHANDLE p = provider({server.url()}, s);
        for (int i = 0; i < 6; ++i) {
            Lookup l = lookup(p, Call{"4045551234"});
            ASSERT_EQ(l.rc, 0) << last_transport_error();
            EXPECT_NE(l.destinations.at(0).find("dest=[192.0.2.61]:5060"), std::string::npos);
        }
        OSPPProviderDelete(p, 0);
        const ospd::Stats st = server.stats();
        EXPECT_EQ(st.messages, 6u);
        EXPECT_EQ(st.tls_refused_handshakes, 0u);
        if (c.resumed) {
            // Asks for one resumption at least, not for a resumption at each of the later
            // connections.
            EXPECT_GE(st.tls_resumed_handshakes, 1u) << "lifetime " << c.ssl_lifetime;
        } else {
            EXPECT_EQ(st.tls_resumed_handshakes, 0u) << "lifetime " << c.ssl_lifetime;
        }
        // Each accepted connection must end in exactly one kind of handshake. With persistence 60
        // that is one full handshake and one connection.
        EXPECT_EQ(st.tls_full_handshakes + st.tls_resumed_handshakes, st.connections);
    }
}

// Once an idle connection is older than http-persistence, or a TLS session older than
// ssl-lifetime, it is not used again: each case waits a little longer than its one second.
TEST_F(Http, ConnectionsAndSessionsAreNotUsedPastTheirTime) {
    struct Case {
        const char *name;
        int persistence;
        int ssl_lifetime;
        uint64_t connections;
        uint64_t resumed;
    };
    // The first case drops the connection but still resumes the session, which shows that the two
    // lifetimes are separate. The third is the control for the second: the same wait with a longer
    // lifetime does resume.
    const Case cases[] = {
        {"a connection idle past http-persistence", 1, 300, 2, 1},
        {"a session older than ssl-lifetime", 0, 1, 2, 0},
        {"a session within ssl-lifetime", 0, 300, 2, 1},
    };
    for (const Case &c : cases) {
        ospd::Server &server = serve("routing.xml", tls());
        Settings s;
        s.persistence = c.persistence;
        s.ssl_lifetime = c.ssl_lifetime;
        const OSPTPROVHANDLE p = provider({server.url()}, s);
        ASSERT_EQ(lookup(p).rc, 0) << c.name << ": " << last_transport_error();
        // 300 ms beyond the one second limits, and far below the 300 second ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        ASSERT_EQ(lookup(p).rc, 0) << c.name << ": " << last_transport_error();
        const ospd::Stats st = server.stats();
        EXPECT_EQ(st.connections, c.connections) << c.name;
        EXPECT_EQ(st.tls_resumed_handshakes, c.resumed) << c.name;
    }
}

// An IP address in the URL must be among the certificate's IP subject alternative names
// (RFC 6125): a common name of that text does not do.
TEST_F(Http, AnIpAddressNeedsAnIpSubjectAlternativeName) {
    const struct {
        const char *cert;
        int rc;
    } cases[] = {
        {"cn_only", OSPC_ERR_COMM_TLS},
        {"ip_only", 0},
        {"server", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cert);
        ospd::Server &server = serve("routing.xml", tls(c.cert));
        // Makes sure that the URL holds an address and not a host name; otherwise the certificates
        // would be checked by another rule and the cases would prove nothing.
        ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();
        Settings s;
        // A single round, so that the message count below is exactly 1 where the certificate is
        // accepted.
        s.retry_limit = 0;
        Lookup l = lookup(provider({server.url()}, s));
        EXPECT_EQ(l.rc, c.rc) << last_transport_error();
        // The client judges the certificate before it sends anything, so with a rejected one the
        // request must not reach the server.
        EXPECT_EQ(server.stats().messages, c.rc == 0 ? 1u : 0u);
        OSPPTransactionDelete(l.transaction);
    }
}

TEST_F(Http, OspdRefusesClientsWithoutTheRequiredCertificate) {
    ospd::Server &server = serve("routing.xml", tls());
    // No client certificate at all.
    httplib::SSLClient bare("127.0.0.1", server.port());
    // The bare client trusts the test CA and checks the server against it, so that the failure can
    // be put down to its own missing certificate.
    bare.set_ca_cert_path((dir_ / "ca.pem").c_str());
    bare.enable_server_certificate_verification(true);
    auto res = bare.Post("/osp", wire_fixture("authorisation_request.xml"), "text/xml");
    // Accepts a missing response as well as an error status, since the refusal may simply close
    // the connection.
    EXPECT_FALSE(res && res->status == 200);
    // One of another CA, through the toolkit.
    Lookup l = lookup(provider({server.url()}, Settings(), true));
    // Under TLS 1.3 the server judges the client's certificate after the handshake: its alert
    // may reach the client, or only the closed connection.
    EXPECT_TRUE(l.rc == OSPC_ERR_COMM_TLS || l.rc == OSPC_ERR_COMM_BROKEN)
        << l.rc << ": " << last_transport_error();
    auto refusals_logged = [this] {
        const std::vector<std::string> lines = log();
        return std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.find("TLS handshake refused") != std::string::npos;
        });
    };
    // At least one refusal for each of the two clients. The server writes its log in its own time,
    // so the test waits for the lines instead of reading them once.
    EXPECT_TRUE(eventually([&] { return refusals_logged() >= 2; }));
    const ospd::Stats st = server.stats();
    EXPECT_EQ(st.messages, 0u);
    // Compares the counter with the log instead of a fixed number, since more than two refusals
    // are allowed above.
    EXPECT_EQ(st.tls_refused_handshakes, static_cast<uint64_t>(refusals_logged()));
}

// ---- Misbehaving peers, several at once -----------------------------------------------------

TEST_F(Http, BadPeersGiveCleanErrorsUnderLoad) {
    const ospd::Fault faults[] = {ospd::Fault::EmptyBody, ospd::Fault::Truncated,
                                  ospd::Fault::WrongKind, ospd::Fault::Huge};
    // What is tested is the error of each bad answer, not how soon it comes: on a loaded machine
    // under a sanitizer, 4 MB of answer can take longer than the fixture's short time-out.
    Settings s;
    s.timeout = 30000;
    std::vector<OSPTPROVHANDLE> providers;
    for (ospd::Fault f : faults) {
        // Each fault has a server and a provider of its own, so the index of a provider is also
        // the index of its fault.
        providers.push_back(
            provider({serve("routing.xml", [f](ospd::Options &o) { o.fault = f; }).url()}, s));
    }
    std::mutex wrong_mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 10; ++i) {
                // Staggers the threads so that different faults are met at the same time: thread 5
                // begins with fault 1 and goes on with 2, 3 and 0. The 80 lookups come to 20 for
                // each fault.
                const size_t which = static_cast<size_t>(k + i) % providers.size();
                Lookup l = lookup(providers[which]);
                // Besides the error code, no destination may be left over, not even from an answer
                // that broke off half way.
                if (l.rc != OSPC_ERR_COMM_BAD_MESSAGE || l.total != 0) {
                    std::lock_guard guard(wrong_mutex);
                    wrong.push_back("fault " + std::to_string(which) + ": rc " +
                                    std::to_string(l.rc) + ", " + std::to_string(l.total) +
                                    " destinations");
                }
                OSPPTransactionDelete(l.transaction);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // The threads collect mismatches under the mutex and the test judges them here once, after the
    // joins, printing the server log along with them.
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << "\n"
                               << ::testing::PrintToString(log());
}

} // namespace
