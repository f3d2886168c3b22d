/*
 * Routing: the dialplan applications osplookup and ospnext and everything between the inbound
 * call and the dial string.
 */
#include "mod_zelkor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <strings.h>
#include <type_traits>

/*
 * Address and header helpers. Each works on a 512-byte copy of its input, keeps its token
 * cursor local (they run on many call threads at once) and never allocates.
 */
namespace {

/* A number's decimal text as "%d" or "%lu" writes it, without the printf family: a lookup
 * formats several. */
template <class N> void osp_format_number(char *buffer, qorix_size_t size, N value) {
    // Twenty digits and a sign is the longest a 64-bit value gets, so std::to_chars cannot run out
    // of room here. It writes no terminator, which is why the text is copied by length.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec; // 24 digits hold any 64-bit integer
    // A text too long for the buffer keeps its leading digits: 1234 in a buffer of 3 becomes "12".
    // The size must be at least 1, because size - 1 is computed on an unsigned type; the callers
    // pass the size of a real array.
    const qorix_size_t n = std::min(static_cast<qorix_size_t>(end - digits), size - 1);
    memcpy(buffer, digits, n);
    buffer[n] = '\0';
}

/* Texts one after another, cut to the buffer as snprintf cuts them. */
void osp_join(char *buffer, qorix_size_t size, std::initializer_list<const char *> parts) {
    // A size of 0 leaves no room even for the terminator, and size - 1 below would wrap around, so
    // nothing is written at all.
    if (size == 0) {
        return;
    }
    qorix_size_t at = 0;
    for (const char *part : parts) {
        const qorix_size_t n = std::min(strlen(part), size - 1 - at);
        memcpy(buffer + at, part, n);
        at += n;
    }
    buffer[at] = '\0';
}

/* The protocol of the endpoint module that owns a call leg. */
const struct {
    // Compared without regard to case in osp_get_protocol. A module that is not listed here yields
    // OSPC_PROTNAME_UNKNOWN, so a new endpoint module needs its own row.
    const char *module;
    OSPE_PROTOCOL_NAME protocol;
} osp_endpoint_modules[] = {
    {"mod_lirrel", OSPC_PROTNAME_SIP},
    {"mod_quastor", OSPC_PROTNAME_Q931},
    {"mod_vexil", OSPC_PROTNAME_IAX},
    {"mod_tovane", OSPC_PROTNAME_SKYPE},
};

// Splits the user part from its parameters in osp_parse_userinfo and osp_parse_header_user. Since
// ':' is in the set, "1001:x" gives the user "1001". osp_parse_header_host uses a different set,
// because there a ':' belongs to the result.
const char osp_userinfo_separators[] = ";:";

/* A caller's buffer as the helpers take it: optional, and with its size. */
bool osp_wanted(const char *buffer, qorix_size_t size) {
    return buffer != nullptr && size > 0;
}

// Run first by the parsers and converters, so that an input which is null, empty or does not match
// leaves an empty text instead of what the buffer held before. A null buffer or a size of 0 is
// skipped, which lets a caller leave out results it does not need.
void osp_clear(char *buffer, qorix_size_t size) {
    if (osp_wanted(buffer, size)) {
        buffer[0] = '\0';
    }
}

// The converters take their size as an int. A negative one turned straight into an unsigned size
// would become huge and defeat the bounds checks; here it counts as 0, which osp_wanted refuses.
qorix_size_t osp_size(int size) {
    return size > 0 ? static_cast<qorix_size_t>(size) : 0;
}

} // namespace

// Maps the name of the module that created the inbound leg to a protocol by a linear search of
// osp_endpoint_modules. A null name, as osp_get_inbound passes when the channel has no caller
// profile, gives OSPC_PROTNAME_UNKNOWN.
OSPE_PROTOCOL_NAME osp_get_protocol(const char *module) {
    OSP_TRACE_START(__func__);
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_UNKNOWN;
    if (module != nullptr) {
        for (const auto &m : osp_endpoint_modules) {
            if (strcasecmp(module, m.module) == 0) {
                protocol = m.protocol;
                break;
            }
        }
    }
    OSP_TRACE("%s: Module %s: '%d'\n", __func__, osp_str(module), protocol);
    OSP_TRACE_END(__func__);
    return protocol;
}

// The name is used in the AuthReq and AuthRsp log lines. It returns static words or those of
// osp_protocol_words, so the caller has nothing to free.
const char *osp_get_protocolname(OSPE_PROTOCOL_NAME protocol) {
    OSP_TRACE_START(__func__);
    const char *name = "unsupported";
    if (protocol == OSPC_PROTNAME_UNKNOWN) {
        name = "unknown";
    } else if (protocol == OSPC_PROTNAME_UNDEFINED) {
        name = "undefined";
    }
    // A word in the table takes precedence over the three fallbacks set above, which remain for
    // values the table does not have.
    for (const auto &w : osp_protocol_words) {
        if (w.value == protocol) {
            name = w.word;
        }
    }
    OSP_TRACE("%s: Protocol %d: '%s'\n", __func__, protocol, name);
    OSP_TRACE_END(__func__);
    return name;
}

// Splits a text such as "2000;rn=3000;cic=0288;npdi" into the user "2000", rn "3000", cic "0288"
// and npdi 1. The first token is taken as the user whatever it looks like; the parameters after it
// may come in any order, and unknown ones are ignored. When a parameter is repeated, the last one
// wins. The rn, cic and npdi outputs may be null.
void osp_parse_userinfo(const char *userinfo, char *user, qorix_size_t usersize, char *rn,
                        qorix_size_t rnsize, char *cic, qorix_size_t cicsize, int *npdi) {
    OSP_TRACE_START(__func__);
    osp_clear(user, usersize);
    osp_clear(rn, rnsize);
    osp_clear(cic, cicsize);
    if (npdi != nullptr) {
        *npdi = 0;
    }

    if (!osp_empty(userinfo)) {
        char buffer[OSP_SIZE_NORSTR];
        // strtok_r writes terminators into the text it splits, so it must work on a copy; the
        // input belongs to the channel or its caller profile. Input beyond the copy's size is not
        // looked at.
        qorix_copy_string(buffer, userinfo, sizeof(buffer));
        char *cursor = nullptr;
        // strtok_r skips runs of separators, so ";;" yields no empty token, and a text made of
        // separators alone yields none, leaving the user empty.
        char *token = strtok_r(buffer, osp_userinfo_separators, &cursor);
        if (token != nullptr) {
            qorix_copy_string(user, token, usersize);
            while ((token = strtok_r(nullptr, osp_userinfo_separators, &cursor)) != nullptr) {
                // The prefix is matched without regard to case and its 3 characters are skipped,
                // so "RN=3000" stores "3000". A parameter with nothing after the '=' stores an
                // empty text.
                if (strncasecmp(token, "rn=", 3) == 0) {
                    if (osp_wanted(rn, rnsize)) {
                        qorix_copy_string(rn, token + 3, rnsize);
                    }
                } else if (strncasecmp(token, "cic=", 4) == 0) {
                    if (osp_wanted(cic, cicsize)) {
                        qorix_copy_string(cic, token + 4, cicsize);
                    }
                } else if (strcasecmp(token, "npdi") == 0) {
                    if (npdi != nullptr) {
                        *npdi = 1;
                    }
                }
            }
        }
    }

    OSP_TRACE("%s: user: '%s'\n", __func__, osp_wanted(user, usersize) ? user : "");
    OSP_TRACE("%s: rn: '%s'\n", __func__, osp_wanted(rn, rnsize) ? rn : "");
    OSP_TRACE("%s: cic: '%s'\n", __func__, osp_wanted(cic, cicsize) ? cic : "");
    OSP_TRACE("%s: npdi: '%d'\n", __func__, npdi != nullptr ? *npdi : 0);
    OSP_TRACE_END(__func__);
}

// Takes the user out of a header that holds a SIP URI: "<sip:1001;x=y@gw>" gives "1001". The URI
// must be written with a lower-case "sip:" and have an '@' after it; otherwise the result stays
// empty, as for "<sip:gw>", which names a host alone.
void osp_parse_header_user(const char *header, char *user, qorix_size_t usersize) {
    OSP_TRACE_START(__func__);
    osp_clear(user, usersize);
    if (!osp_empty(header)) {
        char buffer[OSP_SIZE_NORSTR];
        qorix_copy_string(buffer, header, sizeof(buffer));
        char *start = strstr(buffer, "sip:");
        // The search starts behind "sip:", so an '@' in a display name before the URI is not
        // mistaken for the end of the user. The text is then cut at the '@', which keeps the
        // tokeniser from running on into the host.
        char *at = start != nullptr ? strchr(start + 4, '@') : nullptr;
        if (at != nullptr) {
            *at = '\0';
            char *cursor = nullptr;
            char *token = strtok_r(start + 4, osp_userinfo_separators, &cursor);
            if (token != nullptr) {
                qorix_copy_string(user, token, usersize);
            }
        }
    }
    OSP_TRACE("%s: user: '%s'\n", __func__, osp_wanted(user, usersize) ? user : "");
    OSP_TRACE_END(__func__);
}

// Counterpart of osp_parse_header_user for the host: "<sip:1001@gw:5060>;reason=x" gives
// "gw:5060". A URI without a user is accepted too, so "<sip:gw>" gives "gw" although the user
// parser finds nothing in it.
void osp_parse_header_host(const char *header, char *host, qorix_size_t hostsize) {
    OSP_TRACE_START(__func__);
    osp_clear(host, hostsize);
    if (!osp_empty(header)) {
        char buffer[OSP_SIZE_NORSTR];
        qorix_copy_string(buffer, header, sizeof(buffer));
        char *start = strstr(buffer, "sip:");
        if (start != nullptr) {
            start += 4;
            char *at = strchr(start, '@');
            if (at != nullptr) {
                start = at + 1;
            }
            // A ':' does not end the host: the port stays attached.
            char *cursor = nullptr;
            // The host ends at the first ';' or '>', whichever comes first, so URI parameters, the
            // closing bracket and header parameters are all dropped.
            char *token = strtok_r(start, ";>", &cursor);
            if (token != nullptr) {
                qorix_copy_string(host, token, hostsize);
            }
        }
    }
    OSP_TRACE("%s: host: '%s'\n", __func__, osp_wanted(host, hostsize) ? host : "");
    OSP_TRACE_END(__func__);
}

void osp_convert_inout(const char *src, char *dest, int destsize) {
    OSP_TRACE_START(__func__);
    qorix_size_t size = osp_size(destsize);
    osp_clear(dest, size);
    if (!osp_empty(src) && osp_wanted(dest, size)) {
        char buffer[OSP_SIZE_NORSTR];
        qorix_copy_string(buffer, src, sizeof(buffer));
        // The text is cut at the first ':' so that inet_pton sees the address alone; it refuses an
        // address with a port attached. For an IPv6 text the piece before the ':' is no IPv4
        // address, so it goes to the unchanged copy below.
        char *port = strchr(buffer, ':');
        if (port != nullptr) {
            *port++ = '\0';
        }
        struct in_addr inp;
        if (inet_pton(AF_INET, buffer, &inp) == 1) {
            if (port != nullptr) {
                osp_join(dest, size, {"[", buffer, "]:", port});
            } else {
                osp_join(dest, size, {"[", buffer, "]"});
            }
        } else {
            // Copies from src, not from the working copy, which has already been cut at its ':'. A
            // name with a port, such as "gw:5060", therefore keeps its port.
            qorix_copy_string(dest, src, size);
        }
    }
    OSP_TRACE("%s: out: '%s'\n", __func__, osp_wanted(dest, size) ? dest : "");
    OSP_TRACE_END(__func__);
}

void osp_convert_outin(const char *src, char *dest, int destsize) {
    OSP_TRACE_START(__func__);
    qorix_size_t size = osp_size(destsize);
    osp_clear(dest, size);
    if (!osp_empty(src) && osp_wanted(dest, size)) {
        char buffer[OSP_SIZE_NORSTR];
        qorix_copy_string(buffer, src, sizeof(buffer));
        // An IPv6 address in brackets is already what the host dials; splitting it at its
        // first ':' would corrupt it.
        char address[OSP_SIZE_NORSTR];
        // The text is known not to be empty, so buffer + 1 is at worst its terminator. The copy is
        // cut at "]" to leave the part between the brackets, and buffer itself stays whole for the
        // split further down.
        qorix_copy_string(address, buffer + 1, sizeof(address));
        address[strcspn(address, "]")] = '\0';
        // No IPv6 address is without a ':', and the usual "[IPv4]" is told apart by that at
        // once rather than by the parse (some 300 instructions a destination).
        struct in6_addr inp6;
        if (buffer[0] != '[' ||
            (strchr(address, ':') != nullptr && inet_pton(AF_INET6, address, &inp6) == 1)) {
            qorix_copy_string(dest, src, size);
        } else {
            char *inner = buffer + 1;
            char *colon = strchr(inner, ':');
            if (colon != nullptr) {
                *colon = '\0';
                char *bracket = strchr(inner, ']');
                if (bracket != nullptr) {
                    *bracket = '\0';
                }
                osp_join(dest, size, {inner, ":", colon + 1});
            } else {
                char *bracket = strchr(inner, ']');
                if (bracket != nullptr) {
                    *bracket = '\0';
                }
                qorix_copy_string(dest, inner, size);
            }
        }
    }
    OSP_TRACE("%s: in: '%s'\n", __func__, osp_wanted(dest, size) ? dest : "");
    OSP_TRACE_END(__func__);
}

/*
 * The results record and the per-call channel variables.
 */
namespace {

/* The number sscanf reads at the start of a text with format ("%d", "%u" or "%lu" for T).
 * Several are read back on every call, nearly always the plain digits the module wrote itself:
 * those are converted here as the scan converts them (to long or unsigned long, then to T), and
 * anything else (blanks, a sign, a number too long) goes to the scan. */
template <typename T> bool osp_scan_number(const char *text, const char *format, T *value) {
    using Wide = std::conditional_t<std::is_signed_v<T>, long, unsigned long>;
    // The largest value of the wide type, against which the digit loop checks before each
    // multiplication.
    constexpr Wide kLimit = std::numeric_limits<Wide>::max();
    Wide number = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<Wide>(*p - '0');
        // True exactly when number * 10 + digit would pass the limit. The division moves the test
        // to before the arithmetic, because overflow of a signed long is undefined. The loop then
        // stops on a digit.
        if (number > (kLimit - digit) / 10) {
            break;
        }
        number = number * 10 + digit;
    }
    // Needs at least one digit read and a stop on something other than a digit. "12" and "12x"
    // both give 12, as a scan would; a number that was too long stopped on a digit, and "-1"
    // stopped at once, so both fall through to sscanf.
    if (p != text && (*p < '0' || *p > '9')) {
        *value = static_cast<T>(number);
        return true;
    }
    // An empty or non-numeric text makes sscanf return something other than 1; the caller then
    // sees false and must not rely on the value having been set.
    return sscanf(text, format, value) == 1;
}

/* A number read back from a channel variable counts only when one is there to read. */
template <typename T>
void osp_scan_variable(qorix_channel_t *channel, const char *name, const char *format, T *value) {
    // A missing variable and an unreadable one both end as 0. For the route counters that makes
    // osp_get_next stop without asking the toolkit for anything, as no count is below a total of
    // 0.
    const char *text = osp_get_variable(channel, name);
    if (text == nullptr || !osp_scan_number(text, format, value)) {
        *value = 0;
    }
}

} // namespace

// Gives a record on the stack its starting state. Since the record is not zeroed, a field added to
// osp_results_t must be given a value here too, or it holds whatever was on the stack when it is
// logged or exported.
void osp_reset_results(osp_results_t *results) {
    // Field by field, each text emptied at its start: the record is 7 KB, nearly all of it text
    // buffers, and zeroing it whole cost a lookup about 900 instructions.
    results->profile = nullptr;
    // Stays invalid until a transaction is created or read back. osp_export_lookup writes the
    // handle even after a failure, so this value is what tells later calls that there is no
    // transaction.
    results->transaction = OSPC_INVALID_HANDLE;
    results->transid = 0;
    results->total = 0;
    results->count = 0;
    results->timelimit = 0;
    results->calling[0] = '\0';
    results->called[0] = '\0';
    results->dest[0] = '\0';
    results->destnid[0] = '\0';
    results->nprn[0] = '\0';
    results->npcic[0] = '\0';
    results->npdi = 0;
    // Each operator name is emptied, because osp_check_destination fills them just in debug mode.
    for (auto &name : results->opname) {
        name[0] = '\0';
    }
    results->cnam[0] = '\0';
    results->protocol = OSPC_PROTNAME_UNKNOWN;
    results->supported = QORIX_FALSE;
    results->cause = QORIX_CAUSE_NONE;
}

// Rebuilds the state of an earlier lookup from the variables osp_export_lookup left on the
// channel, so that a later application call can carry on with the same toolkit transaction. It
// succeeds when the profile exists and is enabled and the handle is valid. On failure the record
// still holds reset values, apart from the profile name, and can be exported.
qorix_status_t osp_get_transaction(qorix_channel_t *channel, qorix_bool_t aleg,
                                   osp_results_t *results) {
    OSP_TRACE_START(__func__);
    qorix_status_t status = QORIX_STATUS_FALSE;
    osp_reset_results(results);

    // The record keeps the pointer, not a copy, of the profile name, whether it comes from the
    // variable or is the default.
    const char *name = osp_get_variable(channel, "osp_profile_name");
    results->profile = name != nullptr ? name : OSP_DEF_PROFILE;

    osp_profile_t *profile = nullptr;
    const char *handle = nullptr;
    // The profile is looked up again although its name was stored by the lookup: it may since be
    // gone or disabled, and then its transaction must not be used.
    if (osp_find_profile(results->profile, &profile) != QORIX_STATUS_SUCCESS) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(results->profile),
                     "%s: Failed to find profile '%s'\n", __func__, results->profile);
    } else if (profile->provider == OSPC_INVALID_HANDLE) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(results->profile), "%s: Disabled profile '%s'\n",
                     __func__, results->profile);
    } else if ((handle = osp_get_variable(channel, "osp_transaction_handle")) == nullptr ||
               !osp_scan_number(handle, "%d", &results->transaction)) {
        // A failed scan need not leave the field as it was, so the invalid handle is put back
        // before the record is traced or used.
        results->transaction = OSPC_INVALID_HANDLE;
        OSP_LOG_CALL(QORIX_LOG_ERROR, 0, "%s: %s\n", __func__, "Failed to get transaction handle'");
    } else if (results->transaction == OSPC_INVALID_HANDLE) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, 0, "%s: %s\n", __func__, "Invalid transaction handle'");
    } else {
        // Read through an unsigned long because "%lu" requires exactly that type, then assigned to
        // the field. The cause further down goes through an unsigned for the same reason, as an
        // enum cannot be handed to "%u".
        unsigned long transid;
        osp_scan_variable(channel, "osp_transaction_id", "%lu", &transid);
        results->transid = transid;
        osp_scan_variable(channel, "osp_route_total", "%u", &results->total);
        osp_scan_variable(channel, "osp_route_count", "%u", &results->count);
        // The cause has two sources: with aleg set it is the number an application left in
        // osp_termination_cause, otherwise it is the name of the hangup cause of the last bridge.
        // osp_do_next uses the second, as it needs to tell the toolkit why the previous
        // destination failed. With no such variable it stays QORIX_CAUSE_NONE from the reset.
        if (aleg) {
            unsigned cause;
            osp_scan_variable(channel, "osp_termination_cause", "%u", &cause);
            results->cause = static_cast<qorix_call_cause_t>(cause);
        } else if (const char *last = osp_get_variable(channel, "last_bridge_hangup_cause")) {
            results->cause = qorix_channel_str2cause(last);
        }
        status = QORIX_STATUS_SUCCESS;
    }

    OSP_TRACE("%s: profile: '%s'\n", __func__, results->profile);
    OSP_TRACE("%s: transaction: '%d'\n", __func__, results->transaction);
    OSP_TRACE("%s: transid: '%lu'\n", __func__, static_cast<unsigned long>(results->transid));
    OSP_TRACE("%s: total: '%u'\n", __func__, results->total);
    OSP_TRACE("%s: count: '%u'\n", __func__, results->count);
    OSP_TRACE("%s: cause: '%d'\n", __func__, results->cause);
    OSP_TRACE_END(__func__);
    return status;
}

/*
 * The inbound call.
 */
void osp_get_inbound(qorix_channel_t *channel, osp_inbound_t *inbound) {
    OSP_TRACE_START(__func__);
    // Every field is set below; these texts only when their header is there. Not the whole
    // record zeroed: it is 4.6 KB, nearly all of it text buffers.
    inbound->rpiduser[0] = '\0';
    inbound->paiuser[0] = '\0';
    inbound->pciuser[0] = '\0';
    inbound->divuser[0] = '\0';
    inbound->divhost[0] = '\0';

    // The caller profile may be missing. Its four values are then null, which gives an unknown
    // protocol, an empty called number and, without a SIP From user, an empty calling number.
    qorix_caller_profile_t *caller = qorix_channel_get_caller_profile(channel);
    const char *network_addr = caller != nullptr ? caller->network_addr : nullptr;
    const char *source = caller != nullptr ? caller->source : nullptr;
    const char *caller_id_number = caller != nullptr ? caller->caller_id_number : nullptr;
    const char *destination_number = caller != nullptr ? caller->destination_number : nullptr;

    inbound->actsrc = osp_get_variable(channel, "osp_source_device");
    inbound->srcdev = network_addr;
    inbound->srcnid = osp_get_variable(channel, "osp_source_nid");
    inbound->protocol = osp_get_protocol(source);
    inbound->callid = osp_get_variable(channel, "sip_call_id");

    // The SIP From user is preferred and the caller ID number stands in for calls without one.
    // Parameters of the calling number are dropped by passing null outputs.
    const char *from = osp_get_variable(channel, "sip_from_user");
    osp_parse_userinfo(from != nullptr ? from : caller_id_number, inbound->calling,
                       sizeof(inbound->calling), nullptr, 0, nullptr, 0, nullptr);
    // The called number is the one whose number portability data is kept: "2000;rn=3000;npdi" sets
    // called to "2000", nprn to "3000" and npdi to 1. They go out with the request as separate
    // values.
    osp_parse_userinfo(destination_number, inbound->called, sizeof(inbound->called), inbound->nprn,
                       sizeof(inbound->nprn), inbound->npcic, sizeof(inbound->npcic),
                       &inbound->npdi);

    inbound->tohost = osp_get_variable(channel, "sip_to_host");
    inbound->toport = osp_get_variable(channel, "sip_to_port");
    inbound->fromdisplay = osp_get_variable(channel, "sip_from_display");
    if (const char *rpid = osp_get_variable(channel, "sip_Remote-Party-ID")) {
        osp_parse_header_user(rpid, inbound->rpiduser, sizeof(inbound->rpiduser));
    }
    // P-Asserted-Identity is read as user information, not as a header: no "sip:" is looked for.
    if (const char *pai = osp_get_variable(channel, "sip_P-Asserted-Identity")) {
        osp_parse_userinfo(pai, inbound->paiuser, sizeof(inbound->paiuser), nullptr, 0, nullptr, 0,
                           nullptr);
    }
    if (const char *pci = osp_get_variable(channel, "sip_h_P-Charge-Info")) {
        osp_parse_header_user(pci, inbound->pciuser, sizeof(inbound->pciuser));
    }
    // One Diversion header supplies both the user and the host; a header without an '@' can still
    // fill the host while the user stays empty.
    if (const char *div = osp_get_variable(channel, "sip_h_Diversion")) {
        osp_parse_header_user(div, inbound->divuser, sizeof(inbound->divuser));
        osp_parse_header_host(div, inbound->divhost, sizeof(inbound->divhost));
    }
    inbound->useragent = osp_get_variable(channel, "sip_user_agent");
    static const char *const cinfo_names[8] = {
        "osp_custom_info_1", "osp_custom_info_2", "osp_custom_info_3", "osp_custom_info_4",
        "osp_custom_info_5", "osp_custom_info_6", "osp_custom_info_7", "osp_custom_info_8",
    };
    // Slot i holds the variable numbered i + 1, so osp_custom_info_3 is cinfo[2]. An unset
    // variable leaves a null pointer, which osp_request_auth skips.
    for (int i = 0; i < 8; i++) {
        inbound->cinfo[i] = osp_get_variable(channel, cinfo_names[i]);
    }

    OSP_TRACE("%s: actsrc: '%s'\n", __func__, osp_str(inbound->actsrc));
    OSP_TRACE("%s: srcdev: '%s'\n", __func__, osp_str(inbound->srcdev));
    OSP_TRACE("%s: srcnid: '%s'\n", __func__, osp_str(inbound->srcnid));
    OSP_TRACE("%s: protocol: '%d'\n", __func__, inbound->protocol);
    OSP_TRACE("%s: callid: '%s'\n", __func__, osp_str(inbound->callid));
    OSP_TRACE("%s: calling: '%s'\n", __func__, inbound->calling);
    OSP_TRACE("%s: called: '%s'\n", __func__, inbound->called);
    OSP_TRACE("%s: nprn: '%s'\n", __func__, inbound->nprn);
    OSP_TRACE("%s: npcic: '%s'\n", __func__, inbound->npcic);
    OSP_TRACE("%s: npdi: '%d'\n", __func__, inbound->npdi);
    OSP_TRACE("%s: tohost: '%s'\n", __func__, osp_str(inbound->tohost));
    OSP_TRACE("%s: toport: '%s'\n", __func__, osp_str(inbound->toport));
    OSP_TRACE("%s: FROM display: '%s'\n", __func__, osp_str(inbound->fromdisplay));
    OSP_TRACE("%s: RPID user: '%s'\n", __func__, inbound->rpiduser);
    OSP_TRACE("%s: PAI user: '%s'\n", __func__, inbound->paiuser);
    OSP_TRACE("%s: PCI user: '%s'\n", __func__, inbound->pciuser);
    OSP_TRACE("%s: DIV user: '%s'\n", __func__, inbound->divuser);
    OSP_TRACE("%s: DIV host: '%s'\n", __func__, inbound->divhost);
    OSP_TRACE("%s: User-Agent: '%s'\n", __func__, osp_str(inbound->useragent));
    for (int i = 0; i < 8; i++) {
        OSP_TRACE("%s: cinfo[%d]: '%s'\n", __func__, i, osp_str(inbound->cinfo[i]));
    }
    OSP_TRACE_END(__func__);
}

/*
 * The authorisation request.
 */
namespace {

/* The two origin addresses of a request, chosen by the profile's work mode. */
void osp_choose_source(const osp_profile_t *profile, const osp_inbound_t *inbound,
                       const char **source, const char **srcdev) {
    // In indirect mode the network address the call came from is the source, and the source device
    // is osp_source_device if the dialplan set it, otherwise the same network address. In the
    // other modes the source is the profile's own device address and the network address becomes
    // the source device. osp_log_authreq and osp_request_auth both choose through here, so the log
    // shows the addresses that are sent.
    if (profile->workmode == OSP_MODE_INDIRECT) {
        *source = inbound->srcdev;
        *srcdev = !osp_empty(inbound->actsrc) ? inbound->actsrc : inbound->srcdev;
    } else {
        *source = profile->deviceip;
        *srcdev = inbound->srcdev;
    }
}

// Number portability and caller name queries ask for data, not for a choice of routes. They are
// sent with one preferred destination and a total of 1, where other service types use the
// profile's maxdest.
bool osp_is_query(osp_srvtype_t srvtype) {
    return srvtype == OSP_SRV_NPQUERY || srvtype == OSP_SRV_CNAMQUERY;
}

/* The preferred destination of a query: the To host, with its port when there is one. Returns
 * false when there is no To host, and the caller takes the source instead. */
bool osp_build_tohost(const osp_inbound_t *inbound, char *buffer, qorix_size_t size) {
    if (osp_empty(inbound->tohost)) {
        return false;
    }
    if (!osp_empty(inbound->toport)) {
        osp_join(buffer, size, {inbound->tohost, ":", inbound->toport});
    } else {
        qorix_copy_string(buffer, inbound->tohost, size);
    }
    return true;
}

} // namespace

// Writes the request as osp_request_auth is about to send it, and repeats its choices: the service
// type, the preferred destination and the maximum count. A change to one of them must be made in
// both functions. Addresses appear here without the brackets that are added for the toolkit.
void osp_log_authreq(const osp_profile_t *profile, const osp_inbound_t *inbound) {
    OSP_TRACE_START(__func__);
    const char *source, *srcdev;
    osp_choose_source(profile, inbound, &source, &srcdev);

    const char *srvtype = osp_srvtype_word(OSP_SRV_VOICE);
    char preferred[OSP_SIZE_NORSTR];
    preferred[0] = '\0';
    int maxcount = profile->maxdest;
    // A service type that is not a query is logged as voice, matching the OSPC_SERVICE_VOICE that
    // the request sets in that case. The preferred text then stays empty.
    if (osp_is_query(profile->srvtype)) {
        srvtype = osp_srvtype_word(profile->srvtype);
        if (!osp_build_tohost(inbound, preferred, sizeof(preferred))) {
            qorix_copy_string(preferred, source, sizeof(preferred));
        }
        maxcount = 1;
    }

    OSP_LOG_CALL(
        osp_global.loglevel, 0,
        "%s: AuthReq: srvtype '%s' source '%s' srcdev '%s' srcnid '%s' protocol '%s' callid "
        "'%s' calling '%s' called '%s' lnp '%s/%s/%d' preferred '%s' fromdisplay '%s' rpid "
        "'%s' pai '%s' pci '%s' div '%s/%s' useragent '%s' cinfo '%s/%s/%s/%s/%s/%s/%s/%s' "
        "maxcount '%d'\n",
        __func__, srvtype, osp_str(source), osp_str(srcdev), osp_str(inbound->srcnid),
        osp_get_protocolname(inbound->protocol), osp_str(inbound->callid), inbound->calling,
        inbound->called, inbound->nprn, inbound->npcic, inbound->npdi, preferred,
        osp_str(inbound->fromdisplay), inbound->rpiduser, inbound->paiuser, inbound->pciuser,
        inbound->divuser, inbound->divhost, osp_str(inbound->useragent), osp_str(inbound->cinfo[0]),
        osp_str(inbound->cinfo[1]), osp_str(inbound->cinfo[2]), osp_str(inbound->cinfo[3]),
        osp_str(inbound->cinfo[4]), osp_str(inbound->cinfo[5]), osp_str(inbound->cinfo[6]),
        osp_str(inbound->cinfo[7]), maxcount);
    OSP_TRACE_END(__func__);
}

// Describes the call to the toolkit and asks the server for destinations. The transaction in
// results must already have been created. On success total is the number of destinations granted,
// at least 1, and transid is set; on failure total is 0 and transid keeps its reset value. The
// setters must come before RequestAuthorisation, which sends what they stored.
qorix_status_t osp_request_auth(const osp_profile_t *profile, const osp_inbound_t *inbound,
                                osp_results_t *results) {
    OSP_TRACE_START(__func__);
    OSPTTRANHANDLE transaction = results->transaction;
    // A list closed by a null pointer: the first entry is filled for a query, the second stays
    // null as the end. For a voice request both are null, which makes the list empty.
    const char *preferred[2] = {nullptr, nullptr};
    char divhost[OSP_SIZE_NORSTR];
    char source[OSP_SIZE_NORSTR];
    char srcdev[OSP_SIZE_NORSTR];
    char tohost[OSP_SIZE_NORSTR];
    char dest[OSP_SIZE_NORSTR];

    OSPPTransactionSetNetworkIds(transaction, inbound->srcnid, nullptr);
    OSPPTransactionSetProtocol(transaction, OSPC_PROTTYPE_SOURCE, inbound->protocol);
    OSPPTransactionSetNumberPortability(transaction, inbound->nprn, inbound->npcic, inbound->npdi);
    OSPPTransactionSetSIPHeader(transaction, OSPC_SIPHEADER_FROM, OSPC_NFORMAT_DISPLAYNAME,
                                inbound->fromdisplay);
    OSPPTransactionSetSIPHeader(transaction, OSPC_SIPHEADER_RPID, OSPC_NFORMAT_E164,
                                inbound->rpiduser);
    OSPPTransactionSetSIPHeader(transaction, OSPC_SIPHEADER_PAI, OSPC_NFORMAT_E164,
                                inbound->paiuser);
    OSPPTransactionSetSIPHeader(transaction, OSPC_SIPHEADER_PCI, OSPC_NFORMAT_E164,
                                inbound->pciuser);
    // An empty Diversion host becomes an empty text, because the converter clears its output
    // before it looks at the input.
    osp_convert_inout(inbound->divhost, divhost, sizeof(divhost));
    OSPPTransactionSetDiversion(transaction, inbound->divuser, divhost);
    OSPPTransactionSetUserAgent(transaction, inbound->useragent);
    // The toolkit index starts at 0 like the array, so the value of osp_custom_info_1 is sent with
    // index 0. Empty entries are skipped, and the indexes of the others do not move up.
    for (unsigned i = 0; i < 8; i++) {
        if (!osp_empty(inbound->cinfo[i])) {
            OSPPTransactionSetCustomInfo(transaction, i, inbound->cinfo[i]);
        }
    }

    const char *rawsource, *rawsrcdev;
    osp_choose_source(profile, inbound, &rawsource, &rawsrcdev);
    osp_convert_inout(rawsource, source, sizeof(source));
    osp_convert_inout(rawsrcdev, srcdev, sizeof(srcdev));

    if (osp_is_query(profile->srvtype)) {
        OSPPTransactionSetServiceType(transaction, profile->srvtype == OSP_SRV_NPQUERY
                                                       ? OSPC_SERVICE_NPQUERY
                                                       : OSPC_SERVICE_CNAMQUERY);
        if (osp_build_tohost(inbound, tohost, sizeof(tohost))) {
            osp_convert_inout(tohost, dest, sizeof(dest));
        } else {
            // Here source has already been converted, so it is copied as it is. The To host above
            // is still in the host's form and goes through osp_convert_inout.
            qorix_copy_string(dest, source, sizeof(dest));
        }
        preferred[0] = dest;
        results->total = 1;
    } else {
        OSPPTransactionSetServiceType(transaction, OSPC_SERVICE_VOICE);
        results->total = static_cast<uint32_t>(profile->maxdest);
    }

    OSP_TRACE_STEP(__func__, "RequestAuthorisation");
    // The count works both ways: it goes in as the most destinations wanted and comes back as the
    // number received. A maxdest of 5 with two routes found comes back as 2. The local variable
    // gives the toolkit the unsigned it expects, whatever the type of the field.
    unsigned total = results->total;
    int error = OSPPTransactionRequestAuthorisation(
        transaction, source, srcdev, inbound->calling, OSPC_NFORMAT_E164, inbound->called,
        OSPC_NFORMAT_E164, nullptr, 0, nullptr, preferred, &total, nullptr, nullptr);
    results->total = total;

    qorix_status_t status = QORIX_STATUS_FALSE;
    if (error != OSPC_ERR_NO_ERROR) {
        OSP_LOG_CALL(QORIX_LOG_WARNING, osp_log_kind(error),
                     "%s: Unable to request routing for '%s/%s', error '%d'\n", __func__,
                     inbound->calling, inbound->called, error);
        // The field may still hold the number requested, so it is set to 0: osp_route_total then
        // says that there is nothing to fail over to.
        results->total = 0;
    } else if (results->total == 0) {
        // The server answered without an error but gave no route. The status stays false, so the
        // lookup does not go on to ask for a first destination.
        OSP_LOG_CALL(QORIX_LOG_WARNING, 0, "%s: %s\n", __func__, "Without destination");
    } else {
        int context_error = OSPC_ERR_NO_ERROR;
        OSPTTRANS *context = OSPPTransactionGetContext(transaction, &context_error);
        // The id is taken from the toolkit's own record of the transaction. If that cannot be read
        // the id is 0 but the request still counts as successful, since the handle is what the
        // following calls need.
        results->transid =
            context_error == OSPC_ERR_NO_ERROR && context != nullptr ? context->TransactionID : 0;
        status = QORIX_STATUS_SUCCESS;
    }

    OSP_TRACE("%s: transid: '%lu'\n", __func__, static_cast<unsigned long>(results->transid));
    OSP_TRACE("%s: total: '%d'\n", __func__, results->total);
    OSP_TRACE_END(__func__);
    return status;
}

/*
 * Destinations.
 */
qorix_status_t osp_get_first(osp_results_t *results) {
    OSP_TRACE_START(__func__);
    char dest[OSP_SIZE_NORSTR];
    dest[0] = '\0';
    unsigned callidsize = 0;
    unsigned tokensize = 0;
    qorix_status_t status = QORIX_STATUS_FALSE;

    // Set before the toolkit is asked, so the first destination counts as used even when it fails
    // or cannot be dialled. osp_get_next then carries on with the second.
    results->count = 1;
    OSP_TRACE_STEP(__func__, "GetFirstDestination");
    // Null buffers with a size of 0 stand for results this module does not need: the validity
    // times, the call id and the token. The two size variables still have to exist, as the toolkit
    // takes their addresses.
    int error = OSPPTransactionGetFirstDestination(
        results->transaction, 0, nullptr, nullptr, &results->timelimit, &callidsize, nullptr,
        sizeof(results->called), results->called, sizeof(results->calling), results->calling,
        sizeof(dest), dest, 0, nullptr, &tokensize, nullptr);
    if (error != OSPC_ERR_NO_ERROR) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(error),
                     "%s: Failed to get first destination, error '%d'\n", __func__, error);
    } else {
        // The toolkit's bracketed address is turned into a dialable one before the check, because
        // osp_check_destination also logs the destination.
        osp_convert_outin(dest, results->dest, sizeof(results->dest));
        status = osp_check_destination(results);
    }
    OSP_TRACE("%s: status: '%d'\n", __func__, status);
    OSP_TRACE_END(__func__);
    return status;
}

// Moves on to the next destination that can be dialled. With total 3 and count 1, a second
// destination of an unsupported protocol is passed over and a good third one gives success with
// count 3. When count has reached total it fails at once, leaving the cause as it was. It serves
// both the first lookup and later failovers.
qorix_status_t osp_get_next(osp_results_t *results) {
    OSP_TRACE_START(__func__);
    char dest[OSP_SIZE_NORSTR];
    unsigned callidsize = 0;
    unsigned tokensize = 0;
    qorix_status_t status = QORIX_STATUS_FALSE;

    while (results->count < results->total) {
        // Counted before the request, so that every pass of the loop uses up one destination and
        // the loop ends after at most total - count passes, even if none can be dialled.
        results->count++;
        dest[0] = '\0';
        OSP_TRACE_STEP(__func__, "GetNextDestination");
        // The cause tells the toolkit why the previous destination was given up. On the first pass
        // it comes from the caller's record; on later passes it is the protocol error that
        // osp_check_destination stored when it refused the one before.
        int error = OSPPTransactionGetNextDestination(
            results->transaction, results->cause, 0, nullptr, nullptr, &results->timelimit,
            &callidsize, nullptr, sizeof(results->called), results->called,
            sizeof(results->calling), results->calling, sizeof(dest), dest, 0, nullptr, &tokensize,
            nullptr);
        if (error != OSPC_ERR_NO_ERROR) {
            OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(error),
                         "%s: Failed to get destination, error '%d'\n", __func__, error);
            // An error from the toolkit ends the search, whereas a destination that is merely
            // refused by the check lets the loop try the next one.
            break;
        }
        osp_convert_outin(dest, results->dest, sizeof(results->dest));
        if (osp_check_destination(results) == QORIX_STATUS_SUCCESS) {
            status = QORIX_STATUS_SUCCESS;
            break;
        }
    }
    OSP_TRACE("%s: status: '%d'\n", __func__, status);
    OSP_TRACE_END(__func__);
    return status;
}

// Completes results for the destination just fetched: protocol, whether it can be dialled, cause,
// network id, caller name and portability data. It must follow a GetFirst or GetNext call, as the
// toolkit answers for its current destination. If the destination's version or protocol cannot be
// read, it returns early and leaves results as they were.
qorix_status_t osp_check_destination(osp_results_t *results) {
    OSP_TRACE_START(__func__);
    OSPE_DEST_OSPENABLED enabled;
    OSPE_PROTOCOL_NAME protocol;

    int error = OSPPTransactionIsDestOSPEnabled(results->transaction, &enabled);
    if (error != OSPC_ERR_NO_ERROR) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(error),
                     "%s: Failed to get destination OSP version, error '%d'\n", __func__, error);
        OSP_TRACE_END(__func__);
        return QORIX_STATUS_FALSE;
    }
    if ((error = OSPPTransactionGetDestProtocol(results->transaction, &protocol)) !=
        OSPC_ERR_NO_ERROR) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(error),
                     "%s: Failed to get signaling protocol, error '%d'\n", __func__, error);
        OSP_TRACE_END(__func__);
        return QORIX_STATUS_FALSE;
    }

    // A protocol the server leaves open is the configured default one.
    results->protocol = protocol;
    if (protocol == OSPC_PROTNAME_UNKNOWN || protocol == OSPC_PROTNAME_UNDEFINED) {
        results->protocol = osp_global.protocol;
    }
    bool dialable = false;
    // The listed protocols are the ones osp_build_endpoint can write, and limiting the index to
    // them also keeps it within the endpoint table. A destination is dialable when both the module
    // and the profile of its protocol are configured.
    switch (results->protocol) {
    case OSPC_PROTNAME_SIP:
    case OSPC_PROTNAME_Q931:
    case OSPC_PROTNAME_IAX:
    case OSPC_PROTNAME_SKYPE: {
        const osp_endpoint_t &endpoint = osp_global.endpoint[results->protocol];
        dialable = !osp_empty(endpoint.module) && !osp_empty(endpoint.profile);
        break;
    }
    default:
        break;
    }

    qorix_status_t status;
    if (dialable) {
        results->supported = QORIX_TRUE;
        // Clears the cause of the destination tried before. Otherwise osp_export_route would
        // report an old failure together with a usable route.
        results->cause = QORIX_CAUSE_NONE;
        status = QORIX_STATUS_SUCCESS;
    } else {
        results->supported = QORIX_FALSE;
        results->cause = QORIX_CAUSE_PROTOCOL_ERROR;
        // Shows the protocol as the server sent it, while the trace below shows the one in use
        // after the default was applied.
        OSP_LOG_CALL(QORIX_LOG_WARNING, osp_log_kind(static_cast<int>(protocol)),
                     "%s: Unsupported protocol '%d'\n", __func__, protocol);
        status = QORIX_STATUS_FALSE;
    }
    OSP_TRACE("%s: protocol: '%d'\n", __func__, results->protocol);
    OSP_TRACE("%s: supported: '%d'\n", __func__, results->supported);
    OSP_TRACE("%s: cause: '%d'\n", __func__, results->cause);

    // These details are read for a refused destination as well, so that the AuthRsp log line is
    // complete. Each is emptied on an error, because the record is reused from one destination to
    // the next and would otherwise keep the values of the one before.
    if (OSPPTransactionGetDestinationNetworkId(results->transaction, sizeof(results->destnid),
                                               results->destnid) != OSPC_ERR_NO_ERROR) {
        results->destnid[0] = '\0';
    }
    if (OSPPTransactionGetCNAM(results->transaction, sizeof(results->cnam), results->cnam) !=
        OSPC_ERR_NO_ERROR) {
        results->cnam[0] = '\0';
    }
    if (OSPPTransactionGetNumberPortabilityParameters(
            results->transaction, sizeof(results->nprn), results->nprn, sizeof(results->npcic),
            results->npcic, &results->npdi) != OSPC_ERR_NO_ERROR) {
        results->nprn[0] = '\0';
        results->npcic[0] = '\0';
        results->npdi = 0;
    }
    OSP_TRACE("%s: destnid: '%s'\n", __func__, results->destnid);
    OSP_TRACE("%s: cnam: '%s'\n", __func__, results->cnam);
    OSP_TRACE("%s: nprn: '%s'\n", __func__, results->nprn);
    OSP_TRACE("%s: npcic: '%s'\n", __func__, results->npcic);
    OSP_TRACE("%s: npdi: '%d'\n", __func__, results->npdi);
    // The operator names go nowhere but these traces: seven toolkit calls a destination are
    // made only when they are written.
    if (osp_global.debug) {
        for (int kind = OSPC_OPNAME_SPID; kind < OSPC_OPNAME_NUMBER; kind++) {
            if (OSPPTransactionGetOperatorName(
                    results->transaction, static_cast<OSPE_OPERATOR_NAME>(kind),
                    sizeof(results->opname[kind]), results->opname[kind]) != OSPC_ERR_NO_ERROR) {
                results->opname[kind][0] = '\0';
            }
            OSP_TRACE("%s: opname[%d]: '%s'\n", __func__, kind, results->opname[kind]);
        }
    }

    osp_log_authrsp(results);
    OSP_TRACE_END(__func__);
    return status;
}

// Called at the end of osp_check_destination, so there is a line for each destination examined,
// refused ones included; 'supported' tells them apart. "destcount '2/3'" means the second of
// three.
void osp_log_authrsp(const osp_results_t *results) {
    OSP_TRACE_START(__func__);
    OSP_LOG_CALL(
        osp_global.loglevel, 0,
        "%s: AuthRsp: destcount '%d/%d' transid '%lu' timelimit '%u' calling '%s' called '%s' "
        "destination '%s' destnid '%s' lnp '%s/%s/%d' cnam '%s' protocol '%s' supported "
        "'%d'\n",
        __func__, results->count, results->total, static_cast<unsigned long>(results->transid),
        results->timelimit, results->calling, results->called, results->dest, results->destnid,
        results->nprn, results->npcic, results->npdi, results->cnam,
        osp_get_protocolname(results->protocol), results->supported);
    OSP_TRACE_END(__func__);
}

/*
 * Route building.
 */
namespace {

/* Appends texts to a terminated text, cut to the space left in its buffer. */
void osp_append(char *buffer, qorix_size_t size, std::initializer_list<const char *> parts) {
    // The buffer must hold a terminated text shorter than size, so at least one byte is left for
    // osp_join. When it is full, osp_join gets a size of 1 and just rewrites the terminator.
    const qorix_size_t used = strlen(buffer);
    osp_join(buffer + used, size - used, parts);
}

/* The characters the host's dial-string reader reserves inside the variable block. */
bool osp_block_reserved(char c) {
    return c == ',' || c == '[' || c == ']' || c == '\\';
}

/* Values placed in the block cannot end it or add variables to the outgoing leg: each
 * reserved character gets a backslash before it. Ordinary values pass unchanged. */
void osp_escape_block_value(const char *text, char *out, qorix_size_t size) {
    // The loop keeps one byte for the terminator, and an escaped character needs two bytes besides
    // it. With size 4, "a,b" becomes "a\,"; with size 3 the pair no longer fits and the result is
    // "a", never a backslash on its own.
    qorix_size_t at = 0;
    for (const char *p = text; *p != '\0' && at + 1 < size; p++) {
        if (osp_block_reserved(*p)) {
            if (at + 2 >= size) {
                break;
            }
            out[at++] = '\\';
        }
        out[at++] = *p;
    }
    out[at] = '\0';
}

/* A cut that falls inside an escape would leave a backslash that escapes what follows it. */
void osp_drop_dangling_escape(char *text) {
    // Backslashes at the end are counted, since an escaped backslash is itself two of them. An
    // even run is made of whole pairs and stays; with an odd run the last one has lost the
    // character it was to escape and is removed.
    size_t len = strlen(text);
    size_t run = 0;
    while (run < len && text[len - 1 - run] == '\\') {
        run++;
    }
    if (run % 2 == 1) {
        text[len - 1] = '\0';
    }
}

/* Appends ",name=value" (value already escaped) to a terminated text, within size - 1
 * characters. An entry whose name or '=' would be cut is left out whole, ',' included: the
 * host cannot read a variable without its '='. A cut inside the value shortens the value. */
void osp_append_entry(char *buffer, qorix_size_t size, const char *name, const char *value) {
    const size_t used = strlen(buffer);
    // Counts the ',' and the '=' along with the name. For "sip_invite_params", 17 characters, 19
    // are needed: with a size of 511 the entry still goes in when 491 characters are used and is
    // left out from 492.
    if (used + 1 + strlen(name) + 1 > size - 1) {
        return;
    }
    // osp_append cuts the value wherever the space ends, which may be between a backslash and its
    // character, so the end of the text is repaired right after.
    osp_append(buffer, size, {",", name, "=", value});
    osp_drop_dangling_escape(buffer);
}

/* Which characters of a number or an address an endpoint text carries as "%XX", as a SIP URI
 * escapes them: those that would end or split the endpoint's parts everywhere, and in a SIP user
 * part also what RFC 3261 reserves there. Numbers (digits, '+', '-', '.', '*', '#') and user-part
 * parameters (";npdi", ";rn=...") pass as they are. */
enum class osp_endpoint_part_t { SIP_USER, OTHER };

bool osp_endpoint_escapes(unsigned char c, osp_endpoint_part_t part) {
    // Tested for both kinds of part. '%' is included so that a "%40" already in the text becomes
    // "%2540" and is not later read as an '@'.
    if (c <= 0x20 || c == 0x7f || c == '@' || c == '/' || c == '%') {
        return true;
    }
    if (part != osp_endpoint_part_t::SIP_USER) {
        return false;
    }
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Values from 0x80 are escaped before strchr is asked. A zero byte cannot reach this line, as
    // it was caught above, so strchr cannot match its own terminator. A ':' is not in the list: it
    // becomes "%3A" in a SIP user but stays in an address, where it separates the port.
    return !alnum && (c >= 0x80 || strchr("-_.!~*'()&=+$,;?#", c) == nullptr);
}

/* Appends text to a terminated text, escaped for its part, within size - 1 characters; a cut
 * falls between characters, never inside an escape. */
void osp_append_endpoint_part(char *buffer, qorix_size_t size, const char *text,
                              osp_endpoint_part_t part) {
    static const char hex[] = "0123456789ABCDEF";
    size_t at = strlen(buffer);
    for (const char *p = text; *p != '\0'; p++) {
        // Must be unsigned: where char is signed, a byte such as 0xE9 would be negative and the
        // shift below would index outside the hex table.
        const auto c = static_cast<unsigned char>(*p);
        if (osp_endpoint_escapes(c, part)) {
            // An escape takes three characters and goes in whole or not at all. For example '@' is
            // 0x40 and is written as '%', hex[4] and hex[0], giving "%40".
            if (at + 3 > size - 1) {
                break;
            }
            buffer[at++] = '%';
            buffer[at++] = hex[c >> 4];
            buffer[at++] = hex[c & 0x0f];
        } else {
            if (at + 1 > size - 1) {
                break;
            }
            buffer[at++] = static_cast<char>(c);
        }
    }
    buffer[at] = '\0';
}

} // namespace

// Reads the dialplan's settings for the outgoing leg. They are read again for each route, so a
// change made between osplookup and ospnext takes effect. The texts are pointers and may be null.
void osp_get_outbound(qorix_channel_t *channel, osp_outbound_t *outbound) {
    OSP_TRACE_START(__func__);
    memset(outbound, 0, sizeof(*outbound));
    outbound->dniduserparam = osp_get_variable(channel, "osp_networkid_userparam");
    outbound->dniduriparam = osp_get_variable(channel, "osp_networkid_uriparam");
    outbound->outuserparam = osp_get_variable(channel, "osp_outstring_userparam");
    outbound->outuriparam = osp_get_variable(channel, "osp_outstring_uriparam");
    const char *userphone = osp_get_variable(channel, "osp_user_phone");
    // Without the variable the flag keeps the zero from the memset, so ";user=phone" is added just
    // on request.
    if (!osp_empty(userphone)) {
        outbound->userphone = qorix_true(userphone);
    }
    outbound->outproxy = osp_get_variable(channel, "osp_outbound_proxy");
    OSP_TRACE("%s: dniduserparam: '%s'\n", __func__, osp_str(outbound->dniduserparam));
    OSP_TRACE("%s: dniduriparam: '%s'\n", __func__, osp_str(outbound->dniduriparam));
    OSP_TRACE("%s: outuserparam: '%s'\n", __func__, osp_str(outbound->outuserparam));
    OSP_TRACE("%s: outuriparam: '%s'\n", __func__, osp_str(outbound->outuriparam));
    OSP_TRACE("%s: userphone: '%d'\n", __func__, outbound->userphone);
    OSP_TRACE("%s: outporxy: '%s'\n", __func__, osp_str(outbound->outproxy));
    OSP_TRACE_END(__func__);
}

// Builds the variable block put in front of the endpoint, for example
// "[origination_caller_id_number=1001,sip_invite_tel_params=rn=3000;npdi]". The calling number is
// there for all protocols; the other two variables appear for SIP alone and when they have
// content.
void osp_build_eachparam(const osp_results_t *results, const osp_outbound_t *outbound, char *buffer,
                         qorix_size_t bufsize) {
    OSP_TRACE_START(__func__);
    // Texts terminated at their start, not zeroed: 3.5 KB of zeros a route cost more than
    // building it.
    char userparam[OSP_SIZE_NORSTR];
    char uriparam[OSP_SIZE_NORSTR];
    // Twice the size of the texts they are made from, because escaping at worst puts a backslash
    // before each character: 511 characters become 1022, which still fits with the terminator.
    char escaped[2 * OSP_SIZE_NORSTR];
    char tel_params[2 * OSP_SIZE_NORSTR];
    char invite_params[2 * OSP_SIZE_NORSTR];
    char block[OSP_SIZE_NORSTR];
    userparam[0] = uriparam[0] = tel_params[0] = invite_params[0] = '\0';

    if (results->protocol == OSPC_PROTNAME_SIP) {
        if (!osp_empty(results->nprn)) {
            osp_append(userparam, sizeof(userparam), {";rn=", results->nprn});
        }
        if (!osp_empty(results->npcic)) {
            osp_append(userparam, sizeof(userparam), {";cic=", results->npcic});
        }
        if (results->npdi) {
            osp_append(userparam, sizeof(userparam), {";npdi"});
        }
        // The network id is sent when the dialplan has named the parameter to carry it and the
        // server has supplied one. With the name "nid" and the id "77" this adds ";nid=77". The
        // same id can also go into the URI parameters below under another name.
        if (!osp_empty(outbound->dniduserparam) && !osp_empty(results->destnid)) {
            osp_append(userparam, sizeof(userparam),
                       {";", outbound->dniduserparam, "=", results->destnid});
        }
        if (!osp_empty(outbound->outuserparam)) {
            osp_append(userparam, sizeof(userparam), {";", outbound->outuserparam});
        }

        if (!osp_empty(outbound->dniduriparam) && !osp_empty(results->destnid)) {
            osp_append(uriparam, sizeof(uriparam),
                       {";", outbound->dniduriparam, "=", results->destnid});
        }
        if (!osp_empty(outbound->outuriparam)) {
            osp_append(uriparam, sizeof(uriparam), {";", outbound->outuriparam});
        }
        if (outbound->userphone) {
            osp_append(uriparam, sizeof(uriparam), {";user=phone"});
        }

        if (!osp_empty(userparam)) {
            // Every piece was appended with a ';' in front, so the text starts with one. It is
            // skipped here, turning ";rn=3000;npdi" into "rn=3000;npdi".
            osp_escape_block_value(userparam + 1, tel_params, sizeof(tel_params));
        }
        if (!osp_empty(uriparam)) {
            osp_escape_block_value(uriparam + 1, invite_params, sizeof(invite_params));
        }
    }

    // The block keeps its closing "]" whatever is cut before it. The list of variables goes in
    // entry by entry, so that a cut never leaves one the host cannot read. The calling number's
    // entry takes at least 30 of the block's 510 characters, so the list never reaches the 511
    // its own buffer would hold.
    osp_escape_block_value(results->calling, escaped, sizeof(escaped));
    // The size is given as one less than the buffer, here and for the two entries below, which
    // reserves a character for the closing bracket. The final append uses the full size and so
    // always has room for it.
    osp_join(block, sizeof(block) - 1, {"[origination_caller_id_number=", escaped});
    osp_drop_dangling_escape(block);
    if (!osp_empty(tel_params)) {
        osp_append_entry(block, sizeof(block) - 1, "sip_invite_tel_params", tel_params);
    }
    if (!osp_empty(invite_params)) {
        osp_append_entry(block, sizeof(block) - 1, "sip_invite_params", invite_params);
    }
    osp_append(block, sizeof(block), {"]"});

    qorix_copy_string(buffer, block, bufsize);
    OSP_TRACE("%s: eachparam: '%s'\n", __func__, block);
    OSP_TRACE_END(__func__);
}

// Writes the part of the dial string that names whom to call, in the order each endpoint module
// expects. With module m, profile p, number n and destination d, SIP and Q931 give "m/p/n@d", IAX
// gives "m/p/d/n" and Skype gives "m/p/n" without a destination. Other protocols give an empty
// text.
void osp_build_endpoint(const osp_results_t *results, const osp_outbound_t *outbound, char *buffer,
                        qorix_size_t bufsize) {
    OSP_TRACE_START(__func__);
    char endpoint[OSP_SIZE_NORSTR];
    endpoint[0] = '\0';
    const char *module = nullptr;
    const char *profile = nullptr;
    // The protocol is used as an index, so values outside the table leave both pointers null; the
    // switch below then has no case that uses them.
    if (results->protocol >= 0 && results->protocol < OSPC_PROTNAME_NUMBER) {
        module = osp_str(osp_global.endpoint[results->protocol].module);
        profile = osp_str(osp_global.endpoint[results->protocol].profile);
    }
    // The called number and the destination come from the server: escaped, they cannot add a
    // part to the endpoint text or move one.
    const auto sip_user = osp_endpoint_part_t::SIP_USER;
    const auto other = osp_endpoint_part_t::OTHER;
    switch (results->protocol) {
    case OSPC_PROTNAME_SIP:
        osp_join(endpoint, sizeof(endpoint), {osp_str(module), "/", osp_str(profile), "/"});
        // The called number of a SIP route is the user part of a URI and gets the stricter
        // escaping. In the other cases it is escaped just for the characters that separate the
        // parts.
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->called, sip_user);
        osp_append(endpoint, sizeof(endpoint), {"@"});
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->dest, other);
        // Added last, as a parameter behind the destination. It is meant for the host and names
        // the proxy through which the call is to be sent.
        if (!osp_empty(outbound->outproxy)) {
            osp_append(endpoint, sizeof(endpoint), {";qorix_path=sip:", outbound->outproxy});
        }
        break;
    case OSPC_PROTNAME_Q931:
        osp_join(endpoint, sizeof(endpoint), {osp_str(module), "/", osp_str(profile), "/"});
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->called, other);
        osp_append(endpoint, sizeof(endpoint), {"@"});
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->dest, other);
        break;
    case OSPC_PROTNAME_IAX:
        osp_join(endpoint, sizeof(endpoint), {osp_str(module), "/", osp_str(profile), "/"});
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->dest, other);
        osp_append(endpoint, sizeof(endpoint), {"/"});
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->called, other);
        break;
    case OSPC_PROTNAME_SKYPE:
        osp_join(endpoint, sizeof(endpoint), {osp_str(module), "/", osp_str(profile), "/"});
        osp_append_endpoint_part(endpoint, sizeof(endpoint), results->called, other);
        break;
    default:
        break;
    }
    qorix_copy_string(buffer, endpoint, bufsize);
    OSP_TRACE("%s: endpoint: '%s'\n", __func__, endpoint);
    OSP_TRACE_END(__func__);
}

// Joins the variable block and the endpoint without a separator, since the closing bracket already
// ends the block. The result is what osp_export_route stores in osp_auto_route.
void osp_create_route(const osp_outbound_t *outbound, const osp_results_t *results, char *buffer,
                      qorix_size_t bufsize) {
    OSP_TRACE_START(__func__);
    char eachparam[OSP_SIZE_NORSTR];
    char endpoint[OSP_SIZE_NORSTR];
    osp_build_eachparam(results, outbound, eachparam, sizeof(eachparam));
    osp_build_endpoint(results, outbound, endpoint, sizeof(endpoint));
    osp_join(buffer, bufsize, {eachparam, endpoint});
    OSP_TRACE("%s: route: '%s'\n", __func__, buffer);
    OSP_TRACE_END(__func__);
}

/*
 * The applications. Each run writes all of its variables, whatever went wrong.
 */
namespace {

/* Sets a variable, or removes it when value is NULL, and traces what it now holds. */
void osp_export_variable(const char *fn, qorix_channel_t *channel, const char *name,
                         const char *value) {
    // The last argument is the host's variable check, switched on just for a removal. A value set
    // here is stored without it, because a route contains the characters of a variable block.
    qorix_channel_set_variable_var_check(channel, name, value, value == nullptr);
    OSP_TRACE("%s: %s: '%s'\n", fn, name, osp_str(value));
}

/* Both applications end with the route of the destination in use, removed when they failed,
 * and the cause to report, removed when there is none. The buffer is a route's size, so that a
 * failover route is never cut where the first route was written whole. */
void osp_export_route(const char *fn, qorix_channel_t *channel, qorix_status_t status,
                      const osp_results_t *results, const osp_outbound_t *outbound) {
    char value[OSP_SIZE_ROUSTR];
    if (status == QORIX_STATUS_SUCCESS) {
        // Reached just after a successful check of the destination, so the protocol, the module
        // and the profile that osp_build_endpoint needs are known to be present.
        osp_create_route(outbound, results, value, sizeof(value));
        osp_export_variable(fn, channel, "osp_auto_route", value);
    } else {
        osp_export_variable(fn, channel, "osp_auto_route", nullptr);
    }
    // The value buffer is used again for the number, which is possible because the route has
    // already been handed over above. Removing the variable when there is no cause keeps that of
    // an earlier attempt from staying on the channel.
    if (results->cause != QORIX_CAUSE_NONE) {
        osp_format_number(value, sizeof(value), static_cast<int>(results->cause));
        osp_export_variable(fn, channel, "osp_termination_cause", value);
    } else {
        osp_export_variable(fn, channel, "osp_termination_cause", nullptr);
    }
}

/* A lookup overwrites the variables of an earlier one on the channel, whose transaction would
 * then live until unload: a dialplan that tries a second profile after the first failed would
 * fill the toolkit's table over months. It is deleted, without a usage report, when the
 * channel's variables name it exactly as this module wrote them: its handle, and the id the
 * toolkit holds for it. A lookup that got no destination wrote the id 0 and the total 0 whatever
 * the toolkit holds: its handle alone names it then, as it does for the deletion at hangup, and
 * such a transaction is never reported. */
void osp_delete_earlier_transaction(qorix_channel_t *channel) {
    // A new call leg has none of these: the first one absent ends it.
    const char *handle_text = osp_get_variable(channel, "osp_transaction_handle");
    if (handle_text == nullptr) {
        return;
    }
    const char *id_text = osp_get_variable(channel, "osp_transaction_id");
    OSPTTRANHANDLE handle = OSPC_INVALID_HANDLE;
    unsigned long id = 0;
    // Both numbers have to be readable and the handle valid before the toolkit is asked about
    // them.
    if (id_text == nullptr || !osp_scan_number(handle_text, "%d", &handle) ||
        handle == OSPC_INVALID_HANDLE || !osp_scan_number(id_text, "%lu", &id)) {
        return;
    }
    const char *total_text = osp_get_variable(channel, "osp_route_total");
    char written[OSP_SIZE_NORSTR];
    // The numbers are written out again and compared with the texts. "007" or "7x" would scan as 7
    // but does not match "7", so a variable that was not written in this module's form never leads
    // to a deletion.
    osp_format_number(written, sizeof(written), handle);
    if (strcmp(written, handle_text) != 0) {
        return;
    }
    osp_format_number(written, sizeof(written), id);
    if (strcmp(written, id_text) != 0) {
        return;
    }
    // A handle can be out of date, so the toolkit is asked what it holds under it now. An error or
    // a missing context means there is nothing to delete.
    int error = OSPC_ERR_NO_ERROR;
    const OSPTTRANS *context = OSPPTransactionGetContext(handle, &error);
    // Normally the id on the channel must equal the one in the toolkit. With the id 0 and the
    // total "0" the lookup got no route, and then a differing id in the toolkit is accepted.
    const bool unrouted = id == 0 && total_text != nullptr && strcmp(total_text, "0") == 0;
    if (error != OSPC_ERR_NO_ERROR || context == nullptr ||
        (context->TransactionID != id && !unrouted)) {
        return;
    }
    // Until osp_export_lookup runs, the channel still names the deleted handle. osp_do_lookup
    // reaches that export on all its paths, so the old handle is replaced in the same run.
    OSPPTransactionDelete(handle);
    OSP_TRACE("%s: Deleted transaction '%d' of the earlier lookup\n", __func__, handle);
}

} // namespace

// Entry point of osplookup. The argument's first part is the profile name, and without one the
// default profile is used. Being noexcept, it ends the process if an exception reaches it, so
// nothing below may let one escape.
extern "C" void osp_lookup_function(qorix_core_session_t *session, const char *data) noexcept {
    OSP_TRACE_START(__func__);
    qorix_channel_t *channel = nullptr;
    char *params = nullptr;
    // Lives until the function returns and so covers the whole lookup. Whether the call is
    // admitted is tested before the session is touched.
    osp_call_t call;
    if (!call.admitted()) {
        OSP_LOG_CALL(QORIX_LOG_WARNING, 0, "%s: %s\n", __func__, "OSP application unavailable");
    } else if ((channel = qorix_core_session_get_channel(session)) == nullptr) {
        OSP_LOG_CALL(QORIX_LOG_CRIT, 0, "%s: %s\n", __func__, "Failed to find channel");
    } else if ((params = qorix_core_session_strdup(session, osp_str(data))) == nullptr) {
        OSP_LOG_CALL(QORIX_LOG_CRIT, 0, "%s: %s\n", __func__, "Failed to allocate parameters");
    } else {
        char *argv[2] = {nullptr, nullptr};
        // The split needs a writable text and data is const, hence the copy made in the session's
        // memory. Just argv[0] is read afterwards.
        unsigned int argc = qorix_separate_string(params, ' ', argv, 2);
        osp_do_lookup(channel, argc > 0 ? argv[0] : OSP_DEF_PROFILE);
    }
    OSP_TRACE_END(__func__);
}

// Runs a complete lookup: it removes the transaction of an earlier one, creates a new one, asks
// for authorisation and looks for the first destination that can be dialled. Each failure falls
// through to the export at the end, so the dialplan finds the outcome in the variables and never
// sees those of an earlier lookup.
void osp_do_lookup(qorix_channel_t *channel, const char *profilename) {
    OSP_TRACE_START(__func__);
    osp_results_t results;
    osp_inbound_t inbound;
    osp_outbound_t outbound;
    osp_profile_t *profile = nullptr;
    qorix_status_t status = QORIX_STATUS_FALSE;

    osp_reset_results(&results);
    results.profile = profilename;
    // osp_get_outbound fills this just after success, while the export receives it in either case;
    // zeroed, it holds null pointers instead of stack contents.
    memset(&outbound, 0, sizeof(outbound));
    // Has to come before the export, which overwrites the variables that name the old transaction.
    // It runs even when the new profile turns out to be missing or disabled.
    osp_delete_earlier_transaction(channel);

    int error;
    if (osp_find_profile(profilename, &profile) != QORIX_STATUS_SUCCESS) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(profilename),
                     "%s: Failed to find profile '%s'\n", __func__, profilename);
    } else if (profile->provider == OSPC_INVALID_HANDLE) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(profilename), "%s: Disabled profile '%s'\n",
                     __func__, profilename);
    } else if ((error = OSPPTransactionNew(profile->provider, &results.transaction)) !=
               OSPC_ERR_NO_ERROR) {
        OSP_LOG_CALL(QORIX_LOG_ERROR, osp_log_kind(error),
                     "%s: Failed to create transaction handle, error '%d'\n", __func__, error);
    } else {
        osp_get_inbound(channel, &inbound);
        osp_log_authreq(profile, &inbound);
        if (osp_request_auth(profile, &inbound, &results) == QORIX_STATUS_SUCCESS) {
            // If the first destination cannot be used, osp_get_next goes through the remaining
            // ones, starting from the count of 1 that osp_get_first set. The dialplan therefore
            // gets a route whenever one of them can be dialled.
            if (osp_get_first(&results) == QORIX_STATUS_SUCCESS ||
                osp_get_next(&results) == QORIX_STATUS_SUCCESS) {
                status = QORIX_STATUS_SUCCESS;
                osp_get_outbound(channel, &outbound);
            }
        }
    }

    osp_export_lookup(channel, status, &results, &outbound);
    OSP_TRACE_END(__func__);
}

// Leaves on the channel all that osp_get_transaction needs later, as a call's state is not kept
// elsewhere in this module between two applications. The handle is written even if authorisation
// failed, so that the transaction can still be found and deleted.
void osp_export_lookup(qorix_channel_t *channel, qorix_status_t status,
                       const osp_results_t *results, const osp_outbound_t *outbound) {
    OSP_TRACE_START(__func__);
    char value[OSP_SIZE_NORSTR];
    osp_export_variable(__func__, channel, "osp_profile_name", results->profile);
    // Numbers are written as plain decimal text. osp_scan_number reads that form without sscanf,
    // and osp_delete_earlier_transaction compares against it character by character, so the format
    // must stay the same in all three places.
    osp_format_number(value, sizeof(value), results->transaction);
    osp_export_variable(__func__, channel, "osp_transaction_handle", value);
    osp_format_number(value, sizeof(value), static_cast<unsigned long>(results->transid));
    osp_export_variable(__func__, channel, "osp_transaction_id", value);
    osp_format_number(value, sizeof(value), static_cast<int>(status));
    osp_export_variable(__func__, channel, "osp_lookup_status", value);
    osp_format_number(value, sizeof(value), static_cast<int>(results->total));
    osp_export_variable(__func__, channel, "osp_route_total", value);
    osp_format_number(value, sizeof(value), static_cast<int>(results->count));
    osp_export_variable(__func__, channel, "osp_route_count", value);
    osp_export_route(__func__, channel, status, results, outbound);
    OSP_TRACE_END(__func__);
}

// Entry point of ospnext, to be run after osplookup when the route in use has failed. Its argument
// is ignored, because the profile and the transaction come from the channel's variables.
extern "C" void osp_next_function(qorix_core_session_t *session, const char *) noexcept {
    OSP_TRACE_START(__func__);
    qorix_channel_t *channel = nullptr;
    osp_call_t call;
    if (!call.admitted()) {
        OSP_LOG_CALL(QORIX_LOG_WARNING, 0, "%s: %s\n", __func__, "OSP application unavailable");
    } else if ((channel = qorix_core_session_get_channel(session)) == nullptr) {
        OSP_LOG_CALL(QORIX_LOG_CRIT, 0, "%s: %s\n", __func__, "Failed to find originator channel");
    } else {
        osp_do_next(channel);
    }
    OSP_TRACE_END(__func__);
}

// Failover: the state is read back from the channel, with the hangup cause of the last bridge as
// the reason, and the search goes on behind the destination tried last. No new authorisation is
// requested; the destinations are those the server granted to the lookup.
void osp_do_next(qorix_channel_t *channel) {
    OSP_TRACE_START(__func__);
    osp_results_t results;
    osp_outbound_t outbound;
    qorix_status_t status = QORIX_STATUS_FALSE;
    memset(&outbound, 0, sizeof(outbound));

    if (osp_get_transaction(channel, QORIX_FALSE, &results) == QORIX_STATUS_SUCCESS) {
        status = osp_get_next(&results);
    }
    // The outgoing settings are read just when there is a route to build; otherwise the zeroed
    // record goes to the export, which does not use it then.
    if (status == QORIX_STATUS_SUCCESS) {
        osp_get_outbound(channel, &outbound);
    }
    osp_export_next(channel, status, &results, &outbound);
    OSP_TRACE_END(__func__);
}

// Writes just what a failover changes: the status, the count, the route and the cause. The
// profile, the handle, the id and the total stay as the lookup left them, and the new count is
// where the next ospnext starts.
void osp_export_next(qorix_channel_t *channel, qorix_status_t status, const osp_results_t *results,
                     const osp_outbound_t *outbound) {
    OSP_TRACE_START(__func__);
    char value[OSP_SIZE_NORSTR];
    osp_format_number(value, sizeof(value), static_cast<int>(status));
    osp_export_variable(__func__, channel, "osp_next_status", value);
    osp_format_number(value, sizeof(value), static_cast<int>(results->count));
    osp_export_variable(__func__, channel, "osp_route_count", value);
    osp_export_route(__func__, channel, status, results, outbound);
    OSP_TRACE_END(__func__);
}
