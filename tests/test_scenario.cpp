// The qorix program running scenario files: the transcripts of the example calls, the calls the
// host plays, and the scenarios it refuses.
//
// Golden transcripts live in tests/fixtures/scenarios/NAME.out. After a change that is meant to
// alter them, regenerate them with
//     QORIX_UPDATE_GOLDEN=1 ctest --preset default -R Golden
// and review the difference before committing it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_output.h"
#include "scratch_dir.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both folders come in as string macros that the build has to define. Objects at namespace scope
// in one file are initialised from top to bottom, so kFixtures has to stay above kSource and
// kGolden, which are built from it.
const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kFixtures = ZELKOR_FIXTURES;
// Two levels above the fixtures folder. canonical() removes the ".." parts and throws if the path
// does not exist; at this scope that ends the program before a single test runs.
const std::string kSource = fs::canonical(fs::path(kFixtures) / "../..").string();
const std::string kGolden = kFixtures + "/scenarios";

// Replaces the whole file. Binary mode writes the bytes as given, so a golden file holds exactly
// what the program printed, and trunc drops a longer earlier text, which matters where one path is
// written again and again. The stream closes on return, so a program started afterwards reads the
// complete text.
void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The process's own folder, removed when it exits.
const ScratchDir &run_dir() {
    // Built on the first call and shared by every later one in this process, so the folders of
    // fresh_dir() and the .stderr files of qorix() sit side by side in it.
    static const ScratchDir dir("qorix-scenario");
    return dir;
}

// A folder of its own for each run: the route tables write their usage files beside them.
std::string fresh_dir(const std::string &name) {
    std::string dir = (run_dir() / name).string();
    // Removing a folder that is not there is no error, so the first use of a name works like a
    // later one. Asking twice for the same name wipes what the first caller put there: folders
    // needed at the same time must have different names.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Copies the example configuration and returns the copy's path for --conf, so that usage files are
// written into the copy and not into the source tree. The conf folder does not exist beforehand;
// the recursive copy creates it.
std::string example_conf(const std::string &name) {
    std::string dir = fresh_dir(name) + "/conf";
    fs::copy(kSource + "/examples/conf", dir, fs::copy_options::recursive);
    return dir;
}

// Runs qorix from the source folder, as `make demo` does, so that scenario paths read the same.
// The run is bounded in time by timeout(1).
Output qorix(const std::string &args) {
    // Tests run in parallel, each in its own process: each keeps its own.
    std::string err =
        (run_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name()).string() +
        ".stderr";
    std::string command = "cd '" + kSource + "' && timeout 120 '" + kBuild + "/bin/qorix' " + args +
                          " 2>'" + err + "'";
    Output r = run(command);
    // Read only once the command has ended. A later run in the same test overwrites the file, so
    // its text is taken into the result at once.
    r.err = slurp(err);
    return r;
}

// Splits at newlines and leaves them out. Empty lines in the middle are kept, but a final newline
// adds no empty entry: "a\n\nb\n" gives "a", "", "b", and an empty text gives nothing.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline ends at the end of the text. For "a\nb" the second round
        // finds no newline, takes end as 3, pushes "b" and sets at to 4, which ends the loop.
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Compares the whole output with its golden file, or rewrites the file when asked to.
void expect_golden(const std::string &name, const std::string &out) {
    const std::string path = kGolden + "/" + name + ".out";
    const char *update = getenv("QORIX_UPDATE_GOLDEN");
    // Unset, empty and "0" all mean compare only; any other value rewrites the file.
    if (update != nullptr && *update != '\0' && std::string(update) != "0") {
        spit(path, out);
        std::cout << "rewrote " << path << "\n";
    }
    // Also runs after a rewrite, where it reads the file back and so shows that the new text
    // really reached the disk.
    EXPECT_EQ(out, slurp(path)) << "golden file " << path;
}

TEST(ScenarioGolden, ExampleTranscripts) {
    // Each name is used three times: for the configuration folder, the scenario file and the
    // golden file. A new example needs its .xml and its .out under the same name.
    const char *examples[] = {"01-answered", "02-busy-failover",      "03-unsupported-protocol",
                              "04-no-route", "05-number-portability", "06-never-answered"};
    for (const char *name : examples) {
        SCOPED_TRACE(name);
        // A new copy of the configuration for each example, so none of them starts with usage
        // files left by the one before.
        Output r = qorix("--conf '" + example_conf(name) + "' examples/scenarios/" + name + ".xml");
        EXPECT_EQ(r.status, 0) << r.err;
        expect_golden(name, r.out);
        // The module's log lines stay on standard error; the transcript holds none.
        EXPECT_EQ(r.out.find("[INFO]"), std::string::npos);
    }
}

// What the host does around the module: dial strings it cannot dial, far ends it does not know,
// the caller's patience, loops that stop at their bound, set and unset, causes given as numbers.
TEST(ScenarioGolden, HostBehaviour) {
    Output r = qorix("--conf '" + example_conf("host") + "' tests/fixtures/scenarios/host.xml");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_golden("host", r.out);
}

// Each usage report a transcript lays out is JSON as it stands, the transaction's label a text:
// lines can be cut from the transcript and read by any JSON reader.
TEST(ScenarioGolden, UsageReportsAreJson) {
    const std::string files = "examples/scenarios/*.xml tests/fixtures/scenarios/host.xml";
    Output r = qorix("--conf '" + example_conf("json") + "' " + files);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    size_t reports = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &head = lines[i];
        const size_t at = head.find("usage report for ");
        if (at == std::string::npos || head.back() != ':') {
            continue;
        }
        // The report's lines are those indented past its heading.
        const std::string label = head.substr(at + 17, head.find_first_of(" :", at + 17) - at - 17);
        std::string text;
        size_t j = i + 1;
        for (; j < lines.size() && lines[j].find_first_not_of(' ') > at; j++) {
            text += lines[j] + "\n";
        }
        SCOPED_TRACE(head);
        nlohmann::json record;
        ASSERT_NO_THROW(record = nlohmann::json::parse(text)) << text;
        ASSERT_TRUE(record.is_object()) << text;
        ASSERT_TRUE(record.contains("transaction_id")) << text;
        EXPECT_EQ(record["transaction_id"], label);
        EXPECT_TRUE(record["usage"].is_object()) << text;
        reports++;
        i = j - 1;
    }
    // Every example that reaches a server reports, and the host's calls do.
    EXPECT_GE(reports, 9u) << r.out;
}

// --quiet prints the summary line of each call, the same line that closes its transcript.
TEST(ScenarioGolden, QuietIsTheClosingLines) {
    // Both runs below get the same patterns and so the same files in the same order, which the
    // line by line comparison at the end relies on.
    const std::string files = "examples/scenarios/*.xml tests/fixtures/scenarios/host.xml";
    Output quiet = qorix("--conf '" + example_conf("quiet") + "' --quiet " + files);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    expect_golden("quiet", quiet.out);

    // A second copy of the configuration, so that this run starts from the same state as the quiet
    // one.
    Output full = qorix("--conf '" + example_conf("full") + "' " + files);
    EXPECT_EQ(full.status, 0) << full.err;
    std::vector<std::string> closing;
    for (const auto &line : lines_of(full.out)) {
        // rfind with position 0 is a prefix test. A line starting with "=== call " opens a
        // transcript; the other lines starting with "=== " close one or give the total. Cutting
        // four characters turns "=== x: ..." into "x: ...", the form --quiet prints.
        if (line.rfind("=== ", 0) == 0 && line.rfind("=== call ", 0) != 0) {
            closing.push_back(line.substr(4));
        }
    }
    // Has to stop the test here, since pop_back on an empty vector is undefined.
    ASSERT_FALSE(closing.empty());
    closing.pop_back(); // the run's own total
    EXPECT_EQ(closing, lines_of(quiet.out));
}

// A scenario that is well formed but fails while running gives status 1 and still prints its
// summary line; input refused beforehand gives status 2, as the tests below expect.
TEST(ScenarioRun, UnknownApplicationFailsTheRun) {
    const std::string dir = fresh_dir("unknown-app");
    spit(dir + "/s.xml", "<scenario>\n"
                         "  <call name=\"x\">\n"
                         "    <caller source=\"mod_lirrel\" destination_number=\"4045552000\"/>\n"
                         "    <dialplan><application name=\"nosuch\" data=\"a b\"/></dialplan>\n"
                         "  </call>\n"
                         "</scenario>\n");
    // The configuration goes under another name than the scenario's folder: fresh_dir() would
    // otherwise delete the s.xml just written.
    Output r =
        qorix("--conf '" + example_conf("unknown-app-conf") + "' --quiet '" + dir + "/s.xml'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "x: not answered, no bridge, refused at +0.000: DESTINATION_OUT_OF_ORDER "
                     "(27), usage reports: 0, host error: no application 'nosuch'\n");
}

// Every scenario the program cannot run stops it before the module is loaded, with the file
// and line of the fault.
TEST(ScenarioRun, MalformedScenarios) {
    const std::string head = "<scenario>\n  <call name=\"c\">\n    <caller/>\n";
    const std::string tail = "  </call>\n</scenario>\n";
    auto dialplan = [&](const std::string &steps) {
        return head + "    <dialplan>\n" + steps + "    </dialplan>\n" + tail;
    };
    const struct {
        const char *name;
        std::string text;
        const char *error; // after "qorix: PATH:"
    } cases[] = {
        {"unknown action", dialplan("      <osplookup/>\n      <brige data=\"x\"/>\n"),
         "6: unknown action <brige> (osplookup, ospnext, set, bridge, hangup, wait, application, "
         "loop, break)"},
        {"unknown action in a loop",
         dialplan("      <loop while=\"failed\">\n        <ospnxt/>\n      </loop>\n"),
         "6: unknown action <ospnxt> (osplookup, ospnext, set, bridge, hangup, wait, "
         "application, loop, break)"},
        {"unknown element in a call", head + "    <dialpan/>\n" + tail,
         "4: unknown element <dialpan> in <call> (caller, variable, farend, dialplan)"},
        {"unknown element in the scenario", "<scenario>\n  <calls/>\n</scenario>\n",
         "2: unknown element <calls> in <scenario> (farend, dialplan, call)"},
        {"unknown attribute",
         "<scenario>\n  <call name=\"c\">\n    <caller sourse=\"x\"/>\n" +
             std::string("    <dialplan/>\n") + tail,
         "3: unknown attribute 'sourse' on <caller>"},
        {"unknown attribute on a step", dialplan("      <bridge data=\"x\" timout=\"5\"/>\n"),
         "5: unknown attribute 'timout' on <bridge>"},
        {"bad number", "<scenario>\n  <farend answer=\"2s\"/>\n</scenario>\n",
         "2: bad number '2s' for 'answer' on <farend> (seconds, at most three decimals)"},
        {"too many decimals", dialplan("      <wait seconds=\"1.2345\"/>\n"),
         "5: bad number '1.2345' for 'seconds' on <wait> (seconds, at most three decimals)"},
        {"negative seconds", dialplan("      <bridge data=\"x\" timeout=\"-1\"/>\n"),
         "5: bad number '-1' for 'timeout' on <bridge> (seconds, at most three decimals)"},
        {"bad count", "<scenario>\n  <farend rtp-bytes=\"lots\"/>\n</scenario>\n",
         "2: bad number 'lots' for 'rtp-bytes' on <farend> (a whole number up to 2147483647)"},
        {"bad loop bound", dialplan("      <loop while=\"failed\" max=\"0\"/>\n"),
         "5: bad number '0' for 'max' on <loop> (at least 1)"},
        {"missing data", dialplan("      <bridge/>\n"), "5: <bridge> needs 'data'"},
        {"missing call name", "<scenario>\n  <call>\n    <caller/>\n  </call>\n</scenario>\n",
         "2: <call> needs 'name'"},
        {"missing variable value", head + "    <variable name=\"sip_from_user\"/>\n" + tail,
         "4: <variable> needs 'value'"},
        {"missing loop condition", dialplan("      <loop/>\n"), "5: <loop> needs 'while'"},
        {"no caller", "<scenario>\n  <call name=\"c\">\n    <dialplan/>\n  </call>\n</scenario>\n",
         "2: <call> 'c' has no <caller>"},
        {"no dialplan", head + tail, "2: <call> 'c' has no <dialplan>, and its scenario none"},
        {"no call", "<scenario>\n  <dialplan/>\n</scenario>\n", "1: no <call> in <scenario>"},
        {"wrong root", "<scenarios/>\n", "1: the root element is <scenarios>, expected <scenario>"},
        {"break outside a loop", dialplan("      <break/>\n"), "5: <break> outside a <loop>"},
        {"bad condition", dialplan("      <loop while=\"busy\"/>\n"),
         "5: bad condition 'busy' for 'while' on <loop> (failed, A == B, A != B, joined by 'and')"},
        {"bad guard", dialplan("      <ospnext if=\"${osp_next_status} = 0\"/>\n"),
         "5: bad condition '${osp_next_status} = 0' for 'if' on <ospnext> (failed, A == B, A != "
         "B, joined by 'and')"},
        {"unterminated expansion", dialplan("      <bridge data=\"${osp_auto_route\"/>\n"),
         "5: unterminated ${ in 'data' on <bridge>"},
        {"unknown cause", "<scenario>\n  <farend cause=\"BUSY\"/>\n</scenario>\n",
         "2: unknown cause 'BUSY' for 'cause' on <farend>"},
        {"unknown hangup cause", dialplan("      <hangup cause=\"128\"/>\n"),
         "5: unknown cause '128' for 'cause' on <hangup>"},
        {"answer and cause",
         "<scenario>\n  <farend answer=\"1\" cause=\"USER_BUSY\"/>\n</scenario>\n",
         "2: <farend> with both 'answer' and 'cause'"},
        {"who hangs up", "<scenario>\n  <farend answer=\"1\" hangup=\"both\"/>\n</scenario>\n",
         "2: bad value 'both' for 'hangup' on <farend> (caller or callee)"},
        {"bad media", "<scenario>\n  <farend media=\"192.0.2.1\"/>\n</scenario>\n",
         "2: bad value '192.0.2.1' for 'media' on <farend> (IP:PORT)"},
        {"bad start", "<scenario start=\"2026-02-30T00:00:00Z\">\n</scenario>\n",
         "1: bad time '2026-02-30T00:00:00Z' for 'start' on <scenario> (write "
         "2026-01-01T00:00:00Z)"},
        // Each field of a time is its digits alone, and a count its digits.
        {"signed field in a start", "<scenario start=\"2026-+1-01T00:00:00Z\">\n</scenario>\n",
         "1: bad time '2026-+1-01T00:00:00Z' for 'start' on <scenario> (write "
         "2026-01-01T00:00:00Z)"},
        {"blank in a start", "<scenario start=\"2026-01-01T 0:00:00Z\">\n</scenario>\n",
         "1: bad time '2026-01-01T 0:00:00Z' for 'start' on <scenario> (write "
         "2026-01-01T00:00:00Z)"},
        {"short start", "<scenario start=\"2026-01-01T00:00\">\n</scenario>\n",
         "1: bad time '2026-01-01T00:00' for 'start' on <scenario> (write "
         "2026-01-01T00:00:00Z)"},
        {"signed count", "<scenario>\n  <farend rtp-bytes=\"+5\"/>\n</scenario>\n",
         "2: bad number '+5' for 'rtp-bytes' on <farend> (a whole number up to 2147483647)"},
        {"count past its bound",
         "<scenario>\n  <farend rtp-packets=\"99999999999999999999\"/>\n</scenario>\n",
         "2: bad number '99999999999999999999' for 'rtp-packets' on <farend> (a whole number up "
         "to 2147483647)"},
        {"text in a call", head + "    osplookup\n" + tail, "2: text inside <call>"},
        {"two callers", head + "    <caller/>\n" + tail, "4: more than one <caller> in <call>"},
        {"xml syntax", "<scenario>\n  <call name=\"c\">\n  </scenario>\n", "3: mismatched tag"},
    };
    const std::string dir = fresh_dir("malformed");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/case.xml";
        spit(path, c.text);
        // The 'osp status' command would print to standard output if the program got that far, so
        // the empty output expected below shows that it stopped first.
        Output r = qorix("--conf '" + kFixtures + "/routing' -x 'osp status' '" + path + "'");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Compares all of standard error, so a second message or a stray log line fails the case
        // too. The error text begins with the line number, which gives "qorix: PATH:6: unknown
        // action ...".
        EXPECT_EQ(r.err, "qorix: " + path + ":" + c.error + "\n");
    }
    // A file that cannot be opened has no line to name, so the reason follows the path directly.
    Output r = qorix("'" + dir + "/no-such.xml'");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "qorix: " + dir + "/no-such.xml: No such file or directory\n");
}

TEST(ScenarioRun, RefusesBadLoadOptions) {
    // The values lie just outside the ranges (0 below 1, 257 above 256) or are not plain digits: a
    // word, a sign, a trailing letter. The twenty-digit number is too large even for 64 bits and
    // must be refused, not wrapped or cut to fit.
    const struct {
        const char *args;
        const char *error;
    } cases[] = {
        {"--repeat 0 x.xml", "qorix: bad number '0' for --repeat (1 to 1000000)\n"},
        {"--threads 257 x.xml", "qorix: bad number '257' for --threads (1 to 256)\n"},
        {"--repeat many x.xml", "qorix: bad number 'many' for --repeat (1 to 1000000)\n"},
        {"--repeat +3 x.xml", "qorix: bad number '+3' for --repeat (1 to 1000000)\n"},
        {"--repeat 3x x.xml", "qorix: bad number '3x' for --repeat (1 to 1000000)\n"},
        {"--threads 99999999999999999999 x.xml",
         "qorix: bad number '99999999999999999999' for --threads (1 to 256)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Output r = qorix(c.args);
        EXPECT_EQ(r.status, 2);
        // An exact match: the bad number is the only complaint, with nothing said about x.xml.
        EXPECT_EQ(r.err, c.error);
    }
    // The count is valid here, so what is refused is the absence of a scenario file.
    Output r = qorix("--repeat 3");
    EXPECT_EQ(r.status, 2);
    // Only the beginning is fixed; more text may follow the first line.
    EXPECT_EQ(r.err.rfind("qorix: a load run needs scenario files\n", 0), 0u) << r.err;
}

} // namespace
