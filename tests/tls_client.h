// A TLS client of a server on the loopback address, on OpenSSL directly, for what a handshake
// meets: the certificate served (its subject's common name and serial), and whether the server
// takes the client's certificate (a request answered on the connection). One connection, kept
// open until the object goes, so that a test can use it again after the server changed.
// Every wait is bounded by the socket's 5 s time-outs.
#ifndef ZELKOR_TESTS_TLS_CLIENT_H
#define ZELKOR_TESTS_TLS_CLIENT_H

#include <arpa/inet.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "whole_number.h"

namespace tls_client {

class Connection {
  public:
    // Connects and shakes hands, presenting cert and key when they are given (PEM files); with
    // trust (a PEM file of CA certificates), it verifies the server's certificate as a client
    // would, and ends the handshake with the alert that says why when it does not take it.
    Connection(int port, const std::filesystem::path &cert = {},
               const std::filesystem::path &key = {}, const std::filesystem::path &trust = {})
        : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval t{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            return;
        }
        if (!cert.empty() &&
            (SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)) {
            ERR_clear_error();
            return;
        }
        if (!trust.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_.get(), trust.c_str(), nullptr) != 1) {
                ERR_clear_error();
                return;
            }
            SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        }
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        shaken_ = SSL_connect(ssl_.get()) == 1;
        ERR_clear_error();
    }
    ~Connection() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Whether the handshake ended well on the client's side (with TLS 1.3 the server may still
    // refuse the client's certificate after it: see answer()).
    bool shaken() const { return shaken_; }

    // The served certificate's subject common name, and its serial in hexadecimal; "" without.
    std::string peer_common_name() const {
        X509 *peer = peer_cert();
        std::string cn;
        if (peer != nullptr) {
            char text[256] = "";
            if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, text,
                                          sizeof text) > 0) {
                cn = text;
            }
            X509_free(peer);
        }
        return cn;
    }
    std::string peer_serial() const {
        X509 *peer = peer_cert();
        std::string serial;
        if (peer != nullptr) {
            BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(peer), nullptr);
            char *hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
            serial = hex != nullptr ? hex : "";
            OPENSSL_free(hex);
            BN_free(bn);
            X509_free(peer);
        }
        return serial;
    }

    // Sends request whole and returns the answer's status line, headers and body (by its
    // Content-Length); "" when the connection failed or closed first.
    std::string answer(const std::string &request) {
        if (!shaken_) {
            return "";
        }
        size_t sent = 0;
        while (sent < request.size()) {
            const int n = SSL_write(ssl_.get(), request.data() + sent,
                                    static_cast<int>(request.size() - sent));
            if (n <= 0) {
                ERR_clear_error();
                return "";
            }
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            const size_t end = got_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                const size_t at = got_.find("Content-Length: ");
                if (at != std::string::npos && at < end) {
                    length =
                        whole_number<size_t>(first_field(std::string_view(got_).substr(at + 16)));
                }
                if (got_.size() >= end + 4 + length) {
                    std::string text = got_.substr(0, end + 4 + length);
                    got_.erase(0, text.size());
                    return text;
                }
            }
            char buf[4096];
            const int n = SSL_read(ssl_.get(), buf, sizeof buf);
            if (n <= 0) {
                ERR_clear_error();
                return "";
            }
            got_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    X509 *peer_cert() const {
        return ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_.get()) : nullptr;
    }

    int fd_ = -1;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
    bool shaken_ = false;
    std::string got_;
};

// A request for path, kept alive.
inline std::string get(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: ospd\r\n\r\n";
}

// A POST of body to /osp.
inline std::string post(const std::string &body) {
    return "POST /osp HTTP/1.1\r\nHost: ospd\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status of an answer, 0 for none.
inline int status_of(const std::string &answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? whole_number<int>(answer.substr(9, 3)) : 0;
}

// The body of an answer.
inline std::string body_of(const std::string &answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

} // namespace tls_client

#endif
