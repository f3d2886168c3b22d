// The status command when the heap copy of its argument cannot be made. This executable
// replaces strdup so that the module's copy can be made to fail.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "module_fixture.h"

namespace {
std::atomic<bool> g_fail_strdup{false};
}

extern "C" char *strdup(const char *s) noexcept {
    if (g_fail_strdup.load()) {
        return nullptr;
    }
    size_t n = strlen(s) + 1;
    auto *copy = static_cast<char *>(malloc(n));
    if (copy != nullptr) {
        memcpy(copy, s, n);
    }
    return copy;
}

namespace {

class StatusOutOfMemory : public ModuleTest {};

TEST_F(StatusOutOfMemory, CopyFailure) {
    write_conf("");
    ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
    qorix_stream_handle_t stream;
    qorix_stream_init(&stream);
    g_fail_strdup = true;
    qorix_status_t status = osp_cli_function("status", nullptr, &stream);
    g_fail_strdup = false;
    EXPECT_EQ(status, QORIX_STATUS_MEMERR);
    EXPECT_STREQ(qorix_stream_text(&stream), "");
    EXPECT_EQ(lines(QORIX_LOG_CRIT),
              std::vector<std::string>{"osp_cli_function: Failed to duplicate parameters\n"});
    qorix_stream_free(&stream);
}

} // namespace
