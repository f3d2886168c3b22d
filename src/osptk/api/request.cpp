// The authorisation request: the setters that fill it in, the request itself through the
// provider's service points, and the context of the answer.
//
// Every entry point checks its own arguments first, then the handle, then the transaction's
// state; a call refused at any of these changes nothing. A lock of the transaction table covers
// only the handle lookup; the rest runs under the transaction's own lock, with texts copied
// before it is taken and the values they replace freed after it is released.
#include <string_view>

#include "api/entry.h"
#include "api/exchange.h"
#include "api/transaction.h"

namespace {

using osptk::Text;
using osptk::Transaction;

// Runs store on a transaction still taking setters.
template <class Store> int set_before_request(OSPTTRANHANDLE transaction, Store &&store) {
    // The test of requested and the store happen under one hold of the transaction's lock, so a
    // setter racing with the request either lands before it and is sent, or finds requested raised
    // and is refused. It can't change a request under way.
    return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
        if (t.requested) {
            return OSPC_ERR_TRAN_BAD_STATE;
        }
        // The stores passed in here only swap texts and assign plain values; the copying that may
        // run out of memory is done by the callers beforehand, so a failed copy leaves the request
        // as it was.
        store(t);
        return 0;
    });
}

} // namespace

extern "C" OSPT_API int OSPPTransactionSetNetworkIds(OSPTTRANHANDLE transaction, const char *srcnid,
                                                     const char *destnid) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        Text src = osptk::text_of(srcnid);
        Text dest = osptk::text_of(destnid);
        // Both ids change together under one lock. After the swaps src and dest hold the previous
        // texts, and being declared outside this lambda they are destroyed only once the lock is
        // gone.
        return set_before_request(transaction, [&](Transaction &t) {
            t.request.srcnid.swap(src);
            t.request.destnid.swap(dest);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetProtocol(OSPTTRANHANDLE transaction,
                                                   OSPE_PROTOCOL_TYPE type,
                                                   OSPE_PROTOCOL_NAME protocol) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, type, protocol)([&]() -> int {
        // The type picks the slot; the protocol is kept as given.
        const int slot = osptk::number_of(type);
        // Slots run from 0 to kProtocolTypes - 1, so a type equal to the count is refused too.
        // This comes before the handle lookup: a bad type on a bad handle gives
        // OSPC_ERR_TRAN_BAD_VALUE.
        if (slot < 0 || static_cast<unsigned>(slot) >= osptk::kProtocolTypes) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        return set_before_request(transaction, [&](Transaction &t) {
            // Only this type's slot is replaced; protocols set earlier for other types stay.
            t.request.protocols[static_cast<size_t>(slot)] = protocol;
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetNumberPortability(OSPTTRANHANDLE transaction,
                                                            const char *nprn, const char *npcic,
                                                            int npdi) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, npdi)([&]() -> int {
        Text rn = osptk::text_of(nprn);
        Text cic = osptk::text_of(npcic);
        // The three values are replaced as a set, so a caller changing one must pass the other two
        // again.
        return set_before_request(transaction, [&](Transaction &t) {
            t.request.nprn.swap(rn);
            t.request.npcic.swap(cic);
            t.request.npdi = npdi;
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetSIPHeader(OSPTTRANHANDLE transaction,
                                                    OSPE_SIP_HEADER header,
                                                    OSPE_NUMBER_FORMAT format,
                                                    const char *value) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, header, format)([&]() -> int {
        const int kind = osptk::number_of(header);
        // Checked before kind is used as an index below; format picks no slot and is stored
        // unchecked.
        if (kind < 0 || static_cast<unsigned>(kind) >= osptk::kSipHeaders) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        Text text = osptk::text_of(value);
        return set_before_request(transaction, [&](Transaction &t) {
            osptk::SipHeader &h = t.request.sip_headers[static_cast<size_t>(kind)];
            // Raised whatever the value was, and no setter lowers it again: a later call for the
            // same header replaces its format and text but can't withdraw it.
            h.set = true;
            h.format = format;
            h.value.swap(text);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetDiversion(OSPTTRANHANDLE transaction, const char *user,
                                                    const char *host) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        Text u = osptk::text_of(user);
        Text h = osptk::text_of(host);
        return set_before_request(transaction, [&](Transaction &t) {
            t.request.diversion_user.swap(u);
            t.request.diversion_host.swap(h);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionSetUserAgent(OSPTTRANHANDLE transaction,
                                                    const char *useragent) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        Text ua = osptk::text_of(useragent);
        return set_before_request(transaction,
                                  [&](Transaction &t) { t.request.user_agent.swap(ua); });
    });
}

extern "C" OSPT_API int OSPPTransactionSetCustomInfo(OSPTTRANHANDLE transaction, unsigned index,
                                                     const char *info) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, index)([&]() -> int {
        // The index is unsigned, so one comparison covers both ends: a C caller's -1 arrives as
        // the largest unsigned value and is refused.
        if (index >= osptk::kCustomInfos) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        Text text = osptk::text_of(info);
        return set_before_request(transaction,
                                  [&](Transaction &t) { t.request.custom_info[index].swap(text); });
    });
}

extern "C" OSPT_API int OSPPTransactionSetServiceType(OSPTTRANHANDLE transaction,
                                                      OSPE_SERVICE type) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, type)([&]() -> int {
        return set_before_request(transaction,
                                  [&](Transaction &t) { t.request.service_type = type; });
    });
}

// numdest works both ways: it brings in how many destinations are asked for and takes back how
// many were authorised. The arguments are checked and copied into a local request first, then
// moved into the transaction and sent with its lock held.
extern "C" OSPT_API int OSPPTransactionRequestAuthorisation(
    OSPTTRANHANDLE transaction, const char *source, const char *sourcedevice, const char *calling,
    OSPE_NUMBER_FORMAT callingformat, const char *called, OSPE_NUMBER_FORMAT calledformat,
    const char *user, unsigned numcallids, OSPT_CALL_ID *callids[], const char *preferred[],
    unsigned *numdest, unsigned *detaillogsize, void *) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, callingformat, calledformat,
                       numcallids)([&]() -> int {
        // The null test must precede the read of *numdest. A null callids is accepted when
        // numcallids is 0, since the loops below then never touch it.
        if (numdest == nullptr || *numdest == 0 || (numcallids > 0 && callids == nullptr)) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        // All call ids are checked before any is copied, so one bad entry refuses the whole call.
        // An entry with length 0 may have a null value.
        for (unsigned i = 0; i < numcallids; ++i) {
            if (callids[i] == nullptr ||
                (callids[i]->CallIdLen > 0 && callids[i]->CallIdVal == nullptr)) {
                return OSPC_ERR_TRAN_BAD_ARGS;
            }
        }
        // Everything is copied before the transaction's lock is taken.
        osptk::Request r;
        r.source = osptk::text_of(source);
        r.source_device = osptk::text_of(sourcedevice);
        r.calling = osptk::text_of(calling);
        r.calling_format = callingformat;
        r.called = osptk::text_of(called);
        r.called_format = calledformat;
        r.user = osptk::text_of(user);
        r.numcallids = numcallids;
        for (unsigned i = 0; i < numcallids; ++i) {
            // Copied by length, not up to a terminator, so zero bytes inside an id are kept. An id
            // of length 0 gives an empty entry, which keeps call_ids at numcallids entries.
            r.call_ids.emplace_back(callids[i]->CallIdVal,
                                    callids[i]->CallIdVal + callids[i]->CallIdLen);
        }
        // The list has no count and must end with a null pointer: "a", "b", null adds two entries.
        // A null list adds none.
        for (const char **p = preferred; p != nullptr && *p != nullptr; ++p) {
            r.preferred.emplace_back(*p);
        }
        r.numdest_asked = *numdest;

        // Starts at 0 so that a request which fails before setting it reports no destinations.
        unsigned authorised = 0;
        bool sent = false; // a table's error number may equal any of the toolkit's own
        int error = osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            if (t.requested) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            // One request per transaction, answered or not: a failed one is not retried here.
            t.requested = true;
            // Moved field by field because t.request already holds what the setters stored, such
            // as network ids, protocols and SIP headers; assigning r as a whole would wipe them.
            osptk::Request &q = t.request;
            q.source.swap(r.source);
            q.source_device.swap(r.source_device);
            q.calling.swap(r.calling);
            q.calling_format = r.calling_format;
            q.called.swap(r.called);
            q.called_format = r.called_format;
            q.user.swap(r.user);
            q.numcallids = r.numcallids;
            q.call_ids.swap(r.call_ids);
            q.preferred.swap(r.preferred);
            q.numdest_asked = r.numdest_asked;
            sent = true;
            // Runs with the transaction's lock held, so other calls that need this lock wait until
            // the answer is in. Setters that waited then find requested raised and are refused.
            return osptk::authorise(t, &authorised);
        });
        // Refused for its handle or state: numdest and detaillogsize keep the caller's values.
        // Once sent, both are written even when authorise returns an error.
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

// The pointer leads into the transaction's own record and does not keep it alive, so the caller
// must stop using it before deleting the transaction.
extern "C" OSPT_API OSPTTRANS *OSPPTransactionGetContext(OSPTTRANHANDLE transaction,
                                                         int *error) noexcept {
    OSPTTRANS *context = nullptr;
    int result = OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            // Covers both a request not yet made and one that did not succeed.
            if (!t.authorised) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            // Set once when authorised and never changed after, so the caller reads it freely.
            context = &t.context;
            return 0;
        });
    });
    // Error is optional; without it a null return is the caller's only sign of failure.
    if (error != nullptr) {
        *error = result;
    }
    return result == 0 ? context : nullptr;
}
