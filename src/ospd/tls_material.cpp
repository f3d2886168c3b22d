/*
 * Judges server certificates: it takes a snapshot of what a TLS context serves, tells whether a
 * certificate is within its dates, and decides whether a new one may take the place of the one in
 * use. served_by collects leaf, chain and anchors with references of their own, and
 * replacement_problem compares two such snapshots by dates, identity, shared hosts and then the
 * chain. Verdicts are texts, where an empty one means no objection. Nothing is kept between calls.
 */
#include "tls_material.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <set>

namespace ospd {

namespace {

// served_by passes certificates the SSL_CTX still owns. The reference taken here is the one
// X509_free gives back; without it the context and the shared_ptr would both free the same
// certificate.
std::shared_ptr<X509> hold(X509 *cert) {
    X509_up_ref(cert);
    return std::shared_ptr<X509>(cert, X509_free);
}

std::string time_text(const ASN1_TIME *t) {
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio != nullptr && ASN1_TIME_print(bio, t) == 1) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // The BIO's buffer has no terminating zero and goes with the BIO, so it is copied by
        // length before the free.
        text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return text;
}

// The host names and addresses a certificate is for: its subject alternative names, else its
// common name (as clients fall back to it).
std::set<std::string> hosts_of(X509 *cert) {
    std::set<std::string> hosts;
    // The decoded extension is a copy that belongs to this function, hence GENERAL_NAMES_free
    // below. It is null when the certificate has no such extension.
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
        if (n->type == GEN_DNS) {
            const ASN1_IA5STRING *s = n->d.dNSName;
            std::string name(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            hosts.insert(name);
        } else if (n->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *s = n->d.iPAddress;
            const int length = ASN1_STRING_length(s);
            char text[INET6_ADDRSTRLEN] = "";
            // Four octets are IPv4 and sixteen IPv6; other lengths are passed over. inet_ntop
            // writes an address in one form, so equal addresses give equal strings.
            if ((length == 4 || length == 16) &&
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text,
                          sizeof text) != nullptr) {
                hosts.insert(text);
            }
        }
    }
    // Counted before the list is freed. An alternative name of a kind skipped above, such as an
    // e-mail address, still rules out the common name, so the result can be empty.
    const bool any = names != nullptr && sk_GENERAL_NAME_num(names) > 0;
    GENERAL_NAMES_free(names);
    if (!any) {
        char cn[256] = "";
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) >
            0) {
            hosts.insert(cn);
        }
    }
    return hosts;
}

std::string joined(const std::set<std::string> &names) {
    std::string out;
    for (const std::string &n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out.empty() ? "no host" : out;
}

// Reads until the first certificate that fails to parse. A file that cannot be opened and one
// without certificates both give an empty list.
std::vector<std::shared_ptr<X509>> certificates_in(const std::string &file) {
    std::vector<std::shared_ptr<X509>> out;
    BIO *bio = BIO_new_file(file.c_str(), "r");
    while (bio != nullptr) {
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            break;
        }
        out.emplace_back(cert, X509_free);
    }
    BIO_free(bio);
    ERR_clear_error(); // the end of the file reads as an error
    return out;
}

// Whether leaf, with the untrusted certificates of its own chain, chains to one of trusted (any
// of which may be an intermediate: a chain that ended at the old intermediate is as good).
bool chains_to(X509 *leaf, const std::vector<std::shared_ptr<X509>> &own,
               const std::vector<std::shared_ptr<X509>> &trusted) {
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (store != nullptr && untrusted != nullptr && ctx != nullptr) {
        for (const auto &c : trusted) {
            X509_STORE_add_cert(store, c.get());
        }
        for (const auto &c : own) {
            // The stack takes no reference of its own, so sk_X509_free below frees the stack alone
            // and leaves the certificates to own.
            sk_X509_push(untrusted, c.get());
        }
        // Validity is judged apart, with its own words.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
        // The flags are set on the store first because init takes them over into the context. An
        // allocation that failed leaves ok false, which counts as not chaining.
        ok = X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 && X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

} // namespace

Served served_by(SSL_CTX &ctx, const std::string &client_ca_file) {
    Served s;
    if (X509 *leaf = SSL_CTX_get0_certificate(&ctx)) {
        s.leaf = hold(leaf);
    }
    STACK_OF(X509) *chain = nullptr;
    if (SSL_CTX_get0_chain_certs(&ctx, &chain) == 1) {
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
            s.chain.push_back(hold(sk_X509_value(chain, i)));
        }
    }
    // The chain counts as an anchor too, so a renewal from the same intermediate can be verified
    // when no client CA file is set.
    s.anchors = s.chain;
    if (!client_ca_file.empty()) {
        for (auto &c : certificates_in(client_ca_file)) {
            s.anchors.push_back(std::move(c));
        }
    }
    return s;
}

std::string validity_problem(X509 &cert) {
    // X509_cmp_current_time returns 0 on an error. Both comparisons include 0, so a date that
    // cannot be read is a problem and not a pass.
    if (X509_cmp_current_time(X509_get0_notAfter(&cert)) <= 0) {
        return "the certificate expired on " + time_text(X509_get0_notAfter(&cert));
    }
    if (X509_cmp_current_time(X509_get0_notBefore(&cert)) >= 0) {
        return "the certificate is not valid before " + time_text(X509_get0_notBefore(&cert));
    }
    return "";
}

std::string certificate_warning(X509 &cert) {
    std::string subject;
    if (BIO *bio = BIO_new(BIO_s_mem()); bio != nullptr) {
        if (X509_NAME_print_ex(bio, X509_get_subject_name(&cert), 0, XN_FLAG_ONELINE) >= 0) {
            char *data = nullptr;
            const long n = BIO_get_mem_data(bio, &data);
            subject.assign(data, static_cast<size_t>(n));
        }
        BIO_free(bio);
    }
    const std::string of = " (subject " + (subject.empty() ? std::string("none") : subject) + ")";
    if (const std::string problem = validity_problem(cert); !problem.empty()) {
        return problem + of + ": clients will refuse it (replace it, then SIGHUP)";
    }
    int days = 0;
    int seconds = 0;
    // A null start means now, and days is cut to whole days: 29 days and 23 hours left gives 29
    // and warns, exactly 30 days does not. The end lies ahead here, since validity_problem came
    // first.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(&cert)) != 1 ||
        days >= kNearExpiryDays) {
        return "";
    }
    return "the certificate expires on " + time_text(X509_get0_notAfter(&cert)) + ", in " +
           (days == 0   ? std::string("less than a day")
            : days == 1 ? std::string("1 day")
                        : std::to_string(days) + " days") +
           of + ": clients will refuse it then (renew it before, then SIGHUP)";
}

std::string replacement_problem(const Served &now, const Served &next) {
    if (!next.leaf) {
        return "no certificate";
    }
    X509 *leaf = next.leaf.get();
    if (std::string problem = validity_problem(*leaf); !problem.empty()) {
        return problem;
    }
    // With nothing in use, or the same certificate loaded again, its dates are all there is to
    // check.
    if (!now.leaf || X509_cmp(now.leaf.get(), leaf) == 0) {
        return "";
    }
    const std::set<std::string> before = hosts_of(now.leaf.get());
    const std::set<std::string> after = hosts_of(leaf);
    // One shared host is enough: from a and b to b and c passes, from a to c does not. A
    // certificate without hosts shares none and is refused. A wildcard is compared as text, so it
    // matches only itself.
    if (std::none_of(after.begin(), after.end(),
                     [&](const std::string &h) { return before.count(h) != 0; })) {
        return "the certificate is for " + joined(after) +
               ", none of the hosts of the one in use (" + joined(before) + ")";
    }
    // The anchors of both sides count, so a move to another CA can pass when the new material
    // brings that CA along.
    std::vector<std::shared_ptr<X509>> trusted = now.anchors;
    trusted.insert(trusted.end(), next.anchors.begin(), next.anchors.end());
    char issuer[256] = "";
    X509_NAME_oneline(X509_get_issuer_name(leaf), issuer, sizeof issuer);
    if (trusted.empty()) {
        // Nothing to verify with: the same issuer by name, at least.
        if (X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_issuer_name(now.leaf.get())) != 0) {
            return std::string("the certificate is issued by ") + issuer +
                   ", not by the issuer of the one in use";
        }
        return "";
    }
    if (!chains_to(leaf, next.chain, trusted)) {
        return std::string("the certificate (issued by ") + issuer +
               ") chains to none of the CA certificates of the one in use or of the client CA";
    }
    return "";
}

} // namespace ospd
