// Test-only entry points of the host runtime.
#ifndef QORIX_TEST_H
#define QORIX_TEST_H

#include <string>
#include <vector>

#include "platform/qorix.h"

/* Makes the nth counted pool allocation or copy from now fail (1 = the next one); 0 disarms.
 * Counted are the allocations and copies a module asks for, in any pool. */
QORIX_API void qorix_test_pool_fail_at(long n) noexcept;
/* True once the armed failure has happened. */
QORIX_API bool qorix_test_pool_fault_fired() noexcept;

/* Makes the nth registration call from now fail as it does when the host has no memory left
 * (1 = the next one); 0 disarms. Counted are the calls a module makes while it loads:
 * qorix_loadable_module_create_module_interface, qorix_loadable_module_create_interface,
 * qorix_console_set_complete and qorix_core_add_state_handler. */
QORIX_API void qorix_test_registration_fail_at(long n) noexcept;
/* True once the armed failure has happened. */
QORIX_API bool qorix_test_registration_fault_fired() noexcept;

struct qorix_log_line {
    qorix_log_level_t level;
    std::string text;
};

/* While capturing, lines that pass the level filter are kept in memory instead of going to the
 * sink. Starting a capture clears what an earlier one kept. */
QORIX_API void qorix_test_log_capture(bool on);
QORIX_API std::vector<qorix_log_line> qorix_test_log_lines();

#endif
