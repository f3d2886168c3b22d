// The module as the host sees it: the built mod_zelkor.so loaded with dlopen, and the qorix
// program run as an operator runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "console.h"
#include "dialstring.h"
#include "loader.h"
#include "log.h"
#include "osptk_test.h"
#include "program_output.h"
#include "qorix_test.h"
#include "scratch_dir.h"
#include "test_keys.h"
#include "whole_number.h"
#include "xml_config.h"

namespace {

// Checks the built binaries from outside: symbol tables are read through nm, the module goes
// through the host's own loader, and qorix is judged by its exit status and output. The loading
// tests share HostLoad and follow one order: set the configuration folder, load, look at the
// registries, console, captured log and toolkit counters, then unload in the test or in TearDown.
// The folder has to be set before the load, because the module reads osp.conf while it loads.
// Loaded modules, registrations and the log capture belong to the whole process, so a test that
// left them behind would disturb the next one.
const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kFixtures = ZELKOR_FIXTURES;

// The names a shared object defines for others, as nm -D lists them.
std::vector<std::string> exported_names(const std::string &path) {
    // Without -C, nm prints C++ names mangled, and the callers compare them in that form. A
    // failing nm is recorded as a test failure, but parsing goes on with whatever was printed.
    Output r = run("nm -D --defined-only '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    size_t at = 0;
    while (at < r.out.size()) {
        // A last line without a newline gives npos here; substr then takes the rest of the text,
        // and the position moves to the end of the output, which stops the loop.
        size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        // The name is the last column, so "0000000000001139 T foo" gives "foo". A line without a
        // space gives npos, and npos + 1 wraps to 0, which keeps the whole line.
        size_t space = line.rfind(' ');
        if (!line.empty()) {
            names.push_back(line.substr(space + 1));
        }
    }
    return names;
}

TEST(ModuleImage, ExportsOnlyItsTable) {
    // The whole list is compared, so one more visible symbol fails the test just as a missing
    // table does. A new helper in the module therefore needs hidden visibility or internal
    // linkage.
    EXPECT_EQ(exported_names(kBuild + "/mod/mod_zelkor.so"),
              std::vector<std::string>{"mod_zelkor_module_interface"});
}

// What ships of the toolkit is its C interface and the extensions of osptk_extensions.h: no
// test entry point and no C++ name; the test variant has its entry points besides.
TEST(ModuleImage, ToolkitExportsOnlyItsInterface) {
    const std::vector<std::string> names = exported_names(kBuild + "/lib/libosptk.so");
    // The list is checked both ways: a name outside it fails in the loop, and a listed name the
    // library lacks fails when the found set is compared. Adding or dropping an extension means
    // editing this set.
    const std::set<std::string> extensions = {
        "osptk_set_usage_observer", "osptk_set_log_sink",        "osptk_live_transactions",
        "osptk_spool_waiting",      "osptk_abandon_exchanges",   "osptk_check_provider",
        "osptk_service_points",     "osptk_drain_service_point", "osptk_spool_issuers",
        "osptk_spool_orphans",      "osptk_error_text",          "osptk_version",
        "osptk_version_number"};
    size_t ospp = 0;
    std::set<std::string> found;
    for (const std::string &name : names) {
        if (name.starts_with("OSPP")) {
            ++ospp;
        } else {
            EXPECT_EQ(extensions.count(name), 1u) << name;
            found.insert(name);
        }
    }
    EXPECT_EQ(found, extensions);
    // An exact count, so adding or removing an OSPP function fails here until the number is
    // changed on purpose. The names themselves are not compared.
    EXPECT_EQ(ospp, 37u);
    const std::vector<std::string> variant = exported_names(kBuild + "/lib/testing/libosptk.so");
    // The mangled form of osptk_test_reset() under the Itanium C++ ABI: 16 is the length of the
    // name and v stands for an empty parameter list. Changing its parameters would change this
    // text.
    EXPECT_TRUE(std::any_of(variant.begin(), variant.end(),
                            [](const std::string &n) { return n == "_Z16osptk_test_resetv"; }));
}

// Captures the host's log around a test and makes sure no module stays loaded after it. Tests may
// unload by themselves; TearDown asks first whether there is still something to do.
class HostLoad : public ::testing::Test {
  protected:
    void SetUp() override { qorix_test_log_capture(true); }
    void TearDown() override {
        std::string error;
        // A failed ASSERT leaves the test body early with the module still loaded, and googletest
        // still runs TearDown. The unload comes before the capture ends, so its log lines do not
        // escape the capture.
        if (qorix_module_is_loaded("mod_zelkor")) {
            qorix_module_unload("mod_zelkor", &error);
        }
        qorix_test_log_capture(false);
    }
};

// Every load connects the toolkit's log to the host's, whatever the program runs: a route table
// that cannot be read is named there by the toolkit, before the module's own warning.
TEST_F(HostLoad, TheToolkitSaysWhyInTheHostsLog) {
    const ScratchDir scratch("zelkor-toolkit-log");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the load reads it. The relative file:missing.xml is resolved against the
    // configuration folder, as the full path in the expected line shows.
    std::ofstream(scratch / "osp.conf")
        << "<configuration name=\"osp.conf\"><profiles><profile name=\"default\"><param "
           "name=\"service-point-url\" value=\"file:missing.xml\"/></profile></profiles>"
           "</configuration>";
    qorix_xml_set_conf_dir(scratch.string().c_str());
    std::string error;
    // A profile without a provider does not fail the load: success is expected here, and the
    // trouble shows only in the log.
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
    const std::vector<qorix_log_line> lines = qorix_test_log_lines();
    const std::string toolkit =
        "osptk: route table refused: " + (scratch / "missing.xml").string() +
        ": cannot open: No such file or directory";
    // The toolkit's line is matched whole, path and system error text included, so rewording it
    // breaks this test.
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const qorix_log_line &l) { return l.text == toolkit; });
    ASSERT_NE(at, lines.end()) << toolkit;
    EXPECT_EQ(at->level, QORIX_LOG_WARNING);
    // The order is part of the check: the module's warning must be the very next line. Stepping
    // past the found line is valid because it was just shown not to be the end, and this assertion
    // guards the reads below.
    ASSERT_NE(at + 1, lines.end());
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The error number that follows the prefix is left open.
    EXPECT_EQ(
        (at + 1)->text.rfind("osp_init_osptk: Unable to create provider for profile default", 0),
        0u)
        << (at + 1)->text;
}

TEST_F(HostLoad, RegistersEverythingAndDropsItAtUnload) {
    qorix_xml_set_conf_dir((kFixtures + "/status").c_str());
    std::string error;
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;

    qorix_api_interface_t *api = qorix_api_find("osp");
    ASSERT_NE(api, nullptr);
    EXPECT_STREQ(api->desc, "OSP");
    EXPECT_STREQ(api->syntax, "status");
    EXPECT_NE(api->function, nullptr);
    // The comparison covers the full list, so the completion must be registered once and with
    // exactly this text.
    EXPECT_EQ(qorix_console_completions(), std::vector<std::string>{"add osp status"});

    const struct {
        const char *name;
        const char *desc;
    } apps[] = {{"osplookup", "Perform an OSP lookup"}, {"ospnext", "Retrieve next OSP route"}};
    for (const auto &a : apps) {
        SCOPED_TRACE(a.name);
        qorix_application_interface_t *app = qorix_application_find(a.name);
        ASSERT_NE(app, nullptr);
        EXPECT_STREQ(app->interface_name, a.name);
        EXPECT_STREQ(app->long_desc, a.desc);
        EXPECT_STREQ(app->short_desc, a.desc);
        ASSERT_NE(app->syntax, nullptr); // empty, not absent
        EXPECT_STREQ(app->syntax, "");
        // Checked by name and then by number: the named form shows which flags are meant, the
        // number fails if the host's header gives them other values.
        EXPECT_EQ(app->flags, static_cast<uint32_t>(SAF_SUPPORT_NOMEDIA | SAF_ROUTING_EXEC));
        EXPECT_EQ(app->flags, 3u);
        EXPECT_NE(app->application_function, nullptr);
    }

    auto handlers = qorix_state_handlers();
    // Fatal on purpose, since the next line takes the first element and an empty list has none.
    ASSERT_EQ(handlers.size(), 1u);
    const qorix_state_handler_table_t &h = *handlers[0];
    EXPECT_NE(h.on_reporting, nullptr);
    // Walks the other callbacks through pointers to members, so one check serves them all. A
    // callback added to the host's table is not covered until it is listed here.
    for (auto member :
         {&qorix_state_handler_table_t::on_init, &qorix_state_handler_table_t::on_routing,
          &qorix_state_handler_table_t::on_execute, &qorix_state_handler_table_t::on_hangup,
          &qorix_state_handler_table_t::on_exchange_media,
          &qorix_state_handler_table_t::on_soft_execute,
          &qorix_state_handler_table_t::on_consume_media,
          &qorix_state_handler_table_t::on_hibernate, &qorix_state_handler_table_t::on_reset,
          &qorix_state_handler_table_t::on_park, &qorix_state_handler_table_t::on_destroy}) {
        EXPECT_EQ(h.*member, nullptr);
    }
    EXPECT_EQ(h.flags, 0);

    std::string reply;
    EXPECT_EQ(qorix_console_execute("osp status", nullptr, &reply), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(reply.rfind("=============== OSP Module Settings & Status ===============\n", 0), 0u);
    EXPECT_NE(reply.find("Profile: carrierA\n"), std::string::npos);
    // The bare command counts as success and answers with its usage. The exact comparison also
    // shows that the reply is replaced by each execution, as the status text from before is gone.
    EXPECT_EQ(qorix_console_execute("osp", nullptr, &reply), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(reply, "Usage: osp status\n");

    // The registries are looked up afresh after this. The api and app pointers obtained earlier
    // are not used again, since unloading withdraws what they describe.
    ASSERT_EQ(qorix_module_unload("mod_zelkor", &error), QORIX_STATUS_SUCCESS) << error;
    EXPECT_EQ(qorix_api_find("osp"), nullptr);
    EXPECT_EQ(qorix_application_find("osplookup"), nullptr);
    EXPECT_EQ(qorix_application_find("ospnext"), nullptr);
    EXPECT_TRUE(qorix_state_handlers().empty());
    EXPECT_TRUE(qorix_console_completions().empty());
}

TEST_F(HostLoad, FailedLoadRegistersNothing) {
    qorix_xml_set_conf_dir((kFixtures + "/no-such-folder").c_str());
    std::string error;
    EXPECT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_FALSE);
    // The loader puts the module's numeric status in its message, here 1 for the missing
    // configuration. The text is compared whole.
    EXPECT_EQ(error, "module 'mod_zelkor' failed to load, status 1");
    EXPECT_FALSE(qorix_module_is_loaded("mod_zelkor"));
    EXPECT_EQ(qorix_api_find("osp"), nullptr);
    EXPECT_EQ(qorix_application_find("osplookup"), nullptr);
    EXPECT_TRUE(qorix_state_handlers().empty());
    EXPECT_TRUE(qorix_console_completions().empty());

    // The module image is fresh at every load: the next one succeeds.
    qorix_xml_set_conf_dir((kFixtures + "/status").c_str());
    EXPECT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
}

// A host with no memory left for one of the registrations: the load fails with its line, the
// providers are gone, nothing stays registered, and the next load succeeds.
TEST_F(HostLoad, RegistrationThatFailsUndoesTheLoad) {
    qorix_xml_set_conf_dir((kFixtures + "/routing").c_str());
    std::string error;
    // Arms the fault at each registration step in turn, so the undoing is tried with nothing
    // registered yet at step 1 and with five steps done at step 6. A registration added to the
    // module calls for a higher limit.
    for (long n = 1; n <= 6; n++) {
        SCOPED_TRACE("registration step " + std::to_string(n));
        // Starting the capture again gives this round an empty list. Without that, the line from
        // step 1 would still be there at step 2 and the count of one failure would not hold.
        qorix_test_log_capture(true);
        qorix_test_registration_fail_at(n);
        EXPECT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
                  QORIX_STATUS_MEMERR);
        // Proves that the load failed because of the injected fault. If the module had fewer steps
        // than n, the fault would never fire and the check would say so.
        EXPECT_TRUE(qorix_test_registration_fault_fired());
        // Zero disarms the fault; left armed, it could hit the load that must succeed after the
        // loop.
        qorix_test_registration_fail_at(0);
        EXPECT_EQ(error, "module 'mod_zelkor' failed to load, status 6");
        int failures = 0;
        for (const auto &l : qorix_test_log_lines()) {
            // Lower levels are graver, so this picks critical lines and worse. Lesser lines, such
            // as notes from the undoing, may appear without failing the test.
            if (l.level <= QORIX_LOG_CRIT) {
                failures++;
                EXPECT_EQ(l.text.rfind("mod_zelkor_load: Failed to register ", 0), 0u) << l.text;
            }
        }
        EXPECT_EQ(failures, 1);
        EXPECT_FALSE(qorix_module_is_loaded("mod_zelkor"));
        // Providers are made before the registrations, so a failed registration has to delete them
        // again. The count is visible here because the test and the loaded module use the same
        // toolkit instance; after the good load below it reads 1.
        EXPECT_EQ(osptk_test_live_providers(), 0);
        EXPECT_EQ(qorix_api_find("osp"), nullptr);
        EXPECT_EQ(qorix_application_find("osplookup"), nullptr);
        EXPECT_TRUE(qorix_state_handlers().empty());
        EXPECT_TRUE(qorix_console_completions().empty());
    }
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
    EXPECT_EQ(osptk_test_live_providers(), 1);
}

// Key material of the sizes operators use, made for the run: every profile gets its provider,
// file: and http:// ones alike, and the toolkit holds the keys whole. A text that decodes to
// more than the buffers hold is refused with its warning.
TEST_F(HostLoad, KeysOfRealSizesAreAccepted) {
    const ScratchDir scratch("zelkor-keys");
    const std::filesystem::path &dir = scratch.path();
    std::ofstream(dir / "routes.xml") << "<routes/>\n";
    const TestKeys big_cert = TestKeys::make(4096, 2048);
    const TestKeys oversized = TestKeys::make_ec(8193);
    // Each row pairs key material with the warning it should cause. The order matters to the size
    // check below, which takes the RSA-4096 row by its index 2.
    const struct {
        const char *name;
        TestKeys keys;
        const char *warning; // once per profile, or nullptr
    } cases[] = {
        {"EC P-256", TestKeys::make_ec(), nullptr},
        {"RSA-2048", TestKeys::make(2048), nullptr},
        {"RSA-4096", TestKeys::make(4096), nullptr},
        {"RSA-4096 with a certificate of 2 KB", big_cert, nullptr},
        {"a certificate over 8 KB", oversized, "Unable to decode local cert, error '10120'"},
    };
    // These guard the inputs: were the generator to produce smaller keys or certificates, the test
    // would pass without reaching the sizes it is about.
    ASSERT_GT(cases[2].keys.key_der.size(), 2300u); // RSA-4096 DER
    ASSERT_GE(big_cert.cert_der.size(), 2048u);
    ASSERT_GT(oversized.cert_der.size(), 8192u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = TestKeys::base64(c.keys.key_der);
        const std::string cert = TestKeys::base64(c.keys.cert_der);
        std::ofstream(dir / "osp.conf")
            << "<configuration name=\"osp.conf\"><settings>"
            << "<param name=\"private-key\" value=\"" << key << "\"/>"
            << "<param name=\"local-cert\" value=\"" << cert << "\"/>"
            << "<param name=\"ca-cert\" value=\"" << cert << "\"/></settings><profiles>"
            << "<profile name=\"lab\"><param name=\"service-point-url\" value=\"file:routes.xml\"/>"
            << "</profile><profile name=\"net\">"
            << "<param name=\"service-point-url\" value=\"http://127.0.0.1:9/osp\"/></profile>"
            << "<profile name=\"tls\">"
            << "<param name=\"service-point-url\" value=\"https://127.0.0.1:9/osp\"/></profile>"
            << "</profiles></configuration>\n";
        qorix_xml_set_conf_dir(dir.c_str());
        qorix_test_log_capture(true);
        std::string error;
        ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
                  QORIX_STATUS_SUCCESS)
            << error;
        // Gathers warnings and anything graver, so an unexpected error in a good case also shows
        // up in the comparison.
        std::vector<std::string> warnings;
        for (const auto &l : qorix_test_log_lines()) {
            if (l.level <= QORIX_LOG_WARNING) {
                warnings.push_back(l.text);
            }
        }
        std::string reply;
        EXPECT_EQ(qorix_console_execute("osp status", nullptr, &reply), QORIX_STATUS_SUCCESS);
        // Counts the places where the text occurs in the status reply, moving on by one character
        // after each hit. The leading spaces and the newline in the searched text keep it to whole
        // status lines.
        auto count = [&reply](const std::string &line) {
            size_t n = 0;
            for (size_t at = reply.find(line); at != std::string::npos;
                 at = reply.find(line, at + 1)) {
                n++;
            }
            return n;
        };
        if (c.warning == nullptr) {
            EXPECT_EQ(warnings, std::vector<std::string>{});
            EXPECT_EQ(count("                    status: enabled\n"), 3u) << reply;
            EXPECT_EQ(osptk_test_live_providers(), 3);
        } else {
            // Exactly three lines, one for each profile. The CA certificate holds the same
            // oversized text but adds no warning of its own. The load still succeeds, with all
            // three profiles disabled and no provider made.
            EXPECT_EQ(warnings, std::vector<std::string>(3, std::string("osp_init_osptk: ") +
                                                                c.warning + "\n"));
            EXPECT_EQ(count("                    status: disabled\n"), 3u) << reply;
            EXPECT_EQ(osptk_test_live_providers(), 0);
        }
        // The next round loads the same module under a new configuration, so this one must be gone
        // first; a failure here ends the test.
        ASSERT_EQ(qorix_module_unload("mod_zelkor", &error), QORIX_STATUS_SUCCESS) << error;
    }
}

// Three refusals at different points: a module built for another interface version, a file that is
// not there, and a name with a path in it. The last would lead back to the real module in the same
// folder, so it has to be turned away for its name and not for a missing file.
TEST_F(HostLoad, RefusesWhatItCannotLoad) {
    const struct {
        const char *dir;
        const char *name;
        const char *error;
    } cases[] = {
        {"/tests/mod", "old_module",
         "module 'old_module' speaks interface version 4, this host speaks 5"},
        {"/mod", "no_such_module", "cannot open module"},
        {"/mod", "../mod/mod_zelkor", "invalid module name '../mod/mod_zelkor'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_NE(qorix_module_load((kBuild + c.dir).c_str(), c.name, &error),
                  QORIX_STATUS_SUCCESS);
        // A prefix is enough, because the text after "cannot open module" is not fixed by this
        // test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(qorix_module_is_loaded(c.name));
    }
}

// A call routed by osplookup, a bridge that fails, and the failover by ospnext, all through the
// host's registry of applications and its dial-string reader.
TEST_F(HostLoad, RoutesAndFailsOver) {
    qorix_xml_set_conf_dir((kFixtures + "/routing").c_str());
    std::string error;
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    qorix_channel_set_caller_profile(
        channel, qorix_caller_profile_new(session, "10.0.0.7:5060", "mod_lirrel",
                                          "1001,injected=yes", "4045552000"));
    // Turns an unset variable into "(absent)", so a variable that was removed can be told from one
    // set to an empty text.
    auto var = [channel](const char *name) {
        const char *value = qorix_channel_get_variable(channel, name);
        return std::string(value != nullptr ? value : "(absent)");
    };

    // The return value says that the application was found and run. The outcome of the lookup is
    // in the channel variables, where status 0 means a route was found.
    ASSERT_TRUE(qorix_application_execute(session, "osplookup", "default"));
    EXPECT_EQ(var("osp_lookup_status"), "0");
    EXPECT_EQ(var("osp_route_total"), "3");
    EXPECT_EQ(var("osp_route_count"), "1");
    qorix_dialstring dial;
    ASSERT_TRUE(qorix_dialstring_parse(var("osp_auto_route").c_str(), &dial, &error)) << error;
    // The calling number's comma cannot add a variable to the outgoing leg.
    EXPECT_EQ(dial.variables, (std::vector<std::pair<std::string, std::string>>{
                                  {"origination_caller_id_number", "1001,injected=yes"}}));
    EXPECT_EQ(dial.module, "sipep");
    EXPECT_EQ(dial.rest, "4045552000@192.0.2.10:5060");

    // The bridge to the first destination fails: the host leaves its cause.
    qorix_channel_set_variable_var_check(channel, "last_bridge_hangup_cause", "USER_BUSY",
                                         QORIX_FALSE);
    // Takes the hangup cause from the channel, records it against the route in use and moves to
    // the next one. The same dial object is then filled again from the new route.
    ASSERT_TRUE(qorix_application_execute(session, "ospnext", ""));
    EXPECT_EQ(var("osp_next_status"), "0");
    EXPECT_EQ(var("osp_route_count"), "2");
    EXPECT_EQ(var("osp_termination_cause"), "(absent)");
    ASSERT_TRUE(qorix_dialstring_parse(var("osp_auto_route").c_str(), &dial, &error)) << error;
    EXPECT_EQ(dial.module, "h323ep");
    EXPECT_EQ(dial.rest, "4045552000@192.0.2.20:1720");
    osptk_test_transaction t{};
    // Looks inside the toolkit by the handle the module left on the channel. There is one failure
    // reason for each of the three routes, and USER_BUSY arrives at the first as 17, its Q.850
    // number.
    ASSERT_TRUE(osptk_test_transaction_info(whole_number<int>(var("osp_transaction_handle")), &t));
    ASSERT_EQ(t.failure_reasons.size(), 3u);
    EXPECT_EQ(t.failure_reasons[0], std::optional<int>(17));

    // The second fails too, and the third has no endpoint: the list is used up.
    qorix_channel_set_variable_var_check(channel, "last_bridge_hangup_cause", "NO_ANSWER",
                                         QORIX_FALSE);
    // Running out of routes is still a successful execution; status 1 reports it. The old dial
    // string is removed, so a dialplan cannot bridge to the second destination again by mistake.
    ASSERT_TRUE(qorix_application_execute(session, "ospnext", ""));
    EXPECT_EQ(var("osp_next_status"), "1");
    EXPECT_EQ(var("osp_route_count"), "3");
    EXPECT_EQ(var("osp_auto_route"), "(absent)");
    EXPECT_EQ(var("osp_termination_cause"), "111");
    qorix_core_session_destroy(session);
}

// The hangup: both legs go through the reporting state; only the inbound one is reported, once.
TEST_F(HostLoad, ReportsUsageOnceAtHangup) {
    const ScratchDir scratch("zelkor-hangup");
    const std::string dir = scratch.string();
    // The toolkit writes the usage file beside the route table, so the test works on copies and
    // leaves the fixtures as they are.
    ASSERT_EQ(run("cp '" + kFixtures + "/routing/osp.conf' '" + kFixtures +
                  "/routing/routes.xml' '" + dir + "'")
                  .status,
              0);
    qorix_xml_set_conf_dir(dir.c_str());
    std::string error;
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
    qorix_core_session_t *in = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(in);
    qorix_caller_profile_t *caller =
        qorix_caller_profile_new(in, "10.0.0.7:5060", "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(channel, caller);
    ASSERT_TRUE(qorix_application_execute(in, "osplookup", "default"));

    qorix_core_session_t *out = qorix_core_session_create(QORIX_CALL_DIRECTION_OUTBOUND, "out");
    qorix_caller_profile_t *callee =
        qorix_caller_profile_new(out, nullptr, "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(qorix_core_session_get_channel(out), callee);
    // Links the outbound leg's profile to the inbound channel, which gives the report the called
    // side's details while the outbound leg itself stays unreported.
    qorix_channel_set_originatee_caller_profile(channel, callee);
    // Times are in microseconds. The call runs from start + 3000000 to start + 64500000, which is
    // 61.5 seconds and is reported as 61. Counting from start + 2000000 would give 62, so the
    // expected value shows which moment is used.
    const qorix_time_t start = 1766268000000000;
    *caller->times = {start, start + 2000000, start + 3000000, start + 64500000, nullptr};
    *callee->times = {start + 100000, start + 2000000, start + 3000000, start + 64500000, nullptr};
    qorix_channel_set_variable_var_check(channel, "sip_hangup_disposition", "recv_bye",
                                         QORIX_FALSE);
    // This cause is number 16 in Q.850 and must come back as the failure_reason in the usage line.
    qorix_channel_set_cause_q850(channel, QORIX_CAUSE_NORMAL_CLEARING);

    // The counter runs on for the life of the process, so the test compares with its value just
    // before the reporting.
    int records = osptk_test_usage_records_written();
    qorix_core_session_reporting(in);
    qorix_core_session_reporting(out);
    EXPECT_EQ(osptk_test_usage_records_written(), records + 1);
    EXPECT_EQ(osptk_live_transactions(), 0);

    std::string usage = slurp(dir + "/routes.usage.jsonl");
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 1);
    // Read after the reporting, so the variable must outlive the transaction it names. The
    // sessions are destroyed last because this pointer comes from the inbound channel.
    const char *transid = qorix_channel_get_variable(channel, "osp_transaction_id");
    ASSERT_NE(transid, nullptr);
    EXPECT_EQ(usage.rfind(std::string("{\"transaction_id\":") + transid + ",", 0), 0u) << usage;
    EXPECT_NE(usage.find("\"duration\":61,"), std::string::npos) << usage;
    EXPECT_NE(usage.find("\"failure_reason\":16,"), std::string::npos) << usage;
    qorix_core_session_destroy(out);
    qorix_core_session_destroy(in);
}

TEST(QorixProgram, RunsConsoleCommands) {
    const std::string qorix = kBuild + "/bin/qorix";
    const ScratchDir scratch("qorix-console");
    const std::string err = (scratch / "stderr.txt").string();
    // Standard error goes to a file of its own, so r.out holds the console replies alone and the
    // log can be compared separately.
    Output r =
        run(qorix + " --conf '" + kFixtures + "/status' -x 'osp status' -x 'osp state' 2>" + err);
    // An invalid command does not change the exit status: the second -x is answered with a syntax
    // message and the program still ends with 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("=============== OSP Module Settings & Status ===============\n", 0), 0u);
    EXPECT_NE(r.out.find("          default-protocol: h323\n"), std::string::npos);
    // "Invalid Syntax!" and its newline make 16 characters, so this compares the very end of the
    // output and shows that the replies come in the order of the -x options.
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "Invalid Syntax!\n");
    // The toolkit names what it refused, then the module says which profile has no provider.
    const std::string refused = "[ERROR] osptk: provider not made: https://osp.lab.example/ is "
                                "https, and what TLS needs was not given: private key, local "
                                "certificate, CA certificate (error 12070 (an https:// service "
                                "point without its key material))\n";
    EXPECT_EQ(without_log_times(slurp(err)),
              refused +
                  "[WARNING] osp_init_osptk: Unable to create provider for profile "
                  "lab, error '" +
                  std::to_string(12070) + "'\n");

    // With the level at error the module's warning is dropped and the toolkit's error stays, so
    // the whole log is now that one line.
    r = run(qorix + " --conf '" + kFixtures + "/status' --log-level error -x 'osp status' 2>" +
            err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_log_times(slurp(err)), refused);

    // A module that fails to load stops the program before its commands: nothing is printed to
    // standard output and the exit status is not 0.
    r = run(qorix + " --conf '" + kFixtures + "/no-such-folder' -x 'osp status' 2>" + err);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string text = slurp(err);
    EXPECT_NE(text.find("[ERROR] qorix_xml_open_cfg: "), std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR] osp_load_config: Failed to open OSP module configuration file "
                        "'osp.conf'\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("qorix: module 'mod_zelkor' failed to load, status 1\n"), std::string::npos)
        << text;

    // A bad option value is refused with status 2, and the message repeats the value given.
    r = run(qorix + " --log-level loud 2>" + err);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(slurp(err).find("unknown log level 'loud'"), std::string::npos);
}

} // namespace
