// The OSP messages as plain records: what an authorisation request, its response, a usage
// indication and its confirmation carry. The wire layer turns them into XML and back; the
// client's transactions and ospd both work on them.
#ifndef OSPTK_MESSAGES_H
#define OSPTK_MESSAGES_H

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/osptk.h"

namespace osptk {

inline constexpr unsigned kCustomInfos = 8;
inline constexpr unsigned kProtocolTypes = OSPC_PROTTYPE_NA + 1;
inline constexpr unsigned kSipHeaders = OSPC_SIPHEADER_NUMBER;
inline constexpr unsigned kCodecTypes = OSPC_CODEC_DESTINATION + 1;
inline constexpr unsigned kStatsMetrics = OSPC_SMETRIC_RTCP + 1;
inline constexpr unsigned kStatsDirections = OSPC_SDIR_DESTREP + 1;
inline constexpr size_t kOperatorNames = OSPC_OPNAME_NUMBER;

using Bytes = std::vector<unsigned char>;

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

// Everything an authorisation request carries: what the setters were given before it, and the
// arguments of the request itself. A usage indication carries it again.
struct Request {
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

// One destination of an answer.
struct Destination {
    std::string address;
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_SIP;
    std::optional<std::string> calling; // absent: the request's
    std::optional<std::string> called;  // absent: the request's
    unsigned time_limit = 0;
    std::string network_id;
    std::string cnam;
    std::string rn;
    std::string cic;
    bool npdi = false;
    std::array<std::string, kOperatorNames> operator_names; // by OSPE_OPERATOR_NAME
    OSPE_DEST_OSPENABLED osp_enabled = OSPC_DOSP_TRUE;
    std::string device;
};

// Numbers as a caller passed them: they pick no slot, and any may come from C.
struct RoleInfo {
    int state;  // OSPE_ROLE_STATE
    int format; // OSPE_ROLE_FORMAT
    int vendor; // OSPE_ROLE_VENDOR
};

// By OSPE_STATS_METRIC, then OSPE_STATS_DIRECTION; absent until set.
using StatsCounts = std::array<std::array<std::optional<int>, kStatsDirections>, kStatsMetrics>;

// The usage of a call: what the usage setters were given, then the figures of the report.
struct Usage {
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

// The error number of a usage indication for a transaction the server never authorised.
inline constexpr int kErrUnknownTransaction = 13100;
// The error number of a usage indication whose transaction and role has another record stored.
inline constexpr int kErrConflictingRecord = 13110;

namespace wire {

inline constexpr int kCodeSuccess = 200;
inline constexpr int kCodeRefused = 403;
inline constexpr int kCodeServerError = 500;

// The ids of a message: an answer carries those of the message it answers.
struct Ids {
    std::string message;
    std::string component;
    bool operator==(const Ids &) const = default;
};

struct Status {
    int code = kCodeSuccess;
    std::string description;
    int error = 0; // the toolkit error number of a refusal; 0: none given
};

struct AuthorisationRequest {
    Ids ids;
    Request request;
};

struct AuthorisationResponse {
    Ids ids;
    Status status;
    OSPTUINT64 transaction_id = 0; // required when the status is success
    std::vector<Destination> destinations;
    // The identity of the answering server's store (ours, z:StoreIdentity); "": none given.
    std::string store{};
};

struct DestinationFailure {
    size_t index; // 1-based, into the destinations of the answer
    OSPEFAILREASON reason;
};

struct UsageIndication {
    Ids ids;
    OSPTUINT64 transaction_id = 0;
    Request request;
    size_t position = 0;                      // 1-based: the destination in use; 0: none was taken
    size_t total = 0;                         // destinations the answer authorised
    Destination destination;                  // the one in use, when position is not 0
    std::vector<DestinationFailure> failures; // in order of index
    Usage usage;
};

struct UsageConfirmation {
    Ids ids;
    Status status;
    std::string store{}; // as in AuthorisationResponse
};

} // namespace wire

// A message written once for every service point an operation tries, so that each gets the same
// message, ids and all.
struct Outbox {
    bool made = false;
    wire::Ids ids;
    std::string body;
};

} // namespace osptk

#endif
