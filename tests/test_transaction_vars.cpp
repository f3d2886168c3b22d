// Reading a call's OSP state back from its channel variables, and gathering the inbound call.
#include "module_fixture.h"

namespace {

// These tests fill a channel with variables and check what the module reads back from it. The
// fixture first loads a configuration with two usable profiles and a disabled one, which the
// transaction lookups then name. GetTransaction runs osp_get_transaction over a table of
// variations on one valid set, comparing status, logged error and the result fields. The inbound
// tests call osp_get_inbound and check how SIP headers and numbers are split into users, hosts and
// number parameters, and where an absent value gives a null pointer or an empty string.
class RoutingVars : public ModuleTest {
  protected:
    void SetUp() override {
        // The base fixture comes first, because the file helpers and the load below rely on it.
        ModuleTest::SetUp();
        // Written before the load, since two of the profiles point to this file.
        write_file("routes.xml", "<routes/>\n");
        // The two profiles that use the file are accepted by the lookups, while the one with the
        // https address is reported as disabled.
        write_conf(R"(<profiles>
          <profile name="default"><param name="service-point-url" value="file:routes.xml"/></profile>
          <profile name="carrierA"><param name="service-point-url" value="file:routes.xml"/></profile>
          <profile name="off"><param name="service-point-url" value="https://osp.example/"/></profile>
        </profiles>)");
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        qorix_test_log_capture(true);
    }
};

TEST_F(RoutingVars, GetTransaction) {
    using Vars = std::vector<std::pair<const char *, const char *>>;
    // The two causes differ on purpose, 34 against USER_BUSY, which is 17, so a result shows which
    // variable it came from. The transaction id is the largest 64-bit unsigned value and would not
    // survive a signed or narrower conversion.
    const Vars valid = {{"osp_profile_name", "carrierA"},
                        {"osp_transaction_handle", "70000"},
                        {"osp_transaction_id", "18446744073709551615"},
                        {"osp_route_total", "3"},
                        {"osp_route_count", "2"},
                        {"osp_termination_cause", "34"},
                        {"last_bridge_hangup_cause", "USER_BUSY"}};
    // Builds a variation of the valid set: a null value removes the variable, and another value,
    // the empty string included, replaces it.
    auto with = [&valid](Vars changes) {
        Vars vars = valid;
        for (const auto &[name, value] : changes) {
            // The old entry goes first, so a name is not listed twice. The names are compared by
            // content because equal literals need not share an address.
            std::erase_if(vars,
                          [name = name](const auto &v) { return strcmp(v.first, name) == 0; });
            if (value != nullptr) {
                vars.emplace_back(name, value);
            }
        }
        return vars;
    };
    const struct {
        const char *name;
        Vars vars;
        // Selects the source of the cause: true takes osp_termination_cause (34), for the usage
        // report, and false takes last_bridge_hangup_cause (17), for the next route.
        qorix_bool_t aleg;
        qorix_status_t status;
        // Null means that no error line may be logged; otherwise this must be the single one.
        const char *error;
        // Filled in even when the lookup fails, with the name as the variable spelled it: OFF
        // finds the profile called off, yet is reported as OFF. Without the variable the name is
        // default.
        const char *profile;
        // Stays at -1 on failure, which is why a handle of -1 is refused with a message of its
        // own. Text after the digits is ignored, so 12x gives 12, while abc has no number and
        // fails.
        OSPTTRANHANDLE transaction;
        uint64_t transid;
        // Unlike the handle, these are optional: absent or unreadable text gives 0 and the call
        // still succeeds.
        uint32_t total, count;
        // A missing or unknown cause gives 0. The name has to be a known one: USER_BUSY becomes
        // 17, but BUSY becomes 0.
        int cause;
    } cases[] = {
        {"valid, next route", valid, QORIX_FALSE, QORIX_STATUS_SUCCESS, nullptr, "carrierA", 70000,
         18446744073709551615ull, 3, 2, 17},
        {"valid, usage report", valid, QORIX_TRUE, QORIX_STATUS_SUCCESS, nullptr, "carrierA", 70000,
         18446744073709551615ull, 3, 2, 34},
        {"no profile name: default", with({{"osp_profile_name", nullptr}}), QORIX_TRUE,
         QORIX_STATUS_SUCCESS, nullptr, "default", 70000, 18446744073709551615ull, 3, 2, 34},
        {"empty profile name", with({{"osp_profile_name", ""}}), QORIX_TRUE, QORIX_STATUS_FALSE,
         "osp_get_transaction: Failed to find profile ''\n", "", -1, 0, 0, 0, 0},
        {"unknown profile", with({{"osp_profile_name", "nosuch"}}), QORIX_TRUE, QORIX_STATUS_FALSE,
         "osp_get_transaction: Failed to find profile 'nosuch'\n", "nosuch", -1, 0, 0, 0, 0},
        {"disabled profile", with({{"osp_profile_name", "OFF"}}), QORIX_TRUE, QORIX_STATUS_FALSE,
         "osp_get_transaction: Disabled profile 'OFF'\n", "OFF", -1, 0, 0, 0, 0},
        {"no handle", with({{"osp_transaction_handle", nullptr}}), QORIX_FALSE, QORIX_STATUS_FALSE,
         "osp_get_transaction: Failed to get transaction handle'\n", "carrierA", -1, 0, 0, 0, 0},
        {"handle not a number", with({{"osp_transaction_handle", "abc"}}), QORIX_FALSE,
         QORIX_STATUS_FALSE, "osp_get_transaction: Failed to get transaction handle'\n", "carrierA",
         -1, 0, 0, 0, 0},
        {"handle -1", with({{"osp_transaction_handle", "-1"}}), QORIX_FALSE, QORIX_STATUS_FALSE,
         "osp_get_transaction: Invalid transaction handle'\n", "carrierA", -1, 0, 0, 0, 0},
        {"handle with trailing text", with({{"osp_transaction_handle", "12x"}}), QORIX_FALSE,
         QORIX_STATUS_SUCCESS, nullptr, "carrierA", 12, 18446744073709551615ull, 3, 2, 17},
        {"numbers absent",
         with({{"osp_transaction_id", nullptr},
               {"osp_route_total", nullptr},
               {"osp_route_count", nullptr},
               {"osp_termination_cause", nullptr}}),
         QORIX_TRUE, QORIX_STATUS_SUCCESS, nullptr, "carrierA", 70000, 0, 0, 0, 0},
        {"numbers not numbers",
         with({{"osp_transaction_id", "x"},
               {"osp_route_total", ""},
               {"osp_route_count", "two"},
               {"osp_termination_cause", "busy"}}),
         QORIX_TRUE, QORIX_STATUS_SUCCESS, nullptr, "carrierA", 70000, 0, 0, 0, 0},
        {"no last bridge cause", with({{"last_bridge_hangup_cause", nullptr}}), QORIX_FALSE,
         QORIX_STATUS_SUCCESS, nullptr, "carrierA", 70000, 18446744073709551615ull, 3, 2, 0},
        {"unknown last bridge cause", with({{"last_bridge_hangup_cause", "BUSY"}}), QORIX_FALSE,
         QORIX_STATUS_SUCCESS, nullptr, "carrierA", 70000, 18446744073709551615ull, 3, 2, 0},
    };
    for (const auto &c : cases) {
        // Adds the case name to a failure message, since the cases share the same checks.
        SCOPED_TRACE(c.name);
        TestCall call;
        for (const auto &[name, value] : c.vars) {
            call.set(name, value);
        }
        // Taken once the case's variables are set, as the baseline for the last check of the loop.
        size_t variables = qorix_channel_variable_count(call.channel);
        // Started again for each case, because the error lines are compared as a complete list.
        qorix_test_log_capture(true);
        osp_results_t results;
        // Fills the structure with a non-zero pattern, so a field the function forgets to set
        // cannot pass for a 0 or an empty string.
        memset(&results, 0x5a, sizeof(results));
        EXPECT_EQ(osp_get_transaction(call.channel, c.aleg, &results), c.status);
        EXPECT_EQ(lines(QORIX_LOG_ERROR),
                  c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
        EXPECT_STREQ(results.profile, c.profile);
        EXPECT_EQ(results.transaction, c.transaction);
        // Must be 0 on failure as well, even though the variables still hold a valid transaction
        // id.
        EXPECT_EQ(results.transid, c.transid);
        EXPECT_EQ(results.total, c.total);
        EXPECT_EQ(results.count, c.count);
        EXPECT_EQ(results.cause, c.cause);
        // No variable supplies these last fields, so they must come back at their starting values
        // on success and on failure.
        EXPECT_EQ(results.protocol, OSPC_PROTNAME_UNKNOWN);
        EXPECT_EQ(results.supported, QORIX_FALSE);
        EXPECT_STREQ(results.dest, "");
        EXPECT_EQ(qorix_channel_variable_count(call.channel), variables); // nothing written
    }
}

TEST_F(RoutingVars, InboundFromSipVariables) {
    // The arguments supply the endpoint module, the network address, the caller's number and the
    // called number. The caller's number differs from the From user, so the test can tell which
    // one was used.
    TestCall call("mod_lirrel", "10.0.0.7:5060", "9999;npdi",
                  "+15551230000;rn=+15559870000;cic=0288;npdi");
    call.set("osp_source_device", "10.0.0.9")
        .set("osp_source_nid", "NID1")
        .set("sip_call_id", "abc@10.0.0.7")
        .set("sip_from_user", "4045551000;isup-oli=62")
        .set("sip_to_host", "10.0.0.5")
        .set("sip_to_port", "5060")
        .set("sip_from_display", "Alice")
        .set("sip_Remote-Party-ID", "\"Alice\" <sip:+14045551000;npdi@10.0.0.1:5060>;screen=yes")
        .set("sip_P-Asserted-Identity", "+15551230000;verstat=TN-Validation-Passed")
        .set("sip_h_P-Charge-Info", "<sip:+14045550000@carrier.example>")
        .set("sip_h_Diversion", "<sip:+15551230001@10.0.0.3:5060;user=phone>;reason=unconditional")
        .set("sip_user_agent", "gw/1.0")
        .set("osp_custom_info_1", "one")
        .set("osp_custom_info_3", "three")
        .set("osp_custom_info_8", "");
    osp_inbound_t in;
    osp_get_inbound(call.channel, &in);
    // The device named by the variable is kept apart from the network address, which goes into
    // srcdev.
    EXPECT_STREQ(in.actsrc, "10.0.0.9");
    EXPECT_STREQ(in.srcdev, "10.0.0.7:5060");
    EXPECT_STREQ(in.srcnid, "NID1");
    EXPECT_EQ(in.protocol, OSPC_PROTNAME_SIP);
    EXPECT_STREQ(in.callid, "abc@10.0.0.7");
    // The From user wins over the 9999 of the caller profile, and its parameter after the
    // semicolon is cut off.
    EXPECT_STREQ(in.calling, "4045551000");
    // The called number is split at its semicolons: the part before the first is the number, rn
    // gives nprn, cic gives npcic, and the bare npdi sets the flag.
    EXPECT_STREQ(in.called, "+15551230000");
    EXPECT_STREQ(in.nprn, "+15559870000");
    EXPECT_STREQ(in.npcic, "0288");
    EXPECT_EQ(in.npdi, 1);
    EXPECT_STREQ(in.tohost, "10.0.0.5");
    EXPECT_STREQ(in.toport, "5060");
    EXPECT_STREQ(in.fromdisplay, "Alice");
    // The display name, the brackets and the scheme are skipped, and the user ends at its own
    // semicolon, before the at sign.
    EXPECT_STREQ(in.rpiduser, "+14045551000");
    // This header is a bare number without brackets or scheme, and its verstat parameter is
    // dropped.
    EXPECT_STREQ(in.paiuser, "+15551230000");
    EXPECT_STREQ(in.pciuser, "+14045550000");
    EXPECT_STREQ(in.divuser, "+15551230001");
    // The host keeps its port and ends at the semicolon of the user parameter.
    EXPECT_STREQ(in.divhost, "10.0.0.3:5060");
    EXPECT_STREQ(in.useragent, "gw/1.0");
    // Slot i holds the variable numbered i + 1. One that was not set stays null, while number 8,
    // set to an empty string, stays an empty string; EXPECT_STREQ tells the two apart.
    const char *cinfo[8] = {"one", nullptr, "three", nullptr, nullptr, nullptr, nullptr, ""};
    for (int i = 0; i < 8; i++) {
        EXPECT_STREQ(in.cinfo[i], cinfo[i]) << i;
    }
}

TEST_F(RoutingVars, InboundEdgeCases) {
    {
        SCOPED_TRACE("a SIP call without optional variables");
        TestCall call("mod_lirrel", "10.0.0.7:5060", "1001;npdi", "+15551230000");
        osp_inbound_t in;
        osp_get_inbound(call.channel, &in);
        // Values handed over as pointers are null when their variable is absent.
        EXPECT_EQ(in.actsrc, nullptr);
        EXPECT_EQ(in.srcnid, nullptr);
        EXPECT_EQ(in.callid, nullptr);
        EXPECT_STREQ(in.calling, "1001"); // from caller_id_number when sip_from_user is absent
        EXPECT_STREQ(in.nprn, "");
        EXPECT_STREQ(in.npcic, "");
        // The npdi here is on the calling number; the flag is taken from the called number alone.
        EXPECT_EQ(in.npdi, 0);
        // These are buffers inside the structure, so a missing header leaves an empty string
        // instead of a null pointer.
        for (const char *buffer : {in.rpiduser, in.paiuser, in.pciuser, in.divuser, in.divhost}) {
            EXPECT_STREQ(buffer, "");
        }
        for (const char *info : in.cinfo) {
            EXPECT_EQ(info, nullptr);
        }
        EXPECT_EQ(in.protocol, OSPC_PROTNAME_SIP);
    }
    {
        SCOPED_TRACE("an unknown endpoint module, an empty From user, odd headers");
        // No network address and no called number are given, so srcdev must be null and called
        // must be empty.
        TestCall call("mod_nothing", nullptr, "1001", nullptr);
        // Present but empty is not the same as absent: calling stays empty and does not fall back
        // to the 1001 of the caller profile.
        call.set("sip_from_user", "")
            .set("sip_P-Asserted-Identity", "sip:+15551230000@example.com")
            .set("sip_h_Diversion", "<tel:+15551230001>")
            .set("sip_Remote-Party-ID", ";;;[[[<<sip:")
            .set("sip_h_P-Charge-Info", std::string(600, ';').c_str());
        osp_inbound_t in;
        osp_get_inbound(call.channel, &in);
        EXPECT_EQ(in.protocol, OSPC_PROTNAME_UNKNOWN);
        EXPECT_EQ(in.srcdev, nullptr);
        EXPECT_STREQ(in.calling, "");
        EXPECT_STREQ(in.called, "");
        EXPECT_STREQ(in.paiuser, "sip");
        // A tel address is not split, so it yields neither a user nor a host.
        EXPECT_STREQ(in.divuser, "");
        EXPECT_STREQ(in.divhost, "");
        // Nothing follows the scheme in this header, so there is no user to take.
        EXPECT_STREQ(in.rpiduser, "");
        // 600 semicolons hold no user, and the length of the header must not matter.
        EXPECT_STREQ(in.pciuser, "");
    }
    {
        SCOPED_TRACE("a Diversion without an at sign");
        TestCall call;
        call.set("sip_h_Diversion", "<sip:10.0.0.2>;reason=busy");
        osp_inbound_t in;
        osp_get_inbound(call.channel, &in);
        EXPECT_STREQ(in.divuser, "");
        // Without an at sign the whole address counts as the host, and it ends at the closing
        // bracket.
        EXPECT_STREQ(in.divhost, "10.0.0.2");
    }
    {
        SCOPED_TRACE("a channel without a caller profile");
        TestCall call;
        // Without a profile there is no endpoint module and no number to read, and the function
        // must still return usable defaults.
        qorix_channel_set_caller_profile(call.channel, nullptr);
        osp_inbound_t in;
        osp_get_inbound(call.channel, &in);
        EXPECT_EQ(in.protocol, OSPC_PROTNAME_UNKNOWN);
        EXPECT_STREQ(in.calling, "");
    }
}

} // namespace
