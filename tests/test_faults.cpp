// Faults at every point in turn: each pool allocation of a load, each toolkit operation the
// module calls during a call, and a corpus of broken configuration documents. None may crash or
// leak (the asan preset runs these with the leak checker); each ends as the module documents.
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "module_fixture.h"
#include "test_keys.h"
#include "toolkit_log.h"

namespace {

// Both macros have to be defined by the build as string literals. The build directory is where the
// built module is looked up for its imports; the fixtures supply the route table for the toolkit
// test.
const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kFixtures = ZELKOR_FIXTURES;

std::string param(const std::string &name, const std::string &value) {
    return "<param name=\"" + name + "\" value=\"" + value + "\"/>";
}

// Opened in binary so that the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error, so a wrong fixture path shows up only later, as failing lookups.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Supplies the richest configuration and a filter for the log. The tests arm one fault, drive the
// module through its normal entry points and then check the status, the log and the toolkit's
// counts of live objects.
class FaultTest : public ModuleTest {
  protected:
    // A configuration that uses every kind of copy the load makes, with three profiles and
    // their route tables.
    void write_everything() {
        write_conf(everything());
        // Covers the file service points that the load keeps: routes.xml for the default profile,
        // b.xml for carrierB and t0 to t7 for the third. There is no t8.xml, because the ninth
        // service point is refused before any table is needed.
        for (const char *table : {"routes.xml", "b.xml", "t0.xml", "t1.xml", "t2.xml", "t3.xml",
                                  "t4.xml", "t5.xml", "t6.xml", "t7.xml"}) {
            write_file(table, "<routes/>\n");
        }
    }

    // Made once: key generation is the slow part of a run.
    static const std::string &everything() {
        // Kept for the whole process, so that every run of a loop loads the same text and
        // allocation n means the same copy each time.
        static const std::string conf = make_everything();
        return conf;
    }

    static std::string make_everything() {
        // The one generated certificate serves as both the local and the CA certificate below.
        const TestKeys keys = TestKeys::make();
        const std::string key = TestKeys::base64(keys.key_der);
        const std::string cert = TestKeys::base64(keys.cert_der);
        std::string third;
        for (int i = 0; i < 9; i++) { // the ninth is one too many
            third += param("service-point-url", "file:t" + std::to_string(i) + ".xml");
        }
        // Of the five profile elements three survive: the one without a name is a duplicate of
        // "default", and "empty" is dropped for want of a service point. The kept ones take five
        // copies (profile, name, two service points, device IP), three, and ten for "third"
        // (profile, name, eight service points).
        const std::string conf =
            "<settings>" + param("debug-info", "yes") + param("log-level", "info") +
            param("crypto-hardware", "yes") + param("default-protocol", "h323") +
            R"(<param name="sip" module="sipep" profile="external"/>
           <param name="h323" module="h323ep" profile="default"/>
           <param name="iax" module="iaxep" profile="default"/>
           <param name="skype" module="skypeep" profile="default"/>)" +
            param("private-key", key) + param("local-cert", cert) + param("ca-cert", cert) +
            param("no-such-setting", "1") + "</settings><profiles>" + "<profile name=\"default\">" +
            param("service-point-url", "file:routes.xml") +
            param("service-point-url", "https://127.0.0.1:1/osp") + param("device-ip", "10.0.0.1") +
            param("ssl-lifetime", "600") + param("http-max-connections", "50") +
            param("http-persistence", "30") + param("http-retry-delay", "1") +
            param("http-retry-limit", "3") + param("http-timeout", "5000") +
            param("work-mode", "direct") + param("service-type", "voice") +
            param("max-destinations", "5") + "</profile><profile name=\"carrierB\">" +
            param("service-point-url", "file:b.xml") + param("work-mode", "indirect") +
            param("service-type", "npquery") + param("max-destinations", "99") +
            "</profile><profile>" + param("service-point-url", "file:routes.xml") +
            "</profile><profile name=\"empty\">" + param("device-ip", "10.0.0.2") +
            "</profile><profile name=\"third\">" + third + "</profile></profiles>";
        return conf;
    }

    // The lines a fault may cause: warnings and worse, level and text.
    static std::vector<std::string> problems() {
        std::vector<std::string> out;
        for (const auto &l : qorix_test_log_lines()) {
            // Lower level numbers are more severe, so this keeps warnings, errors and critical
            // lines. The level name is put in front of the text, which is the form the expected
            // lists below are written in.
            if (l.level <= QORIX_LOG_WARNING) {
                out.push_back(std::string(qorix_log_level_name(l.level)) + " " + l.text);
            }
        }
        return out;
    }
};

// ---- Memory: every pool allocation of a load fails in turn --------------------------------

TEST_F(FaultTest, EveryPoolAllocationOfALoad) {
    size_t runs = 0;
    std::set<std::string> messages;
    // The limit only keeps the loop from running on without end. The normal exit is the first run
    // in which the fault does not fire.
    for (long n = 1; n <= 1000; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        restart();
        write_everything();
        // Armed after the documents are written and directly before the load, so that count 1 is
        // the first pool allocation of the load.
        qorix_test_pool_fail_at(n);
        qorix_status_t status = load();
        bool fired = qorix_test_pool_fault_fired();
        qorix_test_pool_fail_at(0);
        runs++;
        if (!fired) {
            ASSERT_EQ(status, QORIX_STATUS_SUCCESS);
            // The last profile read comes first in the list. The unnamed duplicate and the dropped
            // "empty" are missing, so three providers are expected as well.
            EXPECT_EQ(profile_names(), (std::vector<std::string>{"third", "carrierB", "default"}));
            for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
                EXPECT_NE(p->provider, OSPC_INVALID_HANDLE)
                    << p->name << ": " << last_route_table_error();
            }
            EXPECT_EQ(osptk_test_live_providers(), 3);
            shutdown();
            // One provider was made for each profile, and the shutdown has to give all of them
            // back.
            EXPECT_EQ(osptk_test_live_providers(), 0);
            break;
        }
        ASSERT_EQ(status, QORIX_STATUS_MEMERR);
        std::vector<std::string> crit = lines(QORIX_LOG_CRIT);
        // A single critical line shows that the load stops at the first failed copy and does not
        // go on to run into others.
        ASSERT_EQ(crit.size(), 1u);
        EXPECT_EQ(crit[0].rfind("osp_load_config: Failed to ", 0), 0u) << crit[0];
        messages.insert(crit[0]);
        // The load stopped before the toolkit: nothing to clean up there, and no profile in the
        // list is half-read.
        EXPECT_FALSE(osptk_test_initialised());
        EXPECT_EQ(osptk_test_live_providers(), 0);
        // Unlike a failure in the settings, one in a later profile leaves the earlier ones listed.
        // Those have to be complete, with a name and at least one service point; the one being
        // read when memory ran out must not be among them.
        for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
            EXPECT_NE(p->name, nullptr);
            EXPECT_GE(p->spnumber, 1);
        }
    }
    // 11 settings copies; the profiles: 5, 3, none for the duplicate, 3 for the one dropped
    // for want of a service point, and 10; then the run without a fault.
    EXPECT_EQ(runs, 33u);
    // Eight names for the endpoint halves, three pieces of key material, then the profile, its
    // name, a service point and a device IP. The 32 failing copies share these fifteen texts,
    // since several profiles repeat the same kinds.
    EXPECT_EQ(messages.size(), 15u); // each kind of copy says what failed
    std::cout << "load runs: " << runs << "\n";
}

// ---- Registration: every step of a load that registers with the host fails in turn --------

TEST_F(FaultTest, EveryRegistrationStepOfALoad) {
    // In the order in which the load registers, so that step n failing logs entry n - 1. A new
    // registration in the module needs its line at the matching place.
    const std::vector<std::string> expected = {
        "mod_zelkor_load: Failed to register module interface\n",
        "mod_zelkor_load: Failed to register command 'osp'\n",
        "mod_zelkor_load: Failed to register completion 'add osp status'\n",
        "mod_zelkor_load: Failed to register application 'osplookup'\n",
        "mod_zelkor_load: Failed to register application 'ospnext'\n",
        "mod_zelkor_load: Failed to register state handler\n",
    };
    size_t runs = 0;
    for (long n = 1; n <= 100; n++) {
        SCOPED_TRACE("registration step " + std::to_string(n));
        restart();
        write_everything();
        // Armed last, like the allocation fault, and switched off before the checks, so that it
        // affects nothing but the one load.
        qorix_test_registration_fail_at(n);
        qorix_loadable_module_interface_t *mi = nullptr;
        // The entry point is called directly and not through load(), so that the interface pointer
        // it hands back can be checked too.
        qorix_status_t status = mod_zelkor_load(&mi, pool_);
        bool fired = qorix_test_registration_fault_fired();
        qorix_test_registration_fail_at(0);
        runs++;
        if (!fired) {
            ASSERT_EQ(status, QORIX_STATUS_SUCCESS);
            // Since load() was bypassed, the fixture's flag is set here by hand, and only on
            // success.
            loaded_ = true;
            EXPECT_NE(mi, nullptr);
            EXPECT_EQ(osptk_test_live_providers(), 3);
            break;
        }
        // Nothing the load made outlives it: the host frees the pool with the failed module.
        ASSERT_EQ(status, QORIX_STATUS_MEMERR);
        // The caller's interface pointer is still null after a failure, even when the interface
        // itself was registered and a later step failed.
        EXPECT_EQ(mi, nullptr);
        // Guards the index into expected and ends the test if the load has more registration steps
        // than are listed.
        ASSERT_LE(static_cast<size_t>(n), expected.size());
        EXPECT_EQ(lines(QORIX_LOG_CRIT), std::vector<std::string>{expected[n - 1]});
        EXPECT_EQ(osptk_test_live_providers(), 0);
        EXPECT_FALSE(osptk_test_initialised());
        EXPECT_EQ(osp_profiles, nullptr);
        EXPECT_EQ(osp_global.pool, nullptr);
        // The configuration sets a private key, so an empty one shows that no copy from the pool
        // is still referenced. The text is empty and not null, so it stays usable as a string.
        EXPECT_STREQ(osp_keys.privatekey, "");
    }
    // Six failing steps and then the run that gets through.
    EXPECT_EQ(runs, expected.size() + 1);
}

// ---- Toolkit: every operation of a call fails in turn -----------------------------------

constexpr int kError = 4242;

// The defaults describe a call that the failing operation does not visibly disturb: three routes,
// the first through sipep, failover to h323ep, one usage record and no transaction left. A row
// names only what differs. Designated initialisers have to follow the order of the members, so
// moving a member means reordering the rows.
struct OperationCase {
    // Used both to arm the fault and to compare with the symbols the module imports, so it has to
    // be spelled exactly like the toolkit function.
    const char *operation;
    std::vector<std::string> load = {}; // warnings and errors while loading
    // Starts after the lines of the load were checked and the capture renewed, so warnings from
    // loading do not belong in here.
    std::vector<std::string> call = {}; // while routing, failing over and reporting
    // After the lookup: osp_lookup_status/osp_route_total/osp_route_count, whether there is a
    // transaction handle, whether its id is the toolkit's (not 0), and the endpoint dialled.
    const char *lookup = "0/3/1";
    bool handle = true;
    bool transid = true;
    // A null pointer means that no route may be set at all, not that the route goes unchecked. The
    // same holds for next_route.
    const char *lookup_route = "sipep";
    // After ospnext: osp_next_status/osp_route_count, the endpoint, the termination cause.
    const char *next = "0/2";
    const char *next_route = "h323ep";
    // "(absent)" is how the test call reports a variable that was not set. Rows in which the
    // failover finds no route expect "17" if there is a transaction, the Q.850 code for the busy
    // cause the test sets.
    const char *cause = "(absent)";
    int records = 1; // usage records written
    int live = 0;    // transactions alive after the report
};

// One line each for the lookup, the failover and the report. It has to be defined above
// kOperationCases, which copies it: objects of one source file are initialised in the order they
// are defined.
const std::vector<std::string> kDisabled = {
    "ERROR osp_do_lookup: Disabled profile 'default'\n",
    "ERROR osp_get_transaction: Disabled profile 'default'\n",
    "ERROR osp_get_transaction: Disabled profile 'default'\n"};

// The rows follow a call from load to shutdown. The code '4242' is the injected one; any other
// code is a follow-on error, as in the OSPPInit row, where the failed start shows only when the
// provider is created. If a check of destinations fails, the lookup tries and rejects all three,
// giving "1/3/3", and the failover finds none left and logs nothing more.
const OperationCase kOperationCases[] = {
    // Load: the profile is disabled, and every step says so.
    {.operation = "OSPPInit",
     .load = {"WARNING osp_init_osptk: Unable to create provider for profile default, error "
              "'10020'\n"},
     .call = kDisabled,
     .lookup = "1/0/0",
     .handle = false,
     .transid = false,
     .lookup_route = nullptr,
     .next = "1/0",
     .next_route = nullptr,
     .records = 0},
    {.operation = "OSPPBase64Decode",
     .load = {"WARNING osp_init_osptk: Unable to decode private key, error '4242'\n"},
     .call = kDisabled,
     .lookup = "1/0/0",
     .handle = false,
     .transid = false,
     .lookup_route = nullptr,
     .next = "1/0",
     .next_route = nullptr,
     .records = 0},
    {.operation = "OSPPProviderNew",
     .load = {"WARNING osp_init_osptk: Unable to create provider for profile default, error "
              "'4242'\n"},
     .call = kDisabled,
     .lookup = "1/0/0",
     .handle = false,
     .transid = false,
     .lookup_route = nullptr,
     .next = "1/0",
     .next_route = nullptr,
     .records = 0},
    // The lookup.
    {.operation = "OSPPTransactionNew",
     .call = {"ERROR osp_do_lookup: Failed to create transaction handle, error '4242'\n",
              "ERROR osp_get_transaction: Invalid transaction handle'\n",
              "ERROR osp_get_transaction: Invalid transaction handle'\n"},
     .lookup = "1/0/0",
     .handle = false,
     .transid = false,
     .lookup_route = nullptr,
     .next = "1/0",
     .next_route = nullptr,
     .records = 0},
    // Setters whose failure only leaves the request without that detail.
    {.operation = "OSPPTransactionSetNetworkIds"},
    {.operation = "OSPPTransactionSetProtocol"},
    {.operation = "OSPPTransactionSetNumberPortability"},
    {.operation = "OSPPTransactionSetSIPHeader"},
    {.operation = "OSPPTransactionSetDiversion"},
    {.operation = "OSPPTransactionSetUserAgent"},
    {.operation = "OSPPTransactionSetCustomInfo"},
    {.operation = "OSPPTransactionSetServiceType"},
    // Nothing authorised: nothing to report, and the transaction is deleted at the report.
    {.operation = "OSPPTransactionRequestAuthorisation",
     .call = {"WARNING osp_request_auth: Unable to request routing for '4045551000/4045552000', "
              "error '4242'\n"},
     .lookup = "1/0/0",
     .transid = false,
     .lookup_route = nullptr,
     .next = "1/0",
     .next_route = nullptr,
     .cause = "17",
     .records = 0},
    {.operation = "OSPPTransactionGetContext", .transid = false},
    // The destinations: the lookup falls back to the next one, which the toolkit refuses
    // without a first; the failover then finds the list unusable too.
    {.operation = "OSPPTransactionGetFirstDestination",
     .call = {"ERROR osp_get_first: Failed to get first destination, error '4242'\n",
              "ERROR osp_get_next: Failed to get destination, error '13040'\n",
              "ERROR osp_get_next: Failed to get destination, error '13040'\n"},
     .lookup = "1/3/2",
     .lookup_route = nullptr,
     .next = "1/3",
     .next_route = nullptr,
     .cause = "17"},
    {.operation = "OSPPTransactionGetNextDestination",
     .call = {"ERROR osp_get_next: Failed to get destination, error '4242'\n"},
     .next = "1/2",
     .next_route = nullptr,
     .cause = "17"},
    {.operation = "OSPPTransactionIsDestOSPEnabled",
     .call = {"ERROR osp_check_destination: Failed to get destination OSP version, error "
              "'4242'\n",
              "ERROR osp_check_destination: Failed to get destination OSP version, error "
              "'4242'\n",
              "ERROR osp_check_destination: Failed to get destination OSP version, error "
              "'4242'\n"},
     .lookup = "1/3/3",
     .lookup_route = nullptr,
     .next = "1/3",
     .next_route = nullptr,
     .cause = "17"},
    {.operation = "OSPPTransactionGetDestProtocol",
     .call = {"ERROR osp_check_destination: Failed to get signaling protocol, error '4242'\n",
              "ERROR osp_check_destination: Failed to get signaling protocol, error '4242'\n",
              "ERROR osp_check_destination: Failed to get signaling protocol, error '4242'\n"},
     .lookup = "1/3/3",
     .lookup_route = nullptr,
     .next = "1/3",
     .next_route = nullptr,
     .cause = "17"},
    // Details of a destination: absent when they cannot be read.
    {.operation = "OSPPTransactionGetDestinationNetworkId"},
    {.operation = "OSPPTransactionGetCNAM"},
    {.operation = "OSPPTransactionGetNumberPortabilityParameters"},
    {.operation = "OSPPTransactionGetOperatorName"},
    // The usage setters: the report goes without that detail.
    {.operation = "OSPPTransactionSetRoleInfo"},
    {.operation = "OSPPTransactionRecordFailure"},
    {.operation = "OSPPTransactionSetProviderPDD"},
    {.operation = "OSPPTransactionSetSrcAudioAddr"},
    {.operation = "OSPPTransactionSetDestAudioAddr"},
    {.operation = "OSPPTransactionSetProxyIngressAddr"},
    {.operation = "OSPPTransactionSetProxyEgressAddr"},
    {.operation = "OSPPTransactionSetCDRProxy"},
    {.operation = "OSPPTransactionSetCodec"},
    {.operation = "OSPPTransactionSetOctets"},
    {.operation = "OSPPTransactionSetPackets"},
    {.operation = "OSPPTransactionReportUsage",
     .call = {"ERROR osp_report_usage: Failed to report usage, error '4242'\n"},
     .records = 0},
    // The one transaction the module cannot get rid of: the toolkit refuses to delete it. The
    // shutdown's cleanup deletes it.
    {.operation = "OSPPTransactionDelete", .live = 1},
    // Shutdown: the provider goes all the same.
    {.operation = "OSPPProviderDelete"},
    {.operation = "OSPPCleanup"},
};

// The toolkit operations the built module imports.
std::set<std::string> imported_operations() {
    std::set<std::string> names;
    // The undefined dynamic symbols of the shared object are what it needs from other libraries.
    // The path is put in single quotes for the shell, so the build directory must not contain one.
    FILE *p = popen(("nm -D --undefined-only '" + kBuild + "/mod/mod_zelkor.so'").c_str(), "r");
    // An empty set cannot equal the covered operations, so a listing that could not be run fails
    // the test instead of passing it.
    if (p == nullptr) {
        return names;
    }
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string name = line;
        // The symbol is the last field of the line. If there is no space, find_last_of gives npos,
        // and npos + 1 wraps to 0, which keeps the whole line.
        name = name.substr(name.find_last_of(' ') + 1);
        // Cuts off the newline and a version suffix: "U OSPPInit@V1" has become "OSPPInit@V1" by
        // now and ends as "OSPPInit".
        name = name.substr(0, name.find_first_of("@\n"));
        if (name.rfind("OSPP", 0) == 0) {
            names.insert(name);
        }
    }
    pclose(p);
    return names;
}

TEST_F(FaultTest, EveryToolkitOperationOfACall) {
    std::set<std::string> covered;
    for (const OperationCase &c : kOperationCases) {
        covered.insert(c.operation);
    }
    // Equality works in both directions: a newly used toolkit operation needs a row, and a row for
    // an operation that the module no longer imports has to go. It is an ASSERT, so the calls
    // below run only with a complete table.
    ASSERT_EQ(covered, imported_operations()) << "a toolkit operation without its case";

    const std::string routes = read_file(kFixtures + "/routing/routes.xml");
    for (const OperationCase &c : kOperationCases) {
        SCOPED_TRACE(c.operation);
        restart();
        write_file("routes.xml", routes);
        write_conf(R"(<settings><param name="sip" module="sipep" profile="external"/>
                      <param name="h323" module="h323ep" profile="default"/>
                      <param name="iax" module="iaxep" profile="default"/></settings>
                      <profiles><profile name="default">)" +
                   param("service-point-url", "file:routes.xml") + param("device-ip", "10.0.0.1") +
                   param("max-destinations", "5") + "</profile></profiles>");
        // Set before the load and left in force until after the shutdown, so that one loop reaches
        // operations of all phases: start, lookup, report and cleanup.
        osptk_test_fail(c.operation, kError);
        // Success is expected in every row. A toolkit error while loading disables the profile but
        // does not refuse the module, unlike a failed allocation or registration.
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        EXPECT_EQ(problems(), c.load);
        // Begins a fresh capture, so that the problems compared after the report are those of the
        // call alone.
        qorix_test_log_capture(true);

        // The counter is read beforehand and compared as a difference, so records written in
        // earlier rows do not count.
        int records = osptk_test_usage_records_written();
        {
            // A call that makes the module use every operation: custom information, media
            // addresses, codecs and counters, an answer and a hangup.
            TestCall call;
            call.set("osp_custom_info_1", "c1")
                .set("sip_local_network_addr", "10.0.0.1:5060")
                .set("sip_hangup_disposition", "send_bye")
                .set("qorix_r_sdp", "v=0\r\nc=IN IP4 192.0.2.1\r\n")
                .set("qorix_m_sdp", "v=0\r\nc=IN IP4 192.0.2.10\r\n")
                .set("write_codec", "PCMU")
                .set("read_codec", "PCMA")
                .set("rtp_audio_in_media_bytes", "12345")
                .set("rtp_audio_in_media_packet_count", "100");
            const qorix_time_t start = 1766268000000000;
            *call.profile->times = {start, start + 2000000, start + 3000000, start + 64500000,
                                    nullptr};
            qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);

            // The lookup has to come first: it leaves the transaction handle and the route
            // counters in the call's variables, which the failover and then the report pick up.
            osp_lookup_function(call.session, "default");
            EXPECT_EQ(call.get("osp_lookup_status") + "/" + call.get("osp_route_total") + "/" +
                          call.get("osp_route_count"),
                      c.lookup);
            // "-1" stands for no transaction handle and "0" for no transaction id. They are
            // checked separately because a handle can exist without an id, as when the
            // authorisation request fails.
            EXPECT_EQ(call.get("osp_transaction_handle") != "-1", c.handle);
            EXPECT_EQ(call.get("osp_transaction_id") != "0", c.transid);
            std::string route = call.get("osp_auto_route");
            if (c.lookup_route != nullptr) {
                // The endpoint follows the closing bracket of the dial string's options, so
                // searching for "]sipep/" finds it as the dialled module and not as text inside an
                // option.
                EXPECT_NE(route.find(std::string("]") + c.lookup_route + "/"), std::string::npos)
                    << route;
            } else {
                EXPECT_EQ(route, "(absent)");
            }

            // The busy cause of the attempted leg differs from the normal clearing set on the
            // channel above, so the termination cause checked below shows which of the two was
            // used.
            call.set("last_bridge_hangup_cause", "USER_BUSY");
            osp_next_function(call.session, "");
            EXPECT_EQ(call.get("osp_next_status") + "/" + call.get("osp_route_count"), c.next);
            route = call.get("osp_auto_route");
            if (c.next_route != nullptr) {
                EXPECT_NE(route.find(std::string("]") + c.next_route + "/"), std::string::npos)
                    << route;
            } else {
                // Where the lookup had set a route and the failover finds none, the old route must
                // be gone, or the call would dial the same destination again. The
                // OSPPTransactionGetNextDestination row is such a case.
                EXPECT_EQ(route, "(absent)");
            }
            EXPECT_EQ(call.get("osp_termination_cause"), c.cause);

            osp_on_reporting(call.session);
            // One record even though two destinations were tried: the report covers the whole
            // transaction. None is written if there was nothing authorised or the report itself
            // failed.
            EXPECT_EQ(osptk_test_usage_records_written() - records, c.records);
            EXPECT_EQ(osptk_live_transactions(), c.live);
            EXPECT_EQ(problems(), c.call);
        }
        // The test call's scope has ended, so its session is gone before the module shuts down.
        // The fault is still armed here, which is what the rows for OSPPProviderDelete and
        // OSPPCleanup rely on.
        shutdown();
        osptk_test_fail(c.operation, 0);
        EXPECT_EQ(osptk_test_live_providers(), 0);
        // Cleanup is what removes a transaction that could not be deleted earlier, so the count is
        // not checked when cleanup is the operation that fails.
        if (std::string(c.operation) != "OSPPCleanup") {
            EXPECT_EQ(osptk_live_transactions(), 0);
        }
    }
    std::cout << "toolkit runs: " << std::size(kOperationCases) << "\n";
}

// ---- Configuration: broken documents --------------------------------------------------

// A document that loads: settings and two profiles.
const std::string kGood = R"(<configuration name="osp.conf">
  <settings>
    <param name="debug-info" value="no"/>
    <param name="log-level" value="info"/>
    <param name="sip" module="sipep" profile="external"/>
    <param name="h323" module="h323ep" profile="default"/>
  </settings>
  <profiles>
    <profile name="default">
      <param name="service-point-url" value="file:routes.xml"/>
      <param name="device-ip" value="10.0.0.1"/>
      <param name="http-timeout" value="5000"/>
      <param name="max-destinations" value="5"/>
    </profile>
    <profile name="carrierB">
      <param name="service-point-url" value="file:routes.xml"/>
      <param name="work-mode" value="indirect"/>
    </profile>
  </profiles>
</configuration>
)";

// One document of the corpus with its outcome: the load status, the profiles left in the list,
// newest first, and the problem lines in the form that problems() returns.
struct CorpusCase {
    std::string name;
    std::string text;
    qorix_status_t status;
    std::vector<std::string> profiles;
    // Expected problem lines; a line ending in "*" matches any line that starts with the rest.
    std::vector<std::string> problems;
};

// The lists must have the same length and order, so an extra or missing line counts as a mismatch.
bool matches(const std::vector<std::string> &got, const std::vector<std::string> &want) {
    if (got.size() != want.size()) {
        return false;
    }
    for (size_t i = 0; i < got.size(); i++) {
        const std::string &w = want[i];
        // The && binds tighter than the conditional, so both tests on w choose between a prefix
        // and an exact comparison. With want "ERROR x:*" the line "ERROR x:3: mismatched tag"
        // matches; an empty want matches only an empty line.
        bool ok = !w.empty() && w.back() == '*' ? got[i].rfind(w.substr(0, w.size() - 1), 0) == 0
                                                : got[i] == w;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Puts the root element around a body, which may be empty or deliberately malformed.
std::string config(const std::string &body) {
    return "<configuration name=\"osp.conf\">" + body + "</configuration>\n";
}

std::string profiles_of(const std::string &profiles) {
    return "<profiles>" + profiles + "</profiles>";
}

std::string one_profile(const std::string &name, const std::string &params) {
    return "<profile name=\"" + name + "\">" + params + "</profile>";
}

const std::string kSp = param("service-point-url", "file:routes.xml");

// Makes a logged line fit for a failure message: some cases log names of a megabyte or raw bytes.
// The first 300 bytes are kept, and anything outside printable ASCII becomes a dot.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char ch : text.substr(0, 300)) {
        out += ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '.';
    }
    return out;
}

// The directory is needed because the host's error lines begin with the full path of osp.conf.
std::vector<CorpusCase> corpus(const std::string &dir) {
    const std::string path = dir + "/osp.conf";
    // The star stands for the line number and the parser's own wording, which differ from case to
    // case.
    const std::string malformed = "ERROR qorix_xml_open_cfg: " + path + ":*";
    const std::string unopened =
        "ERROR osp_load_config: Failed to open OSP module configuration file 'osp.conf'\n";
    const std::string huge(1 << 20, '7');
    std::vector<CorpusCase> cases;

    // Every cut of the good document but the whole is malformed.
    const size_t whole = kGood.find_last_not_of('\n') + 1;
    // Steps of seven bytes land inside tags, names and values alike without a case for every byte.
    // Cut 0 is the empty file, and the loop ends before the whole document is reached.
    for (size_t cut = 0; cut < whole; cut += 7) {
        cases.push_back({"cut at " + std::to_string(cut),
                         kGood.substr(0, cut),
                         QORIX_STATUS_FALSE,
                         {},
                         {malformed, unopened}});
    }
    // The counterpart of the cuts: it shows that they fail because of the missing end and not
    // because of something in the document itself.
    cases.push_back({"whole", kGood, QORIX_STATUS_SUCCESS, {"carrierB", "default"}, {}});

    // Wrong nesting: well formed, read where it belongs and ignored elsewhere.
    cases.push_back({"profiles inside settings",
                     config("<settings>" + profiles_of(one_profile("p", kSp)) + "</settings>"),
                     QORIX_STATUS_SUCCESS,
                     {},
                     {}});
    // A name is looked up among the parameters of the place it stands in, so a valid setting is
    // unknown inside a profile. The profile is kept all the same.
    cases.push_back({"settings params inside a profile",
                     config(profiles_of(one_profile("p", kSp + param("debug-info", "yes")))),
                     QORIX_STATUS_SUCCESS,
                     {"p"},
                     {"WARNING osp_load_config: Unknown parameter 'debug-info'\n"}});
    cases.push_back({"a profile outside profiles",
                     config(one_profile("p", kSp)),
                     QORIX_STATUS_SUCCESS,
                     {},
                     {}});
    cases.push_back({"params straight under the root",
                     config(kSp + param("debug-info", "yes")),
                     QORIX_STATUS_SUCCESS,
                     {},
                     {}});
    // The inner profile is not read. That leaves "outer" without a service point, so it is dropped
    // and the list stays empty.
    cases.push_back({"profiles inside a profile",
                     config(profiles_of(one_profile("outer", profiles_of(one_profile("in", kSp))))),
                     QORIX_STATUS_SUCCESS,
                     {},
                     {"WARNING osp_load_config: Without service point URI in profile 'outer'\n"}});
    cases.push_back({"tags crossed",
                     config("<settings><profiles></settings></profiles>"),
                     QORIX_STATUS_FALSE,
                     {},
                     {malformed, unopened}});
    // This document is well formed and is refused by the host for its root element, with a message
    // that differs from a parse error.
    cases.push_back({"another root",
                     "<configuration name=\"other.conf\"/>",
                     QORIX_STATUS_FALSE,
                     {},
                     {"ERROR qorix_xml_open_cfg: " + path + ":1: root element is*", unopened}});
    cases.push_back(
        {"two roots", config("") + config(""), QORIX_STATUS_FALSE, {}, {malformed, unopened}});

    // Huge values: refused with the documented warnings, or taken as they are.
    cases.push_back(
        {"huge numbers",
         config(profiles_of(one_profile("p", kSp + param("http-timeout", "99999999999999999999") +
                                                 param("ssl-lifetime", "-99999999999") +
                                                 param("max-destinations", huge)))),
         QORIX_STATUS_SUCCESS,
         {"p"},
         {"WARNING osp_load_config: http-timeout must be between 200 and 60000\n",
          "WARNING osp_load_config: ssl-lifetime must be a number\n",
          "WARNING osp_load_config: max-destinations must be between 1 and 12\n"}});
    // The configuration takes strings of any of these lengths and lists the profile. The refusal
    // comes only from the toolkit when the provider is created, and the load still succeeds.
    cases.push_back(
        {"a huge service point, device and name",
         config(profiles_of(one_profile(huge, param("service-point-url", "file:" + huge) +
                                                  param("device-ip", huge)))),
         QORIX_STATUS_SUCCESS,
         {huge},
         {"WARNING osp_init_osptk: Unable to create provider for profile " + huge +
          ", error '12100'\n"}});
    // Reading the key does not check it. Decoding fails later, while the toolkit is being set up,
    // and that costs a warning but not the load.
    cases.push_back({"huge key material",
                     config("<settings>" + param("private-key", std::string(1 << 20, 'A')) +
                            "</settings>" + profiles_of(one_profile("p", kSp))),
                     QORIX_STATUS_SUCCESS,
                     {"p"},
                     {"WARNING osp_init_osptk: Unable to decode private key, error '10120'\n"}});
    // The expected line holds all 1,048,576 characters of the name, so the message must not be cut
    // to a fixed buffer size.
    cases.push_back({"a huge unknown parameter name",
                     config("<settings>" + param(huge, "1") + "</settings>"),
                     QORIX_STATUS_SUCCESS,
                     {},
                     {"WARNING osp_load_config: Unknown parameter '" + huge + "'\n"}});

    // 10,000 profiles: all read, as many providers as the toolkit holds, a warning for each
    // of the rest.
    {
        std::string many;
        std::vector<std::string> names;
        for (int i = 0; i < 10000; i++) {
            // Names go in at the front to match the reversed profile list, while the document text
            // is appended in reading order.
            names.insert(names.begin(), "p" + std::to_string(i));
            many += one_profile(names.front(), kSp);
        }
        std::vector<std::string> full;
        // Providers are made in list order, so the 64 available go to p9999 down to p9936.
        // names[64] is p9935, the first to be refused, and 9,936 warnings follow.
        for (size_t i = 64; i < names.size(); i++) {
            full.push_back("WARNING osp_init_osptk: Unable to create provider for profile " +
                           names[i] + ", error '12080'\n");
        }
        cases.push_back(
            {"10,000 profiles", config(profiles_of(many)), QORIX_STATUS_SUCCESS, names, full});
    }

    // Binary bytes.
    {
        // The fixed seed gives the same bytes on every run and platform, as the standard defines
        // this generator's output.
        std::mt19937 random(20261220);
        std::string noise(4096, '\0');
        for (char &ch : noise) {
            ch = static_cast<char>(random() & 0xff);
        }
        cases.push_back({"noise", noise, QORIX_STATUS_FALSE, {}, {malformed, unopened}});
        cases.push_back({"noise inside the root",
                         config(noise),
                         QORIX_STATUS_FALSE,
                         {},
                         {malformed, unopened}});
        // The zero byte is added as a character, since a string literal converted to std::string
        // would end at it.
        cases.push_back(
            {"a NUL byte in a value",
             config(profiles_of(one_profile("p", std::string("<param name=\"a") + '\0' + "b\"/>"))),
             QORIX_STATUS_FALSE,
             {},
             {malformed, unopened}});
        cases.push_back({"bytes that are not UTF-8 in a name",
                         config(profiles_of(one_profile("\xff\xfe", kSp))),
                         QORIX_STATUS_FALSE,
                         {},
                         {malformed, unopened}});
        // The reference is plain ASCII in the file, but XML 1.0 does not allow this character even
        // when written as a reference.
        cases.push_back({"a character reference to a control character",
                         config(profiles_of(one_profile("&#1;", kSp))),
                         QORIX_STATUS_FALSE,
                         {},
                         {malformed, unopened}});
    }

    // Deeply nested elements, where the module looks and where it does not.
    {
        // Parsing, searching or freeing the tree with one recursive call per level would need
        // 100,000 stack frames. The first two cases are well formed and must load without a
        // warning.
        const int depth = 100000;
        std::string open, close;
        for (int i = 0; i < depth; i++) {
            open += "<x>";
            close += "</x>";
        }
        cases.push_back({"deep inside settings",
                         config("<settings>" + open + close + "</settings>" +
                                profiles_of(one_profile("p", kSp))),
                         QORIX_STATUS_SUCCESS,
                         {"p"},
                         {}});
        cases.push_back({"deep inside a profile",
                         config(profiles_of(one_profile("p", kSp + open + close))),
                         QORIX_STATUS_SUCCESS,
                         {"p"},
                         {}});
        // The root's closing tag arrives while the innermost x is still open, so the failure comes
        // at full depth and the partly built tree has to be freed from there.
        cases.push_back({"deep, closed by the wrong tag",
                         config("<settings>" + open),
                         QORIX_STATUS_FALSE,
                         {},
                         {malformed, unopened}});
    }

    // Entity expansion: the parser's amplification limit stops it, and no file is read.
    {
        // l0 is 15 characters long and each further level repeats the one before it ten times, so
        // l9 would expand to 15 thousand million characters from a document of under a thousand
        // bytes.
        std::string dtd = "<!DOCTYPE configuration [<!ENTITY l0 \"lollollollollol\">";
        for (int i = 1; i <= 9; i++) {
            dtd += "<!ENTITY l" + std::to_string(i) + " \"";
            for (int j = 0; j < 10; j++) {
                dtd += "&l" + std::to_string(i - 1) + ";";
            }
            dtd += "\">";
        }
        dtd += "]>";
        const std::string limit = "ERROR qorix_xml_open_cfg: " + path +
                                  ":*"; // the line, then the limit's own words, checked below
        cases.push_back({"an entity bomb in a value",
                         dtd + config(profiles_of(one_profile("&l9;", kSp))),
                         QORIX_STATUS_FALSE,
                         {},
                         {limit, unopened}});
        // The module takes nothing from text in the settings, but the parser expands it before the
        // module sees the tree, so the limit has to act here as well.
        cases.push_back({"an entity bomb in text",
                         dtd + config("<settings>&l9;</settings>"),
                         QORIX_STATUS_FALSE,
                         {},
                         {limit, unopened}});
        // A single level of expansion: 100,000 characters referenced 10,000 times make a thousand
        // million. A limit on nesting alone would let this through.
        std::string wide =
            "<!DOCTYPE configuration [<!ENTITY w \"" + std::string(100000, 'w') + "\">]>";
        std::string refs;
        for (int i = 0; i < 10000; i++) {
            refs += "&w;";
        }
        cases.push_back({"one wide entity many times",
                         wide + config("<settings>" + refs + "</settings>"),
                         QORIX_STATUS_FALSE,
                         {},
                         {limit, unopened}});
        // XML forbids references to external entities in attribute values, so the document is
        // malformed and is refused without the file's content being needed.
        cases.push_back({"an external entity",
                         "<!DOCTYPE configuration [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
                             config(profiles_of(one_profile("&x;", kSp))),
                         QORIX_STATUS_FALSE,
                         {},
                         {malformed, unopened}});
    }
    return cases;
}

TEST_F(FaultTest, BrokenConfigurationDocuments) {
    // Built once, with the directory's path inside the expected lines, so dir_ has to stay the
    // same through the restarts below.
    const std::vector<CorpusCase> cases = corpus(dir_.string());
    size_t bombs = 0;
    for (const CorpusCase &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // Gives the surviving profiles a table their providers can be created from, so that a
        // missing file does not add warnings to the expected ones.
        write_file("routes.xml", "<routes/>\n");
        write_file("osp.conf", c.text);
        qorix_status_t status = load();
        EXPECT_EQ(status, c.status);
        // Also checked after a failed load, where the list must be empty: profiles of the previous
        // document must not show through.
        EXPECT_EQ(profile_names(), c.profiles);
        std::vector<std::string> got = problems();
        EXPECT_TRUE(matches(got, c.problems))
            << printable(got.empty() ? "(none)" : got[0]) << " ... " << got.size() << " lines";
        // The star patterns accept any parse error, so the limit's own wording is counted
        // separately here.
        for (const std::string &line : got) {
            if (line.find("amplification") != std::string::npos) {
                bombs++;
            }
        }
        // Only a load that succeeded is shut down. Either way no provider may be left afterwards,
        // which is checked for both outcomes below.
        if (status == QORIX_STATUS_SUCCESS) {
            shutdown();
        }
        EXPECT_EQ(osptk_test_live_providers(), 0);
    }
    EXPECT_EQ(bombs, 3u); // the three expansions stopped by the limit, not by chance
    std::cout << "documents: " << cases.size() << "\n";
}

} // namespace
