// The toolkit's global state: whether it is initialised, the object tables, and the lock that
// guards them (lookups in a table take only a lock of the table's own: see HandleTable).
#ifndef OSPTK_STATE_H
#define OSPTK_STATE_H

#include <atomic>
#include <shared_mutex>

#include "api/handle_table.h"
#include "api/provider.h"
#include "api/transaction.h"

namespace osptk {

inline constexpr unsigned kProviderIndexBits = 6;     // 64 providers
inline constexpr unsigned kTransactionIndexBits = 16; // 65536 live transactions

struct State {
    // Shared by every transaction's new and delete, which touch one stripe of the transactions
    // and read the providers; exclusive for what changes the providers or every transaction at
    // once (init, cleanup, a provider's new and delete).
    std::shared_mutex lock;
    // Written under the lock; read without it only to refuse early, and checked again under it.
    std::atomic<bool> initialised{false};
    HandleTable<Provider, kProviderIndexBits> providers;
    HandleTable<Transaction, kTransactionIndexBits> transactions;
};

State &state();

} // namespace osptk

#endif
