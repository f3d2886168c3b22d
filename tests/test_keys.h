// Key material made at test time: an RSA key with its self-signed certificate, as DER and as
// the Base64 text osp.conf holds. Nothing of it is ever committed.
#ifndef ZELKOR_TESTS_TEST_KEYS_H
#define ZELKOR_TESTS_TEST_KEYS_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

struct TestKeys {
    std::vector<unsigned char> key_der;
    std::vector<unsigned char> cert_der;

    static std::string base64(const std::vector<unsigned char> &der) {
        std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der.data(),
                                static_cast<int>(der.size()));
        out.resize(static_cast<size_t>(n));
        return out;
    }

    // 1024 bits keeps the DER within the 1024-byte buffers the module decodes into.
    static TestKeys make(unsigned bits = 1024) {
        TestKeys keys;
        EVP_PKEY *pkey = EVP_RSA_gen(bits);
        X509 *cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, pkey);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("zelkor test"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, pkey, EVP_sha256());
        unsigned char *der = nullptr;
        int n = i2d_PrivateKey(pkey, &der);
        keys.key_der.assign(der, der + n);
        OPENSSL_free(der);
        der = nullptr;
        n = i2d_X509(cert, &der);
        keys.cert_der.assign(der, der + n);
        OPENSSL_free(der);
        X509_free(cert);
        EVP_PKEY_free(pkey);
        return keys;
    }
};

#endif
