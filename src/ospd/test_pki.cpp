// The test CA with OpenSSL's EVP and X509 calls.
#include "test_pki.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base64_encode.h"
#include "openssl_ptr.h"

namespace ospd::pki {

namespace {

using zelkor::BioPtr;
using zelkor::PkeyPtr;
using zelkor::X509Ptr;

// Helpers below check each OpenSSL or system result against that call's own success value and pass
// it here, so a failure surfaces as std::runtime_error rather than as a half-built certificate or
// file.
void require(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("test key material: ") + what);
    }
}

// A fresh P-256 key each time: the CA and every certificate it issues have separate keys.
PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

// Must run after the public key is set and before signing: "hash" is computed from cert's key, and
// "keyid" is taken from issuer's subject key identifier. For a self-signed certificate, cert and
// issuer are the same object. X509_add_ext stores a copy, so the extension made here is freed
// here.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr, "extension");
    require(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    X509_EXTENSION_free(ext);
}

// Shared by every Authority in the process, so two CAs never hand out the same serial within one
// run; atomic so that threads may issue at once. Counting starts at 1 again in the next process.
std::atomic<long> g_serial{1};

// Returns the certificate unsigned, because the signature has to cover the extensions that callers
// still add. A null issuer makes it self-issued: the subject name is used as the issuer name too.
X509Ptr make_cert(const std::string &cn, EVP_PKEY *key, X509 *issuer, Validity validity) {
    X509Ptr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    require(X509_set_version(cert.get(), 2) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), g_serial++) == 1, "serial");
    // Both limits are seconds relative to now; a negative value lies in the past.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before) != nullptr,
            "not before");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after) != nullptr,
            "not after");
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
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed on
    // return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, and only the file's mode
    // protects it.
    require(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

Der der_of(X509 *cert) {
    unsigned char *der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself and leaves der at its start; that is
    // why it is released with OPENSSL_free.
    int n = i2d_X509(cert, &der);
    require(n > 0, "certificate DER");
    Der out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Der der_of(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    // For an EC key this is the type-specific encoding, whereas the PEM writer above uses PKCS#8:
    // the two hold the same key but different bytes.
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

// The order matters: key, certificate, extensions, signature, and only then the PEM and DER
// copies, which would otherwise lack the signature.
Authority::Authority(const std::string &cn, Validity validity) : state_(std::make_unique<State>()) {
    state_->key = make_key();
    state_->cert = make_cert(cn, state_->key.get(), nullptr, validity);
    X509 *c = state_->cert.get();
    add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() depends on this: its "keyid" extension copies the identifier from the CA
    // certificate.
    add_extension(c, c, NID_subject_key_identifier, "hash");
    require(X509_sign(c, state_->key.get(), EVP_sha256()) > 0, "CA signature");
    cert_pem_ = pem_of(c);
    cert_der_ = der_of(c);
}

// Defined here, where State is complete, since the unique_ptr must be able to delete it.
Authority::~Authority() = default;

// alt_names reaches OpenSSL's extension parser as it stands, so callers must pass only checked
// names. The new certificate carries its own key but is signed with the CA's.
Issued Authority::issue(const std::string &cn, const std::string &alt_names, bool server,
                        Validity validity) const {
    PkeyPtr key = make_key();
    X509Ptr cert = make_cert(cn, key.get(), state_->cert.get(), validity);
    X509 *c = cert.get();
    X509 *ca = state_->cert.get();
    add_extension(c, ca, NID_basic_constraints, "CA:FALSE");
    add_extension(c, ca, NID_key_usage, "critical,digitalSignature");
    // One purpose only, so a peer that checks key usage refuses a server certificate offered by a
    // client, and the reverse.
    add_extension(c, ca, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    add_extension(c, ca, NID_authority_key_identifier, "keyid");
    if (!alt_names.empty()) {
        add_extension(c, ca, NID_subject_alt_name, alt_names);
    }
    require(X509_sign(c, state_->key.get(), EVP_sha256()) > 0, "signature");
    return Issued{pem_of(c), pem_of(key.get()), der_of(c), der_of(key.get())};
}

Issued Authority::issue_server(const std::string &cn, const std::vector<std::string> &ips,
                               const std::vector<std::string> &dns_names, Validity validity) const {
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
    return issue(cn, alt, true, validity);
}

Issued Authority::issue_client(const std::string &cn, Validity validity) const {
    return issue(cn, "", false, validity);
}

// Bad input throws std::invalid_argument before any key is made, unlike the runtime_error of a
// failed OpenSSL call. The first host also becomes the common name.
Issued Authority::issue_server_for(const std::vector<std::string> &hosts, Validity validity) const {
    if (hosts.empty()) {
        throw std::invalid_argument("a server certificate needs a host");
    }
    std::vector<std::string> ips, dns_names;
    for (const std::string &host : hosts) {
        // The names go into OpenSSL's "IP:a,DNS:b" text: anything else could add names.
        std::string problem = host_problem(host);
        if (!problem.empty()) {
            throw std::invalid_argument(problem);
        }
        (is_ip_address(host) ? ips : dns_names).push_back(host);
    }
    return issue_server(hosts.front(), ips, dns_names, validity);
}

// Numeric forms only, with no lookup and no brackets around IPv6; the buffer fits the larger of
// the two address kinds.
bool is_ip_address(const std::string &host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Returns an empty string for a usable host, else the reason as a message.
std::string host_problem(const std::string &host) {
    if (is_ip_address(host)) {
        return "";
    }
    const std::string quoted = "'" + host + "'";
    if (host.empty() || host.size() > 253) {
        return "host name " + quoted + " is empty or longer than 253 characters";
    }
    size_t start = 0;
    // Runs one step past the end and treats that as a '.', so the last label gets the same checks
    // as the others. "example.com." fails: after the final dot start is 12, and at i = 12 the
    // label length is 0.
    for (size_t i = 0; i <= host.size(); ++i) {
        const char c = i < host.size() ? host[i] : '.';
        if (c == '.') {
            const size_t label = i - start;
            // The zero-length test comes first, which keeps host[i - 1] from being read at i = 0
            // for a name such as ".a".
            if (label == 0 || label > 63 || host[start] == '-' || host[i - 1] == '-') {
                return "host name " + quoted +
                       " has an empty label, one over 63 characters, or one that starts or ends "
                       "with '-'";
            }
            start = i + 1;
        } else if (!isalnum(static_cast<unsigned char>(c)) && c != '-') {
            // Refuses a comma, which would begin another name in the alternative-name text, and
            // also '*' and '_'.
            return "host name " + quoted +
                   " is neither an IP address nor a DNS name (letters, digits, '-' and '.')";
        }
    }
    return "";
}

namespace {

constexpr long kDay = 86400;

// Starts a minute back so that a peer whose clock runs slightly behind still accepts the
// certificate.
Validity server_validity(const KitOptions &o) {
    return {-60, o.days * kDay};
}

} // namespace

// Members are initialised in declaration order, so each CA must be declared before the
// certificates it issues. The CAs start a day back and end a day after the ordinary certificates:
// with days = 30 they last until day 31. Both clients have the same subject, so a refusal of the
// second comes from its issuer, not its name.
Kit::Kit(const KitOptions &o)
    : ca("ospd test CA", {-kDay, (o.days + 1) * kDay}),
      server(ca.issue_server_for(o.hosts, server_validity(o))),
      client(ca.issue_client("qorix", server_validity(o))),
      expired(ca.issue_server_for(o.hosts, {-2 * kDay, -3600})),
      not_yet_valid(ca.issue_server_for(o.hosts, {kDay, 2 * kDay})),
      other_host(ca.issue_server_for({"other-host.invalid"}, server_validity(o))),
      other_ca("other test CA", {-kDay, (o.days + 1) * kDay}),
      other_ca_server(other_ca.issue_server_for(o.hosts, server_validity(o))),
      other_ca_client(other_ca.issue_client("qorix", server_validity(o))) {}

// write() does not read this list, so a file added or renamed there must be changed here too.
const std::vector<std::pair<std::string, std::string>> &Kit::files() {
    static const std::vector<std::pair<std::string, std::string>> list = {
        {"ca.pem", "the test CA's certificate"},
        {"server.pem", "ospd's certificate for the hosts"},
        {"server.key", "its key"},
        {"client.pem", "the module's certificate"},
        {"client.key", "its key"},
        {"client.env", "PRIVATE_KEY, LOCAL_CERT and CA_CERT as osp.conf takes them (Base64 DER)"},
        {"expired.pem", "for the hosts, expired an hour ago"},
        {"expired.key", "its key"},
        {"not-yet-valid.pem", "for the hosts, valid from a day on"},
        {"not-yet-valid.key", "its key"},
        {"other-host.pem", "from the test CA, for other-host.invalid alone"},
        {"other-host.key", "its key"},
        {"other-ca.pem", "for the hosts, from another CA"},
        {"other-ca.key", "its key"},
        {"other-ca-client.env", "as client.env, with a client certificate of the other CA"},
    };
    return list;
}

void Kit::write(const std::string &dir) const {
    std::error_code ec;
    // Only a directory made here is restricted to its owner; one that already exists keeps its
    // mode.
    if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            throw std::runtime_error("cannot create " + dir + ": " + ec.message());
        }
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
    auto env = [](const Issued &c, const Authority &trusted) {
        return "PRIVATE_KEY=" + base64(c.key_der) + "\n" + "LOCAL_CERT=" + base64(c.cert_der) +
               "\n" + "CA_CERT=" + base64(trusted.cert_der()) + "\n";
    };
    const std::pair<const Issued *, const char *> pairs[] = {
        {&server, "server"},         {&client, "client"},
        {&expired, "expired"},       {&not_yet_valid, "not-yet-valid"},
        {&other_host, "other-host"}, {&other_ca_server, "other-ca"}};
    write_file(dir + "/ca.pem", ca.cert_pem(), false);
    for (const auto &[issued, stem] : pairs) {
        write_file(dir + "/" + stem + ".pem", issued->cert_pem, false);
        write_file(dir + "/" + stem + ".key", issued->key_pem, true);
        // Compares addresses to pick out the client entry, the one pair that also gets an env
        // file.
        if (issued == &client) {
            write_file(dir + "/client.env", env(client, ca), true);
        }
    }
    // Trusts the ordinary CA but presents the other CA's client certificate, so the server's
    // certificate still verifies while the client's does not chain to the CA the server knows.
    write_file(dir + "/other-ca-client.env", env(other_ca_client, ca), true);
}

// The length is passed along, so zero bytes in the DER do not cut it short.
std::string base64(const Der &der) {
    return zelkor::base64_encode(
        std::string_view(reinterpret_cast<const char *>(der.data()), der.size()));
}

// Replaces whatever the file held and throws on failure; a failed write can leave it partly
// written.
void write_file(const std::string &path, const std::string &text, bool secret) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    require(fd >= 0, ("cannot create " + path + ": " + strerror(errno)).c_str());
    // A file that was there keeps its mode through open: a key is made private again.
    bool ok = !secret || fchmod(fd, 0600) == 0;
    // write may take only part of the text, so the loop continues from done until all is out; a
    // result of zero or less ends it as a failure. Empty text skips the loop and leaves an empty
    // file.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    const int why = errno;
    // close stands first so that it runs even after a failed write; its own failure counts too, as
    // some write errors are reported only then.
    ok = ::close(fd) == 0 && ok;
    require(ok, ("cannot write " + path + ": " + strerror(why != 0 ? why : errno)).c_str());
}

} // namespace ospd::pki
