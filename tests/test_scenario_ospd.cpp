// The example scenarios through the qorix program give the same transcripts whether the
// profiles' service points are the route tables of examples/conf or ospd serving those tables
// over HTTP and HTTPS (the transcripts show transaction ids as T1, T2, ...).
#include "http_fixture.h"
#include "program_output.h"

#include <algorithm>
#include <cstdio>
#include <sys/wait.h>

namespace {

using namespace zelkor_http;

const fs::path kExamples = fs::path(ZELKOR_FIXTURES) / ".." / ".." / "examples";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string service_points(const std::vector<std::string> &urls) {
    std::string params;
    for (const std::string &url : urls) {
        params += "<param name=\"service-point-url\" value=\"" + url + "\"/>";
    }
    return params;
}

class ScenarioOverOspd : public HttpTest {
  protected:
    // Runs every example scenario with the configuration in folder; the transcripts.
    std::string transcripts(const fs::path &folder) {
        std::string command = std::string(ZELKOR_BUILD_DIR) + "/bin/qorix --conf '" +
                              folder.string() + "' --log-level warning";
        std::vector<fs::path> scenarios;
        for (const auto &entry : fs::directory_iterator(kExamples / "scenarios")) {
            if (entry.path().extension() == ".xml") {
                scenarios.push_back(entry.path());
            }
        }
        std::sort(scenarios.begin(), scenarios.end());
        for (const fs::path &s : scenarios) {
            command += " '" + s.string() + "'";
        }
        Output r = run(command + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        r.out = without_log_times(r.out);
        // The lines of failed attempts name the service points, which differ from one set of
        // servers to the next (and only the cases with a server that is down have them); so do
        // those of a service point going down.
        std::string kept;
        for (size_t at = 0; at < r.out.size();) {
            size_t end = r.out.find('\n', at);
            end = end == std::string::npos ? r.out.size() : end + 1;
            const std::string_view line(r.out.data() + at, end - at);
            const bool failed_attempt = line.starts_with("[WARNING] osptk: ") &&
                                        (line.find(" (attempt ") != line.npos ||
                                         line.starts_with("[WARNING] osptk: service point "));
            if (!failed_attempt) {
                kept += line;
            }
            at = end;
        }
        return kept;
    }

    // Usage records without their transaction ids, sorted.
    static std::vector<std::string> sorted(std::vector<std::string> all) {
        for (std::string &record : all) {
            record = without_transaction_id(record);
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    // The usage records kept in a folder's usage files.
    static std::vector<std::string> records(const std::vector<fs::path> &files) {
        std::vector<std::string> all;
        for (const fs::path &f : files) {
            for (const std::string &line : lines_of(f)) {
                all.push_back(line);
            }
        }
        return sorted(all);
    }

    // The usage records the servers' stores keep.
    static std::vector<std::string> records(const std::vector<const ospd::Server *> &servers) {
        std::vector<std::string> all;
        for (const ospd::Server *s : servers) {
            for (const std::string &line : records_of(*s)) {
                all.push_back(line);
            }
        }
        return sorted(all);
    }
};

TEST_F(ScenarioOverOspd, SameTranscriptsAsTheRouteTables) {
    fs::create_directories(dir_ / "file");
    for (const char *name : {"osp.conf", "routes.xml", "lnp.xml"}) {
        fs::copy_file(kExamples / "conf" / name, dir_ / "file" / name);
    }
    const std::string expected = transcripts(dir_ / "file");
    ASSERT_NE(expected.find("=== call"), std::string::npos) << expected;
    const std::vector<std::string> expected_records =
        records({dir_ / "file" / "routes.usage.jsonl", dir_ / "file" / "lnp.usage.jsonl"});
    ASSERT_FALSE(expected_records.empty());

    // The same tables, each served over HTTP and over HTTPS.
    auto from_examples = [](const char *name) {
        return [name](ospd::Options &o) {
            fs::copy_file(kExamples / "conf" / name, o.routes,
                          fs::copy_options::overwrite_existing);
        };
    };
    auto https = [this](const Tweak &first) {
        return [this, first](ospd::Options &o) {
            first(o);
            tls()(o);
        };
    };
    // serve() copies a fixture into the server's folder; the example table takes its place
    // before the server reads it.
    ospd::Server *routes_http = &serve("no_routes.xml", from_examples("routes.xml"));
    ospd::Server *routes_https = &serve("no_routes.xml", https(from_examples("routes.xml")));
    ospd::Server *lnp_http = &serve("no_routes.xml", from_examples("lnp.xml"));
    ospd::Server *lnp_https = &serve("no_routes.xml", https(from_examples("lnp.xml")));
    ClosedPort down;

    struct Case {
        const char *name;
        std::vector<std::string> routes;
        std::vector<std::string> lnp;
    };
    const Case cases[] = {
        {"HTTP after a server that is down, and HTTPS",
         {down.url(), routes_http->url()},
         {lnp_https->url()}},
        {"HTTPS, and HTTP after a server that is down",
         {routes_https->url()},
         {down.url(), lnp_http->url()}},
    };
    const std::string conf = read_file(kExamples / "conf" / "osp.conf");
    const Pki &k = pki();
    for (const Case &c : cases) {
        const fs::path folder = dir_ / ("net" + std::to_string(&c - cases));
        fs::create_directories(folder);
        std::string net =
            replaced(conf, service_points({"file:routes.xml"}), service_points(c.routes));
        net = replaced(net, service_points({"file:lnp.xml"}), service_points(c.lnp));
        net = replaced(
            net, "<settings>",
            "<settings><param name=\"private-key\" value=\"" + ospd::pki::base64(k.client.key_der) +
                "\"/><param name=\"local-cert\" value=\"" + ospd::pki::base64(k.client.cert_der) +
                "\"/><param name=\"ca-cert\" value=\"" + ospd::pki::base64(k.ca.cert_der()) +
                "\"/>");
        std::ofstream(folder / "osp.conf") << net;
        EXPECT_EQ(transcripts(folder), expected) << c.name;
    }
    // Every record the route tables kept, kept by the servers too: once per case.
    std::vector<std::string> served =
        records(std::vector<const ospd::Server *>{routes_http, routes_https, lnp_http, lnp_https});
    std::vector<std::string> twice = expected_records;
    twice.insert(twice.end(), expected_records.begin(), expected_records.end());
    std::sort(twice.begin(), twice.end());
    EXPECT_EQ(served, twice);
}

// An operator sees in the host's log which service point failed and why, and the call is still
// routed by the next one.
TEST_F(ScenarioOverOspd, ARefusingServicePointIsNamedInTheHostLog) {
    ClosedPort down;
    const fs::path folder = dir_ / "refusing";
    fs::create_directories(folder);
    for (const char *name : {"routes.xml", "lnp.xml"}) {
        fs::copy_file(kExamples / "conf" / name, folder / name);
    }
    std::ofstream(folder / "osp.conf")
        << replaced(read_file(kExamples / "conf" / "osp.conf"), service_points({"file:routes.xml"}),
                    service_points({down.url(), "file:routes.xml"}));
    Output r = run(std::string(ZELKOR_BUILD_DIR) + "/bin/qorix --conf '" + folder.string() +
                   "' --log-level warning '" +
                   (kExamples / "scenarios" / "01-answered.xml").string() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string warning = "[WARNING] osptk: " + down.url() + ": connection refused (";
    const size_t at = r.out.find(warning);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(", trying file:routes.xml)")) << line;
    EXPECT_NE(r.out.find("answered by 192.0.2.10:5060"), std::string::npos) << r.out;
}

// A route table the toolkit refuses is named with its file and line in the host's log.
TEST_F(ScenarioOverOspd, ARefusedRouteTableIsNamedWithItsLine) {
    const fs::path folder = dir_ / "bad-table";
    fs::create_directories(folder);
    fs::copy_file(kExamples / "conf" / "osp.conf", folder / "osp.conf");
    fs::copy_file(kExamples / "conf" / "lnp.xml", folder / "lnp.xml");
    std::ofstream(folder / "routes.xml")
        << "<routes>\n  <route called=\"1\">\n    <destination address=\"[192.0.2.1]\" "
           "colour=\"blue\"/>\n  </route>\n</routes>\n";
    Output r = run(std::string(ZELKOR_BUILD_DIR) + "/bin/qorix --conf '" + folder.string() +
                   "' --log-level warning -x 'osp status' 2>&1");
    EXPECT_NE(
        r.out.find("[WARNING] osptk: route table refused: " + (folder / "routes.xml").string() +
                   ":3: unknown attribute 'colour' on <destination>"),
        std::string::npos)
        << r.out;
}

} // namespace
