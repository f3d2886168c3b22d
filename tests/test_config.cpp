// Reading osp.conf: settings, profiles, their defaults, bounds, warnings and failure stops.
#include <algorithm>
#include <functional>

#include "module_fixture.h"

namespace {

// The one parameter a profile must have to be kept: without a service point the profile is dropped
// with a warning. It is the default body of profile(), so a case that passes its own parameters
// has to prepend kSp itself if the profile is to survive.
const char kSp[] = R"(<param name="service-point-url" value="file:routes.xml"/>)";

// Both arguments are pasted in unescaped. The name must therefore hold no quote, ampersand or
// angle bracket, while params may be any run of elements, or empty to get a profile that will be
// dropped.
std::string profile(const std::string &name, const std::string &params = kSp) {
    return "<profile name=\"" + name + "\">" + params + "</profile>";
}

// Writes both attributes even when a value is empty, so cases about a missing name or value, and
// endpoint settings with module and profile attributes, spell out their XML by hand.
std::string param(const std::string &name, const std::string &value) {
    return "<param name=\"" + name + "\" value=\"" + value + "\"/>";
}

// One row of the Cases table. The conf text has no root element of its own, as in the row with an
// empty string that still loads, so write_conf has to supply the root around it.
struct ConfigCase {
    const char *name;
    std::string conf;
    // The complete list of warning lines in the order they are logged, newlines included. It is
    // compared as a whole, so an empty list asserts that the load was silent.
    std::vector<std::string> warnings;
    // Runs after the load and reads the module's globals. The return type is void because ASSERT_*
    // macros need a void function; a failed ASSERT_* leaves only this callback, and the loop goes
    // on with the next row.
    std::function<void()> check;
};

// Adds nothing to the fixture and only names the suite. The tests call osp_load_config directly
// instead of loading the whole module, which is why a profile's provider is still invalid when
// they look at it.
class ConfigTest : public ModuleTest {};

TEST_F(ConfigTest, Cases) {
    const std::vector<ConfigCase> cases = {
        {"defaults",
         "<profiles>" + profile("a") + "</profiles>",
         {},
         [] {
             EXPECT_FALSE(osp_global.debug);
             EXPECT_EQ(osp_global.loglevel, QORIX_LOG_DEBUG);
             EXPECT_FALSE(osp_global.hardware);
             EXPECT_FALSE(osp_global.collapse);
             EXPECT_EQ(osp_global.protocol, OSPC_PROTNAME_SIP);
             EXPECT_FALSE(osp_is_shutdown());
             for (const auto &e : osp_global.endpoint) {
                 EXPECT_EQ(e.module, nullptr);
                 EXPECT_EQ(e.profile, nullptr);
             }
             EXPECT_STREQ(osp_keys.privatekey, "");
             EXPECT_STREQ(osp_keys.localcert, "");
             EXPECT_STREQ(osp_keys.cacert, "");
             ASSERT_NE(osp_profiles, nullptr);
             const osp_profile_t &p = *osp_profiles;
             EXPECT_STREQ(p.name, "a");
             EXPECT_EQ(p.spnumber, 1);
             EXPECT_STREQ(p.spurl[0], "file:routes.xml");
             EXPECT_EQ(p.deviceip, nullptr);
             EXPECT_EQ(p.lifetime, 300);
             EXPECT_EQ(p.maxconnect, 20);
             EXPECT_EQ(p.persistence, 60);
             EXPECT_EQ(p.retrydelay, 0);
             EXPECT_EQ(p.retrylimit, 2);
             EXPECT_EQ(p.timeout, 10000);
             EXPECT_EQ(p.workmode, OSP_MODE_DIRECT);
             EXPECT_EQ(p.srvtype, OSP_SRV_VOICE);
             EXPECT_EQ(p.maxdest, 12);
             EXPECT_EQ(p.provider, OSPC_INVALID_HANDLE);
             EXPECT_EQ(p.next, nullptr);
         }},
        {"empty document", "", {}, [] { EXPECT_EQ(osp_profiles, nullptr); }},
        {"params without name or value are skipped silently",
         R"(<settings><param value="yes"/><param name="" value="yes"/></settings>)"
         "<profiles>" +
             profile("a", std::string(kSp) + R"(<param value="5"/><param name="max-destinations"/>)"
                                             R"(<param name="max-destinations" value=""/>)") +
             "</profiles>",
         {},
         [] {
             EXPECT_FALSE(osp_global.debug);
             ASSERT_NE(osp_profiles, nullptr);
             EXPECT_EQ(osp_profiles->maxdest, 12);
         }},
        {"truth words",
         "<settings>" + param("crypto-hardware", "ALLOW") + "</settings>",
         {},
         [] { EXPECT_TRUE(osp_global.hardware); }},
        {"an empty truth value leaves the setting",
         "<settings>" + param("crypto-hardware", "on") + param("crypto-hardware", "") +
             "</settings>",
         {},
         [] { EXPECT_TRUE(osp_global.hardware); }},
        {"names ignore case",
         "<settings>" + param("Crypto-HARDWARE", "T") + "</settings><profiles>" +
             profile("a", param("SERVICE-POINT-URL", "file:x") + param("Max-Destinations", "3")) +
             "</profiles>",
         {},
         [] {
             EXPECT_TRUE(osp_global.hardware);
             ASSERT_NE(osp_profiles, nullptr);
             EXPECT_EQ(osp_profiles->maxdest, 3);
         }},
        {"an unknown level word keeps the previous level without a message",
         "<settings>" + param("log-level", "error") + param("log-level", "verbose") +
             param("log-level", "") + "</settings>",
         {},
         [] { EXPECT_EQ(osp_global.loglevel, QORIX_LOG_ERROR); }},
        {"an unsupported protocol keeps SIP",
         "<settings>" + param("default-protocol", "xmpp") + param("default-protocol", "") +
             "</settings>",
         {"osp_load_config: Unsupported protocol 'xmpp'\n"},
         [] { EXPECT_EQ(osp_global.protocol, OSPC_PROTNAME_SIP); }},
        {"endpoint halves",
         R"(<settings><param name="sip" module="sipep"/><param name="SIP" profile="external"/>)"
         R"(<param name="h323" module="h323ep" profile="gw"/><param name="iax" profile="only"/>)"
         R"(<param name="skype" module="skypeep" profile="default" value="ignored"/></settings>)",
         {},
         [] {
             const osp_endpoint_t *e = osp_global.endpoint;
             EXPECT_STREQ(e[OSPC_PROTNAME_SIP].module, "sipep");
             EXPECT_STREQ(e[OSPC_PROTNAME_SIP].profile, "external");
             EXPECT_STREQ(e[OSPC_PROTNAME_Q931].module, "h323ep");
             EXPECT_STREQ(e[OSPC_PROTNAME_Q931].profile, "gw");
             EXPECT_EQ(e[OSPC_PROTNAME_IAX].module, nullptr);
             EXPECT_STREQ(e[OSPC_PROTNAME_IAX].profile, "only");
             EXPECT_STREQ(e[OSPC_PROTNAME_SKYPE].module, "skypeep");
             EXPECT_STREQ(e[OSPC_PROTNAME_SKYPE].profile, "default");
             for (int i : {2, 4, 5, 7, 8, 9}) {
                 EXPECT_EQ(e[i].module, nullptr) << i;
                 EXPECT_EQ(e[i].profile, nullptr) << i;
             }
         }},
        {"key material",
         "<settings>" + param("private-key", "a2V5") + param("local-cert", "Y2VydA==") +
             param("ca-cert", "Y2E=") + param("ca-cert", "") + "</settings>",
         {},
         [] {
             EXPECT_STREQ(osp_keys.privatekey, "a2V5");
             EXPECT_STREQ(osp_keys.localcert, "Y2VydA==");
             EXPECT_STREQ(osp_keys.cacert, "Y2E=");
         }},
        {"unknown setting and profile parameter",
         "<settings>" + param("colour", "blue") + "</settings><profiles>" +
             profile("a", std::string(kSp) + param("flavour", "x")) + "</profiles>",
         {"osp_load_config: Unknown parameter 'colour'\n",
          "osp_load_config: Unknown parameter 'flavour'\n"},
         [] { EXPECT_EQ(profile_names(), std::vector<std::string>{"a"}); }},
        {"a profile without a name is default, a later DEFAULT is a duplicate",
         "<profiles><profile>" + std::string(kSp) + "</profile>" + profile("DEFAULT") +
             "</profiles>",
         {"osp_load_config: Ignored duplicate profile 'DEFAULT'\n"},
         [] { EXPECT_EQ(profile_names(), std::vector<std::string>{"default"}); }},
        {"a dropped profile does not block a later one of its name",
         "<profiles>" + profile("a", param("flavour", "x")) + profile("A") + "</profiles>",
         {"osp_load_config: Unknown parameter 'flavour'\n",
          "osp_load_config: Without service point URI in profile 'a'\n"},
         [] { EXPECT_EQ(profile_names(), std::vector<std::string>{"A"}); }},
        {"profiles are listed in reverse order",
         "<profiles>" + profile("A") + profile("B") + profile("C") + "</profiles>",
         {},
         [] {
             EXPECT_EQ(profile_names(), (std::vector<std::string>{"C", "B", "A"}));
         }},
        {"the ninth service point is ignored",
         [] {
             std::string sps;
             for (int i = 1; i <= 10; i++) {
                 sps += param("service-point-url", "http://sp" + std::to_string(i) + "/");
             }
             return "<profiles>" + profile("a", sps) + "</profiles>";
         }(),
         {"osp_load_config: Ignored service point 'http://sp9/'\n",
          "osp_load_config: Ignored service point 'http://sp10/'\n"},
         [] {
             ASSERT_NE(osp_profiles, nullptr);
             ASSERT_EQ(osp_profiles->spnumber, 8);
             for (int i = 0; i < 8; i++) {
                 EXPECT_EQ(osp_profiles->spurl[i], "http://sp" + std::to_string(i + 1) + "/");
             }
         }},
        {"work mode and service type words",
         "<profiles>" +
             profile("a", std::string(kSp) + param("work-mode", "INDIRECT") +
                              param("service-type", "NPQuery")) +
             profile("b", std::string(kSp) + param("work-mode", "sideways") +
                              param("service-type", "cnamquery") + param("service-type", "fax")) +
             "</profiles>",
         {"osp_load_config: Unknown work mode 'sideways'\n",
          "osp_load_config: Unsupported service type 'cnamquery'\n",
          "osp_load_config: Unknown service type 'fax'\n"},
         [] {
             osp_profile_t *a = nullptr, *b = nullptr;
             ASSERT_EQ(osp_find_profile("a", &a), QORIX_STATUS_SUCCESS);
             ASSERT_EQ(osp_find_profile("b", &b), QORIX_STATUS_SUCCESS);
             EXPECT_EQ(a->workmode, OSP_MODE_INDIRECT);
             EXPECT_EQ(a->srvtype, OSP_SRV_NPQUERY);
             EXPECT_EQ(b->workmode, OSP_MODE_DIRECT);
             EXPECT_EQ(b->srvtype, OSP_SRV_VOICE);
         }},
        {"device-ip and later parameters override earlier ones",
         "<profiles>" +
             profile("a", std::string(kSp) + param("device-ip", "10.0.0.1") +
                              param("device-ip", "10.0.0.2:5060") + param("http-timeout", "500") +
                              param("http-timeout", "900")) +
             "</profiles>",
         {},
         [] {
             ASSERT_NE(osp_profiles, nullptr);
             EXPECT_STREQ(osp_profiles->deviceip, "10.0.0.2:5060");
             EXPECT_EQ(osp_profiles->timeout, 900);
         }},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        write_conf(c.conf);
        ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
        EXPECT_EQ(lines(QORIX_LOG_WARNING), c.warnings);
        EXPECT_TRUE(lines(QORIX_LOG_ERROR).empty());
        c.check();
    }
}

// Words are matched without regard to case. A number is true if it is not zero, negatives
// included, but only if the whole text is the number: "-3" is true, while "12abc" and "00" are
// false.
TEST_F(ConfigTest, DebugInfoTruthWords) {
    const struct {
        const char *value;
        bool expected;
    } cases[] = {
        {"yes", true},    {"ON", true},    {"true", true}, {"T", true},      {"enabled", true},
        {"active", true}, {"ALLOW", true}, {"1", true},    {"-3", true},     {"12abc", false},
        {"0", false},     {"no", false},   {"off", false}, {"maybe", false}, {"00", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        restart();
        write_conf("<settings>" + param("debug-info", c.value) + "</settings>");
        ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
        // Only the truth of the flag is checked here, not the number stored. Since debug is off by
        // default, a false row shows that the word did not switch it on.
        EXPECT_EQ(osp_global.debug != 0, c.expected);
    }
}

// An unknown level word leaves no message, so the resulting level is the only evidence in the
// first loop. An unsupported protocol does warn, so the second loop also checks that nothing was
// logged.
TEST_F(ConfigTest, LevelAndProtocolWords) {
    const struct {
        const char *word;
        qorix_log_level_t level;
    } levels[] = {{"console", QORIX_LOG_CONSOLE}, {"ALERT", QORIX_LOG_ALERT},
                  {"crit", QORIX_LOG_CRIT},       {"error", QORIX_LOG_ERROR},
                  {"Warning", QORIX_LOG_WARNING}, {"notice", QORIX_LOG_NOTICE},
                  {"info", QORIX_LOG_INFO},       {"debug", QORIX_LOG_DEBUG}};
    for (const auto &c : levels) {
        SCOPED_TRACE(c.word);
        restart();
        write_conf("<settings>" + param("log-level", c.word) + "</settings>");
        ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
        EXPECT_EQ(osp_global.loglevel, c.level);
    }
    const struct {
        const char *word;
        // The word "h323" maps to the toolkit's Q931 name; the other three words have names that
        // match.
        OSPE_PROTOCOL_NAME protocol;
    } protocols[] = {{"sip", OSPC_PROTNAME_SIP},
                     {"H323", OSPC_PROTNAME_Q931},
                     {"iax", OSPC_PROTNAME_IAX},
                     {"Skype", OSPC_PROTNAME_SKYPE}};
    for (const auto &c : protocols) {
        SCOPED_TRACE(c.word);
        restart();
        write_conf("<settings>" + param("default-protocol", c.word) + "</settings>");
        ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
        EXPECT_EQ(osp_global.protocol, c.protocol);
        EXPECT_TRUE(lines(QORIX_LOG_WARNING).empty());
    }
}

// Every number parameter at and beyond its bounds.
TEST_F(ConfigTest, NumberBounds) {
    // Takes the parameter name and then the two bounds, in the order the snprintf below passes
    // them. For http-timeout it gives "osp_load_config: http-timeout must be between 200 and
    // 60000".
    const char *must_be_between = "osp_load_config: %s must be between %d and %d\n";
    const struct {
        const char *param;
        // A pointer to member lets one loop read a different field of the profile for each row. It
        // has the same type as the field in osp_params, so the two tables can be compared at the
        // end.
        int osp_profile_t::*field;
        int def, min, max;
        // Selects both the extra values to try and the message expected on refusal. For rows
        // without a range, min and max are simply the limits of int.
        bool ranged;
    } params[] = {
        {"http-max-connections", &osp_profile_t::maxconnect, 20, 1, 1000, true},
        {"http-retry-delay", &osp_profile_t::retrydelay, 0, 0, 10, true},
        {"http-retry-limit", &osp_profile_t::retrylimit, 2, 0, 100, true},
        {"http-timeout", &osp_profile_t::timeout, 10000, 200, 60000, true},
        {"max-destinations", &osp_profile_t::maxdest, 12, 1, 12, true},
        {"ssl-lifetime", &osp_profile_t::lifetime, 300, INT_MIN, INT_MAX, false},
        {"http-persistence", &osp_profile_t::persistence, 60, INT_MIN, INT_MAX, false},
    };
    for (const auto &p : params) {
        // The value member matters only if accepted is true; for a refused text the loop expects
        // the row's default instead.
        struct Value {
            std::string text;
            bool accepted;
            int value;
        };
        std::vector<Value> values = {
            {std::to_string(p.min), true, p.min},
            {std::to_string(p.max), true, p.max},
            {"abc", false, 0},
            {"", false, 0}, // skipped before it is read: no message
        };
        // Both bounds are inclusive. For http-timeout, 199 and 60001 are refused, while " +200xyz"
        // is taken as 200: leading space, a plus sign and trailing text are allowed. Only ranged
        // rows may compute min - 1 and max + 1, which would overflow int at INT_MIN and INT_MAX.
        if (p.ranged) {
            values.push_back({std::to_string(p.min - 1), false, 0});
            values.push_back({std::to_string(p.max + 1), false, 0});
            values.push_back({" +" + std::to_string(p.min) + "xyz", true, p.min});
        } else {
            // With no range, what can be refused is text without digits or a number that does not
            // fit an int, such as 99999999999. Negative numbers and trailing words are accepted,
            // so "  42 seconds" gives 42.
            values.push_back({"-1", true, -1});
            values.push_back({"99999999999", false, 0});
            values.push_back({"  42 seconds", true, 42});
        }
        for (const auto &v : values) {
            SCOPED_TRACE(std::string(p.param) + "=" + v.text);
            restart();
            write_conf("<profiles>" + profile("a", std::string(kSp) + param(p.param, v.text)) +
                       "</profiles>");
            ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
            ASSERT_NE(osp_profiles, nullptr);
            // A refused value leaves the default, as nothing set the field before. For
            // max-destinations the upper bound 12 equals the default, so in that run the empty
            // warning list is what shows acceptance.
            EXPECT_EQ(osp_profiles->*p.field, v.accepted ? v.value : p.def);
            std::vector<std::string> expected;
            // Ranged parameters give the range message even for "abc"; the others say "must be a
            // number" even when the text is a number that is too big. An empty text is skipped and
            // expects no line at all.
            if (!v.accepted && !v.text.empty()) {
                char line[200];
                if (p.ranged) {
                    snprintf(line, sizeof(line), must_be_between, p.param, p.min, p.max);
                } else {
                    snprintf(line, sizeof(line), "osp_load_config: %s must be a number\n", p.param);
                }
                expected.push_back(line);
            }
            EXPECT_EQ(lines(QORIX_LOG_WARNING), expected);
        }
    }
    // Every number row of the module's table is in the table above.
    size_t numbers = 0;
    // A non-null field marks a number parameter in the module's table. The name is streamed so
    // that a failure tells which parameter has no row above.
    for (size_t i = 0; i < osp_param_count; i++) {
        if (osp_params[i].field != nullptr) {
            numbers++;
            // The lambda takes const auto & because the row type of params has no name to write.
            EXPECT_TRUE(std::any_of(std::begin(params), std::end(params), [&](const auto &p) {
                return p.field == osp_params[i].field;
            })) << osp_params[i].name;
        }
    }
    // Together with the search above this ties the tables both ways: a number parameter added to
    // the module needs a row here, and a row listed twice or left over breaks the count.
    EXPECT_EQ(numbers, std::size(params));
}

TEST_F(ConfigTest, TracesOnlyAfterDebugIsOn) {
    write_conf("<settings>" + param("crypto-hardware", "yes") + param("debug-info", "yes") +
               param("log-level", "info") + R"(<param name="sip" module="sipep"/>)" +
               param("private-key", "c2VjcmV0LWtleS10ZXh0") + "</settings><profiles>" +
               profile("a", std::string(kSp) + param("http-timeout", "199")) + "</profiles>");
    ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    const std::vector<std::string> expected = {
        "osp_load_config: log-level: '6'\n",
        "osp_load_config: SIP: 'sipep/'\n",
        "osp_load_config: private-key: '20 characters'\n",
        "osp_load_config: Parsing profile 'a'\n",
        "osp_find_profile: Start\n",
        "osp_find_profile: Unable to find profile 'a'\n",
        "osp_find_profile: End\n",
        "osp_load_config: service-point-url[0]: 'file:routes.xml'\n",
        "osp_load_config: http-timeout: '10000'\n",
        "osp_load_config: End\n",
    };
    EXPECT_EQ(lines(QORIX_LOG_INFO), expected);
    // The trace of debug-info itself is written at the level in force before log-level.
    EXPECT_EQ(lines(QORIX_LOG_DEBUG),
              std::vector<std::string>{"osp_load_config: debug-info: '1'\n"});
    EXPECT_EQ(
        lines(QORIX_LOG_WARNING),
        std::vector<std::string>{"osp_load_config: http-timeout must be between 200 and 60000\n"});
}

// The trace of every parameter once debug-info is on, in the document's order: what it took,
// or what it kept when the value was refused.
TEST_F(ConfigTest, EveryParameterTraces) {
    const std::string iax = std::to_string(OSPC_PROTNAME_IAX);
    const struct {
        std::string param;
        std::string trace;
    } settings[] =
        {
            {param("crypto-hardware", "yes"), "crypto-hardware: '1'"},
            {param("collapse-repeats", "yes"), "collapse-repeats: '1'"},
            {param("default-protocol", "iax"), "default-protocol: '" + iax + "'"},
            {param("default-protocol", "xmpp"), "default-protocol: '" + iax + "'"},
            {R"(<param name="sip" module="s" profile="t"/>)", "SIP: 's/t'"},
            {R"(<param name="h323" module="h" profile="g"/>)", "H.323: 'h/g'"},
            {R"(<param name="iax" profile="i"/>)", "IAX: '/i'"},
            {R"(<param name="skype" module="k"/>)", "SKYPE: 'k/'"},
            {param("private-key", "a2V5"), "private-key: '4 characters'"},
            {param("local-cert", "Y2VydA=="), "local-cert: '8 characters'"},
            {param("ca-cert", ""), "ca-cert: '0 characters'"},
        },
      params[] = {
          {param("service-point-url", "http://u:pw@sp/"),
           "service-point-url[1]: 'http://u:***@sp/'"},
          {param("device-ip", "10.0.0.1"), "device-ip: '10.0.0.1'"},
          {param("ssl-lifetime", "-5"), "ssl-lifetime: '-5'"},
          {param("http-max-connections", "7"), "http-max-connections: '7'"},
          {param("http-persistence", "abc"), "http-persistence: '60'"},
          {param("http-retry-delay", "11"), "http-retry-delay: '0'"},
          {param("http-retry-limit", "4"), "http-retry-limit: '4'"},
          {param("http-timeout", "300"), "http-timeout: '300'"},
          {param("work-mode", "indirect"), "work-mode: '1'"},
          {param("work-mode", "sideways"), "work-mode: '1'"},
          {param("service-type", "npquery"), "service-type: '1'"},
          {param("service-type", "fax"), "service-type: '1'"},
          {param("max-destinations", "3"), "max-destinations: '3'"},
      };
    std::string conf = "<settings>" + param("debug-info", "yes") + param("log-level", "info");
    std::vector<std::string> expected = {"osp_load_config: log-level: '6'\n"};
    for (const auto &s : settings) {
        conf += s.param;
        expected.push_back("osp_load_config: " + s.trace + "\n");
    }
    conf += "</settings><profiles><profile name=\"a\">" + std::string(kSp);
    for (const char *line :
         {"osp_load_config: Parsing profile 'a'\n", "osp_find_profile: Start\n",
          "osp_find_profile: Unable to find profile 'a'\n", "osp_find_profile: End\n",
          "osp_load_config: service-point-url[0]: 'file:routes.xml'\n"}) {
        expected.push_back(line);
    }
    for (const auto &p : params) {
        conf += p.param;
        expected.push_back("osp_load_config: " + p.trace + "\n");
    }
    conf += "</profile></profiles>";
    expected.push_back("osp_load_config: End\n");
    write_conf(conf);
    ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(lines(QORIX_LOG_INFO), expected);
    EXPECT_EQ(
        lines(QORIX_LOG_WARNING),
        (std::vector<std::string>{"osp_load_config: Unsupported protocol 'xmpp'\n",
                                  "osp_load_config: http-persistence must be a number\n",
                                  "osp_load_config: http-retry-delay must be between 0 and 10\n",
                                  "osp_load_config: Unknown work mode 'sideways'\n",
                                  "osp_load_config: Unknown service type 'fax'\n"}));
}

// Two error lines are expected in each row: first the host's reason, then the module's own
// message. In the malformed row the wrong closing tag stands on the third line, hence
// "osp.conf:3".
TEST_F(ConfigTest, DocumentThatCannotBeOpened) {
    const struct {
        const char *name;
        const char *file; // nullptr: no osp.conf at all
        const char *host_error;
    } cases[] = {
        {"missing", nullptr, "osp.conf: No such file or directory"},
        {"malformed", "<configuration name=\"osp.conf\">\n<settings>\n</profiles>\n",
         "osp.conf:3: mismatched tag"},
        {"truncated", "<configuration name=\"osp.conf\"><settings>",
         "osp.conf:1: no element found"},
        {"binary", "\x01\x02\x03garbage", "osp.conf:1: not well-formed"},
        {"wrong root", "<configuration name=\"other.conf\"/>", "expected <configuration"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.file != nullptr) {
            write_file("osp.conf", c.file);
        }
        osp_global.loglevel = QORIX_LOG_NOTICE; // untouched by a failed read
        EXPECT_EQ(osp_load_config(pool_), QORIX_STATUS_FALSE);
        // The default level is QORIX_LOG_DEBUG, so a load that applied its defaults before opening
        // the document would show up here.
        EXPECT_EQ(osp_global.loglevel, QORIX_LOG_NOTICE);
        auto errors = lines(QORIX_LOG_ERROR);
        // This has to be an ASSERT, as both lines are indexed below.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_NE(errors[0].find(c.host_error), std::string::npos) << errors[0];
        EXPECT_EQ(errors[1],
                  "osp_load_config: Failed to open OSP module configuration file 'osp.conf'\n");
    }
}

// Drives each counted pool allocation of a load to fail in turn, until a load succeeds.
TEST_F(ConfigTest, MemoryFailureStops) {
    // Needs fifteen copies: eight for the two halves of four endpoints, three for the key
    // material, and four for the profile itself, its name, its service point and its device IP.
    const std::string conf =
        R"(<settings><param name="sip" module="a" profile="b"/><param name="h323" module="c" profile="d"/>)"
        R"(<param name="iax" module="e" profile="f"/><param name="skype" module="g" profile="h"/>)" +
        param("private-key", "a2V5") + param("local-cert", "Y2VydA==") + param("ca-cert", "Y2E=") +
        "</settings><profiles>" + profile("p", std::string(kSp) + param("device-ip", "10.0.0.1")) +
        "</profiles>";
    // Listed in the order in which the load allocates, so a failure at allocation n is expected to
    // log entry n - 1. Moving or adding a copy in the module means changing this list at the same
    // place.
    const std::vector<std::string> failures = {
        "Failed to duplicate SIP module name",   "Failed to duplicate SIP profile name",
        "Failed to duplicate H.323 module name", "Failed to duplicate H.323 profile name",
        "Failed to duplicate IAX module name",   "Failed to duplicate IAX profile name",
        "Failed to duplicate Skype module name", "Failed to duplicate Skype profile name",
        "Failed to duplicate private-key",       "Failed to duplicate local-cert",
        "Failed to duplicate ca-cert",           "Failed to allocate profile",
        "Failed to duplicate profile name",      "Failed to duplicate service point",
        "Failed to duplicate device IP",
    };
    for (size_t n = 1;; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        restart();
        write_conf(conf);
        // Armed right before the load, so that counting starts with the load's first allocation,
        // and switched off again with 0 before anything is checked.
        qorix_test_pool_fail_at(static_cast<long>(n));
        qorix_status_t status = osp_load_config(pool_);
        bool fired = qorix_test_pool_fault_fired();
        qorix_test_pool_fail_at(0);
        if (!fired) {
            EXPECT_EQ(status, QORIX_STATUS_SUCCESS);
            // The first run in which no fault fires is number 16, one past the fifteen copies.
            // This is also the only way the loop ends normally.
            EXPECT_EQ(n, failures.size() + 1);
            EXPECT_EQ(profile_names(), std::vector<std::string>{"p"});
            break;
        }
        // Keeps the index into failures in range and ends the loop if the load allocates more
        // often than the list knows.
        ASSERT_LE(n, failures.size());
        EXPECT_EQ(status, QORIX_STATUS_MEMERR);
        EXPECT_EQ(lines(QORIX_LOG_CRIT),
                  std::vector<std::string>{"osp_load_config: " + failures[n - 1] + "\n"});
        // Reading stops at the failure: no profile is ever half-read into the list.
        EXPECT_EQ(osp_profiles, nullptr);
        // The SIP names are allocations 1 and 2, so from the third failure on both were copied.
        // What was read before the stop is left in place and not rolled back.
        if (n > 2) {
            EXPECT_STREQ(osp_global.endpoint[OSPC_PROTNAME_SIP].profile, "b");
        }
    }
}

TEST_F(ConfigTest, FindProfile) {
    write_conf("<profiles>" + profile("default") + profile("carrierA") + "</profiles>");
    ASSERT_EQ(osp_load_config(pool_), QORIX_STATUS_SUCCESS);
    osp_profile_t *found = nullptr;
    EXPECT_EQ(osp_find_profile("DEFAULT", &found), QORIX_STATUS_SUCCESS);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, "default");
    // A name has to match in full, apart from case: "carrier" does not find "carrierA". A miss
    // also sets the caller's pointer to null, so the earlier result does not linger.
    EXPECT_EQ(osp_find_profile("carrier", &found), QORIX_STATUS_FALSE);
    EXPECT_EQ(found, nullptr);
    // The output pointer is optional, which lets a caller ask only whether a profile exists.
    EXPECT_EQ(osp_find_profile("carrierA", nullptr), QORIX_STATUS_SUCCESS);
    // A made-up address that is only compared and never dereferenced. It shows that a null name
    // returns before the output is touched, unlike a miss, which clears it.
    auto *sentinel = reinterpret_cast<osp_profile_t *>(0x1);
    found = sentinel;
    EXPECT_EQ(osp_find_profile(nullptr, &found), QORIX_STATUS_FALSE);
    EXPECT_EQ(found, sentinel);
}

} // namespace
