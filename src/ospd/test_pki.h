// Test key material made on the spot with OpenSSL: a CA and the certificates it issues, EC
// P-256 throughout (a DER key is about 121 bytes, well inside the module's 8 KB buffers).
// Never a default of anything, never written into the tree.
#ifndef OSPD_TEST_PKI_H
#define OSPD_TEST_PKI_H

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ospd::pki {

using Der = std::vector<unsigned char>;

// When a certificate holds, in seconds from the moment it is made.
struct Validity {
    long not_before = -60;
    long not_after = 86400;
};

struct Issued {
    std::string cert_pem;
    std::string key_pem;
    Der cert_der;
    Der key_der; // the key in OpenSSL's traditional form (SEC1 for EC)
};

class Authority {
  public:
    // A self-signed CA named cn, valid for a day unless told otherwise. Throws
    // std::runtime_error when OpenSSL fails.
    explicit Authority(const std::string &cn, Validity validity = {});
    ~Authority();
    Authority(const Authority &) = delete;
    Authority &operator=(const Authority &) = delete;

    const std::string &cert_pem() const { return cert_pem_; }
    const Der &cert_der() const { return cert_der_; }

    // A certificate for a server (names as IP and DNS subject alternative names) or a client.
    Issued issue_server(const std::string &cn, const std::vector<std::string> &ips,
                        const std::vector<std::string> &dns_names, Validity validity = {}) const;
    Issued issue_client(const std::string &cn, Validity validity = {}) const;
    // A server certificate for hosts, each an IP address (an IP subject alternative name) or a
    // DNS name (a DNS one); the first is also its common name. Throws std::invalid_argument for
    // a host that is neither (host_problem says why).
    Issued issue_server_for(const std::vector<std::string> &hosts, Validity validity = {}) const;

  private:
    struct State;
    Issued issue(const std::string &cn, const std::string &alt_names, bool server,
                 Validity validity) const;
    std::unique_ptr<State> state_;
    std::string cert_pem_;
    Der cert_der_;
};

// Empty when host is an IPv4 or IPv6 address or a DNS name (letters, digits, '-' and '.', a
// first label "*" allowed); else what is wrong with it.
std::string host_problem(const std::string &host);
bool is_ip_address(const std::string &host);

// What ospd-testpki makes: the key material for ospd and the module, and the certificates a TLS
// client must refuse, all EC P-256.
struct KitOptions {
    std::vector<std::string> hosts{"127.0.0.1", "::1", "localhost"};
    int days = 1; // the server certificate's lifetime
};

struct Kit {
    explicit Kit(const KitOptions &options = {});

    Authority ca;         // valid from a day before to a day after the server certificate
    Issued server;        // for the hosts
    Issued client;        // the module's
    Issued expired;       // for the hosts, expired an hour ago
    Issued not_yet_valid; // for the hosts, valid from a day on
    Issued other_host;    // ours, for other-host.invalid alone
    Authority other_ca;
    Issued other_ca_server; // for the hosts, from the other CA
    Issued other_ca_client;

    // The files DIR gets, in the order written, with what each holds.
    static const std::vector<std::pair<std::string, std::string>> &files();
    // Writes every file into dir, made (mode 0700) when missing; keys are mode 0600. Throws
    // std::runtime_error on failure.
    void write(const std::string &dir) const;
};

// Base64 of DER without line breaks: the form osp.conf's key material takes.
std::string base64(const Der &der);

// Writes text to path (mode 0600 for a key); throws std::runtime_error on failure.
void write_file(const std::string &path, const std::string &text, bool secret);

} // namespace ospd::pki

#endif
