// The transcript of a scenario run: plain text on standard output, the same at every run, so
// that it can be kept as a golden file.
#ifndef QORIX_TRANSCRIPT_H
#define QORIX_TRANSCRIPT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "log_escape.h"
#include "platform/qorix.h"

namespace qorix_scenario {

class Transcript {
  public:
    explicit Transcript(FILE *out) : out_(out) {}

    // Writes one line at once, escaped as escape() does, so that the module's log lines on standard
    // error fall between the steps that caused them.
    void line(const std::string &text);

    // Transaction ids come from the clock: each is shown as T1, T2, ... in order of appearance.
    std::string label(uint64_t id);
    // A variable's value as shown: control characters escaped, transaction ids as labels.
    std::string show(const std::string &value);

  private:
    FILE *out_;
    std::map<std::string, std::string> labels_;
};

// A decimal number of 64 bits, digits only; false for anything else.
bool read_u64(const std::string &text, uint64_t *out);

// "\r" "\n" "\t", other control bytes and bytes that are not UTF-8 as escapes; everything else
// as it is: the host log's own escaping.
using zelkor::escape;

// A duration in microseconds as seconds with three decimals: "62.000".
std::string seconds(qorix_time_t t);

// "USER_BUSY (17)"; the number alone for a cause without a name.
std::string cause_text(qorix_call_cause_t cause);

// Lays a compact JSON text out one member per line, two blanks per level, objects from the third
// level on one line; the number of every "transaction_id" member goes through label and is shown
// as a JSON text ("T1"), so that the lines together are JSON still. Returns the lines; a text
// that is not JSON comes back as one line, escaped.
std::vector<std::string> pretty_json(const std::string &json, Transcript *labels);

} // namespace qorix_scenario

#endif
