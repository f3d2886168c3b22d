// Load runs: the scenario calls run many times over worker threads at once, with progress on
// standard error and a summary at the end.
#ifndef QORIX_LOADRUN_H
#define QORIX_LOADRUN_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scenario.h"

namespace qorix_scenario {

struct LoadTotals {
    uint64_t calls = 0;
    uint64_t host_errors = 0;
    uint64_t answered = 0;
    uint64_t routed = 0;
    uint64_t failed_over = 0;
    uint64_t usage_reports = 0;
    uint64_t foreign_reports = 0;
    double seconds = 0;
    std::vector<int64_t> lookup_ns; // sorted
    // Calls not answered, by how they failed (CallStats::failure).
    std::map<std::string, uint64_t> failures;
};

// Runs every call `repeat` times over `threads` workers; each call runs on one worker, on
// sessions of its own. False, with the reason in *error, when the workers cannot start.
bool load_run(const std::vector<const Call *> &calls, unsigned repeat, unsigned threads,
              LoadTotals *totals, std::string *error);

// The summary, one "name: value" line each; when no call was answered, a last line names the
// commonest failure. usage_seen and usage_unclaimed are what the usage
// observer saw during the run: every record, and those no call in its reporting state took.
std::string load_summary(const LoadTotals &totals, unsigned threads, long usage_seen,
                         long usage_unclaimed, size_t sessions_left, int transactions_left,
                         long spooled);

} // namespace qorix_scenario

#endif
