// The test switches behind osptk_test.h, and the read-backs of the toolkit's state.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "api/state.h"
#include "hooks.h"
#include "osptk_test.h"
#include "parse_int.h"
#include "transport/table_transport.h"
#include "usage/spool.h"
#include "usage/usage_file.h"

namespace osptk::hooks {

// Read by every entry point: each on a line of its own, away from anything written often.
alignas(64) std::atomic<bool> g_recording{false};
// Equals g_failures.size(). It is stored only while g_failures_mutex is held, so a reader that
// finds 0 here knows nothing is armed without taking that mutex.
alignas(64) std::atomic<int> g_armed_failures{0};

namespace {

std::atomic<bool> g_hardware{false};

std::mutex g_calls_mutex;
std::vector<std::string> g_calls;

std::mutex g_failures_mutex;
// No entry holds 0, since osptk_test_fail erases on 0, so forced_error can return 0 for "not
// armed". std::less<> lets a string_view be looked up without making a std::string of it.
std::map<std::string, int, std::less<>> g_failures; // operation -> error it returns

} // namespace

// Notes a call as text: operation "F" with arguments "1, 2" becomes "F(1, 2)". It does not look at
// g_recording itself. The entry is built before the mutex is taken, so other threads wait only for
// the push.
void record(const char *operation, const std::string &arguments) {
    std::string entry = operation;
    entry += '(';
    entry += arguments;
    entry += ')';
    std::lock_guard guard(g_calls_mutex);
    g_calls.push_back(std::move(entry));
}

// The failure stays armed after it is returned: each call for the operation gets it until
// osptk_test_fail changes it or osptk_test_reset clears it.
int forced_error(const char *operation) {
    std::lock_guard guard(g_failures_mutex);
    auto it = g_failures.find(std::string_view(operation));
    return it != g_failures.end() ? it->second : 0;
}

bool hardware_present() noexcept {
    return g_hardware.load();
}

namespace {
std::atomic<long> g_spool_calls{0};
std::atomic<long> g_spool_fail_at{0}; // 0: none
std::atomic<int> g_spool_error{0};
} // namespace

// Counts each call, armed or not, and fails the one whose number matches. fetch_add gives each
// caller its own number, from 1, so the 0 of "none" matches no call. After 5 calls,
// osptk_test_fail_spool(2, e) stores 7: call 6 gets 0, call 7 gets e, call 8 gets 0 again.
int spool_fault() noexcept {
    const long n = g_spool_calls.fetch_add(1) + 1;
    return n == g_spool_fail_at.load() ? g_spool_error.load() : 0;
}

namespace {
std::atomic<long> g_spool_lease_ms{-1}; // -1: not read yet
} // namespace

// The environment is read on first use and the result kept. A variable that is absent, does not
// parse or is negative gives 0.
long spool_lease_ms() noexcept {
    long ms = g_spool_lease_ms.load();
    if (ms < 0) {
        const char *text = std::getenv("OSPTK_TEST_SPOOL_LEASE_MS");
        if (text == nullptr || !zelkor::parse_int(text, &ms)) {
            ms = 0;
        }
        long unset = -1;
        // Stores only over -1, so a lease set by osptk_test_set_spool_lease meanwhile wins over
        // the environment. The reload below then returns whichever value stayed, the same for all
        // threads.
        g_spool_lease_ms.compare_exchange_strong(unset, ms > 0 ? ms : 0);
        ms = g_spool_lease_ms.load();
    }
    return ms;
}

namespace {
std::atomic<long> g_attempts{0};
std::atomic<long> g_attempt_throws_at{0}; // 0: none
} // namespace

// Counts as spool_fault does, with a counter of its own. It only answers true for the chosen
// attempt; the throwing is left to the caller, as this function is noexcept.
bool attempt_throws() noexcept {
    const long n = g_attempts.fetch_add(1) + 1;
    return n == g_attempt_throws_at.load();
}

namespace {
// Nanoseconds of the steady clock's epoch; 0 while the test has not taken it over.
std::atomic<int64_t> g_clock_ns{0};
} // namespace

// Follows the real clock until osptk_test_advance_clock is first called. From then on time stands
// still between the calls that advance it.
std::chrono::steady_clock::time_point repeat_clock() noexcept {
    const int64_t ns = g_clock_ns.load();
    return ns != 0 ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns))
                   : std::chrono::steady_clock::now();
}

} // namespace osptk::hooks

namespace hooks = osptk::hooks;

// Clears the switches, armed failures and recorded calls. The spool and attempt counters with
// their armed positions, the lease and the clock keep their values.
void osptk_test_reset() {
    hooks::g_hardware.store(false);
    hooks::g_recording.store(false);
    {
        std::lock_guard guard(hooks::g_failures_mutex);
        hooks::g_failures.clear();
        // Zeroed under the same lock as the map, so the count and the map agree for whoever takes
        // the mutex next.
        hooks::g_armed_failures.store(0);
    }
    {
        std::lock_guard guard(hooks::g_calls_mutex);
        hooks::g_calls.clear();
    }
    osptk::forget_usage_records_written();
}

void osptk_test_fail_spool(long nth, int error) {
    // The error goes in before the position: a spool call that matches the new position must not
    // return the error of an earlier arming.
    hooks::g_spool_error.store(error);
    // nth counts from the calls made so far, 1 being the next one; 0 or less disarms.
    hooks::g_spool_fail_at.store(nth > 0 ? hooks::g_spool_calls.load() + nth : 0);
}

long osptk_test_spool_calls() {
    return hooks::g_spool_calls.load();
}

void osptk_test_set_spool_lease(long ms) {
    // A negative value becomes 0 and not -1, which would send spool_lease_ms back to the
    // environment.
    hooks::g_spool_lease_ms.store(ms > 0 ? ms : 0);
}

void osptk_test_throw_in_attempt(long nth) {
    hooks::g_attempt_throws_at.store(nth > 0 ? hooks::g_attempts.load() + nth : 0);
}

// Takes the clock over on first use, even with ms 0, which freezes it at the present. A negative
// ms counts as 0, so time does not run backwards.
void osptk_test_advance_clock(long ms) {
    int64_t now = hooks::g_clock_ns.load();
    if (now == 0) {
        const int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        // Starts from the real time, so that instants taken before the take-over stay comparable.
        // Of two threads arriving first, one sets the start; both advances are still added below.
        hooks::g_clock_ns.compare_exchange_strong(now, real);
    }
    // Milliseconds to nanoseconds: 1500 adds 1500000000.
    hooks::g_clock_ns.fetch_add(static_cast<int64_t>(ms > 0 ? ms : 0) * 1000000);
}

long osptk_test_dead_letters() {
    return osptk::spool_dead_letters();
}

void osptk_test_set_hardware(bool present) {
    hooks::g_hardware.store(present);
}

// Error 0 disarms the operation, any other value arms it or replaces the error it had; a null name
// is ignored.
void osptk_test_fail(const char *operation, int error) {
    if (operation == nullptr) {
        return;
    }
    std::lock_guard guard(hooks::g_failures_mutex);
    if (error == 0) {
        if (auto it = hooks::g_failures.find(std::string_view(operation));
            it != hooks::g_failures.end()) {
            hooks::g_failures.erase(it);
        }
    } else {
        hooks::g_failures.insert_or_assign(operation, error);
    }
    // Taken from the map's size rather than counted up, so arming one operation twice still counts
    // as one.
    hooks::g_armed_failures.store(static_cast<int>(hooks::g_failures.size()));
}

void osptk_test_record(bool on) {
    hooks::g_recording.store(on);
}

// Returns a copy and leaves the list as it is: a later read holds the earlier calls again, until
// osptk_test_reset.
std::vector<std::string> osptk_test_calls() {
    std::lock_guard guard(hooks::g_calls_mutex);
    return hooks::g_calls;
}

bool osptk_test_provider_info(OSPTPROVHANDLE provider, osptk_test_provider *out) {
    osptk::State &s = osptk::state();
    // Held to the end, since p points into the provider table and its fields are copied below.
    std::lock_guard guard(s.lock);
    const osptk::Provider *p = s.providers.find(provider);
    if (p == nullptr || out == nullptr) {
        return false;
    }
    // Filled here and moved to *out at the end, so a call that returns false leaves *out
    // untouched.
    osptk_test_provider info{};
    for (const osptk::ServicePoint &sp : p->service_points) {
        info.service_points.push_back(sp.url);
        const auto *table = dynamic_cast<const osptk::TableTransport *>(sp.transport.get());
        // A transport without a usage file gets an empty string, so usage_files[i] belongs to
        // service_points[i].
        info.usage_files.push_back(table != nullptr ? table->usage_file()->path() : std::string());
    }
    info.msgcounts_given = p->msgcounts_given;
    info.msgcounts = p->msgcounts;
    info.audit_url = p->audit_url;
    info.private_key = p->private_key;
    info.local_cert = p->local_cert;
    info.ca_certs = p->ca_certs;
    info.local_validation = p->local_validation;
    info.ssl_lifetime = p->http.ssl_lifetime;
    info.http_max_connections = p->http.max_connections;
    info.http_persistence = p->http.persistence;
    info.http_retry_delay = p->http.retry_delay;
    info.http_retry_limit = p->http.retry_limit;
    info.http_timeout = p->http.timeout;
    info.customer_id = p->customer_id;
    info.device_id = p->device_id;
    *out = std::move(info);
    return true;
}

bool osptk_test_transaction_info(OSPTTRANHANDLE transaction, osptk_test_transaction *out) {
    if (out == nullptr) {
        return false;
    }
    // The shared reference keeps the record alive if the handle is deleted while it is being
    // copied.
    std::shared_ptr<osptk::Transaction> found = osptk::find_transaction(transaction);
    if (!found) {
        return false;
    }
    const osptk::Transaction &t = *found;
    std::lock_guard guard(found->lock);
    osptk_test_transaction info{};
    info.provider = t.provider;
    static_cast<osptk::Request &>(info) = t.request;
    info.requested = t.requested;
    info.authorised = t.authorised;
    info.transaction_id = t.context.TransactionID;
    info.route_report_error = t.report_error;
    info.issuer_store = t.issuer_store;
    info.destinations = static_cast<unsigned>(t.destinations.size());
    info.current_destination = static_cast<unsigned>(t.current);
    for (const osptk::TakenDestination &d : t.destinations) {
        // One entry per destination taken, with or without a reason, to keep the positions
        // aligned. current_destination counts from 1: when it is 2, its reason is
        // failure_reasons[1].
        info.failure_reasons.push_back(d.reason);
    }
    static_cast<osptk::Usage &>(info.usage) = t.usage;
    info.usage.reported = t.reported;
    info.usage.report_result = t.report_result;
    *out = std::move(info);
    return true;
}

int osptk_test_usage_records_written() {
    return osptk::usage_records_written();
}

int osptk_test_live_providers() {
    osptk::State &s = osptk::state();
    std::lock_guard guard(s.lock);
    return static_cast<int>(s.providers.live());
}

bool osptk_test_initialised() {
    return osptk::state().initialised.load();
}
