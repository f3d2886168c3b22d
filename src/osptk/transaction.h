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

#include "platform/osptk.h"
#include "provider.h"
#include "route_table.h"

namespace osptk {

inline constexpr unsigned kCustomInfos = 8;
inline constexpr unsigned kProtocolTypes = OSPC_PROTTYPE_NA + 1;
inline constexpr unsigned kSipHeaders = OSPC_SIPHEADER_NUMBER;
inline constexpr unsigned kCodecTypes = OSPC_CODEC_DESTINATION + 1;
inline constexpr unsigned kStatsMetrics = OSPC_SMETRIC_RTCP + 1;
inline constexpr unsigned kStatsDirections = OSPC_SDIR_DESTREP + 1;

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

// Numbers as a caller passed them: they pick no slot, and any may come from C.
struct RoleInfo {
    int state;  // OSPE_ROLE_STATE
    int format; // OSPE_ROLE_FORMAT
    int vendor; // OSPE_ROLE_VENDOR
};

// By OSPE_STATS_METRIC, then OSPE_STATS_DIRECTION; absent until set.
using StatsCounts = std::array<std::array<std::optional<int>, kStatsDirections>, kStatsMetrics>;

// What the usage setters were given.
struct UsageSettings {
    std::optional<RoleInfo> role;
    std::optional<OSPEFAILREASON> failure_reason;
    std::optional<int> provider_pdd; // milliseconds
    Text src_audio;
    Text dest_audio;
    Text proxy_ingress;
    Text proxy_egress;
    Text cdr_host;
    Text cdr_folder;
    Text cdr_subfolder;
    std::array<Text, kCodecTypes> codecs; // by OSPE_CODEC_TYPE
    StatsCounts octets;
    StatsCounts packets;
};

// The arguments of OSPPTransactionReportUsage, as given.
struct UsageArguments {
    OSPTTIME duration = 0;
    OSPTTIME start = 0;
    OSPTTIME end = 0;
    OSPTTIME alert = 0;
    OSPTTIME connect = 0;
    OSPTBOOL pdd_present = 0;
    OSPTTIME pdd = 0;                     // milliseconds
    int release = OSPC_RELEASE_UNDEFINED; // OSPE_RELEASE, as given
    Text conference_id;
    int loss_packets_sent = -1; // -1: not given
    int loss_fraction_sent = -1;
    int loss_packets_received = -1;
    int loss_fraction_received = -1;
};

struct Destination {
    // Into the provider's route table, which the transaction keeps alive, or into the
    // transaction's own answer from a server.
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

    // Guards the rest. No lock of the toolkit's tables is taken while this one is held.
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
    // An OSP server's answer: the entries of destinations point into it.
    std::vector<RouteDestination> answer;
    size_t current = 0; // 1-based; 0: none taken yet
    // Into provider_record: the service point whose transport answered, which takes the usage.
    const ServicePoint *answered_by = nullptr;

    UsageSettings usage;

    // The usage report, made at most once, whatever its outcome.
    bool reported = false;
    int report_result = 0;
    UsageArguments report;
};

// The live transaction a handle names, or null. Only the lock of its slot's stripe in the table
// is held to look it up; the reference keeps the record alive past a concurrent delete.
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
