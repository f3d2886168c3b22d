// The module frame: load and shutdown, providers, the status command, and secrets kept out of
// every line the module writes.
#include <fstream>
#include <sstream>

#include "channel.h"
#include "module_fixture.h"
#include "test_keys.h"
#include "toolkit_log.h"

namespace {

class FrameTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        write_routes();
    }

    // The route tables the profiles below name.
    void write_routes() {
        for (const char *name : {"a.xml", "r.xml", "routes.xml"}) {
            write_file(name, "<routes/>\n");
        }
    }

    void use_fixture(const char *name) {
        std::ifstream in(std::string(ZELKOR_FIXTURES) + "/" + name + "/osp.conf");
        std::stringstream text;
        text << in.rdbuf();
        write_file("osp.conf", text.str());
    }

    static std::vector<std::string> calls(const char *prefix) {
        std::vector<std::string> out;
        for (const auto &c : osptk_test_calls()) {
            if (c.rfind(prefix, 0) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
};

const char kTwoProfiles[] =
    R"(<profiles><profile name="a"><param name="service-point-url" value="file:a.xml"/></profile>)"
    R"(<profile name="b"><param name="service-point-url" value="http://10.0.0.1/"/></profile>)"
    R"(</profiles>)";

TEST_F(FrameTest, LoadWithoutConfigurationRegistersNothing) {
    osptk_test_record(true);
    EXPECT_EQ(load(), QORIX_STATUS_FALSE);
    EXPECT_TRUE(osptk_test_calls().empty()); // the toolkit is not even initialised
    EXPECT_FALSE(osptk_test_initialised());
}

TEST_F(FrameTest, EmptyConfigurationLoads) {
    write_conf("");
    EXPECT_EQ(load(), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(osp_profiles, nullptr);
    EXPECT_TRUE(osptk_test_initialised());
}

TEST_F(FrameTest, EntryPointsRefuseWorkOnceShutdownBegins) {
    write_conf(kTwoProfiles);
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    shutdown();
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    qorix_channel_set_variable_var_check(channel, "osp_route_count", "1", QORIX_FALSE);
    qorix_test_log_capture(true);
    osptk_test_record(true);

    osp_lookup_function(session, "a");
    osp_next_function(session, "");
    EXPECT_EQ(osp_on_reporting(session), QORIX_STATUS_FALSE);

    EXPECT_EQ(lines(QORIX_LOG_WARNING),
              (std::vector<std::string>{"osp_lookup_function: OSP application unavailable\n",
                                        "osp_next_function: OSP application unavailable\n"}));
    EXPECT_EQ(lines(QORIX_LOG_CRIT),
              std::vector<std::string>{"osp_on_reporting: OSP application unavailable\n"});
    EXPECT_EQ(qorix_channel_variable_count(channel), 1u);
    EXPECT_STREQ(qorix_channel_get_variable(channel, "osp_route_count"), "1");
    EXPECT_TRUE(osptk_test_calls().empty());
    qorix_core_session_destroy(session);
}

TEST_F(FrameTest, DebugTracesOfTheUnavailableEntryPoints) {
    write_conf(R"(<settings><param name="debug-info" value="on"/></settings>)");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    shutdown();
    qorix_test_log_capture(true);
    osp_next_function(nullptr, nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{"osp_next_function: Start\n",
                                                 "osp_next_function: OSP application unavailable\n",
                                                 "osp_next_function: End\n"}));
}

TEST_F(FrameTest, ProvidersAreCreatedAndDeleted) {
    write_conf(kTwoProfiles);
    osptk_test_record(true);
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    ASSERT_EQ(profile_names(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(osptk_test_live_providers(), 2);
    for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
        SCOPED_TRACE(p->name);
        osptk_test_provider info;
        ASSERT_TRUE(osptk_test_provider_info(p->provider, &info));
        EXPECT_EQ(info.service_points, std::vector<std::string>{p->spurl[0]});
        EXPECT_FALSE(info.msgcounts_given);
        EXPECT_EQ(info.audit_url, "localhost");
        EXPECT_TRUE(info.private_key.empty());
        EXPECT_TRUE(info.local_cert.empty());
        ASSERT_EQ(info.ca_certs.size(), 1u);
        EXPECT_TRUE(info.ca_certs[0].empty());
        EXPECT_EQ(info.local_validation, 1);
        EXPECT_EQ(info.ssl_lifetime, 300);
        EXPECT_EQ(info.http_max_connections, 20);
        EXPECT_EQ(info.http_persistence, 60);
        EXPECT_EQ(info.http_retry_delay, 0);
        EXPECT_EQ(info.http_retry_limit, 2);
        EXPECT_EQ(info.http_timeout, 10000);
        EXPECT_EQ(info.customer_id, "");
        EXPECT_EQ(info.device_id, "");
    }
    OSPTPROVHANDLE b = osp_profiles->provider, a = osp_profiles->next->provider;
    shutdown();
    EXPECT_EQ(osp_profiles->provider, OSPC_INVALID_HANDLE);
    EXPECT_EQ(osp_profiles->next->provider, OSPC_INVALID_HANDLE);
    EXPECT_EQ(osptk_test_live_providers(), 0);
    const std::vector<std::string> expected = {
        "OSPPInit(0)",
        "OSPPProviderDelete(" + std::to_string(b) + ",0)",
        "OSPPProviderDelete(" + std::to_string(a) + ",0)",
        "OSPPCleanup()",
    };
    std::vector<std::string> lifecycle;
    for (const auto &c : osptk_test_calls()) {
        if (c.rfind("OSPPInit", 0) == 0 || c.rfind("OSPPProviderDelete", 0) == 0 ||
            c.rfind("OSPPCleanup", 0) == 0) {
            lifecycle.push_back(c);
        }
    }
    EXPECT_EQ(lifecycle, expected);
}

TEST_F(FrameTest, HardwareFallsBackToSoftware) {
    write_conf(R"(<settings><param name="crypto-hardware" value="yes"/></settings>)" +
               std::string(kTwoProfiles));
    osptk_test_record(true);
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(calls("OSPPInit"), (std::vector<std::string>{"OSPPInit(1)", "OSPPInit(0)"}));
    EXPECT_EQ(lines(QORIX_LOG_WARNING),
              std::vector<std::string>{"osp_init_osptk: Unable to enable crypto hardware, error '" +
                                       std::to_string(OSPC_ERR_OSPINIT_HARDWARE) + "'\n"});
    EXPECT_FALSE(osp_global.hardware);
    EXPECT_EQ(osptk_test_live_providers(), 2);
    EXPECT_NE(status_report().find("crypto-hardware: disabled\n"), std::string::npos);

    restart();
    write_routes();
    write_conf(R"(<settings><param name="crypto-hardware" value="yes"/></settings>)");
    osptk_test_set_hardware(true);
    osptk_test_record(true);
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(calls("OSPPInit"), std::vector<std::string>{"OSPPInit(1)"});
    EXPECT_TRUE(osp_global.hardware);
    EXPECT_TRUE(lines(QORIX_LOG_WARNING).empty());
}

TEST_F(FrameTest, KeyMaterialFailuresDisableEachProfile) {
    const struct {
        const char *setting;
        const char *message;
    } cases[] = {
        {"private-key", "Unable to decode private key"},
        {"local-cert", "Unable to decode local cert"},
        {"ca-cert", "Unable to decode cacert"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        restart();
        write_routes();
        write_conf(std::string("<settings><param name=\"") + c.setting +
                   "\" value=\"@@not base64@@\"/></settings>" + kTwoProfiles);
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        auto warnings = lines(QORIX_LOG_WARNING);
        ASSERT_EQ(warnings.size(), 2u); // once per profile
        for (const auto &w : warnings) {
            EXPECT_EQ(w.rfind(std::string("osp_init_osptk: ") + c.message + ", error '", 0), 0u)
                << w;
        }
        EXPECT_EQ(osptk_test_live_providers(), 0);
        for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
            EXPECT_EQ(p->provider, OSPC_INVALID_HANDLE);
        }
    }
}

TEST_F(FrameTest, AFailingProviderDisablesOnlyItsProfile) {
    write_conf(
        R"(<profiles><profile name="good"><param name="service-point-url" value="file:r.xml"/>)"
        R"(</profile><profile name="bad"><param name="service-point-url" value="gopher://x/"/>)"
        R"(</profile></profiles>)");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    osp_profile_t *good = nullptr, *bad = nullptr;
    ASSERT_EQ(osp_find_profile("good", &good), QORIX_STATUS_SUCCESS);
    ASSERT_EQ(osp_find_profile("bad", &bad), QORIX_STATUS_SUCCESS);
    EXPECT_NE(good->provider, OSPC_INVALID_HANDLE);
    EXPECT_EQ(bad->provider, OSPC_INVALID_HANDLE);
    EXPECT_EQ(lines(QORIX_LOG_WARNING),
              std::vector<std::string>{"osp_init_osptk: Unable to create provider for profile bad, "
                                       "error '" +
                                       std::to_string(OSPC_ERR_PROV_BAD_URL) + "'\n"});
}

TEST_F(FrameTest, ShutdownAfterEveryProviderFailedCleansUpOnce) {
    write_conf(kTwoProfiles);
    osptk_test_fail("OSPPProviderNew", 4242);
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(lines(QORIX_LOG_WARNING),
              (std::vector<std::string>{
                  "osp_init_osptk: Unable to create provider for profile b, error '4242'\n",
                  "osp_init_osptk: Unable to create provider for profile a, error '4242'\n"}));
    osptk_test_record(true);
    shutdown();
    EXPECT_EQ(calls("OSPP"), std::vector<std::string>{"OSPPCleanup()"});
}

TEST_F(FrameTest, StatusReport) {
    use_fixture("status");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    const std::string expected = "=============== OSP Module Settings & Status ===============\n"
                                 "                debug-info: disabled\n"
                                 "                 log-level: info\n"
                                 "           crypto-hardware: disabled\n"
                                 "                       sip: sipep/external\n"
                                 "                      h323: h323ep/default\n"
                                 "                       iax: unsupported\n"
                                 "                     skype: unsupported\n"
                                 "          default-protocol: h323\n"
                                 "============== OSP Profile Settings & Status ==============\n"
                                 "Profile: lab\n"
                                 "         service-point-url: https://osp.lab.example/\n"
                                 "                 device-ip: \n"
                                 "              ssl-lifetime: 300\n"
                                 "      http-max-connections: 20\n"
                                 "          http-persistence: 60\n"
                                 "          http-retry-delay: 0\n"
                                 "          http-retry-limit: 2\n"
                                 "              http-timeout: 10000\n"
                                 "                 work-mode: direct\n"
                                 "              service-type: voice\n"
                                 "          max-destinations: 12\n"
                                 "                    status: disabled\n"
                                 "Profile: carrierA\n"
                                 "         service-point-url: http://10.0.0.1:5045/osp\n"
                                 "         service-point-url: http://10.0.0.2:5045/osp\n"
                                 "         service-point-url: file:routes.xml\n"
                                 "                 device-ip: 192.0.2.1:5060\n"
                                 "              ssl-lifetime: -1\n"
                                 "      http-max-connections: 50\n"
                                 "          http-persistence: 0\n"
                                 "          http-retry-delay: 3\n"
                                 "          http-retry-limit: 5\n"
                                 "              http-timeout: 2000\n"
                                 "                 work-mode: indirect\n"
                                 "              service-type: npquery\n"
                                 "          max-destinations: 4\n"
                                 "                    status: enabled\n";
    EXPECT_EQ(status_report(), expected);
    EXPECT_EQ(status_report("STATUS extra words"), expected);
}

TEST_F(FrameTest, StatusValuesTheDocumentCannotGive) {
    write_conf(kTwoProfiles);
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    EXPECT_NE(status_report().find("\n                 log-level: debug\n"), std::string::npos);
    // Only named values: an enumeration holding any other is undefined behaviour.
    osp_profiles->srvtype = OSP_SRV_CNAMQUERY;
    osp_global.protocol = OSPC_PROTNAME_T38;
    osp_global.debug = QORIX_TRUE;
    std::string report = status_report();
    for (const char *line :
         {"              service-type: cnamquery\n", "          default-protocol: unsupported\n",
          "                debug-info: enabled\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
}

TEST_F(FrameTest, StatusCommandErrors) {
    write_conf("");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    const struct {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {nullptr, "Usage: osp status\n"}, {"", "Usage: osp status\n"},
        {"   ", "Invalid Input!\n"},      {"state", "Invalid Syntax!\n"},
        {"statusx", "Invalid Syntax!\n"}, {" status", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd != nullptr ? c.cmd : "(none)");
        qorix_stream_handle_t stream;
        qorix_stream_init(&stream);
        EXPECT_EQ(osp_cli_function(c.cmd, nullptr, &stream), QORIX_STATUS_SUCCESS);
        if (c.reply != nullptr) {
            EXPECT_STREQ(qorix_stream_text(&stream), c.reply);
        } else {
            EXPECT_EQ(std::string(qorix_stream_text(&stream)).rfind("=====", 0), 0u);
        }
        qorix_stream_free(&stream);
    }
    EXPECT_TRUE(lines(QORIX_LOG_ERROR).empty());

    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_stream_handle_t stream;
    qorix_stream_init(&stream);
    EXPECT_EQ(osp_cli_function("status", session, &stream), QORIX_STATUS_FALSE);
    EXPECT_STREQ(qorix_stream_text(&stream), "");
    EXPECT_EQ(lines(QORIX_LOG_ERROR),
              std::vector<std::string>{
                  "osp_cli_function: This function cannot be called from the dialplan.\n"});
    qorix_stream_free(&stream);
    qorix_core_session_destroy(session);
}

// A password in a service point's user information is the toolkit's alone: the status command
// and every line of the load show "***" in its place.
TEST_F(FrameTest, ServicePointPasswordStaysSecret) {
    const struct {
        const char *url;
        const char *shown;
    } cases[] = {
        {"http://osp:s3cret@10.0.0.1:5045/osp", "http://osp:***@10.0.0.1:5045/osp"},
        {"HTTP://osp:s3cret@osp.example/x@y?a:b", "HTTP://osp:***@osp.example/x@y?a:b"},
        {"http://osp:s3c@ret:x@10.0.0.2/", "http://osp:***@10.0.0.2/"},
        {"http://osp:@10.0.0.3/", "http://osp:***@10.0.0.3/"},
        {"http://o@sp:s3cret@10.0.0.8/", "http://o@sp:***@10.0.0.8/"},
        {"http://osp@10.0.0.4:5045/osp", "http://osp@10.0.0.4:5045/osp"},
        {"http://10.0.0.5:5045/a:b@c", "http://10.0.0.5:5045/a:b@c"},
        {"file:routes.xml", "file:routes.xml"},
    };
    std::string params, expected;
    for (const auto &c : cases) {
        params += std::string(R"(<param name="service-point-url" value=")") + c.url + "\"/>";
        expected += std::string("         service-point-url: ") + c.shown + "\n";
    }
    write_conf(R"(<settings><param name="debug-info" value="yes"/></settings><profiles>)"
               R"(<profile name="pw">)" +
               params + R"(<param name="service-point-url" value="http://x:s3cret@10.0.0.7/"/>)" +
               "</profile></profiles>");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    // The ninth is one too many, and its warning hides the password too.
    EXPECT_EQ(lines(QORIX_LOG_WARNING),
              std::vector<std::string>{
                  "osp_load_config: Ignored service point 'http://x:***@10.0.0.7/'\n"});
    const std::string report = status_report();
    EXPECT_NE(report.find("Profile: pw\n" + expected + "                 device-ip: \n"),
              std::string::npos)
        << report;
    ASSERT_NE(osp_profiles->provider, OSPC_INVALID_HANDLE) << last_route_table_error();
    osptk_test_provider info;
    ASSERT_TRUE(osptk_test_provider_info(osp_profiles->provider, &info));
    ASSERT_EQ(info.service_points.size(), 8u);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(info.service_points[i], cases[i].url);
    }

    std::vector<std::string> written = lines();
    written.push_back(report);
    ASSERT_GT(written.size(), 10u);
    for (const auto &line : written) {
        EXPECT_EQ(line.find("s3c"), std::string::npos) << line;
    }
}

TEST_F(FrameTest, KeyMaterialStaysSecret) {
    TestKeys keys = TestKeys::make();
    std::string key = TestKeys::base64(keys.key_der);
    std::string cert = TestKeys::base64(keys.cert_der);
    write_conf(R"(<settings><param name="debug-info" value="yes"/>)"
               R"(<param name="private-key" value=")" +
               key + R"("/><param name="local-cert" value=")" + cert +
               R"("/><param name="ca-cert" value=")" + cert +
               R"("/><param name="private-kee" value=")" + key +
               R"("/></settings><profiles><profile name="tls">)"
               R"(<param name="service-point-url" value="https://osp.example/"/></profile>)"
               R"(</profiles>)");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    ASSERT_NE(osp_profiles->provider, OSPC_INVALID_HANDLE) << "key material was not accepted";
    osptk_test_provider info;
    ASSERT_TRUE(osptk_test_provider_info(osp_profiles->provider, &info));
    EXPECT_EQ(info.private_key, keys.key_der);
    EXPECT_EQ(info.local_cert, keys.cert_der);
    ASSERT_EQ(info.ca_certs.size(), 1u);
    EXPECT_EQ(info.ca_certs[0], keys.cert_der);

    std::vector<std::string> written = lines();
    written.push_back(status_report());
    shutdown();
    auto after = lines();
    written.insert(written.end(), after.begin(), after.end());
    ASSERT_GT(written.size(), 10u);
    for (const auto &line : written) {
        // Any 16 characters of either text would already be too much.
        for (const std::string *secret : {&key, &cert}) {
            for (size_t at = 0; at + 16 <= secret->size(); at += 16) {
                ASSERT_EQ(line.find(secret->substr(at, 16)), std::string::npos) << line;
            }
        }
    }
}

} // namespace
