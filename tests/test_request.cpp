// The authorisation request as the toolkit receives it, the AuthReq line, and walking the
// authorised destinations.
#include "routing_fixture.h"

namespace {

// Adds nothing to RoutingTest and exists to give these tests a suite of their own. A test fills a
// TestCall, passes it to request(), then compares two views of the outcome: the transaction as the
// toolkit holds it, and the text that was logged. Each transaction is deleted at the end of the
// test or case that made it.
class RequestTest : public RoutingTest {};

// Maps an absent value to "(none)" so that a comparison can tell it from an empty string. In the
// first test an absent destnid gives "(none)", while npcic, which was set to nothing, gives "".
std::string str(const std::optional<std::string> &text) {
    return text ? *text : "(none)";
}

TEST_F(RequestTest, DirectVoiceRequest) {
    // The called number carries number portability data after the digits. It must be split:
    // 4045552000 is what is dialled, rn gives the routing number, npdi gives the flag 1, and the
    // absent cic leaves an empty carrier code.
    TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", "4045552000;rn=4045559999;npdi");
    // The identity headers mix two forms on purpose: P-Asserted-Identity holds a bare number, the
    // others a URI in angle brackets. Both must yield just the user part. The second custom value
    // is set but empty, which is a different input from the variables 4 to 8 that are not set.
    call.set("osp_source_nid", "NID1")
        .set("sip_call_id", "c1@10.0.0.7")
        .set("sip_from_display", "Alice")
        .set("sip_Remote-Party-ID", "<sip:+14045551000@10.0.0.7>")
        .set("sip_P-Asserted-Identity", "+14045551001")
        .set("sip_h_P-Charge-Info", "<sip:+14045551002@10.0.0.7>")
        .set("sip_h_Diversion", "<sip:+14045551003@10.0.0.3:5060>;reason=busy")
        .set("sip_user_agent", "gw/1.0")
        .set("osp_custom_info_1", "one")
        .set("osp_custom_info_2", "")
        .set("osp_custom_info_3", "three");
    // Recording has to be on before the request, since the list of toolkit calls is searched for
    // the custom info calls further down.
    osptk_test_record(true);
    osp_results_t results;
    ASSERT_EQ(request(call, &results), QORIX_STATUS_SUCCESS);
    // Five destinations are asked for, see numdest_asked below, but the route holds three, so
    // total is what came back and not the limit.
    EXPECT_EQ(results.total, 3u);

    // Read while the transaction still exists. The checks below work on this local value, and the
    // handle itself is deleted at the end.
    osptk_test_transaction t = transaction(results.transaction);
    // The id in the results must be the toolkit's own. Zero is kept for an id that could not be
    // read, as RequestFailures shows, so it must not appear here.
    EXPECT_EQ(results.transid, t.transaction_id);
    EXPECT_NE(results.transid, 0u);
    EXPECT_EQ(str(t.srcnid), "NID1");
    EXPECT_EQ(str(t.destnid), "(none)");
    ASSERT_TRUE(t.protocols[OSPC_PROTTYPE_SOURCE].has_value());
    EXPECT_EQ(*t.protocols[OSPC_PROTTYPE_SOURCE], OSPC_PROTNAME_SIP);
    EXPECT_EQ(str(t.nprn), "4045559999");
    EXPECT_EQ(str(t.npcic), "");
    EXPECT_EQ(t.npdi, 1);
    const struct {
        OSPE_SIP_HEADER header;
        OSPE_NUMBER_FORMAT format;
        const char *value;
    } headers[] = {{OSPC_SIPHEADER_FROM, OSPC_NFORMAT_DISPLAYNAME, "Alice"},
                   {OSPC_SIPHEADER_RPID, OSPC_NFORMAT_E164, "+14045551000"},
                   {OSPC_SIPHEADER_PAI, OSPC_NFORMAT_E164, "+14045551001"},
                   {OSPC_SIPHEADER_PCI, OSPC_NFORMAT_E164, "+14045551002"}};
    for (const auto &h : headers) {
        SCOPED_TRACE(h.header);
        EXPECT_TRUE(t.sip_headers[h.header].set);
        EXPECT_EQ(t.sip_headers[h.header].format, h.format);
        EXPECT_EQ(str(t.sip_headers[h.header].value), h.value);
    }
    // No To header is offered to the toolkit, which shows that the set flag is not simply true for
    // each slot.
    EXPECT_FALSE(t.sip_headers[OSPC_SIPHEADER_TO].set);
    EXPECT_EQ(str(t.diversion_user), "+14045551003");
    EXPECT_EQ(str(t.diversion_host), "[10.0.0.3]:5060");
    EXPECT_EQ(str(t.user_agent), "gw/1.0");
    // Slots count from zero, so osp_custom_info_2 is slot 1. Being empty it stays unset, and
    // "three" keeps slot 2 instead of moving up.
    const char *cinfo[8] = {"one", nullptr, "three", nullptr, nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(str(t.custom_info[i]), cinfo[i] ? cinfo[i] : "(none)") << i;
    }
    ASSERT_TRUE(t.service_type.has_value());
    EXPECT_EQ(*t.service_type, OSPC_SERVICE_VOICE);
    EXPECT_TRUE(t.requested);
    EXPECT_EQ(str(t.source), "[10.0.0.1]");
    EXPECT_EQ(str(t.source_device), "[10.0.0.7]:5060");
    EXPECT_EQ(str(t.calling), "4045551000");
    EXPECT_EQ(t.calling_format, OSPC_NFORMAT_E164);
    EXPECT_EQ(str(t.called), "4045552000");
    EXPECT_EQ(t.called_format, OSPC_NFORMAT_E164);
    EXPECT_EQ(str(t.user), "(none)");
    EXPECT_EQ(t.numcallids, 0u);
    EXPECT_TRUE(t.preferred.empty());
    EXPECT_EQ(t.numdest_asked, 5u);

    std::vector<std::string> custom;
    // Keeps the calls that start with this name; rfind with position 0 matches at the start of the
    // text and nowhere else.
    for (const auto &c : osptk_test_calls()) {
        if (c.rfind("OSPPTransactionSetCustomInfo", 0) == 0) {
            custom.push_back(c);
        }
    }
    // The handle is assigned at run time and is part of the recorded text, so the expected calls
    // are built from it.
    const std::string h = std::to_string(results.transaction);
    // Two calls, for slots 0 and 2, prove that the empty value is skipped before it reaches the
    // toolkit, not merely stored as nothing there.
    EXPECT_EQ(custom, (std::vector<std::string>{"OSPPTransactionSetCustomInfo(" + h + ",0)",
                                                "OSPPTransactionSetCustomInfo(" + h + ",2)"}));

    // The whole log is compared, so a second line would fail too. Grouped fields keep their
    // separators when a part is empty: lnp is routing number, carrier code and flag, here
    // '4045559999//1', and cinfo has seven slashes for eight slots.
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "osp_log_authreq: AuthReq: srvtype 'voice' source '10.0.0.1' srcdev "
                           "'10.0.0.7:5060' srcnid 'NID1' protocol 'sip' callid 'c1@10.0.0.7' "
                           "calling '4045551000' called '4045552000' lnp '4045559999//1' preferred "
                           "'' fromdisplay 'Alice' rpid '+14045551000' pai '+14045551001' pci "
                           "'+14045551002' div '+14045551003/10.0.0.3:5060' useragent 'gw/1.0' "
                           "cinfo 'one//three/////' maxcount '5'\n"});
    // Deleted last, because the handle was still needed to build the expected calls above.
    OSPPTransactionDelete(results.transaction);
}

// Checks how profile and service type choose the addresses sent. In the indirect cases the call's
// address is the source, and osp_source_device replaces it as the device if it is not empty. The
// queries keep the call's address as the device and name one preferred destination: the To host,
// or the source address when there is no To host.
TEST_F(RequestTest, SourceAndPreferredDestination) {
    const struct {
        const char *name;
        const char *profile;
        osp_srvtype_t srvtype; // forced onto the profile: the document cannot give cnamquery
        std::vector<std::pair<const char *, const char *>> vars;
        const char *source, *srcdev;
        // An empty list means that no preference was given. The query without device-ip expects a
        // list with one empty entry instead, because a query still passes its source address as
        // the preference. A host name such as gw.example gets no brackets, and an empty port adds
        // no colon.
        std::vector<std::string> preferred;
        OSPE_SERVICE service;
        // The indirect profile asks for its limit of 12, while each query case asks for a single
        // destination.
        unsigned asked;
        const char *logged; // the AuthReq line from "srvtype" to "srcnid", and preferred
        const char *logged_preferred;
    } cases[] = {
        {"indirect with a source device",
         "indirect",
         OSP_SRV_VOICE,
         {{"osp_source_device", "10.0.0.9"}},
         "[10.0.0.7]:5060",
         "[10.0.0.9]",
         {},
         OSPC_SERVICE_VOICE,
         12,
         "srvtype 'voice' source '10.0.0.7:5060' srcdev '10.0.0.9'",
         ""},
        {"indirect without a source device",
         "indirect",
         OSP_SRV_VOICE,
         {},
         "[10.0.0.7]:5060",
         "[10.0.0.7]:5060",
         {},
         OSPC_SERVICE_VOICE,
         12,
         "srvtype 'voice' source '10.0.0.7:5060' srcdev '10.0.0.7:5060'",
         ""},
        {"indirect with an empty source device",
         "indirect",
         OSP_SRV_VOICE,
         {{"osp_source_device", ""}},
         "[10.0.0.7]:5060",
         "[10.0.0.7]:5060",
         {},
         OSPC_SERVICE_VOICE,
         12,
         "srvtype 'voice' source '10.0.0.7:5060' srcdev '10.0.0.7:5060'",
         ""},
        {"number portability query to the To host",
         "npquery",
         OSP_SRV_NPQUERY,
         {{"sip_to_host", "10.0.0.5"}, {"sip_to_port", "5060"}},
         "[10.0.0.1]",
         "[10.0.0.7]:5060",
         {"[10.0.0.5]:5060"},
         OSPC_SERVICE_NPQUERY,
         1,
         "srvtype 'npquery' source '10.0.0.1' srcdev '10.0.0.7:5060'",
         "10.0.0.5:5060"},
        {"query to a To host without port",
         "npquery",
         OSP_SRV_NPQUERY,
         {{"sip_to_host", "gw.example"}, {"sip_to_port", ""}},
         "[10.0.0.1]",
         "[10.0.0.7]:5060",
         {"gw.example"},
         OSPC_SERVICE_NPQUERY,
         1,
         "srvtype 'npquery' source '10.0.0.1' srcdev '10.0.0.7:5060'",
         "gw.example"},
        {"name query without a To host",
         "npquery",
         OSP_SRV_CNAMQUERY,
         {},
         "[10.0.0.1]",
         "[10.0.0.7]:5060",
         {"[10.0.0.1]"},
         OSPC_SERVICE_CNAMQUERY,
         1,
         "srvtype 'cnamquery' source '10.0.0.1' srcdev '10.0.0.7:5060'",
         "10.0.0.1"},
        {"a query without device-ip",
         "nodevice",
         OSP_SRV_NPQUERY,
         {},
         "",
         "[10.0.0.7]:5060",
         {""},
         OSPC_SERVICE_NPQUERY,
         1,
         "srvtype 'npquery' source '' srcdev '10.0.0.7:5060'",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written straight into the loaded profile, where it stays after the case. Two cases use
        // "npquery" with different types, so each case sets the type again and does not depend on
        // the one before.
        profile(c.profile)->srvtype = c.srvtype;
        TestCall call;
        for (const auto &[name, value] : c.vars) {
            call.set(name, value);
        }
        // Started again for each case, since exactly one logged line is expected per request
        // below.
        qorix_test_log_capture(true);
        osp_results_t results;
        EXPECT_EQ(request(call, &results, c.profile), QORIX_STATUS_SUCCESS);
        osptk_test_transaction t = transaction(results.transaction);
        EXPECT_EQ(str(t.source), c.source);
        EXPECT_EQ(str(t.source_device), c.srcdev);
        EXPECT_EQ(t.preferred, c.preferred);
        // Must stop the test here, as the next line dereferences the optional.
        ASSERT_TRUE(t.service_type.has_value());
        EXPECT_EQ(*t.service_type, c.service);
        EXPECT_EQ(t.numdest_asked, c.asked);
        // The smaller number wins: 12 asked gives min(12, 3) = 3, and a query gives min(1, 3) = 1.
        EXPECT_EQ(results.total, std::min(c.asked, 3u)); // the route has three
        auto logged = lines();
        // Also guards the uses of logged[0] that follow.
        ASSERT_EQ(logged.size(), 1u);
        // The text is joined to the empty srcnid that comes next, so that a device with anything
        // after it, such as an unexpected port, would not match.
        EXPECT_NE(logged[0].find(std::string("AuthReq: ") + c.logged + " srcnid ''"),
                  std::string::npos)
            << logged[0];
        // The closing quote and space make this an exact match. Without them an expected empty
        // value would be found in front of a filled one as well.
        EXPECT_NE(logged[0].find(std::string(" preferred '") + c.logged_preferred + "' "),
                  std::string::npos)
            << logged[0];
        // The quotes keep an expected 1 from matching 12, and the line break proves that maxcount
        // ends the line.
        EXPECT_NE(logged[0].find(" maxcount '" + std::to_string(c.asked) + "'\n"),
                  std::string::npos);
        OSPPTransactionDelete(results.transaction);
    }
}

// A request that brings no destination returns false with total and transid at zero, whether the
// toolkit reported an error or the answer was empty. The toolkit's error code appears in the
// warning for the first kind alone.
TEST_F(RequestTest, RequestFailures) {
    const struct {
        const char *called;
        const char *warning;
    } cases[] = {
        {"1006", "osp_request_auth: Unable to request routing for '4045551000/1006', error "
                 "'13080'\n"},
        {"1007", "osp_request_auth: Without destination\n"},
        {"5550000", "osp_request_auth: Without destination\n"}, // no route at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.called);
        TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", c.called);
        qorix_test_log_capture(true);
        osp_results_t results;
        EXPECT_EQ(request(call, &results), QORIX_STATUS_FALSE);
        EXPECT_EQ(results.total, 0u);
        EXPECT_EQ(results.transid, 0u);
        // The complete list of warnings is compared, so each failure must be reported once and by
        // one message.
        EXPECT_EQ(lines(QORIX_LOG_WARNING), std::vector<std::string>{c.warning});
        // The caller deletes the transaction after a failed request too, just as after a good one.
        OSPPTransactionDelete(results.transaction);
    }

    // The context cannot be read: still a success, without a transaction id.
    osptk_test_fail("OSPPTransactionGetContext", 13040);
    TestCall call;
    osp_results_t results;
    // The id serves to identify the transaction, and the routes do not depend on it: all three
    // destinations are still there, with transid left at zero.
    EXPECT_EQ(request(call, &results), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(results.total, 3u);
    EXPECT_EQ(results.transid, 0u);
    OSPPTransactionDelete(results.transaction);
}

// Requests and takes destinations as the lookup does: the first, then the next usable one.
struct Walk {
    qorix_status_t first;
    // Holds false when the first destination was usable, because osp_get_next is then not called.
    // Read it together with first.
    qorix_status_t next;
    // Carries the transaction handle, which the test that called walk() must delete.
    osp_results_t results;
};

class DestinationTest : public RoutingTest {
  protected:
    // Uses EXPECT for the request, since the fatal ASSERT macros of GoogleTest can only be used in
    // functions that return void. A failed request is therefore reported and the walk goes on.
    Walk walk(const char *called) {
        TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", called);
        Walk w{};
        EXPECT_EQ(request(call, &w.results), QORIX_STATUS_SUCCESS) << called;
        // Capture starts after the request, which keeps the AuthReq line out of what the tests
        // compare.
        qorix_test_log_capture(true);
        w.first = osp_get_first(&w.results);
        // One call to osp_get_next may pass over several destinations: it goes on until one is
        // usable, none is left, or a fetch fails.
        w.next = w.first == QORIX_STATUS_SUCCESS ? QORIX_STATUS_FALSE : osp_get_next(&w.results);
        return w;
    }
};

// Each case picks a route by the called number and a set of endpoints by the settings. A
// destination is usable if its protocol, or the default one where the server names none, has a
// complete endpoint: in one case a SIP endpoint without a profile is not enough.
TEST_F(DestinationTest, FirstAndNextUsable) {
    const std::string sip_endpoint = R"(<param name="sip" module="sipep" profile="external"/>)";
    const std::string h323_endpoint = R"(<param name="h323" module="h323ep" profile="default"/>)";
    const struct {
        const char *name;
        std::string settings;
        const char *called;
        qorix_status_t first, next;
        // Counts the destinations tried, not the usable ones. For 1001 the SIP one is refused and
        // the H.323 one taken, which gives 2; a fetch that fails counts as well, as 1005 and 1012
        // show.
        uint32_t count;
        // An unsupported protocol sets 111, and it stays if nothing usable follows. A later
        // success puts it back to 0, and a failing toolkit query leaves it at 0.
        int cause;
        // The protocol of the last destination whose protocol was settled. For 1005 it is still
        // the first one's, since the second was never fetched. When the default is used it is the
        // default, although the warning prints the server's value, -15.
        OSPE_PROTOCOL_NAME protocol;
        std::vector<std::string> warnings, errors;
        // One entry per destination. A reason is handed over when the next destination is
        // requested, so the last one tried has none: 1002 refuses both but records {111, nothing}.
        // A first fetch that failed passes on 0.
        std::vector<std::optional<int>> reasons; // the failure reasons the toolkit recorded
    } cases[] = {
        {"the first is usable",
         kAllEndpoints,
         "4045552000",
         QORIX_STATUS_SUCCESS,
         QORIX_STATUS_FALSE,
         1,
         0,
         OSPC_PROTNAME_SIP,
         {},
         {},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"SIP without its endpoint, then H.323",
         h323_endpoint,
         "1001",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_SUCCESS,
         2,
         0,
         OSPC_PROTNAME_Q931,
         {"osp_check_destination: Unsupported protocol '0'\n"},
         {},
         {111, std::nullopt}},
        {"nothing dialable",
         kAllEndpoints,
         "1002",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_FALSE,
         2,
         111,
         OSPC_PROTNAME_SMPP,
         {"osp_check_destination: Unsupported protocol '5'\n",
          "osp_check_destination: Unsupported protocol '7'\n"},
         {},
         {111, std::nullopt}},
        {"unknown protocol takes the default one",
         sip_endpoint,
         "1003",
         QORIX_STATUS_SUCCESS,
         QORIX_STATUS_FALSE,
         1,
         0,
         OSPC_PROTNAME_SIP,
         {},
         {},
         {std::nullopt}},
        {"undefined protocol, the default one without a profile",
         R"(<param name="sip" module="sipep"/>)",
         "1004",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_FALSE,
         1,
         111,
         OSPC_PROTNAME_SIP,
         {"osp_check_destination: Unsupported protocol '-15'\n"},
         {},
         {std::nullopt}},
        {"undefined protocol with an H.323 default",
         h323_endpoint + R"(<param name="default-protocol" value="h323"/>)",
         "1004",
         QORIX_STATUS_SUCCESS,
         QORIX_STATUS_FALSE,
         1,
         0,
         OSPC_PROTNAME_Q931,
         {},
         {},
         {std::nullopt}},
        {"a next request that fails stops the walk",
         kAllEndpoints,
         "1005",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_FALSE,
         2,
         111,
         OSPC_PROTNAME_T38,
         {"osp_check_destination: Unsupported protocol '5'\n"},
         {"osp_get_next: Failed to get destination, error '13099'\n"},
         {111, std::nullopt, std::nullopt}},
        {"a first destination that cannot be fetched",
         kAllEndpoints,
         "1012",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_SUCCESS,
         2,
         0,
         OSPC_PROTNAME_Q931,
         {},
         {"osp_get_first: Failed to get first destination, error '13098'\n"},
         {0, std::nullopt}},
        {"the OSP-enabled query fails",
         kAllEndpoints,
         "1008",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_FALSE,
         1,
         0,
         OSPC_PROTNAME_UNKNOWN,
         {},
         {"osp_check_destination: Failed to get destination OSP version, error '13061'\n"},
         {std::nullopt}},
        {"the protocol query fails",
         kAllEndpoints,
         "1009",
         QORIX_STATUS_FALSE,
         QORIX_STATUS_FALSE,
         1,
         0,
         OSPC_PROTNAME_UNKNOWN,
         {},
         {"osp_check_destination: Failed to get signaling protocol, error '13062'\n"},
         {std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration is loaded again for each case, because the endpoints decide which
        // destinations count as usable.
        load_with(c.settings);
        Walk w = walk(c.called);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.next, c.next);
        EXPECT_EQ(w.results.count, c.count);
        EXPECT_EQ(w.results.cause, c.cause);
        EXPECT_EQ(w.results.protocol, c.protocol);
        // The flag must be set exactly when one of the two calls found a usable destination, and
        // must be clear again after a walk that ended without one.
        EXPECT_EQ(w.results.supported != 0,
                  c.next == QORIX_STATUS_SUCCESS || c.first == QORIX_STATUS_SUCCESS);
        EXPECT_EQ(lines(QORIX_LOG_WARNING), c.warnings);
        EXPECT_EQ(lines(QORIX_LOG_ERROR), c.errors);
        EXPECT_EQ(transaction(w.results.transaction).failure_reasons, c.reasons);
        OSPPTransactionDelete(w.results.transaction);
    }
}

TEST_F(DestinationTest, NextAtTheEndMakesNoCall) {
    TestCall call;
    osp_results_t results;
    ASSERT_EQ(request(call, &results), QORIX_STATUS_SUCCESS);
    // Puts the results in the state after the last destination without walking there.
    results.count = results.total;
    // Recording and capture begin after the request, so that both lists can show only what
    // osp_get_next does.
    osptk_test_record(true);
    qorix_test_log_capture(true);
    EXPECT_EQ(osp_get_next(&results), QORIX_STATUS_FALSE);
    // The count must not pass the total, otherwise repeated calls at the end would move it further
    // each time.
    EXPECT_EQ(results.count, 3u);
    EXPECT_TRUE(osptk_test_calls().empty());
    EXPECT_TRUE(lines().empty());
    OSPPTransactionDelete(results.transaction);
}

TEST_F(DestinationTest, DestinationDataAndTheAuthRspLine) {
    const struct {
        const char *called;
        // A format for snprintf, with %lu in place of the transaction id, which is known only at
        // run time. The destcount is count and total, as in '1/3'. The numbers are those of the
        // answer: for 1011 the caller becomes 14045551000. An IPv6 destination keeps its brackets,
        // an IPv4 one is shown without.
        const char *line;
        // Indexed by the kind of operator name. An empty entry is a name the answer does not hold,
        // which is still traced as an empty text.
        const char *opname[7];
    } cases[] = {
        {"4045552000",
         "destcount '1/3' transid '%lu' timelimit '3600' calling '4045551000' called '4045552000' "
         "destination '192.0.2.10:5060' destnid '' lnp '//0' cnam '' protocol 'sip' supported "
         "'1'\n",
         {"", "", "", "", "", "", ""}},
        {"1011",
         "destcount '1/1' transid '%lu' timelimit '60' calling '14045551000' called '14045552000' "
         "destination '192.0.2.10:5060' destnid 'NET7' lnp '4045559999/0288/1' cnam 'Alice' "
         "protocol 'sip' supported '1'\n",
         {"1234", "5678", "OCN1", "Carrier", "Alt", "310", "260"}},
        {"1010",
         "destcount '1/1' transid '%lu' timelimit '0' calling '4045551000' called '1010' "
         "destination '192.0.2.10:5060' destnid '' lnp '//0' cnam '' protocol 'sip' supported "
         "'1'\n",
         {"", "", "", "", "", "", ""}},
        {"1013",
         "destcount '1/1' transid '%lu' timelimit '0' calling '4045551000' called '1013' "
         "destination '[2001:db8::10]:5060' destnid '' lnp '//0' cnam '' protocol 'sip' "
         "supported '1'\n",
         {"", "", "", "", "", "", ""}},
    };
    // The operator names reach only the traces: with traces off they are not asked for.
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "not traced");
        load_with(std::string(kAllEndpoints) +
                  (traced ? R"(<param name="debug-info" value="yes"/>)" : ""));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.called);
            // Each round starts from a reset toolkit, so the operator name calls counted below
            // belong to this round.
            osptk_test_reset();
            osptk_test_record(true);
            Walk w = walk(c.called);
            EXPECT_EQ(w.first, QORIX_STATUS_SUCCESS);
            char expected[1024];
            // The cast makes the argument fit %lu whatever integer type transid has.
            snprintf(expected, sizeof(expected), c.line,
                     static_cast<unsigned long>(w.results.transid));
            const std::string authrsp = "osp_log_authrsp: AuthRsp: ";
            std::vector<std::string> summaries, names;
            // Sorts the lines into the two kinds checked here. Other lines are ignored at this
            // point, because a traced run may log more.
            for (const std::string &line : lines()) {
                if (line.rfind(authrsp, 0) == 0) {
                    summaries.push_back(line);
                } else if (line.rfind("osp_check_destination: opname[", 0) == 0) {
                    names.push_back(line);
                }
            }
            EXPECT_EQ(summaries, std::vector<std::string>{authrsp + expected});
            if (!traced) {
                // Without traces nothing may be logged besides the summary line, which the sorting
                // above would not notice.
                EXPECT_EQ(lines().size(), 1u);
            }
            std::vector<std::string> want_names;
            for (int kind = 0; kind < 7; kind++) {
                // With traces off the names stay empty even where the answer has them: for 1011
                // kind 0 is "" and not "1234".
                EXPECT_STREQ(w.results.opname[kind], traced ? c.opname[kind] : "") << kind;
                if (traced) {
                    want_names.push_back("osp_check_destination: opname[" + std::to_string(kind) +
                                         "]: '" + c.opname[kind] + "'\n");
                }
            }
            // Compares order as well as text: the names must be traced from kind 0 to kind 6.
            EXPECT_EQ(names, want_names);
            int asked = 0;
            for (const std::string &call : osptk_test_calls()) {
                // The bracket in the prefix keeps a function with a longer name from being
                // counted.
                asked += call.rfind("OSPPTransactionGetOperatorName(", 0) == 0 ? 1 : 0;
            }
            // One call for each of the seven kinds, also for the routes whose names are all empty.
            EXPECT_EQ(asked, traced ? 7 : 0);
            OSPPTransactionDelete(w.results.transaction);
        }
    }
}

} // namespace
