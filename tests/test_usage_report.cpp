// The usage report of an ended call, as the toolkit receives it.
#include "routing_fixture.h"
#include "toolkit_log.h"
#include "whole_number.h"

namespace {

constexpr qorix_time_t kStart = 1766268000000000; // microseconds since the epoch
// The same instant as kStart, in whole seconds: 1766268000000000 / 1000000. Change the two
// together, since the expected start, alert and end times are built from this one.
constexpr long kStartSeconds = 1766268000;

// lookup() has the call authorised and plants its timetable; report_of() runs the report and reads
// back what the toolkit stored. They go in that order, because report_of() needs the handle
// variable that the lookup leaves on the call.
class ReportTest : public RoutingTest {
  protected:
    // A call looked up on the default profile, with the timetable of its inbound leg.
    static void lookup(TestCall &call, qorix_time_t progress, qorix_time_t answered,
                       qorix_time_t hungup) {
        // A zero offset for progress or answered is stored as a plain 0, meaning that it did not
        // happen; kStart + 0 would read as an event at the very start.
        osp_lookup_function(call.session, "default");
        *call.profile->times = {kStart, progress ? kStart + progress : 0,
                                answered ? kStart + answered : 0, kStart + hungup, nullptr};
    }

    static std::vector<std::string> usage_calls() {
        std::vector<std::string> out;
        for (const auto &c : osptk_test_calls()) {
            // With a start position of 0, rfind can match only at the beginning, so this is a
            // prefix test.
            if (c.rfind("OSPPTransactionNew", 0) != 0) {
                out.push_back(c);
            }
        }
        return out;
    }

    // The report as the toolkit keeps it: the transaction is kept alive for the read-back.
    static osptk_test_usage report_of(TestCall &call, qorix_status_t *status) {
        int handle = whole_number<int>(call.get("osp_transaction_handle"));
        // The report deletes its transaction when it is done. Making that one call fail with 1
        // keeps the transaction, and the usage stored in it, readable below.
        osptk_test_fail("OSPPTransactionDelete", 1);
        *status = osp_on_reporting(call.session);
        // Cleared before the delete further down, which would otherwise fail too and leave the
        // transaction alive.
        osptk_test_fail("OSPPTransactionDelete", 0);
        osptk_test_transaction t{};
        EXPECT_TRUE(osptk_test_transaction_info(handle, &t));
        OSPPTransactionDelete(handle);
        return t.usage;
    }
};

TEST_F(ReportTest, AnsweredCall) {
    TestCall call;
    call.set("sip_local_network_addr", "10.0.0.1:5060")
        .set("sip_hangup_disposition", "send_bye")
        .set("qorix_r_sdp", "v=0\r\nc=IN IP4 192.0.2.1\r\n")
        .set("qorix_m_sdp", "v=0\r\nc=IN IP4 192.0.2.10\r\n")
        .set("write_codec", "PCMU")
        .set("read_codec", "PCMA")
        .set("rtp_audio_in_media_bytes", "12345")
        .set("rtp_audio_in_media_packet_count", "100");
    // Offsets in microseconds, chosen to show truncation: 2.5 s, 4.0 s and 65.9 s give the seconds
    // +2, +4 and +65, and the duration 65.9 - 4.0 = 61.9 s is reported as 61.
    lookup(call, 2500000, 4000000, 65900000);
    // The outbound leg starts 200 ms after the call. The post-dial delay is therefore 2500 ms seen
    // from the caller and 2500 - 200 = 2300 ms seen from the provider, the pair logged as
    // '2500/2300'.
    TestCall leg(nullptr, nullptr, nullptr, nullptr, QORIX_CALL_DIRECTION_OUTBOUND);
    *leg.profile->times = {kStart + 200000, 0, 0, 0, nullptr};
    qorix_channel_set_originatee_caller_profile(call.channel, leg.profile);
    qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
    std::string handle = call.get("osp_transaction_handle");
    std::string transid = call.get("osp_transaction_id");

    // Switched on after the lookup, so that the lists compared below hold what the report itself
    // does.
    osptk_test_record(true);
    qorix_test_log_capture(true);
    qorix_status_t status;
    osptk_test_usage u = report_of(call, &status);
    EXPECT_EQ(status, QORIX_STATUS_SUCCESS);

    const std::string s = std::to_string(kStartSeconds);
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "osp_log_usageind: UsageInd: destcount '1/3' transid '" + transid +
                  "' cause '16' release '1' times '" + s + "/" + s + "/" +
                  std::to_string(kStartSeconds + 2) + "/" + std::to_string(kStartSeconds + 4) +
                  "/" + std::to_string(kStartSeconds + 65) +
                  "' duration '61' pdd '2500/2300' mediaip '192.0.2.1/192.0.2.10' codec "
                  "'PCMU/PCMA' rtpctets '12345' rtppackets '100'\n"});
    const std::string t = handle;
    // The whole sequence is compared, so a reordered setter fails as well as a missing one.
    // ReportUsage takes the end time (+65) ahead of alert (+2) and connect (+4), unlike the log
    // line. The first Delete is the report's own, recorded although it was made to fail.
    EXPECT_EQ(
        usage_calls(),
        (std::vector<std::string>{
            "OSPPTransactionSetRoleInfo(" + t + ",3,0,7)",
            "OSPPTransactionRecordFailure(" + t + ",16)",
            "OSPPTransactionSetProviderPDD(" + t + ",2300)",
            "OSPPTransactionSetSrcAudioAddr(" + t + ")",
            "OSPPTransactionSetDestAudioAddr(" + t + ")",
            "OSPPTransactionSetProxyIngressAddr(" + t + ")",
            "OSPPTransactionSetProxyEgressAddr(" + t + ")", "OSPPTransactionSetCDRProxy(" + t + ")",
            "OSPPTransactionSetCodec(" + t + ",0)", "OSPPTransactionSetCodec(" + t + ",1)",
            "OSPPTransactionSetOctets(" + t + ",0,0,12345)",
            "OSPPTransactionSetPackets(" + t + ",0,0,100)",
            "OSPPTransactionReportUsage(" + t + ",61," + s + "," +
                std::to_string(kStartSeconds + 65) + "," + std::to_string(kStartSeconds + 2) + "," +
                std::to_string(kStartSeconds + 4) + ",1,2500,1,-1,-1,-1,-1)",
            "OSPPTransactionDelete(" + t + ")",
            "OSPPTransactionDelete(" + t + ")", // the test's own, after the read-back
        }));
    EXPECT_EQ(u.src_audio, "192.0.2.1");
    EXPECT_EQ(u.dest_audio, "192.0.2.10");
    EXPECT_EQ(u.proxy_ingress, "10.0.0.1:5060");
    EXPECT_EQ(u.proxy_egress, "10.0.0.1:5060");
    // The CDR host is the local address without its port, while both proxy addresses keep ':5060'.
    EXPECT_EQ(u.cdr_host, "10.0.0.1");
    EXPECT_EQ(u.cdr_folder, "qorix");
    EXPECT_FALSE(u.cdr_subfolder.has_value());
    EXPECT_EQ(u.codecs[OSPC_CODEC_SOURCE], "PCMU");
    EXPECT_EQ(u.codecs[OSPC_CODEC_DESTINATION], "PCMA");
    EXPECT_TRUE(u.reported);
    EXPECT_EQ(u.conference_id, std::nullopt);
}

TEST_F(ReportTest, WhatIsReported) {
    const struct {
        const char *name;
        const char *source;
        const char *termination_cause;
        // Microseconds after kStart; 0 for progress or answered means that it did not happen.
        qorix_time_t progress, answered, hungup;
        int cause;
        // alert is an absolute time in seconds, duration is in seconds and pdd in milliseconds.
        // Progress at 1000000 gives alert kStartSeconds + 1 and pdd 1000; without progress all of
        // alert, pdd and pdd_present are 0, even on the answered call.
        OSPTTIME alert, duration, pdd;
        OSPTBOOL pdd_present;
        OSPE_RELEASE release;
        bool addresses;
    } cases[] = {
        {"never rang", "mod_lirrel", nullptr, 0, 0, 3000000, 16, 0, 0, 0, 0, OSPC_RELEASE_UNDEFINED,
         true},
        {"the routing cause wins", "mod_lirrel", "34", 1000000, 0, 3000000, 34, kStartSeconds + 1,
         0, 1000, 1, OSPC_RELEASE_UNDEFINED, true},
        {"a non-SIP inbound call", "mod_quastor", nullptr, 0, 1500000, 2999999, 16, 0, 1, 0, 0,
         OSPC_RELEASE_UNKNOWN, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestCall call(c.source);
        call.set("sip_local_network_addr", "10.0.0.1:5060");
        lookup(call, c.progress, c.answered, c.hungup);
        if (c.termination_cause != nullptr) {
            // Set after the lookup, so that this is the value the report finds, whatever the
            // lookup left there.
            call.set("osp_termination_cause", c.termination_cause);
        }
        // Each call hangs up with cause 16, so the 34 expected in the second row can come only
        // from osp_termination_cause.
        qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
        qorix_status_t status;
        osptk_test_usage u = report_of(call, &status);
        EXPECT_EQ(status, QORIX_STATUS_SUCCESS);
        EXPECT_EQ(u.failure_reason, c.cause);
        EXPECT_EQ(u.start, kStartSeconds);
        // Integer division drops the fraction: a hangup at 2999999 ends the call at +2, not +3.
        EXPECT_EQ(u.end, (kStart + c.hungup) / 1000000);
        EXPECT_EQ(u.alert, c.alert);
        EXPECT_EQ(u.duration, c.duration);
        EXPECT_EQ(u.pdd, c.pdd);
        EXPECT_EQ(u.pdd_present, c.pdd_present);
        EXPECT_EQ(u.release, c.release);
        // The local address is set on all the calls, so its absence in the last row is due to the
        // call's source.
        EXPECT_EQ(u.proxy_ingress.has_value(), c.addresses);
        EXPECT_EQ(u.proxy_egress.has_value(), c.addresses);
        EXPECT_EQ(u.src_audio, std::nullopt); // no SDP on these calls
        EXPECT_EQ(u.codecs[OSPC_CODEC_SOURCE], std::nullopt);
        EXPECT_EQ(u.octets[OSPC_SMETRIC_RTP][OSPC_SDIR_SRCREP], std::nullopt);
    }
}

TEST_F(ReportTest, LegsThatAreNotReported) {
    {
        SCOPED_TRACE("never looked up");
        TestCall call;
        osptk_test_record(true);
        // A missing handle is logged as an error, yet the hangup handler still returns success and
        // makes no toolkit call.
        EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_SUCCESS);
        EXPECT_TRUE(osptk_test_calls().empty());
        EXPECT_EQ(
            lines(QORIX_LOG_ERROR),
            std::vector<std::string>{"osp_get_transaction: Failed to get transaction handle'\n"});
    }
    {
        SCOPED_TRACE("the outbound leg");
        TestCall call(nullptr, nullptr, nullptr, nullptr, QORIX_CALL_DIRECTION_OUTBOUND);
        // With a handle present, the refusal can only be due to the leg's direction.
        call.set("osp_transaction_handle", "1");
        reset_toolkit();
        osptk_test_record(true);
        EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_FALSE);
        EXPECT_TRUE(osptk_test_calls().empty());
    }
    {
        SCOPED_TRACE("no channel, no caller profile");
        qorix_test_log_capture(true);
        EXPECT_EQ(osp_on_reporting(nullptr), QORIX_STATUS_FALSE);
        TestCall call;
        // The session and channel exist here but the profile is gone, which gives the second of
        // the two messages below.
        qorix_channel_set_caller_profile(call.channel, nullptr);
        EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_FALSE);
        EXPECT_EQ(lines(QORIX_LOG_CRIT),
                  (std::vector<std::string>{"osp_on_reporting: Failed to find channel\n",
                                            "osp_on_reporting: Failed to find profile\n"}));
    }
}

TEST_F(ReportTest, RefusedReportStillDeletesTheTransaction) {
    TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", "1015");
    lookup(call, 0, 1000000, 5000000);
    // The lookup has to succeed first, or the failure below would not be the report's.
    ASSERT_EQ(call.get("osp_lookup_status"), "0");
    // Counted with this call's transaction included, so live - 1 afterwards means that the refused
    // report still deleted it.
    int live = osptk_live_transactions();
    qorix_test_log_capture(true);
    EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_FALSE);
    EXPECT_EQ(
        lines(QORIX_LOG_ERROR),
        std::vector<std::string>{"osp_report_usage: Failed to report usage, error '13500'\n"});
    EXPECT_EQ(osptk_live_transactions(), live - 1);
}

// A call whose authorisation gave no destination reports nothing, but its transaction must not
// stay alive: a host running for months would run out of them.
TEST_F(ReportTest, UnauthorisedCallsLeaveNoTransaction) {
    int records = osptk_test_usage_records_written();
    for (int i = 0; i < 200; i++) {
        TestCall call("mod_lirrel", "10.0.0.7:5060", "4045551000", i % 2 ? "1006" : "1007");
        lookup(call, 0, 0, 1000000);
        // No route was given, the condition this test depends on; if it does not hold, the loop
        // stops here.
        ASSERT_EQ(call.get("osp_route_total"), "0");
        EXPECT_EQ(osp_on_reporting(call.session), QORIX_STATUS_SUCCESS);
    }
    // One transaction left behind per call would show here as 200.
    EXPECT_EQ(osptk_live_transactions(), 0);
    EXPECT_EQ(osptk_test_usage_records_written(), records);
}

} // namespace
