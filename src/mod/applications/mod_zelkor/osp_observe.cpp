/*
 * What an operator sees and does while calls run: "osp health" and "osp metrics" read each
 * profile's provider (its service points' state and counts, and its usage spool) from the
 * toolkit; "osp drain URL" and "osp undrain URL" take a service point out of the lookups of
 * every profile that lists it, and give it back. None of it is on a call's path. Like the rest
 * of the module it allocates nothing of its own: the records are read into the stack and every
 * line goes out through the host's stream.
 */
#include <cstring>
#include <stdint.h>
#include <strings.h>

#include "mod_zelkor.h"
#include "platform/osptk_observe.h"

namespace {

/* The longest a text of the toolkit's records becomes once escaped (four bytes per byte). */
constexpr size_t OSP_PLAIN_SIZE = 4 * OSPTK_URL_SIZE + 1;

/* The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is not one. */
size_t osp_utf8_length(const unsigned char *p) {
    const unsigned char b = p[0];
    size_t n = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (b < 0x80) {
        return 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
        n = 2, code = b & 0x1f, min = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3, code = b & 0x0f, min = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4, code = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (p[i] & 0x3f);
    }
    return code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? 0 : n;
}

/* text as one line. For the console a control byte becomes its escape ("\n", "\r", "\t",
 * "\xNN"). In a label of the Prometheus text format, whose only escapes are "\\", "\"" and
 * "\n", a backslash, a double quote and a line feed are escaped, and any other control byte or
 * byte that is not well-formed UTF-8 becomes U+FFFD, so that the text stays one a reader
 * parses (and that the host's escaping of a reply leaves alone). */
const char *osp_escape(const char *text, char *out, size_t size, bool label) {
    size_t n = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(text);
         *p != '\0' && n + 5 < size;) {
        const unsigned char b = *p;
        const char *escape = nullptr;
        if (b == '\n') {
            escape = "\\n";
        } else if (!label && b == '\r') {
            escape = "\\r";
        } else if (!label && b == '\t') {
            escape = "\\t";
        } else if (label && b == '\\') {
            escape = "\\\\";
        } else if (label && b == '"') {
            escape = "\\\"";
        }
        if (escape != nullptr) {
            out[n++] = escape[0];
            out[n++] = escape[1];
            p++;
            continue;
        }
        const size_t length = b < 0x20 || b == 0x7f ? 0 : osp_utf8_length(p);
        if (length > 0) {
            for (size_t i = 0; i < length; i++) {
                out[n++] = static_cast<char>(p[i]);
            }
            p += length;
        } else if (label) {
            out[n++] = '\xEF';
            out[n++] = '\xBF';
            out[n++] = '\xBD';
            p++;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[b >> 4];
            out[n++] = hex[b & 0xf];
            p++;
        }
    }
    out[n] = '\0';
    return out;
}

struct osp_plain_t {
    char text[OSP_PLAIN_SIZE];
};

const char *osp_plain(const char *text, osp_plain_t *out) {
    return osp_escape(text, out->text, sizeof out->text, false);
}

const char *osp_label(const char *text, osp_plain_t *out) {
    return osp_escape(text, out->text, sizeof out->text, true);
}

/* A UTC time from milliseconds since the epoch (the civil calendar from a day count). */
struct osp_utc_t {
    long long year;
    int month, day, hour, minute, second;
};

osp_utc_t osp_utc(int64_t ms) {
    const int64_t seconds = ms / 1000;
    int64_t days = seconds / 86400;
    const int64_t rest = seconds % 86400;
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<long long>(yoe + era * 400 + (month <= 2 ? 1 : 0)),
            static_cast<int>(month),
            static_cast<int>(doy - (153 * mp + 2) / 5 + 1),
            static_cast<int>(rest / 3600),
            static_cast<int>(rest % 3600 / 60),
            static_cast<int>(rest % 60)};
}

/* The q-quantile of a lookup latency histogram in seconds, as Prometheus' histogram_quantile
 * makes it: linear within the bucket it falls in; the last finite bound for the +Inf bucket. */
double osp_quantile(const osptk_service_point_info &sp, double q) {
    const double rank = q * static_cast<double>(sp.lookups);
    double below = 0;
    for (int b = 0; b < OSPTK_LATENCY_BUCKETS; b++) {
        const auto in = static_cast<double>(sp.lookup_buckets[b]);
        if (in > 0 && below + in >= rank) {
            if (b == OSPTK_LATENCY_BUCKETS - 1) {
                return sp.lookup_le_seconds[b - 1];
            }
            const double low = b == 0 ? 0 : sp.lookup_le_seconds[b - 1];
            return low + (sp.lookup_le_seconds[b] - low) * (rank - below) / in;
        }
        below += in;
    }
    return 0;
}

/* URLs no profile lists that one reading names, at most. */
#define OSP_MAX_ORPHANS 16

/* A provider as read now: its service points (as many as a profile may have) and its spool. */
struct osp_provider_view_t {
    int rc;
    unsigned points;
    osptk_service_point_info point[OSP_MAX_SPNUMBER];
    int spool_rc;
    unsigned issuers;
    osptk_spool_issuer_info issuer[OSP_MAX_SPNUMBER];
    /* What waits for URLs no profile lists (none read from a toolkit without the extension). */
    int orphan_rc;
    unsigned orphans;
    osptk_spool_issuer_info orphan[OSP_MAX_ORPHANS];
};

void osp_read_view(OSPTPROVHANDLE provider, osp_provider_view_t *v) {
    unsigned count = 0;
    v->rc = osptk_service_points(provider, v->point, OSP_MAX_SPNUMBER, &count);
    v->points = count < OSP_MAX_SPNUMBER ? count : OSP_MAX_SPNUMBER;
    count = 0;
    v->spool_rc = osptk_spool_issuers(provider, v->issuer, OSP_MAX_SPNUMBER, &count);
    v->issuers = count < OSP_MAX_SPNUMBER ? count : OSP_MAX_SPNUMBER;
    count = 0;
    v->orphan_rc = osptk_spool_orphans != nullptr
                       ? osptk_spool_orphans(provider, v->orphan, OSP_MAX_ORPHANS, &count)
                       : OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    v->orphans = count < OSP_MAX_ORPHANS ? count : OSP_MAX_ORPHANS;
}

/* Labels are right-aligned in 26 columns, as in the status report. */
#define OSP_HEALTH_LINE "%26s: "

void osp_health_point(qorix_stream_handle_t *stream, const osptk_service_point_info &sp) {
    osp_plain_t text;
    stream->write_function(stream, OSP_HEALTH_LINE "%s\n", "service-point-url",
                           osp_plain(sp.url, &text));
    if (sp.state == OSPTK_SP_DOWN) {
        const osp_utc_t t = osp_utc(sp.down_since_ms);
        stream->write_function(stream,
                               OSP_HEALTH_LINE "down since %04lld-%02d-%02d %02d:%02d:%02d UTC, "
                                               "%s, next probe in %lld s\n",
                               "state", t.year, t.month, t.day, t.hour, t.minute, t.second,
                               osp_plain(sp.last_reason, &text),
                               static_cast<long long>((sp.next_probe_in_ms + 999) / 1000));
    } else {
        stream->write_function(stream, OSP_HEALTH_LINE "%s\n", "state",
                               sp.state == OSPTK_SP_DRAINED ? "drained" : "up");
    }
    stream->write_function(stream, OSP_HEALTH_LINE "%llu\n", "successes",
                           static_cast<unsigned long long>(sp.successes));
    stream->write_function(stream, OSP_HEALTH_LINE "%llu\n", "failures",
                           static_cast<unsigned long long>(sp.failures));
    if (sp.lookups == 0) {
        stream->write_function(stream, OSP_HEALTH_LINE "no lookups\n", "lookup-latency");
    } else {
        stream->write_function(stream, OSP_HEALTH_LINE "p50 %.3f ms, p99 %.3f ms (%llu lookups)\n",
                               "lookup-latency", osp_quantile(sp, 0.5) * 1e3,
                               osp_quantile(sp, 0.99) * 1e3,
                               static_cast<unsigned long long>(sp.lookups));
    }
    stream->write_function(stream, OSP_HEALTH_LINE "%llu\n", "reports-delivered",
                           static_cast<unsigned long long>(sp.reports_delivered));
}

void osp_show_health(qorix_stream_handle_t *stream) {
    stream->write_function(stream, "=============== OSP Service Point Health ===============\n");
    osp_provider_view_t v;
    osp_plain_t text;
    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        stream->write_function(stream, "Profile: %s\n", osp_plain(profile->name, &text));
        const OSPTPROVHANDLE provider = osp_provider_of(profile);
        if (provider == OSPC_INVALID_HANDLE) {
            stream->write_function(stream, OSP_HEALTH_LINE "none\n", "provider");
            continue;
        }
        osp_read_view(provider, &v);
        if (v.rc != 0) {
            stream->write_function(stream, OSP_HEALTH_LINE "not read, error '%d'\n", "provider",
                                   v.rc);
            continue;
        }
        for (unsigned k = 0; k < v.points; k++) {
            osp_health_point(stream, v.point[k]);
        }
        if (v.spool_rc == OSPC_ERR_TRAN_NOT_IMPLEMENTED) {
            stream->write_function(stream, OSP_HEALTH_LINE "none\n", "usage-spool");
            continue;
        }
        if (v.spool_rc != 0) {
            stream->write_function(stream, OSP_HEALTH_LINE "not read, error '%d'\n", "usage-spool",
                                   v.spool_rc);
            continue;
        }
        long dead = 0;
        for (unsigned i = 0; i < v.issuers; i++) {
            const osptk_spool_issuer_info &is = v.issuer[i];
            if (is.oldest_age_s >= 0) {
                stream->write_function(stream, OSP_HEALTH_LINE "%s: %ld, the oldest %lld s old\n",
                                       "spool-waiting", osp_plain(is.issuer, &text), is.waiting,
                                       static_cast<long long>(is.oldest_age_s));
            } else {
                stream->write_function(stream, OSP_HEALTH_LINE "%s: %ld\n", "spool-waiting",
                                       osp_plain(is.issuer, &text), is.waiting);
            }
            dead += is.dead_letters;
        }
        stream->write_function(stream, OSP_HEALTH_LINE "%ld\n", "dead-letters", dead);
        /* Records that no provider here delivers, since no profile lists their issuer. */
        if (v.orphan_rc != 0) {
            continue;
        }
        if (v.orphans == 0) {
            stream->write_function(stream, OSP_HEALTH_LINE "0\n", "spool-orphaned");
        }
        for (unsigned i = 0; i < v.orphans; i++) {
            const osptk_spool_issuer_info &is = v.orphan[i];
            stream->write_function(stream, OSP_HEALTH_LINE "%s: %ld, the oldest %lld s old\n",
                                   "spool-orphaned", osp_plain(is.issuer, &text), is.waiting,
                                   static_cast<long long>(is.oldest_age_s));
        }
    }
}

/*
 * The Prometheus text exposition format (version 0.0.4), for a node exporter's textfile
 * collector: each family's HELP and TYPE once, then its samples for every profile, labelled
 * profile and service_point. Each family reads the providers anew; the samples of one
 * histogram come from one read, so that they agree.
 */
enum osp_family_t {
    OSP_UP,
    OSP_DRAINED,
    OSP_SUCCESSES,
    OSP_FAILURES,
    OSP_DELIVERED,
    OSP_LATENCY,
    OSP_WAITING,
    OSP_OLDEST,
    OSP_DEAD,
    OSP_ORPHANED,
};

struct osp_family_info_t {
    osp_family_t family;
    const char *name;
    const char *type;
    const char *help;
};

const osp_family_info_t osp_families[] = {
    {OSP_UP, "osp_service_point_up", "gauge", "1 when the service point is up, 0 when it is down."},
    {OSP_DRAINED, "osp_service_point_drained", "gauge",
     "1 when the service point is drained: no new lookup goes to it."},
    {OSP_SUCCESSES, "osp_service_point_successes_total", "counter",
     "Attempts the service point answered since the module was loaded."},
    {OSP_FAILURES, "osp_service_point_failures_total", "counter",
     "Attempts at the service point that failed since the module was loaded."},
    {OSP_DELIVERED, "osp_service_point_reports_delivered_total", "counter",
     "Usage reports the service point took since the module was loaded."},
    {OSP_LATENCY, "osp_lookup_duration_seconds", "histogram",
     "How long each authorisation attempt at the service point took."},
    {OSP_WAITING, "osp_spool_waiting", "gauge",
     "Usage reports waiting in the usage spool for the service point."},
    {OSP_OLDEST, "osp_spool_oldest_age_seconds", "gauge",
     "Age of the oldest usage report waiting for the service point, 0 when none waits."},
    {OSP_DEAD, "osp_spool_dead_letters", "gauge",
     "Usage reports of the service point kept as dead letters."},
    {OSP_ORPHANED, "osp_spool_orphaned_records", "gauge",
     "Usage reports waiting in the usage spool for a service point that no profile lists."},
};

unsigned long long osp_point_value(osp_family_t family, const osptk_service_point_info &sp) {
    switch (family) {
    case OSP_UP:
        return sp.down ? 0 : 1;
    case OSP_DRAINED:
        return sp.state == OSPTK_SP_DRAINED ? 1 : 0;
    case OSP_SUCCESSES:
        return sp.successes;
    case OSP_FAILURES:
        return sp.failures;
    default:
        return sp.reports_delivered;
    }
}

long long osp_issuer_value(osp_family_t family, const osptk_spool_issuer_info &is) {
    switch (family) {
    case OSP_WAITING:
        return is.waiting;
    case OSP_OLDEST:
        return is.oldest_age_s > 0 ? is.oldest_age_s : 0;
    default:
        return is.dead_letters;
    }
}

void osp_histogram(qorix_stream_handle_t *stream, const char *name, const char *profile,
                   const osptk_service_point_info &sp) {
    osp_plain_t url;
    osp_label(sp.url, &url);
    unsigned long long cumulative = 0;
    for (int b = 0; b < OSPTK_LATENCY_BUCKETS; b++) {
        cumulative += sp.lookup_buckets[b];
        if (b == OSPTK_LATENCY_BUCKETS - 1) {
            stream->write_function(stream,
                                   "%s_bucket{profile=\"%s\",service_point=\"%s\",le=\"+Inf\"} "
                                   "%llu\n",
                                   name, profile, url.text, cumulative);
        } else {
            stream->write_function(stream,
                                   "%s_bucket{profile=\"%s\",service_point=\"%s\",le=\"%g\"} "
                                   "%llu\n",
                                   name, profile, url.text, sp.lookup_le_seconds[b], cumulative);
        }
    }
    stream->write_function(stream, "%s_sum{profile=\"%s\",service_point=\"%s\"} %.6f\n", name,
                           profile, url.text, static_cast<double>(sp.lookup_us_sum) / 1e6);
    stream->write_function(stream, "%s_count{profile=\"%s\",service_point=\"%s\"} %llu\n", name,
                           profile, url.text, cumulative);
}

void osp_show_metrics(qorix_stream_handle_t *stream) {
    osp_provider_view_t v;
    osp_plain_t profile_label;
    osp_plain_t url;
    for (const osp_family_info_t &f : osp_families) {
        stream->write_function(stream, "# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name,
                               f.type);
        for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
            const OSPTPROVHANDLE provider = osp_provider_of(profile);
            if (provider == OSPC_INVALID_HANDLE) {
                continue;
            }
            osp_read_view(provider, &v);
            osp_label(profile->name, &profile_label);
            if (v.rc != 0) {
                continue;
            }
            if (f.family == OSP_ORPHANED) {
                for (unsigned i = 0; v.orphan_rc == 0 && i < v.orphans; i++) {
                    stream->write_function(stream, "%s{profile=\"%s\",service_point=\"%s\"} %ld\n",
                                           f.name, profile_label.text,
                                           osp_label(v.orphan[i].issuer, &url),
                                           v.orphan[i].waiting);
                }
                continue;
            }
            if (f.family >= OSP_WAITING) {
                for (unsigned i = 0; v.spool_rc == 0 && i < v.issuers; i++) {
                    stream->write_function(stream, "%s{profile=\"%s\",service_point=\"%s\"} %lld\n",
                                           f.name, profile_label.text,
                                           osp_label(v.issuer[i].issuer, &url),
                                           osp_issuer_value(f.family, v.issuer[i]));
                }
                continue;
            }
            for (unsigned k = 0; k < v.points; k++) {
                if (f.family == OSP_LATENCY) {
                    osp_histogram(stream, f.name, profile_label.text, v.point[k]);
                } else {
                    stream->write_function(stream, "%s{profile=\"%s\",service_point=\"%s\"} %llu\n",
                                           f.name, profile_label.text,
                                           osp_label(v.point[k].url, &url),
                                           osp_point_value(f.family, v.point[k]));
                }
            }
        }
    }
}

void osp_drain(qorix_stream_handle_t *stream, const char *url, bool drained) {
    const char *verb = drained ? "drain" : "undrain";
    if (url == nullptr || *url == '\0') {
        stream->write_function(stream, "Usage: osp %s URL\n", verb);
        return;
    }
    /* The reply shows a password in the URL as "***", as every other line does. */
    osp_plain_t head;
    osp_plain_t tail;
    size_t start = 0, length = 0;
    const bool password = osp_find_password(url, &start, &length);
    if (password) {
        char prefix[OSPTK_URL_SIZE];
        const size_t n = start < sizeof prefix - 1 ? start : sizeof prefix - 1;
        memcpy(prefix, url, n);
        prefix[n] = '\0';
        osp_plain(prefix, &head);
        osp_plain(url + start + length, &tail);
    } else {
        osp_plain(url, &head);
        tail.text[0] = '\0';
    }
    const char *mask = password ? "***" : "";
    osp_plain_t name;
    bool any = false;
    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        const OSPTPROVHANDLE provider = osp_provider_of(profile);
        if (provider == OSPC_INVALID_HANDLE ||
            osptk_drain_service_point(provider, url, drained ? 1 : 0) != 0) {
            continue;
        }
        if (!any) {
            stream->write_function(stream, "%s %s%s%s in profile %s",
                                   drained ? "Drained" : "Undrained", head.text, mask, tail.text,
                                   osp_plain(profile->name, &name));
        } else {
            stream->write_function(stream, ", %s", osp_plain(profile->name, &name));
        }
        any = true;
    }
    if (any) {
        stream->write_function(stream, "\n");
    } else {
        stream->write_function(stream, "No profile has service point %s%s%s\n", head.text, mask,
                               tail.text);
    }
}

} // namespace

bool osp_observe_command(const char *word, const char *rest, qorix_stream_handle_t *stream) {
    const bool health = strcasecmp(word, "health") == 0;
    const bool metrics = strcasecmp(word, "metrics") == 0;
    const bool drain = strcasecmp(word, "drain") == 0;
    const bool undrain = strcasecmp(word, "undrain") == 0;
    if (!health && !metrics && !drain && !undrain) {
        return false;
    }
    if (osptk_service_points == nullptr || osptk_drain_service_point == nullptr ||
        osptk_spool_issuers == nullptr) {
        stream->write_function(stream, "osp %s: the toolkit has no health to show\n", word);
    } else if (health) {
        osp_show_health(stream);
    } else if (metrics) {
        osp_show_metrics(stream);
    } else {
        osp_drain(stream, rest, drain);
    }
    return true;
}
