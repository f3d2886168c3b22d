/*
 * What an operator sees and does while calls run: "osp health" and "osp metrics" read each
 * profile's provider (its service points' state and counts, and its usage spool) from the
 * toolkit; "osp drain URL" and "osp undrain URL" take a service point out of the lookups of
 * every profile that lists it, and give it back. None of it is on a call's path.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "mod_zelkor.h"
#include "platform/osptk_observe.h"

namespace {

/* Every value goes out on one line: a control byte is shown as its escape. */
void osp_append_plain(std::string *out, std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            *out += "\\n";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", b);
            *out += hex;
        } else {
            *out += c;
        }
    }
}

std::string osp_plain(std::string_view text) {
    std::string out;
    osp_append_plain(&out, text);
    return out;
}

/* A label value of the Prometheus text format: backslash, double quote and line feed escaped;
 * other control bytes, which the format allows but a reader may not, as in the console. */
std::string osp_label(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string osp_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string osp_format(const char *format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string osp_utc(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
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

struct osp_provider_view_t {
    int rc = 0; /* of osptk_service_points */
    std::vector<osptk_service_point_info> points;
    int spool_rc = 0; /* of osptk_spool_issuers */
    std::vector<osptk_spool_issuer_info> issuers;
};

osp_provider_view_t osp_view_of(OSPTPROVHANDLE provider) {
    osp_provider_view_t v;
    unsigned count = 0;
    v.rc = osptk_service_points(provider, nullptr, 0, &count);
    if (v.rc == 0) {
        v.points.resize(count);
        v.rc = osptk_service_points(provider, v.points.data(), count, &count);
        v.points.resize(std::min<size_t>(count, v.points.size()));
    }
    count = 0;
    v.spool_rc = osptk_spool_issuers(provider, nullptr, 0, &count);
    if (v.spool_rc == 0) {
        v.issuers.resize(count);
        v.spool_rc = osptk_spool_issuers(provider, v.issuers.data(), count, &count);
        v.issuers.resize(std::min<size_t>(count, v.issuers.size()));
    }
    return v;
}

const char *osp_state_word(int state) {
    return state == OSPTK_SP_DRAINED ? "drained" : state == OSPTK_SP_DOWN ? "down" : "up";
}

/* "up"; "down since <UTC time>, <last reason>, next probe in N s"; "drained". */
std::string osp_state_text(const osptk_service_point_info &sp) {
    if (sp.state != OSPTK_SP_DOWN) {
        return osp_state_word(sp.state);
    }
    return "down since " + osp_utc(sp.down_since_ms) + ", " + osp_plain(sp.last_reason) +
           osp_format(", next probe in %lld s",
                      static_cast<long long>((sp.next_probe_in_ms + 999) / 1000));
}

#define OSP_HEALTH_LINE "%26s: "

std::string osp_health_text() {
    std::string out = "=============== OSP Service Point Health ===============\n";
    auto line = [&](const char *label, const std::string &value) {
        out += osp_format(OSP_HEALTH_LINE, label);
        out += value;
        out += '\n';
    };
    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        out += "Profile: " + osp_plain(profile->name) + "\n";
        const OSPTPROVHANDLE provider = osp_provider_of(profile);
        if (provider == OSPC_INVALID_HANDLE) {
            line("provider", "none");
            continue;
        }
        const osp_provider_view_t v = osp_view_of(provider);
        if (v.rc != 0) {
            line("provider", osp_format("not read, error '%d'", v.rc));
            continue;
        }
        for (const osptk_service_point_info &sp : v.points) {
            line("service-point-url", osp_plain(sp.url));
            line("state", osp_state_text(sp));
            line("successes", osp_format("%llu", static_cast<unsigned long long>(sp.successes)));
            line("failures", osp_format("%llu", static_cast<unsigned long long>(sp.failures)));
            line("lookup-latency",
                 sp.lookups == 0
                     ? std::string("no lookups")
                     : osp_format("p50 %.3f ms, p99 %.3f ms (%llu lookups)",
                                  osp_quantile(sp, 0.5) * 1e3, osp_quantile(sp, 0.99) * 1e3,
                                  static_cast<unsigned long long>(sp.lookups)));
            line("reports-delivered",
                 osp_format("%llu", static_cast<unsigned long long>(sp.reports_delivered)));
        }
        if (v.spool_rc == OSPC_ERR_TRAN_NOT_IMPLEMENTED) {
            line("usage-spool", "none");
            continue;
        }
        if (v.spool_rc != 0) {
            line("usage-spool", osp_format("not read, error '%d'", v.spool_rc));
            continue;
        }
        long dead = 0;
        for (const osptk_spool_issuer_info &i : v.issuers) {
            line("spool-waiting",
                 osp_plain(i.issuer) + osp_format(": %ld", i.waiting) +
                     (i.oldest_age_s >= 0
                          ? osp_format(", oldest %lld s", static_cast<long long>(i.oldest_age_s))
                          : std::string()));
            dead += i.dead_letters;
        }
        line("dead-letters", osp_format("%ld", dead));
    }
    return out;
}

/* The Prometheus text exposition format (version 0.0.4), for a node exporter's textfile
 * collector: each family's HELP and TYPE once, then its samples for every profile. */
std::string osp_metrics_text() {
    struct Profile {
        std::string name;
        osp_provider_view_t view;
    };
    std::vector<Profile> profiles;
    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        const OSPTPROVHANDLE provider = osp_provider_of(profile);
        if (provider == OSPC_INVALID_HANDLE) {
            continue;
        }
        Profile p{osp_label(profile->name), osp_view_of(provider)};
        if (p.view.rc == 0) {
            profiles.push_back(std::move(p));
        }
    }
    std::string out;
    auto family = [&](const char *name, const char *type, const char *help) {
        out += osp_format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    };
    auto labels = [](const Profile &p, const char *url) {
        return "profile=\"" + p.name + "\",service_point=\"" + osp_label(url) + "\"";
    };
    using Value = unsigned long long (*)(const osptk_service_point_info &);
    struct Counter {
        const char *name;
        const char *type;
        const char *help;
        Value value;
    };
    const Counter counters[] = {
        {"osp_service_point_up", "gauge", "1 when the service point is up, 0 when it is down.",
         [](const osptk_service_point_info &s) -> unsigned long long { return s.down ? 0 : 1; }},
        {"osp_service_point_drained", "gauge",
         "1 when the service point is drained: no new lookup goes to it.",
         [](const osptk_service_point_info &s) -> unsigned long long {
             return s.state == OSPTK_SP_DRAINED ? 1 : 0;
         }},
        {"osp_service_point_successes_total", "counter",
         "Attempts the service point answered since the module was loaded.",
         [](const osptk_service_point_info &s) -> unsigned long long { return s.successes; }},
        {"osp_service_point_failures_total", "counter",
         "Attempts at the service point that failed since the module was loaded.",
         [](const osptk_service_point_info &s) -> unsigned long long { return s.failures; }},
        {"osp_service_point_reports_delivered_total", "counter",
         "Usage reports the service point took since the module was loaded.",
         [](const osptk_service_point_info &s) -> unsigned long long {
             return s.reports_delivered;
         }},
    };
    for (const Counter &c : counters) {
        family(c.name, c.type, c.help);
        for (const Profile &p : profiles) {
            for (const osptk_service_point_info &sp : p.view.points) {
                out += osp_format("%s{", c.name) + labels(p, sp.url) +
                       osp_format("} %llu\n", c.value(sp));
            }
        }
    }
    family("osp_lookup_duration_seconds", "histogram",
           "How long each authorisation attempt at the service point took.");
    for (const Profile &p : profiles) {
        for (const osptk_service_point_info &sp : p.view.points) {
            const std::string l = labels(p, sp.url);
            unsigned long long cumulative = 0;
            for (int b = 0; b < OSPTK_LATENCY_BUCKETS; b++) {
                cumulative += sp.lookup_buckets[b];
                const std::string le = b == OSPTK_LATENCY_BUCKETS - 1
                                           ? std::string("+Inf")
                                           : osp_format("%g", sp.lookup_le_seconds[b]);
                out += "osp_lookup_duration_seconds_bucket{" + l + ",le=\"" + le + "\"} " +
                       osp_format("%llu\n", cumulative);
            }
            out += "osp_lookup_duration_seconds_sum{" + l + "} " +
                   osp_format("%.6f\n", static_cast<double>(sp.lookup_us_sum) / 1e6);
            out += "osp_lookup_duration_seconds_count{" + l + "} " +
                   osp_format("%llu\n", cumulative);
        }
    }
    struct Spooled {
        const char *name;
        const char *help;
        long long (*value)(const osptk_spool_issuer_info &);
    };
    const Spooled spooled[] = {
        {"osp_spool_waiting", "Usage reports waiting in the spool for the service point.",
         [](const osptk_spool_issuer_info &i) -> long long { return i.waiting; }},
        {"osp_spool_oldest_age_seconds",
         "Age of the oldest usage report waiting for the service point, 0 when none waits.",
         [](const osptk_spool_issuer_info &i) -> long long {
             return i.oldest_age_s > 0 ? i.oldest_age_s : 0;
         }},
        {"osp_spool_dead_letters", "Usage reports of the service point kept as dead letters.",
         [](const osptk_spool_issuer_info &i) -> long long { return i.dead_letters; }},
    };
    for (const Spooled &s : spooled) {
        family(s.name, "gauge", s.help);
        for (const Profile &p : profiles) {
            if (p.view.spool_rc != 0) {
                continue;
            }
            for (const osptk_spool_issuer_info &i : p.view.issuers) {
                out += osp_format("%s{", s.name) + labels(p, i.issuer) +
                       osp_format("} %lld\n", s.value(i));
            }
        }
    }
    return out;
}

std::string osp_drain_text(const char *url, bool drained) {
    const char *verb = drained ? "drain" : "undrain";
    if (url == nullptr || *url == '\0') {
        return osp_format("Usage: osp %s URL\n", verb);
    }
    std::string shown = osp_plain(url);
    /* The reply shows a password in the URL as "***", as every other line does. */
    size_t start = 0, length = 0;
    if (osp_find_password(url, &start, &length)) {
        shown = osp_plain(std::string_view(url, start)) + "***" + osp_plain(url + start + length);
    }
    std::string done;
    for (osp_profile_t *profile = osp_profiles; profile != nullptr; profile = profile->next) {
        const OSPTPROVHANDLE provider = osp_provider_of(profile);
        if (provider != OSPC_INVALID_HANDLE &&
            osptk_drain_service_point(provider, url, drained ? 1 : 0) == 0) {
            done += (done.empty() ? "" : ", ") + osp_plain(profile->name);
        }
    }
    if (done.empty()) {
        return "No profile has service point " + shown + "\n";
    }
    return (drained ? "Drained " : "Undrained ") + shown + " in profile " + done + "\n";
}

} // namespace

bool osp_observe_command(const char *word, const char *rest, qorix_stream_handle_t *stream) {
    enum { HEALTH, METRICS, DRAIN, UNDRAIN, NONE } which = NONE;
    if (strcasecmp(word, "health") == 0) {
        which = HEALTH;
    } else if (strcasecmp(word, "metrics") == 0) {
        which = METRICS;
    } else if (strcasecmp(word, "drain") == 0) {
        which = DRAIN;
    } else if (strcasecmp(word, "undrain") == 0) {
        which = UNDRAIN;
    } else {
        return false;
    }
    if (osptk_service_points == nullptr || osptk_drain_service_point == nullptr ||
        osptk_spool_issuers == nullptr) {
        stream->write_function(stream, "osp %s: the toolkit has no health to show\n", word);
        return true;
    }
    try {
        std::string reply;
        switch (which) {
        case HEALTH:
            reply = osp_health_text();
            break;
        case METRICS:
            reply = osp_metrics_text();
            break;
        case DRAIN:
        case UNDRAIN:
            reply = osp_drain_text(rest, which == DRAIN);
            break;
        case NONE:
            break;
        }
        stream->write_function(stream, "%s", reply.c_str());
    } catch (const std::bad_alloc &) {
        OSP_LOG(QORIX_LOG_CRIT, "%s: %s\n", "osp_cli_function", "Failed to make the reply");
    }
    return true;
}
