// What the network tests share: key material made at test time, ospd servers in this process
// (loopback only), providers of the toolkit pointed at them, and lookups described as text so
// that two transports' answers compare as strings.
#ifndef ZELKOR_TESTS_HTTP_FIXTURE_H
#define ZELKOR_TESTS_HTTP_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "comm_errors.h"
#include "loopback_port.h"
#include "ospd_server.h"
#include "osptk_test.h"
#include "platform/osptk.h"
#include "scratch_dir.h"
#include "test_pki.h"
#include "toolkit_log.h"

namespace zelkor_http {

namespace fs = std::filesystem;

// What ospd-testpki makes: our CA with a server certificate for the loopback addresses and
// localhost, a client certificate, and the certificates a client must refuse (expired, not yet
// valid, for another host, from another CA, whose client certificate nobody here trusts either);
// and ours naming the loopback address in its common name only, or in an IP name only.
struct Pki : ospd::pki::Kit {
    ospd::pki::Issued cn_only = ca.issue_server("127.0.0.1", {}, {});
    ospd::pki::Issued ip_only = ca.issue_server("ospd", {"127.0.0.1"}, {});
};

inline const Pki &pki() {
    static const Pki p;
    return p;
}

// The provider settings, the module's defaults but for a short time-out and no further rounds.
struct Settings {
    int ssl_lifetime = 300;
    int max_connections = 20;
    int persistence = 60;
    int retry_delay = 0;
    int retry_limit = 0;
    int timeout = 2000;
};

inline std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const fs::path &path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The usage records a server's store holds, oldest first, one a line.
inline std::vector<std::string> records_of(const std::string &store_path) {
    std::string lines;
    std::string why;
    EXPECT_TRUE(ospd::export_usage(store_path, &lines, &why)) << why;
    std::vector<std::string> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

inline std::vector<std::string> records_of(const ospd::Server &s) {
    return records_of(s.store_path());
}

// Whether text starts with a time as ospd's log lines do, "2024-06-10T12:34:56.789Z" and a space.
inline bool starts_with_log_time(std::string_view text) {
    const std::string_view shape = "9999-99-99T99:99:99.999Z ";
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '9' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Whether text holds a control byte (C0 or DEL).
inline bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A usage record without its transaction id, which differs between transports.
inline std::string without_transaction_id(const std::string &record) {
    const size_t start = record.find("\"transaction_id\":");
    const size_t end = record.find(',', start);
    if (start == std::string::npos || end == std::string::npos) {
        return record;
    }
    return record.substr(0, start) + record.substr(end + 1);
}

// The arguments of a request.
struct Call {
    std::string called = "4045552000";
    std::string calling = "4045551000";
    std::string source_device = "[10.0.0.7]:5060";
    unsigned want = 5;
};

// Every destination of an answer, walked with GetFirst/GetNextDestination, and every query on
// each, one line per destination.
struct Lookup {
    int rc = -1;
    unsigned total = 0;
    std::vector<std::string> destinations;
    OSPTTRANHANDLE transaction = OSPC_INVALID_HANDLE;

    std::string text() const {
        std::string out = "rc=" + std::to_string(rc) + " total=" + std::to_string(total) + "\n";
        for (const std::string &d : destinations) {
            out += d + "\n";
        }
        return out;
    }
};

inline std::string describe_current(OSPTTRANHANDLE t, int take_rc, const char *dest,
                                    const char *called, const char *calling, const char *destdev,
                                    unsigned timelimit, const char *validafter,
                                    const char *validuntil, unsigned callidsize,
                                    unsigned tokensize) {
    std::ostringstream out;
    out << "take=" << take_rc;
    if (take_rc == 0) {
        out << " dest=" << dest << " called=" << called << " calling=" << calling
            << " device=" << destdev << " limit=" << timelimit << " valid=" << validafter << "/"
            << validuntil << " callid=" << callidsize << " token=" << tokensize;
    }
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_UNDEFINED;
    int rc = OSPPTransactionGetDestProtocol(t, &protocol);
    out << " protocol=" << rc << "/" << (rc == 0 ? protocol : 0);
    OSPE_DEST_OSPENABLED enabled = OSPC_DOSP_UNDEFINED;
    rc = OSPPTransactionIsDestOSPEnabled(t, &enabled);
    out << " osp=" << rc << "/" << (rc == 0 ? enabled : 0);
    char text[128];
    rc = OSPPTransactionGetDestinationNetworkId(t, sizeof text, text);
    out << " nid=" << rc << "/" << (rc == 0 ? text : "");
    rc = OSPPTransactionGetCNAM(t, sizeof text, text);
    out << " cnam=" << rc << "/" << (rc == 0 ? text : "");
    char rn[64];
    char cic[64];
    int npdi = -1;
    rc = OSPPTransactionGetNumberPortabilityParameters(t, sizeof rn, rn, sizeof cic, cic, &npdi);
    out << " np=" << rc << "/" << (rc == 0 ? std::string(rn) + "," + cic : "") << "," << npdi;
    for (int kind = 0; kind < OSPC_OPNAME_NUMBER; ++kind) {
        rc = OSPPTransactionGetOperatorName(t, static_cast<OSPE_OPERATOR_NAME>(kind), sizeof text,
                                            text);
        out << " op" << kind << "=" << rc << "/" << (rc == 0 ? text : "");
    }
    return out.str();
}

// Requests on a new transaction of p and walks the answer, or its first `walk` destinations;
// the transaction stays, for a report.
inline Lookup lookup(OSPTPROVHANDLE p, const Call &c = Call(), int walk = -1) {
    Lookup l;
    if (OSPPTransactionNew(p, &l.transaction) != 0) {
        return l;
    }
    unsigned numdest = c.want;
    const char *preferred[] = {nullptr};
    l.rc = OSPPTransactionRequestAuthorisation(l.transaction, "[10.0.0.1]", c.source_device.c_str(),
                                               c.calling.c_str(), OSPC_NFORMAT_E164,
                                               c.called.c_str(), OSPC_NFORMAT_E164, "alice", 0,
                                               nullptr, preferred, &numdest, nullptr, nullptr);
    l.total = numdest;
    if (l.rc != 0) {
        return l;
    }
    const unsigned walked = walk < 0 ? l.total : std::min(l.total, static_cast<unsigned>(walk));
    for (unsigned i = 0; i < walked; ++i) {
        char dest[128] = "";
        char called[128] = "";
        char calling[128] = "";
        char destdev[128] = "";
        char validafter[64] = "x";
        char validuntil[64] = "x";
        unsigned timelimit = 0;
        unsigned callidsize = 99;
        unsigned tokensize = 99;
        char callid[64];
        char token[64];
        int rc = i == 0
                     ? OSPPTransactionGetFirstDestination(
                           l.transaction, sizeof validafter, validafter, validuntil, &timelimit,
                           &callidsize, callid, sizeof called, called, sizeof calling, calling,
                           sizeof dest, dest, sizeof destdev, destdev, &tokensize, token)
                     : OSPPTransactionGetNextDestination(
                           l.transaction, 31, sizeof validafter, validafter, validuntil, &timelimit,
                           &callidsize, callid, sizeof called, called, sizeof calling, calling,
                           sizeof dest, dest, sizeof destdev, destdev, &tokensize, token);
        l.destinations.push_back(describe_current(l.transaction, rc, dest, called, calling, destdev,
                                                  timelimit, validafter, validuntil, callidsize,
                                                  tokensize));
    }
    return l;
}

// Fills in every usage setter and reports; returns the report's result.
inline int report(OSPTTRANHANDLE t, OSPTTIME duration = 60) {
    OSPPTransactionSetRoleInfo(t, OSPC_RSTATE_STOP, OSPC_RFORMAT_OSP, OSPC_RVENDOR_QORIX);
    OSPPTransactionRecordFailure(t, 16);
    OSPPTransactionSetProviderPDD(t, 2500);
    OSPPTransactionSetSrcAudioAddr(t, "[10.0.0.1]:4000");
    OSPPTransactionSetDestAudioAddr(t, "[192.0.2.20]:5000");
    OSPPTransactionSetProxyIngressAddr(t, "[10.0.0.5]");
    OSPPTransactionSetCDRProxy(t, "cdr.example.net", "q<o>rix", nullptr);
    OSPPTransactionSetCodec(t, OSPC_CODEC_SOURCE, "PCMU");
    OSPPTransactionSetOctets(t, OSPC_SMETRIC_RTP, OSPC_SDIR_SRCREP, 160000);
    OSPPTransactionSetPackets(t, OSPC_SMETRIC_RTCP, OSPC_SDIR_DESTREP, 12);
    return OSPPTransactionReportUsage(t, duration, 1700000000, 1700000065, 1700000003, 1700000005,
                                      1, 3000, OSPC_RELEASE_SOURCE, "conf-1", 3, 1, -1, 0, nullptr,
                                      nullptr);
}

// Whether done() holds within a few seconds, checked every 10 ms: for what a server counts or
// logs on its own thread after the client has its answer (a refused handshake's alert goes out
// before the server notes it).
template <class Done> bool eventually(Done &&done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The toolkit initialised, a folder of the test's own with the key material's files, and the
// servers the test starts, all stopped at the end.
class HttpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A peer that closes mid-answer must not end the test process (TLS writes can raise it).
        signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        reset_toolkit();
        OSPPCleanup();
        ASSERT_EQ(OSPPInit(0), 0);
        dir_ = make_scratch_dir(std::string("zelkor-http-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The files ospd-testpki writes: STEM.pem and STEM.key for each server certificate.
        const Pki &k = pki();
        k.write(dir_.string());
        for (auto [name, text] : {std::pair{"cn_only.pem", &k.cn_only.cert_pem},
                                  std::pair{"cn_only.key", &k.cn_only.key_pem},
                                  std::pair{"ip_only.pem", &k.ip_only.cert_pem},
                                  std::pair{"ip_only.key", &k.ip_only.key_pem}}) {
            ospd::pki::write_file((dir_ / name).string(), *text, false);
        }
    }

    void TearDown() override {
        // Providers first: their connections close, so the servers stop at once.
        OSPPCleanup();
        servers_.clear();
        fs::remove_all(dir_);
    }

    fs::path fixture(const std::string &name) const {
        return fs::path(ZELKOR_FIXTURES) / "osptk" / name;
    }

    // A copy of a fixture table in a folder of its own, so that each has its own usage file and
    // ospd's store beside it.
    fs::path table(const std::string &name, const std::string &folder) {
        fs::create_directories(dir_ / folder);
        fs::path copy = dir_ / folder / name;
        fs::copy_file(fixture(name), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    using Tweak = std::function<void(ospd::Options &)>;

    // An ospd server answering from a copy of the fixture table, in a folder of its own.
    ospd::Server &serve(const std::string &table_name, const Tweak &tweak = {}) {
        ospd::Options o;
        o.routes = table(table_name, "server" + std::to_string(servers_.size())).string();
        o.keep_alive_seconds = 5;
        o.log = [this](const std::string &line) {
            std::lock_guard guard(log_mutex_);
            log_.push_back(line);
        };
        if (tweak) {
            tweak(o);
        }
        std::string why;
        std::unique_ptr<ospd::Server> s = ospd::Server::start(o, &why);
        if (!s) {
            ADD_FAILURE() << "ospd: " << why;
            throw std::runtime_error(why);
        }
        servers_.push_back(std::move(s));
        return *servers_.back();
    }

    // HTTPS with our server certificate; clients must present one of our CA's.
    Tweak tls(const std::string &cert = "server") {
        return [this, cert](ospd::Options &o) {
            o.cert_file = (dir_ / (cert + ".pem")).string();
            o.key_file = (dir_ / (cert + ".key")).string();
            o.client_ca_file = (dir_ / "ca.pem").string();
        };
    }

    // A provider with our key material, or the other CA's client certificate.
    OSPTPROVHANDLE provider(const std::vector<std::string> &urls, const Settings &s = Settings(),
                            bool rogue_client = false) {
        const Pki &k = pki();
        const ospd::pki::Issued &client = rogue_client ? k.other_ca_client : k.client;
        std::vector<unsigned char> key = client.key_der;
        std::vector<unsigned char> cert = client.cert_der;
        std::vector<unsigned char> ca = k.ca.cert_der();
        OSPTPRIVATEKEY private_key{key.data(), static_cast<uint32_t>(key.size())};
        OSPT_CERT local{cert.data(), static_cast<uint32_t>(cert.size())};
        OSPT_CERT authority{ca.data(), static_cast<uint32_t>(ca.size())};
        const OSPT_CERT *cas[] = {&authority};
        std::vector<const char *> spurls;
        for (const std::string &u : urls) {
            spurls.push_back(u.c_str());
        }
        OSPTPROVHANDLE p = OSPC_INVALID_HANDLE;
        int rc =
            OSPPProviderNew(static_cast<unsigned>(spurls.size()), spurls.data(), nullptr, "",
                            &private_key, &local, 1, cas, 1, s.ssl_lifetime, s.max_connections,
                            s.persistence, s.retry_delay, s.retry_limit, s.timeout, "", "", &p);
        EXPECT_EQ(rc, 0) << last_route_table_error();
        return p;
    }

    std::vector<std::string> log() {
        std::lock_guard guard(log_mutex_);
        return log_;
    }

    fs::path dir_;
    std::vector<std::unique_ptr<ospd::Server>> servers_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

} // namespace zelkor_http

#endif
