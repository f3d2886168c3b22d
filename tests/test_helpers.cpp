// The address and header helpers: their tables of inputs and truncation. That none of them
// touches the heap is in test_helpers_heap.cpp.
#include "module_fixture.h"

namespace {

// Feeds fixed texts to the helpers that name protocols, parse user and host parts and bracket
// addresses, and compares the results with expected ones. The table tests that pass buffers fill
// them with a marker first, so an empty result proves that the helper wrote it. Later tests cover
// inputs over 511 characters, outputs too small for the result, and the debug trace. Only the
// trace test needs the fixture's configuration and pool; the others work on local data.
class Helpers : public ModuleTest {};

const std::string k600(600, '7');

TEST_F(Helpers, Protocol) {
    // The whole module name has to match, but letter case does not count: "MOD_LIRREL" is found,
    // while "mod_lirrel2" and the shorter "mod_lir" are unknown.
    const struct {
        const char *module;
        OSPE_PROTOCOL_NAME protocol;
    } cases[] = {
        {"mod_lirrel", OSPC_PROTNAME_SIP},   {"MOD_LIRREL", OSPC_PROTNAME_SIP},
        {"mod_quastor", OSPC_PROTNAME_Q931}, {"mod_vexil", OSPC_PROTNAME_IAX},
        {"Mod_Tovane", OSPC_PROTNAME_SKYPE}, {"mod_lirrel2", OSPC_PROTNAME_UNKNOWN},
        {"mod_lir", OSPC_PROTNAME_UNKNOWN},  {"", OSPC_PROTNAME_UNKNOWN},
        {nullptr, OSPC_PROTNAME_UNKNOWN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(osp_get_protocol(c.module), c.protocol) << (c.module ? c.module : "(none)");
    }
    // The protocol is a plain int so that the table can also hold numbers such as 1000.
    // "unsupported" is kept apart from "unknown" (-16) and "undefined" (-15).
    const struct {
        int protocol;
        const char *name;
    } names[] = {{0, "sip"},          {1, "h323"},          {3, "iax"},         {6, "skype"},
                 {-16, "unknown"},    {-15, "undefined"},   {2, "unsupported"}, {4, "unsupported"},
                 {5, "unsupported"},  {7, "unsupported"},   {9, "unsupported"}, {10, "unsupported"},
                 {-1, "unsupported"}, {1000, "unsupported"}};
    for (const auto &n : names) {
        EXPECT_STREQ(osp_get_protocolname(static_cast<OSPE_PROTOCOL_NAME>(n.protocol)), n.name)
            << n.protocol;
    }
}

TEST_F(Helpers, ParseUserinfo) {
    // The first token is the user, whatever it looks like: ";rn=1234" gives the user "rn=1234" and
    // no rn. Later tokens are matched by their start, so "rn=cic=5" sets rn to "cic=5" and leaves
    // cic empty. Of the outputs with a want flag, only rn is ever withheld here.
    const struct {
        const char *name;
        const char *input;
        bool want_rn, want_cic, want_npdi;
        const char *user, *rn, *cic;
        int npdi;
    } cases[] = {
        {"all parameters", "+15551230000;RN=+15559870000;cic=0288;NPDI", true, true, true,
         "+15551230000", "+15559870000", "0288", 1},
        {"no rn buffer", "+15551230000;RN=+15559870000;cic=0288;NPDI", false, true, true,
         "+15551230000", "", "0288", 1},
        {"npdi with a value is not npdi", "1001;npdi=yes", true, true, true, "1001", "", "", 0},
        {"leading separator is skipped", ";rn=1234", true, true, true, "rn=1234", "", "", 0},
        {"colon separates", "1001:5060", true, true, true, "1001", "", "", 0},
        {"runs of separators", ";;:1001;;;rn=9::cic=8", true, true, true, "1001", "9", "8", 0},
        {"a later rn overwrites", "1;rn=1;rn=2", true, true, true, "1", "2", "", 0},
        {"separators only", ";;::;", true, true, true, "", "", "", 0},
        {"empty", "", true, true, true, "", "", "", 0},
        {"absent", nullptr, true, true, true, "", "", "", 0},
        {"the first rule that fits applies", "1;rn=cic=5", true, true, true, "1", "cic=5", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No expected column holds "x" or 7, so an output that should be cleared but is left alone
        // fails its check.
        char user[512] = "x", rn[512] = "x", cic[512] = "x";
        int npdi = 7;
        osp_parse_userinfo(c.input, user, sizeof(user), c.want_rn ? rn : nullptr,
                           c.want_rn ? sizeof(rn) : 0, c.want_cic ? cic : nullptr,
                           c.want_cic ? sizeof(cic) : 0, c.want_npdi ? &npdi : nullptr);
        EXPECT_STREQ(user, c.user);
        if (c.want_rn) {
            EXPECT_STREQ(rn, c.rn);
        } else {
            EXPECT_STREQ(rn, "x"); // not wanted: left alone
        }
        EXPECT_STREQ(cic, c.cic);
        EXPECT_EQ(npdi, c.npdi);
    }
    // A buffer of size 0 is not wanted even when given.
    char rn[8] = "x";
    // One array serves as the user buffer and as the rn buffer of size 0. It ends as "1", so the
    // value 5 was not written over the user.
    osp_parse_userinfo("1;rn=5", rn, 8, rn, 0, nullptr, 0, nullptr);
    EXPECT_STREQ(rn, "1");
}

TEST_F(Helpers, ParseHeaderUserAndHost) {
    // Only a lower-case "sip:" is recognised, so the "tel:" and "SIP:" rows give nothing. The user
    // ends at the first separator after it, which drops ";npdi"; the host keeps its port but loses
    // its parameters. Without an at sign the text is a host with no user.
    const struct {
        const char *input;
        const char *user;
        const char *host;
    } cases[] = {
        {"\"Alice\" <sip:+15551230000;npdi@10.0.0.1:5060>;screen=yes", "+15551230000",
         "10.0.0.1:5060"},
        {"<sip:+15551230000@10.0.0.1:5060;user=phone>;reason=unconditional", "+15551230000",
         "10.0.0.1:5060"},
        {"<sip:10.0.0.2>", "", "10.0.0.2"},
        {"<tel:+15551230000>", "", ""},
        {"<SIP:1001@10.0.0.1>", "", ""},
        {"sip:@host", "", "host"},
        {"<sip:;;@host>", "", "host"},
        {"sip:", "", ""},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input != nullptr ? c.input : "(none)");
        char user[512] = "x", host[512] = "x";
        osp_parse_header_user(c.input, user, sizeof(user));
        osp_parse_header_host(c.input, host, sizeof(host));
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(host, c.host);
    }
}

TEST_F(Helpers, ConvertAddresses) {
    const struct {
        const char *input;
        const char *inout;
        const char *outin;
    } cases[] = {
        {"10.0.0.1:5060", "[10.0.0.1]:5060", "10.0.0.1:5060"},
        {"10.0.0.1", "[10.0.0.1]", "10.0.0.1"},
        {"[10.0.0.1]:5060", "[10.0.0.1]:5060", "10.0.0.1:5060"},
        {"[10.0.0.1]", "[10.0.0.1]", "10.0.0.1"},
        {"gateway:5060", "gateway:5060", "gateway:5060"},
        {"gateway", "gateway", "gateway"},
        {"10.0.0.256", "10.0.0.256", "10.0.0.256"},
        {"10.0.0.1:", "[10.0.0.1]:", "10.0.0.1:"},
        {"[10.0.0.1", "[10.0.0.1", "10.0.0.1"},
        // IPv6 passes both ways unchanged, brackets and all.
        {"[2001:db8::1]:5060", "[2001:db8::1]:5060", "[2001:db8::1]:5060"},
        {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
        {"[gateway]:5060", "[gateway]:5060", "gateway:5060"},
        {"[::1]", "[::1]", "[::1]"},
        {"[::ffff:10.0.0.1]:5060", "[::ffff:10.0.0.1]:5060", "[::ffff:10.0.0.1]:5060"},
        {"", "", ""},
        {nullptr, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input != nullptr ? c.input : "(none)");
        char out[512] = "x";
        osp_convert_inout(c.input, out, sizeof(out));
        EXPECT_STREQ(out, c.inout);
        osp_convert_outin(c.input, out, sizeof(out));
        EXPECT_STREQ(out, c.outin);
    }
}

TEST_F(Helpers, LongInputsAndSmallBuffers) {
    // Inputs take part from their first 511 characters only.
    std::string user = k600 + ";npdi";
    char out[1024];
    int npdi = 0;
    osp_parse_userinfo(user.c_str(), out, sizeof(out), nullptr, 0, nullptr, 0, &npdi);
    EXPECT_EQ(std::string(out), k600.substr(0, 511));
    // ";npdi" starts at offset 600, past the part that is read.
    EXPECT_EQ(npdi, 0);
    std::string header = "<sip:" + k600 + "@10.0.0.1>";
    osp_parse_header_user(header.c_str(), out, sizeof(out));
    EXPECT_STREQ(out, ""); // the at sign lies beyond the 511 characters
    std::string host = "<sip:" + k600 + ">";
    osp_parse_header_host(host.c_str(), out, sizeof(out));
    // The opening "<sip:" uses 5 of the 511 characters, which leaves 506 digits.
    EXPECT_EQ(std::string(out), k600.substr(0, 511 - 5));
    std::string ip = "10.0.0.1:" + k600;
    osp_convert_inout(ip.c_str(), out, sizeof(out));
    EXPECT_EQ(std::string(out), "[10.0.0.1]:" + k600.substr(0, 511 - 9));
    std::string bracketed = "[10.0.0.1]:" + k600;
    osp_convert_outin(bracketed.c_str(), out, sizeof(out));
    // Here the brackets are part of the input, so the prefix uses 11 characters and 500 digits
    // remain.
    EXPECT_EQ(std::string(out), "10.0.0.1:" + k600.substr(0, 511 - 11));

    // Outputs are cut to their size minus one.
    char small[6] = "xxxxx";
    char tiny[4] = "xxx";
    osp_parse_userinfo("1234567;rn=123456789;cic=987654321", small, sizeof(small), tiny,
                       sizeof(tiny), nullptr, 0, nullptr);
    EXPECT_STREQ(small, "12345");
    EXPECT_STREQ(tiny, "123");
    osp_parse_header_user("sip:123456789@h", small, sizeof(small));
    EXPECT_STREQ(small, "12345");
    osp_parse_header_host("sip:1@hostname:5060", small, sizeof(small));
    EXPECT_STREQ(small, "hostn");
    osp_convert_inout("10.0.0.1:5060", small, sizeof(small));
    EXPECT_STREQ(small, "[10.0");
    osp_convert_outin("[10.0.0.1]:5060", small, sizeof(small));
    EXPECT_STREQ(small, "10.0.");
    osp_convert_outin("gateway", small, 0);
    EXPECT_STREQ(small, "10.0."); // size 0: untouched
    // A negative size also writes nothing: the text is still that of the last conversion that had
    // room.
    osp_convert_inout("gateway", small, -3);
    EXPECT_STREQ(small, "10.0.");
}

TEST_F(Helpers, Traces) {
    write_conf(R"(<settings><param name="debug-info" value="yes"/></settings>)");
    ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    // Capture starts after the configuration is loaded, so the exact list below holds no lines
    // from the load.
    qorix_test_log_capture(true);
    char user[512];
    osp_parse_userinfo("1001;npdi", user, sizeof(user), nullptr, 0, nullptr, 0, nullptr);
    osp_get_protocol(nullptr);
    // With no place given for npdi, the trace shows 0 although the text carries it. The -16 stands
    // for a null module name and is the number that the Protocol test expects to be named
    // "unknown".
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "osp_parse_userinfo: Start\n", "osp_parse_userinfo: user: '1001'\n",
                           "osp_parse_userinfo: rn: ''\n", "osp_parse_userinfo: cic: ''\n",
                           "osp_parse_userinfo: npdi: '0'\n", "osp_parse_userinfo: End\n",
                           "osp_get_protocol: Start\n", "osp_get_protocol: Module : '-16'\n",
                           "osp_get_protocol: End\n"}));
}

} // namespace
