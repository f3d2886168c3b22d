// osptk_check_provider: what a provider was given that would break routing or billing later,
// found now, each as one line: service point URLs, the usage files of its route tables, its
// usage spool folder and its limit, the validity of its certificates, and with a probe whether
// each server answers an OSP request as an OSP server.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/entry.h"
#include "api/provider.h"
#include "api/state.h"
#include "base/log.h"
#include "comm_errors.h"
#include "openssl_ptr.h"
#include "parse_int.h"
#include "transport/http_transport.h"
#include "transport/table_transport.h"
#include "usage/spool.h"
#include "wire/ids.h"
#include "wire/wire.h"

namespace osptk {

namespace {

constexpr int kWarnDays = 30; // a certificate that ends sooner is said to end soon
// A spool limit below this keeps too few reports to ride out a server's outage: the default
// (64 MiB) keeps tens of thousands.
constexpr uint64_t kLeastSpoolLimit = 1ull << 20;

// The problems found so far; each is one warning line.
struct Findings {
    int count = 0;
    void add(const std::string &text) {
        log_line(OSPTK_LOG_WARNING, "check: " + text);
        ++count;
    }
};

std::string quoted(std::string_view url) {
    return "service point '" + shown_url(url) + "'";
}

// An http:// or https:// URL's authority: a host, and a port from 1 to 65535 when one is given.
// "" when it is well formed, else why not.
std::string url_problem(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return "no \"://\" after the scheme";
    }
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The user information ends at the last '@'.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return "the IPv6 address in the URL has no ']'";
        }
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return "text after the IPv6 address in the URL is not a port";
            }
            has_port = true;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }
    if (host.empty()) {
        return "no host in the URL";
    }
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f) {
            return "a blank or control character in the URL's host";
        }
    }
    if (has_port) {
        unsigned number = 0;
        if (port.size() > 5 || !zelkor::parse_int(port, &number) || number < 1 || number > 65535) {
            return "port '" + std::string(port) + "' is not a number from 1 to 65535";
        }
    }
    return std::string();
}

// Whether a record could be appended to the usage file at path now, without writing one: the
// file, or while it is missing its folder, writable by this process.
std::string usage_file_problem(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return "it is not a file";
        }
        if (::access(path.c_str(), W_OK) != 0) {
            return std::string("cannot write it: ") + std::strerror(errno);
        }
        return std::string();
    }
    if (errno != ENOENT) {
        return std::string("cannot reach it: ") + std::strerror(errno);
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "cannot make it in " + folder + ": " + std::strerror(errno);
    }
    return std::string();
}

std::string mode_of(const struct stat &st) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
}

// Whether a folder can be made in parent, tried: the process's permissions do not say so for
// root, nor for a read-only or virtual file system. What is made goes at once.
std::string cannot_make_in(const std::string &parent) {
    std::string probe = parent + (parent.back() == '/' ? "" : "/") + ".osptk-check-XXXXXX";
    if (::mkdtemp(probe.data()) == nullptr) {
        return std::strerror(errno);
    }
    ::rmdir(probe.c_str());
    return std::string();
}

// A folder above the spool that anyone may write without the sticky bit lets another user
// rename the spool folder away and put their own in its place.
void check_spool_parents(const std::string &folder, Findings *f) {
    std::string at = folder;
    for (;;) {
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos) {
            return;
        }
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0 &&
            (st.st_mode & S_ISVTX) == 0) {
            f->add("usage spool folder (OSPTK_SPOOL_DIR) " + folder + ": the folder " + at +
                   " above it may be written by everyone and has no sticky bit (mode " +
                   mode_of(st) +
                   "): another user may move the spool away and put their own in its place");
            return;
        }
        if (at == "/") {
            return;
        }
    }
}

// OSPTK_SPOOL_LIMIT as the spool reads it: a whole number of bytes from 1 up. A limit smaller
// than a report keeps none, and one far below the default keeps a few only: the rest of an
// outage's reports are lost.
void check_spool_limit(Findings *f) {
    const char *text = std::getenv("OSPTK_SPOOL_LIMIT");
    if (text == nullptr || *text == '\0') {
        return;
    }
    uint64_t limit = 0;
    if (!zelkor::parse_int(std::string_view(text), &limit) || limit == 0) {
        f->add(std::string("OSPTK_SPOOL_LIMIT '") + text +
               "' is not a whole number of bytes from 1 up: the spool keeps its default limit");
        return;
    }
    if (limit >= kLeastSpoolLimit) {
        return;
    }
    wire::UsageIndication smallest;
    smallest.ids = wire::new_ids();
    const size_t report = wire::encode_usage_indication(smallest).size();
    const uint64_t kept = limit / report;
    f->add(std::string("OSPTK_SPOOL_LIMIT '") + text + "': " + std::to_string(limit) +
           " bytes keep " +
           (kept == 0 ? std::string("no usage report")
                      : "at most " + std::to_string(kept) +
                            (kept == 1 ? " usage report" : " usage reports")) +
           " (the smallest takes " + std::to_string(report) + " bytes), so " +
           (kept == 0 ? std::string("every report no server takes would be lost")
                      : std::string("the reports of an outage past those would be lost")) +
           "; give at least " + std::to_string(kLeastSpoolLimit) +
           " bytes or leave it unset (64 MiB)");
}

void check_spool_folder(Findings *f) {
    const char *given = std::getenv("OSPTK_SPOOL_DIR");
    std::string folder = spool_folder();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    check_spool_limit(f);
    if (given != nullptr && *given != '\0' && *given != '/') {
        f->add("usage spool folder (OSPTK_SPOOL_DIR) '" + folder +
               "' is a relative path: the spool would move with the folder the host starts in, "
               "and the reports kept in the last one would wait there; give an absolute path");
        return;
    }
    bool missing = false;
    std::string why;
    std::string parent; // the nearest folder above a missing one
    if (!spool_folder_usable(folder, &missing, &why, &parent)) {
        f->add("usage spool folder (OSPTK_SPOOL_DIR) " + why +
               ": reports no server takes would be lost");
        return;
    }
    check_spool_parents(folder, f);
    if (missing) {
        if (const std::string no = cannot_make_in(parent); !no.empty()) {
            f->add("usage spool folder (OSPTK_SPOOL_DIR) " + folder + ": cannot be made in " +
                   parent + ": " + no + ": reports no server takes would be lost");
            return;
        }
    }
    struct stat st {};
    if (!missing && ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        f->add("usage spool folder (OSPTK_SPOOL_DIR) " + folder + ": mode " + mode_of(st) +
               ", not 0700: others may read the usage records kept in it");
    }
}

std::string iso_time(const ASN1_TIME *t) {
    tm when{};
    if (ASN1_TIME_to_tm(t, &when) != 1) {
        return "an unreadable time";
    }
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", when.tm_year + 1900,
             when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    return text;
}

std::string subject_of(X509 *cert) {
    char name[256];
    if (X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name) == nullptr) {
        return "?";
    }
    return name;
}

// Expired, not yet valid, or ending within kWarnDays.
void check_certificate(const Bytes &der, const std::string &what, Findings *f) {
    if (der.empty()) {
        return;
    }
    const unsigned char *p = der.data();
    zelkor::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        f->add(what + ": cannot be read");
        return;
    }
    const std::string named = what + " '" + subject_of(cert.get()) + "'";
    const ASN1_TIME *before = X509_get0_notBefore(cert.get());
    const ASN1_TIME *after = X509_get0_notAfter(cert.get());
    if (X509_cmp_current_time(before) >= 0) {
        f->add(named + " is not valid before " + iso_time(before));
        return;
    }
    if (X509_cmp_current_time(after) <= 0) {
        f->add(named + " expired at " + iso_time(after));
        return;
    }
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, after) == 1 && days < kWarnDays) {
        f->add(named + " expires at " + iso_time(after) + ", in " + std::to_string(days) +
               (days == 1 ? " day" : " days"));
    }
}

struct CurlFree {
    void operator()(CURL *e) const noexcept { curl_easy_cleanup(e); }
};

// Whether the port of an http:// URL speaks TLS: a handshake is tried there, nothing verified,
// within timeout_ms. A server that answers the hello, or refuses it with an alert, speaks TLS.
bool speaks_tls(std::string_view url, int timeout_ms) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return false;
    }
    const std::string https = "https" + std::string(url.substr(scheme));
    std::unique_ptr<CURL, CurlFree> e(curl_easy_init());
    if (!e) {
        return false;
    }
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(e.get(), CURLOPT_URL, https.c_str());
    curl_easy_setopt(e.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(e.get());
    return rc == CURLE_OK ||
           (rc == CURLE_SSL_CONNECT_ERROR && std::strstr(error, " alert ") != nullptr);
}

// A probe of one server, as a message would reach it: the connection (and for https:// the
// handshake, verified), then a real AuthorisationRequest for a call to nobody, whose answer must
// be an OSP message. "" for an OSP server, else what the server is or did.
std::string probe_server(HttpTransport &transport, const std::string &url, int timeout_ms) {
    const bool plain = url.size() > 5 && strncasecmp(url.c_str(), "http:", 5) == 0;
    std::string why;
    int rc = transport.probe(url, &why);
    if (rc == OSPC_ERR_COMM_TIMEOUT) {
        return "no answer: " + why;
    }
    if (rc != 0) {
        return why;
    }
    Request r;
    r.source = "[127.0.0.1]";
    r.source_device = "[127.0.0.1]";
    r.calling = "osp-check";
    r.called = "osp-check";
    r.numdest_asked = 1;
    wire::Ids ids = wire::new_ids();
    const std::string body = wire::encode_authorisation_request(ids, r);
    std::string answer;
    long status = 0;
    rc = transport.post(url, body, &answer, &why, &status);
    if (rc == OSPC_ERR_COMM_TIMEOUT) {
        return "no answer: connected, but nothing answered an OSP request within " +
               std::to_string(timeout_ms) + " ms";
    }
    if (rc == OSPC_ERR_COMM_HTTP_STATUS && status >= 500) {
        // An OSP server that is overloaded or whose store is down says so too.
        return "it answered an OSP request with HTTP status " + std::to_string(status) +
               ": a server that cannot serve now, or not an OSP server";
    }
    if (rc == OSPC_ERR_COMM_HTTP_STATUS) {
        return "not an OSP server: it answered an OSP request with HTTP status " +
               std::to_string(status);
    }
    if (rc != 0) {
        // The connection was made: a failure now is the answer, and TLS there is one cause.
        if (plain && speaks_tls(url, timeout_ms)) {
            return "TLS spoken here: the port answers with TLS, not plain HTTP: the URL must "
                   "begin with https:// (" +
                   why + ")";
        }
        return why;
    }
    std::string not_osp;
    std::unique_ptr<wire::Message> m = wire::Message::parse(answer, &not_osp);
    if (!m) {
        return "not an OSP server: its answer to an OSP request is not an OSP message (" + not_osp +
               ")";
    }
    if (m->kind() != wire::Kind::AuthorisationResponse) {
        return std::string("not an OSP server: it answered an OSP request with a ") +
               wire::name_of(m->kind()) + ", not an AuthorisationResponse";
    }
    return std::string();
}

// The spool folder is the process's, shared by every provider with servers: checked with the
// first of them in the table alone, so that one folder's problem is one line.
bool first_with_servers(const Provider &p) {
    const Provider *first = nullptr;
    state().providers.erase_if([&](const Provider &q) {
        if (first == nullptr && q.http_transport) {
            first = &q;
        }
        return false;
    });
    return first == &p;
}

int check(const Provider &p, bool probe) {
    Findings f;
    bool servers = false;
    for (const ServicePoint &sp : p.service_points) {
        if (sp.scheme == Scheme::File) {
            const auto *table = dynamic_cast<const TableTransport *>(sp.transport.get());
            if (table != nullptr && table->usage_file()) {
                const std::string &path = table->usage_file()->path();
                const std::string why = usage_file_problem(path);
                if (!why.empty()) {
                    f.add(quoted(sp.url) + ": usage file " + path + ": " + why +
                          ": its usage records would be lost");
                }
            }
            continue;
        }
        servers = true;
        const std::string why = url_problem(sp.url);
        if (!why.empty()) {
            f.add(quoted(sp.url) + ": " + why);
        } else if (probe && p.http_transport) {
            const std::string said = probe_server(*p.http_transport, sp.url, p.http.timeout);
            if (!said.empty()) {
                f.add(quoted(sp.url) + ": " + said);
            } else {
                log_line(OSPTK_LOG_INFO, "check: " + quoted(sp.url) + ": reachable");
            }
        }
    }
    if (servers && first_with_servers(p)) {
        check_spool_folder(&f);
    }
    check_certificate(p.local_cert, "local certificate", &f);
    for (size_t i = 0; i < p.ca_certs.size(); ++i) {
        check_certificate(p.ca_certs[i],
                          p.ca_certs.size() == 1 ? std::string("CA certificate")
                                                 : "CA certificate " + std::to_string(i + 1),
                          &f);
    }
    return f.count;
}

} // namespace

} // namespace osptk

extern "C" int osptk_check_provider(OSPTPROVHANDLE provider, int probe) {
    return osptk::guarded(-1, [&]() -> int {
        std::shared_ptr<osptk::Provider> p = osptk::state().providers.get(provider);
        if (!p) {
            return -1;
        }
        return osptk::check(*p, probe != 0);
    });
}
