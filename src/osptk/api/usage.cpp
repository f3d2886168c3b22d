// The usage report: the setters that fill it in and the report itself, handed to the transport
// of the service point that answered the request.
//
// As with the request: arguments first, then the handle, then the state; a refused call changes
// nothing. Texts are copied before the transaction's lock is taken and the values they replace
// freed after it is released. The report runs under that lock, and its file: transport under the
// usage file's own mutex, so reports of different transactions meet nowhere else.
#include <atomic>
#include <string>

#include "api/entry.h"
#include "api/exchange.h"
#include "api/state.h"
#include "api/transaction.h"
#include "osptk_extensions.h"

namespace {

using osptk::Text;
using osptk::Transaction;
using osptk::Usage;

// Runs store on a transaction not yet reported.
template <class Store> int set_before_report(OSPTTRANHANDLE transaction, Store &&store) {
    return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
        if (t.reported) {
            return OSPC_ERR_TRAN_BAD_STATE;
        }
        store(t);
        return 0;
    });
}

// The slot an enum picks in a table of count; false when it is outside.
template <class E> bool slot_of(const E &value, unsigned count, size_t *slot) {
    const int n = osptk::number_of(value);
    if (n < 0 || static_cast<unsigned>(n) >= count) {
        return false;
    }
    *slot = static_cast<size_t>(n);
    return true;
}

int set_text(OSPTTRANHANDLE transaction, const char *given, Text Usage::*field) {
    Text text = osptk::text_of(given);
    return set_before_report(transaction, [&](Transaction &t) { (t.usage.*field).swap(text); });
}

// The enums by reference: a C caller's value outside their range is read only as bytes.
int set_count(OSPTTRANHANDLE transaction, const OSPE_STATS_METRIC &metric,
              const OSPE_STATS_DIRECTION &direction, int count, osptk::StatsCounts Usage::*field) {
    size_t m = 0;
    size_t d = 0;
    if (!slot_of(metric, osptk::kStatsMetrics, &m) ||
        !slot_of(direction, osptk::kStatsDirections, &d)) {
        return OSPC_ERR_TRAN_BAD_VALUE;
    }
    return set_before_report(transaction, [&](Transaction &t) { (t.usage.*field)[m][d] = count; });
}

// Who watches the indications sent. Set before calls start, read by every report.
std::atomic<osptk_usage_observer_t> g_observer{nullptr};
std::atomic<void *> g_observer_ctx{nullptr};

void notify_observer(const Transaction &t, const std::string &record) {
    osptk_usage_observer_t observer = g_observer.load(std::memory_order_acquire);
    if (observer != nullptr) {
        // The record as a line of the usage file, without its line end.
        size_t length = record.size();
        if (length > 0 && record[length - 1] == '\n') {
            length--;
        }
        observer(g_observer_ctx.load(std::memory_order_acquire), t.context.TransactionID,
                 record.data(), length);
    }
}

} // namespace

extern "C" OSPT_API int OSPPTransactionSetRoleInfo(OSPTTRANHANDLE transaction,
                                                   OSPE_ROLE_STATE state, OSPE_ROLE_FORMAT format,
                                                   OSPE_ROLE_VENDOR vendor) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, state, format, vendor)([&]() -> int {
        // Kept as given: they pick no slot here, and the server is the one to judge them.
        const osptk::RoleInfo role{osptk::number_of(state), osptk::number_of(format),
                                   osptk::number_of(vendor)};
        return set_before_report(transaction, [&](Transaction &t) { t.usage.role = role; });
    });
}

extern "C" OSPT_API int OSPPTransactionRecordFailure(OSPTTRANHANDLE transaction,
                                                     OSPEFAILREASON reason) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, reason)([&]() -> int {
        return set_before_report(transaction,
                                 [&](Transaction &t) { t.usage.failure_reason = reason; });
    });
}

extern "C" OSPT_API int OSPPTransactionSetProviderPDD(OSPTTRANHANDLE transaction,
                                                      int pdd) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, pdd)([&]() -> int {
        return set_before_report(transaction, [&](Transaction &t) { t.usage.provider_pdd = pdd; });
    });
}

extern "C" OSPT_API int OSPPTransactionSetSrcAudioAddr(OSPTTRANHANDLE transaction,
                                                       const char *addr) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)(
        [&]() -> int { return set_text(transaction, addr, &Usage::src_audio); });
}

extern "C" OSPT_API int OSPPTransactionSetDestAudioAddr(OSPTTRANHANDLE transaction,
                                                        const char *addr) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)(
        [&]() -> int { return set_text(transaction, addr, &Usage::dest_audio); });
}

extern "C" OSPT_API int OSPPTransactionSetProxyIngressAddr(OSPTTRANHANDLE transaction,
                                                           const char *addr) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)(
        [&]() -> int { return set_text(transaction, addr, &Usage::proxy_ingress); });
}

extern "C" OSPT_API int OSPPTransactionSetProxyEgressAddr(OSPTTRANHANDLE transaction,
                                                          const char *addr) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)(
        [&]() -> int { return set_text(transaction, addr, &Usage::proxy_egress); });
}

extern "C" OSPT_API int OSPPTransactionSetCDRProxy(OSPTTRANHANDLE transaction, const char *host,
                                                   const char *folder,
                                                   const char *subfolder) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        Text h = osptk::text_of(host);
        Text f = osptk::text_of(folder);
        Text s = osptk::text_of(subfolder);
        return set_before_report(transaction, [&](Transaction &t) {
            t.usage.cdr_host.swap(h);
            t.usage.cdr_folder.swap(f);
            t.usage.cdr_subfolder.swap(s);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetCodec(OSPTTRANHANDLE transaction, OSPE_CODEC_TYPE type,
                                                const char *codec) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, type)([&]() -> int {
        size_t slot = 0;
        if (!slot_of(type, osptk::kCodecTypes, &slot)) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        Text text = osptk::text_of(codec);
        return set_before_report(transaction,
                                 [&](Transaction &t) { t.usage.codecs[slot].swap(text); });
    });
}

extern "C" OSPT_API int OSPPTransactionSetOctets(OSPTTRANHANDLE transaction,
                                                 OSPE_STATS_METRIC metric,
                                                 OSPE_STATS_DIRECTION direction,
                                                 int octets) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, metric, direction, octets)(
        [&]() -> int { return set_count(transaction, metric, direction, octets, &Usage::octets); });
}

extern "C" OSPT_API int OSPPTransactionSetPackets(OSPTTRANHANDLE transaction,
                                                  OSPE_STATS_METRIC metric,
                                                  OSPE_STATS_DIRECTION direction,
                                                  int packets) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, metric, direction, packets)([&]() -> int {
        return set_count(transaction, metric, direction, packets, &Usage::packets);
    });
}

extern "C" OSPT_API int
OSPPTransactionReportUsage(OSPTTRANHANDLE transaction, OSPTTIME duration, OSPTTIME start,
                           OSPTTIME end, OSPTTIME alert, OSPTTIME connect, OSPTBOOL pddpresent,
                           OSPTTIME pdd, OSPE_RELEASE release, const char *confid,
                           int losspacketssent, int lossfractionsent, int losspacketsreceived,
                           int lossfractionreceived, unsigned *detaillogsize, void *) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, duration, start, end, alert, connect,
                       pddpresent, pdd, release, losspacketssent, lossfractionsent,
                       losspacketsreceived, lossfractionreceived)([&]() -> int {
        // Everything is copied before the transaction's lock is taken.
        Text conference = osptk::text_of(confid);

        bool sent = false; // a transport's error number may equal any of the toolkit's own
        int result = osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            if (!t.authorised || t.reported) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            // One report per transaction, whatever its outcome: a failed one is not retried
            // here, so a record can never be kept twice.
            t.reported = true;
            Usage &u = t.usage;
            u.duration = duration;
            u.start = start;
            u.end = end;
            u.alert = alert;
            u.connect = connect;
            u.pdd_present = pddpresent;
            u.pdd = pdd;
            u.release = osptk::number_of(release);
            u.conference_id.swap(conference);
            u.loss_packets_sent = losspacketssent;
            u.loss_fraction_sent = lossfractionsent;
            u.loss_packets_received = losspacketsreceived;
            u.loss_fraction_received = lossfractionreceived;
            sent = true;
            std::string record;
            t.report_result =
                osptk::guarded(OSPC_ERR_NO_MEMORY, [&] { return osptk::report(t, &record); });
            if (t.report_result == OSPC_ERR_NO_ERROR) {
                notify_observer(t, record);
            }
            return t.report_result;
        });
        if (sent && detaillogsize != nullptr) {
            *detaillogsize = 0;
        }
        return result;
    });
}

void osptk_set_usage_observer(osptk_usage_observer_t observer, void *ctx) {
    g_observer_ctx.store(ctx, std::memory_order_release);
    g_observer.store(observer, std::memory_order_release);
}

int osptk_live_transactions() {
    osptk::State &s = osptk::state();
    std::lock_guard guard(s.lock);
    return static_cast<int>(s.transactions.live());
}
