// A module under test in this process: a fresh image's statics, a configuration folder of its
// own, the host's log captured, the toolkit reset.
#ifndef ZELKOR_TESTS_MODULE_FIXTURE_H
#define ZELKOR_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "console.h"
#include "log.h"
#include "mod_zelkor.h"
#include "osptk_test.h"
#include "pool.h"
#include "qorix_test.h"
#include "scratch_dir.h"
#include "xml_config.h"

// One call leg in the host: a session with its caller profile and channel variables.
struct TestCall {
    explicit TestCall(const char *source = "mod_lirrel", const char *network_addr = "10.0.0.7:5060",
                      const char *caller_id_number = "4045551000",
                      const char *destination_number = "4045552000",
                      qorix_call_direction_t direction = QORIX_CALL_DIRECTION_INBOUND) {
        session = qorix_core_session_create(direction, "call");
        channel = qorix_core_session_get_channel(session);
        profile = qorix_caller_profile_new(session, network_addr, source, caller_id_number,
                                           destination_number);
        qorix_channel_set_caller_profile(channel, profile);
    }
    ~TestCall() { qorix_core_session_destroy(session); }
    TestCall(const TestCall &) = delete;
    TestCall &operator=(const TestCall &) = delete;

    TestCall &set(const char *name, const char *value) {
        qorix_channel_set_variable_var_check(channel, name, value, QORIX_FALSE);
        return *this;
    }
    // The variable's value, or "(absent)".
    std::string get(const char *name) const {
        const char *value = qorix_channel_get_variable(channel, name);
        return value != nullptr ? value : "(absent)";
    }

    qorix_core_session_t *session;
    qorix_channel_t *channel;
    qorix_caller_profile_t *profile;
};

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override { begin(); }
    void TearDown() override { end(); }

    // For tables of cases in one test: a fresh module for the next case.
    void restart() {
        end();
        begin();
    }

    void begin() {
        // What the host gives a module it maps for the first time.
        memset(&osp_global, 0, sizeof(osp_global));
        osp_keys = osp_keys_t{};
        osp_profiles = nullptr;
        osptk_test_reset();
        OSPPCleanup();
        qorix_test_pool_fail_at(0);
        qorix_log_set_level(QORIX_LOG_DEBUG);
        qorix_test_log_capture(true);
        qorix_xml_set_conf_dir(dir_.c_str());
        pool_ = qorix_pool_create();
    }

    void end() {
        if (pool_ == nullptr) {
            return;
        }
        if (loaded_) {
            mod_zelkor_shutdown();
            loaded_ = false;
        }
        qorix_test_pool_fail_at(0);
        qorix_test_log_capture(false);
        osptk_test_reset();
        OSPPCleanup();
        qorix_pool_destroy(pool_);
        pool_ = nullptr;
        // The folder stays the test's for its next case; what this one wrote goes.
        std::vector<std::filesystem::path> written;
        for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
            written.push_back(entry.path());
        }
        for (const std::filesystem::path &path : written) {
            std::filesystem::remove_all(path);
        }
    }

    // Writes osp.conf: the text inside <configuration name="osp.conf">.
    void write_conf(const std::string &body) {
        write_file("osp.conf",
                   "<configuration name=\"osp.conf\">\n" + body + "\n</configuration>\n");
    }

    void write_file(const std::string &name, const std::string &text) {
        std::ofstream(dir_ / name) << text;
    }

    qorix_status_t load() {
        qorix_loadable_module_interface_t *mi = nullptr;
        qorix_status_t status = mod_zelkor_load(&mi, pool_);
        loaded_ = status == QORIX_STATUS_SUCCESS;
        return status;
    }

    void shutdown() {
        mod_zelkor_shutdown();
        loaded_ = false;
    }

    static std::vector<std::string> lines(int level = -1) {
        std::vector<std::string> out;
        for (const auto &l : qorix_test_log_lines()) {
            if (level < 0 || l.level == level) {
                out.push_back(l.text);
            }
        }
        return out;
    }

    static std::vector<std::string> profile_names() {
        std::vector<std::string> names;
        for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
            names.push_back(p->name);
        }
        return names;
    }

    static std::string status_report(const char *cmd = "status") {
        qorix_stream_handle_t stream;
        qorix_stream_init(&stream);
        osp_cli_function(cmd, nullptr, &stream);
        std::string text = qorix_stream_text(&stream);
        qorix_stream_free(&stream);
        return text;
    }

    // The configuration folder, the test's own; it goes with the fixture.
    const ScratchDir scratch_{std::string("zelkor-") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    const std::filesystem::path dir_ = scratch_.path();
    qorix_memory_pool_t *pool_ = nullptr;
    bool loaded_ = false;
};

#endif
