// The XML of OSP messages. Three layers: the name tables (every element and attribute name and
// every enumeration word), a writer and an expat reader that know nothing of messages, and the
// message codecs on top, which name things only through the tables.
#include "wire.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <expat.h>
#include <new>
#include <openssl/evp.h>
#include <random>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "entry.h"

namespace osptk::wire {

namespace {

// ---- Names ----------------------------------------------------------------------------------

// The namespace of our extension elements, written with the prefix below.
constexpr std::string_view kExtensionUri = "urn:zelkor:osp:1";
// Only the writer depends on this prefix. The reader goes by the namespace a prefix is bound to,
// so a peer may bind another prefix to the same namespace.
constexpr std::string_view kExtensionPrefix = "z";

// A value is the index of its name in kTags, so a new element goes into both lists at the same
// place. The assertion below compares only the lengths: two entries swapped in one list would
// still compile and would exchange their names on the wire.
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
    Fault,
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
    // Written as "Packets" in the extension namespace, while Tag::Packets is the element of that
    // local name without a namespace. The two are told apart by the extension flag alone, so a
    // lookup that ignored it would mix up traffic counts and losses.
    PacketCount,
    ConferenceId,
    Unknown, // read only: an element of neither list
};

// Indexes kAttrs the way Tag indexes kTags, Unknown being last and without an entry. An attribute
// that resolves to Unknown is dropped while reading.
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

// The extension flag decides on the prefix in writing and on which of two lookup tables is
// searched in reading. The local part has to be a string literal, because some callers pass its
// data() on as a C string.
struct Name {
    bool extension;
    std::string_view local;
};

// clang-format off
// Indexed by Tag; the one place an element is named.
constexpr Name kTags[] = {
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
    {true, "OspEnabled"}, {true, "Cnam"}, {true, "OperatorName"}, {true, "Fault"},
    {true, "Position"}, {true, "Total"}, {true, "DestinationFailure"}, {true, "RoleInfo"},
    {true, "RoleState"}, {true, "RoleFormat"}, {true, "RoleVendor"},
    {true, "ProviderPostDialDelay"}, {true, "SourceAudioAddress"},
    {true, "DestinationAudioAddress"}, {true, "ProxyIngressAddress"},
    {true, "ProxyEgressAddress"}, {true, "CdrProxy"}, {true, "CdrHost"}, {true, "CdrFolder"},
    {true, "CdrSubfolder"}, {true, "Codec"}, {true, "Octets"}, {true, "Packets"},
    {true, "ConferenceId"},
};
// Indexed by Attr.
constexpr Name kAttrs[] = {
    {false, "messageId"}, {false, "componentId"}, {false, "type"}, {false, "encoding"},
    {false, "format"}, {false, "index"}, {false, "metric"}, {false, "reporter"},
    {true, "null"}, {true, "given"},
};
// clang-format on
static_assert(std::size(kTags) == static_cast<size_t>(Tag::Unknown));
static_assert(std::size(kAttrs) == static_cast<size_t>(Attr::Unknown));

// Stands in for the Unknown values, whose index is one past the end of the tables, so that an
// error message can name any node.
constexpr Name kUnknownName{false, "?"};

constexpr const Name &name_of(Tag t) {
    return t == Tag::Unknown ? kUnknownName : kTags[static_cast<size_t>(t)];
}
constexpr const Name &name_of(Attr a) {
    return a == Attr::Unknown ? kUnknownName : kAttrs[static_cast<size_t>(a)];
}

// The words of the enumerations; a value not listed is written as its decimal number.
struct Word {
    // When the table describes an array's slots, the value is the array index as well: the writer
    // passes its loop counter to word_of, and Fields::slot turns the word back into the index.
    int value;
    std::string_view word;
};
using Words = std::span<const Word>;

// clang-format off
constexpr Word kNumberFormats[] = {
    {OSPC_NFORMAT_E164, "e164"}, {OSPC_NFORMAT_DISPLAYNAME, "display"}, {OSPC_NFORMAT_URL, "url"}};
constexpr Word kProtocols[] = {
    {OSPC_PROTNAME_SIP, "sip"}, {OSPC_PROTNAME_Q931, "h323"}, {OSPC_PROTNAME_LRQ, "lrq"},
    {OSPC_PROTNAME_IAX, "iax"}, {OSPC_PROTNAME_T37, "t37"}, {OSPC_PROTNAME_T38, "t38"},
    {OSPC_PROTNAME_SKYPE, "skype"}, {OSPC_PROTNAME_SMPP, "smpp"}, {OSPC_PROTNAME_XMPP, "xmpp"},
    {OSPC_PROTNAME_SMS, "sms"}, {OSPC_PROTNAME_UNKNOWN, "unknown"},
    {OSPC_PROTNAME_UNDEFINED, "undefined"}};
// The values index Transaction::protocols. The reader uses the number of words here as its bound,
// so the table must not have more entries than that array.
constexpr Word kProtocolTypes[] = {
    {OSPC_PROTTYPE_SOURCE, "source"}, {OSPC_PROTTYPE_DESTINATION, "destination"},
    {OSPC_PROTTYPE_NA, "na"}};
constexpr Word kServices[] = {
    {OSPC_SERVICE_VOICE, "voice"}, {OSPC_SERVICE_VIDEO, "video"}, {OSPC_SERVICE_DATA, "data"},
    {OSPC_SERVICE_NPQUERY, "npquery"}, {OSPC_SERVICE_CNAMQUERY, "cnamquery"}};
constexpr Word kReleases[] = {
    {OSPC_RELEASE_SOURCE, "source"}, {OSPC_RELEASE_DESTINATION, "destination"},
    {OSPC_RELEASE_INTERNAL, "internal"}, {OSPC_RELEASE_UNKNOWN, "unknown"},
    {OSPC_RELEASE_UNDEFINED, "undefined"}};
// Indexes Transaction::sip_headers, with the table's length as the reader's bound. A header kind
// therefore needs its word here as well as its slot in the array: a kind whose index reaches the
// table's length would be written as a number and refused on reading.
constexpr Word kSipHeaders[] = {
    {OSPC_SIPHEADER_FROM, "from"}, {OSPC_SIPHEADER_TO, "to"}, {OSPC_SIPHEADER_PAI, "pai"},
    {OSPC_SIPHEADER_RPID, "rpid"}, {OSPC_SIPHEADER_PCI, "pci"}};
// Indexes RouteDestination::operator_names under the same rule: the reader accepts slots below
// this table's length.
constexpr Word kOperatorNames[] = {
    {OSPC_OPNAME_SPID, "spid"}, {OSPC_OPNAME_ALTSPID, "altspid"}, {OSPC_OPNAME_OCN, "ocn"},
    {OSPC_OPNAME_SPN, "spn"}, {OSPC_OPNAME_ALTSPN, "altspn"}, {OSPC_OPNAME_MCC, "mcc"},
    {OSPC_OPNAME_MNC, "mnc"}};
constexpr Word kOspEnabled[] = {
    {OSPC_DOSP_TRUE, "yes"}, {OSPC_DOSP_FALSE, "no"}, {OSPC_DOSP_UNKNOWN, "unknown"},
    {OSPC_DOSP_UNDEFINED, "undefined"}};
constexpr Word kRoleStates[] = {
    {OSPC_RSTATE_START, "start"}, {OSPC_RSTATE_INTERIM, "interim"},
    {OSPC_RSTATE_REDIRECT, "redirect"}, {OSPC_RSTATE_STOP, "stop"}};
constexpr Word kRoleFormats[] = {{OSPC_RFORMAT_OSP, "osp"}};
constexpr Word kRoleVendors[] = {{OSPC_RVENDOR_QORIX, "qorix"}};
constexpr Word kCodecTypes[] = {{OSPC_CODEC_SOURCE, "source"}, {OSPC_CODEC_DESTINATION, "destination"}};
constexpr Word kMetrics[] = {{OSPC_SMETRIC_RTP, "rtp"}, {OSPC_SMETRIC_RTCP, "rtcp"}};
constexpr Word kReporters[] = {{OSPC_SDIR_SRCREP, "source"}, {OSPC_SDIR_DESTREP, "destination"}};
// The faults a test route table gives a destination (docs/route_table.md).
enum FaultKind { kFaultTake, kFaultProtocol, kFaultOspEnabled, kFaultQuery };
// The words of FaultKind. read_destination uses the kind as an index into its own list of fields,
// so the order of FaultKind and of that list must agree.
constexpr Word kFaults[] = {
    {kFaultTake, "destination"}, {kFaultProtocol, "protocol"},
    {kFaultOspEnabled, "osp-enabled"}, {kFaultQuery, "query"}};
// clang-format on

// Whether an enumeration's type holds every int: one with int as its fixed underlying type.
template <class E, class = void> struct HoldsAnyInt : std::false_type {};
// Brace initialisation from an integer compiles only for an enumeration with a fixed underlying
// type. Where it does not, the primary template answers false and Fields::enumeration needs an
// EnumRange for the type, without which it fails to compile.
template <class E> struct HoldsAnyInt<E, std::void_t<decltype(E{int{}})>> : std::true_type {};

// Otherwise the values it can hold: the range of the fewest bits its enumerators need. A peer's
// number outside it is refused, since the type cannot carry it.
template <class E> struct EnumRange;
// Two bits cover 0 to 3, three bits 0 to 7, and five signed bits -16 to 15. Converting a number
// outside such a range to the enumeration is undefined behaviour, so the range must be checked
// before the cast. A new enumerator that needs more bits means widening the entry here.
template <> struct EnumRange<OSPE_NUMBER_FORMAT> { static constexpr int low = 0, high = 3; };
template <> struct EnumRange<OSPE_SERVICE> { static constexpr int low = 0, high = 7; };
template <> struct EnumRange<OSPE_DEST_OSPENABLED> { static constexpr int low = -16, high = 15; };

// The type words of SourceInfo and its kin that are not number formats.
constexpr std::string_view kTransport = "transport";
constexpr std::string_view kNetwork = "network";
constexpr std::string_view kBase64 = "base64";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// The inverse of value_of. A value without a word still survives the round trip: 42 is written as
// "42" and, matching no word there, is parsed back as 42.
std::string word_of(Words words, int value) {
    for (const Word &w : words) {
        if (w.value == value) {
            return std::string(w.word);
        }
    }
    return std::to_string(value);
}

template <class T> bool parse_number(std::string_view text, T *out) {
    // Blanks around a number are layout, in a hand-written message at least.
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return false;
    }
    // Trimming is needed because from_chars skips no white space: " 42 " has b = 1 and e = 2,
    // which leaves "42".
    text = text.substr(b, e - b + 1);
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *out);
    // The whole text has to be consumed, so "42x" is refused, though *out then already holds 42. A
    // number too large for T is refused too, and so is a minus sign when T is unsigned.
    return ec == std::errc() && ptr == end;
}

// Words are matched exactly, case included, before the text is tried as a number. The number may
// be any int, so a caller that uses it as an index or an enumeration has to check its range.
bool value_of(Words words, std::string_view text, int *out) {
    for (const Word &w : words) {
        if (w.word == text) {
            *out = w.value;
            return true;
        }
    }
    return parse_number(text, out);
}

// ---- Texts ----------------------------------------------------------------------------------

// Whether the bytes can stand as XML character data: well-formed UTF-8 without the control
// characters XML 1.0 forbids. Anything else goes as Base64.
bool plain_xml_text(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            // Tab, line feed and carriage return are the control characters below 0x20 that XML
            // permits.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return false;
            }
            ++p;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        // The lead byte tells how many bytes follow and gives the top bits. For C3 A9, n is 1 and
        // cp starts at 3; the second byte adds 0x29, so cp becomes 3 * 64 + 0x29 = 0xE9.
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its n followers must all be there. This check comes before the loop
        // that reads p[1] to p[n], so a sequence cut off at the end of the text is not read past.
        if (static_cast<size_t>(end - p) <= n) {
            return false;
        }
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // The smallest code point that needs n further bytes. A smaller one is an overlong form:
        // C0 80 decodes to 0, which is below 0x80, and is refused. Surrogates and the two
        // noncharacters FFFE and FFFF are excluded as well, since XML does not allow them.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
            cp == 0xffff) {
            return false;
        }
        p += n + 1;
    }
    return true;
}

std::string base64_encode(std::string_view bytes) {
    // Three bytes become four characters, rounded up, and EVP_EncodeBlock adds a terminating zero,
    // hence the one extra. Four bytes take 4 * 2 + 1 = 9, and the resize then drops the zero and
    // leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool base64_decode(std::string_view text, std::string *out) {
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    // Blanks around the text are layout. A text of nothing but blanks decodes to an empty string
    // and counts as success.
    text = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
    // Padded Base64 comes in groups of four, which also makes the buffer size below exact; the
    // second test keeps the length within the int that EVP_DecodeBlock takes.
    if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    if (!text.empty()) {
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                reinterpret_cast<const unsigned char *>(text.data()),
                                static_cast<int>(text.size()));
        if (n < 0) {
            return false;
        }
        // EVP_DecodeBlock counts the padding as zero bytes.
        size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
        // "TQ==" decodes to three bytes, 'M' and two zeros. With pad = 2 one byte is left, so the
        // padding does not turn into data.
        bytes.resize(static_cast<size_t>(n) - pad);
    }
    *out = std::move(bytes);
    return true;
}

// ---- Writer ---------------------------------------------------------------------------------

struct Attribute {
    // The value is a view and is written out before the writer's method returns. A temporary
    // string made in the call lives that long, but an Attributes list must not be kept for later
    // with such views in it.
    Attr name;
    std::string_view value;
};
using Attributes = std::initializer_list<Attribute>;

// Appends straight to the caller's string and keeps no stack of open elements: whoever calls
// open() must call close() with the same tag, in the right order. Values pass through escape() or
// Base64 before they reach the output, so callers give them raw.
class Writer {
  public:
    explicit Writer(std::string &out) : out_(out) {}

    // The root, declaring the extension namespace.
    void open_message(const Ids &ids) {
        // Binding the extension prefix once on the root makes it valid for the whole message, so
        // no later element declares it.
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out_ += '<';
        put_name(name_of(Tag::Message));
        put_attribute(Attr::MessageId, ids.message);
        out_ += " xmlns:";
        out_ += kExtensionPrefix;
        out_ += "=\"";
        out_ += kExtensionUri;
        out_ += "\">";
    }
    void close_message() {
        close(Tag::Message);
        out_ += '\n';
    }

    void open(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        out_ += '>';
    }
    void close(Tag t) {
        out_ += "</";
        put_name(name_of(t));
        out_ += '>';
    }
    void empty(Tag t, Attributes attributes = {}) {
        start(t, attributes);
        out_ += "/>";
    }
    // A text element: Base64 when the bytes cannot stand as XML text.
    void text(Tag t, std::string_view value, Attributes attributes = {}) {
        // start() leaves the tag unfinished so that the encoding attribute can still be added once
        // the value has been examined. Without that attribute the reader takes the text literally.
        start(t, attributes);
        if (plain_xml_text(value)) {
            out_ += '>';
            escape(value);
        } else {
            put_attribute(Attr::Encoding, kBase64);
            out_ += '>';
            out_ += base64_encode(value);
        }
        close(t);
    }
    void bytes(Tag t, std::string_view value) {
        // Base64 even for printable bytes, so a binary id has one form on the wire whatever it
        // contains.
        start(t, {{Attr::Encoding, kBase64}});
        out_ += '>';
        out_ += base64_encode(value);
        close(t);
    }
    template <class N> void number(Tag t, N value, Attributes attributes = {}) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec; // 24 digits hold any 64-bit integer
        text(t, std::string_view(digits, static_cast<size_t>(end - digits)), attributes);
    }
    // A text given as NULL, where the element must still carry its attributes.
    void absent(Tag t, Attributes attributes) {
        // Lets the reader tell a NULL from an empty text: Fields::text gives no value for this
        // element, but an empty string for one without content.
        start(t, attributes);
        put_attribute(Attr::Null, kTrue);
        out_ += "/>";
    }

  private:
    // Writes the tag up to but not including its end; the caller adds ">" or "/>", with further
    // attributes before it if needed.
    void start(Tag t, Attributes attributes) {
        out_ += '<';
        put_name(name_of(t));
        for (const Attribute &a : attributes) {
            put_attribute(a.name, a.value);
        }
    }
    void put_name(const Name &n) {
        if (n.extension) {
            out_ += kExtensionPrefix;
            out_ += ':';
        }
        out_ += n.local;
    }
    void put_attribute(Attr a, std::string_view value) {
        out_ += ' ';
        put_name(name_of(a));
        out_ += "=\"";
        escape(value);
        out_ += '"';
    }
    // Quotes and white space too, so that the text reads back exactly in an attribute as well
    // as in an element (a parser folds a literal CR or, in attributes, tab and LF).
    void escape(std::string_view text) {
        // The start of the part not copied yet. Plain characters are copied in whole runs: for
        // "a<b", index 1 appends "a" and the entity and sets run to 2, and the append after the
        // loop adds "b".
        size_t run = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const char *entity = nullptr;
            switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            case '\r':
                entity = "&#13;";
                break;
            case '\n':
                entity = "&#10;";
                break;
            case '\t':
                entity = "&#9;";
                break;
            default:
                // Goes on with the loop, not just the switch, so an ordinary character stays in
                // the current run.
                continue;
            }
            out_.append(text, run, i - run);
            out_ += entity;
            run = i + 1;
        }
        out_.append(text, run, std::string_view::npos);
    }

    std::string &out_;
};

std::string timestamp_now() {
    // Formatted once a second per thread: the calendar and strftime were a tenth of the work
    // of writing a request.
    thread_local std::time_t second = -1;
    // The text is 20 characters long, which leaves room in the buffer. The initial -1 in second
    // makes a thread's first call format it.
    thread_local char text[32];
    thread_local size_t size = 0;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        second = now;
    }
    return std::string(text, size);
}

} // namespace

// ---- Reader ---------------------------------------------------------------------------------

// The elements of one message, in document order, with their attributes and text. Expat reads
// without its namespace mode and the prefixes are resolved here: a message binds one or two, and
// resolving them here costs less than expat's namespace mode does.
class Document {
  public:
    struct Attribute {
        Attr name;
        // An offset rather than a view, because attribute_text_ may move as it grows. finish()
        // makes the views once nothing more is added.
        uint32_t at = 0; // in attribute_text_, while parsing
        uint32_t size = 0;
        std::string_view value; // once parsed
    };
    struct Node {
        Tag tag;
        // Children form a linked list through next, in document order, with -1 for none. The links
        // are indexes because nodes_ may move while it grows; last_child lets start() append
        // without walking the list.
        int first_child = -1;
        int last_child = -1;
        int next = -1;
        std::string_view text;                 // once parsed
        std::span<const Attribute> attributes; // once parsed
        // While parsing: the text in text_, or in spill_ once a child's came between its parts.
        uint32_t text_at = 0;
        uint32_t text_size = 0;
        uint32_t spill = 0; // 1 + its index in spill_; 0: none
        uint32_t attributes_at = 0;
        uint32_t attribute_count = 0;
    };

    // The limits bound the work and memory one message can cause. Both are tested before an
    // element is added, so 16 open elements are accepted and the 17th fails.
    static constexpr unsigned kMaxDepth = 16;
    static constexpr size_t kMaxNodes = 20000;

    // Called once per object: the vectors and buffers are filled but not cleared first. After a
    // false return the views in the nodes have not been set, so the document must not be read.
    bool parse(std::string_view body, std::string *why);

    // Valid after a successful parse, since well-formed XML has exactly one root element and that
    // is the first node added.
    const Node &root() const { return nodes_.front(); }
    const Node &node(int i) const { return nodes_[static_cast<size_t>(i)]; }

    // The first child with that tag, or null.
    const Node *child(const Node &n, Tag t) const {
        // Repeated elements after the first are passed over without an error. Where repetition has
        // a meaning, the codecs use children() instead.
        for (int c = n.first_child; c != -1; c = node(c).next) {
            if (node(c).tag == t) {
                return &node(c);
            }
        }
        return nullptr;
    }
    template <class Each> void children(const Node &n, Tag t, Each &&each) const {
        for (int c = n.first_child; c != -1; c = node(c).next) {
            if (node(c).tag == t) {
                each(node(c));
            }
        }
    }
    // The pointer leads into this document's attributes and is good for as long as the document
    // lives. Null means the attribute was absent, which differs from one with an empty value.
    static const std::string_view *attribute(const Node &n, Attr a) {
        for (const Attribute &at : n.attributes) {
            if (at.name == a) {
                return &at.value;
            }
        }
        return nullptr;
    }

  private:
    // A prefix bound by an open element, both texts in attribute_text_.
    struct Binding {
        uint32_t prefix_at, prefix_size, uri_at, uri_size;
    };
    struct Open {
        int node;
        size_t bindings; // how many were bound before it
    };
    // None selects the table of standard names, so standard elements are those in no namespace.
    // Other makes lookup() answer Unknown whatever the local name is.
    enum class Space { None, Ours, Other };
    // The entry of a resolved name: none in a namespace that is neither the standard's nor ours.
    template <class T, size_t N>
    static T lookup(const Name (&names)[N], Space space, std::string_view local);

    static void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes);
    static void XMLCALL on_end(void *data, const XML_Char *name);
    static void XMLCALL on_text(void *data, const XML_Char *text, int length);
    static void XMLCALL on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *,
                                   int);

    void start(std::string_view name, const XML_Char **attributes);
    bool bind(std::string_view prefix, std::string_view uri);
    // The namespace of a qualified name and its local part; false when its prefix is unbound.
    bool resolve(std::string_view qname, bool is_attribute, Space *space, std::string_view *local);
    std::string_view stored(uint32_t at, uint32_t size) const {
        return std::string_view(attribute_text_).substr(at, size);
    }
    uint32_t store(std::string_view text) {
        const auto at = static_cast<uint32_t>(attribute_text_.size());
        attribute_text_.append(text);
        return at;
    }
    void finish();

    void fail(std::string reason) {
        // The first reason is the cause and is kept. Expat may still make a callback after being
        // stopped, for instance the end of an empty element, and that must not replace it.
        if (reason_.empty()) {
            reason_ = std::move(reason);
        }
        XML_StopParser(parser_, XML_FALSE);
    }

    XML_Parser parser_ = nullptr;
    std::vector<Node> nodes_;
    std::vector<Attribute> attributes_;
    std::vector<Open> open_;
    std::vector<Binding> bindings_;
    std::string text_;           // the elements' texts
    std::string attribute_text_; // the attributes' values, prefixes and namespace names
    std::vector<std::string> spill_;
    std::string reason_;
    bool out_of_memory_ = false;
};

namespace {

constexpr std::string_view kXmlPrefix = "xml";
constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsPrefix = "xmlns";
constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";

// Looked up without a copy of the name: every element and attribute of every message comes here.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

// The entry of a local name in the standard's names (extension false) or ours.
template <class T, size_t N>
T lookup_local(const Name (&names)[N], bool extension, std::string_view local) {
    using Table = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
    // Built once for each type, Tag and Attr, at the first lookup. Initialisation of a local
    // static is thread-safe and the tables are only read afterwards, so parsers on several threads
    // share them without a lock.
    static const auto tables = [&] {
        std::array<Table, 2> t;
        for (size_t i = 0; i < N; ++i) {
            // The position in the names array becomes the enumerator, the reverse of name_of.
            // Standard and extension names go to separate maps, so "Packets" can occur in both.
            t[names[i].extension ? 1 : 0].emplace(std::string(names[i].local), static_cast<T>(i));
        }
        return t;
    }();
    const Table &table = tables[extension ? 1 : 0];
    auto it = table.find(local);
    return it != table.end() ? it->second : T::Unknown;
}

struct ParserFree {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

// The prefix an attribute declares ("" for the default namespace); false when it declares none.
bool declared_prefix(std::string_view attribute, std::string_view *prefix) {
    // "xmlns" declares the default namespace and gives "", "xmlns:z" gives "z", and "xmlnsfoo" is
    // an ordinary attribute because no colon follows.
    if (!attribute.starts_with(kXmlnsPrefix)) {
        return false;
    }
    attribute.remove_prefix(kXmlnsPrefix.size());
    if (attribute.empty()) {
        *prefix = attribute;
        return true;
    }
    if (attribute.front() != ':') {
        return false;
    }
    *prefix = attribute.substr(1);
    return true;
}

} // namespace

template <class T, size_t N>
T Document::lookup(const Name (&names)[N], Space space, std::string_view local) {
    return space == Space::Other ? T::Unknown : lookup_local<T>(names, space == Space::Ours, local);
}

bool Document::bind(std::string_view prefix, std::string_view uri) {
    if (prefix == kXmlnsPrefix || uri == kXmlnsUri) {
        fail("the prefix xmlns and its namespace are reserved");
        return false;
    }
    // Refuses the pair when just one side matches: the prefix xml bound to another namespace, or
    // another prefix bound to the xml namespace. Declaring the proper pair is allowed.
    if ((prefix == kXmlPrefix) != (uri == kXmlUri)) {
        fail("the prefix xml and its namespace are reserved to each other");
        return false;
    }
    // An empty namespace is accepted for the default prefix only, where it cancels an outer
    // default; resolve() then reports no namespace.
    if (!prefix.empty() && uri.empty()) {
        fail("the prefix '" + std::string(prefix) + "' undeclared");
        return false;
    }
    const uint32_t prefix_at = store(prefix);
    const uint32_t uri_at = store(uri);
    bindings_.push_back({prefix_at, static_cast<uint32_t>(prefix.size()), uri_at,
                         static_cast<uint32_t>(uri.size())});
    return true;
}

bool Document::resolve(std::string_view qname, bool is_attribute, Space *space,
                       std::string_view *local) {
    // "z:User" splits into "z" and "User". An empty half or a second colon is refused, so the
    // local name used for lookups holds no colon.
    const size_t colon = qname.find(':');
    std::string_view prefix;
    *local = qname;
    if (colon != std::string_view::npos) {
        prefix = qname.substr(0, colon);
        *local = qname.substr(colon + 1);
        if (prefix.empty() || local->empty() || local->find(':') != std::string_view::npos) {
            fail("the name '" + std::string(qname) + "' is not a qualified name");
            return false;
        }
    } else if (is_attribute) {
        *space = Space::None; // an attribute without a prefix is in no namespace
        return true;
    }
    std::string_view uri;
    // An element without a prefix needs no declaration: with no default namespace in force, uri
    // stays empty and the name belongs to the standard's table.
    bool bound = prefix.empty(); // no default namespace: none
    // From the newest binding back, so that a declaration on an inner element hides an outer one
    // of the same prefix.
    for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b) {
        if (stored(b->prefix_at, b->prefix_size) == prefix) {
            uri = stored(b->uri_at, b->uri_size);
            bound = true;
            break;
        }
    }
    // XML binds this prefix without a declaration. Its namespace is neither empty nor ours, so
    // such an attribute (xml:lang, say) ends as Unknown and is ignored rather than failing the
    // message.
    if (!bound && prefix == kXmlPrefix) {
        uri = kXmlUri;
        bound = true;
    }
    if (!bound) {
        fail("the prefix '" + std::string(prefix) + "' is unbound");
        return false;
    }
    *space = uri.empty() ? Space::None : uri == kExtensionUri ? Space::Ours : Space::Other;
    return true;
}

// Adds one element to the tree. The attributes are walked twice, since a declaration may stand
// after the names that use it: first the bindings are made, then the names are resolved. Any
// failure stops the parse, so a half-finished element is never read.
void Document::start(std::string_view name, const XML_Char **attributes) {
    if (open_.size() >= kMaxDepth) {
        fail("elements nested deeper than " + std::to_string(kMaxDepth));
        return;
    }
    if (nodes_.size() >= kMaxNodes) {
        fail("more than " + std::to_string(kMaxNodes) + " elements");
        return;
    }
    // Taken before the element's own declarations are added, so that on_end can cut bindings_ back
    // to this length and end their scope.
    const size_t bound_before = bindings_.size();
    // The element's own declarations count for its name and its attributes.
    std::string_view prefix;
    for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
        if (declared_prefix(a[0], &prefix) && !bind(prefix, a[1])) {
            return;
        }
    }
    Space space = Space::None;
    std::string_view local;
    if (!resolve(name, false, &space, &local)) {
        return;
    }
    Node n;
    // An element with an unknown name still becomes a node. Its children then hang below it and
    // are not mistaken for children of its parent, and the codecs skip it because they ask for
    // known tags.
    n.tag = lookup<Tag>(kTags, space, local);
    // All of an element's attributes are added before any child's start is reported, so they lie
    // together and a start and a count describe them.
    n.attributes_at = static_cast<uint32_t>(attributes_.size());
    for (const XML_Char **a = attributes; a[0] != nullptr; a += 2) {
        if (declared_prefix(a[0], &prefix)) {
            continue;
        }
        if (!resolve(a[0], true, &space, &local)) {
            return;
        }
        const Attr which = lookup<Attr>(kAttrs, space, local);
        // An unknown attribute is ignored, which lets a peer add its own.
        if (which == Attr::Unknown) {
            continue;
        }
        // Expat compares names as written. Two prefixes bound to our namespace, as in a:null and
        // b:null, pass it and become the same attribute here, so the repeat has to be caught after
        // resolving.
        for (size_t i = n.attributes_at; i < attributes_.size(); ++i) {
            if (attributes_[i].name == which) {
                fail("the attribute '" + std::string(local) + "' given twice");
                return;
            }
        }
        const std::string_view value(a[1]);
        const uint32_t at = store(value);
        attributes_.push_back({which, at, static_cast<uint32_t>(value.size()), {}});
    }
    n.attribute_count = static_cast<uint32_t>(attributes_.size() - n.attributes_at);
    const int index = static_cast<int>(nodes_.size());
    if (!open_.empty()) {
        // A reference into nodes_, which push_back below may move. The linking is therefore
        // finished first, using the index the new node is about to get.
        Node &parent = nodes_[static_cast<size_t>(open_.back().node)];
        if (parent.last_child == -1) {
            parent.first_child = index;
        } else {
            nodes_[static_cast<size_t>(parent.last_child)].next = index;
        }
        parent.last_child = index;
    }
    nodes_.push_back(n);
    open_.push_back({index, bound_before});
}

void XMLCALL Document::on_start(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *d = static_cast<Document *>(data);
    // Nothing may unwind through expat's C frames.
    try {
        d->start(name, attributes);
    } catch (...) {
        // Recorded as a flag, since expat cannot carry an exception; parse() throws bad_alloc once
        // control is back in C++ code.
        d->out_of_memory_ = true;
        XML_StopParser(d->parser_, XML_FALSE);
    }
}

void XMLCALL Document::on_end(void *data, const XML_Char *) {
    auto *d = static_cast<Document *>(data);
    // The stack can be empty when an end is still reported after start() refused the element and
    // stopped the parser.
    if (!d->open_.empty()) {
        d->bindings_.resize(d->open_.back().bindings);
        d->open_.pop_back();
    }
}

// Expat may deliver one text in several pieces, at line ends and entities for example, so pieces
// are joined here. While an element's pieces are adjacent in text_, an offset and a size describe
// them and no string of their own is needed.
void XMLCALL Document::on_text(void *data, const XML_Char *text, int length) {
    auto *d = static_cast<Document *>(data);
    if (d->open_.empty() || length <= 0) {
        return;
    }
    const std::string_view piece(text, static_cast<size_t>(length));
    try {
        Node &n = d->nodes_[static_cast<size_t>(d->open_.back().node)];
        // Once an element's text has moved to spill_, later pieces must go there too, or their
        // order would be lost.
        if (n.spill != 0) {
            d->spill_[n.spill - 1].append(piece);
            return;
        }
        if (n.text_size == 0) {
            // For <a>x<b>yz</b>w</a>, a has offset 0 and size 1, and b's text brings text_ to 3.
            // When "w" arrives, 0 + 1 is not 3, so "xw" is put together in spill_.
            n.text_at = static_cast<uint32_t>(d->text_.size());
        } else if (n.text_at + n.text_size != d->text_.size()) {
            // A child's text came between this element's parts (mixed content, or white space
            // between children): the element's text goes on in a string of its own.
            d->spill_.emplace_back(d->text_, n.text_at, n.text_size);
            d->spill_.back().append(piece);
            n.spill = static_cast<uint32_t>(d->spill_.size());
            return;
        }
        d->text_.append(piece);
        n.text_size += static_cast<uint32_t>(piece.size());
    } catch (...) {
        d->out_of_memory_ = true;
        XML_StopParser(d->parser_, XML_FALSE);
    }
}

void XMLCALL Document::on_doctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *,
                                  int) {
    // A message needs no DTD, and refusing one keeps entity expansion out.
    static_cast<Document *>(data)->fail("a DOCTYPE is not allowed");
}

// Turns offsets into views, which is right only now: growing text_, attribute_text_, attributes_
// or spill_ would leave earlier views pointing at freed memory. Nothing may be added to them after
// this.
void Document::finish() {
    for (Attribute &a : attributes_) {
        a.value = stored(a.at, a.size);
    }
    for (Node &n : nodes_) {
        n.text = n.spill != 0 ? std::string_view(spill_[n.spill - 1])
                              : std::string_view(text_).substr(n.text_at, n.text_size);
        n.attributes =
            std::span<const Attribute>(attributes_).subspan(n.attributes_at, n.attribute_count);
    }
}

bool Document::parse(std::string_view body, std::string *why) {
    // The size goes to expat as an int and offsets are kept in 32 bits, so kMaxMessageBytes has to
    // stay within both.
    if (body.size() > kMaxMessageBytes) {
        *why = "message larger than " + std::to_string(kMaxMessageBytes) + " bytes";
        return false;
    }
    if (body.empty()) {
        *why = "empty message";
        return false;
    }
    // One parser per thread, reset for each message rather than made anew.
    thread_local std::unique_ptr<XML_ParserStruct, ParserFree> parser;
    // A failed reset is answered with a new parser. The parser stays with the thread while a
    // Document lasts for one message, so parser_ is just borrowed.
    if (!parser || XML_ParserReset(parser.get(), "UTF-8") != XML_TRUE) {
        parser.reset(XML_ParserCreate("UTF-8"));
        if (!parser) {
            throw std::bad_alloc();
        }
    }
    parser_ = parser.get();
    // Expat salts its hash tables against crafted names; a salt per thread, drawn once, keeps
    // that without a system call per message.
    thread_local const unsigned long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long>(device()) << 32) ^ device();
    }();
    XML_SetHashSalt(parser_, salt);
    nodes_.reserve(64);
    attributes_.reserve(32);
    text_.reserve(body.size()); // a message's texts are never longer than the message
    attribute_text_.reserve(256);
    // A reset clears the handlers and the user data, so they are set again for each message.
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_text);
    XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
    XML_Status status = XML_Parse(parser_, body.data(), static_cast<int>(body.size()), XML_TRUE);
    // Checked before the reason and the status, because a stopped parser also reports an error:
    // lack of memory must surface as bad_alloc and not as a fault in the message.
    if (out_of_memory_) {
        throw std::bad_alloc();
    }
    // Our own reason comes before expat's code, which after a stop from a handler says no more
    // than that parsing was aborted.
    if (!reason_.empty()) {
        *why = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " + reason_;
        return false;
    }
    if (status != XML_STATUS_OK) {
        XML_Error code = XML_GetErrorCode(parser_);
        if (code == XML_ERROR_NO_MEMORY) {
            throw std::bad_alloc();
        }
        *why = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
               XML_ErrorString(code);
        return false;
    }
    parser_ = nullptr;
    finish();
    return true;
}

// ---- Message codecs -------------------------------------------------------------------------

namespace {

using Node = Document::Node;

// A reader of one message's fields: the first failure is the one kept, and a codec reads
// straight through and checks once at the end.
class Fields {
  public:
    Fields(const Document &doc, std::string *why) : doc_(doc), why_(why) {}

    bool ok() const { return ok_; }
    // Returns false in every case so that a caller can write "return f.fail(...)". A caller may
    // add a general reason after a more precise one was recorded; the precise one stays.
    bool fail(const std::string &reason) {
        if (ok_) {
            ok_ = false;
            *why_ = reason;
        }
        return false;
    }
    const Document &doc() const { return doc_; }

    // The text of an element, Base64 decoded when marked; nullopt for one marked as not given.
    std::optional<std::string> text(const Node &n) {
        // The mark counts only with the exact value "true". With any other value the element is
        // read as usual.
        if (const std::string_view *null = Document::attribute(n, Attr::Null);
            null != nullptr && *null == kTrue) {
            return std::nullopt;
        }
        const std::string_view *encoding = Document::attribute(n, Attr::Encoding);
        if (encoding == nullptr) {
            return std::string(n.text);
        }
        std::string bytes;
        if (*encoding != kBase64 || !base64_decode(n.text, &bytes)) {
            fail("bad " + std::string(kBase64) + " text in <" + std::string(name_of(n.tag).local) +
                 ">");
            // An empty text lets the codec go on reading. The message is refused all the same,
            // because ok() is now false.
            return std::string();
        }
        return bytes;
    }
    // A missing element and one marked as not given come out the same, as no value. An element
    // with empty content gives an empty string.
    Text optional_text(const Node &parent, Tag t) {
        const Node *n = doc_.child(parent, t);
        return n != nullptr ? text(*n) : std::nullopt;
    }
    std::string plain_text(const Node &parent, Tag t) {
        return optional_text(parent, t).value_or(std::string());
    }

    template <class N> bool number(const Node &n, N *out) {
        std::optional<std::string> t = text(n);
        // An element marked as not given is a bad number too: it has no text to parse.
        if (!t || !parse_number(*t, out)) {
            return fail("bad number '" + t.value_or("") + "' in <" +
                        std::string(name_of(n.tag).local) + ">");
        }
        return true;
    }
    // The number of the first child with that tag; false when there is none.
    template <class N> bool child_number(const Node &parent, Tag t, N *out) {
        const Node *n = doc_.child(parent, t);
        // False has two causes: a missing child, which records no failure, and a malformed number,
        // which does. Callers that require the field add their own reason, and it takes effect in
        // the first case only.
        return n != nullptr && number(*n, out);
    }
    template <class N> std::optional<N> optional_number(const Node &parent, Tag t) {
        N value{};
        // A malformed number also gives no value, but number() has recorded the failure, so it is
        // not taken for an absent field in the end.
        if (child_number(parent, t, &value)) {
            return value;
        }
        return std::nullopt;
    }
    bool word(Words words, std::string_view text, const char *what, int *out) {
        if (!value_of(words, text, out)) {
            return fail("bad " + std::string(what) + " '" + std::string(text) + "'");
        }
        return true;
    }
    bool word(Words words, const Node &n, int *out) {
        std::optional<std::string> t = text(n);
        // The label is passed as a C string, which works because the local names are string
        // literals with a terminating zero.
        return word(words, t.value_or(""), name_of(n.tag).local.data(), out);
    }
    // The word of an attribute; false when it is absent.
    bool attribute_word(Words words, const Node &n, Attr a, int *out) {
        const std::string_view *value = Document::attribute(n, a);
        if (value == nullptr) {
            return fail("<" + std::string(name_of(n.tag).local) + "> without '" +
                        std::string(name_of(a).local) + "'");
        }
        return word(words, *value, name_of(a).local.data(), out);
    }
    // A slot that picks an array entry: a word or number below count.
    bool slot(Words words, const Node &n, Attr a, size_t count, size_t *out) {
        int value = 0;
        if (!attribute_word(words, n, a, &value)) {
            return false;
        }
        // The words lead to small indexes, but value_of also accepts decimals such as "-1" or
        // "99". This test keeps them out of the array, and the sign is checked before the
        // conversion to size_t.
        if (value < 0 || static_cast<size_t>(value) >= count) {
            return fail("'" + std::string(name_of(a).local) + "' out of range on <" +
                        std::string(name_of(n.tag).local) + ">");
        }
        *out = static_cast<size_t>(value);
        return true;
    }

    // A word's value as the enumeration it stands for.
    template <class E> bool enumeration(int value, const char *what, E *out) {
        // The check is compiled only for types that cannot hold every int. For the others an
        // unlisted number is kept as it is, so a protocol this code has no word for still passes
        // through.
        if constexpr (!HoldsAnyInt<E>::value) {
            if (value < EnumRange<E>::low || value > EnumRange<E>::high) {
                return fail(std::string(what) + " " + std::to_string(value) + " out of range");
            }
        }
        *out = enum_of<E>(value);
        return true;
    }

  private:
    const Document &doc_;
    std::string *why_;
    bool ok_ = true;
};

const std::string_view *type_of(const Node &n) {
    return Document::attribute(n, Attr::Type);
}
bool is_type(const Node &n, std::string_view type) {
    const std::string_view *t = type_of(n);
    return t != nullptr && *t == type;
}

// A number of the caller's, written in the type attribute: a text or, when it was NULL but its
// format still matters, the element marked as not given.
void write_number_text(Writer &w, Tag t, const Text &value, OSPE_NUMBER_FORMAT format) {
    // There are three cases. A number is written with its format; a NULL with a format other than
    // E.164 becomes an empty element marked as not given; a NULL in E.164 writes nothing.
    const std::string type = word_of(kNumberFormats, number_of(format));
    if (value) {
        w.text(t, *value, {{Attr::Type, type}});
    } else if (number_of(format) != OSPC_NFORMAT_E164) {
        w.absent(t, {{Attr::Type, type}});
    }
}

void write_status(Writer &w, const Status &s) {
    w.open(Tag::Status);
    w.number(Tag::Code, s.code);
    w.text(Tag::Description, s.description);
    // Zero means no error and is left out; read_status supplies the zero again when the element is
    // missing.
    if (s.error != 0) {
        w.number(Tag::Error, s.error);
    }
    w.close(Tag::Status);
}

// Everything the request carries, shared by the request and the usage indication.
void write_request_fields(Writer &w, const Transaction &t) {
    const RequestArguments &r = t.request;
    for (const Bytes &id : r.call_ids) {
        w.bytes(Tag::CallId,
                std::string_view(reinterpret_cast<const char *>(id.data()), id.size()));
    }
    // SourceInfo is used twice, for the calling number with a number format as its type and for
    // the source with the type "transport". The reader tells them apart by that word alone, so no
    // number format may be called "transport".
    write_number_text(w, Tag::SourceInfo, r.calling, r.calling_format);
    if (r.source) {
        w.text(Tag::SourceInfo, *r.source, {{Attr::Type, kTransport}});
    }
    if (r.source_device) {
        w.text(Tag::DeviceInfo, *r.source_device, {{Attr::Type, kTransport}});
    }
    write_number_text(w, Tag::DestinationInfo, r.called, r.called_format);
    if (t.srcnid) {
        w.text(Tag::SourceAlternate, *t.srcnid, {{Attr::Type, kNetwork}});
    }
    if (t.destnid) {
        w.text(Tag::DestinationAlternate, *t.destnid, {{Attr::Type, kNetwork}});
    }
    // These share DestinationAlternate with the network id above and differ in type. Their order
    // is the caller's and is kept on reading.
    for (const std::string &p : r.preferred) {
        w.text(Tag::DestinationAlternate, p, {{Attr::Type, kTransport}});
    }
    if (t.service_type) {
        w.text(Tag::Service, word_of(kServices, number_of(*t.service_type)));
    }
    w.number(Tag::MaximumDestinations, r.numdest_asked);
    if (r.user) {
        w.text(Tag::User, *r.user);
    }
    // The loop index is the protocol's type, so an unset slot can be left out and the others still
    // return to their own places.
    for (size_t i = 0; i < t.protocols.size(); ++i) {
        if (t.protocols[i]) {
            w.text(Tag::Protocol, word_of(kProtocols, number_of(*t.protocols[i])),
                   {{Attr::Type, word_of(kProtocolTypes, static_cast<int>(i))}});
        }
    }
    // The group is written when any of its parts is set, so the reader does not meet an empty one
    // from here.
    if (t.nprn || t.npcic || t.npdi) {
        w.open(Tag::NumberPortability);
        if (t.nprn) {
            w.text(Tag::RoutingNumber, *t.nprn);
        }
        if (t.npcic) {
            w.text(Tag::CarrierCode, *t.npcic);
        }
        if (t.npdi) {
            w.number(Tag::Dip, *t.npdi);
        }
        w.close(Tag::NumberPortability);
    }
    for (size_t i = 0; i < t.sip_headers.size(); ++i) {
        const SipHeader &h = t.sip_headers[i];
        // A header set to NULL differs from one that was not set: the first is written below with
        // its kind and format but no value, the second not at all.
        if (!h.set) {
            continue;
        }
        const std::string kind = word_of(kSipHeaders, static_cast<int>(i));
        const std::string format = word_of(kNumberFormats, number_of(h.format));
        if (h.value) {
            w.text(Tag::SipHeader, *h.value, {{Attr::Type, kind}, {Attr::Format, format}});
        } else {
            w.absent(Tag::SipHeader, {{Attr::Type, kind}, {Attr::Format, format}});
        }
    }
    if (t.diversion_user) {
        w.text(Tag::DiversionUser, *t.diversion_user);
    }
    if (t.diversion_host) {
        w.text(Tag::DiversionHost, *t.diversion_host);
    }
    if (t.user_agent) {
        w.text(Tag::UserAgent, *t.user_agent);
    }
    for (size_t i = 0; i < t.custom_info.size(); ++i) {
        if (t.custom_info[i]) {
            // The index is written out because unset entries are skipped: with entries 0 and 3
            // set, their indexes are what puts the second one back at 3.
            w.text(Tag::CustomInfo, *t.custom_info[i], {{Attr::Index, std::to_string(i)}});
        }
    }
}

// Reads what write_request_fields wrote. A bad field mostly does not stop the reading; the failure
// stays in f and the last line reports it. On false, *t may be partly filled.
bool read_request_fields(Fields &f, const Node &c, Transaction *t) {
    const Document &doc = f.doc();
    RequestArguments &r = t->request;
    doc.children(c, Tag::CallId, [&](const Node &n) {
        std::optional<std::string> id = f.text(n);
        std::string bytes = id.value_or(std::string());
        r.call_ids.emplace_back(bytes.begin(), bytes.end());
    });
    // The count is taken from the elements found, so it cannot disagree with the list.
    r.numcallids = static_cast<unsigned>(r.call_ids.size());
    // A number and its format; the element may be marked as a NULL text with a format.
    auto number_text = [&](const Node &n, Text *value, OSPE_NUMBER_FORMAT *format) {
        // A number without a type attribute is taken as E.164.
        int fmt = OSPC_NFORMAT_E164;
        if (const std::string_view *type = type_of(n); type != nullptr) {
            f.word(kNumberFormats, *type, "number format", &fmt);
        }
        f.enumeration(fmt, "number format", format);
        *value = f.text(n);
    };
    doc.children(c, Tag::SourceInfo, [&](const Node &n) {
        // Anything not marked "transport" is the calling number, so an unknown type ends in a
        // number format error rather than being ignored.
        if (is_type(n, kTransport)) {
            r.source = f.text(n);
        } else {
            number_text(n, &r.calling, &r.calling_format);
        }
    });
    if (const Node *n = doc.child(c, Tag::DeviceInfo)) {
        r.source_device = f.text(*n);
    }
    if (const Node *n = doc.child(c, Tag::DestinationInfo)) {
        number_text(*n, &r.called, &r.called_format);
    }
    doc.children(c, Tag::SourceAlternate, [&](const Node &n) {
        // An alternate of another type is passed over without an error; the same holds for
        // DestinationAlternate below.
        if (is_type(n, kNetwork)) {
            t->srcnid = f.text(n);
        }
    });
    doc.children(c, Tag::DestinationAlternate, [&](const Node &n) {
        if (is_type(n, kNetwork)) {
            t->destnid = f.text(n);
        } else if (is_type(n, kTransport)) {
            r.preferred.push_back(f.text(n).value_or(std::string()));
        }
    });
    if (const Node *n = doc.child(c, Tag::Service)) {
        int service = 0;
        if (f.word(kServices, *n, &service)) {
            OSPE_SERVICE value{};
            if (f.enumeration(service, "service", &value)) {
                t->service_type = value;
            }
        }
    }
    // Missing, malformed and zero all end here. For a malformed number the reason already
    // recorded, which quotes the text, is the one reported.
    if (!f.child_number(c, Tag::MaximumDestinations, &r.numdest_asked) || r.numdest_asked == 0) {
        return f.fail("no MaximumDestinations of at least 1");
    }
    r.user = f.optional_text(c, Tag::User);
    doc.children(c, Tag::Protocol, [&](const Node &n) {
        size_t slot = 0;
        int protocol = 0;
        // The slot is checked before the protocol word is read, and nothing is stored unless slot,
        // word and enumeration all pass.
        if (f.slot(kProtocolTypes, n, Attr::Type, std::size(kProtocolTypes), &slot) &&
            f.word(kProtocols, n, &protocol)) {
            OSPE_PROTOCOL_NAME value{};
            if (f.enumeration(protocol, "protocol", &value)) {
                t->protocols[slot] = value;
            }
        }
    });
    if (const Node *np = doc.child(c, Tag::NumberPortability)) {
        t->nprn = f.optional_text(*np, Tag::RoutingNumber);
        t->npcic = f.optional_text(*np, Tag::CarrierCode);
        t->npdi = f.optional_number<int>(*np, Tag::Dip);
    }
    doc.children(c, Tag::SipHeader, [&](const Node &n) {
        size_t slot = 0;
        int format = 0;
        if (f.slot(kSipHeaders, n, Attr::Type, std::size(kSipHeaders), &slot) &&
            f.attribute_word(kNumberFormats, n, Attr::Format, &format)) {
            SipHeader &h = t->sip_headers[slot];
            // Set even if the value is marked as not given, which restores the difference between
            // a header given as NULL and one never set.
            h.set = true;
            f.enumeration(format, "number format", &h.format);
            h.value = f.text(n);
        }
    });
    t->diversion_user = f.optional_text(c, Tag::DiversionUser);
    t->diversion_host = f.optional_text(c, Tag::DiversionHost);
    t->user_agent = f.optional_text(c, Tag::UserAgent);
    doc.children(c, Tag::CustomInfo, [&](const Node &n) {
        const std::string_view *index = Document::attribute(n, Attr::Index);
        unsigned i = 0;
        // The index is parsed as unsigned, so "-1" already fails there and the upper bound is all
        // that remains to be checked.
        if (index == nullptr || !parse_number(*index, &i) || i >= kCustomInfos) {
            f.fail("CustomInfo without an index from 0 to " + std::to_string(kCustomInfos - 1));
            return;
        }
        t->custom_info[i] = f.text(n);
    });
    return f.ok();
}

// Used both for the destinations of a response and for the current one in a usage indication. Most
// fields equal to their default are left out, and read_destination leaves or sets the default when
// an element is missing.
void write_destination(Writer &w, const RouteDestination &d) {
    w.open(Tag::Destination);
    w.text(Tag::DestinationSignalAddress, d.address);
    if (d.called) {
        w.text(Tag::DestinationInfo, *d.called, {{Attr::Type, "e164"}});
    }
    if (d.calling) {
        w.text(Tag::SourceInfo, *d.calling, {{Attr::Type, "e164"}});
    }
    if (!d.device.empty()) {
        w.text(Tag::DeviceInfo, d.device, {{Attr::Type, kTransport}});
    }
    w.text(Tag::DestinationProtocol, word_of(kProtocols, number_of(d.protocol)));
    if (d.time_limit != 0) {
        w.open(Tag::UsageDetail);
        w.number(Tag::Amount, d.time_limit);
        w.text(Tag::Unit, "s");
        w.close(Tag::UsageDetail);
    }
    if (!d.network_id.empty()) {
        w.text(Tag::DestinationAlternate, d.network_id, {{Attr::Type, kNetwork}});
    }
    // Left out when true, so the reader leaves osp_enabled at its initial value then: that initial
    // value and this test have to agree.
    if (d.osp_enabled != OSPC_DOSP_TRUE) {
        w.text(Tag::OspEnabled, word_of(kOspEnabled, number_of(d.osp_enabled)));
    }
    if (!d.cnam.empty()) {
        w.text(Tag::Cnam, d.cnam);
    }
    if (!d.rn.empty() || !d.cic.empty() || d.npdi) {
        w.open(Tag::NumberPortability);
        if (!d.rn.empty()) {
            w.text(Tag::RoutingNumber, d.rn);
        }
        if (!d.cic.empty()) {
            w.text(Tag::CarrierCode, d.cic);
        }
        if (d.npdi) {
            // npdi is a yes or no here, so the number is a fixed 1 and a missing Dip stands for
            // no. In a request, Dip carries the caller's own number instead.
            w.number(Tag::Dip, 1);
        }
        w.close(Tag::NumberPortability);
    }
    for (size_t i = 0; i < d.operator_names.size(); ++i) {
        if (!d.operator_names[i].empty()) {
            w.text(Tag::OperatorName, d.operator_names[i],
                   {{Attr::Type, word_of(kOperatorNames, static_cast<int>(i))}});
        }
    }
    const std::pair<int, int> faults[] = {{kFaultTake, d.error},
                                          {kFaultProtocol, d.protocol_error},
                                          {kFaultOspEnabled, d.osp_enabled_error},
                                          {kFaultQuery, d.query_error}};
    // One Fault element per error number that is not zero, with the kind in its type attribute.
    for (auto [kind, number] : faults) {
        if (number != 0) {
            w.number(Tag::Fault, number, {{Attr::Type, word_of(kFaults, kind)}});
        }
    }
    w.close(Tag::Destination);
}

bool read_destination(Fields &f, const Node &n, RouteDestination *d) {
    const Document &doc = f.doc();
    const Node *address = doc.child(n, Tag::DestinationSignalAddress);
    if (address == nullptr) {
        return f.fail("a Destination without DestinationSignalAddress");
    }
    d->address = f.text(*address).value_or(std::string());
    // The address is the one field a destination cannot do without, so missing or empty ends the
    // reading here; later faults are collected instead.
    if (d->address.empty()) {
        return f.fail("an empty DestinationSignalAddress");
    }
    d->called = f.optional_text(n, Tag::DestinationInfo);
    d->calling = f.optional_text(n, Tag::SourceInfo);
    d->device = f.plain_text(n, Tag::DeviceInfo);
    if (const Node *p = doc.child(n, Tag::DestinationProtocol)) {
        int protocol = 0;
        if (f.word(kProtocols, *p, &protocol)) {
            f.enumeration(protocol, "protocol", &d->protocol);
        }
    }
    if (const Node *detail = doc.child(n, Tag::UsageDetail)) {
        // The result is not needed: without an Amount the limit stays as it was, and a malformed
        // one has been recorded in f.
        f.child_number(*detail, Tag::Amount, &d->time_limit);
    }
    doc.children(n, Tag::DestinationAlternate, [&](const Node &a) {
        if (is_type(a, kNetwork)) {
            d->network_id = f.text(a).value_or(std::string());
        }
    });
    if (const Node *e = doc.child(n, Tag::OspEnabled)) {
        int enabled = 0;
        if (f.word(kOspEnabled, *e, &enabled)) {
            f.enumeration(enabled, "osp-enabled", &d->osp_enabled);
        }
    }
    d->cnam = f.plain_text(n, Tag::Cnam);
    if (const Node *np = doc.child(n, Tag::NumberPortability)) {
        d->rn = f.plain_text(*np, Tag::RoutingNumber);
        d->cic = f.plain_text(*np, Tag::CarrierCode);
        d->npdi = f.optional_number<int>(*np, Tag::Dip).value_or(0) != 0;
    }
    doc.children(n, Tag::OperatorName, [&](const Node &o) {
        size_t slot = 0;
        if (f.slot(kOperatorNames, o, Attr::Type, std::size(kOperatorNames), &slot)) {
            d->operator_names[slot] = f.text(o).value_or(std::string());
        }
    });
    doc.children(n, Tag::Fault, [&](const Node &o) {
        int kind = 0;
        int number = 0;
        if (!f.attribute_word(kFaults, o, Attr::Type, &kind) || !f.number(o, &number)) {
            return;
        }
        // In the order of FaultKind, as kind is the index: kFaultProtocol is 1 and selects
        // protocol_error. The range test has to come before the access, since a type such as "7"
        // is accepted as a number by attribute_word.
        int *slots[] = {&d->error, &d->protocol_error, &d->osp_enabled_error, &d->query_error};
        if (kind < 0 || static_cast<size_t>(kind) >= std::size(slots)) {
            f.fail("unknown Fault type");
            return;
        }
        *slots[kind] = number;
    });
    return f.ok();
}

bool read_status(Fields &f, const Node &c, Status *s) {
    const Node *status = f.doc().child(c, Tag::Status);
    // The Code is required because authorisation_response decides by it whether to read on;
    // description and error may be missing.
    if (status == nullptr || !f.child_number(*status, Tag::Code, &s->code)) {
        return f.fail("no Status with a Code");
    }
    s->description = f.plain_text(*status, Tag::Description);
    s->error = f.optional_number<int>(*status, Tag::Error).value_or(0);
    return f.ok();
}

void write_usage(Writer &w, const Transaction &t) {
    const UsageSettings &s = t.usage;
    const UsageArguments &u = t.report;
    // Position counts from 1, and 0 means that no destination is current. With current = 2 the
    // entry written is destinations[1], the only one sent in full; the rest appear in the Total
    // and, if they failed, by index.
    w.number(Tag::Position, t.current);
    w.number(Tag::Total, t.destinations.size());
    if (t.current != 0) {
        write_destination(w, *t.destinations[t.current - 1].entry);
    }
    for (size_t i = 0; i < t.destinations.size(); ++i) {
        if (t.destinations[i].reason) {
            w.number(Tag::DestinationFailure, *t.destinations[i].reason,
                     {{Attr::Index, std::to_string(i + 1)}});
        }
    }
    w.open(Tag::UsageDetail);
    w.number(Tag::Amount, u.duration);
    w.number(Tag::Increment, 1);
    w.text(Tag::Unit, "s");
    w.number(Tag::StartTime, u.start);
    w.number(Tag::EndTime, u.end);
    w.number(Tag::AlertTime, u.alert);
    w.number(Tag::ConnectTime, u.connect);
    if (u.pdd_present != 0) {
        w.number(Tag::PostDialDelay, u.pdd);
    } else {
        // The number is written even when the delay was not given, with the mark added, so the
        // reader gets both the value and the fact.
        w.number(Tag::PostDialDelay, u.pdd, {{Attr::Given, kFalse}});
    }
    w.text(Tag::ReleaseSource, word_of(kReleases, u.release));
    if (s.failure_reason) {
        w.open(Tag::TerminationCause);
        w.number(Tag::TCCode, *s.failure_reason);
        w.close(Tag::TerminationCause);
    }
    w.close(Tag::UsageDetail);
    // The first row is for losses sent and the second for losses received, matching the side index
    // used below.
    const std::pair<Tag, int> losses[][2] = {
        {{Tag::Packets, u.loss_packets_sent}, {Tag::Fraction, u.loss_fraction_sent}},
        {{Tag::Packets, u.loss_packets_received}, {Tag::Fraction, u.loss_fraction_received}}};
    w.open(Tag::Statistics);
    for (size_t side = 0; side < 2; ++side) {
        const Tag tag = side == 0 ? Tag::LossSent : Tag::LossReceived;
        w.open(tag);
        for (auto [figure, value] : losses[side]) {
            // -1 stands for a figure that was not reported. Its element is left out, and
            // read_usage restores the -1, so a loss of 0 remains a real figure.
            if (value != -1) {
                w.number(figure, value);
            }
        }
        w.close(tag);
    }
    w.close(Tag::Statistics);
    if (s.role) {
        w.open(Tag::RoleInfo);
        w.text(Tag::RoleState, word_of(kRoleStates, s.role->state));
        w.text(Tag::RoleFormat, word_of(kRoleFormats, s.role->format));
        w.text(Tag::RoleVendor, word_of(kRoleVendors, s.role->vendor));
        w.close(Tag::RoleInfo);
    }
    if (s.provider_pdd) {
        w.number(Tag::ProviderPostDialDelay, *s.provider_pdd);
    }
    const std::pair<Tag, const Text *> addresses[] = {{Tag::SourceAudioAddress, &s.src_audio},
                                                      {Tag::DestinationAudioAddress, &s.dest_audio},
                                                      {Tag::ProxyIngressAddress, &s.proxy_ingress},
                                                      {Tag::ProxyEgressAddress, &s.proxy_egress}};
    for (auto [tag, text] : addresses) {
        if (*text) {
            w.text(tag, **text);
        }
    }
    // The group appears when at least one part is set, and within it a part that was not set is
    // left out.
    if (s.cdr_host || s.cdr_folder || s.cdr_subfolder) {
        w.open(Tag::CdrProxy);
        const std::pair<Tag, const Text *> parts[] = {{Tag::CdrHost, &s.cdr_host},
                                                      {Tag::CdrFolder, &s.cdr_folder},
                                                      {Tag::CdrSubfolder, &s.cdr_subfolder}};
        for (auto [tag, text] : parts) {
            if (*text) {
                w.text(tag, **text);
            }
        }
        w.close(Tag::CdrProxy);
    }
    for (size_t i = 0; i < s.codecs.size(); ++i) {
        if (s.codecs[i]) {
            w.text(Tag::Codec, *s.codecs[i], {{Attr::Type, word_of(kCodecTypes, int(i))}});
        }
    }
    for (auto [tag, counts] :
         {std::pair{Tag::Octets, &s.octets}, std::pair{Tag::PacketCount, &s.packets}}) {
        for (size_t m = 0; m < kStatsMetrics; ++m) {
            for (size_t d = 0; d < kStatsDirections; ++d) {
                // Every count carries its metric and reporter as words, because unset cells are
                // skipped and position alone could not identify the rest.
                if ((*counts)[m][d]) {
                    w.number(tag, *(*counts)[m][d],
                             {{Attr::Metric, word_of(kMetrics, int(m))},
                              {Attr::Reporter, word_of(kReporters, int(d))}});
                }
            }
        }
    }
    if (u.conference_id) {
        w.text(Tag::ConferenceId, *u.conference_id);
    }
}

// Rebuilds enough of a transaction for write_usage to produce the same record: the destination
// count, the current one in full and the failure reasons. The fields of the other destinations
// were not sent.
bool read_usage(Fields &f, const Node &c, Transaction *t) {
    const Document &doc = f.doc();
    UsageSettings &s = t->usage;
    UsageArguments &u = t->report;
    size_t position = 0;
    size_t total = 0;
    if (!f.child_number(c, Tag::Position, &position) || !f.child_number(c, Tag::Total, &total)) {
        return f.fail("no Position and Total of the destinations");
    }
    // Total bounds what follows: at most one entry per Destination a response may carry.
    if (position > total || total > Document::kMaxNodes) {
        return f.fail("a Position past the Total");
    }
    // Filled before destinations is, because every entry there points at answer[0]. Resizing
    // answer later would leave those pointers dangling.
    t->answer.assign(1, RouteDestination{});
    if (position != 0) {
        const Node *d = doc.child(c, Tag::Destination);
        if (d == nullptr) {
            return f.fail("a Position without its Destination");
        }
        read_destination(f, *d, &t->answer[0]);
    }
    // With a Total of 3 and a Position of 2, three entries are made that all refer to the one
    // answer; current = 2 then picks the second, which leads to the destination just read. With
    // Position 0 the answer stays blank.
    t->destinations.assign(total, Destination{&t->answer[0], std::nullopt});
    t->current = position;
    doc.children(c, Tag::DestinationFailure, [&](const Node &n) {
        const std::string_view *index = Document::attribute(n, Attr::Index);
        size_t i = 0;
        int reason = 0;
        // Zero is refused before the index is lowered by one, as i - 1 would wrap round. If an
        // index is repeated, the later reason replaces the earlier.
        if (index == nullptr || !parse_number(*index, &i) || i == 0 || i > total) {
            f.fail("a DestinationFailure without an index from 1 to the Total");
            return;
        }
        if (f.number(n, &reason)) {
            t->destinations[i - 1].reason = reason;
        }
    });
    const Node *detail = doc.child(c, Tag::UsageDetail);
    if (detail == nullptr) {
        return f.fail("no UsageDetail");
    }
    const std::pair<Tag, OSPTTIME *> times[] = {{Tag::Amount, &u.duration},
                                                {Tag::StartTime, &u.start},
                                                {Tag::EndTime, &u.end},
                                                {Tag::AlertTime, &u.alert},
                                                {Tag::ConnectTime, &u.connect}};
    for (auto [tag, field] : times) {
        // All five times are required, unlike the fields after them. A zero is a valid value, so
        // an absent one is reported and not read as zero.
        if (!f.child_number(*detail, tag, field)) {
            return f.fail("no " + std::string(name_of(tag).local) + " in UsageDetail");
        }
    }
    if (const Node *pdd = doc.child(*detail, Tag::PostDialDelay)) {
        const std::string_view *given = Document::attribute(*pdd, Attr::Given);
        // Without the attribute the delay counts as given; only the exact word "false" says
        // otherwise.
        u.pdd_present = given == nullptr || *given != kFalse;
        f.number(*pdd, &u.pdd);
    }
    if (const Node *release = doc.child(*detail, Tag::ReleaseSource)) {
        f.word(kReleases, *release, &u.release);
    }
    if (const Node *cause = doc.child(*detail, Tag::TerminationCause)) {
        s.failure_reason = f.optional_number<int>(*cause, Tag::TCCode);
    }
    if (const Node *stats = doc.child(c, Tag::Statistics)) {
        const std::pair<Tag, std::pair<int *, int *>> losses[] = {
            {Tag::LossSent, {&u.loss_packets_sent, &u.loss_fraction_sent}},
            {Tag::LossReceived, {&u.loss_packets_received, &u.loss_fraction_received}}};
        for (auto [tag, fields] : losses) {
            if (const Node *side = doc.child(*stats, tag)) {
                *fields.first = f.optional_number<int>(*side, Tag::Packets).value_or(-1);
                *fields.second = f.optional_number<int>(*side, Tag::Fraction).value_or(-1);
            }
        }
    }
    if (const Node *role = doc.child(c, Tag::RoleInfo)) {
        // Collected in a local and assigned to s.role at the end, so an incomplete RoleInfo leaves
        // the role unset.
        RoleInfo info{};
        const std::pair<Tag, std::pair<Words, int *>> parts[] = {
            {Tag::RoleState, {kRoleStates, &info.state}},
            {Tag::RoleFormat, {kRoleFormats, &info.format}},
            {Tag::RoleVendor, {kRoleVendors, &info.vendor}}};
        for (auto [tag, part] : parts) {
            const Node *n = doc.child(*role, tag);
            if (n == nullptr) {
                return f.fail("RoleInfo without " + std::string(name_of(tag).local));
            }
            f.word(part.first, *n, part.second);
        }
        s.role = info;
    }
    s.provider_pdd = f.optional_number<int>(c, Tag::ProviderPostDialDelay);
    s.src_audio = f.optional_text(c, Tag::SourceAudioAddress);
    s.dest_audio = f.optional_text(c, Tag::DestinationAudioAddress);
    s.proxy_ingress = f.optional_text(c, Tag::ProxyIngressAddress);
    s.proxy_egress = f.optional_text(c, Tag::ProxyEgressAddress);
    if (const Node *cdr = doc.child(c, Tag::CdrProxy)) {
        s.cdr_host = f.optional_text(*cdr, Tag::CdrHost);
        s.cdr_folder = f.optional_text(*cdr, Tag::CdrFolder);
        s.cdr_subfolder = f.optional_text(*cdr, Tag::CdrSubfolder);
    }
    doc.children(c, Tag::Codec, [&](const Node &n) {
        size_t slot = 0;
        if (f.slot(kCodecTypes, n, Attr::Type, std::size(kCodecTypes), &slot)) {
            s.codecs[slot] = f.text(n);
        }
    });
    for (auto [tag, counts] :
         {std::pair{Tag::Octets, &s.octets}, std::pair{Tag::PacketCount, &s.packets}}) {
        // Both attributes have to pass their range checks before they index the table; a later
        // element for the same cell replaces the earlier one.
        doc.children(c, tag, [&, counts = counts](const Node &n) {
            size_t m = 0;
            size_t d = 0;
            int value = 0;
            if (f.slot(kMetrics, n, Attr::Metric, kStatsMetrics, &m) &&
                f.slot(kReporters, n, Attr::Reporter, kStatsDirections, &d) &&
                f.number(n, &value)) {
                (*counts)[m][d] = value;
            }
        });
    }
    u.conference_id = f.optional_text(c, Tag::ConferenceId);
    return f.ok();
}

// Builds the frame all four messages share, with the root, the component with its id and the
// timestamp; body then writes the component's own fields. The readers here do not look at the
// timestamp. Reserving space up front saves several reallocations as the text grows.
template <class Body> std::string message(const Ids &ids, Tag component, Body &&body) {
    std::string out;
    out.reserve(2048);
    Writer w(out);
    w.open_message(ids);
    w.open(component, {{Attr::ComponentId, ids.component}});
    w.text(Tag::Timestamp, timestamp_now());
    body(w);
    w.close(component);
    w.close_message();
    return out;
}

// The one list of what may stand below the root. parse(), component_of() and tag_of() all go by
// it, so a new kind of message has to be added here to be recognised.
constexpr std::pair<Tag, Kind> kComponents[] = {
    {Tag::AuthorisationRequest, Kind::AuthorisationRequest},
    {Tag::AuthorisationResponse, Kind::AuthorisationResponse},
    {Tag::UsageIndication, Kind::UsageIndication},
    {Tag::UsageConfirmation, Kind::UsageConfirmation},
};

std::string_view tag_of(Kind kind) {
    for (auto [tag, k] : kComponents) {
        if (k == kind) {
            return name_of(tag).local;
        }
    }
    return "";
}

} // namespace

const char *name_of(Kind kind) {
    // The view covers a whole string literal, or "" for a kind not in the list, so data() ends in
    // a zero and remains valid for the life of the program.
    return tag_of(kind).data();
}

Ids new_ids() {
    // Per thread, so no lock is needed: seeded once from the system's entropy.
    thread_local std::mt19937_64 random{[] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }()};
    // Two independent 64-bit numbers, sent in decimal as at most 20 digits. Nothing checks for
    // repeats; their size makes one unlikely.
    uint64_t message = random();
    uint64_t component = random();
    return Ids{std::to_string(message), std::to_string(component)};
}

std::string encode_authorisation_request(const Transaction &t, const Ids &ids) {
    return message(ids, Tag::AuthorisationRequest, [&](Writer &w) { write_request_fields(w, t); });
}

std::string encode_usage_indication(const Transaction &t, const Ids &ids) {
    return message(ids, Tag::UsageIndication, [&](Writer &w) {
        // Comes before the shared request fields; usage_indication() refuses a message in which it
        // is missing or zero.
        w.number(Tag::TransactionId, t.context.TransactionID);
        write_request_fields(w, t);
        write_usage(w, t);
    });
}

std::string encode_authorisation_response(const AuthorisationResponse &r) {
    return message(r.ids, Tag::AuthorisationResponse, [&](Writer &w) {
        write_status(w, r.status);
        // Zero means that there is no transaction, as in a refusal. A success needs one, since
        // authorisation_response() refuses a success without it.
        if (r.transaction_id != 0) {
            w.number(Tag::TransactionId, r.transaction_id);
        }
        for (const RouteDestination &d : r.destinations) {
            write_destination(w, d);
        }
    });
}

std::string encode_usage_confirmation(const UsageConfirmation &c) {
    return message(c.ids, Tag::UsageConfirmation, [&](Writer &w) { write_status(w, c.status); });
}

// Defined here because doc_ owns a Document, a type that is complete only in this file.
Message::~Message() = default;

// Checks the envelope only: well-formed XML, the right root, exactly one known component and both
// ids. The component's fields are read by the method for its kind, so a message that passes here
// can still be refused there.
std::unique_ptr<Message> Message::parse(std::string_view body, std::string *why) {
    auto doc = std::make_unique<Document>();
    if (!doc->parse(body, why)) {
        return nullptr;
    }
    const Node &root = doc->root();
    if (root.tag != Tag::Message) {
        *why = "the root element is not <" + std::string(name_of(Tag::Message).local) + ">";
        return nullptr;
    }
    const Node *component = nullptr;
    Kind kind = Kind::AuthorisationRequest;
    for (int c = root.first_child; c != -1; c = doc->node(c).next) {
        for (auto [tag, k] : kComponents) {
            // Children of the root that are not in the list are ignored, but a second known
            // component is refused, even one of the same kind.
            if (doc->node(c).tag == tag) {
                if (component != nullptr) {
                    *why = "more than one component in the message";
                    return nullptr;
                }
                component = &doc->node(c);
                kind = k;
            }
        }
    }
    if (component == nullptr) {
        *why = "no component in the message";
        return nullptr;
    }
    const std::string_view *message_id = Document::attribute(root, Attr::MessageId);
    const std::string_view *component_id = Document::attribute(*component, Attr::ComponentId);
    if (message_id == nullptr || message_id->empty() || component_id == nullptr ||
        component_id->empty()) {
        *why = "a message without its messageId and componentId";
        return nullptr;
    }
    std::unique_ptr<Message> m(new Message());
    // The document stays where it is on the heap and just its owner changes, so message_id and
    // component_id, which point into it, are still good on the line that copies them.
    m->doc_ = std::move(doc);
    m->kind_ = kind;
    m->ids_ = Ids{std::string(*message_id), std::string(*component_id)};
    return m;
}

namespace {

// Searches again because a Message keeps the document and the kind but not the node. It finds the
// one parse() accepted, as there is exactly one.
const Node &component_of(const Document &doc) {
    const Node &root = doc.root();
    for (int c = root.first_child; c != -1; c = doc.node(c).next) {
        for (auto [tag, k] : kComponents) {
            if (doc.node(c).tag == tag) {
                return doc.node(c);
            }
        }
    }
    return root; // not reached: parse() found one
}

// Keeps a typed reader from working on the wrong component, where it would fail with a misleading
// reason about a missing field.
bool expect(Kind have, Kind want, std::string *why) {
    if (have != want) {
        *why = std::string("a ") + name_of(have) + " where a " + name_of(want) + " was expected";
        return false;
    }
    return true;
}

} // namespace

bool Message::authorisation_request(Transaction *t, std::string *why) const {
    if (!expect(kind_, Kind::AuthorisationRequest, why)) {
        return false;
    }
    Fields f(*doc_, why);
    return read_request_fields(f, component_of(*doc_), t);
}

bool Message::usage_indication(Transaction *t, std::string *why) const {
    if (!expect(kind_, Kind::UsageIndication, why)) {
        return false;
    }
    Fields f(*doc_, why);
    const Node &c = component_of(*doc_);
    // A missing id, a malformed one and zero are all refused; for a malformed one the reason
    // quoting its text is the one kept.
    if (!f.child_number(c, Tag::TransactionId, &t->context.TransactionID) ||
        t->context.TransactionID == 0) {
        return f.fail("no TransactionId");
    }
    // The usage is read only if the request fields were in order. Both use the same Fields, so the
    // reason reported is the first one met.
    return read_request_fields(f, c, t) && read_usage(f, c, t);
}

bool Message::authorisation_response(AuthorisationResponse *r, std::string *why) const {
    if (!expect(kind_, Kind::AuthorisationResponse, why)) {
        return false;
    }
    Fields f(*doc_, why);
    const Node &c = component_of(*doc_);
    r->ids = ids_;
    if (!read_status(f, c, &r->status)) {
        return false;
    }
    // A refusal is a valid answer, so this returns true with the status filled in, and the
    // transaction id and destinations are not read. The caller has to look at the status code
    // before it uses them.
    if (r->status.code != kCodeSuccess) {
        return true;
    }
    if (!f.child_number(c, Tag::TransactionId, &r->transaction_id) || r->transaction_id == 0) {
        return f.fail("a success without a TransactionId");
    }
    doc_->children(c, Tag::Destination, [&](const Node &n) {
        // Added first and filled in place. If one is bad, the list still holds it when this
        // returns false, so *r is of use only after true.
        r->destinations.emplace_back();
        read_destination(f, n, &r->destinations.back());
    });
    return f.ok();
}

bool Message::usage_confirmation(UsageConfirmation *c, std::string *why) const {
    if (!expect(kind_, Kind::UsageConfirmation, why)) {
        return false;
    }
    Fields f(*doc_, why);
    // The ids come from the envelope and are set before the status is read, so the caller has them
    // even when the status turns out to be bad.
    c->ids = ids_;
    return read_status(f, component_of(*doc_), &c->status);
}

} // namespace osptk::wire
