/*
 * The configuration check (`osp check`, `osp check probe`): what osp.conf holds that the module
 * accepts but that breaks routing or billing later, each found as one warning line, and then the
 * toolkit's check of every provider.
 */
#include "mod_zelkor.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

// The toolkit's check of one provider; weak, so that the module loads with a toolkit that
// lacks it (its check is then left out).
extern "C" __attribute__((weak)) int osptk_check_provider(OSPTPROVHANDLE provider, int probe);

namespace {

const char osp_check_fn[] = "osp_check_config";

/* Every finding is one warning, counted. */
#define OSP_FINDING(count, ...)                                                                    \
    do {                                                                                           \
        OSP_LOG(QORIX_LOG_WARNING, __VA_ARGS__);                                                   \
        ++*(count);                                                                                \
    } while (0)

/* Key material is never shown, not even under a misspelt attribute. */
bool osp_is_secret(const char *name) {
    const osp_setting_t *s = osp_find_setting(name);
    return s != nullptr && s->secret != nullptr;
}

bool osp_in(const char *name, const char *const *names) {
    for (; *names != nullptr; names++) {
        if (strcmp(name, *names) == 0) {
            return true;
        }
    }
    return false;
}

const char *const osp_profile_attrs[] = {"name", nullptr};

/* Attributes of an element that the module does not read: a misspelt one leaves its setting
 * silently unset. `where` names the element in the line, which says what it takes ("name,
 * module and profile"). */
void osp_check_attrs(qorix_xml_t xml, const char *where, const char *name, const char *const *known,
                     int *count) {
    char takes[128] = "";
    for (size_t n = 0; known[n] != nullptr; n++) {
        const size_t used = strlen(takes);
        qorix_snprintf(takes + used, sizeof takes - used, "%s%s",
                       n == 0 ? "" : (known[n + 1] == nullptr ? " and " : ", "), known[n]);
    }
    for (int i = 0; const char *attr = qorix_xml_attr_name(xml, i); i++) {
        if (osp_in(attr, known)) {
            continue;
        }
        if (osp_is_secret(name)) {
            OSP_FINDING(count, "%s: %s '%s' (line %d): attribute '%s' is ignored: it takes %s\n",
                        osp_check_fn, where, name, xml->line, attr, takes);
        } else {
            OSP_FINDING(
                count, "%s: %s '%s' (line %d): attribute %s=\"%s\" is ignored: it takes %s\n",
                osp_check_fn, where, name, xml->line, attr, qorix_xml_attr_soft(xml, attr), takes);
        }
    }
}

/* The document again, for what reading it left behind: attributes nobody read, and whether a
 * file holding key material is readable by others. */
void osp_check_document(int *count) {
    qorix_xml_t xcfg = nullptr;
    qorix_xml_t xml = qorix_xml_open_cfg("osp.conf", &xcfg, nullptr);
    if (xml == nullptr) {
        OSP_FINDING(count, "%s: Failed to open OSP module configuration file '%s'\n", osp_check_fn,
                    "osp.conf");
        return;
    }
    if (qorix_xml_t xsettings = qorix_xml_child(xcfg, "settings")) {
        for (qorix_xml_t param = qorix_xml_child(xsettings, "param"); param != nullptr;
             param = param->next) {
            const char *name = qorix_xml_attr_soft(param, "name");
            const osp_setting_t *s = osp_find_setting(name);
            osp_check_attrs(param, "param", name, s != nullptr ? s->attrs : osp_value_attrs, count);
        }
    }
    if (qorix_xml_t xprofiles = qorix_xml_child(xcfg, "profiles")) {
        for (qorix_xml_t xprofile = qorix_xml_child(xprofiles, "profile"); xprofile != nullptr;
             xprofile = xprofile->next) {
            const char *pname = qorix_xml_attr_soft(xprofile, "name");
            osp_check_attrs(xprofile, "profile", osp_empty(pname) ? OSP_DEF_PROFILE : pname,
                            osp_profile_attrs, count);
            for (qorix_xml_t param = qorix_xml_child(xprofile, "param"); param != nullptr;
                 param = param->next) {
                osp_check_attrs(param, "param", qorix_xml_attr_soft(param, "name"), osp_value_attrs,
                                count);
            }
        }
    }

    // The names of the key material set, in table order: "private-key, ca-cert".
    char names[128] = "";
    for (size_t i = 0; i < osp_setting_count; i++) {
        const osp_setting_t &s = osp_settings[i];
        if (s.secret != nullptr && !osp_empty(osp_keys.*s.secret)) {
            const size_t used = strlen(names);
            qorix_snprintf(names + used, sizeof names - used, "%s%s", used == 0 ? "" : ", ",
                           s.name);
        }
    }
    const char *path = qorix_xml_file_path(xml);
    struct stat st {};
    if (names[0] != '\0' && !osp_empty(path) && stat(path, &st) == 0 && (st.st_mode & 044) != 0) {
        OSP_FINDING(count,
                    "%s: %s holds key material (%s) and is readable by group or others (mode "
                    "%04o): make it readable by the host only\n",
                    osp_check_fn, path, names, static_cast<unsigned>(st.st_mode & 07777));
    }
    qorix_xml_free(xml);
}

/* An endpoint needs both halves; without any, every destination is unsupported. */
void osp_check_endpoints(int *count) {
    int complete = 0;
    for (const auto &e : osp_protocol_words) {
        const osp_endpoint_t &endpoint = osp_global.endpoint[e.value];
        const bool module = !osp_empty(endpoint.module);
        const bool profile = !osp_empty(endpoint.profile);
        if (module && profile) {
            complete++;
        } else if (module) {
            OSP_FINDING(count,
                        "%s: %s has module '%s' but no profile: %s destinations are unsupported\n",
                        osp_check_fn, e.word, endpoint.module,
                        osp_get_protocolname(static_cast<OSPE_PROTOCOL_NAME>(e.value)));
        } else if (profile) {
            OSP_FINDING(count,
                        "%s: %s has profile '%s' but no module: %s destinations are unsupported\n",
                        osp_check_fn, e.word, endpoint.profile,
                        osp_get_protocolname(static_cast<OSPE_PROTOCOL_NAME>(e.value)));
        }
    }
    if (complete == 0) {
        OSP_FINDING(count,
                    "%s: no endpoint (sip, h323, iax, skype) has both a module and a profile: "
                    "every destination would be skipped as unsupported\n",
                    osp_check_fn);
    }
}

/* A port after an address: 1 to 65535, digits only. */
bool osp_is_port(const char *text) {
    if (*text == '\0' || strlen(text) > 5) {
        return false;
    }
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    const long port = strtol(text, nullptr, 10);
    return port >= 1 && port <= 65535;
}

/* IPv4 or IPv6, with an optional port: "192.0.2.1", "192.0.2.1:5060", "2001:db8::1",
 * "[2001:db8::1]", "[2001:db8::1]:5060". */
bool osp_is_address(const char *text) {
    char buffer[OSP_SIZE_NORSTR];
    unsigned char bytes[16];
    if (strlen(text) >= sizeof(buffer)) {
        return false;
    }
    qorix_copy_string(buffer, text, sizeof(buffer));
    if (buffer[0] == '[') {
        char *close = strchr(buffer, ']');
        if (close == nullptr) {
            return false;
        }
        *close = '\0';
        const char *rest = close + 1;
        if (*rest != '\0' && (*rest != ':' || !osp_is_port(rest + 1))) {
            return false;
        }
        return inet_pton(AF_INET6, buffer + 1, bytes) == 1;
    }
    char *colon = strchr(buffer, ':');
    if (colon != nullptr && strchr(colon + 1, ':') != nullptr) {
        return inet_pton(AF_INET6, buffer, bytes) == 1;
    }
    if (colon != nullptr) {
        *colon = '\0';
        if (!osp_is_port(colon + 1)) {
            return false;
        }
    }
    return inet_pton(AF_INET, buffer, bytes) == 1;
}

/* A number the load takes below 0 that the row says does harm, then the device IP. */
void osp_check_profile(const osp_profile_t *p, int *count) {
    for (size_t i = 0; i < osp_param_count; i++) {
        const osp_param_t &param = osp_params[i];
        if (param.if_negative != nullptr && p->*param.field < 0) {
            OSP_FINDING(count, "%s: profile '%s': %s '%d' is negative: %s\n", osp_check_fn, p->name,
                        param.name, p->*param.field, param.if_negative);
        }
    }
    if (p->deviceip != nullptr && !osp_is_address(p->deviceip)) {
        OSP_FINDING(count,
                    "%s: profile '%s': device-ip '%s' is not an IP address (IPv4 or IPv6, with an "
                    "optional port: 192.0.2.1:5060, [2001:db8::1]:5060)\n",
                    osp_check_fn, p->name, p->deviceip);
    }
}

} // namespace

int osp_check_config(bool probe) {
    OSP_TRACE_START(osp_check_fn);
    int count = 0;
    osp_check_document(&count);
    osp_check_endpoints(&count);
    for (const osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
        osp_check_profile(p, &count);
        const OSPTPROVHANDLE provider = osp_provider_of(p);
        if (provider != OSPC_INVALID_HANDLE && osptk_check_provider != nullptr) {
            const int found = osptk_check_provider(provider, probe ? 1 : 0);
            if (found > 0) {
                count += found;
            }
        }
    }
    OSP_TRACE_END(osp_check_fn);
    return count;
}

void osp_check_command(qorix_stream_handle_t *stream, const char *rest) {
    const bool probe = !osp_empty(rest) && strcasecmp(rest, "probe") == 0;
    if (!osp_empty(rest) && !probe) {
        stream->write_function(stream, "Invalid Syntax!\n");
        return;
    }
    int profiles = 0;
    for (const osp_profile_t *p = osp_profiles; p != nullptr; p = p->next) {
        profiles++;
    }
    const int found = osp_check_config(probe);
    const char *what = probe ? "osp check probe" : "osp check";
    if (found == 0) {
        stream->write_function(stream, "%s: no problems found, %d %s checked\n", what, profiles,
                               profiles == 1 ? "profile" : "profiles");
    } else {
        stream->write_function(stream, "%s: %d %s found, %d %s checked: see the warnings\n", what,
                               found, found == 1 ? "problem" : "problems", profiles,
                               profiles == 1 ? "profile" : "profiles");
    }
}
