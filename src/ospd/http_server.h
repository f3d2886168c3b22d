// ospd's HTTP/1.1 server, after nginx's shape: a few event loops (epoll, non-blocking sockets,
// OpenSSL in non-blocking mode for HTTPS), each with its own connections, read requests within
// their deadlines and limits and answer only complete ones, on the loop's thread or, when the
// answer may block, on one of a bounded pool of workers. A slow or idle client holds a
// connection slot for at most its deadline and never holds a thread.
#ifndef OSPD_HTTP_SERVER_H
#define OSPD_HTTP_SERVER_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace ospd::http {

struct Limits {
    size_t max_body_bytes = size_t{1} << 20; // however it is framed; 413 past it
    size_t max_header_bytes = 16 << 10;      // request line and headers (or trailers); 431 past it
    int header_timeout_ms = 10000;   // from the connection's accept or idle end to the headers' end
    int body_timeout_ms = 30000;     // from the headers' end to the body's end
    int keep_alive_ms = 5000;        // an idle connection between requests
    int send_timeout_ms = 30000;     // for an answer to be taken by the client
    unsigned max_connections = 1024; // open at once; past it, see http_server.cpp
    unsigned max_requests_per_connection = 10000;
    unsigned workers = 256; // requests that may block (Config::may_block) answered at once
    unsigned loops = 0;     // event loops; 0: one a core, at most 8
    int backlog = 511;
    // Memory that requests hold, for all the connections together, before 503: the read
    // buffers and bodies by their capacities, a body until its answer is made.
    size_t max_buffered_bytes = size_t{128} << 20;
};

struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string remote_addr;
    int remote_port = 0;
    uint64_t connection = 0; // the connection's number, from 1 in accept order
    uint64_t sequence = 0;   // 1 for a connection's first request
    int tls_resumed = -1;    // -1 without TLS; else whether the handshake resumed a session
    std::chrono::steady_clock::time_point received; // when its last byte was read
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
};

struct Counters {
    uint64_t accepted = 0;
    uint64_t open = 0;
    uint64_t most_open = 0;
    uint64_t tls_refused = 0;  // handshakes this server refused (a fatal alert, or not TLS)
    uint64_t tls_rejected = 0; // handshakes the client ended with a fatal alert
};

// Why the server refused a connection or closed one of its own accord.
enum class Dropped : unsigned {
    TooMany,    // at the cap, every connection with a request in hand: 503
    BytesHeld,  // more request bytes held than allowed: 503
    TlsRefused, // a handshake refused with a fatal alert, or bytes that are not TLS
    TlsTimeout, // a handshake not done within the headers' time
    MadeRoom,   // waited longest for a request at the cap, closed for a new connection
    Count,
};
const char *dropped_name(Dropped why); // "too_many", "bytes_held", ...

// What the server counted since it started, never reset (for /metrics).
struct Totals {
    uint64_t accepted = 0;
    uint64_t open = 0;
    std::array<uint64_t, static_cast<size_t>(Dropped::Count)> dropped{};
    // Requests refused before their handler, by HTTP status (400 to 505).
    std::array<uint64_t, 600> refused{};
    // Handshakes the client ended with a fatal alert, by the alert's number: mostly a client
    // that does not take the server's certificate (certificate expired, unknown CA, ...).
    std::array<uint64_t, 256> tls_rejected{};
};

// "certificate expired", "unknown CA", "certificate required", ...: a TLS alert's name.
std::string alert_text(int alert);
// "certificate_expired", "unknown_ca", ...: a TLS alert's name as a metric's label takes it.
std::string alert_label(int alert);

struct Config {
    std::string listen = "127.0.0.1";
    int port = 0; // 0: the system picks one
    Limits limits;
    // HTTPS when set; the server frees it, and sets its info callback and application data.
    SSL_CTX *tls = nullptr;
    // Called for each complete POST, and each GET of get_path; whatever it sets is sent. On the
    // thread of the connection's event loop, unless may_block says the answer may take long:
    // then on a worker's.
    std::function<void(const Request &, Response &)> handler;
    std::string get_path; // empty: every GET is refused with 404
    // Header lines ("Name: value\r\n" each) sent with every answer, a refusal too.
    std::string headers;
    std::function<bool(const Request &)> may_block;
    // Refused requests and dropped connections, one line each, from the loops' threads (at once),
    // with the line's kind: what it is about, without the peer (the same failure from many
    // clients is one kind), for collapsing repeats; "" for a line that is always said.
    std::function<void(std::string_view kind, const std::string &line)> log;
};

class Server {
  public:
    // Binds and listens, and runs the event loops, each on a thread of its own; null with *why when
    // that fails.
    static std::unique_ptr<Server> start(Config config, std::string *why);
    ~Server(); // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const;
    Counters counters() const;
    void reset_counters(); // the most open becomes the open now
    Totals totals() const;

    // New TLS connections use this context from now on (the server frees it, as Config::tls);
    // those open keep theirs. False, and the context freed, when the server speaks plain HTTP.
    bool set_tls(SSL_CTX *tls);

    // Stops listening (a new connection is refused), closes the idle connections and those
    // still sending a request, lets the requests being answered finish, and returns when every
    // connection is closed.
    void stop();

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "OK", "Not Found", ...; "" for a status without a known reason phrase.
const char *reason_phrase(int status);

} // namespace ospd::http

#endif
