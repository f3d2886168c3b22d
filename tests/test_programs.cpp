// The programs as an operator runs them: qorix --check-config on good and faulty configuration
// folders, the options every program has, console commands nobody knows, scenario files that
// would nest or grow without end, a load run in which nothing got through, values that try to
// forge log lines, and the key material ospd-testpki makes.
#include <gtest/gtest.h>

#include "program_output.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both folders come from the build as string literals; program() looks for the executables in bin/
// below this one.
const std::string kBuild = ZELKOR_BUILD_DIR;
const std::string kFixtures = ZELKOR_FIXTURES;
// Must stay below kFixtures: objects of one source file are initialised in the order they are
// written, and this one reads kFixtures. canonical() resolves the "../.." and throws if the folder
// does not exist, which ends the program before a test has run.
const std::string kSource = fs::canonical(fs::path(kFixtures) / "../..").string();

// Replaces the whole file, so a test can use one path for several inputs. The stream is closed on
// return, so a program started next reads the complete text; binary mode keeps every byte as
// given.
void spit(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Splits at '\n' and drops it. A final newline adds no empty line, but an empty line in the middle
// is kept: "a\n\nb\n" gives "a", "", "b". Empty text gives an empty vector, on which back() is not
// allowed.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // Without a last newline the line runs to the end of the text; at then becomes size() + 1
        // and the loop ends.
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is in
// "aaa" twice. The "[WARNING] " that the tests count cannot overlap itself.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        n++;
    }
    return n;
}

// A folder of the test's own, removed with it.
class Programs : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name over the six X's, so it needs the string's own writable
    // buffer. dir_ is set after the check: if no folder could be made, the test body is skipped,
    // but TearDown still runs and then gets an empty path.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zelkor-programs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a program of the build from the source folder, bounded in time by timeout(1).
    Output program(const std::string &name, const std::string &args) {
        // Standard error goes to a file so that it can be compared apart from standard output.
        // Each call writes the same file again, but the text is read into the result at once, so
        // earlier results keep theirs.
        const std::string err = (dir_ / "stderr").string();
        // args goes into the shell command as it is: callers quote their own paths, and an
        // unquoted pattern is expanded, relative to the source folder. The folders are put in
        // single quotes, so their paths must not contain one. A program that hangs ends with
        // timeout's status 124 and so fails the test's status check.
        Output r = run("cd '" + kSource + "' && timeout 120 '" + kBuild + "/bin/" + name + "' " +
                       args + " 2>'" + err + "'");
        r.err = slurp(err);
        return r;
    }
    Output qorix(const std::string &args) { return program("qorix", args); }

    // A copy of a configuration folder of the fixtures or the examples.
    fs::path conf(const std::string &from, const std::string &name) {
        // Tests change or delete files in the copy, so the source tree stays as it was. name must
        // be new within the test: without an overwrite option, fs::copy throws on a file that is
        // already there.
        fs::path to = dir_ / name;
        fs::copy(kSource + "/" + from, to, fs::copy_options::recursive);
        return to;
    }

    // Holds the configuration copies, the scenario files and the file "stderr" that program()
    // writes, so a test must not use that name for its own.
    fs::path dir_;
};

// ---- --check-config -------------------------------------------------------------------------

TEST_F(Programs, CheckConfigOfAGoodFolderShowsTheStatusAndExitsZero) {
    for (const char *from : {"examples/conf", "tests/fixtures/routing"}) {
        SCOPED_TRACE(from);
        // The last part of the path names the copy: "conf-good" and "routing-good", two folders
        // side by side in dir_.
        const fs::path c = conf(from, fs::path(from).filename().string() + "-good");
        Output r = qorix("--check-config --conf '" + c.string() + "'");
        // rfind with position 0 tries the start of the text alone, so the result is 0 for a match
        // and npos otherwise. The tests below use it throughout as "starts with".
        EXPECT_EQ(r.status, 0) << r.err;
        // The check's one line, then the status.
        EXPECT_EQ(r.out.rfind("osp check: no problems found, ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("\n=============== OSP Module Settings & Status"), r.out.find('\n'))
            << r.out;
        EXPECT_NE(r.out.find("Profile: default\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "qorix: configuration " + c.string() + ": no warnings, no errors\n");
    }
}

// Each kind of warning the module gives of its configuration, alone in a folder: shown, counted,
// and the exit status 1. Then all of them in one folder: every one is shown.
TEST_F(Programs, CheckConfigShowsEveryWarningAndFails) {
    // These texts are the places in the fixture's osp.conf where a case inserts its fault. They
    // must match it exactly, newline included; the ASSERT after the search fails if the fixture no
    // longer has one.
    const std::string settings = "<settings>\n";
    const std::string profile = "<profile name=\"default\">\n";
    const std::string profiles_end = "</profiles>";
    std::string nine_points;
    // Nine are added, so there is a ninth however many the profile already has.
    for (int i = 0; i < 9; i++) {
        nine_points += "<param name=\"service-point-url\" value=\"file:routes.xml\"/>\n";
    }
    // A case spoils either osp.conf (after and insert) or the route table (routes). An empty after
    // leaves osp.conf alone, and also keeps the case out of the combined folder at the end.
    struct Case {
        const char *name;
        std::string after;  // inserted after this text of osp.conf
        std::string insert; // ... this
        const char *warning;
        std::string routes = ""; // a route table in place of the fixture's; "-" for none
    };
    // Each insert ends in a newline, so the line that followed the anchor still starts a line of
    // its own. The two route table cases differ in how the table fails, missing or malformed, yet
    // expect the same warning.
    const std::vector<Case> cases = {
        {"a number out of range", profile, "<param name=\"http-retry-limit\" value=\"500\"/>\n",
         "osp_load_config: http-retry-limit must be between 0 and 100"},
        {"not a number", profile, "<param name=\"ssl-lifetime\" value=\"soon\"/>\n",
         "osp_load_config: ssl-lifetime must be a number"},
        {"an unknown profile parameter", profile, "<param name=\"max-destination\" value=\"5\"/>\n",
         "osp_load_config: Unknown parameter 'max-destination'"},
        {"an unknown setting", settings, "<param name=\"debug-inf\" value=\"yes\"/>\n",
         "osp_load_config: Unknown parameter 'debug-inf'"},
        {"an unsupported protocol", settings, "<param name=\"default-protocol\" value=\"sips\"/>\n",
         "osp_load_config: Unsupported protocol 'sips'"},
        {"an unknown work mode", profile, "<param name=\"work-mode\" value=\"both\"/>\n",
         "osp_load_config: Unknown work mode 'both'"},
        {"an unknown service type", profile, "<param name=\"service-type\" value=\"data\"/>\n",
         "osp_load_config: Unknown service type 'data'"},
        {"a ninth service point", profile, nine_points,
         "osp_load_config: Ignored service point 'file:routes.xml'"},
        {"a profile without a service point", "</profile>\n",
         "<profile name=\"empty\"><param name=\"device-ip\" value=\"10.0.0.1\"/></profile>\n",
         "osp_load_config: Without service point URI in profile 'empty'"},
        {"a profile given twice", "</profile>\n",
         "<profile name=\"default\"><param name=\"service-point-url\" "
         "value=\"file:routes.xml\"/></profile>\n",
         "osp_load_config: Ignored duplicate profile 'default'"},
        {"key material that is not Base64", settings,
         "<param name=\"private-key\" value=\"not*base64\"/>\n",
         "osp_init_osptk: Unable to decode private key"},
        {"a missing route table", "", "",
         "osp_init_osptk: Unable to create provider for profile default", "-"},
        {"a malformed route table", "", "",
         "osp_init_osptk: Unable to create provider for profile default",
         "<routes><route called=\"1\"></routes>\n"},
    };
    const std::string good = slurp(kFixtures + "/routing/osp.conf");
    // Collects the inserts of all cases, while text below starts from the unchanged file each time
    // and so holds a single fault.
    std::string all = good;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = conf("tests/fixtures/routing", "case" + std::to_string(i));
        std::string text = good;
        if (!c.after.empty()) {
            const size_t at = text.find(c.after);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + c.after.size(), c.insert);
            // Searched again, because earlier inserts have moved the offsets. It needs no check of
            // its own: the anchor was found in good, and inserts go in behind a newline, where
            // they cannot split another anchor, since each anchor has its one newline at its end.
            const size_t at_all = all.find(c.after);
            all.insert(at_all + c.after.size(), c.insert);
        }
        spit(folder / "osp.conf", text);
        // "-" stands for removing the table; other text replaces it, and an empty string keeps the
        // fixture's.
        if (c.routes == "-") {
            fs::remove(folder / "routes.xml");
        } else if (!c.routes.empty()) {
            spit(folder / "routes.xml", c.routes);
        }
        Output r = qorix("--check-config --conf '" + folder.string() + "'");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("[WARNING] " + std::string(c.warning)), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("OSP Module Settings & Status"), std::string::npos) << r.out;
        const std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        // One fault may give more than one warning, so the total in the last line is compared with
        // the lines really printed, not with a fixed 1. The wording follows the number: "1
        // warning, no errors" but "2 warnings, no errors".
        const unsigned long warned = count_of(r.err, "[WARNING] ");
        EXPECT_GE(warned, 1u);
        EXPECT_EQ(err.back(), "qorix: configuration " + folder.string() + ": " +
                                  std::to_string(warned) +
                                  (warned == 1 ? " warning" : " warnings") + ", no errors");
    }
    // Every warning of the folder with all the faults of osp.conf at once, whatever
    // --log-level asks for.
    const fs::path folder = conf("tests/fixtures/routing", "all");
    // The route table stays the fixture's here, as the two cases that spoil it added nothing to
    // all.
    spit(folder / "osp.conf", all);
    Output r = qorix("--check-config --log-level error --conf '" + folder.string() + "'");
    EXPECT_EQ(r.status, 1);
    for (const Case &c : cases) {
        // Cases without an anchor are not in this folder, so their warnings are not expected.
        if (!c.after.empty()) {
            EXPECT_NE(r.err.find("[WARNING] " + std::string(c.warning)), std::string::npos)
                << c.name << "\n"
                << r.err;
        }
    }
}

TEST_F(Programs, CheckConfigOfAFolderThatDoesNotLoad) {
    // The folder exists and has no osp.conf, so the error expected below is about the file, not
    // about the folder.
    const fs::path folder = dir_ / "empty";
    fs::create_directories(folder);
    Output r = qorix("--check-config --conf '" + folder.string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[ERROR] qorix_xml_open_cfg: " + folder.string() +
                         "/osp.conf: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // Of the two errors counted here, the test fixes the text of one, the failed open above. The
    // status is not printed either, since the module did not load.
    EXPECT_EQ(lines_of(r.err).back(), "qorix: configuration " + folder.string() +
                                          ": no warnings, 2 errors; the module did not load");
}

// ---- Options --------------------------------------------------------------------------------

TEST_F(Programs, HelpVersionAndWrongCommandLines) {
    // out and err are beginnings, so a usage text may grow without breaking a row. An empty one is
    // stricter: that stream must then have nothing on it.
    struct Case {
        const char *program;
        const char *args;
        int status;
        const char *out; // the start of standard output
        const char *err; // the start of standard error
    };
    // Refused command lines exit with 2, the two requests for information with 0. args is shell
    // text: the row with printf makes an argument holding a real newline, and the program must
    // print it as a backslash and an n. The dashes are written as octal 055 so that printf does
    // not take its own format for an option.
    const Case cases[] = {
        {"qorix", "--version", 0, "qorix 0.1.0\n", ""},
        {"qorix", "--help", 0, "usage: qorix [--conf DIR]", ""},
        {"qorix", "--colour blue", 2, "", "qorix: unknown option '--colour'\nusage: qorix"},
        {"qorix", "--check-config x.xml", 2, "",
         "qorix: --check-config takes no scenario files, -x, --quiet, --repeat or --threads\n"},
        {"qorix", "--check-config -x 'osp status'", 2, "", "qorix: --check-config takes no"},
        {"qorix", "--conf", 2, "", "qorix: --conf needs a folder\n"},
        {"qorix", "\"$(printf '\\055\\055\\nforged')\"", 2, "",
         "qorix: unknown option '--\\nforged'\n"},
        {"ospd-testpki", "--version", 0, "ospd-testpki 0.1.0\n", ""},
        {"ospd-testpki", "--help", 0, "usage: ospd-testpki [--host NAME]... [--days N] DIR\n", ""},
        {"ospd-testpki", "", 2, "", "ospd-testpki: no folder given\nusage: ospd-testpki"},
        {"ospd-testpki", "--days 0 d", 2, "",
         "ospd-testpki: bad number '0' for --days (1 to 3650)\n"},
        {"ospd-testpki", "--days 3651 d", 2, "",
         "ospd-testpki: bad number '3651' for --days (1 to 3650)\n"},
        {"ospd-testpki", "--host 'a,IP:192.0.2.1' d", 2, "",
         "ospd-testpki: host name 'a,IP:192.0.2.1' is neither an IP address nor a DNS name"},
        {"ospd-testpki", "--host -a.example d", 2, "",
         "ospd-testpki: host name '-a.example' has an empty label"},
        {"ospd-testpki", "--host", 2, "", "ospd-testpki: --host needs a value\n"},
        {"ospd-testpki", "--output d", 2, "", "ospd-testpki: unknown option '--output'\n"},
        {"ospd-testpki", "d e", 2, "", "ospd-testpki: one folder only: 'd' and 'e'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args);
        Output r = program(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // substr stops at the end of a shorter output, which then compares unequal and shows up as
        // a failure, not as an exception.
        EXPECT_EQ(r.out.substr(0, strlen(c.out)), c.out) << r.out;
        if (*c.out == '\0') {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err) << r.err;
        if (*c.err == '\0') {
            EXPECT_EQ(r.err, "");
        }
    }
    // No folder was made by a refused command line.
    EXPECT_FALSE(fs::exists(kSource + "/d"));
}

// --after runs once the calls are done, before the module goes: its reply last on standard
// output; one no module has fails the run as -x does.
TEST_F(Programs, AfterRunsACommandOnceTheCallsAreDone) {
    // --after stands first on the command line below and still has to run last: the kind of option
    // decides the order, not its position. The three offsets found in the output prove it: check,
    // then call, then status.
    const fs::path c = conf("tests/fixtures/routing", "conf");
    const std::string scenario = kSource + "/examples/scenarios/04-no-route.xml";
    Output r = qorix("--conf '" + c.string() +
                     "' --log-level error --after 'osp status' -x "
                     "'osp check' '" +
                     scenario + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t check = r.out.find("osp check: no problems found, 1 profile checked\n");
    const size_t call = r.out.find("=== call no-route");
    const size_t status = r.out.find("=============== OSP Module Settings & Status");
    EXPECT_EQ(check, 0u) << r.out;
    // Both are asserted before they are compared: npos is the largest size_t, so a missing status
    // would pass EXPECT_LT.
    ASSERT_NE(call, std::string::npos) << r.out;
    ASSERT_NE(status, std::string::npos) << r.out;
    EXPECT_LT(call, status);
    // The status ends with this line, so nothing may be printed after the reply to --after.
    EXPECT_TRUE(r.out.ends_with("                    status: enabled\n")) << r.out;

    // The unknown command does not stop the one behind it: both replies are on standard output,
    // and the failure shows in the exit status and on standard error.
    Output bogus = qorix("--conf '" + c.string() + "' --after bogus --after 'osp status'");
    EXPECT_EQ(bogus.status, 1);
    EXPECT_EQ(bogus.out.rfind("-ERR bogus Command not found!\n", 0), 0u) << bogus.out;
    EXPECT_NE(bogus.out.find("Profile: default\n"), std::string::npos) << bogus.out;
    EXPECT_EQ(bogus.err, "qorix: --after 'bogus': no loaded module has this command\n");

    Output help = qorix("--help");
    for (const char *option : {"--after COMMAND", "--probe"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    // Without --check-config the option is a wrong command line, hence 2 and not the 1 of a failed
    // run.
    Output probe = qorix("--probe --conf '" + c.string() + "'");
    EXPECT_EQ(probe.status, 2);
    EXPECT_EQ(probe.err.rfind("qorix: --probe goes with --check-config\n", 0), 0u) << probe.err;
}

// Every line the host's log writes to standard error begins with its time in UTC, to the
// millisecond; the program's own messages and command replies do not.
TEST_F(Programs, LogLinesBeginWithTheirTime) {
    const fs::path c = conf("tests/fixtures/routing", "conf");
    // Without its route table the profile cannot be set up, which makes both the toolkit and the
    // module log a line.
    fs::remove(c / "routes.xml");
    // Whole seconds, rounded down like the times parsed below, so a line logged in the second the
    // program started still passes: a start at 10.9 gives 10, and a line at 10.95 is read as 10.
    const time_t before = time(nullptr);
    Output r = qorix("--check-config --conf '" + c.string() + "'");
    const time_t after = time(nullptr);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = lines_of(r.err);
    // At least two log lines and the program's own summary.
    ASSERT_GE(lines.size(), 3u) << r.err;
    size_t logged = 0;
    for (const std::string &line : lines) {
        // The program's own messages begin with its name and carry no time.
        if (line.empty() || line.rfind("qorix: ", 0) == 0) {
            continue;
        }
        logged++;
        // Fatal, because the next check indexes the line. "2026-12-21T09:00:00.123Z" takes places
        // 0 to 23 and a space place 24, so the bracket of the level is at 25.
        ASSERT_TRUE(has_log_time(line)) << line;
        EXPECT_EQ(line[25], '[') << line;
        // strptime sets just the fields its format names, so the others must start at zero. It
        // stops after the seconds and leaves ".123Z" unread.
        tm utc{};
        ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr) << line;
        // timegm takes the fields as UTC; mktime would shift them by the local time zone and break
        // the comparison with time().
        const time_t at = timegm(&utc);
        EXPECT_GE(at, before) << line;
        EXPECT_LE(at, after) << line;
    }
    EXPECT_GE(logged, 2u) << r.err;
    // The toolkit's line and the module's, as --check-config shows them.
    EXPECT_NE(without_log_times(r.err).find("[WARNING] osptk: route table refused: " +
                                            (c / "routes.xml").string() + ": cannot open"),
              std::string::npos)
        << r.err;
    // The helper itself is checked too: a time further along the line must not count, or the loop
    // above would prove little.
    EXPECT_TRUE(has_log_time("2026-12-21T09:00:00.123Z [WARNING] x"));
    EXPECT_FALSE(has_log_time("[WARNING] 2026-12-21T09:00:00.123Z x"));
}

TEST_F(Programs, AnUnknownConsoleCommandFailsTheRun) {
    const fs::path c = conf("tests/fixtures/routing", "conf");
    // The command after the unknown one still runs. The second run, with the known command alone,
    // shows that the status 1 comes from bogus and not from the folder.
    Output r = qorix("--conf '" + c.string() + "' -x bogus -x 'osp status'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("-ERR bogus Command not found!\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Profile: default\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "qorix: -x 'bogus': no loaded module has this command\n");
    Output known = qorix("--conf '" + c.string() + "' -x 'osp status'");
    EXPECT_EQ(known.status, 0) << known.err;
}

// ---- Scenarios that would nest or grow without end ------------------------------------------

std::string nested_loops(int depth) {
    // All opening tags go on one line, the fifth of the scenario, and all closing tags on the
    // sixth. The place of the error is therefore ":5:" at any depth.
    std::string open, close;
    for (int i = 0; i < depth; i++) {
        open += "<loop while=\"failed\">";
        close += "</loop>";
    }
    return "<scenario>\n<call name=\"c\">\n<caller destination_number=\"4045552000\"/>\n"
           "<dialplan>\n" +
           open + "\n" + close + "\n</dialplan>\n</call>\n</scenario>\n";
}

TEST_F(Programs, LoopsNestAtMostThirtyTwoDeep) {
    const fs::path c = conf("tests/fixtures/routing", "conf");
    const fs::path path = dir_ / "deep.xml";
    spit(path, nested_loops(32));
    // 32 is the greatest depth accepted. With --quiet each call gives one line that starts with
    // its name, here "c".
    Output ok = qorix("--conf '" + c.string() + "' --quiet '" + path.string() + "'");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.rfind("c: not answered, no bridge", 0), 0u) << ok.out;
    // 33 is the first depth refused. 20000 must end in the same message, so the reader has to give
    // up at the limit and not follow the nesting to its end.
    for (int depth : {33, 20000}) {
        SCOPED_TRACE(depth);
        spit(path, nested_loops(depth));
        Output r = qorix("--conf '" + c.string() + "' '" + path.string() + "'");
        // The file is refused while it is read, so no call starts and standard output stays empty.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "qorix: " + path.string() + ":5: <loop> nested deeper than 32 loops\n");
    }
}

TEST_F(Programs, AVariableCannotGrowPastItsMaximum) {
    const fs::path c = conf("tests/fixtures/routing", "conf");
    const fs::path path = dir_ / "grow.xml";
    // Doubles every round: past 65536 bytes in the 16th.
    spit(path, "<scenario>\n"
               "  <call name=\"grow\">\n"
               "    <caller destination_number=\"4045552000\"/>\n"
               "    <dialplan>\n"
               "      <set name=\"x\" value=\"a\"/>\n"
               "      <loop while=\"'' == ''\" max=\"1000\">\n"
               "        <set name=\"x\" value=\"${x}${x}y\"/>\n"
               "      </loop>\n"
               "      <set name=\"after\" value=\"never\"/>\n"
               "    </dialplan>\n"
               "  </call>\n"
               "</scenario>\n");
    // x starts with 1 byte and each round makes it twice as long plus 1, so after round n it has
    // 2^(n+1) - 1 bytes. After round 15 that is 65535, which still fits; round 16 would need
    // 131071. The condition of the loop holds in every round and max is 1000, so the size limit is
    // what ends it.
    Output quiet = qorix("--conf '" + c.string() + "' --quiet '" + path.string() + "'");
    // 1, since the file is valid and the error comes up during the call. A fault found while
    // reading the file gives 2, as with the long value below.
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "grow: not answered, no bridge, refused at +0.000: "
                         "DESTINATION_OUT_OF_ORDER (27), usage reports: 0, host error: " +
                             path.string() +
                             ":7: <set name=\"x\">: a text over 65536 bytes, the most a channel "
                             "variable holds\n");
    Output full = qorix("--conf '" + c.string() + "' '" + path.string() + "'");
    EXPECT_EQ(full.status, 1);
    // The round is announced before its <set> fails, so 16 is in the transcript and 17 is not. The
    // <set> behind the loop does not run either: the error ends the dialplan, not just the loop.
    EXPECT_NE(full.out.find("   +0.000 loop round 16 (while '' == '')\n"), std::string::npos);
    EXPECT_EQ(full.out.find("loop round 17"), std::string::npos);
    EXPECT_EQ(full.out.find("after=never"), std::string::npos);

    // A value the file gives a variable is held to the same maximum.
    spit(path, "<scenario>\n  <call name=\"big\">\n    <caller/>\n    <variable name=\"v\" "
               "value=\"" +
                   std::string(65537, 'v') + "\"/>\n    <dialplan/>\n  </call>\n</scenario>\n");
    Output big = qorix("--conf '" + c.string() + "' '" + path.string() + "'");
    EXPECT_EQ(big.status, 2);
    EXPECT_EQ(big.err, "qorix: " + path.string() +
                           ":4: 'value' on <variable> longer than 65536 bytes, the most a channel "
                           "variable holds\n");
}

// ---- Load runs ------------------------------------------------------------------------------

TEST_F(Programs, ALoadRunInWhichEveryCallFailedSaysWhy) {
    const fs::path c = conf("examples/conf", "conf");
    // The scenario's path is relative and works because program() changes to the source folder.
    // The 20 rounds are shared by the two threads, not run by each: the count below is 20, not 40.
    Output r = qorix("--conf '" + c.string() +
                     "' --repeat 20 --threads 2 examples/scenarios/04-no-route.xml");
    // A load run exits with 0 even if every call failed; the result is in the report.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(r.out.find("\nfailed: 20\n"), std::string::npos) << r.out;
    EXPECT_EQ(lines.back(), "every call failed: the commonest failure, 20 of 20 calls: osplookup "
                            "found no destination, then refused: NO_ROUTE_DESTINATION (3)");

    // Calls that fail in two ways: the one most calls met is named.
    const fs::path two = dir_ / "two.xml";
    // Dialplan and far end stand outside the calls and serve all three, which differ in name and
    // number. Two end in USER_BUSY and one finds no route, so five rounds give 15 calls, 10 of
    // them with the same failure.
    spit(two, "<scenario>\n"
              "  <dialplan><osplookup/><bridge data=\"${osp_auto_route}\"/></dialplan>\n"
              "  <farend cause=\"USER_BUSY\"/>\n"
              "  <call name=\"busy1\"><caller destination_number=\"4045552000\"/></call>\n"
              "  <call name=\"busy2\"><caller destination_number=\"4045552000\"/></call>\n"
              "  <call name=\"unrouted\"><caller destination_number=\"8005550199\"/></call>\n"
              "</scenario>\n");
    Output mixed = qorix("--conf '" + c.string() + "' --repeat 5 '" + two.string() + "'");
    EXPECT_EQ(mixed.status, 0) << mixed.err;
    ASSERT_FALSE(lines_of(mixed.out).empty());
    EXPECT_EQ(lines_of(mixed.out).back(),
              "every call failed: the commonest failure, 10 of 15 calls: 1 bridge failed, then "
              "refused: USER_BUSY (17)");

    // A run in which calls were answered has no such line.
    Output fine = qorix("--conf '" + c.string() + "' --repeat 3 examples/scenarios/*.xml");
    // The pattern in the command is unquoted, so the shell expands it to all the example
    // scenarios.
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(fine.out.find("every call failed"), std::string::npos);
}

// ---- Values that try to forge lines ---------------------------------------------------------

// A call id and a calling number holding a newline and a log line: the module logs them (the
// AuthReq and UsageInd lines at info), the transcript shows them; neither prints a line that
// starts with what the value forged.
TEST_F(Programs, ScenarioValuesCannotForgeLines) {
    const fs::path c = conf("examples/conf", "conf");
    const fs::path path = dir_ / "forge.xml";
    // The line breaks are written as &#10; and &#13; because an XML parser turns a raw line break
    // in an attribute into a space; the character references reach the program as real control
    // characters.
    spit(path, "<scenario>\n"
               "  <dialplan><osplookup/><bridge data=\"${osp_auto_route}\"/></dialplan>\n"
               "  <farend answer=\"1\" talk=\"5\"/>\n"
               "  <call name=\"forger&#10;=== forged: answered\">\n"
               "    <caller source=\"mod_lirrel\" caller_id_number=\"4045551000&#13;&#10;[ERROR] "
               "x\" destination_number=\"4045552000\"/>\n"
               "    <variable name=\"sip_call_id\" value=\"1@h&#10;[ERROR] osp_report_usage: "
               "forged\"/>\n"
               "  </call>\n"
               "</scenario>\n");
    Output r = qorix("--conf '" + c.string() + "' --log-level info '" + path.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Shows that info lines were logged at all. Without it, the loop below would pass on a log
    // that never held the values.
    EXPECT_NE(r.err.find("[INFO] "), std::string::npos) << r.err;
    // The newline of the call id must appear as a backslash and an n, which keeps the whole value
    // on one line up to its closing quote.
    EXPECT_NE(r.err.find("1@h\\n[ERROR] osp_report_usage: forged'"), std::string::npos) << r.err;
    for (const std::string &line : lines_of(r.err)) {
        EXPECT_EQ(line.rfind("[ERROR]", 0), std::string::npos) << line;
        // lines_of splits at '\n' alone, so a carriage return would still be inside a line here.
        // On a terminal it would let the rest of the value overwrite the start of that line.
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_NE(r.out.find("=== call forger\\n=== forged: answered ("), std::string::npos) << r.out;
    for (const std::string &line : lines_of(r.out)) {
        EXPECT_EQ(line.rfind("=== forged", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("[ERROR]", 0), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
}

// ---- ospd-testpki ---------------------------------------------------------------------------

struct X509Free {
    // Gives back one reference. In verify() the store holds a reference of its own to the CA, so
    // either can go first.
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Gives null both for a file that cannot be opened and for one without a PEM certificate, so
// callers assert the pointer before they use it. If the file holds several certificates, the first
// is read.
X509Ptr load_cert(const fs::path &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return nullptr;
    }
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    fclose(f);
    return cert;
}

// "IP:192.0.2.7 DNS:osp.example.net": the subject alternative names in order.
std::string alt_names(X509 *cert) {
    // Null if the certificate has no such extension. The count of a null stack is -1, so the loop
    // does not run, and freeing null does nothing: the result is then an empty string. Otherwise
    // the list belongs to this function and is freed at its end.
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    std::string out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
        out += out.empty() ? "" : " ";
        if (n->type == GEN_DNS) {
            // The string is built with its length, as the data of an ASN.1 string need not end in
            // a zero byte.
            out += "DNS:" +
                   std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(n->d.dNSName)),
                               static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
        } else if (n->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = "";
            // An address is stored as raw bytes, 4 for IPv4 and 16 for IPv6, so the length tells
            // the family. inet_ntop writes the short form, which turns the IPv6 loopback address
            // into "IP:::1".
            const int len = ASN1_STRING_length(n->d.iPAddress);
            inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                      sizeof text);
            out += "IP:" + std::string(text);
        } else {
            out += "other";
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// What OpenSSL makes of cert against the CA in ca_path, at the present time: X509_V_OK or the
// error; host, when given, must be named by the certificate too.
int verify(X509 *cert, const fs::path &ca_path, const std::string &host = "") {
    X509Ptr ca = load_cert(ca_path);
    X509_STORE *store = X509_STORE_new();
    // The store takes its own reference, so ca remains the owner of the other one. This CA is the
    // one trust anchor, and no further certificates are passed to the context, so a certificate
    // from another issuer finds no chain.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    if (!host.empty()) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
        unsigned char ip[16];
        // Addresses and DNS names are different kinds of alternative name, each with its own
        // setter, so the form of host must be known first. The bytes in ip are not used; inet_pton
        // serves as the test of the form.
        if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            // Length 0 tells OpenSSL to take the length from the terminating zero.
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
    }
    // Checks the chain, the dates and the host set above in one go. 1 means success; 0 and
    // negative values are failures, for which the context holds the reason.
    const int ok = X509_verify_cert(ctx);
    const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    // The context goes first because it still refers to the store.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return error;
}

// Seconds from now to the certificate's end.
long seconds_left(X509 *cert) {
    // A null start time means now. Both parts carry the same sign, so an expired certificate gives
    // a negative sum. 29 days and 86390 seconds make 2591990, 10 seconds short of 30 days.
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert));
    return days * 86400L + seconds;
}

TEST_F(Programs, TestPkiMakesItsFolderAndTheCertificatesTlsMustRefuse) {
    // "made" does not exist yet, so the program has to create both levels.
    const fs::path out = dir_ / "made" / "keys";
    Output r = program("ospd-testpki", "--host 192.0.2.7 --host osp.example.net --host 2001:db8::5 "
                                       "--days 30 '" +
                                           out.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // client.env is held to the mode of a key file because it carries the private key in its first
    // line, as checked further down.
    for (const char *key :
         {"server.key", "client.key", "client.env", "expired.key", "not-yet-valid.key",
          "other-host.key", "other-ca.key", "other-ca-client.env"}) {
        // Fatal, because after a failed stat st would still hold the mode of the file before.
        ASSERT_EQ(stat((out / key).c_str(), &st), 0) << key;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    const fs::path ca = out / "ca.pem";

    X509Ptr server = load_cert(out / "server.pem");
    ASSERT_TRUE(server);
    // An IP as an IP name, a host name as a DNS name: what a client checking either needs.
    EXPECT_EQ(alt_names(server.get()), "IP:192.0.2.7 IP:2001:db8::5 DNS:osp.example.net");
    // The names were given as address, host name, address, and the certificate lists the addresses
    // first. Each of the three must be accepted by itself.
    EXPECT_EQ(verify(server.get(), ca, "192.0.2.7"), X509_V_OK);
    EXPECT_EQ(verify(server.get(), ca, "osp.example.net"), X509_V_OK);
    EXPECT_EQ(verify(server.get(), ca, "2001:db8::5"), X509_V_OK);
    EXPECT_LE(seconds_left(server.get()), 30 * 86400L);
    // The end was fixed when the certificate was made, so a little less than 30 days is left by
    // now; the test allows 60 seconds for that.
    EXPECT_GT(seconds_left(server.get()), 30 * 86400L - 60);
    X509Ptr client = load_cert(out / "client.pem");
    ASSERT_TRUE(client);
    EXPECT_EQ(verify(client.get(), ca), X509_V_OK);

    // With no callback set, OpenSSL stops at the first error, so each row can expect exactly one.
    // other-host.pem is tried with a DNS name and with an address because the two mismatches have
    // different error codes.
    const struct {
        const char *file;
        const char *host;
        int error;
    } bad[] = {
        {"expired.pem", "192.0.2.7", X509_V_ERR_CERT_HAS_EXPIRED},
        {"not-yet-valid.pem", "192.0.2.7", X509_V_ERR_CERT_NOT_YET_VALID},
        {"other-host.pem", "osp.example.net", X509_V_ERR_HOSTNAME_MISMATCH},
        {"other-host.pem", "192.0.2.7", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"other-ca.pem", "192.0.2.7", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(std::string(b.file) + " for " + b.host);
        X509Ptr cert = load_cert(out / b.file);
        ASSERT_TRUE(cert);
        EXPECT_EQ(verify(cert.get(), ca, b.host), b.error);
    }
    X509Ptr other_host = load_cert(out / "other-host.pem");
    // Under its own name the certificate passes, so its two refusals above were due to the name
    // and not to the dates or the issuer.
    EXPECT_EQ(verify(other_host.get(), ca, "other-host.invalid"), X509_V_OK);

    // client.env as osp.conf takes it.
    const std::vector<std::string> env = lines_of(slurp((out / "client.env").string()));
    // Exactly three lines in a fixed order, so each value must be on a single line.
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].rfind("PRIVATE_KEY=", 0), 0u);
    EXPECT_EQ(env[1].rfind("LOCAL_CERT=", 0), 0u);
    EXPECT_EQ(env[2].rfind("CA_CERT=", 0), 0u);

    // The defaults: the loopback addresses and localhost, for 365 days (past what osp check
    // warns of); a folder that exists is used as it is.
    Output again = program("ospd-testpki", "'" + out.string() + "'");
    // This run writes into the folder of the first one, so server.pem now has the default names
    // and not those given before.
    ASSERT_EQ(again.status, 0) << again.err;
    X509Ptr plain = load_cert(out / "server.pem");
    ASSERT_TRUE(plain);
    EXPECT_EQ(alt_names(plain.get()), "IP:127.0.0.1 IP:::1 DNS:localhost");
    EXPECT_LE(seconds_left(plain.get()), 365 * 86400L);
    EXPECT_GT(seconds_left(plain.get()), 365 * 86400L - 60);
    // ca is a path, and verify() reads the file again each time, so the new certificate is checked
    // against the CA that is in the folder now.
    EXPECT_EQ(verify(plain.get(), ca), X509_V_OK);

    // A folder that cannot be made says why.
    spit(dir_ / "file", "x");
    // The parent is a regular file, so creating a folder in it fails for every user; missing
    // permissions would not stop root.
    Output refused = program("ospd-testpki", "'" + (dir_ / "file" / "keys").string() + "'");
    EXPECT_EQ(refused.status, 1);
    // Compared up to the path, which leaves the wording of the reason behind it open.
    EXPECT_EQ(
        refused.err.rfind("ospd-testpki: cannot create " + (dir_ / "file" / "keys").string(), 0),
        0u)
        << refused.err;
}

} // namespace
