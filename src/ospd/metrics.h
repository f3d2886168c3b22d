// What ospd's GET /metrics answers: Prometheus's text exposition format (version 0.0.4), a
// family at a time, each with its # HELP and # TYPE lines. And the one histogram it keeps, of
// relaxed atomics, so that counting takes no lock on the request path.
#ifndef OSPD_METRICS_H
#define OSPD_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ospd::metrics {

inline constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value as it goes between its quotes: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escape_help(std::string_view help);

struct Label {
    std::string_view name;
    std::string_view value;
};

class Writer {
  public:
    // "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
    // A value written as it is (a number with a fraction, "+Inf", ...).
    void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value);
    const std::string &text() const { return out_; }

  private:
    void labels(std::initializer_list<Label> labels);
    std::string out_;
};

// A duration in seconds, exactly: "1.250000000".
std::string seconds_text(uint64_t nanoseconds);

// Durations in buckets of fixed upper bounds; the count is the buckets' sum, so that a scrape
// while others observe still shows +Inf equal to _count.
class Histogram {
  public:
    struct Bound {
        uint64_t nanoseconds;
        const char *le;
    };
    static constexpr std::array<Bound, 16> kBounds = {{
        {100'000, "0.0001"},
        {250'000, "0.00025"},
        {500'000, "0.0005"},
        {1'000'000, "0.001"},
        {2'500'000, "0.0025"},
        {5'000'000, "0.005"},
        {10'000'000, "0.01"},
        {25'000'000, "0.025"},
        {50'000'000, "0.05"},
        {100'000'000, "0.1"},
        {250'000'000, "0.25"},
        {500'000'000, "0.5"},
        {1'000'000'000, "1"},
        {2'500'000'000, "2.5"},
        {5'000'000'000, "5"},
        {10'000'000'000, "10"},
    }};

    void observe(std::chrono::nanoseconds d);
    uint64_t count() const;
    // NAME_bucket{label, le=...} for every bound and +Inf, NAME_sum and NAME_count; the family's
    // lines are the caller's.
    void write(Writer &w, std::string_view name, Label label) const;

  private:
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{}; // the last past every bound
    std::atomic<uint64_t> sum_ns_{0};
};

} // namespace ospd::metrics

#endif
