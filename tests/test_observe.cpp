// What an operator sees and does while calls run, through the module against ospd servers in
// this process: "osp health" and "osp metrics" tell each service point's state, counts, lookup
// latency and the usage spool; "osp drain" keeps new lookups off a server while its reports
// still reach it. And the toolkit's lines: a failure that repeats is said once per window with
// the count held back; every provider the toolkit refuses is named in the line before.
#include <cmath>
#include <map>
#include <set>
#include <sqlite3.h>
#include <sstream>

#include "error_names.h"
#include "http_fixture.h"
#include "loopback_port.h"
#include "module_fixture.h"
#include "program_output.h"
#include "whole_number.h"

namespace {

using namespace zelkor_http;

constexpr qorix_time_t kStart = 1766268000000000; // microseconds since the epoch

class Observe : public ModuleTest {
  protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ModuleTest::SetUp();
        ToolkitLog::get().forget();
        std::string routes = read_file(fs::path(ZELKOR_FIXTURES) / "routing" / "routes.xml");
        write_file("routes.xml", routes);
        fs::create_directories(dir_ / "served");
        std::ofstream(dir_ / "served" / "routes.xml") << routes;
    }

    void TearDown() override {
        end(); // the module's providers go first, so the servers stop at once
        servers_.clear();
    }

    ospd::Server &serve() {
        ospd::Options o;
        o.routes = (dir_ / "served" / "routes.xml").string();
        o.store = (dir_ / "served" / ("store" + std::to_string(servers_.size()) + ".db")).string();
        o.keep_alive_seconds = 5;
        std::string why;
        auto s = ospd::Server::start(o, &why);
        EXPECT_NE(s, nullptr) << why;
        servers_.push_back(std::move(s));
        return *servers_.back();
    }

    // Profiles of servers over HTTP, each with its list of service points.
    void load_profiles(const std::vector<std::pair<std::string, std::vector<std::string>>> &p) {
        std::string conf = "<settings><param name=\"sip\" module=\"sipep\" profile=\"external\"/>"
                           "<param name=\"h323\" module=\"h323ep\" profile=\"default\"/>"
                           "</settings><profiles>";
        for (const auto &[name, urls] : p) {
            conf += "<profile name=\"" + name + "\">";
            for (const std::string &url : urls) {
                conf += "<param name=\"service-point-url\" value=\"" + url + "\"/>";
            }
            conf += "<param name=\"device-ip\" value=\"10.0.0.1\"/>"
                    "<param name=\"max-destinations\" value=\"5\"/>"
                    "<param name=\"http-timeout\" value=\"1000\"/>"
                    "<param name=\"http-retry-limit\" value=\"0\"/></profile>";
        }
        write_conf(conf + "</profiles>");
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        for (osp_profile_t *q = osp_profiles; q != nullptr; q = q->next) {
            ASSERT_NE(q->provider, OSPC_INVALID_HANDLE) << q->name;
        }
    }

    // A call's lookup through the profile; its status ("0": routed).
    static std::string lookup(TestCall &call, const char *profile) {
        call.set("sip_local_network_addr", "10.0.0.1:5060");
        osp_lookup_function(call.session, profile);
        return call.get("osp_lookup_status");
    }

    // The call ends: its usage is reported.
    static qorix_status_t hang_up(TestCall &call) {
        *call.profile->times = {kStart, kStart + 2500000, kStart + 4000000, kStart + 65900000,
                                nullptr};
        qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
        return osp_on_reporting(call.session);
    }

    std::vector<std::unique_ptr<ospd::Server>> servers_;
};

// The value of a labelled line of "osp health" in the block of a service point (or of the
// profile's spool lines, for "spool-waiting" and "dead-letters"), "" when there is none.
std::string health_field(const std::string &report, const std::string &profile,
                         const std::string &url, const std::string &label) {
    std::istringstream in(report);
    bool in_profile = false;
    bool in_point = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Profile: ")) {
            in_profile = line == "Profile: " + profile;
            in_point = false;
            continue;
        }
        const size_t colon = line.find(": ");
        if (!in_profile || colon == std::string::npos) {
            continue;
        }
        const std::string key =
            line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
        const std::string value = line.substr(colon + 2);
        if (key == "service-point-url") {
            in_point = value == url;
        } else if (key == "spool-waiting") {
            if (label == key && value.starts_with(url + ": ")) {
                return value.substr(url.size() + 2);
            }
        } else if (key == label && (in_point || key == "dead-letters" || key == "usage-spool")) {
            return value;
        }
    }
    return "";
}

// A sample of the Prometheus text format.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Parses the text format, failing the test at anything out of it: every sample after its
// family's HELP and TYPE, label values with their escapes, a number for each value.
struct Metrics {
    std::map<std::string, std::string> types; // family -> type
    std::vector<Sample> samples;

    std::string family_of(const std::string &name) const {
        for (const char *suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (name.ends_with(s)) {
                const std::string base = name.substr(0, name.size() - s.size());
                auto it = types.find(base);
                if (it != types.end() && it->second == "histogram") {
                    return base;
                }
            }
        }
        return name;
    }

    double value(const std::string &name, const std::map<std::string, std::string> &labels) const {
        for (const Sample &s : samples) {
            if (s.name == name && s.labels == labels) {
                return s.value;
            }
        }
        ADD_FAILURE() << "no sample " << name;
        return NAN;
    }
};

Metrics parse_metrics(const std::string &text) {
    Metrics m;
    std::set<std::string> helped;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(line.empty());
        if (line.starts_with("# HELP ")) {
            helped.insert(line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            std::istringstream words(line.substr(7));
            std::string family;
            std::string type;
            words >> family >> type;
            EXPECT_TRUE(helped.count(family)) << "TYPE before HELP: " << line;
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
            EXPECT_EQ(m.types.count(family), 0u) << "TYPE twice: " << line;
            m.types[family] = type;
            continue;
        }
        EXPECT_NE(line[0], '#') << line;
        Sample s;
        size_t at = line.find_first_of("{ ");
        s.name = line.substr(0, at);
        if (line[at] == '{') {
            ++at;
            while (line[at] != '}') {
                const size_t eq = line.find("=\"", at);
                const std::string key = line.substr(at, eq - at);
                std::string value;
                for (at = eq + 2; line[at] != '"'; ++at) {
                    if (line[at] == '\\') {
                        ++at;
                        EXPECT_TRUE(line[at] == '\\' || line[at] == '"' || line[at] == 'n') << line;
                        value += line[at] == 'n' ? '\n' : line[at];
                    } else {
                        value += line[at];
                    }
                }
                s.labels[key] = value;
                ++at;
                if (line[at] == ',') {
                    ++at;
                }
            }
            ++at;
        }
        EXPECT_EQ(line[at], ' ') << line;
        char *end = nullptr;
        s.value = std::strtod(line.c_str() + at + 1, &end);
        EXPECT_EQ(*end, '\0') << line;
        const std::string family = m.family_of(s.name);
        EXPECT_TRUE(m.types.count(family)) << "no TYPE for " << line;
        if (m.types[family] == "counter") {
            EXPECT_TRUE(s.name.ends_with("_total")) << line;
        }
        m.samples.push_back(std::move(s));
    }
    // Each histogram: buckets in order, counts that never fall, +Inf the count.
    for (const auto &[family, type] : m.types) {
        if (type != "histogram") {
            continue;
        }
        std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> series;
        for (const Sample &s : m.samples) {
            if (s.name == family + "_bucket") {
                auto labels = s.labels;
                const std::string le = labels["le"];
                labels.erase("le");
                series[labels].push_back({le == "+Inf" ? INFINITY : std::stod(le), s.value});
            }
        }
        EXPECT_FALSE(series.empty()) << family;
        for (const auto &[labels, buckets] : series) {
            for (size_t i = 1; i < buckets.size(); ++i) {
                EXPECT_LT(buckets[i - 1].first, buckets[i].first) << family;
                EXPECT_LE(buckets[i - 1].second, buckets[i].second) << family;
            }
            EXPECT_EQ(buckets.back().first, INFINITY) << family;
            EXPECT_EQ(buckets.back().second, m.value(family + "_count", labels)) << family;
            EXPECT_GE(m.value(family + "_sum", labels), 0) << family;
        }
    }
    return m;
}

// Two servers, the first stopped halfway: it is shown down with the reason its health logged,
// each service point's attempts, lookups and reports are counted where they went, the report
// that neither could take waits in the spool for its issuer; the metrics say the same numbers.
TEST_F(Observe, HealthAndMetricsTellWhatEachServicePointDid) {
    ospd::Server &a = serve();
    ospd::Server &b = serve();
    // q"uo\te, and "tab", a tab and x: escaped in the console's reply and as label values
    const std::string name = "q\"uo\\te";
    load_profiles({{"two", {a.url(), b.url()}},
                   {"q&quot;uo\\te", {"file:routes.xml"}},
                   {"tab&#9;x", {"file:routes.xml"}}});

    TestCall first;
    ASSERT_EQ(lookup(first, "two"), "0");
    ASSERT_EQ(hang_up(first), QORIX_STATUS_SUCCESS);
    TestCall second;
    ASSERT_EQ(lookup(second, "two"), "0");
    a.stop();
    // Its issuer stopped, the other refuses it as not its own: it waits in the spool.
    ASSERT_EQ(hang_up(second), QORIX_STATUS_SUCCESS);
    TestCall third;
    ASSERT_EQ(lookup(third, "two"), "0");
    ASSERT_EQ(hang_up(third), QORIX_STATUS_SUCCESS);
    TestCall routed;
    ASSERT_EQ(lookup(routed, name.c_str()), "0");
    ASSERT_EQ(hang_up(routed), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(a.stats().authorisations, 2u);
    EXPECT_EQ(b.stats().authorisations, 1u);

    const std::string down_reason =
        ToolkitLog::get().last("service point " + a.url() + " is down: ");
    ASSERT_FALSE(down_reason.empty());
    const std::string report = status_report("health");
    std::cout << report;
    EXPECT_TRUE(report.starts_with("=============== OSP Service Point Health ===============\n"))
        << report;
    const std::string state = health_field(report, "two", a.url(), "state");
    EXPECT_TRUE(state.starts_with("down since 20")) << state;
    EXPECT_NE(state.find(" UTC, " + down_reason + ", next probe in "), std::string::npos) << state;
    EXPECT_TRUE(state.ends_with(" s")) << state;
    struct Expected {
        std::string url;
        const char *label;
        std::string value;
    };
    const Expected expected[] = {
        // Two lookups and a report answered before it stopped. (Its failures: the report, and
        // any probe the spool's delivery made since.)
        {a.url(), "successes", "3"},
        {a.url(), "reports-delivered", "1"},
        // A lookup and a report; it refused the spooled one as not its own ("successes" too,
        // once more for each try of the spool's delivery).
        {b.url(), "state", "up"},
        {b.url(), "failures", "0"},
        {b.url(), "reports-delivered", "1"},
        {a.url(), "spool-waiting", ""}, // checked below, with its age
        {b.url(), "spool-waiting", "0"},
        {"", "dead-letters", "0"},
    };
    for (const Expected &e : expected) {
        if (!e.value.empty()) {
            EXPECT_EQ(health_field(report, "two", e.url, e.label), e.value) << e.url << e.label;
        }
    }
    EXPECT_GE(whole_number<int>(health_field(report, "two", a.url(), "failures")), 1);
    EXPECT_GE(whole_number<int>(health_field(report, "two", b.url(), "successes")), 3);
    const std::string waiting = health_field(report, "two", a.url(), "spool-waiting");
    EXPECT_TRUE(waiting.starts_with("1, the oldest ")) << waiting;
    for (const std::string &url : {a.url(), b.url()}) {
        EXPECT_NE(health_field(report, "two", url, "lookup-latency").find(" ms, p99 "),
                  std::string::npos)
            << report;
    }
    EXPECT_NE(health_field(report, "two", a.url(), "lookup-latency").find("(2 lookups)"),
              std::string::npos);
    EXPECT_EQ(health_field(report, name, "file:routes.xml", "reports-delivered"), "1");
    EXPECT_EQ(health_field(report, name, "", "usage-spool"), "none");
    EXPECT_EQ(health_field(report, "two", "", "usage-spool"), "");
    EXPECT_EQ(health_field(report, "tab\\tx", "file:routes.xml", "state"), "up");

    const std::string text = status_report("metrics");
    const Metrics m = parse_metrics(text);
    auto of = [](const std::string &profile, const std::string &url) {
        return std::map<std::string, std::string>{{"profile", profile}, {"service_point", url}};
    };
    struct Number {
        const char *name;
        std::map<std::string, std::string> labels;
        double value;
    };
    const Number numbers[] = {
        {"osp_service_point_up", of("two", a.url()), 0},
        {"osp_service_point_up", of("two", b.url()), 1},
        {"osp_service_point_drained", of("two", a.url()), 0},
        {"osp_service_point_successes_total", of("two", a.url()), 3},
        {"osp_service_point_failures_total", of("two", b.url()), 0},
        {"osp_service_point_reports_delivered_total", of("two", b.url()), 1},
        {"osp_lookup_duration_seconds_count", of("two", a.url()), 2},
        {"osp_lookup_duration_seconds_count", of("two", b.url()), 1},
        {"osp_spool_waiting", of("two", a.url()), 1},
        {"osp_spool_waiting", of("two", b.url()), 0},
        {"osp_spool_dead_letters", of("two", a.url()), 0},
        {"osp_service_point_reports_delivered_total", of(name, "file:routes.xml"), 1},
        {"osp_lookup_duration_seconds_count", of(name, "file:routes.xml"), 1},
    };
    for (const Number &n : numbers) {
        EXPECT_EQ(m.value(n.name, n.labels), n.value) << n.name;
    }
    EXPECT_NE(text.find("{profile=\"q\\\"uo\\\\te\",service_point=\"file:routes.xml\"}"),
              std::string::npos)
        << text;
    EXPECT_EQ(m.value("osp_service_point_up", of("tab\xEF\xBF\xBDx", "file:routes.xml")), 1);
    EXPECT_EQ(m.types.at("osp_lookup_duration_seconds"), "histogram");
}

// Records that wait for a server no profile lists, so that nothing here delivers them, are
// counted and named in the health and the metrics.
TEST_F(Observe, RecordsForAServerNoProfileListsAreCountedAndNamed) {
    ospd::Server &a = serve();
    load_profiles({{"one", {a.url()}}});
    TestCall call;
    ASSERT_EQ(lookup(call, "one"), "0");
    a.stop();
    ASSERT_EQ(hang_up(call), QORIX_STATUS_SUCCESS); // it waits in the spool for A
    // The same record, as if a server that no profile lists had issued its transaction.
    const std::string gone = "http://127.0.0.1:9/osp";
    {
        const std::string db = std::string(std::getenv("OSPTK_SPOOL_DIR")) + "/usage-spool.db";
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(raw, 10000);
        const std::string sql = "INSERT INTO waiting (issuer, transaction_id, message_id, "
                                "component_id, body, spooled_at) SELECT '" +
                                gone +
                                "', transaction_id, message_id, component_id, body, spooled_at "
                                "FROM waiting WHERE issuer = '" +
                                a.url() + "'";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw);
        EXPECT_EQ(sqlite3_changes(raw), 1);
        sqlite3_close(raw);
    }
    const std::string report = status_report("health");
    std::cout << report;
    EXPECT_TRUE(health_field(report, "one", a.url(), "spool-waiting").starts_with("1, the oldest "))
        << report;
    EXPECT_NE(report.find("            spool-orphaned: " + gone + ": 1, the oldest "),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("spool-orphaned: " + a.url()), std::string::npos) << report;

    const std::string text = status_report("metrics");
    EXPECT_NE(text.find("# TYPE osp_spool_orphaned_records gauge\n"), std::string::npos) << text;
    const Metrics m = parse_metrics(text);
    EXPECT_EQ(m.value("osp_spool_orphaned_records", {{"profile", "one"}, {"service_point", gone}}),
              1);
    EXPECT_EQ(m.value("osp_spool_waiting", {{"profile", "one"}, {"service_point", a.url()}}), 1);
}

// A drained server gets no new authorisation request, though the report of a call it
// authorised before still reaches it; every one drained, a lookup fails at once with a line
// saying so; undrained, lookups go to it again. The reply names the profiles that hold it.
TEST_F(Observe, ADrainedServerGetsNoLookupButItsReportsStillGo) {
    ospd::Server &a = serve();
    ospd::Server &b = serve();
    load_profiles({{"two", {a.url(), b.url()}}, {"one", {a.url()}}});
    TestCall before;
    ASSERT_EQ(lookup(before, "two"), "0");
    EXPECT_EQ(a.stats().authorisations, 1u);

    EXPECT_EQ(status_report(("drain " + a.url()).c_str()),
              "Drained " + a.url() + " in profile one, two\n");
    EXPECT_EQ(health_field(status_report("health"), "two", a.url(), "state"), "drained");
    TestCall during;
    ASSERT_EQ(lookup(during, "two"), "0");
    EXPECT_EQ(a.stats().authorisations, 1u);
    EXPECT_EQ(b.stats().authorisations, 1u);
    ASSERT_EQ(hang_up(before), QORIX_STATUS_SUCCESS);
    EXPECT_EQ(a.stats().usage_records, 1u);
    EXPECT_EQ(records_of(a).size(), 1u);

    ToolkitLog::get().forget();
    TestCall none;
    EXPECT_EQ(lookup(none, "one"), "1");
    EXPECT_EQ(a.stats().authorisations, 1u);
    EXPECT_EQ(ToolkitLog::get().last("authorisation request not sent: "),
              "every service point of the provider is drained (1: " + a.url() + ")");

    EXPECT_EQ(status_report(("undrain " + a.url()).c_str()),
              "Undrained " + a.url() + " in profile one, two\n");
    EXPECT_EQ(health_field(status_report("health"), "two", a.url(), "state"), "up");
    TestCall after;
    ASSERT_EQ(lookup(after, "two"), "0");
    EXPECT_EQ(a.stats().authorisations, 2u);
    EXPECT_EQ(b.stats().authorisations, 1u);

    struct Reply {
        const char *command;
        std::string reply;
    };
    const Reply replies[] = {
        {"drain http://127.0.0.1:1/nowhere", "No profile has service point "
                                             "http://127.0.0.1:1/nowhere\n"},
        {"undrain http://u:secret@127.0.0.1:1/x", "No profile has service point "
                                                  "http://u:***@127.0.0.1:1/x\n"},
        {"drain", "Usage: osp drain URL\n"},
        {"", "Usage: osp status\n"},
        {"bogus", "Invalid Syntax!\n"},
        {"   ", "Invalid Input!\n"},
    };
    for (const Reply &r : replies) {
        EXPECT_EQ(status_report(r.command), r.reply) << r.command;
    }
}

// The same through the program: the operator's -x commands on a configuration of route tables.
TEST_F(Observe, TheProgramRunsTheConsoleCommands) {
    write_conf("<settings/><profiles><profile name=\"default\"><param name=\"service-point-url\" "
               "value=\"file:routes.xml\"/><param name=\"device-ip\" value=\"10.0.0.1\"/>"
               "</profile></profiles>");
    const std::string err = (dir_ / "stderr.txt").string();
    const Output r = run(std::string(ZELKOR_BUILD_DIR) + "/bin/qorix --conf '" + dir_.string() +
                         "' -x 'osp health' -x 'osp metrics' -x 'osp drain file:routes.xml' "
                         "-x 'osp health' 2>'" +
                         err + "'");
    EXPECT_EQ(r.status, 0) << slurp(err);
    EXPECT_NE(r.out.find("Profile: default\n         service-point-url: file:routes.xml\n"
                         "                     state: up\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("# TYPE osp_lookup_duration_seconds histogram\n"), std::string::npos);
    EXPECT_NE(r.out.find("Drained file:routes.xml in profile default\n"), std::string::npos);
    EXPECT_NE(r.out.find("                     state: drained\n"), std::string::npos);
    EXPECT_NE(r.out.find("               usage-spool: none\n"), std::string::npos);
    // The toolkit's line about the drain, whatever precedes "[INFO]" on the line.
    EXPECT_NE(slurp(err).find(
                  "[INFO] osptk: service point file:routes.xml drained: no new lookup goes to it"),
              std::string::npos)
        << slurp(err);
}

// The toolkit's lines, read through its log sink.
class ToolkitLines : public HttpTest {
  protected:
    // The lines since forget that hold text.
    static std::vector<ToolkitLine> holding(const std::string &text) {
        std::vector<ToolkitLine> out;
        for (const ToolkitLine &l : ToolkitLog::get().lines()) {
            if (l.text.find(text) != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }

    static void lookups(OSPTPROVHANDLE p, int n, int error) {
        for (int i = 0; i < n; ++i) {
            const Lookup l = lookup(p);
            EXPECT_EQ(l.rc, error);
            OSPPTransactionDelete(l.transaction);
        }
    }
};

// Both servers down: each one's failure is said the first time, then once per 10 s with the
// count held back in between, whatever the number of calls; its going down is said once.
TEST_F(ToolkitLines, AFailureThatRepeatsIsSaidOncePerWindowWithTheCountHeldBack) {
    const ClosedPort one;
    const ClosedPort two;
    const OSPTPROVHANDLE p = provider({one.url(), two.url()});
    const std::string urls[] = {one.url(), two.url()};
    auto attempts = [&](const std::string &url) { return holding(url + ": connection refused"); };
    osptk_test_advance_clock(0); // from now on only the test moves it

    lookups(p, 5, OSPC_ERR_COMM_NO_CONNECTION);
    for (const std::string &url : urls) {
        EXPECT_EQ(attempts(url).size(), 1u) << url;
        EXPECT_EQ(holding("service point " + url + " is down: ").size(), 1u) << url;
    }
    EXPECT_EQ(attempts(one.url())[0].level, OSPTK_LOG_WARNING);
    EXPECT_EQ(attempts(two.url())[0].level, OSPTK_LOG_ERROR);

    osptk_test_advance_clock(10000);
    lookups(p, 1, OSPC_ERR_COMM_NO_CONNECTION);
    for (const std::string &url : urls) {
        ASSERT_EQ(attempts(url).size(), 2u) << url;
        EXPECT_TRUE(attempts(url)[1].text.ends_with(") (4 more like this in the last 10 s)"))
            << attempts(url)[1].text;
    }
    // Within the window nothing more; at its end, the count since the last line.
    lookups(p, 3, OSPC_ERR_COMM_NO_CONNECTION);
    osptk_test_advance_clock(9999);
    lookups(p, 1, OSPC_ERR_COMM_NO_CONNECTION);
    EXPECT_EQ(attempts(one.url()).size(), 2u);
    osptk_test_advance_clock(1);
    lookups(p, 1, OSPC_ERR_COMM_NO_CONNECTION);
    for (const std::string &url : urls) {
        ASSERT_EQ(attempts(url).size(), 3u) << url;
        EXPECT_TRUE(attempts(url)[2].text.ends_with(" (4 more like this in the last 10 s)"))
            << attempts(url)[2].text;
        EXPECT_EQ(holding("service point " + url + " is down: ").size(), 1u) << url;
    }
    // 11 lookups of 2 attempts each: 6 lines of attempts and 2 of going down.
    EXPECT_EQ(ToolkitLog::get().lines().size(), 8u);
    // What is held back when the provider goes is said then.
    lookups(p, 2, OSPC_ERR_COMM_NO_CONNECTION);
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    for (const std::string &url : urls) {
        EXPECT_EQ(holding(url + ": 2 more failures with error " +
                          zelkor::error_words(OSPC_ERR_COMM_NO_CONNECTION) +
                          " in the last 0 s, before its provider was deleted")
                      .size(),
                  1u)
            << url;
    }
    EXPECT_EQ(ToolkitLog::get().lines().size(), 10u);
}

// A server up again: its change of state is said; what its collapsed lines held back is said
// at a recovery once their window is over, not at each one, so that a server that flaps says
// its downs and ups and its failures once a window, with their counts.
TEST_F(ToolkitLines, WhatWasHeldBackIsSaidWhenTheServerIsUpAgainAfterTheWindow) {
    ospd::Server &s = serve("usage.xml", [](ospd::Options &o) { o.fail_status = 500; });
    const OSPTPROVHANDLE p = provider({s.url()});
    osptk_test_advance_clock(0); // from now on only the test moves it
    const std::string failed = s.url() + ": HTTP status 500";
    const std::string down = "service point " + s.url() + " is down: HTTP status 500";
    const std::string held_back = s.url() + ": 3 more failures with error " +
                                  zelkor::error_words(OSPC_ERR_COMM_HTTP_STATUS) +
                                  " in the last 10 s, before it was up again";
    const std::string flapped =
        "service point " + s.url() + " went down and up again 1 time in the last 10 s";
    lookups(p, 3, OSPC_ERR_COMM_HTTP_STATUS);
    s.set_fail_status(0);
    lookups(p, 1, 0);
    EXPECT_EQ(holding(failed).size(), 1u);
    EXPECT_EQ(holding(down).size(), 1u);
    EXPECT_EQ(holding("service point " + s.url() + " is up again after ").size(), 1u);
    EXPECT_EQ(holding(" more failures ").size(), 0u) << "within the window";
    // Down and up again within the window: held back.
    s.set_fail_status(500);
    lookups(p, 1, OSPC_ERR_COMM_HTTP_STATUS);
    EXPECT_EQ(holding(failed).size(), 1u);
    EXPECT_EQ(holding(down).size(), 1u);
    osptk_test_advance_clock(10000);
    s.set_fail_status(0);
    lookups(p, 1, 0);
    EXPECT_EQ(holding(flapped).size(), 1u);
    EXPECT_EQ(holding(held_back).size(), 1u);
    // Afresh: the next failure is said at once, its server's going down within the new window
    // held back.
    s.set_fail_status(500);
    lookups(p, 1, OSPC_ERR_COMM_HTTP_STATUS);
    EXPECT_EQ(holding(failed).size(), 2u);
    EXPECT_EQ(holding(down).size(), 1u);
    // Said as the provider goes.
    EXPECT_EQ(OSPPProviderDelete(p, 0), 0);
    EXPECT_EQ(holding("service point " + s.url() +
                      " went down: HTTP status 500, before its provider was deleted")
                  .size(),
              1u);
}

// Every refusal of OSPPProviderNew comes after one line naming what failed.
TEST_F(ToolkitLines, EachRefusedProviderIsNamedInTheLineBefore) {
    const Pki &k = pki();
    struct Given {
        std::vector<std::string> urls{"http://127.0.0.1:1/osp"};
        std::vector<unsigned char> key;
        std::vector<unsigned char> cert;
        std::vector<std::vector<unsigned char>> cas;
        Settings settings;
        bool no_handle = false;
        bool not_initialised = false;
    };
    const Given good{{"https://127.0.0.1:1/osp"},
                     k.client.key_der,
                     k.client.cert_der,
                     {k.ca.cert_der()},
                     Settings(),
                     false,
                     false};
    struct Case {
        const char *name;
        std::function<void(Given &)> change;
        int error;
        std::string line; // what the line before says
    };
    const std::vector<unsigned char> junk{0x30, 0x03, 0x01, 0x02, 0x03};
    const Case cases[] = {
        {"no service point", [](Given &g) { g.urls.clear(); }, OSPC_ERR_PROV_BAD_SPNUMBER,
         "provider not made: 0 service points, where 1 to 8 may be given (error 12020 (not 1 to 8 "
         "service points))"},
        {"an unknown scheme",
         [](Given &g) {
             g.urls = {"http://ok/", "gopher://u:pw@x/"};
         },
         OSPC_ERR_PROV_BAD_URL,
         "provider not made: service point 2 gopher://u:***@x/: not a URL the toolkit reaches "
         "(file:, http:// or https://) (error 12030 (a service point URL the toolkit does not "
         "reach))"},
        {"a time-out too short", [](Given &g) { g.settings.timeout = 100; },
         OSPC_ERR_PROV_BAD_SETTING,
         "provider not made: http-timeout 100 is out of its range 200 to 60000 (error 12040 (an "
         "HTTP setting out of its range))"},
        {"too many connections", [](Given &g) { g.settings.max_connections = 0; },
         OSPC_ERR_PROV_BAD_SETTING,
         "provider not made: http-max-connections 0 is out of its range 1 to 1000 (error 12040 (an "
         "HTTP setting out of its range))"},
        {"a retry delay too long", [](Given &g) { g.settings.retry_delay = 11; },
         OSPC_ERR_PROV_BAD_SETTING,
         "provider not made: http-retry-delay 11 is out of its range 0 to 10 (error 12040 (an HTTP "
         "setting out of its range))"},
        {"a retry limit too high", [](Given &g) { g.settings.retry_limit = 101; },
         OSPC_ERR_PROV_BAD_SETTING,
         "provider not made: http-retry-limit 101 is out of its range 0 to 100 (error 12040 (an "
         "HTTP setting out of its range))"},
        {"a private key that is not one", [&](Given &g) { g.key = junk; }, OSPC_ERR_PROV_BAD_KEY,
         "provider not made: private key (5 bytes) is not a DER private key (error 12050 (the "
         "private key cannot be parsed))"},
        {"a local certificate that is not one", [&](Given &g) { g.cert = junk; },
         OSPC_ERR_PROV_BAD_CERT,
         "provider not made: local certificate (5 bytes) is not a DER certificate (error 12060 (a "
         "certificate cannot be parsed))"},
        {"the second CA certificate", [&](Given &g) { g.cas.push_back(junk); },
         OSPC_ERR_PROV_BAD_CERT,
         "provider not made: CA certificate 2 (5 bytes) is not a DER certificate (error 12060 (a "
         "certificate cannot be parsed))"},
        {"a certificate of another key", [&](Given &g) { g.cert = k.server.cert_der; },
         OSPC_ERR_PROV_KEY_MISMATCH,
         "provider not made: the local certificate is not of the private key given (error 12065 "
         "(the local certificate is not of the private key))"},
        {"https without a CA", [](Given &g) { g.cas.clear(); }, OSPC_ERR_PROV_NO_TLS_MATERIAL,
         "provider not made: https://127.0.0.1:1/osp is https, and what TLS needs was not "
         "given: CA certificate (error 12070 (an https:// service point without its key "
         "material))"},
        {"https without key material",
         [](Given &g) {
             g.key.clear();
             g.cert.clear();
         },
         OSPC_ERR_PROV_NO_TLS_MATERIAL,
         "provider not made: https://127.0.0.1:1/osp is https, and what TLS needs was not "
         "given: private key, local certificate (error 12070 (an https:// service point without "
         "its key material))"},
        {"a route table missing", [](Given &g) { g.urls = {"file:/nonexistent/routes.xml"}; },
         OSPC_ERR_PROV_BAD_ROUTE_TABLE, "route table refused: /nonexistent/routes.xml: "},
        {"nowhere for the handle", [](Given &g) { g.no_handle = true; }, OSPC_ERR_PROV_BAD_ARGS,
         "provider not made: nowhere to put the provider's handle (error 12010 (an argument of the "
         "provider missing))"},
        {"the toolkit not initialised", [](Given &g) { g.not_initialised = true; },
         OSPC_ERR_OSPINIT_STATE,
         "provider not made: the toolkit is not initialised (OSPPInit) (error 10020 (the toolkit "
         "is not initialised))"},
    };
    for (const Case &c : cases) {
        Given g = good;
        c.change(g);
        if (g.not_initialised) {
            OSPPCleanup();
        }
        ToolkitLog::get().forget();
        std::vector<const char *> urls;
        for (const std::string &u : g.urls) {
            urls.push_back(u.c_str());
        }
        OSPTPRIVATEKEY key{g.key.data(), static_cast<uint32_t>(g.key.size())};
        OSPT_CERT cert{g.cert.data(), static_cast<uint32_t>(g.cert.size())};
        std::vector<OSPT_CERT> ca;
        for (auto &bytes : g.cas) {
            ca.push_back({bytes.data(), static_cast<uint32_t>(bytes.size())});
        }
        std::vector<const OSPT_CERT *> cas;
        for (const OSPT_CERT &one : ca) {
            cas.push_back(&one);
        }
        OSPTPROVHANDLE handle = OSPC_INVALID_HANDLE;
        const Settings &s = g.settings;
        const int rc =
            OSPPProviderNew(static_cast<unsigned>(urls.size()), urls.data(), nullptr, "", &key,
                            &cert, static_cast<unsigned>(cas.size()), cas.data(), 1, s.ssl_lifetime,
                            s.max_connections, s.persistence, s.retry_delay, s.retry_limit,
                            s.timeout, "", "", g.no_handle ? nullptr : &handle);
        EXPECT_EQ(rc, c.error) << c.name;
        const std::vector<ToolkitLine> lines = ToolkitLog::get().lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_TRUE(lines[0].text.starts_with(c.line)) << c.name << ": " << lines[0].text;
        EXPECT_EQ(lines[0].text.find("pw"), std::string::npos) << c.name;
        if (g.not_initialised) {
            ASSERT_EQ(OSPPInit(0), 0);
        }
    }
    // What was good is made, and says nothing.
    ToolkitLog::get().forget();
    EXPECT_NE(provider({"https://127.0.0.1:1/osp"}), OSPC_INVALID_HANDLE);
    EXPECT_TRUE(ToolkitLog::get().lines().empty());
}

// Lookups on several threads while another reads the counts and drains and undrains a service
// point: every lookup is counted once, at the server it went to, and in one latency bucket.
TEST_F(ToolkitLines, CountsAndDrainingHoldWhileCallsRun) {
    ospd::Server &first = serve("usage.xml");
    ospd::Server &second = serve("usage.xml");
    const OSPTPROVHANDLE p = provider({first.url(), second.url()});
    constexpr int kThreads = 4;
    constexpr int kLookups = 100;
    std::atomic<int> routed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kLookups; ++i) {
                const Lookup l = lookup(p);
                routed += l.rc == 0 ? 1 : 0;
                OSPPTransactionDelete(l.transaction);
            }
        });
    }
    unsigned reads = 0;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        osptk_service_point_info info[2];
        // Bounded: the callers end within their lookups, and so does this.
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            unsigned count = 0;
            EXPECT_EQ(osptk_service_points(p, info, 2, &count), 0);
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(osptk_drain_service_point(p, first.url().c_str(), i % 2), 0);
            ++reads;
        }
        EXPECT_EQ(osptk_drain_service_point(p, first.url().c_str(), 0), 0);
    });
    for (std::thread &c : callers) {
        c.join();
    }
    done = true;
    watcher.join();
    EXPECT_EQ(routed.load(), kThreads * kLookups);
    EXPECT_GT(reads, 0u);
    osptk_service_point_info info[2];
    unsigned count = 0;
    ASSERT_EQ(osptk_service_points(p, info, 2, &count), 0);
    EXPECT_EQ(info[0].state, OSPTK_SP_UP);
    EXPECT_EQ(info[0].successes + info[1].successes, static_cast<uint64_t>(routed.load()));
    EXPECT_EQ(info[0].lookups, first.stats().authorisations);
    EXPECT_EQ(info[1].lookups, second.stats().authorisations);
    EXPECT_EQ(info[0].failures + info[1].failures, 0u);
    uint64_t in_buckets = 0;
    for (int b = 0; b < OSPTK_LATENCY_BUCKETS; ++b) {
        in_buckets += info[0].lookup_buckets[b] + info[1].lookup_buckets[b];
    }
    EXPECT_EQ(in_buckets, static_cast<uint64_t>(routed.load()));
    // The second took what the first, drained half of the time, did not.
    EXPECT_GT(info[1].lookups, 0u);
}

} // namespace
