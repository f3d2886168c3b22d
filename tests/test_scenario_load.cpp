// A load run of the qorix program: thousands of example calls over several threads at once,
// every one accounted for, and what the sequential run of the same calls says, times the repeat.
#include <gtest/gtest.h>

#include "held_back.h"
#include "program_output.h"
#include "scratch_dir.h"
#include "whole_number.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kSource = fs::canonical(fs::path(ZELKOR_FIXTURES) / "../..").string();

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The process's own folder, removed when it exits.
const ScratchDir &run_dir() {
    static const ScratchDir dir("qorix-load");
    return dir;
}

// A copy of the example configuration: the usage files its route tables write stay there.
std::string example_conf(const std::string &name) {
    std::string dir = (run_dir() / name).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(kSource + "/examples/conf", dir + "/conf", fs::copy_options::recursive);
    return dir + "/conf";
}

// Bounded in time by timeout(1), and in count by its arguments.
Output qorix(const std::string &args) {
    // Tests run in parallel, each in its own process: each keeps its own.
    std::string err =
        (run_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name()).string() +
        ".stderr";
    std::string command = "cd '" + kSource + "' && timeout 120 '" + kBuild + "/bin/qorix' " + args +
                          " 2>'" + err + "'";
    Output r = run(command);
    r.err = slurp(err);
    return r;
}

size_t count_lines(const std::string &path) {
    size_t n = 0;
    for (char c : slurp(path)) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

// What one sequential run of the calls says about each, read from its transcript.
struct Expected {
    unsigned long calls = 0, answered = 0, routed = 0, failed_over = 0, usage = 0;
};

Expected from_transcript(const std::string &transcript) {
    Expected e;
    bool routed = false, failed_over = false;
    for (const auto &line : lines_of(transcript)) {
        if (line.rfind("=== call ", 0) == 0) {
            e.calls++;
            routed = failed_over = false;
        } else if (line.find(" osp_lookup_status=0") != std::string::npos && !routed) {
            routed = true;
            e.routed++;
        } else if (line.find(" osp_next_status=0") != std::string::npos && !failed_over) {
            failed_over = true;
            e.failed_over++;
        } else if (line.find(" usage report for ") != std::string::npos) {
            e.usage++;
        } else if (line.rfind("=== ", 0) == 0 && line.find(": answered by ") != std::string::npos) {
            e.answered++;
        }
    }
    return e;
}

TEST(ScenarioLoad, EveryCallAccountedFor) {
    const std::string files = "examples/scenarios/*.xml";
    const std::string once_conf = example_conf("once");
    Output once = qorix("--conf '" + once_conf + "' " + files);
    ASSERT_EQ(once.status, 0) << once.err;
    const Expected e = from_transcript(once.out);
    ASSERT_GT(e.calls, 0u);
    ASSERT_GT(e.routed, 0u);

    constexpr unsigned long kRepeat = 500;
    const std::string conf = example_conf("many");
    Output r = qorix("--conf '" + conf + "' --repeat " + std::to_string(kRepeat) + " --threads 4 " +
                     files);
    ASSERT_EQ(r.status, 0) << r.err;

    std::map<std::string, std::string> summary;
    std::vector<std::string> names;
    for (const auto &line : lines_of(r.out)) {
        size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        names.push_back(line.substr(0, colon));
        summary[names.back()] = line.substr(colon + 2);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "threads", "calls run", "host errors", "answered", "failed", "routed",
                         "failed over", "usage reports sent", "usage reports of other calls",
                         "calls per second", "osplookup latency", "sessions left",
                         "transactions left", "usage reports in the spool"}));
    auto number = [&](const char *name) { return whole_number<unsigned long>(summary.at(name)); };
    EXPECT_EQ(summary.at("threads"), "4");
    EXPECT_EQ(number("calls run"), e.calls * kRepeat);
    EXPECT_EQ(number("host errors"), 0u);
    EXPECT_EQ(number("answered"), e.answered * kRepeat);
    EXPECT_EQ(number("failed"), (e.calls - e.answered) * kRepeat);
    EXPECT_EQ(number("routed"), e.routed * kRepeat);
    EXPECT_EQ(number("failed over"), e.failed_over * kRepeat);
    // One usage record per call that got a destination, each on the call's own thread.
    EXPECT_EQ(number("usage reports sent"), number("routed"));
    EXPECT_EQ(number("usage reports sent"), e.usage * kRepeat);
    EXPECT_EQ(number("usage reports of other calls"), 0u);
    // The toolkit's usage files hold what the observer saw.
    EXPECT_EQ(count_lines(conf + "/routes.usage.jsonl") + count_lines(conf + "/lnp.usage.jsonl"),
              number("usage reports sent"));
    EXPECT_EQ(summary.at("sessions left"), "0");
    EXPECT_EQ(summary.at("transactions left"), "0");
    EXPECT_EQ(summary.at("usage reports in the spool"), "0");
    // Every call looks up once; the latencies themselves are the machine's.
    const std::string latency = summary.at("osplookup latency");
    const std::string lookups = "(" + std::to_string(e.calls * kRepeat) + " lookups)";
    EXPECT_EQ(latency.rfind("p50 ", 0), 0u) << latency;
    ASSERT_GE(latency.size(), lookups.size());
    EXPECT_EQ(latency.substr(latency.size() - lookups.size()), lookups);

    // Not a terminal: progress comes as lines, the last one once every call ran.
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    const std::string done = "qorix: " + std::to_string(e.calls * kRepeat) + "/" +
                             std::to_string(e.calls * kRepeat) + " calls, ";
    EXPECT_EQ(err.back().rfind(done, 0), 0u) << err.back();
}

// The example turns collapse-repeats on: the warning every call of a load run meets is said the
// first time and at most once every 10 s with the count held back, the rest when the module
// unloads. Turned off, each call says it, byte for byte.
TEST(ScenarioLoad, RepeatedModuleLinesCollapseWhenAsked) {
    constexpr unsigned long kRepeat = 200;
    const std::string warning = "[WARNING] osp_check_destination: Unsupported protocol '3'";
    for (const bool collapse : {false, true}) {
        SCOPED_TRACE(collapse ? "on" : "off");
        const std::string conf = example_conf(collapse ? "collapse-on" : "collapse-off");
        std::string text = slurp(conf + "/osp.conf");
        const std::string on = R"(<param name="collapse-repeats" value="yes"/>)";
        const size_t at = text.find(on);
        ASSERT_NE(at, std::string::npos) << "examples/conf/osp.conf turns it on";
        if (!collapse) {
            text.replace(at, on.size(), R"(<param name="collapse-repeats" value="no"/>)");
            std::ofstream(conf + "/osp.conf", std::ios::trunc) << text;
        }
        const auto start = std::chrono::steady_clock::now();
        Output r =
            qorix("--conf '" + conf + "' --log-level warning --repeat " + std::to_string(kRepeat) +
                  " --threads 4 examples/scenarios/03-unsupported-protocol.xml");
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> said;
        for (const std::string &line : lines_of(r.err)) {
            // After the time: "2026-12-21T09:00:00.123Z [LEVEL] ...".
            if (line.size() > 25 && line.compare(25, warning.size(), warning) == 0) {
                said.push_back(line.substr(25));
            }
        }
        if (!collapse) {
            EXPECT_EQ(said, std::vector<std::string>(kRepeat, warning));
            continue;
        }
        ASSERT_GE(said.size(), 2u);
        EXPECT_LE(said.size(), 2 + static_cast<size_t>(took / 10));
        EXPECT_EQ(said[0], warning);
        uint64_t accounted = 0;
        for (const std::string &line : said) {
            std::string shown;
            uint64_t more = 0;
            split_held_back(line, &shown, &more);
            EXPECT_EQ(shown, warning);
            accounted += 1 + more;
        }
        EXPECT_EQ(accounted, kRepeat);
    }
}

} // namespace
