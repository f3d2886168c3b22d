// The transaction record: what the request was given, and the answer it got. The usage report
// adds its fields here when it arrives.
#ifndef OSPTK_TRANSACTION_H
#define OSPTK_TRANSACTION_H

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/osptk.h"
#include "provider.h"
#include "route_table.h"

namespace osptk {

inline constexpr unsigned kCustomInfos = 8;
inline constexpr unsigned kProtocolTypes = OSPC_PROTTYPE_NA + 1;
inline constexpr unsigned kSipHeaders = OSPC_SIPHEADER_NUMBER;

// A text handed in: NULL is kept apart from "".
using Text = std::optional<std::string>;

inline Text text_of(const char *text) {
    return text != nullptr ? Text(text) : std::nullopt;
}

struct SipHeader {
    bool set = false;
    OSPE_NUMBER_FORMAT format = OSPC_NFORMAT_E164;
    Text value;
};

struct RequestArguments {
    Text source;
    Text source_device;
    Text calling;
    OSPE_NUMBER_FORMAT calling_format = OSPC_NFORMAT_E164;
    Text called;
    OSPE_NUMBER_FORMAT called_format = OSPC_NFORMAT_E164;
    Text user;
    unsigned numcallids = 0;
    std::vector<Bytes> call_ids;
    std::vector<std::string> preferred;
    unsigned numdest_asked = 0;
};

struct Destination {
    // Into the provider's route table, which the transaction keeps alive.
    const RouteDestination *entry;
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

    // Guards the rest. The toolkit's lock is never taken while this one is held.
    std::mutex lock;

    // Set before the request.
    Text srcnid;
    Text destnid;
    std::array<std::optional<OSPE_PROTOCOL_NAME>, kProtocolTypes> protocols;
    Text nprn;
    Text npcic;
    std::optional<int> npdi; // set with nprn and npcic
    std::array<SipHeader, kSipHeaders> sip_headers;
    Text diversion_user;
    Text diversion_host;
    Text user_agent;
    std::array<Text, kCustomInfos> custom_info;
    std::optional<OSPE_SERVICE> service_type;

    // The request, made at most once, whatever its answer.
    bool requested = false;
    RequestArguments request;

    // The answer, when the request succeeded.
    bool authorised = false;
    OSPTTRANS context{};  // TransactionID set when authorised
    int report_error = 0; // of the route that answered
    std::vector<Destination> destinations;
    size_t current = 0; // 1-based; 0: none taken yet
};

// The live transaction a handle names, or null. The toolkit's lock is held only to look it up;
// the reference keeps the record alive past a concurrent delete.
std::shared_ptr<Transaction> find_transaction(OSPTTRANHANDLE handle);

// Runs body on the transaction under its own lock; a handle naming none gives
// OSPC_ERR_TRAN_INVALID_HANDLE.
template <class Body> int with_transaction(OSPTTRANHANDLE handle, Body &&body) {
    std::shared_ptr<Transaction> t = find_transaction(handle);
    if (!t) {
        return OSPC_ERR_TRAN_INVALID_HANDLE;
    }
    std::lock_guard guard(t->lock);
    return body(*t);
}

} // namespace osptk

#endif
