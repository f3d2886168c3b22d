/*
 * Runs a set of calls many times over several threads and turns the results into a text summary.
 * The workers draw call numbers from one shared counter and add results to totals of their own, so
 * only the counters are contended. A separate thread reports progress until it is told to stop.
 * Once all workers are joined, their totals are merged and the latencies sorted, which the
 * percentiles in the summary depend on.
 */
#include "loadrun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "callrun.h"
#include "log_escape.h"

namespace qorix_scenario {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system time during a run does not distort the rate
// or the progress.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Progress on standard error: a bar redrawn in place on a terminal, else a line every few
// seconds, and always a last line when the run is over.
class Progress {
  public:
    explicit Progress(uint64_t total) : total_(total), tty_(isatty(STDERR_FILENO) != 0) {}

    // Body of the reporter thread; returns after stop. A terminal is redrawn at each wake-up,
    // about every 100 ms. Otherwise it wakes every 200 ms but prints only when 2 s have passed
    // since the last line.
    void run(const std::atomic<uint64_t> &done) {
        const auto step = std::chrono::milliseconds(tty_ ? 100 : 200);
        const double every = tty_ ? 0 : 2.0;
        double last = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!over_) {
            // The wait releases the mutex and ends early when stop sets over_. Since the loop
            // tests over_ first, a stop that comes before the thread gets here is not missed.
            cv_.wait_for(lock, step, [this] { return over_; });
            double t = since(start_);
            // Once the run is over this line is skipped, so the final state is printed just once,
            // below.
            if (!over_ && t - last >= every) {
                show(done.load(), t, false);
                last = t;
            }
        }
        show(done.load(), since(start_), true);
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        over_ = true;
        cv_.notify_all();
    }

  private:
    void show(uint64_t done, double t, bool last) {
        if (tty_) {
            constexpr int kWidth = 40;
            // For 50 of 200 calls this gives 50 * 40 / 200 = 10 marks and 30 dots. An empty run
            // shows a full bar instead of dividing by zero. done must not exceed the total, or the
            // number of dots would turn negative.
            int filled = total_ != 0 ? static_cast<int>(done * kWidth / total_) : kWidth;
            fprintf(stderr, "\r[%.*s%.*s] %llu/%llu calls, %.1f s%s", filled,
                    "########################################", kWidth - filled,
                    "........................................",
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                    t, last ? "\n" : "");
        } else {
            fprintf(stderr, "qorix: %llu/%llu calls, %.1f s\n",
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                    t);
        }
        fflush(stderr);
    }

    const uint64_t total_;
    const bool tty_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable cv_;
    bool over_ = false;
};

// Adds one call to a worker's own totals, without a lock because no other thread touches them
// until the workers are joined.
void add(LoadTotals *to, const CallStats &s) {
    to->calls++;
    to->host_errors += s.ran ? 0 : 1;
    to->answered += s.answered ? 1 : 0;
    to->routed += s.routed ? 1 : 0;
    to->failed_over += s.failed_over ? 1 : 0;
    to->usage_reports += s.usage_reports;
    to->foreign_reports += s.foreign_reports;
    to->lookup_ns.insert(to->lookup_ns.end(), s.lookup_ns.begin(), s.lookup_ns.end());
    if (!s.answered) {
        to->failures[s.failure]++;
    }
}

// The nearest-rank percentile of sorted values.
int64_t percentile(const std::vector<int64_t> &sorted, unsigned p) {
    if (sorted.empty()) {
        return 0;
    }
    size_t rank = (sorted.size() * p + 99) / 100;
    return sorted[std::max<size_t>(rank, 1) - 1];
}

std::string ms(int64_t ns) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.3f ms", static_cast<double>(ns) / 1e6);
    return buf;
}

} // namespace

bool load_run(const std::vector<const Call *> &calls, unsigned repeat, unsigned threads,
              LoadTotals *totals, std::string *error) {
    *totals = LoadTotals{};
    const uint64_t total = static_cast<uint64_t>(calls.size()) * repeat;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> done{0};
    // Sized before any worker starts, so the elements never move while the threads write to them.
    std::vector<LoadTotals> per_thread(threads);
    Progress progress(total);
    const auto start = Clock::now();

    std::thread reporter;
    std::vector<std::thread> workers;
    try {
        reporter = std::thread([&] { progress.run(done); });
        for (unsigned w = 0; w < threads; w++) {
            workers.emplace_back([&, w] {
                // Each number below total is drawn by exactly one worker. With 3 calls and repeat
                // 2 the numbers run from 0 to 5, and number 4 runs calls[1]. An empty list makes
                // total 0, so the modulo is not reached.
                for (uint64_t i = next++; i < total; i = next++) {
                    try {
                        add(&per_thread[w], run_call(*calls[i % calls.size()], nullptr));
                    } catch (...) {
                        // Out of memory in the host program itself: the call did not run.
                        per_thread[w].calls++;
                        per_thread[w].host_errors++;
                        // Noting the reason needs memory too. An exception leaving the thread's
                        // function would end the whole program, so the reason is given up if it
                        // cannot be stored.
                        try {
                            per_thread[w].failures["host error: out of memory"]++;
                        } catch (...) {
                        }
                    }
                    done++;
                }
            });
        }
    } catch (const std::exception &e) {
        *error = std::string("cannot start the workers: ") + e.what();
        next = total; // the workers that did start stop at their next call
    }
    // Runs after a failed start as well: the workers refer to local variables here, and destroying
    // a thread that is still joinable terminates the program.
    for (auto &w : workers) {
        w.join();
    }
    // Taken before the reporter is stopped, so its last output does not count towards the run.
    totals->seconds = since(start);
    progress.stop();
    if (reporter.joinable()) {
        reporter.join();
    }
    // The text doubles as the failure flag, so the caller must pass in an empty string. On failure
    // the totals hold nothing but the seconds.
    if (!error->empty()) {
        return false;
    }
    for (const auto &t : per_thread) {
        totals->calls += t.calls;
        totals->host_errors += t.host_errors;
        totals->answered += t.answered;
        totals->routed += t.routed;
        totals->failed_over += t.failed_over;
        totals->usage_reports += t.usage_reports;
        totals->foreign_reports += t.foreign_reports;
        totals->lookup_ns.insert(totals->lookup_ns.end(), t.lookup_ns.begin(), t.lookup_ns.end());
        for (const auto &[failure, count] : t.failures) {
            totals->failures[failure] += count;
        }
    }
    // Each worker's latencies come in the order its calls ran; load_summary needs them ascending
    // for the percentiles and takes the last one as the maximum.
    std::sort(totals->lookup_ns.begin(), totals->lookup_ns.end());
    return true;
}

std::string load_summary(const LoadTotals &t, unsigned threads, long usage_seen,
                         long usage_unclaimed, size_t sessions_left, int transactions_left,
                         long spooled) {
    std::string out;
    auto line = [&](const char *name, const std::string &value) {
        out += std::string(name) + ": " + value + "\n";
    };
    auto n = [](uint64_t v) { return std::to_string(v); };
    line("threads", std::to_string(threads));
    line("calls run", n(t.calls));
    line("host errors", n(t.host_errors));
    line("answered", n(t.answered));
    // Includes the host errors, since a call that did not run was not answered either.
    line("failed", n(t.calls - t.answered));
    line("routed", n(t.routed));
    line("failed over", n(t.failed_over));
    line("usage reports sent", std::to_string(usage_seen));
    line("usage reports of other calls",
         n(t.foreign_reports + static_cast<uint64_t>(usage_unclaimed)));
    char rate[32];
    snprintf(rate, sizeof(rate), "%.1f",
             t.seconds > 0 ? static_cast<double>(t.calls) / t.seconds : 0.0);
    line("calls per second", rate);
    line("osplookup latency", "p50 " + ms(percentile(t.lookup_ns, 50)) + ", p99 " +
                                  ms(percentile(t.lookup_ns, 99)) + ", max " +
                                  ms(t.lookup_ns.empty() ? 0 : t.lookup_ns.back()) + " (" +
                                  std::to_string(t.lookup_ns.size()) + " lookups)");
    line("sessions left", std::to_string(sessions_left));
    line("transactions left", std::to_string(transactions_left));
    line("usage reports in the spool", std::to_string(spooled));
    // A run where nothing got through is most often one cause (a server down, a table that did
    // not load): name it.
    if (t.calls > 0 && t.answered == 0 && !t.failures.empty()) {
        // Failures with equal counts are settled by the map's order: the first in text order is
        // named.
        auto commonest =
            std::max_element(t.failures.begin(), t.failures.end(),
                             [](const auto &a, const auto &b) { return a.second < b.second; });
        line("every call failed", "the commonest failure, " + n(commonest->second) + " of " +
                                      n(t.calls) + " calls: " + zelkor::escape(commonest->first));
    }
    return out;
}

} // namespace qorix_scenario
