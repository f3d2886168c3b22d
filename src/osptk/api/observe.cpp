// What an operator reads of a provider while calls run, and the draining of a service point
// (osptk_extensions.h). Nothing here is on the call path: each read takes a reference to the
// provider and copies out what its service points' atomics and health say at that moment.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/entry.h"
#include "api/state.h"
#include "base/log.h"
#include "transport/transport.h"
#include "usage/spool.h"

namespace {

using osptk::Provider;
using osptk::ServicePoint;

// text into a buffer of size, cut to fit and terminated.
void copy_out(std::string_view text, char *out, size_t size) {
    // size must be at least 1, since size - 1 would wrap for 0. A 10-byte text in a buffer of 8
    // keeps its first 7 bytes and the terminator goes to out[7]; an empty text leaves just the
    // terminator.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Whole milliseconds since the system clock's epoch; the cast drops any fraction.
int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Starts from a zeroed struct, so a service point without health or stats reports zeros for what
// they would have supplied. The order matters: the health part sets out->down, which the choice of
// state further down reads.
void fill(const ServicePoint &sp, osptk_service_point_info *out) {
    *out = osptk_service_point_info{};
    copy_out(osptk::shown_url(sp.url), out->url, sizeof out->url);
    out->is_server = sp.transport != nullptr && sp.transport->is_server() ? 1 : 0;
    if (sp.health) {
        // One view serves all the health fields, so last_error, the reason and the times come from
        // the same call.
        const osptk::Health::View v = sp.health->view();
        out->last_error = v.last_error;
        copy_out(v.reason, out->last_reason, sizeof out->last_reason);
        if (!v.up) {
            const auto steady_now = osptk::Health::Clock::now();
            // down_since is on the steady clock, which has no calendar meaning, so the time
            // elapsed on it is taken off the wall clock's now. Down for 90 s at wall time
            // 1,000,000 ms gives 910,000 ms. A wall clock that is adjusted moves this value
            // between two reads.
            const auto since = std::chrono::system_clock::now() -
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   steady_now - v.down_since);
            out->down = 1;
            out->down_since_ms = epoch_ms(since);
            // A probe already due gives 0, never a negative wait.
            out->next_probe_in_ms =
                v.retry_at > steady_now
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(v.retry_at - steady_now)
                          .count()
                    : 0;
        }
    }
    // Drained wins over down in state, while the down fields filled above stay as they are, so a
    // caller can still see that a drained service point is failing. Without stats a service point
    // counts as not drained.
    const bool drained = sp.stats && sp.stats->drained.load(std::memory_order_relaxed);
    out->state = drained ? OSPTK_SP_DRAINED : out->down ? OSPTK_SP_DOWN : OSPTK_SP_UP;
    // Bounds are held in microseconds and reported in seconds, so 250,000 becomes 0.25. A bucket
    // past the last bound gets HUGE_VAL and so has no upper limit. This runs before the stats
    // check, so the bounds are there even when the counts are all zero.
    for (size_t b = 0; b < OSPTK_LATENCY_BUCKETS; ++b) {
        out->lookup_le_seconds[b] = b < osptk::kLatencyBoundsUs.size()
                                        ? static_cast<double>(osptk::kLatencyBoundsUs[b]) / 1e6
                                        : HUGE_VAL;
    }
    if (!sp.stats) {
        return;
    }
    const osptk::ServicePointStats &st = *sp.stats;
    out->successes = st.successes.load(std::memory_order_relaxed);
    out->failures = st.failures.load(std::memory_order_relaxed);
    out->reports_delivered = st.reports_delivered.load(std::memory_order_relaxed);
    // The buckets first and the count from them, so that they always agree.
    OSPTUINT64 lookups = 0;
    // The buckets are added up, not read as running totals: 3, 2 and 1 make 6 lookups.
    for (size_t b = 0; b < OSPTK_LATENCY_BUCKETS; ++b) {
        out->lookup_buckets[b] = st.lookup_buckets[b].load(std::memory_order_relaxed);
        lookups += out->lookup_buckets[b];
    }
    out->lookups = lookups;
    // Loaded apart from the buckets, so while calls run the sum may differ from them by a lookup
    // in progress; an average from the two is approximate.
    out->lookup_us_sum = st.lookup_us_sum.load(std::memory_order_relaxed);
}

// The shared reference keeps the provider alive to the end of the call, even if its handle is
// deleted meanwhile. Null for a handle that names nothing.
std::shared_ptr<Provider> provider_of(OSPTPROVHANDLE handle) {
    return osptk::state().providers.get(handle);
}

// The shown form is accepted too, because that is what osptk_service_points hands out.
bool names(const ServicePoint &sp, std::string_view url) {
    return sp.url == url || osptk::shown_url(sp.url) == url;
}

} // namespace

extern "C" int osptk_service_points(OSPTPROVHANDLE provider, osptk_service_point_info *out,
                                    unsigned size, unsigned *count) {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        // A null out is allowed with size 0, which lets a caller ask for the count alone.
        if (count == nullptr || (out == nullptr && size > 0)) {
            return OSPC_ERR_PROV_BAD_ARGS;
        }
        const std::shared_ptr<Provider> p = provider_of(provider);
        if (!p) {
            return OSPC_ERR_PROV_INVALID_HANDLE;
        }
        const size_t n = p->service_points.size();
        // Fills at most size entries, yet *count gets the full number: 3 service points with size
        // 2 fill two entries and report 3, so the caller knows to come back with more room.
        for (size_t k = 0; k < n && k < size; ++k) {
            fill(p->service_points[k], &out[k]);
        }
        *count = static_cast<unsigned>(n);
        return 0;
    });
}

extern "C" int osptk_drain_service_point(OSPTPROVHANDLE provider, const char *url, int drained) {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (url == nullptr) {
            return OSPC_ERR_PROV_BAD_ARGS;
        }
        const std::shared_ptr<Provider> p = provider_of(provider);
        if (!p) {
            return OSPC_ERR_PROV_INVALID_HANDLE;
        }
        bool found = false;
        // No stop at the first match: several service points may answer to the same URL, and each
        // of them is switched.
        for (const ServicePoint &sp : p->service_points) {
            if (!sp.stats || !names(sp, url)) {
                continue;
            }
            found = true;
            // exchange returns the earlier value, so the line is logged just on a real change.
            // Draining twice logs once, and of two threads draining at the same time one logs.
            if (sp.stats->drained.exchange(drained != 0) != (drained != 0)) {
                osptk::log_line(OSPTK_LOG_INFO,
                                "service point " + osptk::shown_url(sp.url) +
                                    (drained != 0 ? " drained: no new lookup goes to it"
                                                  : " undrained: lookups go to it again"));
            }
        }
        // A service point already in the wanted state still counts as found, so repeating a call
        // returns 0.
        return found ? 0 : static_cast<int>(OSPC_ERR_PROV_BAD_URL);
    });
}

namespace {

// The provider whose spool a figures call reads into out[size], or the call's error.
int spool_reader(OSPTPROVHANDLE provider, const osptk_spool_issuer_info *out, unsigned size,
                 const unsigned *count, std::shared_ptr<Provider> *p) {
    if (count == nullptr || (out == nullptr && size > 0)) {
        return OSPC_ERR_PROV_BAD_ARGS;
    }
    *p = provider_of(provider);
    if (!*p) {
        return OSPC_ERR_PROV_INVALID_HANDLE;
    }
    // *p is set by now; a provider without a spool is an error of its own, so callers may use
    // p->spool unchecked after 0.
    return (*p)->spool ? 0 : static_cast<int>(OSPC_ERR_TRAN_NOT_IMPLEMENTED);
}

} // namespace

extern "C" int osptk_spool_issuers(OSPTPROVHANDLE provider, osptk_spool_issuer_info *out,
                                   unsigned size, unsigned *count) {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        std::shared_ptr<Provider> p;
        if (const int rc = spool_reader(provider, out, size, count, &p); rc != 0) {
            return rc;
        }
        std::vector<std::string> issuers;
        for (const ServicePoint &sp : p->service_points) {
            // File service points are left out, and a URL listed twice is asked for once, or its
            // reports would be shown twice: A, B, A gives A, B and a count of 2.
            if (sp.scheme != osptk::Scheme::File &&
                std::find(issuers.begin(), issuers.end(), sp.url) == issuers.end()) {
                issuers.push_back(sp.url);
            }
        }
        std::vector<osptk::Spool::IssuerCounts> counts;
        std::string why;
        // On failure neither out nor *count has been touched.
        if (!p->spool->read_issuers(issuers, &counts, &why)) {
            osptk::log_line(OSPTK_LOG_WARNING, "usage spool not read: " + why);
            return OSPTK_ERR_SPOOL_UNREADABLE;
        }
        // counts is read by the index of issuers, so entry i of both belongs to the same URL, in
        // the order the service points first name it.
        for (size_t i = 0; i < issuers.size() && i < size; ++i) {
            out[i] = osptk_spool_issuer_info{};
            copy_out(osptk::shown_url(issuers[i]), out[i].issuer, sizeof out[i].issuer);
            out[i].waiting = counts[i].waiting;
            out[i].oldest_age_s = counts[i].oldest_age_s;
            out[i].dead_letters = counts[i].dead_letters;
        }
        *count = static_cast<unsigned>(issuers.size());
        return 0;
    });
}

extern "C" int osptk_spool_orphans(OSPTPROVHANDLE provider, osptk_spool_issuer_info *out,
                                   unsigned size, unsigned *count) {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        std::shared_ptr<Provider> p;
        if (const int rc = spool_reader(provider, out, size, count, &p); rc != 0) {
            return rc;
        }
        std::vector<osptk::Spool::Orphan> orphans;
        std::string why;
        // The issuers come from the spool here, not from the provider's service points, so each
        // entry carries its own URL along with its counts.
        if (!p->spool->read_orphans(&orphans, &why)) {
            osptk::log_line(OSPTK_LOG_WARNING, "usage spool not read: " + why);
            return OSPTK_ERR_SPOOL_UNREADABLE;
        }
        for (size_t i = 0; i < orphans.size() && i < size; ++i) {
            out[i] = osptk_spool_issuer_info{};
            copy_out(osptk::shown_url(orphans[i].issuer), out[i].issuer, sizeof out[i].issuer);
            out[i].waiting = orphans[i].counts.waiting;
            out[i].oldest_age_s = orphans[i].counts.oldest_age_s;
        }
        *count = static_cast<unsigned>(orphans.size());
        return 0;
    });
}
