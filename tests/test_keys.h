// Key material made at test time: a key with its self-signed certificate, as DER and as the
// Base64 text osp.conf holds. Nothing of it is ever committed.
#ifndef ZELKOR_TESTS_TEST_KEYS_H
#define ZELKOR_TESTS_TEST_KEYS_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

    // An RSA key of that many bits; 1024 keeps the runs that make many quick.
    static TestKeys make(unsigned bits = 1024, size_t cert_at_least = 0) {
        return make_with(EVP_RSA_gen(bits), cert_at_least);
    }

    // An EC P-256 key.
    static TestKeys make_ec(size_t cert_at_least = 0) {
        return make_with(EVP_EC_gen("P-256"), cert_at_least);
    }

  private:
    // The certificate grows by subject alternative names until its DER has cert_at_least
    // bytes, as a CA's or a server's certificate with its extensions does.
    static TestKeys make_with(EVP_PKEY *pkey, size_t cert_at_least) {
        TestKeys keys;
        std::string names;
        for (int round = 0;; round++) {
            X509 *cert = X509_new();
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
            X509_gmtime_adj(X509_getm_notBefore(cert), 0);
            X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
            X509_set_pubkey(cert, pkey);
            X509_NAME *name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("zelkor test"), -1,
                                       -1, 0);
            X509_set_issuer_name(cert, name);
            if (!names.empty()) {
                X509V3_CTX ctx;
                X509V3_set_ctx_nodb(&ctx);
                X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
                X509_EXTENSION *ext =
                    X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
                X509_add_ext(cert, ext, -1);
                X509_EXTENSION_free(ext);
            }
            X509_sign(cert, pkey, EVP_sha256());
            unsigned char *der = nullptr;
            int n = i2d_X509(cert, &der);
            keys.cert_der.assign(der, der + n);
            OPENSSL_free(der);
            X509_free(cert);
            if (keys.cert_der.size() >= cert_at_least) {
                break;
            }
            names += (names.empty() ? "" : ",") + std::string("DNS:osp") + std::to_string(round) +
                     ".zelkor.example";
        }
        unsigned char *der = nullptr;
        int n = i2d_PrivateKey(pkey, &der);
        keys.key_der.assign(der, der + n);
        OPENSSL_free(der);
        EVP_PKEY_free(pkey);
        return keys;
    }
};

#endif
