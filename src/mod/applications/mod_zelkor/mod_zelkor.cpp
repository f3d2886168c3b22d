/*
 * The module frame: the exported table, load and shutdown, the configuration document
 * "osp.conf", the toolkit providers and the status command.
 */
#include "mod_zelkor.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

// The toolkit's extension that ends its exchanges in flight; weak, so that the module loads
// with a toolkit that lacks it.
extern "C" __attribute__((weak)) void osptk_abandon_exchanges(void);

osp_global_t osp_global;
osp_keys_t osp_keys;
osp_profile_t *osp_profiles;
std::atomic<int> osp_calls{0};

/* A poll: shutdown is rare, and a call then pays only its increment and decrement. A call admitted
 * before the flag was set is counted; one that counts itself later sees the flag. */
void osp_wait_for_calls() {
    while (osp_calls.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

const osp_word_t osp_protocol_words[4] = {
    {"sip", OSPC_PROTNAME_SIP},
    {"h323", OSPC_PROTNAME_Q931},
    {"iax", OSPC_PROTNAME_IAX},
    {"skype", OSPC_PROTNAME_SKYPE},
};

bool osp_parse_int(const char *text, int *value) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

namespace {

const osp_word_t osp_srvtype_words[] = {
    {"voice", OSP_SRV_VOICE},
    {"npquery", OSP_SRV_NPQUERY},
    {"cnamquery", OSP_SRV_CNAMQUERY},
};

} // namespace

const char *osp_srvtype_word(osp_srvtype_t srvtype) {
    for (const auto &w : osp_srvtype_words) {
        if (w.value == srvtype) {
            return w.word;
        }
    }
    return "voice";
}

namespace {

const char modname[] = "mod_zelkor";

qorix_state_handler_table_t osp_handlers = {
    .on_init = nullptr,
    .on_routing = nullptr,
    .on_execute = nullptr,
    .on_hangup = nullptr,
    .on_exchange_media = nullptr,
    .on_soft_execute = nullptr,
    .on_consume_media = nullptr,
    .on_hibernate = nullptr,
    .on_reset = nullptr,
    .on_park = nullptr,
    .on_reporting = osp_on_reporting,
    .on_destroy = nullptr,
    .flags = 0,
};

const osp_word_t osp_level_words[] = {
    {"console", QORIX_LOG_CONSOLE}, {"alert", QORIX_LOG_ALERT},     {"crit", QORIX_LOG_CRIT},
    {"error", QORIX_LOG_ERROR},     {"warning", QORIX_LOG_WARNING}, {"notice", QORIX_LOG_NOTICE},
    {"info", QORIX_LOG_INFO},       {"debug", QORIX_LOG_DEBUG},
};

template <size_t N>
const osp_word_t *osp_find_word(const osp_word_t (&words)[N], const char *word) {
    for (const auto &w : words) {
        if (strcasecmp(w.word, word) == 0) {
            return &w;
        }
    }
    return nullptr;
}

} // namespace

/* Where the password of a URL's user information lies ("scheme://user:password@host..."): false
 * when there is none. Shown and logged as "***"; the toolkit alone gets the URL as it is. */
bool osp_find_password(const char *url, size_t *start, size_t *length) {
    const char *scheme = strstr(url, "://");
    if (scheme == nullptr) {
        return false;
    }
    const char *authority = scheme + 3;
    const char *end = authority + strcspn(authority, "/?#");
    const char *colon = nullptr;
    const char *at = nullptr;
    for (const char *p = authority; p < end; p++) {
        if (*p == '@') {
            at = p;
        } else if (*p == ':' && colon == nullptr) {
            colon = p;
        }
    }
    // The user information ends at the last '@'; its first ':' starts the password.
    if (at == nullptr || colon == nullptr || colon > at) {
        return false;
    }
    *start = static_cast<size_t>(colon + 1 - url);
    *length = static_cast<size_t>(at - (colon + 1));
    return true;
}

namespace {

/* A URL as status lines and log lines show it, printed with OSP_URL_FORMAT: its text up to the
 * password, "***" in the password's place, and the rest from the '@' on. */
struct osp_shown_url_t {
    int head;
    const char *url;
    const char *tail;
    const char *mask;
};

osp_shown_url_t osp_show_url(const char *url) {
    size_t start = 0, length = 0;
    if (!osp_find_password(url, &start, &length)) {
        return {static_cast<int>(strlen(url)), url, "", ""};
    }
    return {static_cast<int>(start), url, url + start + length, "***"};
}

#define OSP_URL_FORMAT "%.*s%s%s"
#define OSP_URL_ARGS(shown) (shown).head, (shown).url, (shown).mask, (shown).tail

/*
 * The settings: `param` children of `settings`, each read, defaulted and shown by its row of
 * osp_settings (mod_zelkor.h).
 */
const char osp_config_fn[] = "osp_load_config";

/* Labels are right-aligned in 26 columns, as an operator reads a settings list. */
#define OSP_STATUS_LINE "%26s: "

const char *osp_level_name(qorix_log_level_t level) {
    for (const auto &w : osp_level_words) {
        if (w.value == level) {
            return w.word;
        }
    }
    return "debug";
}

const char *osp_onoff(qorix_bool_t flag) {
    return flag ? "enabled" : "disabled";
}

bool osp_set_truth(const osp_setting_t &s, qorix_xml_t param, qorix_memory_pool_t *) {
    const char *value = qorix_xml_attr_soft(param, "value");
    if (!osp_empty(value)) {
        osp_global.*s.flag = qorix_true(value);
    }
    OSP_TRACE("%s: %s: '%d'\n", osp_config_fn, s.name, osp_global.*s.flag);
    return true;
}

bool osp_set_loglevel(const osp_setting_t &s, qorix_xml_t param, qorix_memory_pool_t *) {
    const char *value = qorix_xml_attr_soft(param, "value");
    if (osp_empty(value)) {
        return true;
    }
    if (const osp_word_t *w = osp_find_word(osp_level_words, value)) {
        osp_global.loglevel = static_cast<qorix_log_level_t>(w->value);
    }
    OSP_TRACE("%s: %s: '%d'\n", osp_config_fn, s.name, osp_global.loglevel);
    return true;
}

bool osp_set_protocol(const osp_setting_t &s, qorix_xml_t param, qorix_memory_pool_t *) {
    const char *value = qorix_xml_attr_soft(param, "value");
    if (osp_empty(value)) {
        return true;
    }
    if (const osp_word_t *w = osp_find_word(osp_protocol_words, value)) {
        osp_global.protocol = static_cast<OSPE_PROTOCOL_NAME>(w->value);
    } else {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Unsupported protocol '%s'\n", osp_config_fn, value);
    }
    OSP_TRACE("%s: %s: '%d'\n", osp_config_fn, s.name, osp_global.protocol);
    return true;
}

bool osp_set_endpoint(const osp_setting_t &s, qorix_xml_t param, qorix_memory_pool_t *pool) {
    osp_endpoint_t &endpoint = osp_global.endpoint[s.entry];
    const char *module = qorix_xml_attr_soft(param, "module");
    const char *profile = qorix_xml_attr_soft(param, "profile");
    if (!osp_empty(module)) {
        if ((endpoint.module = qorix_core_strdup(pool, module)) == nullptr) {
            OSP_LOG(QORIX_LOG_CRIT, "%s: Failed to duplicate %s module name\n", osp_config_fn,
                    s.label);
            return false;
        }
    }
    if (!osp_empty(profile)) {
        if ((endpoint.profile = qorix_core_strdup(pool, profile)) == nullptr) {
            OSP_LOG(QORIX_LOG_CRIT, "%s: Failed to duplicate %s profile name\n", osp_config_fn,
                    s.label);
            return false;
        }
    }
    OSP_TRACE("%s: %s: '%s/%s'\n", osp_config_fn, s.trace, osp_str(endpoint.module),
              osp_str(endpoint.profile));
    return true;
}

/* Key material is a secret: only whether it is set, and its length, may be traced. */
bool osp_set_secret(const osp_setting_t &s, qorix_xml_t param, qorix_memory_pool_t *pool) {
    const char *value = qorix_xml_attr_soft(param, "value");
    if (!osp_empty(value)) {
        const char *copy = qorix_core_strdup(pool, value);
        if (copy == nullptr) {
            OSP_LOG(QORIX_LOG_CRIT, "%s: Failed to duplicate %s\n", osp_config_fn, s.name);
            return false;
        }
        osp_keys.*s.secret = copy;
    }
    OSP_TRACE("%s: %s: '%zu characters'\n", osp_config_fn, s.name, strlen(osp_keys.*s.secret));
    return true;
}

void osp_reset_truth(const osp_setting_t &s) {
    osp_global.*s.flag = static_cast<qorix_bool_t>(s.def);
}

void osp_reset_loglevel(const osp_setting_t &s) {
    osp_global.loglevel = static_cast<qorix_log_level_t>(s.def);
}

void osp_reset_protocol(const osp_setting_t &s) {
    osp_global.protocol = static_cast<OSPE_PROTOCOL_NAME>(s.def);
}

void osp_reset_secret(const osp_setting_t &s) {
    osp_keys.*s.secret = "";
}

void osp_show_truth(const osp_setting_t &s, qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%s\n", s.name, osp_onoff(osp_global.*s.flag));
}

void osp_show_loglevel(const osp_setting_t &s, qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%s\n", s.name,
                           osp_level_name(osp_global.loglevel));
}

void osp_show_protocol(const osp_setting_t &s, qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%s\n", s.name,
                           osp_get_protocolname(osp_global.protocol));
}

/* An endpoint dials only with both halves. */
void osp_show_endpoint(const osp_setting_t &s, qorix_stream_handle_t *stream) {
    const osp_endpoint_t &endpoint = osp_global.endpoint[s.entry];
    if (!osp_empty(endpoint.module) && !osp_empty(endpoint.profile)) {
        stream->write_function(stream, OSP_STATUS_LINE "%s/%s\n", s.name, endpoint.module,
                               endpoint.profile);
    } else {
        stream->write_function(stream, OSP_STATUS_LINE "unsupported\n", s.name);
    }
}

} // namespace

const char *const osp_value_attrs[] = {"name", "value", nullptr};

namespace {
const char *const osp_endpoint_attrs[] = {"name", "module", "profile", nullptr};
} // namespace

/* Tested in this order; the status shows them by shown_at, the endpoints in the order of
 * osp_protocol_words. */
const osp_setting_t osp_settings[] = {
    {"debug-info", osp_set_truth, osp_reset_truth, osp_show_truth, 1, QORIX_FALSE,
     &osp_global_t::debug, 0, nullptr, nullptr, nullptr, osp_value_attrs},
    {"log-level", osp_set_loglevel, osp_reset_loglevel, osp_show_loglevel, 2, QORIX_LOG_DEBUG,
     nullptr, 0, nullptr, nullptr, nullptr, osp_value_attrs},
    {"crypto-hardware", osp_set_truth, osp_reset_truth, osp_show_truth, 3, QORIX_FALSE,
     &osp_global_t::hardware, 0, nullptr, nullptr, nullptr, osp_value_attrs},
    /* Not among the status lines: it changes what the log says, not what the module does. */
    {"collapse-repeats", osp_set_truth, osp_reset_truth, nullptr, 0, QORIX_FALSE,
     &osp_global_t::collapse, 0, nullptr, nullptr, nullptr, osp_value_attrs},
    {"default-protocol", osp_set_protocol, osp_reset_protocol, osp_show_protocol, 8,
     OSPC_PROTNAME_SIP, nullptr, 0, nullptr, nullptr, nullptr, osp_value_attrs},
    {"sip", osp_set_endpoint, nullptr, osp_show_endpoint, 4, 0, nullptr, OSPC_PROTNAME_SIP, "SIP",
     "SIP", nullptr, osp_endpoint_attrs},
    {"h323", osp_set_endpoint, nullptr, osp_show_endpoint, 5, 0, nullptr, OSPC_PROTNAME_Q931,
     "H.323", "H.323", nullptr, osp_endpoint_attrs},
    {"iax", osp_set_endpoint, nullptr, osp_show_endpoint, 6, 0, nullptr, OSPC_PROTNAME_IAX, "IAX",
     "IAX", nullptr, osp_endpoint_attrs},
    {"skype", osp_set_endpoint, nullptr, osp_show_endpoint, 7, 0, nullptr, OSPC_PROTNAME_SKYPE,
     "Skype", "SKYPE", nullptr, osp_endpoint_attrs},
    {"private-key", osp_set_secret, osp_reset_secret, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
     &osp_keys_t::privatekey, osp_value_attrs},
    {"local-cert", osp_set_secret, osp_reset_secret, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
     &osp_keys_t::localcert, osp_value_attrs},
    {"ca-cert", osp_set_secret, osp_reset_secret, nullptr, 0, 0, nullptr, 0, nullptr, nullptr,
     &osp_keys_t::cacert, osp_value_attrs},
};
const size_t osp_setting_count = sizeof(osp_settings) / sizeof(osp_settings[0]);

const osp_setting_t *osp_find_setting(const char *name) {
    for (size_t i = 0; i < osp_setting_count; i++) {
        if (strcasecmp(name, osp_settings[i].name) == 0) {
            return &osp_settings[i];
        }
    }
    return nullptr;
}

/*
 * The parameters of a profile, each read, defaulted and shown by its row of osp_params.
 */
namespace {

bool osp_set_spurl(const osp_param_t &p, osp_profile_t *profile, const char *value,
                   qorix_memory_pool_t *pool) {
    const osp_shown_url_t shown = osp_show_url(value);
    if (profile->spnumber >= OSP_MAX_SPNUMBER) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Ignored service point '" OSP_URL_FORMAT "'\n",
                osp_config_fn, OSP_URL_ARGS(shown));
        return true;
    }
    const char *url = qorix_core_strdup(pool, value);
    if (url == nullptr) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", osp_config_fn, "Failed to duplicate service point");
        return false;
    }
    profile->spurl[profile->spnumber] = url;
    OSP_TRACE("%s: %s[%d]: '" OSP_URL_FORMAT "'\n", osp_config_fn, p.name, profile->spnumber,
              OSP_URL_ARGS(shown));
    profile->spnumber++;
    return true;
}

bool osp_set_deviceip(const osp_param_t &p, osp_profile_t *profile, const char *value,
                      qorix_memory_pool_t *pool) {
    const char *deviceip = qorix_core_strdup(pool, value);
    if (deviceip == nullptr) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", osp_config_fn, "Failed to duplicate device IP");
        return false;
    }
    profile->deviceip = deviceip;
    OSP_TRACE("%s: %s: '%s'\n", osp_config_fn, p.name, deviceip);
    return true;
}

bool osp_set_number(const osp_param_t &p, osp_profile_t *profile, const char *value,
                    qorix_memory_pool_t *) {
    int number;
    bool ok = osp_parse_int(value, &number) && (!p.ranged || (number >= p.min && number <= p.max));
    if (ok) {
        profile->*p.field = number;
    } else if (p.ranged) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: %s must be between %d and %d\n", osp_config_fn, p.name,
                p.min, p.max);
    } else {
        OSP_LOG(QORIX_LOG_WARNING, "%s: %s must be a number\n", osp_config_fn, p.name);
    }
    OSP_TRACE("%s: %s: '%d'\n", osp_config_fn, p.name, profile->*p.field);
    return true;
}

bool osp_set_workmode(const osp_param_t &p, osp_profile_t *profile, const char *value,
                      qorix_memory_pool_t *) {
    if (strcasecmp(value, "direct") == 0) {
        profile->workmode = OSP_MODE_DIRECT;
    } else if (strcasecmp(value, "indirect") == 0) {
        profile->workmode = OSP_MODE_INDIRECT;
    } else {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Unknown work mode '%s'\n", osp_config_fn, value);
    }
    OSP_TRACE("%s: %s: '%d'\n", osp_config_fn, p.name, profile->workmode);
    return true;
}

bool osp_set_srvtype(const osp_param_t &p, osp_profile_t *profile, const char *value,
                     qorix_memory_pool_t *) {
    const osp_word_t *w = osp_find_word(osp_srvtype_words, value);
    if (w != nullptr && w->value != OSP_SRV_CNAMQUERY) {
        profile->srvtype = static_cast<osp_srvtype_t>(w->value);
    } else if (w != nullptr) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Unsupported service type '%s'\n", osp_config_fn, value);
    } else {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Unknown service type '%s'\n", osp_config_fn, value);
    }
    OSP_TRACE("%s: %s: '%d'\n", osp_config_fn, p.name, profile->srvtype);
    return true;
}

void osp_show_spurl(const osp_param_t &p, const osp_profile_t *profile,
                    qorix_stream_handle_t *stream) {
    for (int i = 0; i < profile->spnumber; i++) {
        const osp_shown_url_t shown = osp_show_url(profile->spurl[i]);
        stream->write_function(stream, OSP_STATUS_LINE OSP_URL_FORMAT "\n", p.name,
                               OSP_URL_ARGS(shown));
    }
}

void osp_show_deviceip(const osp_param_t &p, const osp_profile_t *profile,
                       qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%s\n", p.name, osp_str(profile->deviceip));
}

void osp_show_number(const osp_param_t &p, const osp_profile_t *profile,
                     qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%d\n", p.name, profile->*p.field);
}

void osp_show_workmode(const osp_param_t &p, const osp_profile_t *profile,
                       qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%s\n", p.name,
                           profile->workmode == OSP_MODE_DIRECT ? "direct" : "indirect");
}

void osp_show_srvtype(const osp_param_t &p, const osp_profile_t *profile,
                      qorix_stream_handle_t *stream) {
    stream->write_function(stream, OSP_STATUS_LINE "%s\n", p.name,
                           osp_srvtype_word(profile->srvtype));
}

} // namespace

/* The status lists a profile's params in this order. The toolkit takes the HTTP ones and checks
 * them again (docs/errors.md, 12040). */
const osp_param_t osp_params[] = {
    {"service-point-url", osp_set_spurl, osp_show_spurl, nullptr, 0, false, 0, 0, nullptr},
    {"device-ip", osp_set_deviceip, osp_show_deviceip, nullptr, 0, false, 0, 0, nullptr},
    {"ssl-lifetime", osp_set_number, osp_show_number, &osp_profile_t::lifetime, 300, false, 0, 0,
     "TLS sessions are never resumed"},
    {"http-max-connections", osp_set_number, osp_show_number, &osp_profile_t::maxconnect, 20, true,
     1, 1000, nullptr},
    {"http-persistence", osp_set_number, osp_show_number, &osp_profile_t::persistence, 60, false, 0,
     0, "no connection is kept for the next message"},
    {"http-retry-delay", osp_set_number, osp_show_number, &osp_profile_t::retrydelay, 0, true, 0,
     10, nullptr},
    {"http-retry-limit", osp_set_number, osp_show_number, &osp_profile_t::retrylimit, 2, true, 0,
     100, nullptr},
    {"http-timeout", osp_set_number, osp_show_number, &osp_profile_t::timeout, 10000, true, 200,
     60000, nullptr},
    {"work-mode", osp_set_workmode, osp_show_workmode, nullptr, 0, false, 0, 0, nullptr},
    {"service-type", osp_set_srvtype, osp_show_srvtype, nullptr, 0, false, 0, 0, nullptr},
    {"max-destinations", osp_set_number, osp_show_number, &osp_profile_t::maxdest, 12, true, 1, 12,
     nullptr},
};
const size_t osp_param_count = sizeof(osp_params) / sizeof(osp_params[0]);

namespace {

/* Reads one `settings` param; false when a pool copy failed. */
bool osp_load_setting(qorix_xml_t param, qorix_memory_pool_t *pool) {
    const char *name = qorix_xml_attr_soft(param, "name");
    if (osp_empty(name)) {
        return true;
    }
    if (const osp_setting_t *s = osp_find_setting(name)) {
        return s->handle(*s, param, pool);
    }
    OSP_LOG(QORIX_LOG_WARNING, "%s: Unknown parameter '%s'\n", osp_config_fn, name);
    return true;
}

/* Reads one `profile` element into the list; QORIX_STATUS_MEMERR stops the reading. */
qorix_status_t osp_load_profile(qorix_xml_t xprofile, qorix_memory_pool_t *pool) {
    const char *name = qorix_xml_attr_soft(xprofile, "name");
    if (osp_empty(name)) {
        name = OSP_DEF_PROFILE;
    }
    OSP_TRACE("%s: Parsing profile '%s'\n", osp_config_fn, name);

    if (osp_find_profile(name, nullptr) == QORIX_STATUS_SUCCESS) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Ignored duplicate profile '%s'\n", osp_config_fn, name);
        return QORIX_STATUS_SUCCESS;
    }

    auto *profile = static_cast<osp_profile_t *>(qorix_core_alloc(pool, sizeof(osp_profile_t)));
    if (profile == nullptr) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", osp_config_fn, "Failed to allocate profile");
        return QORIX_STATUS_MEMERR;
    }
    if ((profile->name = qorix_core_strdup(pool, name)) == nullptr) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", osp_config_fn, "Failed to duplicate profile name");
        return QORIX_STATUS_MEMERR;
    }
    for (size_t i = 0; i < osp_param_count; i++) {
        if (osp_params[i].field != nullptr) {
            profile->*osp_params[i].field = osp_params[i].def;
        }
    }
    profile->provider = OSPC_INVALID_HANDLE;

    for (qorix_xml_t param = qorix_xml_child(xprofile, "param"); param != nullptr;
         param = param->next) {
        const char *pname = qorix_xml_attr_soft(param, "name");
        const char *value = qorix_xml_attr_soft(param, "value");
        if (osp_empty(pname) || osp_empty(value)) {
            continue;
        }
        const osp_param_t *match = nullptr;
        for (size_t i = 0; i < osp_param_count && match == nullptr; i++) {
            if (strcasecmp(pname, osp_params[i].name) == 0) {
                match = &osp_params[i];
            }
        }
        if (match == nullptr) {
            OSP_LOG(QORIX_LOG_WARNING, "%s: Unknown parameter '%s'\n", osp_config_fn, pname);
        } else if (!match->handle(*match, profile, value, pool)) {
            return QORIX_STATUS_MEMERR;
        }
    }

    if (profile->spnumber == 0) {
        OSP_LOG(QORIX_LOG_WARNING, "%s: Without service point URI in profile '%s'\n", osp_config_fn,
                name);
        return QORIX_STATUS_SUCCESS;
    }
    profile->next = osp_profiles;
    osp_profiles = profile;
    return QORIX_STATUS_SUCCESS;
}

} // namespace

qorix_status_t osp_load_config(qorix_memory_pool_t *pool) {
    OSP_TRACE_START(osp_config_fn);

    qorix_xml_t xcfg = nullptr;
    qorix_xml_t xml = qorix_xml_open_cfg("osp.conf", &xcfg, nullptr);
    if (xml == nullptr) {
        OSP_LOG(QORIX_LOG_ERROR, "%s: Failed to open OSP module configuration file '%s'\n",
                osp_config_fn, "osp.conf");
        OSP_TRACE_END(osp_config_fn);
        return QORIX_STATUS_FALSE;
    }

    OSP_TRACE_STEP(osp_config_fn, "Parsing settings");
    memset(&osp_global, 0, sizeof(osp_global));
    osp_global.pool = pool;
    for (size_t i = 0; i < osp_setting_count; i++) {
        if (osp_settings[i].reset != nullptr) {
            osp_settings[i].reset(osp_settings[i]);
        }
    }

    qorix_status_t status = QORIX_STATUS_SUCCESS;
    if (qorix_xml_t xsettings = qorix_xml_child(xcfg, "settings")) {
        for (qorix_xml_t param = qorix_xml_child(xsettings, "param"); param != nullptr;
             param = param->next) {
            if (!osp_load_setting(param, pool)) {
                status = QORIX_STATUS_MEMERR;
                break;
            }
        }
    }

    if (status == QORIX_STATUS_SUCCESS) {
        if (qorix_xml_t xprofiles = qorix_xml_child(xcfg, "profiles")) {
            for (qorix_xml_t xprofile = qorix_xml_child(xprofiles, "profile");
                 xprofile != nullptr && status == QORIX_STATUS_SUCCESS; xprofile = xprofile->next) {
                status = osp_load_profile(xprofile, pool);
            }
        }
    }

    qorix_xml_free(xml);
    OSP_TRACE_END(osp_config_fn);
    return status;
}

qorix_status_t osp_find_profile(const char *name, osp_profile_t **profile) {
    OSP_TRACE_START(__func__);
    if (name == nullptr) {
        OSP_TRACE_END(__func__);
        return QORIX_STATUS_FALSE;
    }
    if (profile != nullptr) {
        *profile = nullptr;
    }
    for (osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
        if (strcasecmp(p->name, name) == 0) {
            if (profile != nullptr) {
                *profile = p;
            }
            OSP_TRACE("%s: Found profile '%s'\n", __func__, name);
            OSP_TRACE_END(__func__);
            return QORIX_STATUS_SUCCESS;
        }
    }
    OSP_TRACE("%s: Unable to find profile '%s'\n", __func__, name);
    OSP_TRACE_END(__func__);
    return QORIX_STATUS_FALSE;
}

/* One profile's decoded key material, described as the toolkit takes it. */
namespace {

struct osp_keybufs_t {
    unsigned char privatekey[OSP_SIZE_KEYSTR];
    unsigned char localcert[OSP_SIZE_KEYSTR];
    unsigned char cacert[OSP_SIZE_KEYSTR];
};

/* Decodes one Base64 text; returns the toolkit's error number. */
int osp_decode_key(const char *text, unsigned char *buffer, uint32_t *length) {
    unsigned len = *length;
    int error = OSPPBase64Decode(text, static_cast<unsigned>(strlen(text)), buffer, &len);
    *length = len;
    return error;
}

} // namespace

void osp_init_osptk() {
    OSP_TRACE_START(__func__);

    if (osp_global.hardware) {
        int error = OSPPInit(QORIX_TRUE);
        if (error != OSPC_ERR_NO_ERROR) {
            OSP_LOG(QORIX_LOG_WARNING, "%s: Unable to enable crypto hardware, error '%d'\n",
                    __func__, error);
            osp_global.hardware = QORIX_FALSE;
            OSPPInit(QORIX_FALSE);
        }
    } else {
        OSPPInit(QORIX_FALSE);
    }

    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        osp_keybufs_t buffers;
        OSPTPRIVATEKEY privatekey = {buffers.privatekey, OSP_SIZE_KEYSTR};
        OSPT_CERT localcert = {buffers.localcert, OSP_SIZE_KEYSTR};
        OSPT_CERT cacert = {buffers.cacert, OSP_SIZE_KEYSTR};
        const OSPT_CERT *cacerts[1] = {&cacert};

        int error = osp_decode_key(osp_keys.privatekey, privatekey.PrivateKeyData,
                                   &privatekey.PrivateKeyLength);
        if (error != OSPC_ERR_NO_ERROR) {
            OSP_LOG(QORIX_LOG_WARNING, "%s: Unable to decode private key, error '%d'\n", __func__,
                    error);
            continue;
        }
        error = osp_decode_key(osp_keys.localcert, localcert.CertData, &localcert.CertDataLength);
        if (error != OSPC_ERR_NO_ERROR) {
            OSP_LOG(QORIX_LOG_WARNING, "%s: Unable to decode local cert, error '%d'\n", __func__,
                    error);
            continue;
        }
        error = osp_decode_key(osp_keys.cacert, cacert.CertData, &cacert.CertDataLength);
        if (error != OSPC_ERR_NO_ERROR) {
            OSP_LOG(QORIX_LOG_WARNING, "%s: Unable to decode cacert, error '%d'\n", __func__,
                    error);
            continue;
        }

        error =
            OSPPProviderNew(static_cast<unsigned>(profile->spnumber), profile->spurl, nullptr,
                            "localhost", &privatekey, &localcert, 1, cacerts, 1, profile->lifetime,
                            profile->maxconnect, profile->persistence, profile->retrydelay,
                            profile->retrylimit, profile->timeout, "", "", &profile->provider);
        if (error != OSPC_ERR_NO_ERROR) {
            OSP_LOG(QORIX_LOG_WARNING, "%s: Unable to create provider for profile %s, error '%d'\n",
                    __func__, profile->name, error);
            profile->provider = OSPC_INVALID_HANDLE;
        } else {
            OSP_TRACE("%s: Created provider handle for profile '%s'\n", __func__, profile->name);
        }
    }

    OSP_TRACE_END(__func__);
}

void osp_cleanup_osptk() {
    OSP_TRACE_START(__func__);
    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        if (profile->provider != OSPC_INVALID_HANDLE) {
            OSPPProviderDelete(profile->provider, 0);
            std::atomic_ref<OSPTPROVHANDLE>(profile->provider)
                .store(OSPC_INVALID_HANDLE, std::memory_order_relaxed);
            OSP_TRACE("%s: Deleted provider handle for profile '%s'\n", __func__, profile->name);
        }
    }
    OSPPCleanup();
    OSP_TRACE_END(__func__);
}

/*
 * The status command.
 */
namespace {

/* The settings' lines in their places (shown_at), then each profile's params in table order. */
void osp_show_status(qorix_stream_handle_t *stream) {
    stream->write_function(stream,
                           "=============== OSP Module Settings & Status ===============\n");
    for (int place = 1;; place++) {
        const osp_setting_t *shown = nullptr;
        for (size_t i = 0; i < osp_setting_count && shown == nullptr; i++) {
            if (osp_settings[i].show != nullptr && osp_settings[i].shown_at == place) {
                shown = &osp_settings[i];
            }
        }
        if (shown == nullptr) {
            break;
        }
        shown->show(*shown, stream);
    }
    stream->write_function(stream, "============== OSP Profile Settings & Status ==============\n");

    for (const osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
        stream->write_function(stream, "Profile: %s\n", p->name);
        for (size_t i = 0; i < osp_param_count; i++) {
            osp_params[i].show(osp_params[i], p, stream);
        }
        stream->write_function(stream, OSP_STATUS_LINE "%s\n", "status",
                               osp_provider_of(p) == OSPC_INVALID_HANDLE ? "disabled" : "enabled");
    }
}

} // namespace

extern "C" qorix_status_t osp_cli_function(const char *cmd, qorix_core_session_t *session,
                                           qorix_stream_handle_t *stream) noexcept {
    OSP_TRACE_START(__func__);

    if (session != nullptr) {
        OSP_LOG(QORIX_LOG_ERROR, "%s: %s\n", __func__,
                "This function cannot be called from the dialplan.");
        OSP_TRACE_END(__func__);
        return QORIX_STATUS_FALSE;
    }
    if (osp_empty(cmd)) {
        stream->write_function(stream, "Usage: osp status\n");
        OSP_TRACE_END(__func__);
        return QORIX_STATUS_SUCCESS;
    }

    char *params = strdup(cmd);
    if (params == nullptr) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", __func__, "Failed to duplicate parameters");
        OSP_TRACE_END(__func__);
        return QORIX_STATUS_MEMERR;
    }
    char *argv[2] = {nullptr, nullptr};
    unsigned int argc = qorix_separate_string(params, ' ', argv, 2);
    if (argc == 0) {
        stream->write_function(stream, "Invalid Input!\n");
    } else if (strcasecmp(argv[0], "check") == 0) {
        osp_check_command(stream, argc > 1 ? argv[1] : nullptr);
    } else if (osp_observe_command(argv[0], argv[1], stream)) {
        // health, metrics, drain, undrain: replied
    } else if (strcasecmp(argv[0], "status") != 0) {
        stream->write_function(stream, "Invalid Syntax!\n");
    } else {
        osp_show_status(stream);
    }
    free(params);

    OSP_TRACE_END(__func__);
    return QORIX_STATUS_SUCCESS;
}

/*
 * Load and shutdown.
 */
namespace {

/* A load that cannot register what the module offers undoes what it made: the providers and the
 * toolkit, and the module's hold on the pool, whose memory the host frees with the failed
 * module. What was registered hangs off the module's name and goes with it. */
qorix_status_t osp_fail_load(const char *what,
                             qorix_loadable_module_interface_t **module_interface) {
    OSP_LOG(QORIX_LOG_CRIT, "%s: Failed to register %s\n", "mod_zelkor_load", what);
    osp_cleanup_osptk();
    osp_profiles = nullptr;
    osp_keys = osp_keys_t{"", "", ""};
    osp_global.pool = nullptr;
    *module_interface = nullptr;
    OSP_TRACE_END("mod_zelkor_load");
    return QORIX_STATUS_MEMERR;
}

void osp_fill_application(qorix_application_interface_t *app, const char *name,
                          qorix_application_function_t function, const char *desc) {
    app->interface_name = name;
    app->application_function = function;
    app->long_desc = desc;
    app->short_desc = desc;
    app->syntax = "";
    app->flags = SAF_SUPPORT_NOMEDIA | SAF_ROUTING_EXEC;
}

} // namespace

extern "C" qorix_status_t mod_zelkor_load(qorix_loadable_module_interface_t **module_interface,
                                          qorix_memory_pool_t *pool) noexcept {
    OSP_TRACE_START(__func__);
    // What the last unload said closed the collapsing of repeated lines: open for this load.
    osp_log_open();

    const unsigned long logged = osp_problems_logged();
    qorix_status_t status = osp_load_config(pool);
    if (status != QORIX_STATUS_SUCCESS) {
        OSP_TRACE_END(__func__);
        return status;
    }

    osp_init_osptk();
    osp_load_problems = osp_problems_logged() - logged;

    // The host's create calls give nothing when it has no memory left.
    *module_interface = qorix_loadable_module_create_module_interface(pool, modname);
    if (*module_interface == nullptr) {
        return osp_fail_load("module interface", module_interface);
    }

    auto *api = static_cast<qorix_api_interface_t *>(
        qorix_loadable_module_create_interface(*module_interface, QORIX_API_INTERFACE));
    if (api == nullptr) {
        return osp_fail_load("command 'osp'", module_interface);
    }
    api->interface_name = "osp";
    api->desc = "OSP";
    api->function = osp_cli_function;
    api->syntax = "status";

    if (qorix_console_set_complete("add osp status") != QORIX_STATUS_SUCCESS) {
        return osp_fail_load("completion 'add osp status'", module_interface);
    }

    auto *app = static_cast<qorix_application_interface_t *>(
        qorix_loadable_module_create_interface(*module_interface, QORIX_APPLICATION_INTERFACE));
    if (app == nullptr) {
        return osp_fail_load("application 'osplookup'", module_interface);
    }
    osp_fill_application(app, "osplookup", osp_lookup_function, "Perform an OSP lookup");

    app = static_cast<qorix_application_interface_t *>(
        qorix_loadable_module_create_interface(*module_interface, QORIX_APPLICATION_INTERFACE));
    if (app == nullptr) {
        return osp_fail_load("application 'ospnext'", module_interface);
    }
    osp_fill_application(app, "ospnext", osp_next_function, "Retrieve next OSP route");

    if (qorix_core_add_state_handler(&osp_handlers) < 0) {
        return osp_fail_load("state handler", module_interface);
    }

    OSP_TRACE_END(__func__);
    return QORIX_STATUS_SUCCESS;
}

extern "C" qorix_status_t mod_zelkor_shutdown(void) noexcept {
    OSP_TRACE_START(__func__);
    osp_set_shutdown();
    // A call waiting for a server would hold the wait below for as long as the retry settings
    // allow (hours at the largest): the toolkit ends such exchanges now, so that each lookup
    // fails and each report is spooled at once. A toolkit without it is waited for.
    if (osptk_abandon_exchanges != nullptr) {
        osptk_abandon_exchanges();
    }
    // Calls admitted before the flag was set still use the providers.
    osp_wait_for_calls();
    // No call says a line any more: what collapse-repeats held back is said now.
    osp_log_say_held();
    osp_cleanup_osptk();
    qorix_core_remove_state_handler(&osp_handlers);
    OSP_TRACE_END(__func__);
    return QORIX_STATUS_SUCCESS;
}

extern "C" {
QORIX_API qorix_loadable_module_function_table_t mod_zelkor_module_interface = {
    QORIX_API_VERSION, mod_zelkor_load, mod_zelkor_shutdown, nullptr, SMODF_NONE};
}
