// The names of the OSP messages: every element and attribute name and every enumeration word,
// in one table each, so that renaming one is one line here. The writer, the reader and the
// codecs name things only through these.
#ifndef OSPTK_WIRE_NAMES_H
#define OSPTK_WIRE_NAMES_H

#include <charconv>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "parse_int.h"
#include "platform/osptk.h"

namespace osptk::wire {

// The namespace of our extension elements, written with the prefix below.
inline constexpr std::string_view kExtensionUri = "urn:zelkor:osp:1";
inline constexpr std::string_view kExtensionPrefix = "z";

enum class Tag : unsigned char {
    // The OSP standard's elements.
    Message,
    AuthorisationRequest,
    AuthorisationResponse,
    UsageIndication,
    UsageConfirmation,
    Timestamp,
    Status,
    Code,
    Description,
    TransactionId,
    CallId,
    SourceInfo,
    DeviceInfo,
    DestinationInfo,
    SourceAlternate,
    DestinationAlternate,
    Service,
    MaximumDestinations,
    Destination,
    DestinationSignalAddress,
    DestinationProtocol,
    UsageDetail,
    Amount,
    Increment,
    Unit,
    StartTime,
    EndTime,
    AlertTime,
    ConnectTime,
    PostDialDelay,
    ReleaseSource,
    TerminationCause,
    TCCode,
    Statistics,
    LossSent,
    LossReceived,
    Packets,
    Fraction,
    // Ours, in kExtensionUri.
    Error,
    User,
    Protocol,
    NumberPortability,
    RoutingNumber,
    CarrierCode,
    Dip,
    SipHeader,
    DiversionUser,
    DiversionHost,
    UserAgent,
    CustomInfo,
    OspEnabled,
    Cnam,
    OperatorName,
    Position,
    Total,
    DestinationFailure,
    RoleInfo,
    RoleState,
    RoleFormat,
    RoleVendor,
    ProviderPostDialDelay,
    SourceAudioAddress,
    DestinationAudioAddress,
    ProxyIngressAddress,
    ProxyEgressAddress,
    CdrProxy,
    CdrHost,
    CdrFolder,
    CdrSubfolder,
    Codec,
    Octets,
    PacketCount,
    ConferenceId,
    StoreIdentity,
    Unknown, // read only: an element of neither list
};

enum class Attr : unsigned char {
    MessageId,
    ComponentId,
    Type,
    Encoding,
    Format,
    Index,
    Metric,
    Reporter,
    Null,  // ours: the text was not given, though the element carries attributes
    Given, // ours: on PostDialDelay, "false" when the delay was not given
    Unknown,
};

struct Name {
    bool extension;
    std::string_view local;
};

// clang-format off
// Indexed by Tag; the one place an element is named.
inline constexpr Name kTags[] = {
    {false, "Message"}, {false, "AuthorisationRequest"}, {false, "AuthorisationResponse"},
    {false, "UsageIndication"}, {false, "UsageConfirmation"}, {false, "Timestamp"},
    {false, "Status"}, {false, "Code"}, {false, "Description"}, {false, "TransactionId"},
    {false, "CallId"}, {false, "SourceInfo"}, {false, "DeviceInfo"}, {false, "DestinationInfo"},
    {false, "SourceAlternate"}, {false, "DestinationAlternate"}, {false, "Service"},
    {false, "MaximumDestinations"}, {false, "Destination"}, {false, "DestinationSignalAddress"},
    {false, "DestinationProtocol"}, {false, "UsageDetail"}, {false, "Amount"},
    {false, "Increment"}, {false, "Unit"}, {false, "StartTime"}, {false, "EndTime"},
    {false, "AlertTime"}, {false, "ConnectTime"}, {false, "PostDialDelay"},
    {false, "ReleaseSource"}, {false, "TerminationCause"}, {false, "TCCode"},
    {false, "Statistics"}, {false, "LossSent"}, {false, "LossReceived"}, {false, "Packets"},
    {false, "Fraction"},
    {true, "Error"}, {true, "User"}, {true, "Protocol"}, {true, "NumberPortability"},
    {true, "RoutingNumber"}, {true, "CarrierCode"}, {true, "Dip"}, {true, "SipHeader"},
    {true, "DiversionUser"}, {true, "DiversionHost"}, {true, "UserAgent"}, {true, "CustomInfo"},
    {true, "OspEnabled"}, {true, "Cnam"}, {true, "OperatorName"},
    {true, "Position"}, {true, "Total"}, {true, "DestinationFailure"}, {true, "RoleInfo"},
    {true, "RoleState"}, {true, "RoleFormat"}, {true, "RoleVendor"},
    {true, "ProviderPostDialDelay"}, {true, "SourceAudioAddress"},
    {true, "DestinationAudioAddress"}, {true, "ProxyIngressAddress"},
    {true, "ProxyEgressAddress"}, {true, "CdrProxy"}, {true, "CdrHost"}, {true, "CdrFolder"},
    {true, "CdrSubfolder"}, {true, "Codec"}, {true, "Octets"}, {true, "Packets"},
    {true, "ConferenceId"}, {true, "StoreIdentity"},
};
// Indexed by Attr.
inline constexpr Name kAttrs[] = {
    {false, "messageId"}, {false, "componentId"}, {false, "type"}, {false, "encoding"},
    {false, "format"}, {false, "index"}, {false, "metric"}, {false, "reporter"},
    {true, "null"}, {true, "given"},
};
// clang-format on
static_assert(std::size(kTags) == static_cast<size_t>(Tag::Unknown));
static_assert(std::size(kAttrs) == static_cast<size_t>(Attr::Unknown));

inline constexpr Name kUnknownName{false, "?"};

inline constexpr const Name &name_of(Tag t) {
    return t == Tag::Unknown ? kUnknownName : kTags[static_cast<size_t>(t)];
}
inline constexpr const Name &name_of(Attr a) {
    return a == Attr::Unknown ? kUnknownName : kAttrs[static_cast<size_t>(a)];
}

// The words of the enumerations; a value not listed is written as its decimal number.
struct Word {
    int value;
    std::string_view word;
};
using Words = std::span<const Word>;

// clang-format off
inline constexpr Word kNumberFormats[] = {
    {OSPC_NFORMAT_E164, "e164"}, {OSPC_NFORMAT_DISPLAYNAME, "display"}, {OSPC_NFORMAT_URL, "url"}};
inline constexpr Word kProtocols[] = {
    {OSPC_PROTNAME_SIP, "sip"}, {OSPC_PROTNAME_Q931, "h323"}, {OSPC_PROTNAME_LRQ, "lrq"},
    {OSPC_PROTNAME_IAX, "iax"}, {OSPC_PROTNAME_T37, "t37"}, {OSPC_PROTNAME_T38, "t38"},
    {OSPC_PROTNAME_SKYPE, "skype"}, {OSPC_PROTNAME_SMPP, "smpp"}, {OSPC_PROTNAME_XMPP, "xmpp"},
    {OSPC_PROTNAME_SMS, "sms"}, {OSPC_PROTNAME_UNKNOWN, "unknown"},
    {OSPC_PROTNAME_UNDEFINED, "undefined"}};
inline constexpr Word kProtocolTypes[] = {
    {OSPC_PROTTYPE_SOURCE, "source"}, {OSPC_PROTTYPE_DESTINATION, "destination"},
    {OSPC_PROTTYPE_NA, "na"}};
inline constexpr Word kServices[] = {
    {OSPC_SERVICE_VOICE, "voice"}, {OSPC_SERVICE_VIDEO, "video"}, {OSPC_SERVICE_DATA, "data"},
    {OSPC_SERVICE_NPQUERY, "npquery"}, {OSPC_SERVICE_CNAMQUERY, "cnamquery"}};
inline constexpr Word kReleases[] = {
    {OSPC_RELEASE_SOURCE, "source"}, {OSPC_RELEASE_DESTINATION, "destination"},
    {OSPC_RELEASE_INTERNAL, "internal"}, {OSPC_RELEASE_UNKNOWN, "unknown"},
    {OSPC_RELEASE_UNDEFINED, "undefined"}};
inline constexpr Word kSipHeaders[] = {
    {OSPC_SIPHEADER_FROM, "from"}, {OSPC_SIPHEADER_TO, "to"}, {OSPC_SIPHEADER_PAI, "pai"},
    {OSPC_SIPHEADER_RPID, "rpid"}, {OSPC_SIPHEADER_PCI, "pci"}};
inline constexpr Word kOperatorNames[] = {
    {OSPC_OPNAME_SPID, "spid"}, {OSPC_OPNAME_ALTSPID, "altspid"}, {OSPC_OPNAME_OCN, "ocn"},
    {OSPC_OPNAME_SPN, "spn"}, {OSPC_OPNAME_ALTSPN, "altspn"}, {OSPC_OPNAME_MCC, "mcc"},
    {OSPC_OPNAME_MNC, "mnc"}};
inline constexpr Word kOspEnabled[] = {
    {OSPC_DOSP_TRUE, "yes"}, {OSPC_DOSP_FALSE, "no"}, {OSPC_DOSP_UNKNOWN, "unknown"},
    {OSPC_DOSP_UNDEFINED, "undefined"}};
inline constexpr Word kRoleStates[] = {
    {OSPC_RSTATE_START, "start"}, {OSPC_RSTATE_INTERIM, "interim"},
    {OSPC_RSTATE_REDIRECT, "redirect"}, {OSPC_RSTATE_STOP, "stop"}};
inline constexpr Word kRoleFormats[] = {{OSPC_RFORMAT_OSP, "osp"}};
inline constexpr Word kRoleVendors[] = {{OSPC_RVENDOR_QORIX, "qorix"}};
inline constexpr Word kCodecTypes[] = {{OSPC_CODEC_SOURCE, "source"}, {OSPC_CODEC_DESTINATION, "destination"}};
inline constexpr Word kMetrics[] = {{OSPC_SMETRIC_RTP, "rtp"}, {OSPC_SMETRIC_RTCP, "rtcp"}};
inline constexpr Word kReporters[] = {{OSPC_SDIR_SRCREP, "source"}, {OSPC_SDIR_DESTREP, "destination"}};
// clang-format on

// Whether an enumeration's type holds every int: one with int as its fixed underlying type.
template <class E, class = void> struct HoldsAnyInt : std::false_type {};
template <class E> struct HoldsAnyInt<E, std::void_t<decltype(E{int{}})>> : std::true_type {};

// Otherwise the values it can hold: the range of the fewest bits its enumerators need. A peer's
// number outside it is refused, since the type cannot carry it.
template <class E> struct EnumRange;
template <> struct EnumRange<OSPE_NUMBER_FORMAT> { static constexpr int low = 0, high = 3; };
template <> struct EnumRange<OSPE_SERVICE> { static constexpr int low = 0, high = 7; };
template <> struct EnumRange<OSPE_DEST_OSPENABLED> { static constexpr int low = -16, high = 15; };

// The type words of SourceInfo and its kin that are not number formats.
inline constexpr std::string_view kTransport = "transport";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kBase64 = "base64";
inline constexpr std::string_view kTrue = "true";
inline constexpr std::string_view kFalse = "false";

inline std::string word_of(Words words, int value) {
    for (const Word &w : words) {
        if (w.value == value) {
            return std::string(w.word);
        }
    }
    return std::to_string(value);
}

template <class T> bool parse_number(std::string_view text, T *out) {
    // Blanks around a number are layout, in a hand-written message at least.
    return zelkor::parse_int(text, out, {.blanks = true});
}

inline bool value_of(Words words, std::string_view text, int *out) {
    for (const Word &w : words) {
        if (w.word == text) {
            *out = w.value;
            return true;
        }
    }
    return parse_number(text, out);
}

} // namespace osptk::wire

#endif
