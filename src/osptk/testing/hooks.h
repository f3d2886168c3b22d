// The test switches every entry point of the test variant passes first: the call record and
// forced failures. Both cost one relaxed load each while they are off.
#ifndef OSPTK_HOOKS_H
#define OSPTK_HOOKS_H

#include <atomic>
#include <chrono>
#include <string>
#include <type_traits>

// Included by entry.h, after number_of.
namespace osptk::hooks {

extern std::atomic<bool> g_recording;
extern std::atomic<int> g_armed_failures;

void record(const char *operation, const std::string &arguments);
int forced_error(const char *operation);
bool hardware_present() noexcept;
// Before each operation on the usage spool's storage (opening its database, each piece of work
// in a transaction): 0, or the errno it fails with.
int spool_fault() noexcept;
// The usage spool's lease in ms when a test set one (osptk_test_set_spool_lease, or
// $OSPTK_TEST_SPOOL_LEASE_MS in a host of the test variant), else 0.
long spool_lease_ms() noexcept;
// Before each attempt at a service point: whether it throws instead (std::bad_alloc).
bool attempt_throws() noexcept;
// The clock that collapses repeated failure lines: the steady clock until a test takes it over,
// then only what the test moved it to.
std::chrono::steady_clock::time_point repeat_clock() noexcept;

template <class T> void append_argument(std::string &out, const T &value) {
    if constexpr (std::is_enum_v<T>) {
        out += std::to_string(number_of(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? '1' : '0';
    } else {
        static_assert(std::is_integral_v<T>, "only scalar arguments are recorded");
        out += std::to_string(value);
    }
}

// Call at the top of an entry point with its name and by-value scalar arguments; a non-zero
// result is the error the entry point must return at once.
template <class... Args> int enter(const char *operation, const Args &...arguments) {
    if (g_recording.load(std::memory_order_relaxed)) {
        std::string text;
        bool first = true;
        ((first ? void() : void(text += ','), first = false, append_argument(text, arguments)),
         ...);
        record(operation, text);
    }
    if (g_armed_failures.load(std::memory_order_relaxed) == 0) {
        return 0;
    }
    return forced_error(operation);
}

} // namespace osptk::hooks

#endif
