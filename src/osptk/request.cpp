// The authorisation request: the setters that fill it in, the request itself through the
// provider's service points, and the context of the answer.
//
// Every entry point checks its own arguments first, then the handle, then the transaction's
// state; a call refused at any of these changes nothing. A lock of the transaction table covers
// only the handle lookup; the rest runs under the transaction's own lock, with texts copied
// before it is taken and the values they replace freed after it is released.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>

#include "entry.h"
#include "exchange.h"
#include "hooks.h"
#include "transaction.h"

namespace {

using osptk::Text;
using osptk::Transaction;

// Unique within the process, never 0. Seeded from the clock so that ids of one run are unlikely
// to meet those of the runs before it; a counter of 64 bits does not wrap in practice.
OSPTUINT64 next_transaction_id() {
    // Each thread takes its ids a block at a time, so that the shared counter, on a line of its
    // own, moves once per block rather than once per call.
    constexpr OSPTUINT64 kBlock = 1024;
    struct alignas(64) Counter {
        std::atomic<OSPTUINT64> next;
    };
    static Counter counter{
        static_cast<OSPTUINT64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count())};
    thread_local OSPTUINT64 next = 0;
    thread_local OSPTUINT64 left = 0;
    OSPTUINT64 id = 0;
    while (id == 0) {
        if (left == 0) {
            next = counter.next.fetch_add(kBlock, std::memory_order_relaxed);
            left = kBlock;
        }
        id = next++;
        --left;
    }
    return id;
}

// Runs store on a transaction still taking setters.
template <class Store> int set_before_request(OSPTTRANHANDLE transaction, Store &&store) {
    return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
        if (t.requested) {
            return OSPC_ERR_TRAN_BAD_STATE;
        }
        store(t);
        return 0;
    });
}

std::string_view view_of(const Text &text) {
    return text ? std::string_view(*text) : std::string_view();
}

// The answer of a route table: final, whatever it is.
int answer_from_table(Transaction &t, const osptk::ServicePoint &sp, unsigned *authorised) {
    const osptk::RouteTable *table = sp.route_table.get();
    const osptk::RequestArguments &r = t.request;
    const osptk::Route *route =
        table->match(view_of(r.called), view_of(r.source_device), view_of(r.calling));
    if (route != nullptr && route->error != 0) {
        return route->error;
    }
    size_t count =
        route != nullptr ? std::min<size_t>(route->destinations.size(), r.numdest_asked) : 0;
    t.destinations.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        t.destinations.push_back({&route->destinations[i], std::nullopt});
    }
    t.report_error = route != nullptr ? route->report_error : 0;
    t.answered_by = &sp;
    t.context.TransactionID = next_transaction_id();
    t.authorised = true;
    *authorised = static_cast<unsigned>(count);
    return 0;
}

// The answer through the service points in order: a route table answers at once, an OSP server
// may fail and pass the request on (exchange.h).
int answer(Transaction &t, unsigned *authorised) {
    return osptk::authorise(t, authorised, [&](const osptk::ServicePoint &sp) {
        return answer_from_table(t, sp, authorised);
    });
}

} // namespace

extern "C" OSPT_API int OSPPTransactionSetNetworkIds(OSPTTRANHANDLE transaction, const char *srcnid,
                                                     const char *destnid) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPTransactionSetNetworkIds", transaction)) {
            return error;
        }
        Text src = osptk::text_of(srcnid);
        Text dest = osptk::text_of(destnid);
        return set_before_request(transaction, [&](Transaction &t) {
            t.srcnid.swap(src);
            t.destnid.swap(dest);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetProtocol(OSPTTRANHANDLE transaction,
                                                   OSPE_PROTOCOL_TYPE type,
                                                   OSPE_PROTOCOL_NAME protocol) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error =
                osptk::hooks::enter("OSPPTransactionSetProtocol", transaction, type, protocol)) {
            return error;
        }
        // The type picks the slot; the protocol is kept as given.
        const int slot = osptk::number_of(type);
        if (slot < 0 || static_cast<unsigned>(slot) >= osptk::kProtocolTypes) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        return set_before_request(transaction, [&](Transaction &t) {
            t.protocols[static_cast<size_t>(slot)] = protocol;
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetNumberPortability(OSPTTRANHANDLE transaction,
                                                            const char *nprn, const char *npcic,
                                                            int npdi) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error =
                osptk::hooks::enter("OSPPTransactionSetNumberPortability", transaction, npdi)) {
            return error;
        }
        Text rn = osptk::text_of(nprn);
        Text cic = osptk::text_of(npcic);
        return set_before_request(transaction, [&](Transaction &t) {
            t.nprn.swap(rn);
            t.npcic.swap(cic);
            t.npdi = npdi;
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetSIPHeader(OSPTTRANHANDLE transaction,
                                                    OSPE_SIP_HEADER header,
                                                    OSPE_NUMBER_FORMAT format,
                                                    const char *value) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error =
                osptk::hooks::enter("OSPPTransactionSetSIPHeader", transaction, header, format)) {
            return error;
        }
        const int kind = osptk::number_of(header);
        if (kind < 0 || static_cast<unsigned>(kind) >= osptk::kSipHeaders) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        Text text = osptk::text_of(value);
        return set_before_request(transaction, [&](Transaction &t) {
            osptk::SipHeader &h = t.sip_headers[static_cast<size_t>(kind)];
            h.set = true;
            h.format = format;
            h.value.swap(text);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetDiversion(OSPTTRANHANDLE transaction, const char *user,
                                                    const char *host) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPTransactionSetDiversion", transaction)) {
            return error;
        }
        Text u = osptk::text_of(user);
        Text h = osptk::text_of(host);
        return set_before_request(transaction, [&](Transaction &t) {
            t.diversion_user.swap(u);
            t.diversion_host.swap(h);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetUserAgent(OSPTTRANHANDLE transaction,
                                                    const char *useragent) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPTransactionSetUserAgent", transaction)) {
            return error;
        }
        Text ua = osptk::text_of(useragent);
        return set_before_request(transaction, [&](Transaction &t) { t.user_agent.swap(ua); });
    });
}

extern "C" OSPT_API int OSPPTransactionSetCustomInfo(OSPTTRANHANDLE transaction, unsigned index,
                                                     const char *info) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPTransactionSetCustomInfo", transaction, index)) {
            return error;
        }
        if (index >= osptk::kCustomInfos) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        Text text = osptk::text_of(info);
        return set_before_request(transaction,
                                  [&](Transaction &t) { t.custom_info[index].swap(text); });
    });
}

extern "C" OSPT_API int OSPPTransactionSetServiceType(OSPTTRANHANDLE transaction,
                                                      OSPE_SERVICE type) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPTransactionSetServiceType", transaction, type)) {
            return error;
        }
        return set_before_request(transaction, [&](Transaction &t) { t.service_type = type; });
    });
}

extern "C" OSPT_API int OSPPTransactionRequestAuthorisation(
    OSPTTRANHANDLE transaction, const char *source, const char *sourcedevice, const char *calling,
    OSPE_NUMBER_FORMAT callingformat, const char *called, OSPE_NUMBER_FORMAT calledformat,
    const char *user, unsigned numcallids, OSPT_CALL_ID *callids[], const char *preferred[],
    unsigned *numdest, unsigned *detaillogsize, void *) noexcept {
    return osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int error = osptk::hooks::enter("OSPPTransactionRequestAuthorisation", transaction,
                                            callingformat, calledformat, numcallids)) {
            return error;
        }
        if (numdest == nullptr || *numdest == 0 || (numcallids > 0 && callids == nullptr)) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        for (unsigned i = 0; i < numcallids; ++i) {
            if (callids[i] == nullptr ||
                (callids[i]->CallIdLen > 0 && callids[i]->CallIdVal == nullptr)) {
                return OSPC_ERR_TRAN_BAD_ARGS;
            }
        }
        osptk::RequestArguments r;
        r.source = osptk::text_of(source);
        r.source_device = osptk::text_of(sourcedevice);
        r.calling = osptk::text_of(calling);
        r.calling_format = callingformat;
        r.called = osptk::text_of(called);
        r.called_format = calledformat;
        r.user = osptk::text_of(user);
        r.numcallids = numcallids;
        for (unsigned i = 0; i < numcallids; ++i) {
            r.call_ids.emplace_back(callids[i]->CallIdVal,
                                    callids[i]->CallIdVal + callids[i]->CallIdLen);
        }
        for (const char **p = preferred; p != nullptr && *p != nullptr; ++p) {
            r.preferred.emplace_back(*p);
        }
        r.numdest_asked = *numdest;

        unsigned authorised = 0;
        bool sent = false; // a table's error number may equal any of the toolkit's own
        int error = osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            if (t.requested) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            // One request per transaction, answered or not: a failed one is not retried here.
            t.requested = true;
            t.request = std::move(r);
            sent = true;
            return answer(t, &authorised);
        });
        if (!sent) {
            return error;
        }
        *numdest = authorised;
        if (detaillogsize != nullptr) {
            *detaillogsize = 0;
        }
        return error;
    });
}

extern "C" OSPT_API OSPTTRANS *OSPPTransactionGetContext(OSPTTRANHANDLE transaction,
                                                         int *error) noexcept {
    OSPTTRANS *context = nullptr;
    int result = osptk::guarded(OSPC_ERR_NO_MEMORY, [&]() -> int {
        if (int forced = osptk::hooks::enter("OSPPTransactionGetContext", transaction)) {
            return forced;
        }
        return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            if (!t.authorised) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            // Set once when authorised and never changed after, so the caller reads it freely.
            context = &t.context;
            return 0;
        });
    });
    if (error != nullptr) {
        *error = result;
    }
    return result == 0 ? context : nullptr;
}
