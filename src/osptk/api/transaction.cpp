// OSPPTransactionNew and OSPPTransactionDelete.
#include "api/transaction.h"

#include <memory>
#include <shared_mutex>

#include "api/entry.h"
#include "api/state.h"

namespace osptk {

std::shared_ptr<Transaction> find_transaction(OSPTTRANHANDLE handle) {
    // The table's stripe lock is enough to look a handle up: every call on a transaction
    // passes here, and the toolkit's lock would make calls on all transactions queue.
    return state().transactions.get(handle);
}

} // namespace osptk

extern "C" OSPT_API int OSPPTransactionNew(OSPTPROVHANDLE provider,
                                           OSPTTRANHANDLE *transaction) noexcept {
    // No error means "out of memory"; the nearest is that there was no room for it.
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, provider)([&]() -> int {
        if (transaction == nullptr) {
            return OSPC_ERR_TRAN_BAD_ARGS;
        }
        auto record = std::make_shared<osptk::Transaction>(provider);
        osptk::State &s = osptk::state();
        std::shared_lock guard(s.lock);
        record->provider_record = s.providers.get_held(provider);
        if (!record->provider_record) {
            return OSPC_ERR_PROV_INVALID_HANDLE;
        }
        OSPTTRANHANDLE handle = s.transactions.insert(std::move(record));
        if (handle == osptk::kNoHandle) {
            return OSPC_ERR_TRAN_NO_ROOM;
        }
        *transaction = handle;
        return 0;
    });
}

extern "C" OSPT_API int OSPPTransactionDelete(OSPTTRANHANDLE transaction) noexcept {
    return OSPTK_ENTRY(OSPC_ERR_NO_MEMORY, transaction)([&]() -> int {
        osptk::State &s = osptk::state();
        std::shared_ptr<osptk::Transaction> gone;
        {
            std::shared_lock guard(s.lock);
            gone = s.transactions.erase(transaction);
        }
        if (!gone) {
            return OSPC_ERR_TRAN_INVALID_HANDLE;
        }
        return 0;
    });
}
