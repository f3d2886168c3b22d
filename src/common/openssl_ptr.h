// The OpenSSL objects the toolkit and ospd hold, each in a unique_ptr that frees it the way
// OpenSSL wants it freed.
#ifndef ZELKOR_OPENSSL_PTR_H
#define ZELKOR_OPENSSL_PTR_H

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zelkor {

struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *cert) const noexcept { X509_free(cert); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

} // namespace zelkor

#endif
