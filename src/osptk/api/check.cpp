// osptk_check_provider: what a provider was given that would break routing or billing later,
// found now, each as one line: service point URLs, the usage files of its route tables, its
// usage spool folder, the validity of its certificates, and with a probe whether its servers
// answer a connection.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "api/entry.h"
#include "api/provider.h"
#include "api/state.h"
#include "base/log.h"
#include "parse_int.h"
#include "transport/http_transport.h"
#include "transport/table_transport.h"
#include "usage/spool.h"

namespace osptk {

namespace {

constexpr int kWarnDays = 30; // a certificate that ends sooner is said to end soon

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

void check_spool_folder(Findings *f) {
    std::string folder = spool_folder();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    bool missing = false;
    std::string why;
    if (!spool_folder_usable(folder, &missing, &why)) {
        f->add("usage spool folder (OSPTK_SPOOL_DIR) " + why +
               ": reports no server takes would be lost");
        return;
    }
    struct stat st {};
    if (!missing && ::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        f->add("usage spool folder (OSPTK_SPOOL_DIR) " + folder + ": mode " + mode +
               ", not 0700: others may read the usage records kept in it");
    }
}

struct X509Free {
    void operator()(X509 *cert) const noexcept { X509_free(cert); }
};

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
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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
            std::string reason;
            if (p.http_transport->probe(sp.url, &reason) != 0) {
                f.add(quoted(sp.url) + ": " + reason);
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
