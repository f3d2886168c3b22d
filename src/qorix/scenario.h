// Scenario files: inbound calls, their dialplans and the far ends they reach, read from XML with
// the host's reader. The format is described in the README ("Scenarios").
#ifndef QORIX_SCENARIO_H
#define QORIX_SCENARIO_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/qorix.h"

namespace qorix_scenario {

constexpr qorix_time_t kSecond = 1000000;
// Loops inside loops: a scenario may nest them this deep, no deeper.
constexpr int kMaxLoopDepth = 32;
// 2026-01-01T00:00:00Z: every call starts here unless its scenario says otherwise.
constexpr qorix_time_t kDefaultStart = 1767225600LL * kSecond;

// A test on the call at the moment a step runs: every term must hold.
struct Condition {
    struct Term {
        enum Kind { kFailed, kEqual, kNotEqual } kind = kFailed;
        std::string left, right; // with ${name} expanded when tested
    };
    std::string text; // as written, for the transcript
    std::vector<Term> terms;
};

struct Step {
    enum Kind {
        kOspLookup,
        kOspNext,
        kSet,
        kBridge,
        kHangup,
        kWait,
        kApplication,
        kLoop,
        kBreak,
    } kind = kOspLookup;
    int line = 0;
    std::optional<Condition> guard; // if="..."
    std::string name;               // set: the variable; application: its name
    std::string data;               // application data, bridge dial string, set value, cause
    bool has_data = false;
    qorix_time_t duration = 0; // wait: how long; bridge: its timeout
    Condition loop_while;
    unsigned max_rounds = 0;
    std::vector<Step> body;
};

// What happens when a call is bridged to an address.
struct FarEnd {
    std::string address; // empty: every address no other far end describes
    int line = 0;
    std::optional<qorix_time_t> progress; // ringing, after the bridge starts
    std::optional<qorix_time_t> answer;
    std::optional<qorix_call_cause_t> cause; // refusal, `after` the bridge starts
    qorix_time_t after = 0;
    qorix_time_t talk = 60 * kSecond;
    bool callee_hangs_up = false;
    std::string read_codec = "PCMU";
    std::string write_codec = "PCMU";
    std::string sdp;
    std::optional<long long> rtp_bytes;
    std::optional<long long> rtp_packets;
};

struct Caller {
    std::optional<std::string> source, network_addr, caller_id_number, destination_number,
        caller_id_name;
    std::optional<qorix_time_t> patience; // the caller hangs up unanswered after this
    std::string sdp;
};

struct Call {
    std::string name;
    std::string file;
    int line = 0;
    qorix_time_t start = kDefaultStart;
    Caller caller;
    std::vector<std::pair<std::string, std::string>> variables;
    std::vector<FarEnd> farends; // the call's own first, then its file's
    std::vector<Step> dialplan;
};

struct Scenario {
    std::string path;
    std::vector<Call> calls;
};

// Reads a scenario file; false with "PATH:LINE: reason" in *error for one that cannot run.
bool load(const std::string &path, Scenario *out, std::string *error);

// "2026-01-01T00:00:00Z" (a fraction of a second may follow the seconds) as microseconds.
bool parse_time(const std::string &text, qorix_time_t *out);
// Microseconds since the epoch as "2026-01-01T00:00:00Z" (".250" when not whole seconds).
std::string format_time(qorix_time_t t);

// The far end a call reaches at address, or NULL.
const FarEnd *find_farend(const Call &call, const std::string &address);

} // namespace qorix_scenario

#endif
