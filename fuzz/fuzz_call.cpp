// A call whose every part comes from the bytes, through the module as the host runs it: the
// caller profile's texts and times, any of the channel variables the module reads with any
// value, osplookup with any argument, ospnext after bridges that failed with any cause, and the
// reporting state of the inbound leg and, when the call was bridged, of its outbound leg. The
// profile answers from the routing tests' route table, whose routes cover the toolkit's
// answers, failures and every destination attribute.
#include <string>
#include <unistd.h>

#include "channel.h"
#include "fuzz_module.h"
#include "pool.h"
#include "xml_config.h"

namespace {

// What the module reads from a call, and a few names it does not.
const char *const kVariables[] = {"osp_source_device",
                                  "osp_source_nid",
                                  "sip_call_id",
                                  "sip_from_user",
                                  "sip_to_host",
                                  "sip_to_port",
                                  "sip_from_display",
                                  "sip_Remote-Party-ID",
                                  "sip_P-Asserted-Identity",
                                  "sip_h_P-Charge-Info",
                                  "sip_h_Diversion",
                                  "sip_user_agent",
                                  "osp_custom_info_1",
                                  "osp_custom_info_8",
                                  "osp_networkid_userparam",
                                  "osp_networkid_uriparam",
                                  "osp_outstring_userparam",
                                  "osp_outstring_uriparam",
                                  "osp_user_phone",
                                  "osp_outbound_proxy",
                                  "sip_invite_tel_params",
                                  "sip_invite_params",
                                  "sip_local_network_addr",
                                  "sip_hangup_disposition",
                                  "qorix_r_sdp",
                                  "qorix_m_sdp",
                                  "write_codec",
                                  "read_codec",
                                  "rtp_audio_in_media_bytes",
                                  "rtp_audio_in_media_packet_count",
                                  "osp_profile_name",
                                  "osp_transaction_handle",
                                  "osp_transaction_id",
                                  "osp_route_total",
                                  "osp_route_count",
                                  "osp_termination_cause",
                                  "osp_auto_route",
                                  "last_bridge_hangup_cause",
                                  "unrelated"};

// Called numbers of the route table's routes, so that most calls find one.
const char *const kCalled[] = {"4045552000", "1001", "1002", "1003", "1004", "1005", "1006", "1007",
                               "1008",       "1009", "1010", "1011", "1012", "1013", "1014", "1015",
                               "1016",       "1017", "1018", "1019", "1020", "999"};

const char *const kCauses[] = {
    "USER_BUSY", "NO_ANSWER", "NORMAL_CLEARING", "CALL_REJECTED", "UNALLOCATED_NUMBER", "NONE",
    "",          "17",        "NOT_A_CAUSE"};

template <class T, size_t N> const T &pick(zelkor_fuzz::Bytes &in, const T (&list)[N]) {
    return list[in.byte() % N];
}

// A text of up to 255 bytes, NULs left out, or one of the list's.
std::string text(zelkor_fuzz::Bytes &in) {
    size_t n = in.byte();
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(in.byte());
        if (c != '\0') {
            out += c;
        }
    }
    return out;
}

qorix_time_t time_of(zelkor_fuzz::Bytes &in) {
    const uint8_t kind = in.byte();
    if (kind < 32) {
        return 0;
    }
    qorix_time_t t = 1767225600LL * 1000000 + static_cast<qorix_time_t>(in.byte()) * 1000000;
    return kind < 64 ? -t : t; // now and then a time before the epoch's start
}

void set_times(zelkor_fuzz::Bytes &in, qorix_channel_timetable_t *times) {
    if (times != nullptr) {
        times->created = time_of(in);
        times->progress = time_of(in);
        times->answered = time_of(in);
        times->hungup = time_of(in);
    }
}

void set_variables(zelkor_fuzz::Bytes &in, qorix_channel_t *channel) {
    for (unsigned n = in.byte() % 16; n > 0; --n) {
        const char *name = pick(in, kVariables);
        std::string value = text(in);
        qorix_channel_set_variable_var_check(channel, name, value.c_str(), QORIX_FALSE);
    }
}

const std::string &usage_file() {
    static const std::string path = zelkor_fuzz::scratch_dir() + "/routes.usage.jsonl";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelkor_fuzz::quiet_log();
    const std::string dir = zelkor_fuzz::scratch_dir();
    for (const char *name : {"osp.conf", "routes.xml"}) {
        std::error_code error;
        std::filesystem::copy_file(std::string(ZELKOR_ROUTING_FIXTURES "/") + name,
                                   dir + "/" + name, error);
        if (error) {
            fprintf(stderr, "fuzz_call: %s: %s\n", name, error.message().c_str());
            abort();
        }
    }
    qorix_xml_set_conf_dir(dir.c_str());
    memset(&osp_global, 0, sizeof(osp_global));
    osp_keys = osp_keys_t{};
    osp_profiles = nullptr;
    if (osp_load_config(qorix_pool_create()) != QORIX_STATUS_SUCCESS) {
        fprintf(stderr, "fuzz_call: the routing tests' configuration did not load\n");
        abort();
    }
    osp_init_osptk();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zelkor_fuzz::Bytes in(data, size);
    zelkor_fuzz::module_traces((in.byte() & 1) != 0);
    // A usage record per call: the file is emptied now and then, as a rotation would.
    static unsigned calls = 0;
    if (++calls % 512 == 0 && truncate(usage_file().c_str(), 0) != 0 && errno != ENOENT) {
        abort();
    }

    qorix_core_session_t *session = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(session);
    const std::string addr = text(in);
    const std::string calling = text(in);
    const uint8_t called_kind = in.byte();
    const std::string called =
        called_kind < 200 ? kCalled[called_kind % std::size(kCalled)] : text(in);
    qorix_caller_profile_t *caller = qorix_caller_profile_new(session, addr.c_str(), "mod_lirrel",
                                                              calling.c_str(), called.c_str());
    qorix_channel_set_caller_profile(channel, caller);
    set_times(in, caller->times);
    set_variables(in, channel);

    const uint8_t arg_kind = in.byte();
    const std::string arg = arg_kind < 128 ? "default" : arg_kind < 160 ? "" : text(in);
    osp_lookup_function(session, arg.c_str());
    for (unsigned next = in.byte() % 4; next > 0; --next) {
        qorix_channel_set_variable_var_check(channel, "last_bridge_hangup_cause", pick(in, kCauses),
                                             QORIX_FALSE);
        set_variables(in, channel);
        osp_next_function(session, "");
    }

    qorix_core_session_t *out = nullptr;
    if ((in.byte() & 1) != 0) {
        out = qorix_core_session_create(QORIX_CALL_DIRECTION_OUTBOUND, "out");
        qorix_caller_profile_t *callee =
            qorix_caller_profile_new(out, nullptr, "mod_quastor", calling.c_str(), called.c_str());
        qorix_channel_set_caller_profile(qorix_core_session_get_channel(out), callee);
        qorix_channel_set_originatee_caller_profile(channel, callee);
        set_times(in, callee->times);
        set_variables(in, qorix_core_session_get_channel(out));
    }
    qorix_channel_set_cause_q850(channel, static_cast<qorix_call_cause_t>(in.byte()));
    set_variables(in, channel);
    osp_on_reporting(session);
    if (out != nullptr) {
        osp_on_reporting(out);
        qorix_core_session_destroy(out);
    }
    qorix_core_session_destroy(session);
    return 0;
}
