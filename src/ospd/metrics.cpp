/*
 * Builds metrics in Prometheus's text format. A Writer appends to one string, a family's HELP and
 * TYPE lines and then its samples, in the order the caller makes the calls, and escapes label
 * values and help on the way. A Histogram counts durations in atomic buckets, which threads may
 * update at once without a lock, and adds them up only when it is written.
 */
#include "metrics.h"

#include <cstdio>

namespace ospd::metrics {

namespace {

// Quotes are escaped only in label values, which stand between quotes; help text keeps them.
std::string escaped(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string escape_label_value(std::string_view value) {
    return escaped(value, true);
}

std::string escape_help(std::string_view help) {
    return escaped(help, false);
}

void Writer::family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(escape_help(help)).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Writer::labels(std::initializer_list<Label> labels) {
    // A sample without labels gets no braces at all.
    if (labels.size() == 0) {
        return;
    }
    out_ += '{';
    bool first = true;
    for (const Label &l : labels) {
        if (!first) {
            out_ += ',';
        }
        first = false;
        out_.append(l.name).append("=\"").append(escape_label_value(l.value)).append("\"");
    }
    out_ += '}';
}

void Writer::sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
    sample(name, labels, std::to_string(value));
}

void Writer::sample(std::string_view name, std::initializer_list<Label> l, std::string_view value) {
    out_.append(name);
    labels(l);
    out_.append(" ").append(value).append("\n");
}

std::string seconds_text(uint64_t nanoseconds) {
    char text[48];
    // Whole numbers keep every digit, where a double could round: 1500000000 ns gives
    // "1.500000000".
    snprintf(text, sizeof text, "%llu.%09llu",
             static_cast<unsigned long long>(nanoseconds / 1'000'000'000),
             static_cast<unsigned long long>(nanoseconds % 1'000'000'000));
    return text;
}

void Histogram::observe(std::chrono::nanoseconds d) {
    // A negative duration counts as zero, since the cast would make it enormous.
    const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
    size_t i = 0;
    // A bound belongs to its own bucket. Past the last one, i equals kBounds.size(), the extra
    // bucket written as +Inf.
    while (i < kBounds.size() && ns > kBounds[i].nanoseconds) {
        ++i;
    }
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

uint64_t Histogram::count() const {
    uint64_t n = 0;
    for (const auto &b : buckets_) {
        n += b.load(std::memory_order_relaxed);
    }
    return n;
}

void Histogram::write(Writer &w, std::string_view name, Label label) const {
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= kBounds.size(); ++i) {
        // Buckets are stored separately but written as running totals: 2, 1, 0 come out as 2, 3,
        // 3.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        const char *le = i < kBounds.size() ? kBounds[i].le : "+Inf";
        w.sample(bucket, {label, {"le", le}}, cumulative);
    }
    w.sample(std::string(name) + "_sum", {label},
             seconds_text(sum_ns_.load(std::memory_order_relaxed)));
    // Reuses the running total instead of calling count(), so it equals the +Inf bucket even if
    // observations arrive meanwhile.
    w.sample(std::string(name) + "_count", {label}, cumulative);
}

} // namespace ospd::metrics
