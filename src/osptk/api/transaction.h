// The transaction record: what the request was given, the answer it got, and the usage of the
// call.
#ifndef OSPTK_TRANSACTION_H
#define OSPTK_TRANSACTION_H

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/handle_table.h"
#include "api/provider.h"
#include "platform/osptk.h"
#include "wire/messages.h"
#include "wire/route_table.h"

namespace osptk {

struct TakenDestination {
    // Into the provider's route table, which the transaction keeps alive, or into the
    // transaction's own answer from a server.
    const Destination *entry;
    // The test faults of a route table's destination; null for a server's.
    const DestinationFaults *faults;
    std::optional<OSPEFAILREASON> reason;
};

struct Transaction {
    explicit Transaction(OSPTPROVHANDLE opened_on) : provider(opened_on) {}
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Deleting this provider deletes the transaction. Both are fixed before the handle is handed
    // out, so they are read without the lock below; the record keeps the route tables alive.
    const OSPTPROVHANDLE provider;
    std::shared_ptr<const Provider> provider_record;

    // Guards the rest. No lock of the toolkit's tables is taken while this one is held.
    std::mutex lock;

    // What the setters and the request were given. The request is made at most once,
    // whatever its answer.
    Request request;
    bool requested = false;

    // The answer, when the request succeeded.
    bool authorised = false;
    OSPTTRANS context{}; // TransactionID set when authorised
    std::vector<TakenDestination> destinations;
    // An OSP server's answer: the entries of destinations point into it.
    std::vector<Destination> answer;
    size_t current = 0; // 1-based; 0: none taken yet
    // Into provider_record: the service point whose transport answered, which takes the usage.
    const ServicePoint *answered_by = nullptr;
    int report_error = 0; // the answer's refusal of the usage report; 0: none
    // The identity of the store behind the server that answered (its z:StoreIdentity), which
    // tells its refusals of the usage from another store's; "": a route table, or a server that
    // names none (then the issuer is known by its URL).
    std::string issuer_store;

    // What the usage setters and the report were given. The report is made at most once,
    // whatever its outcome.
    Usage usage;
    bool reported = false;
    int report_result = 0;
};

inline constexpr unsigned kTransactionIndexBits = 16; // 65536 live transactions

// The live transaction a handle names, or null. The reference keeps the record alive past a
// concurrent delete.
std::shared_ptr<Transaction> find_transaction(OSPTTRANHANDLE handle);

// The same held in its slot of the table while the pin lives, which no lock and no count of
// the record's own takes (see HandleTable); empty for a handle naming none.
using TransactionPin = HandleTable<Transaction, kTransactionIndexBits>::Pin;
TransactionPin pin_transaction(OSPTTRANHANDLE handle);

// Runs body on the transaction under its own lock; a handle naming none gives
// OSPC_ERR_TRAN_INVALID_HANDLE.
template <class Body> int with_transaction(OSPTTRANHANDLE handle, Body &&body) {
    const TransactionPin t = pin_transaction(handle);
    if (!t) {
        return OSPC_ERR_TRAN_INVALID_HANDLE;
    }
    std::lock_guard guard(t->lock);
    return body(*t);
}

} // namespace osptk

#endif
