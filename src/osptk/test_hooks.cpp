// The test switches behind osptk_test.h, and the read-backs of the toolkit's state.
#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "hooks.h"
#include "http_transport.h"
#include "osptk_test.h"
#include "route_table.h"
#include "state.h"
#include "usage_file.h"

namespace osptk::hooks {

// Read by every entry point: each on a line of its own, away from anything written often.
alignas(64) std::atomic<bool> g_recording{false};
// Holds the number of entries in g_failures. It is stored again under g_failures_mutex after each
// change of that map, so a reader that finds 0 can skip the mutex and the lookup.
alignas(64) std::atomic<int> g_armed_failures{0};

namespace {

std::atomic<bool> g_hardware{false};

// Guards g_calls alone. Whether to record is a separate atomic, so switching it takes no lock and
// leaves the entries in place.
std::mutex g_calls_mutex;
std::vector<std::string> g_calls;

std::mutex g_failures_mutex;
// The transparent comparator lets find take a string_view, so a lookup builds no std::string. A
// stored error is never 0: osptk_test_fail erases the entry instead.
std::map<std::string, int, std::less<>> g_failures; // operation -> error it returns

} // namespace

// Puts the entry together before taking the lock, so that threads recording at once wait only for
// the append. Entries stand in the order in which their callers got the mutex. With "OSPPInit" and
// "1" the entry reads "OSPPInit(1)".
void record(const char *operation, const std::string &arguments) {
    std::string entry = operation;
    entry += '(';
    entry += arguments;
    entry += ')';
    std::lock_guard guard(g_calls_mutex);
    g_calls.push_back(std::move(entry));
}

// Returns 0 for an operation that has no entry, which is the usual case when some other operation
// is the one armed. The map decides, so a count read just before a change does no harm here.
int forced_error(const char *operation) {
    std::lock_guard guard(g_failures_mutex);
    auto it = g_failures.find(std::string_view(operation));
    return it != g_failures.end() ? it->second : 0;
}

bool hardware_present() noexcept {
    return g_hardware.load();
}

} // namespace osptk::hooks

namespace hooks = osptk::hooks;

// The switches go off one after another, not in one step: a call that saw recording on beforehand
// may still append its entry after the clear. A clean start needs entry points to be idle
// meanwhile.
void osptk_test_reset() {
    hooks::g_hardware.store(false);
    hooks::g_recording.store(false);
    {
        // The map and its count change under one lock, so an osptk_test_fail running at the same
        // time cannot leave a count that disagrees with the map.
        std::lock_guard guard(hooks::g_failures_mutex);
        hooks::g_failures.clear();
        hooks::g_armed_failures.store(0);
    }
    {
        std::lock_guard guard(hooks::g_calls_mutex);
        hooks::g_calls.clear();
    }
    // These errors and the count are kept outside the hooks, so each has its own call to forget
    // it; otherwise a test could read back what an earlier one left.
    osptk::forget_route_table_error();
    osptk::forget_usage_error();
    osptk::forget_usage_records_written();
    osptk::forget_transport_error();
}

void osptk_test_set_hardware(bool present) {
    hooks::g_hardware.store(present);
}

// The name is copied into the map, so the caller's text need not outlive the call. It is not
// checked against any list: a misspelt name is armed and counted but matches no operation.
void osptk_test_fail(const char *operation, int error) {
    if (operation == nullptr) {
        return;
    }
    std::lock_guard guard(hooks::g_failures_mutex);
    if (error == 0) {
        // Clearing a name that was not armed changes nothing. Erasing through the iterator spares
        // a second lookup.
        if (auto it = hooks::g_failures.find(std::string_view(operation));
            it != hooks::g_failures.end()) {
            hooks::g_failures.erase(it);
        }
    } else {
        // Arming an operation again replaces its error: "OSPPInit" with 1 and then with 2 leaves
        // one entry, which returns 2.
        hooks::g_failures.insert_or_assign(operation, error);
    }
    // Taken from the map's size rather than counted up and down, so repeated arming or clearing
    // cannot make it drift.
    hooks::g_armed_failures.store(static_cast<int>(hooks::g_failures.size()));
}

void osptk_test_record(bool on) {
    hooks::g_recording.store(on);
}

// Returns a copy made under the lock: later calls do not change it, and reading does not empty the
// record.
std::vector<std::string> osptk_test_calls() {
    std::lock_guard guard(hooks::g_calls_mutex);
    return hooks::g_calls;
}

// The state lock is held until the copy is complete, because p points at a provider the state
// owns. The result is built apart and moved to out at the end, so a false return leaves out
// untouched.
bool osptk_test_provider_info(OSPTPROVHANDLE provider, osptk_test_provider *out) {
    osptk::State &s = osptk::state();
    std::lock_guard guard(s.lock);
    const osptk::Provider *p = s.providers.find(provider);
    if (p == nullptr || out == nullptr) {
        return false;
    }
    osptk_test_provider info{};
    for (const osptk::ServicePoint &sp : p->service_points) {
        // Both lists get one entry per service point, so the same index names the same one in
        // each. A service point without a usage file gets an empty text to keep them in step.
        info.service_points.push_back(sp.url);
        info.usage_files.push_back(sp.usage_file ? sp.usage_file->path() : std::string());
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

std::string osptk_test_last_route_table_error() {
    return osptk::last_route_table_error();
}

namespace {

// Takes no lock itself: the caller must hold the transaction's lock and pass an out that is
// already value-initialised, since the role is written only when one was set.
void copy_usage(const osptk::Transaction &t, osptk_test_usage *out) {
    const osptk::UsageSettings &s = t.usage;
    if (s.role) {
        out->role = osptk_test_role{osptk::enum_of<OSPE_ROLE_STATE>(s.role->state),
                                    osptk::enum_of<OSPE_ROLE_FORMAT>(s.role->format),
                                    osptk::enum_of<OSPE_ROLE_VENDOR>(s.role->vendor)};
    }
    out->failure_reason = s.failure_reason;
    out->provider_pdd = s.provider_pdd;
    out->src_audio = s.src_audio;
    out->dest_audio = s.dest_audio;
    out->proxy_ingress = s.proxy_ingress;
    out->proxy_egress = s.proxy_egress;
    out->cdr_host = s.cdr_host;
    out->cdr_folder = s.cdr_folder;
    out->cdr_subfolder = s.cdr_subfolder;
    std::copy(s.codecs.begin(), s.codecs.end(), out->codecs);
    // Each metric's row is copied on its own. std::copy checks no bounds, so the arrays in out
    // must be at least as large as the ones kept in the transaction.
    for (size_t m = 0; m < osptk::kStatsMetrics; ++m) {
        std::copy(s.octets[m].begin(), s.octets[m].end(), out->octets[m]);
        std::copy(s.packets[m].begin(), s.packets[m].end(), out->packets[m]);
    }
    // The report's arguments are copied whether or not a report was made; reported tells the two
    // cases apart.
    const osptk::UsageArguments &u = t.report;
    out->reported = t.reported;
    out->report_result = t.report_result;
    out->duration = u.duration;
    out->start = u.start;
    out->end = u.end;
    out->alert = u.alert;
    out->connect = u.connect;
    out->pdd_present = u.pdd_present;
    out->pdd = u.pdd;
    out->release = osptk::enum_of<OSPE_RELEASE>(u.release);
    out->conference_id = u.conference_id;
    out->loss_packets_sent = u.loss_packets_sent;
    out->loss_fraction_sent = u.loss_fraction_sent;
    out->loss_packets_received = u.loss_packets_received;
    out->loss_fraction_received = u.loss_fraction_received;
}

} // namespace

// The shared pointer keeps the transaction alive while it is copied, even if its handle is deleted
// meanwhile. As with providers, out is written only on success.
bool osptk_test_transaction_info(OSPTTRANHANDLE transaction, osptk_test_transaction *out) {
    if (out == nullptr) {
        return false;
    }
    std::shared_ptr<osptk::Transaction> found = osptk::find_transaction(transaction);
    if (!found) {
        return false;
    }
    const osptk::Transaction &t = *found;
    // Locked through found because t is a const view. The lock covers everything up to the return,
    // copy_usage included, so request, answer and usage belong to one moment.
    std::lock_guard guard(found->lock);
    osptk_test_transaction info{};
    info.provider = t.provider;
    info.srcnid = t.srcnid;
    info.destnid = t.destnid;
    std::copy(t.protocols.begin(), t.protocols.end(), info.protocols);
    info.nprn = t.nprn;
    info.npcic = t.npcic;
    info.npdi = t.npdi;
    // Headers keep their index, and those not set are copied too, with their set flag telling so.
    for (size_t i = 0; i < t.sip_headers.size(); ++i) {
        info.sip_headers[i] = {t.sip_headers[i].set, t.sip_headers[i].format,
                               t.sip_headers[i].value};
    }
    info.diversion_user = t.diversion_user;
    info.diversion_host = t.diversion_host;
    info.user_agent = t.user_agent;
    std::copy(t.custom_info.begin(), t.custom_info.end(), info.custom_info);
    info.service_type = t.service_type;
    info.requested = t.requested;
    const osptk::RequestArguments &r = t.request;
    info.source = r.source;
    info.source_device = r.source_device;
    info.calling = r.calling;
    info.calling_format = r.calling_format;
    info.called = r.called;
    info.called_format = r.called_format;
    info.user = r.user;
    info.numcallids = r.numcallids;
    info.call_ids = r.call_ids;
    info.preferred = r.preferred;
    info.numdest_asked = r.numdest_asked;
    info.authorised = t.authorised;
    info.transaction_id = t.context.TransactionID;
    info.route_report_error = t.report_error;
    info.destinations = static_cast<unsigned>(t.destinations.size());
    info.current_destination = static_cast<unsigned>(t.current);
    // One entry per destination in the order of the list, so the size of failure_reasons equals
    // destinations.
    for (const osptk::Destination &d : t.destinations) {
        info.failure_reasons.push_back(d.reason);
    }
    copy_usage(t, &info.usage);
    *out = std::move(info);
    return true;
}

int osptk_test_usage_records_written() {
    return osptk::usage_records_written();
}

std::string osptk_test_last_usage_error() {
    return osptk::last_usage_error();
}

std::string osptk_test_last_transport_error() {
    return osptk::last_transport_error();
}

// The count is a snapshot: it may be out of date as soon as the lock is released.
int osptk_test_live_providers() {
    osptk::State &s = osptk::state();
    std::lock_guard guard(s.lock);
    return static_cast<int>(s.providers.live());
}

int osptk_test_live_transactions() {
    osptk::State &s = osptk::state();
    std::lock_guard guard(s.lock);
    return static_cast<int>(s.transactions.live());
}

// Reads an atomic without the state lock, so it does not wait for a thread that holds that lock.
bool osptk_test_initialised() {
    return osptk::state().initialised.load();
}
