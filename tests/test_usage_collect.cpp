// Gathering the facts of an ended call: release side, times, delays, media and counters.
#include "module_fixture.h"

namespace {

// These tests check the facts gathered when a call has ended. A test sets variables and a
// timetable on a TestCall, optionally adds an outbound leg, and runs osp_get_usage through the
// usage helper, whose result it compares with a table. The media address test calls
// osp_get_mediaip directly to reach its parsing and buffer limits. Times are microseconds counted
// from one fixed start, and 0 stands for an event that did not happen.
class UsageCollect : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        write_conf("");
        // Loads just the configuration, which is enough here because the tests call the collecting
        // functions directly.
        ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    }

    // Overwrites the profile's timetable in place; pass 0 for a step the call did not reach.
    static void times(TestCall &call, qorix_time_t created, qorix_time_t progress,
                      qorix_time_t answered, qorix_time_t hungup) {
        *call.profile->times = {created, progress, answered, hungup, nullptr};
    }

    static osp_usage_t usage(TestCall &call, const qorix_caller_profile_t *originatee = nullptr) {
        osp_usage_t u;
        // A non-zero pattern, so that a field left unset does not look like a valid 0 or null.
        memset(&u, 0x5a, sizeof(u));
        osp_get_usage(call.channel, call.profile, originatee, &u);
        return u;
    }
};

// The tables below give offsets from this moment, so 2500000 means 2.5 seconds into the call.
constexpr qorix_time_t kStart = 1766268000000000; // microseconds

// For a SIP call the release side follows from the hangup disposition, compared without regard to
// case. A BYE received means the source hung up; a BYE sent means the destination did. A SIP call
// without a disposition is UNDEFINED, while other endpoints give UNKNOWN whatever the variable
// says.
TEST_F(UsageCollect, ReleaseSide) {
    const struct {
        const char *source;
        const char *disposition;
        OSPE_RELEASE release;
        bool localip;
    } cases[] = {
        {"mod_lirrel", "recv_bye", OSPC_RELEASE_SOURCE, true},
        {"mod_lirrel", "send_bye", OSPC_RELEASE_DESTINATION, true},
        {"mod_lirrel", "SEND_BYE", OSPC_RELEASE_DESTINATION, true},
        {"mod_lirrel", "send_refuse", OSPC_RELEASE_INTERNAL, true},
        {"mod_lirrel", "send_cancel", OSPC_RELEASE_SOURCE, true},
        {"mod_lirrel", "recv_cancel", OSPC_RELEASE_UNKNOWN, true},
        {"mod_lirrel", nullptr, OSPC_RELEASE_UNDEFINED, true},
        {"mod_quastor", "send_bye", OSPC_RELEASE_UNKNOWN, false},
        {"mod_vexil", "recv_bye", OSPC_RELEASE_UNKNOWN, false},
        {nullptr, "recv_bye", OSPC_RELEASE_UNKNOWN, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.source ? c.source : "(none)") + " " +
                     (c.disposition ? c.disposition : "(none)"));
        TestCall call(c.source);
        // Set for every case, so an empty localip shows that the endpoint module decided and not a
        // missing variable.
        call.set("sip_local_network_addr", "10.0.0.1:5060");
        if (c.disposition != nullptr) {
            call.set("sip_hangup_disposition", c.disposition);
        }
        osp_usage_t u = usage(call);
        EXPECT_EQ(u.release, c.release);
        EXPECT_STREQ(osp_str(u.localip), c.localip ? "10.0.0.1:5060" : "");
    }
}

TEST_F(UsageCollect, TimesAndDelays) {
    const struct {
        const char *name;
        qorix_time_t progress, answered, hungup;
        int outbound; // 0 none, 1 times, 2 only old_times
        // The first delay, pdd, runs from the caller's start to its ringing. For ppdd the start is
        // the creation of the last outbound leg: if the caller heard ringing at or after that,
        // 1000000 - 200000 gives 800000. If that ringing is older than the leg, the leg's own
        // counts, 32500000 - 30000000 giving 2500000, or 0 if it did not ring.
        qorix_time_t alert, connect, duration, pdd, pstart, ppdd;
        // The last outbound leg, when it is not the default one made at +0.2 s that never rang.
        qorix_time_t leg_created = 200000, leg_progress = 0;
    } cases[] = {
        {"answered, no outbound leg", 2500000, 4000000, 65900000, 0, kStart + 2500000,
         kStart + 4000000, 61900000, 2500000, kStart, 2500000},
        {"rang, never answered", 1000000, 0, 30000000, 1, kStart + 1000000, 0, 0, 1000000,
         kStart + 200000, 800000},
        {"neither rang nor answered", 0, 0, 5000000, 1, 0, 0, 0, 0, kStart + 200000, 0},
        {"the outbound leg's earlier timetable", 1000000, 0, 2000000, 2, kStart + 1000000, 0, 0,
         1000000, kStart + 300000, 700000},
        // A first leg rang at +1 s and gave no answer at +30 s; the second leg, made then, is
        // the last: its own ringing counts, never the caller's older one.
        {"failover after ringing, the last leg rang", 1000000, 33000000, 90000000, 1,
         kStart + 1000000, kStart + 33000000, 57000000, 1000000, kStart + 30000000, 2500000,
         30000000, 32500000},
        {"failover after ringing, the last leg never rang", 1000000, 31000000, 90000000, 1,
         kStart + 1000000, kStart + 31000000, 59000000, 1000000, kStart + 30000000, 0, 30000000, 0},
        {"the last leg made as the caller heard ringing", 1000000, 4000000, 9000000, 1,
         kStart + 1000000, kStart + 4000000, 5000000, 1000000, kStart + 1000000, 0, 1000000,
         3000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestCall call;
        // Media variables are set for unanswered calls too, so the empty results checked below
        // come from the missing answer.
        call.set("qorix_r_sdp", "v=0\r\nc=IN IP4 192.0.2.1\r\n")
            .set("write_codec", "PCMU")
            .set("rtp_audio_in_media_bytes", "12345");
        qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
        // A missing event must stay 0; adding the start to it would turn it into an event at the
        // moment of creation.
        times(call, kStart, c.progress ? kStart + c.progress : 0,
              c.answered ? kStart + c.answered : 0, kStart + c.hungup);
        TestCall leg(nullptr, nullptr, nullptr, nullptr, QORIX_CALL_DIRECTION_OUTBOUND);
        qorix_channel_timetable_t old_times = {kStart + 300000, 0, 0, 0, nullptr};
        if (c.outbound == 1) {
            *leg.profile->times = {kStart + c.leg_created,
                                   c.leg_progress ? kStart + c.leg_progress : 0, 0, 0, nullptr};
        } else if (c.outbound == 2) {
            // Without a current timetable the creation time has to come from the earlier one:
            // 1000000 - 300000 gives a ppdd of 700000.
            leg.profile->times = nullptr;
            leg.profile->old_times = &old_times;
        }
        osp_usage_t u = usage(call, c.outbound ? leg.profile : nullptr);
        EXPECT_EQ(u.cause, QORIX_CAUSE_NORMAL_CLEARING);
        EXPECT_EQ(u.start, kStart);
        EXPECT_EQ(u.end, kStart + c.hungup);
        EXPECT_EQ(u.alert, c.alert);
        EXPECT_EQ(u.connect, c.connect);
        // Counted from the answer, not from the start: 65900000 - 4000000 is 61900000, and a call
        // without an answer has 0.
        EXPECT_EQ(u.duration, c.duration);
        EXPECT_EQ(u.pdd, c.pdd);
        EXPECT_EQ(u.pstart, c.pstart);
        EXPECT_EQ(u.ppdd, c.ppdd);
        // Media facts belong to answered calls only.
        bool answered = c.answered != 0;
        EXPECT_STREQ(u.srcmediaip, answered ? "192.0.2.1" : "");
        EXPECT_STREQ(u.destmediaip, "");
        EXPECT_STREQ(osp_str(u.srccodec), answered ? "PCMU" : "");
        EXPECT_EQ(u.destcodec, nullptr);
        EXPECT_EQ(u.rtpsrcrepoctets, answered ? 12345 : -1);
        // The packet count variable is not set, so -1, meaning no count, is expected even for an
        // answered call.
        EXPECT_EQ(u.rtpsrcreppackets, -1);
    }
}

TEST_F(UsageCollect, MediaAddresses) {
    // 600 digits are more than the buffer holds; the result keeps 511 of them and uses the last
    // byte for the terminator.
    const std::string huge = "c=IN IP4 " + std::string(600, '9') + "/2";
    const struct {
        const char *name;
        std::string sdp;
        std::string ip;
    } cases[] = {
        {"origin line first", "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n",
         "192.0.2.10"},
        {"multicast", "c=IN IP4 233.252.0.1/127\r\n", "233.252.0.1"},
        {"IPv6 only", "v=0\r\nc=IN IP6 2001:db8::1\r\n", ""},
        {"bare line feeds", "v=0\nc=IN IP4 192.0.2.10\nm=audio 4000/2 RTP/AVP 0\n",
         "192.0.2.10\nm=audio 4000"},
        {"nothing after the prefix", "c=IN IP4 ", ""},
        {"no line end at all", "c=IN IP4 192.0.2.10", "192.0.2.10"},
        {"lower case prefix", "c=in ip4 192.0.2.10\r\n", ""},
        {"longer than the buffer", huge, std::string(511, '9')},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty, so an expected empty result proves that the function wrote to the
        // buffer.
        char ip[512] = "x";
        osp_get_mediaip(c.sdp.c_str(), ip, sizeof(ip));
        EXPECT_EQ(std::string(ip), c.ip);
    }
    char ip[8] = "x";
    // A null description must still leave an empty string behind.
    osp_get_mediaip(nullptr, ip, sizeof(ip));
    EXPECT_STREQ(ip, "");
    osp_get_mediaip("c=IN IP4 192.0.2.10\r\n", ip, sizeof(ip));
    // Eight bytes hold seven characters and the terminator, so the address is cut after 192.0.2.
    EXPECT_STREQ(ip, "192.0.2");
}

TEST_F(UsageCollect, Counters) {
    const struct {
        // Leading spaces and text after the digits are accepted. No digits, a negative number or
        // one outside the int range gives -1: 2147483647 is kept, 2147483648 is not.
        const char *value;
        int counter;
    } cases[] = {{"12345", 12345},
                 {" 7", 7},
                 // A negative count is no count: -1 would otherwise be read as "not given"
                 // and -5 sent as octets.
                 {" -5", -1},
                 {"-1", -1},
                 {"-0", 0},
                 {"42 packets", 42},
                 {"abc", -1},
                 {"", -1},
                 {nullptr, -1},
                 {"2147483647", INT_MAX},
                 {"2147483648", -1},
                 {"99999999999999999999", -1},
                 {"-2147483649", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        TestCall call;
        // The call has to be answered, because counters are not collected otherwise and the cases
        // would give -1 throughout.
        times(call, kStart, 0, kStart + 1000000, kStart + 2000000);
        // The null case leaves both variables unset, which is different from setting them to an
        // empty string.
        if (c.value != nullptr) {
            call.set("rtp_audio_in_media_bytes", c.value);
            call.set("rtp_audio_in_media_packet_count", c.value);
        }
        osp_usage_t u = usage(call);
        EXPECT_EQ(u.rtpsrcrepoctets, c.counter);
        EXPECT_EQ(u.rtpsrcreppackets, c.counter);
    }
}

} // namespace
