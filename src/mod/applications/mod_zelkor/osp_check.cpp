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
// The host's count of the lines it logged at a level; weak, so that the module loads in a host
// that keeps none (the load's lines are then not counted by the check).
extern "C" __attribute__((weak)) unsigned long
qorix_log_count(qorix_log_level_t level) QORIX_NOEXCEPT;

unsigned long osp_load_problems = 0;

unsigned long osp_problems_logged() {
    if (qorix_log_count == nullptr) {
        return 0;
    }
    return qorix_log_count(QORIX_LOG_ALERT) + qorix_log_count(QORIX_LOG_CRIT) +
           qorix_log_count(QORIX_LOG_ERROR) + qorix_log_count(QORIX_LOG_WARNING);
}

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

/* Where a line of the check points: the file as the host opened it and the element's line. */
struct osp_place_t {
    const char *file;
    int line;
};

osp_place_t osp_place_of(const char *file, qorix_xml_t xml) {
    return {osp_empty(file) ? "osp.conf" : file, xml->line};
}

/* A URL as a line shows it: "***" in the password's place. */
void osp_shown(const char *url, char *out, size_t size) {
    size_t start = 0, length = 0;
    if (!osp_find_password(url, &start, &length)) {
        qorix_snprintf(out, size, "%s", url);
        return;
    }
    qorix_snprintf(out, size, "%.*s***%s", static_cast<int>(start), url, url + start + length);
}

/* Children of an element the module never reads (`<profle>` for `<profile>`): whatever they
 * hold is silently left out, so each is named with what its parent takes. */
void osp_check_children(qorix_xml_t parent, const char *takes, const char *file, int *count) {
    for (qorix_xml_t c = parent->child; c != nullptr; c = c->ordered) {
        if (osp_empty(c->name) || strcmp(c->name, takes) == 0) {
            continue;
        }
        const osp_place_t at = osp_place_of(file, c);
        OSP_FINDING(count,
                    "%s: %s:%d: element <%s> in <%s> is not read: <%s> takes only <%s> elements\n",
                    osp_check_fn, at.file, at.line, c->name, parent->name, parent->name, takes);
    }
}

void osp_check_root(qorix_xml_t xcfg, const char *file, int *count) {
    for (qorix_xml_t c = xcfg->child; c != nullptr; c = c->ordered) {
        if (osp_empty(c->name) || strcmp(c->name, "settings") == 0 ||
            strcmp(c->name, "profiles") == 0) {
            continue;
        }
        const osp_place_t at = osp_place_of(file, c);
        OSP_FINDING(count,
                    "%s: %s:%d: element <%s> in <%s> is not read: it takes <settings> and "
                    "<profiles>\n",
                    osp_check_fn, at.file, at.line, c->name, xcfg->name);
    }
}

/* A `settings` param the load refuses or ignores, named with its value and place. */
void osp_check_setting(qorix_xml_t param, const char *file, int *count) {
    const char *name = qorix_xml_attr_soft(param, "name");
    const char *value = qorix_xml_attr_soft(param, "value");
    const osp_place_t at = osp_place_of(file, param);
    if (osp_empty(name)) {
        OSP_FINDING(count, "%s: %s:%d: settings: a param without a name is not read\n",
                    osp_check_fn, at.file, at.line);
        return;
    }
    const osp_setting_t *s = osp_find_setting(name);
    if (s == nullptr) {
        OSP_FINDING(count, "%s: %s:%d: settings: unknown setting '%s' is not read\n", osp_check_fn,
                    at.file, at.line, name);
        return;
    }
    if (strcasecmp(name, "default-protocol") == 0 && !osp_empty(value)) {
        bool known = false;
        for (const auto &e : osp_protocol_words) {
            known = known || strcasecmp(e.word, value) == 0;
        }
        if (!known) {
            OSP_FINDING(count,
                        "%s: %s:%d: settings: default-protocol '%s' is not sip, h323, iax or "
                        "skype: %s is used\n",
                        osp_check_fn, at.file, at.line, value,
                        osp_get_protocolname(osp_global.protocol));
        }
    }
}

/* The number a profile param holds as the load reads it, refused as the load refuses it; and
 * text after the number, which the load drops without a word ("2000ms" is 2000). */
void osp_check_number(const osp_param_t &p, const osp_profile_t *profile, const char *value,
                      osp_place_t at, const char *pname, int *count) {
    int number = 0;
    const bool parsed = osp_parse_int(value, &number);
    const int used = profile != nullptr ? profile->*p.field : p.def;
    if (!parsed || (p.ranged && (number < p.min || number > p.max))) {
        if (p.ranged) {
            OSP_FINDING(count,
                        "%s: %s:%d: profile '%s': %s '%s' is not a number from %d to %d: %d is "
                        "used\n",
                        osp_check_fn, at.file, at.line, pname, p.name, value, p.min, p.max, used);
        } else {
            OSP_FINDING(count, "%s: %s:%d: profile '%s': %s '%s' is not a number: %d is used\n",
                        osp_check_fn, at.file, at.line, pname, p.name, value, used);
        }
        return;
    }
    char *end = nullptr;
    (void)strtol(value, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t')) {
        end++;
    }
    if (end != nullptr && *end != '\0') {
        OSP_FINDING(count,
                    "%s: %s:%d: profile '%s': %s '%s' is read as %d: the text after the number "
                    "is ignored\n",
                    osp_check_fn, at.file, at.line, pname, p.name, value, number);
    }
}

/* A profile's params as the load reads them: unknown names, values it refuses or ignores, a
 * service point given twice, and those past the most a profile holds. */
void osp_check_profile_params(qorix_xml_t xprofile, const char *pname, const osp_profile_t *profile,
                              const char *file, int *count) {
    qorix_xml_t urls[OSP_MAX_SPNUMBER] = {};
    int spnumber = 0;
    for (qorix_xml_t param = qorix_xml_child(xprofile, "param"); param != nullptr;
         param = param->next) {
        const char *name = qorix_xml_attr_soft(param, "name");
        const char *value = qorix_xml_attr_soft(param, "value");
        const osp_place_t at = osp_place_of(file, param);
        if (osp_empty(name)) {
            OSP_FINDING(count, "%s: %s:%d: profile '%s': a param without a name is not read\n",
                        osp_check_fn, at.file, at.line, pname);
            continue;
        }
        if (osp_empty(value)) {
            continue; // unset, as the load reads it
        }
        const osp_param_t *match = nullptr;
        for (size_t i = 0; i < osp_param_count && match == nullptr; i++) {
            if (strcasecmp(name, osp_params[i].name) == 0) {
                match = &osp_params[i];
            }
        }
        if (match == nullptr) {
            OSP_FINDING(
                count, "%s: %s:%d: profile '%s': unknown setting '%s' (value '%s') is not read\n",
                osp_check_fn, at.file, at.line, pname, name, osp_is_secret(name) ? "***" : value);
        } else if (match->field != nullptr) {
            osp_check_number(*match, profile, value, at, pname, count);
        } else if (strcasecmp(name, "service-point-url") == 0) {
            char shown[OSP_SIZE_NORSTR];
            osp_shown(value, shown, sizeof shown);
            qorix_xml_t first = nullptr;
            for (int i = 0; i < spnumber && first == nullptr; i++) {
                if (strcasecmp(qorix_xml_attr_soft(urls[i], "value"), value) == 0) {
                    first = urls[i];
                }
            }
            if (spnumber >= OSP_MAX_SPNUMBER) {
                OSP_FINDING(count,
                            "%s: %s:%d: profile '%s': service-point-url '%s' is ignored: a profile "
                            "takes at most %d service points\n",
                            osp_check_fn, at.file, at.line, pname, shown, OSP_MAX_SPNUMBER);
            } else if (first != nullptr) {
                OSP_FINDING(count,
                            "%s: %s:%d: profile '%s': service-point-url '%s' is given twice "
                            "(first at line %d): a failed server would be tried again in the "
                            "same round\n",
                            osp_check_fn, at.file, at.line, pname, shown, first->line);
            }
            if (spnumber < OSP_MAX_SPNUMBER) {
                urls[spnumber] = param;
            }
            spnumber++;
        } else if (strcasecmp(name, "work-mode") == 0) {
            if (strcasecmp(value, "direct") != 0 && strcasecmp(value, "indirect") != 0) {
                OSP_FINDING(count,
                            "%s: %s:%d: profile '%s': work-mode '%s' is neither direct nor "
                            "indirect: %s is used\n",
                            osp_check_fn, at.file, at.line, pname, value,
                            profile != nullptr && profile->workmode == OSP_MODE_INDIRECT
                                ? "indirect"
                                : "direct");
            }
        } else if (strcasecmp(name, "service-type") == 0) {
            bool known = false;
            for (int t = OSP_SRV_VOICE; t <= OSP_SRV_CNAMQUERY; t++) {
                known = known ||
                        strcasecmp(osp_srvtype_word(static_cast<osp_srvtype_t>(t)), value) == 0;
            }
            const bool cnam = strcasecmp(value, "cnamquery") == 0;
            if (!known || cnam) {
                OSP_FINDING(
                    count, "%s: %s:%d: profile '%s': service-type '%s' is %s: %s is used\n",
                    osp_check_fn, at.file, at.line, pname, value,
                    cnam ? "not supported (voice or npquery)" : "not voice, npquery or cnamquery",
                    osp_srvtype_word(profile != nullptr ? profile->srvtype : OSP_SRV_VOICE));
            }
        }
    }
}

/* Profiles the load leaves out: one named twice, one without a service point. */
void osp_check_profiles(qorix_xml_t xprofiles, const char *file, int *count) {
    for (qorix_xml_t xprofile = qorix_xml_child(xprofiles, "profile"); xprofile != nullptr;
         xprofile = xprofile->next) {
        const char *name = qorix_xml_attr_soft(xprofile, "name");
        const char *pname = osp_empty(name) ? OSP_DEF_PROFILE : name;
        const osp_place_t at = osp_place_of(file, xprofile);
        qorix_xml_t first = nullptr;
        for (qorix_xml_t q = qorix_xml_child(xprofiles, "profile");
             q != xprofile && first == nullptr; q = q->next) {
            const char *qname = qorix_xml_attr_soft(q, "name");
            if (strcasecmp(osp_empty(qname) ? OSP_DEF_PROFILE : qname, pname) == 0) {
                first = q;
            }
        }
        if (first != nullptr) {
            OSP_FINDING(count,
                        "%s: %s:%d: profile '%s' is given twice (first at line %d): this one is "
                        "ignored\n",
                        osp_check_fn, at.file, at.line, pname, first->line);
            continue;
        }
        osp_check_children(xprofile, "param", file, count);
        osp_profile_t *profile = nullptr;
        osp_find_profile(pname, &profile);
        osp_check_profile_params(xprofile, pname, profile, file, count);
        if (profile == nullptr) {
            OSP_FINDING(count,
                        "%s: %s:%d: profile '%s' has no service-point-url: it is left out, and "
                        "calls that name it fail\n",
                        osp_check_fn, at.file, at.line, pname);
        }
    }
}

/* The document again, for what reading it left behind: elements and attributes nobody read,
 * values the load refused or half read, and whether a file holding key material is readable by
 * others. */
void osp_check_document(int *count) {
    qorix_xml_t xcfg = nullptr;
    qorix_xml_t xml = qorix_xml_open_cfg("osp.conf", &xcfg, nullptr);
    if (xml == nullptr) {
        OSP_FINDING(count, "%s: Failed to open OSP module configuration file '%s'\n", osp_check_fn,
                    "osp.conf");
        return;
    }
    const char *file = qorix_xml_file_path(xml);
    osp_check_root(xcfg, file, count);
    if (qorix_xml_t xsettings = qorix_xml_child(xcfg, "settings")) {
        osp_check_children(xsettings, "param", file, count);
        for (qorix_xml_t param = qorix_xml_child(xsettings, "param"); param != nullptr;
             param = param->next) {
            osp_check_setting(param, file, count);
        }
    }
    if (qorix_xml_t xprofiles = qorix_xml_child(xcfg, "profiles")) {
        osp_check_children(xprofiles, "profile", file, count);
        osp_check_profiles(xprofiles, file, count);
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
    const char *path = file;
    struct stat st {};
    if (names[0] != '\0' && !osp_empty(path) && stat(path, &st) == 0 && (st.st_mode & 044) != 0) {
        OSP_FINDING(count,
                    "%s: %s holds key material (%s) and is readable by group or others (mode "
                    "%04o): make it readable by the host only\n",
                    osp_check_fn, path, names, static_cast<unsigned>(st.st_mode & 07777));
    }
    qorix_xml_free(xml);
}

/* Where the value the load took of a param was written, as "FILE:LINE: " ("" when the document
 * does not give it): the last param of that name in the profile the load read (the first of its
 * name), or among the settings for a NULL profile. */
void osp_where(char *out, size_t size, const char *profile, const char *param) {
    out[0] = '\0';
    qorix_xml_t xcfg = nullptr;
    qorix_xml_t xml = qorix_xml_open_cfg("osp.conf", &xcfg, nullptr);
    if (xml == nullptr) {
        return;
    }
    qorix_xml_t parent = nullptr;
    if (profile == nullptr) {
        parent = qorix_xml_child(xcfg, "settings");
    } else if (qorix_xml_t xprofiles = qorix_xml_child(xcfg, "profiles")) {
        for (qorix_xml_t x = qorix_xml_child(xprofiles, "profile");
             x != nullptr && parent == nullptr; x = x->next) {
            const char *name = qorix_xml_attr_soft(x, "name");
            if (strcasecmp(osp_empty(name) ? OSP_DEF_PROFILE : name, profile) == 0) {
                parent = x;
            }
        }
    }
    qorix_xml_t last = nullptr;
    for (qorix_xml_t x = parent != nullptr ? qorix_xml_child(parent, "param") : nullptr;
         x != nullptr; x = x->next) {
        if (strcasecmp(qorix_xml_attr_soft(x, "name"), param) == 0) {
            last = x;
        }
    }
    if (last != nullptr) {
        const osp_place_t at = osp_place_of(qorix_xml_file_path(xml), last);
        qorix_snprintf(out, size, "%s:%d: ", at.file, at.line);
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
        char where[OSP_SIZE_NORSTR];
        if (module && profile) {
            complete++;
        } else if (module) {
            osp_where(where, sizeof where, nullptr, e.word);
            OSP_FINDING(
                count, "%s: %s%s has module '%s' but no profile: %s destinations are unsupported\n",
                osp_check_fn, where, e.word, endpoint.module,
                osp_get_protocolname(static_cast<OSPE_PROTOCOL_NAME>(e.value)));
        } else if (profile) {
            osp_where(where, sizeof where, nullptr, e.word);
            OSP_FINDING(
                count, "%s: %s%s has profile '%s' but no module: %s destinations are unsupported\n",
                osp_check_fn, where, e.word, endpoint.profile,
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
    char where[OSP_SIZE_NORSTR];
    for (size_t i = 0; i < osp_param_count; i++) {
        const osp_param_t &param = osp_params[i];
        if (param.if_negative != nullptr && p->*param.field < 0) {
            osp_where(where, sizeof where, p->name, param.name);
            OSP_FINDING(count, "%s: %sprofile '%s': %s '%d' is negative: %s\n", osp_check_fn, where,
                        p->name, param.name, p->*param.field, param.if_negative);
        }
    }
    if (p->deviceip != nullptr && !osp_is_address(p->deviceip)) {
        osp_where(where, sizeof where, p->name, "device-ip");
        OSP_FINDING(count,
                    "%s: %sprofile '%s': device-ip '%s' is not an IP address (IPv4 or IPv6, with "
                    "an optional port: 192.0.2.1:5060, [2001:db8::1]:5060)\n",
                    osp_check_fn, where, p->name, p->deviceip);
    }
}

} // namespace

int osp_check_config(bool probe) {
    OSP_TRACE_START(osp_check_fn);
    // What the load warned of is part of what is wrong: a check that left it out would say "no
    // problems found" of a configuration whose load said otherwise.
    int count = static_cast<int>(osp_load_problems);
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
