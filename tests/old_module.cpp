// A module built for an interface version this host does not speak.
#include "platform/qorix.h"

namespace {
qorix_status_t load(qorix_loadable_module_interface_t **, qorix_memory_pool_t *) noexcept {
    return QORIX_STATUS_SUCCESS;
}
} // namespace

extern "C" {
QORIX_API qorix_loadable_module_function_table_t old_module_module_interface = {
    QORIX_API_VERSION - 1, load, nullptr, nullptr, SMODF_NONE};
}
