// The test CA with OpenSSL's EVP and X509 calls.
#include "test_pki.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace ospd::pki {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *cert) const noexcept { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void require(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("test key material: ") + what);
    }
}

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr, "extension");
    require(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    X509_EXTENSION_free(ext);
}

std::atomic<long> g_serial{1};

X509Ptr make_cert(const std::string &cn, EVP_PKEY *key, X509 *issuer) {
    X509Ptr cert(X509_new());
    require(cert != nullptr, "X509_new");
    require(X509_set_version(cert.get(), 2) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), g_serial++) == 1, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "not before");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
    require(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME *name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                       0) == 1,
            "subject");
    require(X509_set_issuer_name(cert.get(),
                                 issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
            "issuer");
    return cert;
}

std::string pem_of(X509 *cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY *key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    require(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Der der_of(X509 *cert) {
    unsigned char *der = nullptr;
    int n = i2d_X509(cert, &der);
    require(n > 0, "certificate DER");
    Der out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Der der_of(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    require(n > 0, "key DER");
    Der out(der, der + n);
    OPENSSL_free(der);
    return out;
}

} // namespace

struct Authority::State {
    PkeyPtr key;
    X509Ptr cert;
};

Authority::Authority(const std::string &cn) : state_(std::make_unique<State>()) {
    state_->key = make_key();
    state_->cert = make_cert(cn, state_->key.get(), nullptr);
    X509 *c = state_->cert.get();
    add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(c, c, NID_subject_key_identifier, "hash");
    require(X509_sign(c, state_->key.get(), EVP_sha256()) > 0, "CA signature");
    cert_pem_ = pem_of(c);
    cert_der_ = der_of(c);
}

Authority::~Authority() = default;

Issued Authority::issue(const std::string &cn, const std::string &alt_names, bool server) const {
    PkeyPtr key = make_key();
    X509Ptr cert = make_cert(cn, key.get(), state_->cert.get());
    X509 *c = cert.get();
    X509 *ca = state_->cert.get();
    add_extension(c, ca, NID_basic_constraints, "CA:FALSE");
    add_extension(c, ca, NID_key_usage, "critical,digitalSignature");
    add_extension(c, ca, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    add_extension(c, ca, NID_authority_key_identifier, "keyid");
    if (!alt_names.empty()) {
        add_extension(c, ca, NID_subject_alt_name, alt_names);
    }
    require(X509_sign(c, state_->key.get(), EVP_sha256()) > 0, "signature");
    return Issued{pem_of(c), pem_of(key.get()), der_of(c), der_of(key.get())};
}

Issued Authority::issue_server(const std::string &cn, const std::vector<std::string> &ips,
                               const std::vector<std::string> &dns_names) const {
    std::string alt;
    auto add = [&alt](const char *kind, const std::string &name) {
        if (!alt.empty()) {
            alt += ',';
        }
        alt += kind;
        alt += name;
    };
    for (const std::string &ip : ips) {
        add("IP:", ip);
    }
    for (const std::string &dns : dns_names) {
        add("DNS:", dns);
    }
    return issue(cn, alt, true);
}

Issued Authority::issue_client(const std::string &cn) const {
    return issue(cn, "", false);
}

std::string base64(const Der &der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der.data(),
                            static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

void write_file(const std::string &path, const std::string &text, bool secret) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    require(fd >= 0, ("cannot create " + path).c_str());
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            require(false, ("cannot write " + path).c_str());
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace ospd::pki
