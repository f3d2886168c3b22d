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

// A server certificate and the chain served with it, held apart from the context they came from.
struct Served {
    std::shared_ptr<X509> leaf;
    std::vector<std::shared_ptr<X509>> chain;
};

// The certificate and chain that ctx serves.
Served served_by(SSL_CTX &ctx);

// Why next must not replace now, or "" when it may: next has expired or is not valid yet,
// names none of the hosts now names, or does not chain to what now chains to (its chain, or
// client_ca_file when given).
std::string replacement_problem(const Served &now, const Served &next,
                                const std::string &client_ca_file);

} // namespace ospd

#endif
