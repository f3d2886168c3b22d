// Route building: the dial strings of each protocol, their cuts, and values that cannot change
// the structure of the variable block.
#include "dialstring.h"
#include "module_fixture.h"

namespace {

// Tests the text that is dialled, without any request: results are filled by hand and passed to
// the route builders. Several tests then read the text back with the host's dial string parser, so
// they check what the host would understand as well as the characters written.
class RouteTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Gives four protocols an endpoint. The others have none, which the T.38 case in
        // WorkedExamples relies on. The file must be written before it is loaded below.
        write_conf(R"(<settings>
          <param name="sip" module="sipep" profile="external"/>
          <param name="h323" module="h323ep" profile="default"/>
          <param name="iax" module="iaxep" profile="default"/>
          <param name="skype" module="skypeep" profile="default"/>
        </settings>)");
        // A fatal failure here makes GoogleTest skip the test body, which would have no endpoints
        // to work with.
        ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    }

    // Builds a result as a finished lookup would leave it. The reset comes first, since r starts
    // with undefined contents and the portability fields must be empty unless with_np() fills
    // them. The texts are copied without a length check, so they must fit their fields.
    static osp_results_t destination(OSPE_PROTOCOL_NAME protocol, const char *dest) {
        osp_results_t r;
        osp_reset_results(&r);
        r.protocol = protocol;
        r.supported = QORIX_TRUE;
        strcpy(r.calling, "4045551000");
        strcpy(r.called, "4045552000");
        strcpy(r.dest, dest);
        return r;
    }

    // Adds what becomes "rn=4045559999;cic=0288;npdi" in a SIP route. The network id NET7 appears
    // only if the options name a parameter for it.
    static void with_np(osp_results_t &r) {
        strcpy(r.nprn, "4045559999");
        strcpy(r.npcic, "0288");
        r.npdi = 1;
        strcpy(r.destnid, "NET7");
    }

    static std::string route(const osp_results_t &r, const osp_outbound_t &o,
                             size_t size = OSP_SIZE_ROUSTR) {
        // The vector starts as zeros, so the result is a valid empty string even if nothing is
        // written. A test can pass a smaller size to force a cut.
        std::vector<char> buffer(size);
        osp_create_route(&o, &r, buffer.data(), size);
        return buffer.data();
    }
};

// Filled by position, as is kAllOptions: a member added to or moved within osp_outbound_t shifts
// these values.
const osp_outbound_t kNoOptions = {nullptr, nullptr, nullptr, nullptr, QORIX_FALSE, nullptr};
const osp_outbound_t kAllOptions = {"networkid",     "nid",      "isup-oli=62",
                                    "transport=tcp", QORIX_TRUE, "198.51.100.5:5060"};

// SIP and H.323 put the number before the address, IAX puts the address first, and Skype leaves
// the address out. Only SIP uses the options: user-part parameters go to sip_invite_tel_params,
// Request-URI parameters to sip_invite_params, and the proxy follows the address. Parameters are
// joined by ';' and entries by ','.
TEST_F(RouteTest, WorkedExamples) {
    osp_results_t sip = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
    osp_results_t sip_np = sip;
    with_np(sip_np);
    // Left without with_np(), so its network id is empty. The parameter named in nid_only must
    // then vanish completely and not appear as "networkid=".
    osp_results_t sip_no_nid = sip;
    osp_results_t h323 = destination(OSPC_PROTNAME_Q931, "192.0.2.20:1720");
    with_np(h323);
    osp_outbound_t userphone = kNoOptions;
    userphone.userphone = QORIX_TRUE;
    osp_outbound_t nid_only = kNoOptions;
    nid_only.dniduserparam = "networkid";
    const struct {
        const char *name;
        osp_results_t results;
        osp_outbound_t outbound;
        const char *route;
    } cases[] = {
        {"1 SIP", sip, kNoOptions,
         "[origination_caller_id_number=4045551000]sipep/external/4045552000@192.0.2.10:5060"},
        {"2 SIP with every option", sip_np, kAllOptions,
         "[origination_caller_id_number=4045551000,sip_invite_tel_params=rn=4045559999;cic=0288;"
         "npdi;networkid=NET7;isup-oli=62,sip_invite_params=nid=NET7;transport=tcp;user=phone]"
         "sipep/external/4045552000@192.0.2.10:5060;qorix_path=sip:198.51.100.5:5060"},
        {"3 SIP with user=phone", sip, userphone,
         "[origination_caller_id_number=4045551000,sip_invite_params=user=phone]sipep/external/"
         "4045552000@192.0.2.10:5060"},
        {"4 network id parameter without a network id", sip_no_nid, nid_only,
         "[origination_caller_id_number=4045551000]sipep/external/4045552000@192.0.2.10:5060"},
        {"5 H.323 ignores the SIP options", h323, kAllOptions,
         "[origination_caller_id_number=4045551000]h323ep/default/4045552000@192.0.2.20:1720"},
        {"6 IAX", destination(OSPC_PROTNAME_IAX, "192.0.2.30:4569"), kAllOptions,
         "[origination_caller_id_number=4045551000]iaxep/default/192.0.2.30:4569/4045552000"},
        {"7 Skype", destination(OSPC_PROTNAME_SKYPE, "192.0.2.40"), kAllOptions,
         "[origination_caller_id_number=4045551000]skypeep/default/4045552000"},
        {"user-part parameters without Request-URI parameters", sip_np, nid_only,
         "[origination_caller_id_number=4045551000,sip_invite_tel_params=rn=4045559999;cic=0288;"
         "npdi;networkid=NET7]sipep/external/4045552000@192.0.2.10:5060"},
        {"a protocol without an endpoint format", destination(OSPC_PROTNAME_T38, "192.0.2.50"),
         kAllOptions, "[origination_caller_id_number=4045551000]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route(c.results, c.outbound), c.route);
    }
}

TEST_F(RouteTest, TheBlockKeepsItsClosingBracket) {
    osp_results_t r = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
    // Fills the number with 511 digits, more than the block can take.
    memset(r.calling, '5', 511);
    r.calling[511] = '\0';
    char block[512];
    osp_build_eachparam(&r, &kAllOptions, block, sizeof(block));
    std::string text = block;
    // The opening text takes 30 characters and the bracket one, so 480 of the 511 digits fit. The
    // bracket's place is reserved: a cut shortens the value in front of it.
    ASSERT_EQ(text.size(), 511u);
    EXPECT_EQ(text.back(), ']');
    EXPECT_EQ(text.substr(0, 30), "[origination_caller_id_number=");

    // A block and an endpoint text of 511 characters each: the lookup's buffer holds both.
    memset(r.called, '6', 511 - strlen("sipep/external/@192.0.2.10:5060"));
    // The fixed parts of the endpoint text take 31 characters, which leaves 480 for the number and
    // makes the text exactly 511 long.
    r.called[511 - strlen("sipep/external/@192.0.2.10:5060")] = '\0';
    std::string whole = route(r, kNoOptions);
    // 511 + 511 characters, so neither part was cut when they were joined.
    EXPECT_EQ(whole.size(), 1022u);
    EXPECT_EQ(whole.substr(whole.size() - 16), "@192.0.2.10:5060");
    // A buffer of 512 has room for the block and the terminating zero, so the route ends right
    // after the bracket.
    EXPECT_EQ(route(r, kNoOptions, 512), whole.substr(0, 511));
}

// A long calling number leaves less room for the SIP parameters: an entry whose name or '='
// does not fit is left out with its ',', one whose value does not fit is shortened. Every
// route can be read by the host.
TEST_F(RouteTest, ACutBlockCanAlwaysBeRead) {
    osp_outbound_t userphone = kNoOptions;
    userphone.userphone = QORIX_TRUE;
    const struct {
        size_t calling; // characters of the calling number
        const osp_outbound_t *outbound;
        // Up to 510 characters fit before the bracket. With 440 digits, 30 + 440 and the 23 of
        // ",sip_invite_tel_params=" make 493, so 17 are left: "rn=4045559999;cic". With 457 the
        // total is exactly 510 and the value is empty; with 458 the '=' no longer fits. With 403
        // digits, 8 characters are left for "user=phone", which becomes "user=pho".
        std::vector<std::pair<std::string, std::string>> after; // entries after the number
    } cases[] = {
        {440, &kNoOptions, {{"sip_invite_tel_params", "rn=4045559999;cic"}}},
        {457, &kNoOptions, {{"sip_invite_tel_params", ""}}}, // the '=' is the last to fit
        {458, &kNoOptions, {}},                              // the '=' would be cut
        {460, &kNoOptions, {}},
        {478, &kNoOptions, {}},
        {479, &kNoOptions, {}},
        {511, &kNoOptions, {}},
        {403,
         &userphone,
         {{"sip_invite_tel_params", "rn=4045559999;cic=0288;npdi"},
          {"sip_invite_params", "user=pho"}}},
        {420, &userphone, {{"sip_invite_tel_params", "rn=4045559999;cic=0288;npdi"}}},
    };
    for (const auto &c : cases) {
        // The two option sets are told apart by address, as the table stores pointers to them.
        SCOPED_TRACE(std::to_string(c.calling) + (c.outbound == &userphone ? " user=phone" : ""));
        osp_results_t r = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
        with_np(r);
        memset(r.calling, '5', c.calling);
        r.calling[c.calling] = '\0';
        const std::string text = route(r, *c.outbound);
        qorix_dialstring dial;
        std::string error;
        // Has to stop the test on failure, since dial is used below.
        ASSERT_TRUE(qorix_dialstring_parse(text.c_str(), &dial, &error)) << text << ": " << error;
        ASSERT_GE(dial.variables.size(), 1u);
        EXPECT_EQ(dial.variables[0].first, "origination_caller_id_number");
        // The number itself is cut at 480, the limit worked out in the test above, so 511 digits
        // come back as 480.
        EXPECT_EQ(dial.variables[0].second, std::string(std::min<size_t>(c.calling, 480), '5'));
        // Compares all entries after the number, so a leftover piece of a dropped one would show
        // up here.
        EXPECT_EQ(std::vector(dial.variables.begin() + 1, dial.variables.end()), c.after);
        EXPECT_EQ(dial.rest, "4045552000@192.0.2.10:5060");
        // Index 510 is the last character of a 512 byte block. The endpoint checked above
        // therefore starts after a complete block.
        EXPECT_LE(text.find(']'), 510u);
    }
    // The cut through a name, as the host would have refused it, and the calling number of 511
    // characters, cut as before.
    osp_results_t r = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
    with_np(r);
    // 30 + 470 leaves 10 characters, too few for the 23 of the parameter's name with ',' and '='.
    // The portability data is left out although it is set.
    memset(r.calling, '5', 470);
    r.calling[470] = '\0';
    EXPECT_EQ(route(r, kNoOptions), "[origination_caller_id_number=" + std::string(470, '5') +
                                        "]sipep/external/4045552000@192.0.2.10:5060");
    memset(r.calling, '5', 511);
    r.calling[511] = '\0';
    EXPECT_EQ(route(r, kNoOptions), "[origination_caller_id_number=" + std::string(480, '5') +
                                        "]sipep/external/4045552000@192.0.2.10:5060");
}

// The called number and the destination come from the server: characters that would end or
// split a part of the endpoint text are escaped as a SIP URI escapes them, and the host's bridge
// reads them back. Numbers and user-part parameters pass as they are.
TEST_F(RouteTest, EndpointPartsAreEscaped) {
    const struct {
        OSPE_PROTOCOL_NAME protocol;
        const char *called;
        const char *dest;
        // The set of escaped characters depends on the part. In a SIP number ':' becomes %3A, but
        // it stays in an H.323 number and in the address, where it precedes the port. A '%'
        // becomes %25, so that text which looks like an escape already is read back unchanged.
        const char *endpoint;
        // For SIP and H.323 this is the part after the '@', with its escapes undone. For IAX and
        // Skype it is the whole rest of the dial string, still escaped.
        const char *address; // as the bridge reads it
    } cases[] = {
        {OSPC_PROTNAME_SIP, "4045552000@203.0.113.9;x=", "192.0.2.10:5060",
         "sipep/external/4045552000%40203.0.113.9;x=@192.0.2.10:5060", "192.0.2.10:5060"},
        {OSPC_PROTNAME_SIP, "+1-404.555*2000#;npdi;rn=+14045559999", "192.0.2.10:5060",
         "sipep/external/+1-404.555*2000#;npdi;rn=+14045559999@192.0.2.10:5060", "192.0.2.10:5060"},
        {OSPC_PROTNAME_SIP, "a b/c:d<e>\"f%g\t\x7f\xc3\xa9", "[2001:db8::1]:5060",
         "sipep/external/a%20b%2Fc%3Ad%3Ce%3E%22f%25g%09%7F%C3%A9@[2001:db8::1]:5060",
         "[2001:db8::1]:5060"},
        {OSPC_PROTNAME_SIP, "4045552000", "192.0.2.10:5060/x@y z",
         "sipep/external/4045552000@192.0.2.10:5060%2Fx%40y%20z", "192.0.2.10:5060/x@y z"},
        {OSPC_PROTNAME_Q931, "4045552000@evil:1 x", "192.0.2.20:1720",
         "h323ep/default/4045552000%40evil:1%20x@192.0.2.20:1720", "192.0.2.20:1720"},
        {OSPC_PROTNAME_IAX, "1/2@3", "192.0.2.30:4569", "iaxep/default/192.0.2.30:4569/1%2F2%403",
         "192.0.2.30:4569/1%2F2%403"},
        {OSPC_PROTNAME_SKYPE, "echo 123/x", "192.0.2.40", "skypeep/default/echo%20123%2Fx",
         "echo%20123%2Fx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.called);
        osp_results_t r = destination(c.protocol, c.dest);
        strcpy(r.called, c.called);
        char endpoint[512];
        // The endpoint text is built alone first, for an exact comparison; the complete route is
        // built below for the parser.
        osp_build_endpoint(&r, &kNoOptions, endpoint, sizeof(endpoint));
        EXPECT_STREQ(endpoint, c.endpoint);

        qorix_dialstring dial;
        std::string error, number, address;
        const std::string text = route(r, kNoOptions);
        ASSERT_TRUE(qorix_dialstring_parse(text.c_str(), &dial, &error)) << text << ": " << error;
        qorix_dialstring_target(dial, &number, &address);
        // The round trip: whatever was escaped, the bridge must get the called number exactly as
        // the server sent it.
        EXPECT_EQ(number, c.called);
        EXPECT_EQ(address, c.address);
    }

    // A cut falls between escapes, never inside one.
    osp_results_t r = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
    // Each '@' grows to three characters, so 200 of them need 600, more than the buffer holds.
    memset(r.called, '@', 200);
    r.called[200] = '\0';
    char endpoint[512];
    osp_build_endpoint(&r, &kNoOptions, endpoint, sizeof(endpoint));
    std::string expected = "sipep/external/";
    for (int i = 0; i < 165; i++) {
        expected += "%40";
    }
    // 15 for the prefix, 495 for 165 escapes and one for the separator make 511. The address finds
    // no room left.
    EXPECT_EQ(endpoint, expected + "@"); // 166 would need 513 characters
}

// Words are accepted in any of the letter cases listed, and so is a number other than zero. A
// number followed by letters, such as "12abc", is not a number and counts as false, like unknown
// words, an empty value and an absent one.
TEST_F(RouteTest, UserPhoneTruthWords) {
    const struct {
        const char *value;
        bool userphone;
    } cases[] = {{"ON", true}, {"Allow", true},  {"7", true}, {"yes", true},    {"no", false},
                 {"0", false}, {"maybe", false}, {"", false}, {nullptr, false}, {"12abc", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        TestCall call;
        // A null entry leaves the variable unset, which is a different input from the empty string
        // also in the table.
        if (c.value != nullptr) {
            call.set("osp_user_phone", c.value);
        }
        call.set("osp_outbound_proxy", "198.51.100.5");
        osp_outbound_t o;
        osp_get_outbound(call.channel, &o);
        EXPECT_EQ(o.userphone != 0, c.userphone);
        // The proxy is set in each case to show that the truth word does not affect the other
        // options. An option that was not set is a null pointer, not an empty string.
        EXPECT_STREQ(o.outproxy, "198.51.100.5");
        EXPECT_EQ(o.dniduserparam, nullptr);
    }
}

// Values come from the OSP answer and the dialplan: none may end the block or add a variable
// to the outgoing leg.
TEST_F(RouteTest, ValuesCannotChangeTheBlock) {
    const struct {
        const char *name;
        const char *calling;
        const char *outuserparam;
        // What the parser must return: the values as they were given, with the escaping undone.
        std::vector<std::pair<std::string, std::string>> variables;
    } cases[] = {
        {"a comma in the calling number",
         "1001,injected=yes",
         nullptr,
         {{"origination_caller_id_number", "1001,injected=yes"}}},
        {"a bracket in the calling number",
         "1001]sipep/evil/1@x",
         nullptr,
         {{"origination_caller_id_number", "1001]sipep/evil/1@x"}}},
        {"a trailing backslash", "1001\\", nullptr, {{"origination_caller_id_number", "1001\\"}}},
        {"a parameter with a comma",
         "1001",
         "x=1,origination_caller_id_number=666",
         {{"origination_caller_id_number", "1001"},
          {"sip_invite_tel_params", "x=1,origination_caller_id_number=666"}}},
        {"a parameter with brackets",
         "1001",
         "[a]=b",
         {{"origination_caller_id_number", "1001"}, {"sip_invite_tel_params", "[a]=b"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        osp_results_t r = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
        strcpy(r.calling, c.calling);
        osp_outbound_t o = kNoOptions;
        o.outuserparam = c.outuserparam;
        std::string text = route(r, o);
        qorix_dialstring dial;
        std::string error;
        ASSERT_TRUE(qorix_dialstring_parse(text.c_str(), &dial, &error)) << text << ": " << error;
        // The whole list is compared, so a value that split into a second variable would fail even
        // if the first one were right.
        EXPECT_EQ(dial.variables, c.variables) << text;
        // Module, profile and rest show where the block ended. If the bracket in
        // "1001]sipep/evil/1@x" closed it, the endpoint would be read from the number instead.
        EXPECT_EQ(dial.module, "sipep");
        EXPECT_EQ(dial.profile, "external");
        EXPECT_EQ(dial.rest, "4045552000@192.0.2.10:5060");
    }

    // A cut through an escape drops the lone backslash rather than escaping the "]".
    osp_results_t r = destination(OSPC_PROTNAME_SIP, "192.0.2.10:5060");
    std::string calling(479, '1');
    // The comma is written as a backslash and a comma. After 479 digits one of the 480 places is
    // left, enough for the backslash but not for the pair.
    calling += ",";
    strcpy(r.calling, calling.c_str());
    char block[512];
    osp_build_eachparam(&r, &kNoOptions, block, sizeof(block));
    // osp_build_eachparam writes only the block, so an endpoint is added to give the parser a
    // complete dial string.
    std::string text = std::string(block) + "sipep/external/1@h";
    qorix_dialstring dial;
    std::string error;
    ASSERT_TRUE(qorix_dialstring_parse(text.c_str(), &dial, &error)) << error;
    ASSERT_EQ(dial.variables.size(), 1u);
    // The escaped comma is gone as a whole. A backslash left before the bracket would have hidden
    // the end of the block from the parser.
    EXPECT_EQ(dial.variables[0].second, std::string(479, '1'));
}

} // namespace
