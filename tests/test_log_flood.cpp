// The toolkit's lines at a thousand calls: a server that answers lookups but whose store refuses
// every usage indication (OSP status 503) makes the toolkit say so a few times with counts, not
// a few lines per call; each of its lines names what it is about, and every error number in one
// comes with its words.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "error_names.h"
#include "http_fixture.h"
#include "module_fixture.h"
#include "spool_lines.h"

namespace {

using namespace zelkor_http;

constexpr qorix_time_t kStart = 1766268000000000; // microseconds since the epoch

class LogFlood : public ModuleTest {
  protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ModuleTest::SetUp();
        const char *before = std::getenv("OSPTK_SPOOL_DIR");
        saved_spool_dir_ = before != nullptr ? before : "";
        spool_dir_ = (dir_ / "spool").string();
        setenv("OSPTK_SPOOL_DIR", spool_dir_.c_str(), 1);
        std::string routes = read_file(fs::path(ZELKOR_FIXTURES) / "routing" / "routes.xml");
        fs::create_directories(dir_ / "served");
        std::ofstream(dir_ / "served" / "routes.xml") << routes;
    }

    void TearDown() override {
        end(); // the module's providers go first, so the server stops at once
        server_.reset();
        setenv("OSPTK_SPOOL_DIR", saved_spool_dir_.c_str(), 1);
    }

    // The module with one profile on the server.
    void load_profile(const std::string &url) {
        write_conf("<settings><param name=\"sip\" module=\"sipep\" profile=\"external\"/>"
                   "</settings><profiles><profile name=\"flood\">"
                   "<param name=\"service-point-url\" value=\"" +
                   url +
                   "\"/><param name=\"device-ip\" value=\"10.0.0.1\"/>"
                   "<param name=\"http-timeout\" value=\"2000\"/>"
                   "<param name=\"http-retry-limit\" value=\"0\"/></profile></profiles>");
        ASSERT_EQ(load(), QORIX_STATUS_SUCCESS);
        ASSERT_NE(osp_profiles, nullptr);
        ASSERT_NE(osp_profiles->provider, OSPC_INVALID_HANDLE);
    }

    std::string saved_spool_dir_;
    std::string spool_dir_;
    std::unique_ptr<ospd::Server> server_;
};

// Whether every error number the line holds is followed by its words.
bool numbers_with_words(const std::string &line) {
    for (const zelkor::ErrorName &row : zelkor::kErrorNames) {
        if (row.number == 0) {
            continue;
        }
        const std::string number = std::to_string(row.number);
        for (size_t at = line.find(number); at != std::string::npos;
             at = line.find(number, at + 1)) {
            const bool alone =
                (at == 0 || !std::isdigit(static_cast<unsigned char>(line[at - 1]))) &&
                (at + number.size() == line.size() ||
                 !std::isdigit(static_cast<unsigned char>(line[at + number.size()])));
            if (alone && line.compare(at, number.size() + 2, number + " (") != 0) {
                return false;
            }
        }
    }
    return true;
}

// 1,000 calls looked up and reported, the usage of each refused with 503 by the server's store:
// at most 50 lines of the toolkit's (the module's own lines go to the host's log), each naming
// the service point or the spool it is about, and the transaction where it is about one call.
TEST_F(LogFlood, AThousandCallsAgainstAStoreThatRefusesUsageSayFewLines) {
    ospd::Options o;
    o.routes = (dir_ / "served" / "routes.xml").string();
    o.fault = ospd::Fault::StoreError;
    std::string why;
    server_ = ospd::Server::start(o, &why);
    ASSERT_NE(server_, nullptr) << why;
    load_profile(server_->url());
    ToolkitLog::get().connect();
    ToolkitLog::get().forget();
    osptk_test_advance_clock(0); // the collapsing windows move only when the test moves them

    const auto began = std::chrono::steady_clock::now();
    constexpr int kCalls = 1000;
    int looked_up = 0;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(180))
            << "after " << i << " calls";
        if (i == kCalls / 2) {
            osptk_test_advance_clock(11000); // a window passes half way
        }
        TestCall call;
        call.set("sip_local_network_addr", "10.0.0.1:5060");
        osp_lookup_function(call.session, "flood");
        looked_up += call.get("osp_lookup_status") == "0" ? 1 : 0;
        *call.profile->times = {kStart, kStart + 2500000, kStart + 4000000, kStart + 65900000,
                                nullptr};
        qorix_channel_set_cause_q850(call.channel, QORIX_CAUSE_NORMAL_CLEARING);
        osp_on_reporting(call.session);
    }
    EXPECT_EQ(looked_up, kCalls);
    shutdown(); // what was held back is said as the provider goes
    const std::vector<ToolkitLine> said = ToolkitLog::get().lines();
    std::string all;
    for (const ToolkitLine &l : said) {
        all += l.text + "\n";
    }
    std::cout << said.size() << " lines of the toolkit:\n" << all;
    EXPECT_LE(said.size(), 50u);
    EXPECT_GE(said.size(), 1u) << "the refusals went unsaid";
    const std::string url = server_->url();
    for (const ToolkitLine &l : said) {
        EXPECT_TRUE(l.text.find(url) != std::string::npos ||
                    l.text.find(spool_dir_) != std::string::npos)
            << "names neither the service point nor the spool: " << l.text;
        EXPECT_TRUE(numbers_with_words(l.text)) << "a number without its words: " << l.text;
        // A failed attempt at a call's usage indication names the call.
        if (l.text.find(" (attempt ") != std::string::npos) {
            EXPECT_TRUE(l.text.starts_with("transaction ")) << l.text;
        }
    }
    // The flapping and the reports kept are said with their counts.
    EXPECT_NE(all.find("service point " + url + " went down and up again "), std::string::npos)
        << all;
    long kept = 0;
    for (const ToolkitLine &l : said) {
        kept += spool_outcomes(l.text, ": usage spooled to ", kSpoolKept);
    }
    EXPECT_EQ(kept, kCalls) << all;
    // The first said whole; the 499 after it held back, summed up with the 500th once the
    // window is over; the rest as the provider goes.
    EXPECT_NE(all.find(": 500 reports kept in the spool in the last 11 s ("), std::string::npos)
        << all;
    EXPECT_NE(all.find(": 499 reports kept in the spool in the last 0 s ("), std::string::npos)
        << all;
}

} // namespace
