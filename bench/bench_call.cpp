// The call path against its floor, and how the call path scales over threads.
//
// A call: the inbound leg routed by osplookup, a bridge that fails (USER_BUSY), the failover by
// ospnext, the answered second destination, and the hangup with the reporting state of both
// legs, which hands the usage report to the toolkit. It runs through the host: the built
// module loaded by qorix_module_load, its applications run by qorix_application_execute, and
// the route table of a file: service point written to a scratch folder with osp.conf.
//
// The floor makes the same host and toolkit operations the call path cannot do without (the
// same channel-variable reads and writes, the same toolkit calls with the same arguments, the
// same log lines formatted), directly and without the module's logic. Before any figure is
// taken, one call of each is run and compared: the same toolkit calls, the same log lines, the
// same channel variables and the same usage record, or the program stops.
//
// Both run with the module's lines filtered out by the host's level, and with every line
// written to a log file by a sink. At the end the figures are held against their goals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "loader.h"
#include "log.h"
#include "osptk_test.h"
#include "parse_int.h"
#include "platform/osptk.h"
#include "qorix_test.h"
#include "xml_config.h"

namespace {

// What the call is made of.
constexpr char kProfile[] = "default";
constexpr const char *kDeviceIp = "10.0.0.1";
constexpr const char *kSourceAddr = "10.0.0.7:5060";
constexpr const char *kCalling = "4045551000";
constexpr const char *kCalled = "4045552000";
constexpr const char *kCallId = "a84b4c76e66710@10.0.0.7";
constexpr const char *kFromDisplay = "Alice";
constexpr const char *kUserAgent = "QorixBench/1.0";
constexpr const char *kSrcSdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\n"
                                "t=0 0\r\nm=audio 16384 RTP/AVP 0\r\n";
constexpr const char *kDestSdp =
    "v=0\r\no=- 2 2 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\n"
    "t=0 0\r\nm=audio 20000 RTP/AVP 0\r\n";
constexpr qorix_time_t kStart = 1767225600LL * 1000000;

const char kOspConf[] = R"(<configuration name="osp.conf">
  <settings>
    <param name="debug-info" value="no"/>
    <param name="log-level" value="info"/>
    <param name="sip" module="sipep" profile="external"/>
    <param name="h323" module="h323ep" profile="default"/>
  </settings>
  <profiles>
    <profile name="default">
      <param name="service-point-url" value="file:routes.xml"/>
      <param name="device-ip" value="10.0.0.1"/>
      <param name="max-destinations" value="5"/>
    </profile>
    <profile name="unkept">
      <param name="service-point-url" value="file:unkept.xml"/>
      <param name="device-ip" value="10.0.0.1"/>
      <param name="max-destinations" value="5"/>
    </profile>
  </profiles>
</configuration>
)";

const char kRoutes[] = R"(<routes>
  <route called="404555">
    <destination address="[192.0.2.10]:5060" protocol="sip" time-limit="3600" network-id="NET7"/>
    <destination address="[192.0.2.20]:1720" protocol="h323" time-limit="3600"/>
  </route>
  <route>
    <destination address="[198.51.100.7]:5060"/>
  </route>
</routes>
)";

// The same routes, with the usage reports refused: no record is made or written. Only for the
// diagnostic below.
const char kUnkeptRoutes[] = R"(<routes>
  <route called="404555" report-error="13080">
    <destination address="[192.0.2.10]:5060" protocol="sip" time-limit="3600" network-id="NET7"/>
    <destination address="[192.0.2.20]:1720" protocol="h323" time-limit="3600"/>
  </route>
</routes>
)";

std::string g_dir; // the scratch folder: osp.conf, routes.xml, the usage and log files
OSPTPROVHANDLE g_floor_provider = OSPC_INVALID_HANDLE;

/*
 * The log sink of the log-file runs: "[LEVEL] message" lines appended to a file, one write
 * each, as the host's own standard error sink writes them.
 */
int g_log_fd = -1;

// The kernel's own appends (kernel_appends below): one usage record, its newline included, and
// the file they go to.
std::string g_record;
int g_append_fd = -1;

void file_sink(void *, qorix_log_level_t level, const char *text, qorix_size_t len) {
    char prefix[16];
    int n = snprintf(prefix, sizeof(prefix), "[%s] ", qorix_log_level_name(level));
    iovec parts[3] = {{prefix, static_cast<size_t>(n)},
                      {const_cast<char *>(text), len},
                      {const_cast<char *>("\n"), 1}};
    int count = len > 0 && text[len - 1] == '\n' ? 2 : 3;
    if (writev(g_log_fd, parts, count) < 0) {
        perror("log file");
        abort();
    }
}

enum class LogMode { kFiltered, kFile };

void set_log_mode(LogMode mode) {
    if (mode == LogMode::kFiltered) {
        // The module's lines are at "info", above the host's level: dropped before formatting.
        qorix_log_set_level(QORIX_LOG_CONSOLE);
        qorix_log_set_sink(nullptr, nullptr);
    } else {
        qorix_log_set_level(QORIX_LOG_DEBUG);
        // Emptied at each run, so the file stays small over a long one.
        if (ftruncate(g_log_fd, 0) != 0) {
            perror("log file");
            abort();
        }
        qorix_log_set_sink(file_sink, nullptr);
    }
}

/*
 * One call in the host: the inbound leg with what a SIP endpoint leaves on it, and, once it is
 * bridged, the outbound leg. Both the call path and the floor run exactly this around them.
 */
struct Legs {
    qorix_core_session_t *in = nullptr;
    qorix_channel_t *channel = nullptr;
    qorix_caller_profile_t *caller = nullptr;
    qorix_core_session_t *out = nullptr;
};

void set_var(qorix_channel_t *channel, const char *name, const char *value) {
    qorix_channel_set_variable_var_check(channel, name, value, QORIX_FALSE);
}

Legs call_arrives() {
    Legs legs;
    legs.in = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    legs.channel = qorix_core_session_get_channel(legs.in);
    legs.caller = qorix_caller_profile_new(legs.in, kSourceAddr, "mod_lirrel", kCalling, kCalled);
    qorix_channel_set_caller_profile(legs.channel, legs.caller);
    set_var(legs.channel, "sip_call_id", kCallId);
    set_var(legs.channel, "sip_from_user", kCalling);
    set_var(legs.channel, "sip_from_display", kFromDisplay);
    set_var(legs.channel, "sip_to_host", kDeviceIp);
    set_var(legs.channel, "sip_to_port", "5060");
    set_var(legs.channel, "sip_user_agent", kUserAgent);
    set_var(legs.channel, "sip_P-Asserted-Identity", kCalling);
    set_var(legs.channel, "sip_local_network_addr", kDeviceIp);
    return legs;
}

void first_bridge_fails(Legs &legs) {
    set_var(legs.channel, "last_bridge_hangup_cause", "USER_BUSY");
}

// The second destination answers; a minute later the called party hangs up.
void second_bridge_answers_and_ends(Legs &legs) {
    legs.out = qorix_core_session_create(QORIX_CALL_DIRECTION_OUTBOUND, "out");
    qorix_caller_profile_t *callee =
        qorix_caller_profile_new(legs.out, nullptr, "mod_quastor", kCalling, kCalled);
    qorix_channel_set_caller_profile(qorix_core_session_get_channel(legs.out), callee);
    qorix_channel_set_originatee_caller_profile(legs.channel, callee);
    *legs.caller->times = {kStart, kStart + 2000000, kStart + 3000000, kStart + 64500000, nullptr};
    *callee->times = {kStart + 100000, kStart + 2000000, kStart + 3000000, kStart + 64500000,
                      nullptr};
    set_var(legs.channel, "sip_hangup_disposition", "send_bye");
    set_var(legs.channel, "qorix_r_sdp", kSrcSdp);
    set_var(legs.channel, "qorix_m_sdp", kDestSdp);
    set_var(legs.channel, "write_codec", "PCMU");
    set_var(legs.channel, "read_codec", "PCMU");
    set_var(legs.channel, "rtp_audio_in_media_bytes", "984000");
    set_var(legs.channel, "rtp_audio_in_media_packet_count", "6150");
    qorix_channel_set_cause_q850(legs.channel, QORIX_CAUSE_NORMAL_CLEARING);
}

void call_gone(Legs &legs) {
    qorix_core_session_destroy(legs.out);
    qorix_core_session_destroy(legs.in);
}

/*
 * The call path: the module's applications and its reporting state, through the host.
 */
template <const char *Profile> void call_on() {
    Legs legs = call_arrives();
    qorix_application_execute(legs.in, "osplookup", Profile);
    first_bridge_fails(legs);
    qorix_application_execute(legs.in, "ospnext", "");
    second_bridge_answers_and_ends(legs);
    qorix_core_session_reporting(legs.in);
    qorix_core_session_reporting(legs.out);
    call_gone(legs);
}

constexpr char kUnkeptProfile[] = "unkept";
void call_path_call() {
    call_on<kProfile>();
}
// A diagnostic, held to no goal: the call path with its usage record neither made nor written,
// which shows how the rest of it scales without the one file every call appends to.
void call_path_unkept_call() {
    call_on<kUnkeptProfile>();
}

/*
 * The floor: the same operations, made directly. The values are what the module computes from
 * this call; the fidelity check below proves they are.
 */
const char *get_var(qorix_channel_t *channel, const char *name) {
    return qorix_channel_get_variable_dup(channel, name, QORIX_TRUE, -1);
}

#define FLOOR_LOG(...) qorix_log_printf(QORIX_CHANNEL_LOG, QORIX_LOG_INFO, __VA_ARGS__)

const char *const kInboundVariables[] = {
    "osp_source_device",   "osp_source_nid",      "sip_call_id",
    "sip_from_user",       "sip_to_host",         "sip_to_port",
    "sip_from_display",    "sip_Remote-Party-ID", "sip_P-Asserted-Identity",
    "sip_h_P-Charge-Info", "sip_h_Diversion",     "sip_user_agent",
    "osp_custom_info_1",   "osp_custom_info_2",   "osp_custom_info_3",
    "osp_custom_info_4",   "osp_custom_info_5",   "osp_custom_info_6",
    "osp_custom_info_7",   "osp_custom_info_8",
};
const char *const kOutboundVariables[] = {
    "osp_networkid_userparam", "osp_networkid_uriparam", "osp_outstring_userparam",
    "osp_outstring_uriparam",  "osp_user_phone",         "osp_outbound_proxy",
};
const char kRoute1[] = "[origination_caller_id_number=4045551000]sipep/external/"
                       "4045552000@192.0.2.10:5060";
const char kRoute2[] = "[origination_caller_id_number=4045551000]h323ep/default/"
                       "4045552000@192.0.2.20:1720";

struct Destination {
    char called[512];
    char calling[512];
    char dest[512];
    char destnid[512];
    char cnam[512];
    char nprn[512];
    char npcic[512];
    int npdi;
    unsigned timelimit;
};

void floor_check_destination(OSPTTRANHANDLE tx, Destination *d) {
    OSPE_DEST_OSPENABLED enabled;
    OSPE_PROTOCOL_NAME protocol;
    OSPPTransactionIsDestOSPEnabled(tx, &enabled);
    OSPPTransactionGetDestProtocol(tx, &protocol);
    OSPPTransactionGetDestinationNetworkId(tx, sizeof(d->destnid), d->destnid);
    OSPPTransactionGetCNAM(tx, sizeof(d->cnam), d->cnam);
    OSPPTransactionGetNumberPortabilityParameters(tx, sizeof(d->nprn), d->nprn, sizeof(d->npcic),
                                                  d->npcic, &d->npdi);
    // The operator names are asked for only while traces are written: not here.
}

void floor_log_authrsp(unsigned count, unsigned long transid, const Destination &d,
                       const char *dest, const char *protocol) {
    FLOOR_LOG("%s: AuthRsp: destcount '%d/%d' transid '%lu' timelimit '%u' calling '%s' called "
              "'%s' destination '%s' destnid '%s' lnp '%s/%s/%d' cnam '%s' protocol '%s' "
              "supported '%d'\n",
              "osp_log_authrsp", count, 2, transid, d.timelimit, d.calling, d.called, dest,
              d.destnid, d.nprn, d.npcic, d.npdi, d.cnam, protocol, 1);
}

void floor_read_outbound(qorix_channel_t *channel) {
    for (const char *name : kOutboundVariables) {
        benchmark::DoNotOptimize(get_var(channel, name));
    }
}

// -1, never a handle or a count, when the variable is not set or not a number.
long read_number(qorix_channel_t *channel, const char *name) {
    const char *text = get_var(channel, name);
    return text != nullptr ? zelkor::parse_int<long>(text).value_or(-1) : -1;
}

void floor_lookup(Legs &legs) {
    qorix_channel_t *channel = qorix_core_session_get_channel(legs.in);
    char *params = qorix_core_session_strdup(legs.in, kProfile);
    char *argv[2] = {nullptr, nullptr};
    qorix_separate_string(params, ' ', argv, 2);

    OSPTTRANHANDLE tx = OSPC_INVALID_HANDLE;
    OSPPTransactionNew(g_floor_provider, &tx);
    benchmark::DoNotOptimize(qorix_channel_get_caller_profile(channel));
    const char *values[std::size(kInboundVariables)];
    for (size_t i = 0; i < std::size(kInboundVariables); i++) {
        values[i] = get_var(channel, kInboundVariables[i]);
    }
    const char *callid = values[2];
    const char *fromdisplay = values[6];
    const char *useragent = values[11];
    FLOOR_LOG("%s: AuthReq: srvtype '%s' source '%s' srcdev '%s' srcnid '%s' protocol '%s' callid "
              "'%s' calling '%s' called '%s' lnp '%s/%s/%d' preferred '%s' fromdisplay '%s' rpid "
              "'%s' pai '%s' pci '%s' div '%s/%s' useragent '%s' cinfo "
              "'%s/%s/%s/%s/%s/%s/%s/%s' maxcount '%d'\n",
              "osp_log_authreq", "voice", kDeviceIp, kSourceAddr, "", "sip", callid, kCalling,
              kCalled, "", "", 0, "", fromdisplay, "", kCalling, "", "", "", useragent, "", "", "",
              "", "", "", "", "", 5);

    OSPPTransactionSetNetworkIds(tx, nullptr, nullptr);
    OSPPTransactionSetProtocol(tx, OSPC_PROTTYPE_SOURCE, OSPC_PROTNAME_SIP);
    OSPPTransactionSetNumberPortability(tx, "", "", 0);
    OSPPTransactionSetSIPHeader(tx, OSPC_SIPHEADER_FROM, OSPC_NFORMAT_DISPLAYNAME, fromdisplay);
    OSPPTransactionSetSIPHeader(tx, OSPC_SIPHEADER_RPID, OSPC_NFORMAT_E164, "");
    OSPPTransactionSetSIPHeader(tx, OSPC_SIPHEADER_PAI, OSPC_NFORMAT_E164, kCalling);
    OSPPTransactionSetSIPHeader(tx, OSPC_SIPHEADER_PCI, OSPC_NFORMAT_E164, "");
    OSPPTransactionSetDiversion(tx, "", "");
    OSPPTransactionSetUserAgent(tx, useragent);
    OSPPTransactionSetServiceType(tx, OSPC_SERVICE_VOICE);
    const char *preferred[2] = {nullptr, nullptr};
    unsigned total = 5;
    OSPPTransactionRequestAuthorisation(tx, "[10.0.0.1]", "[10.0.0.7]:5060", kCalling,
                                        OSPC_NFORMAT_E164, kCalled, OSPC_NFORMAT_E164, nullptr, 0,
                                        nullptr, preferred, &total, nullptr, nullptr);
    int error = 0;
    OSPTTRANS *context = OSPPTransactionGetContext(tx, &error);
    unsigned long transid = context != nullptr ? context->TransactionID : 0;

    Destination d;
    unsigned callidsize = 0;
    unsigned tokensize = 0;
    OSPPTransactionGetFirstDestination(tx, 0, nullptr, nullptr, &d.timelimit, &callidsize, nullptr,
                                       sizeof(d.called), d.called, sizeof(d.calling), d.calling,
                                       sizeof(d.dest), d.dest, 0, nullptr, &tokensize, nullptr);
    floor_check_destination(tx, &d);
    floor_log_authrsp(1, transid, d, "192.0.2.10:5060", "sip");
    floor_read_outbound(channel);

    char value[1024];
    set_var(channel, "osp_profile_name", kProfile);
    snprintf(value, sizeof(value), "%d", tx);
    set_var(channel, "osp_transaction_handle", value);
    snprintf(value, sizeof(value), "%lu", transid);
    set_var(channel, "osp_transaction_id", value);
    set_var(channel, "osp_lookup_status", "0");
    snprintf(value, sizeof(value), "%u", total);
    set_var(channel, "osp_route_total", value);
    set_var(channel, "osp_route_count", "1");
    set_var(channel, "osp_auto_route", kRoute1);
    qorix_channel_set_variable_var_check(channel, "osp_termination_cause", nullptr, QORIX_TRUE);
}

// The transaction state every later step rebuilds from the channel.
OSPTTRANHANDLE floor_read_transaction(qorix_channel_t *channel, unsigned long *transid) {
    benchmark::DoNotOptimize(get_var(channel, "osp_profile_name"));
    auto tx = static_cast<OSPTTRANHANDLE>(read_number(channel, "osp_transaction_handle"));
    const char *id = get_var(channel, "osp_transaction_id");
    *transid = id != nullptr ? zelkor::parse_int<unsigned long>(id).value_or(0) : 0;
    benchmark::DoNotOptimize(read_number(channel, "osp_route_total"));
    benchmark::DoNotOptimize(read_number(channel, "osp_route_count"));
    return tx;
}

void floor_next(Legs &legs) {
    qorix_channel_t *channel = qorix_core_session_get_channel(legs.in);
    unsigned long transid = 0;
    OSPTTRANHANDLE tx = floor_read_transaction(channel, &transid);
    qorix_call_cause_t cause =
        qorix_channel_str2cause(get_var(channel, "last_bridge_hangup_cause"));

    Destination d;
    unsigned callidsize = 0;
    unsigned tokensize = 0;
    OSPPTransactionGetNextDestination(tx, cause, 0, nullptr, nullptr, &d.timelimit, &callidsize,
                                      nullptr, sizeof(d.called), d.called, sizeof(d.calling),
                                      d.calling, sizeof(d.dest), d.dest, 0, nullptr, &tokensize,
                                      nullptr);
    floor_check_destination(tx, &d);
    floor_log_authrsp(2, transid, d, "192.0.2.20:1720", "h323");
    floor_read_outbound(channel);

    set_var(channel, "osp_next_status", "0");
    set_var(channel, "osp_route_count", "2");
    set_var(channel, "osp_auto_route", kRoute2);
    qorix_channel_set_variable_var_check(channel, "osp_termination_cause", nullptr, QORIX_TRUE);
}

// The media address of an SDP text, which the usage report carries.
void media_ip(const char *sdp, char *ip, size_t size) {
    const char *c = strstr(sdp, "c=IN IP4 ");
    size_t len = strcspn(c + 9, "\r/");
    snprintf(ip, size, "%.*s", static_cast<int>(len), c + 9);
}

void floor_report(Legs &legs) {
    qorix_channel_t *channel = qorix_core_session_get_channel(legs.in);
    qorix_caller_profile_t *originator = qorix_channel_get_caller_profile(channel);
    benchmark::DoNotOptimize(qorix_channel_direction(channel));
    qorix_caller_profile_t *originatee = qorix_channel_get_originatee_caller_profile(channel);

    unsigned long transid = 0;
    OSPTTRANHANDLE tx = floor_read_transaction(channel, &transid);
    benchmark::DoNotOptimize(get_var(channel, "osp_termination_cause"));
    const char *localip = get_var(channel, "sip_local_network_addr");
    benchmark::DoNotOptimize(get_var(channel, "sip_hangup_disposition"));
    qorix_call_cause_t cause = qorix_channel_get_cause_q850(channel);
    const qorix_channel_timetable_t *t = qorix_channel_get_timetable(channel);
    const qorix_time_t pstart = originatee->times->created;
    char srcip[512];
    char destip[512];
    media_ip(get_var(channel, "qorix_r_sdp"), srcip, sizeof(srcip));
    media_ip(get_var(channel, "qorix_m_sdp"), destip, sizeof(destip));
    const char *srccodec = get_var(channel, "write_codec");
    const char *destcodec = get_var(channel, "read_codec");
    int octets = static_cast<int>(read_number(channel, "rtp_audio_in_media_bytes"));
    int packets = static_cast<int>(read_number(channel, "rtp_audio_in_media_packet_count"));
    benchmark::DoNotOptimize(originator);

    const long duration = static_cast<long>(t->hungup - t->answered);
    const long pdd = static_cast<long>(t->progress - t->created);
    const long ppdd = static_cast<long>(t->progress - pstart);
    FLOOR_LOG("%s: UsageInd: destcount '%d/%d' transid '%lu' cause '%d' release '%d' times "
              "'%ld/%ld/%ld/%ld/%ld' duration '%ld' pdd '%ld/%ld' mediaip '%s/%s' codec '%s/%s' "
              "rtpctets '%d' rtppackets '%d'\n",
              "osp_log_usageind", 2, 2, transid, cause, OSPC_RELEASE_DESTINATION,
              static_cast<long>(t->created / 1000000), static_cast<long>(pstart / 1000000),
              static_cast<long>(t->progress / 1000000), static_cast<long>(t->answered / 1000000),
              static_cast<long>(t->hungup / 1000000), duration / 1000000, pdd / 1000, ppdd / 1000,
              srcip, destip, srccodec, destcodec, octets, packets);

    OSPPTransactionSetRoleInfo(tx, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX);
    OSPPTransactionRecordFailure(tx, cause);
    OSPPTransactionSetProviderPDD(tx, static_cast<int>(ppdd / 1000));
    OSPPTransactionSetSrcAudioAddr(tx, srcip);
    OSPPTransactionSetDestAudioAddr(tx, destip);
    OSPPTransactionSetProxyIngressAddr(tx, localip);
    OSPPTransactionSetProxyEgressAddr(tx, localip);
    OSPPTransactionSetCDRProxy(tx, kDeviceIp, "qorix", nullptr);
    OSPPTransactionSetCodec(tx, OSPC_CODEC_SOURCE, srccodec);
    OSPPTransactionSetCodec(tx, OSPC_CODEC_DESTINATION, destcodec);
    OSPPTransactionSetOctets(tx, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP, octets);
    OSPPTransactionSetPackets(tx, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP, packets);
    unsigned detaillogsize = 0;
    OSPPTransactionReportUsage(tx, duration / 1000000, t->created / 1000000, t->hungup / 1000000,
                               t->progress / 1000000, t->answered / 1000000, t->progress != 0,
                               pdd / 1000, OSPC_RELEASE_DESTINATION, nullptr, -1, -1, -1, -1,
                               &detaillogsize, nullptr);
    OSPPTransactionDelete(tx);

    // The outbound leg's reporting state looks at it and leaves it alone.
    qorix_channel_t *out = qorix_core_session_get_channel(legs.out);
    benchmark::DoNotOptimize(qorix_channel_get_caller_profile(out));
    benchmark::DoNotOptimize(qorix_channel_direction(out));
}

void floor_call() {
    Legs legs = call_arrives();
    floor_lookup(legs);
    first_bridge_fails(legs);
    floor_next(legs);
    second_bridge_answers_and_ends(legs);
    floor_report(legs);
    call_gone(legs);
}

/*
 * The fidelity check: one call each way, every observable compared.
 */
struct Observed {
    std::vector<std::string> toolkit_calls;
    std::vector<std::string> log_lines;
    std::vector<std::string> variables;
    std::string usage_record;
};

std::string usage_file() {
    return g_dir + "/routes.usage.jsonl";
}

std::string last_line_of(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        last = line;
    }
    return last;
}

// Runs one call and records what it did; handles and transaction ids, which differ from call
// to call, are blanked.
template <class Call> Observed observe(Call call) {
    Observed o;
    const std::regex handle_arg(R"(^(\w+)\(-?\d+)");
    const std::regex transid(R"(transid '\d+')");
    const std::regex json_transid(R"("transaction_id":\d+)");
    qorix_log_set_level(QORIX_LOG_DEBUG);
    qorix_test_log_capture(true);
    osptk_test_reset();
    osptk_test_record(true);

    // The call's own legs are kept until its variables are read.
    Legs legs = call_arrives();
    call(legs);
    osptk_test_record(false);
    qorix_test_log_capture(false);
    for (const std::string &c : osptk_test_calls()) {
        o.toolkit_calls.push_back(std::regex_replace(c, handle_arg, "$1(H"));
    }
    for (const qorix_log_line &l : qorix_test_log_lines()) {
        o.log_lines.push_back(std::to_string(l.level) + " " +
                              std::regex_replace(l.text, transid, "transid 'N'"));
    }
    for (const std::string &name : qorix_channel_variable_names(legs.channel)) {
        std::string value = qorix_channel_get_variable(legs.channel, name.c_str());
        if (name == "osp_transaction_handle" || name == "osp_transaction_id") {
            value = "N";
        }
        o.variables.push_back(name + "=" + value);
    }
    call_gone(legs);
    o.usage_record =
        std::regex_replace(last_line_of(usage_file()), json_transid, "\"transaction_id\":N");
    return o;
}

bool same(const char *what, const std::vector<std::string> &a, const std::vector<std::string> &b) {
    if (a == b) {
        return true;
    }
    fprintf(stderr, "bench_call: the floor's %s differ from the call path's:\n", what);
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        const std::string &x = i < a.size() ? a[i] : "(none)";
        const std::string &y = i < b.size() ? b[i] : "(none)";
        fprintf(stderr, "%s %s\n   %s\n", x == y ? " " : "!", x.c_str(), y.c_str());
    }
    return false;
}

bool floor_is_faithful() {
    Observed path = observe([](Legs &legs) {
        qorix_application_execute(legs.in, "osplookup", kProfile);
        first_bridge_fails(legs);
        qorix_application_execute(legs.in, "ospnext", "");
        second_bridge_answers_and_ends(legs);
        qorix_core_session_reporting(legs.in);
        qorix_core_session_reporting(legs.out);
    });
    Observed floor = observe([](Legs &legs) {
        floor_lookup(legs);
        first_bridge_fails(legs);
        floor_next(legs);
        second_bridge_answers_and_ends(legs);
        floor_report(legs);
    });
    bool ok = same("toolkit calls", path.toolkit_calls, floor.toolkit_calls);
    ok = same("log lines", path.log_lines, floor.log_lines) && ok;
    ok = same("channel variables", path.variables, floor.variables) && ok;
    ok = same("usage records", {path.usage_record}, {floor.usage_record}) && ok;
    if (path.toolkit_calls.size() < 35 || path.log_lines.size() != 4 || path.usage_record.empty()) {
        fprintf(stderr,
                "bench_call: the call did not go as planned (%zu toolkit calls, %zu log "
                "lines)\n",
                path.toolkit_calls.size(), path.log_lines.size());
        ok = false;
    }
    if (ok) {
        printf("floor checked against the call path: the same %zu toolkit calls, %zu log lines, "
               "%zu channel variables and usage record\n",
               path.toolkit_calls.size(), path.log_lines.size(), path.variables.size());
    }
    return ok;
}

/*
 * Set-up: the scratch folder, the module loaded, the floor's provider made as the module makes
 * its own.
 */
void write_text(const std::string &path, const char *text) {
    std::ofstream(path) << text;
}

bool set_up() {
    // TMPDIR chooses the file system the usage and log files go to.
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelkor-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    g_dir = pattern;
    write_text(g_dir + "/osp.conf", kOspConf);
    write_text(g_dir + "/routes.xml", kRoutes);
    write_text(g_dir + "/unkept.xml", kUnkeptRoutes);
    g_log_fd =
        open((g_dir + "/module.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_log_fd < 0) {
        perror("log file");
        return false;
    }
    qorix_xml_set_conf_dir(g_dir.c_str());
    std::string error;
    if (qorix_module_load(ZELKOR_BUILD_DIR "/mod", "mod_zelkor", &error) != QORIX_STATUS_SUCCESS) {
        fprintf(stderr, "bench_call: %s\n", error.c_str());
        return false;
    }
    unsigned char none[1];
    OSPTPRIVATEKEY key = {none, 0};
    OSPT_CERT cert = {none, 0};
    OSPT_CERT cacert = {none, 0};
    const OSPT_CERT *cacerts[1] = {&cacert};
    const char *spurls[1] = {"file:routes.xml"};
    int error_number = OSPPProviderNew(1, spurls, nullptr, "localhost", &key, &cert, 1, cacerts, 1,
                                       300, 20, 60, 0, 2, 10000, "", "", &g_floor_provider);
    if (error_number != OSPC_ERR_NO_ERROR) {
        fprintf(stderr, "bench_call: floor provider: error %d\n", error_number);
        return false;
    }
    return true;
}

void tear_down() {
    std::string error;
    OSPPProviderDelete(g_floor_provider, 0);
    qorix_module_unload("mod_zelkor", &error);
    qorix_log_set_sink(nullptr, nullptr);
    close(g_log_fd);
    if (g_append_fd >= 0) {
        close(g_append_fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

/*
 * The benchmarks.
 */
template <void (*Call)()> void run_calls(benchmark::State &state) {
    for (auto _ : state) {
        Call();
    }
    state.SetItemsProcessed(state.iterations());
}

template <LogMode Mode> void log_mode(const benchmark::State &) {
    set_log_mode(Mode);
    // The usage file grows by a record per call: emptied before each run.
    if (truncate(usage_file().c_str(), 0) != 0 && errno != ENOENT) {
        perror("usage file");
        abort();
    }
}

/*
 * What the machine itself allows: work of a call's kind (formatting, copying, allocating) that
 * shares nothing between threads. On a machine whose cores slow down as more of them run, or
 * that other work shares, this falls short of linear too, and the call path cannot do better.
 */
void machine_reference(benchmark::State &state) {
    char text[1024];
    for (auto _ : state) {
        size_t sum = 0;
        for (int i = 0; i < 40; ++i) {
            std::string value(64 + static_cast<size_t>(i), 'x');
            int n = snprintf(text, sizeof(text), "%s: %s '%d' '%s'\n", "osp_log_authrsp",
                             value.c_str(), i, kCallId);
            sum += static_cast<size_t>(n);
            auto *record = static_cast<char *>(malloc(1500));
            memset(record, i, 1500);
            sum += static_cast<unsigned char>(record[i]);
            free(record);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}

/*
 * The kernel's own appends, the floor of the usage file: the call path's usage record (the one
 * the fidelity check wrote) appended by every thread to one file in the scratch folder, one
 * write() each on a descriptor opened with O_APPEND and never synced, as the usage file's
 * records are written, but with nothing of the toolkit's around it (no lock on the file, no
 * group commit, no call). What this machine's kernel itself does for that many threads
 * appending to one file, in the same run as the call path.
 */
void kernel_appends(benchmark::State &state) {
    for (auto _ : state) {
        if (write(g_append_fd, g_record.data(), g_record.size()) !=
            static_cast<ssize_t>(g_record.size())) {
            perror("kernel_appends");
            abort();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["record_bytes"] =
        benchmark::Counter(static_cast<double>(g_record.size()), benchmark::Counter::kAvgThreads);
}

// Emptied before each run, as the usage file is.
void kernel_appends_setup(const benchmark::State &) {
    if (ftruncate(g_append_fd, 0) != 0) {
        perror("kernel_appends");
        abort();
    }
}

bool open_kernel_appends() {
    g_record = last_line_of(usage_file()) + "\n";
    const std::string path = g_dir + "/kernel_appends.jsonl";
    g_append_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_append_fd < 0 || g_record.size() < 2) {
        perror("kernel_appends");
        return false;
    }
    return true;
}

double least(const std::vector<double> &values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

/*
 * The summary: the figures of this run held against their goals.
 */
class GoalReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                least_[run.run_name.str()] = run.GetAdjustedRealTime();
                continue;
            }
            // With repetitions, the median stands for the benchmark; without, its one run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && seen_median_.count(name) != 0) {
                continue;
            }
            if (run.run_type == Run::RT_Aggregate) {
                seen_median_.insert(name);
            }
            Figure &f = figures_[name];
            f.ns_per_call = run.GetAdjustedRealTime();
            auto rate = run.counters.find("items_per_second");
            f.calls_per_second = rate != run.counters.end() ? rate->second.value : 0;
            f.threads = run.threads;
            auto bytes = run.counters.find("record_bytes");
            f.record_bytes = bytes != run.counters.end() ? bytes->second.value : 0;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        FILE *out = stdout;
        fprintf(out, "\nmachine: %u cores\n", std::thread::hardware_concurrency());
        ratio(out, "log lines filtered by level", "call_path/filtered", "floor/filtered");
        ratio(out, "every log line to a file", "call_path/log_file", "floor/log_file");
        double call = scaling(out, "call_path/filtered/threads");
        scaling(out, "floor/filtered/threads");
        scaling(out, "call_path_without_usage_file/threads");
        double machine = scaling(out, "machine/threads");
        if (call > 0 && machine > 0) {
            fprintf(out,
                    "call path scaling against the machine's own at the largest count: %.2f / "
                    "%.2f = %.2f\n",
                    call, machine, call / machine);
        }
        against_kernel(out);
        fprintf(out, "goals: %s\n", met_ ? "all met" : "NOT ALL MET");
    }

  private:
    struct Figure {
        double ns_per_call = 0;
        double calls_per_second = 0;
        int64_t threads = 1;
        double record_bytes = 0;
    };

    // The one-thread benchmark of that name ("NAME/repeats:N/real_time"), or null.
    const std::string *one_thread(const std::string &name) const {
        for (const auto &[key, f] : figures_) {
            if (key.rfind(name + "/", 0) == 0 && key.find("/threads") == std::string::npos) {
                return &key;
            }
        }
        return nullptr;
    }

    // The goal is held against the least disturbed runs; the medians are shown beside them.
    void ratio(FILE *out, const char *what, const char *path, const char *floor) {
        const std::string *p = one_thread(path);
        const std::string *f = one_thread(floor);
        if (p == nullptr || f == nullptr || figures_[*f].ns_per_call == 0) {
            return;
        }
        const double pm = figures_[*p].ns_per_call;
        const double fm = figures_[*f].ns_per_call;
        const double pl = least_.count(*p) != 0 ? least_[*p] : pm;
        const double fl = least_.count(*f) != 0 ? least_[*f] : fm;
        const double r = pl / fl;
        const bool ok = r <= 1.25;
        met_ = met_ && ok;
        fprintf(out,
                "call path / floor, %s: %.0f ns / %.0f ns = %.3f (goal <= 1.25: %s); medians "
                "%.0f ns / %.0f ns = %.3f\n",
                what, pl, fl, r, ok ? "met" : "NOT MET", pm, fm, pm / fm);
    }

    // The call path against the kernel's own appends of its record, at the largest count of
    // threads both ran.
    void against_kernel(FILE *out) {
        const Figure *call = nullptr;
        const Figure *kernel = nullptr;
        for (const auto &[name, f] : figures_) {
            if (name.rfind("call_path/filtered/threads", 0) == 0 &&
                (call == nullptr || f.threads > call->threads)) {
                call = &f;
            }
            if (name.rfind("kernel_appends/threads", 0) == 0 &&
                (kernel == nullptr || f.threads > kernel->threads)) {
                kernel = &f;
            }
        }
        if (call == nullptr || kernel == nullptr || kernel->calls_per_second == 0 ||
            call->threads != kernel->threads) {
            return;
        }
        const double r = call->calls_per_second / kernel->calls_per_second;
        const bool ok = r >= 0.8;
        met_ = met_ && ok;
        fprintf(out,
                "call path against the kernel's appends of its record (%.0f bytes), %" PRId64
                " threads: %.0f calls/s / %.0f records/s = %.2f (goal >= 0.80: %s)\n",
                kernel->record_bytes, call->threads, call->calls_per_second,
                kernel->calls_per_second, r, ok ? "met" : "NOT MET");
    }

    // Prints the scaling of the benchmarks named prefix; returns the fraction of linear at the
    // largest thread count, 0 when there is none.
    double scaling(FILE *out, const std::string &prefix) {
        const Figure *one = nullptr;
        std::vector<const Figure *> all;
        for (const auto &[name, f] : figures_) {
            if (name.rfind(prefix, 0) == 0) {
                all.push_back(&f);
                if (f.threads == 1) {
                    one = &f;
                }
            }
        }
        if (one == nullptr || one->calls_per_second == 0) {
            return 0;
        }
        std::sort(all.begin(), all.end(),
                  [](const Figure *a, const Figure *b) { return a->threads < b->threads; });
        fprintf(out, "%s:", prefix.c_str());
        double last = 0;
        for (const Figure *f : all) {
            last = f->calls_per_second / (static_cast<double>(f->threads) * one->calls_per_second);
            fprintf(out, " %" PRId64 "t %.0f calls/s (%.2f of linear);", f->threads,
                    f->calls_per_second, last);
        }
        // Only the call path is held to the goal; the floor's figures show what the host and
        // the toolkit allow, the call path's without its usage file what that file costs.
        if (prefix == "call_path/filtered/threads") {
            bool ok = last >= 0.8;
            met_ = met_ && ok;
            fprintf(out, " goal >= 0.80 at %" PRId64 " threads: %s", all.back()->threads,
                    ok ? "met" : "NOT MET");
        }
        fprintf(out, "\n");
        return last;
    }

    std::map<std::string, Figure> figures_;
    std::map<std::string, double> least_; // the least real time per call, by benchmark
    std::set<std::string> seen_median_;
    bool met_ = true;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    // A host runs its calls on many threads. Until a process has made its first thread, the C
    // and C++ runtimes skip the atomic steps of mutexes, the allocator and shared pointers; one
    // thread made and gone here keeps the one-thread figures from being taken in that mode,
    // which no host is in, and from changing mode once the first many-thread run has been.
    std::thread([] {}).join();
    if (!set_up()) {
        return 1;
    }
    if (!floor_is_faithful() || !open_kernel_appends()) {
        tear_down();
        return 1;
    }

    // The ratio: one thread, each way, in both log modes. Disturbances from elsewhere only ever
    // add time, so the least disturbed of several runs is the closest to what a call costs.
    const struct {
        const char *name;
        void (*run)(benchmark::State &);
        void (*setup)(const benchmark::State &);
    } ratio[] = {
        {"call_path/filtered", run_calls<call_path_call>, log_mode<LogMode::kFiltered>},
        {"floor/filtered", run_calls<floor_call>, log_mode<LogMode::kFiltered>},
        {"call_path/log_file", run_calls<call_path_call>, log_mode<LogMode::kFile>},
        {"floor/log_file", run_calls<floor_call>, log_mode<LogMode::kFile>},
    };
    for (const auto &r : ratio) {
        benchmark::RegisterBenchmark(r.name, r.run)
            ->Setup(r.setup)
            ->UseRealTime()
            ->Repetitions(10)
            ->ComputeStatistics("min", least);
    }
    // Scaling: 1, 2, 4 and 8 threads, never more than the machine's cores.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    benchmark::internal::Benchmark *scaled[] = {
        benchmark::RegisterBenchmark("call_path/filtered/threads", run_calls<call_path_call>)
            ->Setup(log_mode<LogMode::kFiltered>),
        benchmark::RegisterBenchmark("floor/filtered/threads", run_calls<floor_call>)
            ->Setup(log_mode<LogMode::kFiltered>),
        benchmark::RegisterBenchmark("call_path_without_usage_file/threads",
                                     run_calls<call_path_unkept_call>)
            ->Setup(log_mode<LogMode::kFiltered>),
        benchmark::RegisterBenchmark("machine/threads", machine_reference),
        benchmark::RegisterBenchmark("kernel_appends/threads", kernel_appends)
            ->Setup(kernel_appends_setup),
    };
    for (auto *b : scaled) {
        b->UseRealTime();
        for (unsigned t = 1; t <= 8 && t <= cores; t *= 2) {
            b->Threads(static_cast<int>(t));
        }
    }
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    tear_down();
    return 0;
}
