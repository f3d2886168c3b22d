// How ospd's HTTP server reads a connection's requests, one after another, from its bytes as
// they come: the request line and headers, then a sized or chunked body, within the limits.
// Without sockets, so that the fuzz target reads requests exactly as the server does.
#ifndef OSPD_HTTP_REQUEST_H
#define OSPD_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <string_view>

#include "http_server.h"

namespace ospd::http {

class RequestReader {
  public:
    enum class Phase {
        Idle,   // before a request's first byte
        Header, // the request line and headers
        Body,
        Done, // a whole request, for take()
    };
    enum class Step {
        More,     // everything there is was read; more bytes are needed
        Headers,  // the headers are read and the body comes next (read again)
        Complete, // a whole request: take() it
        Refused,  // refusal() says why; then drop()
    };
    struct Refusal {
        int status = 0;
        std::string why;
        bool keep_alive = false; // the connection may go on (nothing of a body to skip)
    };

    explicit RequestReader(const Limits &limits) : limits_(&limits) {}

    // A GET without a body for this path (a query after it aside) is read as a whole request
    // too; every other GET or HEAD is refused with 404. The path must outlive the reader.
    void serve_get(std::string_view path) { get_path_ = path; }

    void append(const char *data, size_t n) { in_.append(data, n); }
    Step read();
    // The request read whole; what follows it stays for the next.
    Request take();
    // After a refusal: the request is forgotten, and with keep what follows its headers stays
    // for the next one, else every byte not read yet goes too.
    void drop(bool keep);
    // Between requests: a large buffer left empty is given back.
    void trim();

    Phase phase() const { return phase_; }
    const Refusal &refusal() const { return refusal_; }
    const Request &request() const { return req_; } // so far
    bool keep_alive() const { return keep_alive_; }
    bool head() const { return head_; }
    bool chunked() const { return chunked_; }
    size_t content_length() const { return content_length_; }
    bool wants_continue() const { return continue_; } // after Headers: 100 Continue is due
    size_t unread() const { return in_.size() - pos_; }
    // Bytes of memory the request holds: its buffers' capacities, not only their sizes.
    size_t held() const;

  private:
    Step refuse(int status, std::string why, bool keep_alive = false);
    Step read_head(std::string_view head);
    Step read_body();
    void take_body(size_t n);

    enum class Chunk { Size, Data, DataEnd, Trailer };

    const Limits *limits_;
    std::string_view get_path_;
    Phase phase_ = Phase::Idle;
    std::string in_;
    size_t pos_ = 0; // in_[0, pos_) is read already
    size_t header_scan_ = 0;
    Request req_;
    Refusal refusal_;
    bool keep_alive_ = true;
    bool head_ = false;
    bool chunked_ = false;
    bool continue_ = false;
    size_t body_left_ = 0;
    size_t content_length_ = 0;
    Chunk chunk_ = Chunk::Size;
    size_t trailer_bytes_ = 0;
};

} // namespace ospd::http

#endif
