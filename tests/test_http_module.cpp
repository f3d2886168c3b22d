// The module against ospd, end to end in this process: a lookup, its failover and its usage
// report through an OSP server over HTTP and HTTPS leave the call as the route table does, and
// a server that misbehaves fails the lookup the documented way.
#include "http_fixture.h"
#include "loopback_port.h"
#include "module_fixture.h"

namespace {

using namespace zelkor_http;

// Drives the module's lookup, failover and reporting functions against servers running in the same
// process, and checks the channel variables, warnings and usage records they leave. The fixture
// writes key material and route files into the test's folder, serve() starts a server on them, and
// load_profiles() writes a configuration that names the servers' URLs and loads the module.
// Servers therefore have to be up before load_profiles() is called, and they outlive the module at
// tear-down.
constexpr qorix_time_t kStart = 1766268000000000; // microseconds since the epoch

class ModuleOverHttp : public ModuleTest {
  protected:
    // A write to a socket whose peer has closed raises SIGPIPE, which by default ends the process
    // and with it the whole test run. Ignored, it leaves the write to fail with an error code.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ModuleTest::SetUp();
        prepare();
    }

    // The conf folder's files: the route table, ospd's copy of it and its key material.
    void prepare() {
        const Pki &k = pki();
        ospd::pki::write_file((dir_ / "ca.pem").string(), k.ca.cert_pem(), false);
        ospd::pki::write_file((dir_ / "server.pem").string(), k.server.cert_pem, false);
        ospd::pki::write_file((dir_ / "server.key").string(), k.server.key_pem, true);
        std::string routes = read_file(fs::path(ZELKOR_FIXTURES) / "routing" / "routes.xml");
        write_file("routes.xml", routes);
        // The servers get their own folder because usage records are kept beside the route table.
        // Sharing one folder would mix their records with those of the module's file profile,
        // which the first test counts separately.
        fs::create_directories(dir_ / "served");
        std::ofstream(dir_ / "served" / "routes.xml") << routes;
    }

    void TearDown() override {
        end(); // the module's providers go first, so the servers stop at once
        servers_.clear();
    }

    // Starts a server on the shared copy of the route table and keeps it in servers_. The
    // reference stays valid when more servers are added, since the vector holds pointers and the
    // server itself does not move. With https the server also gets the CA that signed the client's
    // certificate.
    ospd::Server &serve(bool https, const std::function<void(ospd::Options &)> &tweak = {}) {
        ospd::Options o;
        o.routes = (dir_ / "served" / "routes.xml").string();
        o.keep_alive_seconds = 5;
        if (https) {
            o.cert_file = (dir_ / "server.pem").string();
            o.key_file = (dir_ / "server.key").string();
            o.client_ca_file = (dir_ / "ca.pem").string();
        }
        // The tweak runs after the defaults are set, so a test can override any of them.
        if (tweak) {
            tweak(o);
        }
        std::string why;
        auto s = ospd::Server::start(o, &why);
        EXPECT_NE(s, nullptr) << why;
        servers_.push_back(std::move(s));
        return *servers_.back();
    }

    // Loads the module with our key material and a profile per list of service points.
    void
    load_profiles(const std::vector<std::pair<std::string, std::vector<std::string>>> &p,
                  const std::string &timing = "<param name=\"http-timeout\" value=\"500\"/>"
                                              "<param name=\"http-retry-limit\" value=\"0\"/>") {
        const Pki &k = pki();
        std::string conf =
            "<settings><param name=\"sip\" module=\"sipep\" profile=\"external\"/>"
            "<param name=\"h323\" module=\"h323ep\" profile=\"default\"/>"
            "<param name=\"iax\" module=\"iaxep\" profile=\"default\"/>"
            "<param name=\"private-key\" value=\"" +
            ospd::pki::base64(k.client.key_der) + "\"/><param name=\"local-cert\" value=\"" +
            ospd::pki::base64(k.client.cert_der) + "\"/><param name=\"ca-cert\" value=\"" +
            ospd::pki::base64(k.ca.cert_der()) + "\"/></settings><profiles>";
        // A profile's URLs are written in the order given, so a test decides which service point
        // comes first.
        for (const auto &[name, urls] : p) {
            conf += "<profile name=\"" + name + "\">";
            for (const std::string &url : urls) {
                conf += "<param name=\"service-point-url\" value=\"" + url + "\"/>";
            }
            conf += "<param name=\"device-ip\" value=\"10.0.0.1\"/>"
                    "<param name=\"max-destinations\" value=\"5\"/>" +
                    timing + "</profile>";
        }
        write_conf(conf + "</profiles>");
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        // A successful load does not show that the profiles are usable, so the module's list is
        // walked to see that each one got a provider. The assertions return from this helper
        // alone, not from the test that called it.
        for (osp_profile_t *q = osp_profiles; q != nullptr; q = q->next) {
            ASSERT_NE(q->provider, OSPC_INVALID_HANDLE) << q->name;
        }
    }

    // The call's variables, the transaction's handle and id aside.
    static std::string variables(const TestCall &call) {
        // Makes one text of the call's variables, so that two calls can be compared with a single
        // equality. The profile's name is left out too, as it differs between the calls by design.
        std::string out;
        for (const auto &name : qorix_channel_variable_names(call.channel)) {
            if (name != "osp_transaction_handle" && name != "osp_transaction_id" &&
                name != "osp_profile_name") {
                out += name + "=" + call.get(name.c_str()) + "\n";
            }
        }
        return out;
    }

    std::vector<std::unique_ptr<ospd::Server>> servers_;
};

TEST_F(ModuleOverHttp, LookupFailoverAndUsageAsWithTheRouteTable) {
    ospd::Server &http = serve(false);
    ospd::Server &https = serve(true);
    ClosedPort down;
    // The http profile names the closed port first, so its lookup has to move on to the second
    // service point to succeed.
    load_profiles({{"file", {"file:routes.xml"}},
                   {"http", {down.url(), http.url()}},
                   {"https", {https.url()}}});
    std::vector<std::string> seen;
    for (const char *profile : {"file", "http", "https"}) {
        TestCall call;
        call.set("sip_local_network_addr", "10.0.0.1:5060")
            .set("write_codec", "PCMU")
            .set("read_codec", "PCMA");
        osp_lookup_function(call.session, profile);
        EXPECT_EQ(call.get("osp_lookup_status"), "0") << profile;
        std::string vars = variables(call);
        osp_next_function(call.session, nullptr);
        vars += "-- next\n" + variables(call);
        // Both halves go into one string: the state after the lookup and the state after moving to
        // the next destination. The comparisons below thus cover failover as well.
        seen.push_back(vars);
        *call.profile->times = {kStart, kStart + 2500000, kStart + 4000000, kStart + 65900000,
                                nullptr};
        // The times set above are the same fixed values for the three calls. Readings of the real
        // clock would make the usage records differ, and they are compared as text below.
        qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
        EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_SUCCESS) << profile;
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    // The equalities above would also hold if the three lookups went wrong in the same way, so one
    // concrete dial string is pinned down here.
    EXPECT_NE(seen[0].find("osp_auto_route=[origination_caller_id_number=4045551000]"
                           "h323ep/default/4045552000@192.0.2.20:1720"),
              std::string::npos)
        << seen[0];
    // One record per call, each where its transport keeps them, alike but for the id.
    const std::vector<std::string> by_file = lines_of(dir_ / "routes.usage.jsonl");
    // Asking one server yields the records of both, because serve() gives them the same route
    // table: two calls, two records.
    const std::vector<std::string> by_servers = records_of(http);
    ASSERT_EQ(by_file.size(), 1u);
    ASSERT_EQ(by_servers.size(), 2u);
    for (const std::string &record : by_servers) {
        EXPECT_EQ(without_transaction_id(record), without_transaction_id(by_file[0]));
    }
    EXPECT_EQ(http.stats().usage_records + https.stats().usage_records, 2u);
    EXPECT_EQ(https.stats().tls_refused_handshakes, 0u);
}

TEST_F(ModuleOverHttp, MisbehavingServersFailTheLookupAsDocumented) {
    struct Case {
        const char *name;
        std::function<void(ospd::Options &)> tweak;
        int error;
    };
    const Case cases[] = {
        {"status 500", [](ospd::Options &o) { o.fail_status = 500; }, OSPC_ERR_COMM_HTTP_STATUS},
        {"an empty body", [](ospd::Options &o) { o.fault = ospd::Fault::EmptyBody; },
         OSPC_ERR_COMM_BAD_MESSAGE},
        {"a truncated message", [](ospd::Options &o) { o.fault = ospd::Fault::Truncated; },
         OSPC_ERR_COMM_BAD_MESSAGE},
        {"a message of another kind", [](ospd::Options &o) { o.fault = ospd::Fault::WrongKind; },
         OSPC_ERR_COMM_BAD_MESSAGE},
        {"a huge body", [](ospd::Options &o) { o.fault = ospd::Fault::Huge; },
         OSPC_ERR_COMM_BAD_MESSAGE},
        {"too slow", [](ospd::Options &o) { o.delay_ms = 1500; }, OSPC_ERR_COMM_TIMEOUT},
    };
    // A round begins with a fresh module and rewritten files, and its profile names the new server
    // alone. The earlier servers stay in servers_ until tear-down.
    for (const Case &c : cases) {
        restart();
        prepare();
        ospd::Server &bad = serve(false, c.tweak);
        load_profiles({{"bad", {bad.url()}}});
        qorix_test_log_capture(true);
        TestCall call;
        osp_lookup_function(call.session, "bad");
        EXPECT_EQ(call.get("osp_lookup_status"), "1") << c.name;
        EXPECT_EQ(call.get("osp_route_total"), "0") << c.name;
        EXPECT_EQ(call.get("osp_auto_route"), "(absent)") << c.name;
        // The warning is compared as a whole line, with the error number in it, so a lookup that
        // fails for another reason than the case names does not pass.
        const std::string expected = "osp_request_auth: Unable to request routing for "
                                     "'4045551000/4045552000', error '" +
                                     std::to_string(c.error) + "'\n";
        const std::vector<std::string> warnings = lines(QORIX_LOG_WARNING);
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end()) << c.name;
        // With one service point and a retry limit of 0 the server sees exactly one message. The
        // slow case counts too: its 1500 ms delay outlasts the default http-timeout of 500.
        EXPECT_EQ(bad.stats().messages, 1u) << c.name;
        // Nothing to report: the call had no authorised destination.
        EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_SUCCESS) << c.name;
        EXPECT_TRUE(records_of(bad).empty()) << c.name;
    }
}

// A server that takes the connection and never answers, with the largest time-out and retry
// settings: a lookup in flight would hold the unload for hours. It is abandoned instead: the
// lookup fails with its communication error and the unload ends within about a second.
TEST_F(ModuleOverHttp, UnloadDoesNotWaitForAServerThatNeverAnswers) {
    const SilentServer silent;
    const std::string url = silent.url();
    load_profiles({{"hung", {url}}}, "<param name=\"http-timeout\" value=\"60000\"/>"
                                     "<param name=\"http-retry-limit\" value=\"100\"/>"
                                     "<param name=\"http-retry-delay\" value=\"10\"/>");
    qorix_test_log_capture(true);
    std::string status;
    TestCall call;
    // The lookup blocks, so it runs in a thread of its own while the test unloads the module. The
    // thread writes status and the test reads it after join(), so the two do not race.
    std::thread caller([&] {
        osp_lookup_function(call.session, "hung");
        status = call.get("osp_lookup_status");
    });
    // Gives the lookup time to reach the silent server. If shutdown() came first, the test would
    // time an idle unload.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    shutdown();
    // Taken before join(), so that it measures shutdown() and not the end of the caller's thread.
    const auto took = std::chrono::steady_clock::now() - started;
    caller.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(status, "1");
    // The broken-connection error tells an abandoned lookup from one that ran into its time-out.
    const std::string expected = "osp_request_auth: Unable to request routing for "
                                 "'4045551000/4045552000', error '" +
                                 std::to_string(OSPC_ERR_COMM_BROKEN) + "'\n";
    const std::vector<std::string> warnings = lines(QORIX_LOG_WARNING);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end());
    std::cout << "unload took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

} // namespace
