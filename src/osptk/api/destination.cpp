// The destination list of an answer: walking it, and the queries on the destination in use.
//
// Arguments are checked first, then the handle, then the state; a refused call writes nothing.
// Texts go out cut to the caller's size, always terminated; a size of 0 leaves the buffer alone.
#include <algorithm>
#include <string_view>

#include "api/entry.h"
#include "api/transaction.h"

namespace {

using osptk::Destination;
using osptk::DestinationFaults;
using osptk::Transaction;

// A null buffer passes only when its size is 0. put_text relies on this check having been made,
// since it tests the size but not the pointer.
bool buffer_ok(unsigned size, const void *buffer) {
    return size == 0 || buffer != nullptr;
}

// Copies at most size - 1 characters and then the terminator: "12345" into a buffer of 4 leaves
// "123". Nothing tells the caller that a text was cut.
void put_text(std::string_view text, unsigned size, char *out) {
    // Must come before size - 1 is computed: size is unsigned, so 0 would wrap round to a huge
    // limit, and out may be null here.
    if (size == 0) {
        return;
    }
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::copy_n(text.data(), n, out); // text.data() may be null when n is 0
    out[n] = '\0';
}

// The destination's own text wins over the one in the request; with neither, the result is an
// empty view. Nothing is copied, so the view has to be used while the transaction it came from is
// still held.
std::string_view either(const osptk::Text &own, const osptk::Text &requested) {
    if (own) {
        return *own;
    }
    return requested ? std::string_view(*requested) : std::string_view();
}

// Everything GetFirstDestination and GetNextDestination hand out.
struct Outputs {
    // One size serves both validafter and validuntil.
    unsigned timestampsize;
    char *validafter;
    char *validuntil;
    // The unsigned pointers here are optional: write skips a null one, which is why valid does not
    // look at them.
    unsigned *timelimit;
    unsigned *callidsize;
    unsigned calledsize;
    char *called;
    unsigned callingsize;
    char *calling;
    unsigned destsize;
    char *dest;
    unsigned destdevsize;
    char *destdev;
    unsigned *tokensize;

    bool valid() const {
        return buffer_ok(timestampsize, validafter) && buffer_ok(timestampsize, validuntil) &&
               buffer_ok(calledsize, called) && buffer_ok(callingsize, calling) &&
               buffer_ok(destsize, dest) && buffer_ok(destdevsize, destdev);
    }

    // No validity window, call id or token is carried by a route table's answer.
    void write(const Transaction &t, const Destination &d) const {
        // Writing an empty text puts a terminator in the buffer, so the caller reads "" and not
        // whatever was there before.
        put_text("", timestampsize, validafter);
        put_text("", timestampsize, validuntil);
        if (timelimit != nullptr) {
            *timelimit = d.time_limit;
        }
        if (callidsize != nullptr) {
            *callidsize = 0;
        }
        // A number set on the destination replaces the one the call was requested with; otherwise
        // the request's number is handed back.
        put_text(either(d.called, t.request.called), calledsize, called);
        put_text(either(d.calling, t.request.calling), callingsize, calling);
        put_text(d.address, destsize, dest);
        put_text(d.device, destdevsize, destdev);
        if (tokensize != nullptr) {
            *tokensize = 0;
        }
    }
};

// Takes the destination at t.current; a table's fault still leaves the position there.
int take_current(const Transaction &t, const Outputs &out) {
    // current counts from 1, and 0 means no destination is in use. Both callers make it at least 1
    // before coming here; with current at 1 this reads destinations[0].
    const osptk::TakenDestination &d = t.destinations[t.current - 1];
    // Tested before anything is written, so a faulty entry leaves the caller's buffers as they
    // were. The caller can still ask for the next destination, because the position has already
    // moved.
    if (d.faults->error != 0) {
        return d.faults->error;
    }
    out.write(t, *d.entry);
    return 0;
}

// Runs query on the destination in use.
template <class Query> int on_current(OSPTTRANHANDLE transaction, Query &&query) {
    // Shared by the queries below: it finds the transaction, refuses when no destination is in
    // use, and otherwise returns what query returns. Each query looks at its own fault field
    // before it writes.
    return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
        if (t.current == 0) {
            return OSPC_ERR_TRAN_BAD_STATE;
        }
        // The position stays on the last destination after GetNextDestination reports the end of
        // the list, so queries made then still answer for that last one.
        const osptk::TakenDestination &d = t.destinations[t.current - 1];
        return query(*d.entry, *d.faults);
    });
}

} // namespace

// Starts the walk, or starts it again: each successful entry sets the position back to 1. Failure
// reasons recorded earlier in the walk are not cleared. The two unnamed pointers are ignored.
extern "C" OSPT_API int OSPPTransactionGetFirstDestination(
    OSPTTRANHANDLE transaction, unsigned timestampsize, char *validafter, char *validuntil,
    unsigned *timelimit, unsigned *callidsize, void *, unsigned calledsize, char *called,
    unsigned callingsize, char *calling, unsigned destsize, char *dest, unsigned destdevsize,
    char *destdev, unsigned *tokensize, void *) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, timestampsize, calledsize, callingsize,
                       destsize, destdevsize)([&]() -> int {
        // Filled by position, so the order must match the fields of Outputs exactly. Swapping two
        // of the same type, such as validafter and validuntil, would still compile.
        const Outputs out{timestampsize, validafter,  validuntil,  timelimit, callidsize,
                          calledsize,    called,      callingsize, calling,   destsize,
                          dest,          destdevsize, destdev,     tokensize};
        if (!out.valid()) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            // An authorised transaction with an empty list is refused like an unauthorised one,
            // which keeps take_current from indexing an empty vector.
            if (!t.authorised || t.destinations.empty()) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            t.current = 1;
            return take_current(t, out);
        });
    });
}

// Records why the destination in use failed, then moves to the one after it. It needs an earlier
// GetFirstDestination, since reason has to belong to some destination.
extern "C" OSPT_API int OSPPTransactionGetNextDestination(
    OSPTTRANHANDLE transaction, OSPEFAILREASON reason, unsigned timestampsize, char *validafter,
    char *validuntil, unsigned *timelimit, unsigned *callidsize, void *, unsigned calledsize,
    char *called, unsigned callingsize, char *calling, unsigned destsize, char *dest,
    unsigned destdevsize, char *destdev, unsigned *tokensize, void *) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, reason, timestampsize, calledsize,
                       callingsize, destsize, destdevsize)([&]() -> int {
        const Outputs out{timestampsize, validafter,  validuntil,  timelimit, callidsize,
                          calledsize,    called,      callingsize, calling,   destsize,
                          dest,          destdevsize, destdev,     tokensize};
        if (!out.valid()) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return osptk::with_transaction(transaction, [&](Transaction &t) -> int {
            if (t.current == 0) {
                return OSPC_ERR_TRAN_BAD_STATE;
            }
            // Stored before the end of the list is tested, so the last destination's reason is
            // kept too. The usage indication later collects these reasons with their positions.
            t.destinations[t.current - 1].reason = reason;
            // With two destinations and current at 2, the reason goes to destinations[1], the call
            // returns OSPC_ERR_TRAN_NO_DESTINATION and current stays 2.
            if (t.current == t.destinations.size()) {
                return OSPC_ERR_TRAN_NO_DESTINATION;
            }
            // Moves on even if the new entry turns out to be faulty. If destination 2 has a fault,
            // its error is returned, and the following call records a reason for 2 and goes to 3.
            ++t.current;
            return take_current(t, out);
        });
    });
}

extern "C" OSPT_API int OSPPTransactionIsDestOSPEnabled(OSPTTRANHANDLE transaction,
                                                        OSPE_DEST_OSPENABLED *enabled) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        // Unlike the optional outputs of the walk, this pointer is required, being the call's only
        // result.
        if (enabled == nullptr) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return on_current(transaction,
                          [&](const Destination &d, const DestinationFaults &f) -> int {
                              // This fault has a field of its own, so it does not stop the other
                              // queries on the same destination.
                              if (f.osp_enabled_error != 0) {
                                  return f.osp_enabled_error;
                              }
                              *enabled = d.osp_enabled;
                              return 0;
                          });
    });
}

extern "C" OSPT_API int OSPPTransactionGetDestProtocol(OSPTTRANHANDLE transaction,
                                                       OSPE_PROTOCOL_NAME *protocol) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        if (protocol == nullptr) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return on_current(transaction,
                          [&](const Destination &d, const DestinationFaults &f) -> int {
                              // Checked apart from the other faults, and before the output is set,
                              // so a bad protocol leaves *protocol unchanged.
                              if (f.protocol_error != 0) {
                                  return f.protocol_error;
                              }
                              *protocol = d.protocol;
                              return 0;
                          });
    });
}

extern "C" OSPT_API int OSPPTransactionGetDestinationNetworkId(OSPTTRANHANDLE transaction,
                                                               unsigned size, char *nid) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, size)([&]() -> int {
        // A size of 0 with a null buffer is accepted; the call then only tells whether the query
        // would succeed.
        if (!buffer_ok(size, nid)) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return on_current(transaction,
                          [&](const Destination &d, const DestinationFaults &f) -> int {
                              // query_error is shared by the network id, CNAM, number portability
                              // and operator name queries: when it is set, all four return it.
                              if (f.query_error != 0) {
                                  return f.query_error;
                              }
                              put_text(d.network_id, size, nid);
                              return 0;
                          });
    });
}

extern "C" OSPT_API int OSPPTransactionGetCNAM(OSPTTRANHANDLE transaction, unsigned size,
                                               char *cnam) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, size)([&]() -> int {
        if (!buffer_ok(size, cnam)) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return on_current(transaction,
                          [&](const Destination &d, const DestinationFaults &f) -> int {
                              if (f.query_error != 0) {
                                  return f.query_error;
                              }
                              put_text(d.cnam, size, cnam);
                              return 0;
                          });
    });
}

extern "C" OSPT_API int OSPPTransactionGetNumberPortabilityParameters(OSPTTRANHANDLE transaction,
                                                                      unsigned rnsize, char *rn,
                                                                      unsigned cicsize, char *cic,
                                                                      int *npdi) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, rnsize, cicsize)([&]() -> int {
        // Both buffers are checked before either is written, so a bad cic buffer also leaves rn
        // untouched.
        if (!buffer_ok(rnsize, rn) || !buffer_ok(cicsize, cic)) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return on_current(transaction,
                          [&](const Destination &d, const DestinationFaults &f) -> int {
                              if (f.query_error != 0) {
                                  return f.query_error;
                              }
                              put_text(d.rn, rnsize, rn);
                              put_text(d.cic, cicsize, cic);
                              // npdi may be null when the caller does not want it; otherwise it
                              // receives exactly 0 or 1.
                              if (npdi != nullptr) {
                                  *npdi = d.npdi ? 1 : 0;
                              }
                              return 0;
                          });
    });
}

extern "C" OSPT_API int OSPPTransactionGetOperatorName(OSPTTRANHANDLE transaction,
                                                       OSPE_OPERATOR_NAME kind, unsigned size,
                                                       char *name) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction, kind, size)([&]() -> int {
        const int which = osptk::number_of(kind);
        // Keeps which between 0 and kOperatorNames - 1, the bound the index into operator_names
        // below depends on. A bad kind is reported ahead of a bad buffer, with a different error.
        if (which < 0 || static_cast<size_t>(which) >= osptk::kOperatorNames) {
            return OSPC_ERR_TRAN_BAD_VALUE;
        }
        if (!buffer_ok(size, name)) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        return on_current(transaction,
                          [&](const Destination &d, const DestinationFaults &f) -> int {
                              if (f.query_error != 0) {
                                  return f.query_error;
                              }
                              put_text(d.operator_names[static_cast<size_t>(which)], size, name);
                              return 0;
                          });
    });
}
