/*
 * mod_zelkor: routes calls through OSP servers and reports their usage. The records shared by
 * the module's subsystems (frame, routing, usage reporting) and their functions.
 */
#ifndef MOD_ZELKOR_H
#define MOD_ZELKOR_H

#include <atomic>
#include <cstdint>

#include "osp_log.h"
#include "platform/osptk.h"
#include "platform/qorix.h"

/* Every text buffer inside a record. */
#define OSP_SIZE_NORSTR 512
/* Service points one profile can hold. */
#define OSP_MAX_SPNUMBER 8
/* Capacity of each decoded key-material buffer: DER of RSA keys up to 4096 bits (about 2.4 KB),
 * EC keys, and certificates of a few kilobytes. A text that decodes to more is refused. */
#define OSP_SIZE_KEYSTR 8192

#define OSP_DEF_PROFILE "default"

/* The host endpoint through which destinations of one signalling protocol are reached. */
typedef struct osp_endpoint {
    const char *module;
    const char *profile;
} osp_endpoint_t;

/* The module-wide settings. */
typedef struct osp_global {
    qorix_bool_t debug;
    qorix_log_level_t loglevel;
    qorix_bool_t hardware;
    /* collapse-repeats: the call path's lines collapse when they repeat (osp_log.h) */
    qorix_bool_t collapse;
    /* indexed by OSPE_PROTOCOL_NAME */
    osp_endpoint_t endpoint[OSPC_PROTNAME_NUMBER];
    OSPE_PROTOCOL_NAME protocol;
    /* availability flag; read and written only through osp_is_shutdown/osp_set_shutdown */
    qorix_bool_t shutdown;
    qorix_memory_pool_t *pool;
} osp_global_t;

/* Provider key material, the same for every profile: Base64 text of DER data, "" when not
 * configured. Secrets: never logged or shown. */
typedef struct osp_keys {
    const char *privatekey;
    const char *localcert;
    const char *cacert;
} osp_keys_t;

typedef enum {
    OSP_MODE_DIRECT = 0,
    OSP_MODE_INDIRECT = 1,
} osp_workmode_t;

typedef enum {
    OSP_SRV_VOICE = 0,
    OSP_SRV_NPQUERY = 1,
    OSP_SRV_CNAMQUERY = 2,
} osp_srvtype_t;

/* One configured profile. */
typedef struct osp_profile {
    const char *name;
    int spnumber;
    const char *spurl[OSP_MAX_SPNUMBER];
    const char *deviceip;
    int lifetime;
    int maxconnect;
    int persistence;
    int retrydelay;
    int retrylimit;
    int timeout;
    osp_workmode_t workmode;
    osp_srvtype_t srvtype;
    int maxdest;
    OSPTPROVHANDLE provider;
    struct osp_profile *next;
} osp_profile_t;

extern osp_global_t osp_global;
extern osp_keys_t osp_keys;
extern osp_profile_t *osp_profiles;

/*
 * The osp.conf settings, one row each: the `settings` params and the params of a profile. A row
 * drives the reading of its param, its default, its bounds, its `osp status` line and what
 * `osp check` makes of it. Names are tested in table order.
 */
struct osp_setting_t;
/* Reads one param; false only when a pool copy failed. */
using osp_setting_handler_t = bool (*)(const osp_setting_t &setting, qorix_xml_t param,
                                       qorix_memory_pool_t *pool);
using osp_setting_reset_t = void (*)(const osp_setting_t &setting);
using osp_setting_show_t = void (*)(const osp_setting_t &setting, qorix_stream_handle_t *stream);

struct osp_setting_t {
    const char *name;
    osp_setting_handler_t handle;
    osp_setting_reset_t reset; /* sets the default before the document is read; nullptr: zero */
    osp_setting_show_t show;   /* writes its status line; nullptr: not shown */
    int shown_at;              /* the place of that line among the settings' lines, from 1 */
    int def;                   /* truth, level and protocol settings: the default */
    qorix_bool_t osp_global_t::*flag; /* truth settings */
    int entry;                        /* endpoint settings: index into osp_global.endpoint */
    const char *label;                /* endpoint settings: name in messages */
    const char *trace;                /* endpoint settings: trace label */
    const char *osp_keys_t::*secret;  /* key material: never shown */
    const char *const *attrs;         /* the attributes it reads, NULL-ended: `osp check` warns
                                         of any other */
};

/* The attributes of a param that takes a value, NULL-ended. */
extern const char *const osp_value_attrs[];

extern const osp_setting_t osp_settings[];
extern const size_t osp_setting_count;
/* The row of a `settings` param, or NULL. */
const osp_setting_t *osp_find_setting(const char *name);

struct osp_param_t;
/* Reads one param of a profile; false only when a pool copy failed. */
using osp_param_handler_t = bool (*)(const osp_param_t &param, osp_profile_t *profile,
                                     const char *value, qorix_memory_pool_t *pool);
using osp_param_show_t = void (*)(const osp_param_t &param, const osp_profile_t *profile,
                                  qorix_stream_handle_t *stream);

struct osp_param_t {
    const char *name;
    osp_param_handler_t handle;
    osp_param_show_t show;     /* writes its status lines */
    int osp_profile_t::*field; /* number parameters */
    int def;                   /* number parameters: the value of a profile that does not set it */
    bool ranged;               /* number parameters: a value outside min..max is refused */
    int min;
    int max;
    const char *if_negative; /* number parameters taken below 0: what that does, which
                                `osp check` warns of; nullptr when nothing is warned */
};

extern const osp_param_t osp_params[];
extern const size_t osp_param_count;

/* The availability flag is read by call threads while the unloading thread sets it. Sequentially
 * consistent, as is the count of calls below: a call either sees the flag or is seen by the
 * shutdown that set it. */
inline bool osp_is_shutdown() {
    return std::atomic_ref<qorix_bool_t>(osp_global.shutdown).load(std::memory_order_seq_cst) != 0;
}
inline void osp_set_shutdown() {
    std::atomic_ref<qorix_bool_t>(osp_global.shutdown).store(QORIX_TRUE, std::memory_order_seq_cst);
}

/* Calls inside an entry point (the applications and the reporting state). Shutdown waits for the
 * admitted ones before it deletes the toolkit objects they use, so a call admitted finishes its
 * step whole. One counter: spreading it over per-thread slots bought nothing measurable
 * (bench/RESULTS.md). */
extern std::atomic<int> osp_calls;
void osp_wait_for_calls();

/* One call into an entry point, admitted unless shutdown has begun. */
class osp_call_t {
  public:
    osp_call_t() noexcept : admitted_(enter()) {}
    ~osp_call_t() {
        if (admitted_) {
            leave();
        }
    }
    osp_call_t(const osp_call_t &) = delete;
    osp_call_t &operator=(const osp_call_t &) = delete;
    bool admitted() const { return admitted_; }

  private:
    static bool enter() noexcept {
        osp_calls.fetch_add(1, std::memory_order_seq_cst);
        if (osp_is_shutdown()) {
            leave();
            return false;
        }
        return true;
    }
    static void leave() noexcept { osp_calls.fetch_sub(1, std::memory_order_release); }
    bool admitted_;
};

/* A profile's provider handle as the status command reads it: shutdown clears it meanwhile. */
inline OSPTPROVHANDLE osp_provider_of(const osp_profile_t *profile) {
    return std::atomic_ref<OSPTPROVHANDLE>(const_cast<osp_profile_t *>(profile)->provider)
        .load(std::memory_order_relaxed);
}

/* Failures and summary lines are logged whatever the settings say. */
#define OSP_LOG(level, ...) qorix_log_printf(QORIX_CHANNEL_LOG, (level), __VA_ARGS__)
/* A line of the call path: as OSP_LOG, unless collapse-repeats is on, when a line that repeats
 * (the same call site and kind, whatever the call's own values) is said at most once a window,
 * with the count held back (osp_log.h). Off, it costs the one branch. */
#define OSP_LOG_CALL(level, kind, ...)                                                             \
    do {                                                                                           \
        if (osp_global.collapse) {                                                                 \
            osp_log_collapsed(__FILE__, __LINE__, (kind), (level), __VA_ARGS__);                   \
        } else {                                                                                   \
            OSP_LOG((level), __VA_ARGS__);                                                         \
        }                                                                                          \
    } while (0)
/* Traces are written only while debug-info is on, at the configured level. */
#define OSP_TRACE(...)                                                                             \
    do {                                                                                           \
        if (osp_global.debug) {                                                                    \
            qorix_log_printf(QORIX_CHANNEL_LOG, osp_global.loglevel, __VA_ARGS__);                 \
        }                                                                                          \
    } while (0)
#define OSP_TRACE_STEP(name, step) OSP_TRACE("%s: %s\n", (name), (step))
#define OSP_TRACE_START(name) OSP_TRACE_STEP(name, "Start")
#define OSP_TRACE_END(name) OSP_TRACE_STEP(name, "End")

/* An absent text prints as the empty text. */
inline const char *osp_str(const char *text) {
    return text != nullptr ? text : "";
}
inline bool osp_empty(const char *text) {
    return text == nullptr || *text == '\0';
}

/* A channel variable as the host's copy, which lives as long as the call, or NULL. */
inline const char *osp_get_variable(qorix_channel_t *channel, const char *name) {
    return qorix_channel_get_variable_dup(channel, name, QORIX_TRUE, -1);
}

/* Frame. */
extern "C" {
QORIX_API extern qorix_loadable_module_function_table_t mod_zelkor_module_interface;
qorix_status_t mod_zelkor_load(qorix_loadable_module_interface_t **module_interface,
                               qorix_memory_pool_t *pool) noexcept;
qorix_status_t mod_zelkor_shutdown(void) noexcept;
qorix_status_t osp_cli_function(const char *cmd, qorix_core_session_t *session,
                                qorix_stream_handle_t *stream) noexcept;
}
qorix_status_t osp_load_config(qorix_memory_pool_t *pool);
/* The configuration check: every problem found in the configuration and by the toolkit's check
 * of each provider (with probe, a connection to each server) is one warning line; returns their
 * number. `osp check [probe]` runs it and replies with one line (osp_check_command; rest is the
 * text after "check", or NULL). */
int osp_check_config(bool probe);
/* The warnings and errors the host logged so far (the module's and the toolkit's lines among
 * them), and how many of them came while the module loaded, which the check counts too. */
unsigned long osp_problems_logged();
extern unsigned long osp_load_problems;
void osp_check_command(qorix_stream_handle_t *stream, const char *rest);
qorix_status_t osp_find_profile(const char *name, osp_profile_t **profile);
void osp_init_osptk();
void osp_cleanup_osptk();

/* A word of the configuration and the value it stands for. */
struct osp_word_t {
    const char *word;
    int value;
};

/* The protocols a profile can route to, by their words ("sip", "h323", "iax", "skype"), in the
 * order the status command lists their endpoints. */
extern const osp_word_t osp_protocol_words[4];

/* The word of a service type: "voice", "npquery" or "cnamquery". */
const char *osp_srvtype_word(osp_srvtype_t srvtype);

/* The leading decimal integer of a text (leading blanks and a sign allowed, the rest ignored).
 * A text that does not start with a number, or whose number does not fit an int, is refused. */
bool osp_parse_int(const char *text, int *value);

/* Where the password of a URL's user information lies: false when there is none. */
bool osp_find_password(const char *url, size_t *start, size_t *length);

/* The console's "osp health", "osp metrics", "osp drain URL" and "osp undrain URL" (word and the
 * rest of the command): false for any other word, with nothing written. */
bool osp_observe_command(const char *word, const char *rest, qorix_stream_handle_t *stream);

/* The OSP state of one call and of its current destination, rebuilt from channel variables
 * between application runs. osp_reset_results sets it field by field: a field added here is
 * added there. */
typedef struct osp_results {
    const char *profile; /* not owned */
    OSPTTRANHANDLE transaction;
    uint64_t transid;
    uint32_t total;
    uint32_t count; /* 1-based position of the destination in use; 0 before the first */
    uint32_t timelimit;
    char calling[OSP_SIZE_NORSTR];
    char called[OSP_SIZE_NORSTR];
    char dest[OSP_SIZE_NORSTR]; /* host form */
    char destnid[OSP_SIZE_NORSTR];
    char nprn[OSP_SIZE_NORSTR];
    char npcic[OSP_SIZE_NORSTR];
    int npdi;
    char opname[OSPC_OPNAME_NUMBER][OSP_SIZE_NORSTR];
    char cnam[OSP_SIZE_NORSTR];
    OSPE_PROTOCOL_NAME protocol;
    qorix_bool_t supported;
    qorix_call_cause_t cause;
} osp_results_t;

/* What an authorisation request says about the inbound call. Texts are host copies and may be
 * absent; buffers are always terminated. */
typedef struct osp_inbound {
    const char *actsrc;
    const char *srcdev;
    const char *srcnid;
    OSPE_PROTOCOL_NAME protocol;
    const char *callid;
    char calling[OSP_SIZE_NORSTR];
    char called[OSP_SIZE_NORSTR];
    char nprn[OSP_SIZE_NORSTR];
    char npcic[OSP_SIZE_NORSTR];
    int npdi;
    const char *tohost;
    const char *toport;
    const char *fromdisplay;
    char rpiduser[OSP_SIZE_NORSTR];
    char paiuser[OSP_SIZE_NORSTR];
    char pciuser[OSP_SIZE_NORSTR];
    char divuser[OSP_SIZE_NORSTR];
    char divhost[OSP_SIZE_NORSTR];
    const char *useragent;
    const char *cinfo[8];
} osp_inbound_t;

/* Route-building options of one call, read from channel variables set by the dialplan. */
typedef struct osp_outbound {
    const char *dniduserparam;
    const char *dniduriparam;
    const char *outuserparam;
    const char *outuriparam;
    qorix_bool_t userphone;
    const char *outproxy;
} osp_outbound_t;

/* A route: the variable block and the endpoint text, each at most 511 characters. */
#define OSP_SIZE_ROUSTR 1024

/* Routing. */
extern "C" {
void osp_lookup_function(qorix_core_session_t *session, const char *data) noexcept;
void osp_next_function(qorix_core_session_t *session, const char *data) noexcept;
}
OSPE_PROTOCOL_NAME osp_get_protocol(const char *module);
const char *osp_get_protocolname(OSPE_PROTOCOL_NAME protocol);
void osp_parse_userinfo(const char *userinfo, char *user, qorix_size_t usersize, char *rn,
                        qorix_size_t rnsize, char *cic, qorix_size_t cicsize, int *npdi);
void osp_parse_header_user(const char *header, char *user, qorix_size_t usersize);
void osp_parse_header_host(const char *header, char *host, qorix_size_t hostsize);
void osp_convert_inout(const char *src, char *dest, int destsize);
void osp_convert_outin(const char *src, char *dest, int destsize);
void osp_reset_results(osp_results_t *results);
qorix_status_t osp_get_transaction(qorix_channel_t *channel, qorix_bool_t aleg,
                                   osp_results_t *results);
void osp_get_inbound(qorix_channel_t *channel, osp_inbound_t *inbound);
void osp_log_authreq(const osp_profile_t *profile, const osp_inbound_t *inbound);
qorix_status_t osp_request_auth(const osp_profile_t *profile, const osp_inbound_t *inbound,
                                osp_results_t *results);
qorix_status_t osp_get_first(osp_results_t *results);
qorix_status_t osp_get_next(osp_results_t *results);
qorix_status_t osp_check_destination(osp_results_t *results);
void osp_log_authrsp(const osp_results_t *results);
void osp_get_outbound(qorix_channel_t *channel, osp_outbound_t *outbound);
void osp_build_eachparam(const osp_results_t *results, const osp_outbound_t *outbound, char *buffer,
                         qorix_size_t bufsize);
void osp_build_endpoint(const osp_results_t *results, const osp_outbound_t *outbound, char *buffer,
                        qorix_size_t bufsize);
void osp_create_route(const osp_outbound_t *outbound, const osp_results_t *results, char *buffer,
                      qorix_size_t bufsize);
void osp_do_lookup(qorix_channel_t *channel, const char *profilename);
void osp_export_lookup(qorix_channel_t *channel, qorix_status_t status,
                       const osp_results_t *results, const osp_outbound_t *outbound);
void osp_do_next(qorix_channel_t *channel);
void osp_export_next(qorix_channel_t *channel, qorix_status_t status, const osp_results_t *results,
                     const osp_outbound_t *outbound);

/* The facts of an ended inbound call that its usage report carries. */
typedef struct osp_usage {
    OSPE_RELEASE release;
    qorix_call_cause_t cause;
    qorix_time_t start;
    qorix_time_t alert;
    qorix_time_t connect;
    qorix_time_t end;
    qorix_time_t duration;
    qorix_time_t pdd;
    qorix_time_t pstart;
    qorix_time_t ppdd;
    const char *localip; /* host copies, not owned */
    char srcmediaip[OSP_SIZE_NORSTR];
    char destmediaip[OSP_SIZE_NORSTR];
    const char *srccodec;
    const char *destcodec;
    int rtpsrcrepoctets;
    int rtpsrcreppackets;
} osp_usage_t;

/* Usage reporting. */
extern "C" {
qorix_status_t osp_on_reporting(qorix_core_session_t *session) noexcept;
}
void osp_get_usage(qorix_channel_t *channel, const qorix_caller_profile_t *originator,
                   const qorix_caller_profile_t *originatee, osp_usage_t *usage);
void osp_get_mediaip(const char *sdp, char *ip, qorix_size_t ipsize);
qorix_status_t osp_do_report(qorix_channel_t *channel, const qorix_caller_profile_t *originator,
                             const qorix_caller_profile_t *originatee);
void osp_log_usageind(const osp_results_t *results, const osp_usage_t *usage);
qorix_status_t osp_report_usage(const osp_results_t *results, const osp_usage_t *usage);

#endif
