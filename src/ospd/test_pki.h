// Test key material made on the spot with OpenSSL: a CA and the certificates it issues, EC
// P-256 throughout (a DER key is about 121 bytes, well inside the module's 8 KB buffers).
// Never a default of anything, never written into the tree.
#ifndef OSPD_TEST_PKI_H
#define OSPD_TEST_PKI_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ospd::pki {

using Der = std::vector<unsigned char>;

struct Issued {
    std::string cert_pem;
    std::string key_pem;
    Der cert_der;
    Der key_der; // the key in OpenSSL's traditional form (SEC1 for EC)
};

class Authority {
  public:
    // A self-signed CA named cn, valid for a day. Throws std::runtime_error when OpenSSL fails.
    explicit Authority(const std::string &cn);
    ~Authority();
    Authority(const Authority &) = delete;
    Authority &operator=(const Authority &) = delete;

    const std::string &cert_pem() const { return cert_pem_; }
    const Der &cert_der() const { return cert_der_; }

    // A certificate for a server (names as IP and DNS subject alternative names) or a client.
    Issued issue_server(const std::string &cn, const std::vector<std::string> &ips,
                        const std::vector<std::string> &dns_names) const;
    Issued issue_client(const std::string &cn) const;

  private:
    struct State;
    Issued issue(const std::string &cn, const std::string &alt_names, bool server) const;
    std::unique_ptr<State> state_;
    std::string cert_pem_;
    Der cert_der_;
};

// Base64 of DER without line breaks: the form osp.conf's key material takes.
std::string base64(const Der &der);

// Writes text to path (mode 0600 for a key); throws std::runtime_error on failure.
void write_file(const std::string &path, const std::string &text, bool secret);

} // namespace ospd::pki

#endif
