// What a reload of ospd's TLS material checks before the new certificate replaces the one in
// use: a certificate that every client would refuse is kept out, so that a reload cannot turn a
// working server into one whose every handshake fails. Nothing here loads files.
#ifndef OSPD_TLS_MATERIAL_H
#define OSPD_TLS_MATERIAL_H

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace ospd {

// A server certificate and the chain served with it, held apart from the context they came
// from, and the CA certificates it was loaded with: those of its chain and of the client CA file.
struct Served {
    std::shared_ptr<X509> leaf;
    std::vector<std::shared_ptr<X509>> chain;
    std::vector<std::shared_ptr<X509>> anchors;
};

// The certificate and chain that ctx serves, with the client CA file it was loaded with ("" for
// none).
Served served_by(SSL_CTX &ctx, const std::string &client_ca_file);

// Why no client would take the certificate now (expired, or not valid yet), or "".
std::string validity_problem(X509 &cert);

// Days before its end from which a certificate in use is warned about.
inline constexpr int kNearExpiryDays = 30;

// What an operator must hear of the certificate served: validity_problem's reason, or that it
// expires within kNearExpiryDays, with its subject and what to do; "" when nothing.
std::string certificate_warning(X509 &cert);

// Why next must not replace now, or "" when it may: next has expired or is not valid yet, or it
// is another certificate that names none of the hosts now names or that chains to none of the
// CA certificates either was loaded with.
std::string replacement_problem(const Served &now, const Served &next);

} // namespace ospd

#endif
