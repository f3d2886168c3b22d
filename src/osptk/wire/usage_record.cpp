// Writing the usage record. The key order here is the documented one; change both together.
#include "wire/usage_record.h"

#include "wire/json_writer.h"

namespace osptk {

namespace {

// A loss figure of -1 was not given.
std::optional<int> loss(int figure) {
    // Only -1 becomes null. A loss of 0 is a real figure and is written as 0.
    return figure == -1 ? std::nullopt : std::optional<int>(figure);
}

// What a destination handed out: its own number, else the request's.
const Text &either(const std::optional<std::string> &own, const Text &requested) {
    // A number of its own that is empty still counts as given. Both sides are of the same type, so
    // the reference leads to one of the arguments and no string is copied.
    return own ? own : requested;
}

// The order of the calls is the order of the keys. A value that was not set is written as null
// rather than left out, so each record has the same keys. SIP headers, call ids, preferred
// destinations and the number of destinations asked for are not written.
void write_request(JsonWriter &w, const Request &r) {
    w.object("request", [&] {
        w.field("source", r.source);
        w.field("source_device", r.source_device);
        w.field("calling", r.calling);
        w.field("calling_format", r.calling_format);
        w.field("called", r.called);
        w.field("called_format", r.called_format);
        w.field("user", r.user);
        w.field("srcnid", r.srcnid);
        w.field("destnid", r.destnid);
        w.object("protocols", [&] {
            w.field("source", r.protocols[OSPC_PROTTYPE_SOURCE]);
            w.field("destination", r.protocols[OSPC_PROTTYPE_DESTINATION]);
            w.field("na", r.protocols[OSPC_PROTTYPE_NA]);
        });
        w.field("service_type", r.service_type);
        // Unset entries are written as null too, so the array has kCustomInfos elements and an
        // element's place is its index.
        w.array("custom_info", [&] {
            for (const Text &info : r.custom_info) {
                w.item(info);
            }
        });
        w.object("number_portability", [&] {
            w.field("rn", r.nprn);
            w.field("cic", r.npcic);
            w.field("npdi", r.npdi);
        });
        w.object("diversion", [&] {
            w.field("user", r.diversion_user);
            w.field("host", r.diversion_host);
        });
        w.field("user_agent", r.user_agent);
    });
}

void write_destination(JsonWriter &w, const wire::UsageIndication &u) {
    // Position 0 means that no destination was taken, and u.destination then holds only defaults.
    // The null pointer keeps those from being reported as real values.
    const Destination *d = u.position != 0 ? &u.destination : nullptr;
    w.object("destination", [&] {
        w.field("count", u.position);
        w.field("total", u.total);
        if (d == nullptr) {
            for (const char *name :
                 {"address", "device", "protocol", "called", "calling", "network_id"}) {
                w.field(name, nullptr);
            }
            return;
        }
        w.field("address", d->address);
        w.field("device", d->device);
        w.field("protocol", d->protocol);
        w.field("called", either(d->called, u.request.called));
        w.field("calling", either(d->calling, u.request.calling));
        w.field("network_id", d->network_id);
    });
    // Walks the destinations from 1 to total beside the list of failures. With a total of 3 and
    // failures at 1 and 3, the array is the first reason, null, the second reason. This needs the
    // failures in ascending order with no index twice, because the iterator moves on only when its
    // index is met.
    w.array("failure_reasons", [&] {
        auto failure = u.failures.begin();
        for (size_t i = 1; i <= u.total; ++i) {
            if (failure != u.failures.end() && failure->index == i) {
                w.item(std::optional<OSPEFAILREASON>(failure->reason));
                ++failure;
            } else {
                w.item(std::optional<OSPEFAILREASON>());
            }
        }
    });
}

void write_counts(JsonWriter &w, const char *name, const StatsCounts &counts,
                  OSPE_STATS_METRIC metric) {
    w.object(name, [&] {
        w.field("srcrep", counts[metric][OSPC_SDIR_SRCREP]);
        w.field("destrep", counts[metric][OSPC_SDIR_DESTREP]);
    });
}

void write_usage(JsonWriter &w, const Usage &s) {
    const Usage &u = s;
    w.object("usage", [&] {
        w.field("duration", u.duration);
        w.field("start", u.start);
        w.field("end", u.end);
        w.field("alert", u.alert);
        w.field("connect", u.connect);
        // The comparison yields a bool, which the writer puts out as true or false instead of a
        // number.
        w.field("pdd_present", u.pdd_present != 0);
        w.field("pdd", u.pdd);
        w.field("release", u.release);
        w.field("failure_reason", s.failure_reason);
        w.field("provider_pdd", s.provider_pdd);
        w.field("src_audio", s.src_audio);
        w.field("dest_audio", s.dest_audio);
        w.field("proxy_ingress", s.proxy_ingress);
        w.field("proxy_egress", s.proxy_egress);
        w.object("cdr_proxy", [&] {
            w.field("host", s.cdr_host);
            w.field("folder", s.cdr_folder);
            w.field("subfolder", s.cdr_subfolder);
        });
        w.object("codec", [&] {
            w.field("source", s.codecs[OSPC_CODEC_SOURCE]);
            w.field("destination", s.codecs[OSPC_CODEC_DESTINATION]);
        });
        for (const auto &stats :
             {std::pair{"rtp", OSPC_SMETRIC_RTP}, std::pair{"rtcp", OSPC_SMETRIC_RTCP}}) {
            // A plain variable: clang 14 cannot capture a structured binding in the lambda.
            const OSPE_STATS_METRIC metric = stats.second;
            // The nesting is deepest here: record, usage, rtp or rtcp, then octets or packets.
            // That is four levels of the eight JsonWriter has room for.
            w.object(stats.first, [&] {
                write_counts(w, "octets", s.octets, metric);
                write_counts(w, "packets", s.packets, metric);
            });
        }
        w.object("role", [&] {
            // Without a role the object is still written, with its three keys null, so a reader
            // need not expect another shape.
            if (s.role) {
                w.field("state", s.role->state);
                w.field("format", s.role->format);
                w.field("vendor", s.role->vendor);
            } else {
                w.field("state", nullptr);
                w.field("format", nullptr);
                w.field("vendor", nullptr);
            }
        });
        w.field("conference_id", u.conference_id);
        w.object("loss", [&] {
            w.field("packets_sent", loss(u.loss_packets_sent));
            w.field("fraction_sent", loss(u.loss_fraction_sent));
            w.field("packets_received", loss(u.loss_packets_received));
            w.field("fraction_received", loss(u.loss_fraction_received));
        });
    });
}

} // namespace

std::string usage_record(const wire::UsageIndication &u) {
    std::string line;
    line.reserve(2048);
    // The writer keeps a reference to line and appends to it directly, so line must be declared
    // first and outlive it.
    JsonWriter w(line);
    w.object([&] {
        w.field("transaction_id", u.transaction_id);
        write_request(w, u.request);
        write_destination(w, u);
        write_usage(w, u.usage);
    });
    // Added outside the JSON text. The writer escapes control characters inside strings, so this
    // is the only line break and each record takes exactly one line.
    line += '\n';
    return line;
}

} // namespace osptk
