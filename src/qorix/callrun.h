// One scenario call run through the host: the inbound leg, its dialplan, the outgoing legs of
// its bridges and their far ends on a virtual clock, the hangup and the reporting state.
#ifndef QORIX_CALLRUN_H
#define QORIX_CALLRUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"
#include "transcript.h"

namespace qorix_scenario {

struct CallStats {
    bool ran = true;          // false: the host could not run a step (an unknown application)
    bool routed = false;      // osplookup gave a destination
    bool failed_over = false; // ospnext gave another one
    bool answered = false;
    unsigned bridges = 0;
    unsigned usage_reports = 0;     // usage indications the toolkit sent for the call
    unsigned foreign_reports = 0;   // ... whose transaction is not the call's
    std::vector<int64_t> lookup_ns; // wall clock of each osplookup
    std::string summary;            // the one line --quiet prints
    std::string failure;            // not answered: how, the same for calls that failed alike
};

// Runs the call on the calling thread; with a transcript, writes each step as it happens.
CallStats run_call(const Call &call, Transcript *transcript);

// Watches the toolkit of the modules loaded from here on: its usage indications and its live
// transactions (its log lines reach the host's log through every load). Before any module is
// loaded.
void watch_toolkit();
// Transactions alive in the toolkit of the loaded module; 0 when it has none.
int live_transactions();
// Usage indications waiting in the toolkit's usage spools for a server; 0 when it has none.
long spool_waiting();
// Usage indications the observer saw in the whole run, and those no running call claimed.
long usage_reports_seen();
long usage_reports_unclaimed();

} // namespace qorix_scenario

#endif
