// Calls on many threads at once: routed, failed over and reported through the module the host
// loaded with dlopen while another thread unloads it, and the toolkit cleaned up while calls are
// inside it. Meant for ThreadSanitizer as much as for the checks below.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel.h"
#include "console.h"
#include "dialstring.h"
#include "loader.h"
#include "log.h"
#include "loopback_port.h"
#include "osptk_test.h"
#include "qorix_test.h"
#include "scratch_dir.h"
#include "toolkit_log.h"
#include "xml_config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 8 threads of 300 calls make 2400 calls. The unload and cleanup threads start their work at
// kCalls / 3, which is 800, so changing either constant also moves that point and the lower bounds
// checked afterwards.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 300;
constexpr int kCalls = kThreads * kCallsPerThread;
// A safety net only: a thread starts no new call past it, and the checks hold for the calls made.
constexpr auto kTimeLimit = std::chrono::seconds(120);

// Both macros have to be defined as string literals when the test is compiled. Keeping them as
// std::string lets the tests append a folder with +.
const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kFixtures = ZELKOR_FIXTURES;

// The routing configuration copied into the test's own folder, so the usage file is its alone.
fs::path make_conf_dir(const ScratchDir &scratch) {
    const fs::path &dir = scratch.path();
    // copy_file without options throws when the target already exists, so the scratch folder must
    // not hold these two names yet.
    for (const char *file : {"osp.conf", "routes.xml"}) {
        fs::copy_file(fs::path(kFixtures) / "routing" / file, dir / file);
    }
    return dir;
}

// A file that can't be opened gives an empty vector, not an error, so callers see a missing usage
// file as zero records. A last line without a newline still counts as a line.
std::vector<std::string> read_lines(const fs::path &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// How one step of a call ended.
enum Outcome { kCompleted, kRefusedByModule, kRefusedByHost, kUnexpected, kOutcomes };
// Indexed by Outcome, so the order must follow the enum. kOutcomes has no name here because it is
// only the number of outcomes, used to size the tally array.
const char *const kOutcomeNames[] = {"completed", "refused by the module", "refused by the host",
                                     "unexpected"};

struct CallRecord {
    // Both steps start as unexpected and change only when run_call recognises a result, so a
    // result that fits no branch is caught by the checks at the end.
    Outcome lookup = kUnexpected;
    Outcome next = kUnexpected;
    std::string transid; // when the lookup completed
    std::string detail;  // what was unexpected
};

// Copies the value into a string and turns null into "(absent)". That keeps a variable that was
// never set distinct from an empty one, which run_call relies on to tell a refusal by the module
// from a reply.
std::string variable(qorix_channel_t *channel, const char *name) {
    const char *value = qorix_channel_get_variable(channel, name);
    return value != nullptr ? value : "(absent)";
}

// The parsed fields are compared only after the parse has succeeded. An absent route reaches the
// parser as the text "(absent)", so it goes through the same comparison and never passes a null
// pointer.
bool dials(qorix_channel_t *channel, const char *module, const char *rest) {
    qorix_dialstring dial;
    std::string error;
    return qorix_dialstring_parse(variable(channel, "osp_auto_route").c_str(), &dial, &error) &&
           dial.module == module && dial.rest == rest;
}

// One call as tests/test_module.cpp makes it: the lookup, a bridge that fails with USER_BUSY,
// the failover, and the hangup, which runs the reporting state of both legs.
CallRecord run_call() {
    CallRecord r;
    // Each call has its own new sessions, so a status variable found on the channel can only have
    // been set during this call.
    qorix_core_session_t *in = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_channel_t *channel = qorix_core_session_get_channel(in);
    qorix_caller_profile_t *caller =
        qorix_caller_profile_new(in, "10.0.0.7:5060", "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(channel, caller);

    // The order of the branches matters. A false return means the host did not run the
    // application; a true return with no status variable means the module was entered but
    // declined. Only after both are excluded is the status compared with the expected first route.
    if (!qorix_application_execute(in, "osplookup", "default")) {
        r.lookup = kRefusedByHost;
    } else if (variable(channel, "osp_lookup_status") == "(absent)") {
        r.lookup = kRefusedByModule;
    } else if (variable(channel, "osp_lookup_status") == "0" &&
               variable(channel, "osp_route_count") == "1" &&
               dials(channel, "sipep", "4045552000@192.0.2.10:5060")) {
        r.lookup = kCompleted;
        r.transid = variable(channel, "osp_transaction_id");
    } else {
        // Records the actual status and route, because the channel is gone by the time the test
        // looks at the records.
        r.detail = "lookup: status " + variable(channel, "osp_lookup_status") + ", route " +
                   variable(channel, "osp_auto_route");
    }

    // Set before ospnext runs, so that the application finds the failed bridge's cause on the
    // channel. This and the failover happen even if the lookup was refused, so each call tries
    // both entry points.
    qorix_channel_set_variable_var_check(channel, "last_bridge_hangup_cause", "USER_BUSY",
                                         QORIX_FALSE);
    if (!qorix_application_execute(in, "ospnext", "")) {
        r.next = kRefusedByHost;
    } else if (variable(channel, "osp_next_status") == "(absent)") {
        // The failover has a status variable of its own, so a value left by the lookup can't be
        // mistaken for an answer here. Completion needs route count 2 and the second destination,
        // which shows that the call moved on from the first route.
        r.next = kRefusedByModule;
    } else if (variable(channel, "osp_next_status") == "0" &&
               variable(channel, "osp_route_count") == "2" &&
               dials(channel, "h323ep", "4045552000@192.0.2.20:1720")) {
        // The detail of a failed lookup is kept when the failover is unexpected too, since the
        // first fault is the more useful one to print.
        r.next = kCompleted;
    } else if (r.detail.empty()) {
        r.detail = "next: status " + variable(channel, "osp_next_status") + ", route " +
                   variable(channel, "osp_auto_route");
    }

    qorix_core_session_t *out = qorix_core_session_create(QORIX_CALL_DIRECTION_OUTBOUND, "out");
    qorix_caller_profile_t *callee =
        qorix_caller_profile_new(out, nullptr, "mod_quastor", "4045551000", "4045552000");
    // The same callee profile is attached to the outbound channel and, as the originatee, to the
    // inbound one, so the two legs are linked when reporting runs.
    qorix_channel_set_caller_profile(qorix_core_session_get_channel(out), callee);
    qorix_channel_set_originatee_caller_profile(channel, callee);
    // Fixed times instead of the clock give each call identical input. The two legs differ only in
    // their first value, where the callee's is 100000 later than the caller's.
    const qorix_time_t start = 1766268000000000;
    *caller->times = {start, start + 2000000, start + 3000000, start + 64500000, nullptr};
    *callee->times = {start + 100000, start + 2000000, start + 3000000, start + 64500000, nullptr};
    // The disposition and the cause must be in place before the reporting calls below, which run
    // the state handlers at once.
    qorix_channel_set_variable_var_check(channel, "sip_hangup_disposition", "recv_bye",
                                         QORIX_FALSE);
    qorix_channel_set_cause_q850(channel, QORIX_CAUSE_NORMAL_CLEARING);
    // Reporting and destruction are reached whatever the earlier outcomes were. That exercises the
    // reporting handler during the unload as well, and lets the session count return to its
    // starting value.
    qorix_core_session_reporting(in);
    qorix_core_session_reporting(out);
    qorix_core_session_destroy(out);
    qorix_core_session_destroy(in);
    return r;
}

// Matches the whole text, including the trailing newline, so a line with anything added to it is
// not counted.
size_t count_lines(const std::vector<qorix_log_line> &lines, const std::string &text) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const qorix_log_line &l) { return l.text == text; }));
}

// Runs three kinds of thread against one loaded module: eight callers, one unloader that starts
// after 800 finished calls, and one that repeats a console command. The results are gathered
// without assertions on the calling threads, then compared with the log, the usage file and the
// leftover counts once all threads are joined.
TEST(Concurrency, UnloadWhileCallsRouteFailOverAndReport) {
    const ScratchDir scratch("zelkor-concurrency");
    const fs::path dir = make_conf_dir(scratch);
    qorix_xml_set_conf_dir(dir.c_str());
    qorix_log_set_level(QORIX_LOG_DEBUG);
    // Capture begins before the load, so the lines examined later cover the module's whole life.
    qorix_test_log_capture(true);
    reset_toolkit();
    // A baseline to compare with at the end, so sessions that existed before this test don't count
    // as leaks.
    const size_t sessions = qorix_core_session_count();
    std::string error;
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;

    const Clock::time_point deadline = Clock::now() + kTimeLimit;
    std::atomic<int> finished{0};
    std::atomic<bool> unloaded{false};
    // Sized before the threads start, so the outer vector never moves. Each thread appends only to
    // its own element, and the test reads them after the joins, so no lock is needed.
    std::vector<std::vector<CallRecord>> records(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; the shared state is captured by reference and outlives the joins.
        threads.emplace_back([&, t] {
            // Calls 0 to 298 run freely. Call 299 waits for the unloaded flag, which yields at
            // least one refusal by the host per thread, and so the lower bound of eight checked
            // below.
            for (int i = 0; i < kCallsPerThread && Clock::now() < deadline; i++) {
                // Every thread meets the unloaded module at least once, with its last call.
                while (i == kCallsPerThread - 1 && !unloaded.load() && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // The count goes up only after the call has run through reporting and its record
                // is stored. When the unloader sees 800, at least 800 calls are entirely over,
                // which is what the lower bounds on completed steps and usage records rest on.
                records[t].push_back(run_call());
                finished.fetch_add(1);
            }
        });
    }
    // Starts as an error, so the check passes only if the unload really reported success. It is a
    // plain variable because one thread writes it and the test reads it after joining that thread.
    qorix_status_t unload_status = QORIX_STATUS_GENERR;
    std::thread unloader([&] {
        // Part-way: a third of the calls made, the rest still to come.
        while (finished.load() < kCalls / 3 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string why;
        unload_status = qorix_module_unload("mod_zelkor", &why);
        // Set after the unload has returned, whatever its result, so callers waiting for their
        // last call are released even if it failed. A thread that sees true knows the host has
        // finished unloading.
        unloaded.store(true);
    });
    // The console command, until the module is gone.
    std::vector<std::string> odd_replies;
    int status_runs = 0;
    std::thread console([&] {
        bool seen_gone = false;
        // The flag is read before the command runs. If it was already true, this command must find
        // nothing, and the loop ends after it; that gives one certain probe of the unloaded state.
        // The limit of 100000 runs keeps the loop finite.
        for (bool last = false; !last && status_runs < 100000; status_runs++) {
            last = unloaded.load();
            std::string reply;
            qorix_status_t status = qorix_console_execute("osp status", nullptr, &reply);
            // rfind with position 0 tests for a prefix, since the rest of the reply varies with
            // the module's state.
            bool shown = status == QORIX_STATUS_SUCCESS &&
                         reply.rfind("=============== OSP Module Settings & Status", 0) == 0;
            bool gone = status == QORIX_STATUS_NOTIMPL && reply == "-ERR osp Command not found!\n";
            // A reply is odd in three cases: it is neither the status page nor the host's refusal,
            // it shows the page after a refusal was already seen, or the flag was set beforehand
            // and the command still worked.
            if (!(shown || gone) || (shown && seen_gone) || (last && !gone)) {
                odd_replies.push_back(reply);
            }
            seen_gone = seen_gone || gone;
        }
    });
    for (std::thread &th : threads) {
        th.join();
    }
    unloader.join();
    console.join();
    EXPECT_EQ(unload_status, QORIX_STATUS_SUCCESS);
    EXPECT_FALSE(qorix_module_is_loaded("mod_zelkor"));
    // The message is evaluated only when the check fails, and then the vector has a first element,
    // so front() is never called on an empty one.
    EXPECT_TRUE(odd_replies.empty()) << odd_replies.front();

    // Each step either completed or was refused, and a call refused once stays refused.
    int outcomes[2][kOutcomes] = {};
    std::map<std::string, int> reported_calls; // transid -> calls whose failover completed too
    int calls = 0;
    for (const auto &list : records) {
        for (const CallRecord &r : list) {
            calls++;
            outcomes[0][r.lookup]++;
            outcomes[1][r.next]++;
            EXPECT_EQ(r.detail, "");
            // The failover needs the routes its lookup obtained, so it can't complete alone. The
            // opposite pair is valid: the unload may begin between the two steps of one call.
            EXPECT_FALSE(r.lookup != kCompleted && r.next == kCompleted)
                << kOutcomeNames[r.lookup] << " then " << kOutcomeNames[r.next];
            if (r.next == kCompleted) {
                reported_calls[r.transid]++;
            }
        }
    }
    EXPECT_EQ(calls, kCalls) << "the time limit cut the run short";
    for (int step = 0; step < 2; step++) {
        SCOPED_TRACE(step == 0 ? "osplookup" : "ospnext");
        EXPECT_EQ(outcomes[step][kUnexpected], 0);
        // The calls that ended before the unload began had every step completed.
        EXPECT_GE(outcomes[step][kCompleted], kCalls / 3);
        EXPECT_GE(outcomes[step][kRefusedByHost], kThreads);
        EXPECT_EQ(outcomes[step][kCompleted] + outcomes[step][kRefusedByModule] +
                      outcomes[step][kRefusedByHost],
                  calls);
    }

    // The module said so for each step it refused, and wrote no other warning or error.
    const std::vector<qorix_log_line> lines = qorix_test_log_lines();
    // The lines were copied just before this, so turning capture off can't affect the checks that
    // follow.
    qorix_test_log_capture(false);
    EXPECT_EQ(count_lines(lines, "osp_lookup_function: OSP application unavailable\n"),
              static_cast<size_t>(outcomes[0][kRefusedByModule]));
    EXPECT_EQ(count_lines(lines, "osp_next_function: OSP application unavailable\n"),
              static_cast<size_t>(outcomes[1][kRefusedByModule]));
    // The reporting refusal is permitted here but not counted above, because a CallRecord holds no
    // outcome for the reporting step.
    const std::set<std::string> refusals = {"osp_lookup_function: OSP application unavailable\n",
                                            "osp_next_function: OSP application unavailable\n",
                                            "osp_on_reporting: OSP application unavailable\n"};
    for (const qorix_log_line &l : lines) {
        // Lower levels are more severe, so this takes warnings and everything worse.
        if (l.level <= QORIX_LOG_WARNING) {
            EXPECT_EQ(refusals.count(l.text), 1u) << l.text;
        }
    }

    // Every usage record is one call's, whose lookup and failover both completed.
    const std::vector<std::string> usage = read_lines(dir / "routes.usage.jsonl");
    std::set<std::string> seen;
    for (const std::string &record : usage) {
        // The transaction id is the record's first field, and its text runs to the first comma.
        // For {"transaction_id":123,... the prefix is 18 characters and the comma is at 21, which
        // leaves the 3 characters "123", in the form the channel variable has.
        const std::string prefix = "{\"transaction_id\":";
        // Stops the test rather than going on, since the extraction below would give a meaningless
        // id from a line of another shape.
        ASSERT_EQ(record.rfind(prefix, 0), 0u) << record;
        std::string transid = record.substr(prefix.size(), record.find(',') - prefix.size());
        EXPECT_TRUE(seen.insert(transid).second) << "reported twice: " << transid;
        EXPECT_EQ(reported_calls.count(transid), 1u) << "no such call: " << transid;
    }
    // The module logs one such line per usage record, so the log and the file must agree in
    // number.
    size_t indications =
        static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const qorix_log_line &l) {
            return l.text.rfind("osp_log_usageind: UsageInd: ", 0) == 0;
        }));
    EXPECT_EQ(indications, usage.size());
    EXPECT_GE(usage.size(), static_cast<size_t>(kCalls / 3));
    // An upper bound and not an equality: a call can complete its failover and then have its
    // reporting refused because the unload began in between.
    EXPECT_LE(usage.size(), static_cast<size_t>(outcomes[1][kCompleted]));

    // Nothing of the calls or of the module is left.
    EXPECT_EQ(qorix_core_session_count(), sessions);
    EXPECT_EQ(osptk_live_transactions(), 0);
    EXPECT_EQ(osptk_test_live_providers(), 0);
    EXPECT_FALSE(osptk_test_initialised());
    EXPECT_EQ(qorix_application_find("osplookup"), nullptr);
    EXPECT_TRUE(qorix_state_handlers().empty());
    // The split between completed and refused calls depends on thread timing, so it is printed for
    // each run rather than checked exactly.
    std::cout << "calls " << calls << "; osplookup completed " << outcomes[0][kCompleted]
              << ", refused by the module " << outcomes[0][kRefusedByModule] << ", by the host "
              << outcomes[0][kRefusedByHost] << "; ospnext completed " << outcomes[1][kCompleted]
              << ", refused by the module " << outcomes[1][kRefusedByModule] << ", by the host "
              << outcomes[1][kRefusedByHost] << "; usage records " << usage.size()
              << "; status commands " << status_runs << "\n";
}

// A call inside a module when its unload begins: shutdown is called at once, and the image stays
// until the call has returned (tests/block_module.cpp holds each call until its shutdown).
TEST(Concurrency, UnloadWaitsForTheCallInsideTheModule) {
    // Three ways for the host to enter a module, each with the same signature so one loop can
    // drive them. The console command has no session, so it gets the address of the state as an
    // argument; the others have it on the channel.
    const struct {
        const char *name;
        std::function<void(qorix_core_session_t *, const std::string &)> call;
    } entries[] = {
        {"application",
         [](qorix_core_session_t *s, const std::string &) {
             EXPECT_TRUE(qorix_application_execute(s, "block", ""));
         }},
        {"console command",
         [](qorix_core_session_t *, const std::string &address) {
             std::string reply;
             EXPECT_EQ(qorix_console_execute(("block " + address).c_str(), nullptr, &reply),
                       QORIX_STATUS_SUCCESS);
         }},
        {"reporting state",
         [](qorix_core_session_t *s, const std::string &) { qorix_core_session_reporting(s); }},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.name);
        std::string error;
        ASSERT_EQ(qorix_module_load((kBuild + "/tests/mod").c_str(), "block_module", &error),
                  QORIX_STATUS_SUCCESS)
            << error;
        // Shared with the module: 0 before the call is inside, 1 while it is held there, 2 once it
        // has seen the shutdown. It must outlive the call, which the join at the end of the loop
        // body ensures.
        std::atomic<int> state{0};
        // The address travels as decimal text, which works because the module is loaded into this
        // same process.
        const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&state));
        qorix_core_session_t *session =
            qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
        // Set before the thread starts, so the call can't enter the module without finding it.
        qorix_channel_set_variable_var_check(qorix_core_session_get_channel(session), "block_state",
                                             address.c_str(), QORIX_FALSE);
        std::thread caller([&] { e.call(session, address); });
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (state.load() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Without a call held inside, the unload would have nothing to wait for and the rest of
        // the check would prove nothing.
        ASSERT_EQ(state.load(), 1) << "the call never entered the module";
        EXPECT_EQ(qorix_module_unload("block_module", &error), QORIX_STATUS_SUCCESS) << error;
        // Unload returned: the call saw the shutdown and was done with the module before.
        EXPECT_EQ(state.load(), 2);
        caller.join();
        qorix_core_session_destroy(session);
    }
}

// The toolkit's own guard: OSPPCleanup deletes providers and transactions that calls on other
// threads are using. Each call either works or finds its object gone, and stays gone after.
TEST(Concurrency, ToolkitCleanupWhileCallsAreInside) {
    const ScratchDir scratch("zelkor-cleanup");
    const fs::path dir = make_conf_dir(scratch);
    qorix_xml_set_conf_dir(dir.c_str()); // the toolkit finds route tables through it
    reset_toolkit();
    ASSERT_EQ(OSPPCleanup(), 0);
    ASSERT_EQ(OSPPInit(0), 0);
    const char *urls[] = {"file:routes.xml"};
    // All threads share this one handle. It is written only here, before they start, so reading it
    // needs no lock; what they race on is the provider behind it.
    OSPTPROVHANDLE provider = OSPC_INVALID_HANDLE;
    ASSERT_EQ(OSPPProviderNew(1, urls, nullptr, "", nullptr, nullptr, 0, nullptr, 0, 300, 20, 60, 0,
                              2, 10000, "", "", &provider),
              0)
        << last_route_table_error();

    const Clock::time_point deadline = Clock::now() + kTimeLimit;
    std::atomic<int> finished{0};
    std::atomic<int> reports{0};
    // Guards the list of odd results, which any of the calling threads may append to.
    std::mutex odd_mutex;
    std::vector<std::string> odd;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            bool provider_gone = false;
            for (int i = 0; i < kCallsPerThread && Clock::now() < deadline; i++) {
                // Counted at the start of a call, unlike in the first test. The cleanup therefore
                // begins while calls are in progress, and calls that find the provider gone are
                // counted too, so the total still reaches 2400.
                finished.fetch_add(1);
                OSPTTRANHANDLE tx = OSPC_INVALID_HANDLE;
                int error = OSPPTransactionNew(provider, &tx);
                if (error != 0) {
                    // An invalid provider handle is the one error that the cleanup may cause here;
                    // any other is recorded as odd.
                    if (error != OSPC_ERR_PROV_INVALID_HANDLE) {
                        std::lock_guard guard(odd_mutex);
                        odd.push_back("OSPPTransactionNew: " + std::to_string(error));
                    }
                    provider_gone = true;
                    continue;
                }
                // Once this thread has been told the provider is gone, a later success with the
                // same handle means that the cleanup was undone.
                if (provider_gone) {
                    std::lock_guard guard(odd_mutex);
                    odd.push_back("a provider came back");
                }
                // Each step in turn; once the transaction is gone, every later one says so.
                char called[64], calling[64], dest[64];
                // Fresh for each call, so no thread shares an output buffer or size. The zero
                // sizes go with the null call-id and token buffers passed below.
                unsigned numdest = 5, timelimit = 0, callidsize = 0, tokensize = 0;
                const char *preferred[] = {nullptr};
                // The order is that of a real call: authorise, take the first destination, fail
                // over, report, delete. The lambdas refer to this iteration's own variables and
                // run on this thread before it ends.
                const std::pair<const char *, std::function<int()>> steps[] = {
                    {"SetCustomInfo", [&] { return OSPPTransactionSetCustomInfo(tx, 0, "x"); }},
                    {"RequestAuthorisation",
                     [&] {
                         return OSPPTransactionRequestAuthorisation(
                             tx, "[10.0.0.1]", "[10.0.0.7]:5060", "4045551000", OSPC_NFORMAT_E164,
                             "4045552000", OSPC_NFORMAT_E164, nullptr, 0, nullptr, preferred,
                             &numdest, nullptr, nullptr);
                     }},
                    {"GetFirstDestination",
                     [&] {
                         return OSPPTransactionGetFirstDestination(
                             tx, 0, nullptr, nullptr, &timelimit, &callidsize, nullptr,
                             sizeof(called), called, sizeof(calling), calling, sizeof(dest), dest,
                             0, nullptr, &tokensize, nullptr);
                     }},
                    {"GetNextDestination",
                     [&] {
                         return OSPPTransactionGetNextDestination(
                             tx, 17, 0, nullptr, nullptr, &timelimit, &callidsize, nullptr,
                             sizeof(called), called, sizeof(calling), calling, sizeof(dest), dest,
                             0, nullptr, &tokensize, nullptr);
                     }},
                    {"RecordFailure", [&] { return OSPPTransactionRecordFailure(tx, 16); }},
                    {"ReportUsage",
                     [&] {
                         unsigned detail = 0;
                         int result = OSPPTransactionReportUsage(
                             tx, 61, 1766268003, 1766268064, 1766268002, 1766268003, 1, 2000,
                             OSPC_RELEASE_SOURCE, nullptr, -1, -1, -1, -1, &detail, nullptr);
                         // Only successful reports are counted, because this number is later
                         // compared with the records actually written.
                         if (result == 0) {
                             reports.fetch_add(1);
                         }
                         return result;
                     }},
                    {"Delete", [&] { return OSPPTransactionDelete(tx); }},
                };
                // The steps go on after the transaction disappears, on purpose. If the cleanup
                // falls after GetFirstDestination, the results 0, 0, 0 are followed by four
                // invalid handles and accepted; a 0 among those four is recorded, since ok
                // requires that the transaction was not yet gone.
                bool gone = false;
                for (const auto &[name, step] : steps) {
                    int result = step();
                    bool ok = result == 0 && !gone;
                    bool now_gone = result == OSPC_ERR_TRAN_INVALID_HANDLE;
                    if (!ok && !now_gone) {
                        std::lock_guard guard(odd_mutex);
                        odd.push_back(std::string(name) + ": " + std::to_string(result) +
                                      (gone ? " after the transaction was gone" : ""));
                    }
                    gone = gone || now_gone;
                }
            }
        });
    }
    std::thread cleaner([&] {
        while (finished.load() < kCalls / 3 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Runs once, after 800 calls have started or the time limit has passed, and must succeed
        // even with calls inside the toolkit.
        EXPECT_EQ(OSPPCleanup(), 0);
    });
    for (std::thread &th : threads) {
        th.join();
    }
    cleaner.join();
    EXPECT_TRUE(odd.empty()) << odd.size() << " odd results, the first: " << odd.front();
    EXPECT_EQ(finished.load(), kCalls) << "the time limit cut the run short";
    EXPECT_EQ(osptk_live_transactions(), 0);
    EXPECT_EQ(osptk_test_live_providers(), 0);
    // Each report that succeeded wrote its record whole, cleanup or not.
    EXPECT_EQ(osptk_test_usage_records_written(), reports.load());
    // The file is compared with the same count as the toolkit's own counter, so a record that was
    // lost, or split over two lines, shows up as a difference.
    EXPECT_EQ(read_lines(dir / "routes.usage.jsonl").size(), static_cast<size_t>(reports.load()));
    // Keeps the equalities above from passing with zero on both sides.
    EXPECT_GT(reports.load(), 0);
    OSPPCleanup(); // closes the usage file a late report opened again
    reset_toolkit();
}

// A lookup inside the toolkit, waiting for a server that takes the connection and never answers,
// with the largest time-out, retry limit and delay: unloading the built module abandons the
// exchange, so the unload is over within about a second rather than hours.
TEST(Concurrency, UnloadIsPromptWhileALookupWaitsForAServer) {
    // Created first because its port goes into the configuration below, and destroyed last, so the
    // server exists for the whole exchange.
    const SilentServer silent;
    const ScratchDir scratch("zelkor-unload");
    // The stream is a temporary, destroyed at the end of the statement. The file is therefore
    // flushed and closed before the module loads.
    std::ofstream(scratch.path() / "osp.conf")
        << "<configuration name=\"osp.conf\"><settings>"
           "<param name=\"sip\" module=\"sipep\" profile=\"external\"/></settings><profiles>"
           "<profile name=\"default\"><param name=\"service-point-url\" value=\"http://127.0.0.1:"
        << silent.port()
        << "/osp\"/><param name=\"device-ip\" value=\"10.0.0.1\"/>"
           "<param name=\"http-timeout\" value=\"60000\"/>"
           "<param name=\"http-retry-limit\" value=\"100\"/>"
           "<param name=\"http-retry-delay\" value=\"10\"/></profile></profiles></configuration>";
    qorix_xml_set_conf_dir(scratch.path().c_str());
    reset_toolkit();
    std::string error;
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
    qorix_core_session_t *in = qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
    qorix_caller_profile_t *caller =
        qorix_caller_profile_new(in, nullptr, "mod_lirrel", "4045551000", "4045552000");
    qorix_channel_set_caller_profile(qorix_core_session_get_channel(in), caller);
    // Written by the calling thread and read only after the join, so it needs no lock.
    std::string status;
    std::thread call([&] {
        qorix_application_execute(in, "osplookup", "default");
        status = variable(qorix_core_session_get_channel(in), "osp_lookup_status");
    });
    // Until the request has reached the server: its connection is then waiting to be accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Only the unload is timed; the elapsed time is taken before the join, so the caller's own
    // ending doesn't count.
    const auto started = Clock::now();
    EXPECT_EQ(qorix_module_unload("mod_zelkor", &error), QORIX_STATUS_SUCCESS) << error;
    const auto took = Clock::now() - started;
    call.join();
    qorix_core_session_destroy(in);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // A lookup that was refused would leave the variable unset and give "(absent)". The value "1"
    // shows that the call was inside the module and that its result still reached the channel.
    EXPECT_EQ(status, "1") << "the lookup fails with its communication error";
    std::cout << "unload took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// collapse-repeats with calls on every thread at once: each call's failure is either said or
// counted in a line said later, and the unload says what was still held back.
TEST(Concurrency, CollapsedLinesAccountForEveryCall) {
    const ScratchDir scratch("zelkor-collapse");
    // The profiles element is empty, so the name each call asks for can't be found and each one
    // takes the same error path.
    std::ofstream(scratch.path() / "osp.conf")
        << "<configuration name=\"osp.conf\"><settings>"
           "<param name=\"collapse-repeats\" value=\"yes\"/></settings><profiles/>"
           "</configuration>";
    qorix_xml_set_conf_dir(scratch.path().c_str());
    qorix_log_set_level(QORIX_LOG_DEBUG);
    reset_toolkit();
    std::string error;
    ASSERT_EQ(qorix_module_load((kBuild + "/mod").c_str(), "mod_zelkor", &error),
              QORIX_STATUS_SUCCESS)
        << error;
    // Capture starts after the load, because only the lines from the calls and from the unload
    // matter here.
    qorix_test_log_capture(true);
    const Clock::time_point deadline = Clock::now() + kTimeLimit;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCallsPerThread && Clock::now() < deadline; i++) {
                qorix_core_session_t *in =
                    qorix_core_session_create(QORIX_CALL_DIRECTION_INBOUND, "in");
                qorix_application_execute(in, "osplookup", "nosuch");
                qorix_core_session_destroy(in);
                // Counted once the lookup has returned, so after the joins this is exactly the
                // number of failures to account for.
                made.fetch_add(1);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // The start time isn't stored; subtracting the limit from the deadline gives it back. The
    // result is in seconds, as a double.
    const auto took = std::chrono::duration<double>(Clock::now() - (deadline - kTimeLimit));
    // The unload must come before the lines are read, since it writes the count still held back,
    // and without that line the sum would fall short.
    ASSERT_EQ(qorix_module_unload("mod_zelkor", &error), QORIX_STATUS_SUCCESS) << error;
    const std::vector<qorix_log_line> lines = qorix_test_log_lines();
    qorix_test_log_capture(false);

    const std::string text = "osp_do_lookup: Failed to find profile 'nosuch'";
    const std::string more = " more like this in the last ";
    long accounted = 0;
    size_t said = 0;
    for (const qorix_log_line &l : lines) {
        if (l.level != QORIX_LOG_ERROR || l.text.rfind(text, 0) != 0) {
            continue;
        }
        said++;
        // The line stands for one call itself, and any number it carries is added to that.
        accounted++;
        const size_t at = l.text.find(more);
        if (at != std::string::npos) {
            // Two separator characters follow the text, then the number up to the words in more.
            // With 1,234 there, at is text.size() + 7, so five characters are taken; without the
            // comma they are 1234, and the line accounts for 1235 calls.
            std::string digits = l.text.substr(text.size() + 2, at - text.size() - 2);
            std::erase(digits, ',');
            accounted += std::stol(digits);
        }
    }
    EXPECT_EQ(accounted, made.load());
    // The first line, one a window at most, and the unload's.
    EXPECT_GE(said, 1u);
    // The division is cut to whole windows of 10 seconds. A run of 25 seconds allows 2 + 2 = 4
    // lines, and one shorter than 10 seconds allows 2.
    EXPECT_LE(said, 2 + static_cast<size_t>(took.count() / 10));
}

} // namespace
