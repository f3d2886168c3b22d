// The event loops and the workers. Each loop (one a core, at most kMostLoops) is a thread with
// its own epoll and its own connections: it accepts from the listener they share, does the TLS
// handshakes, reads requests as they arrive and writes answers, all without blocking; each
// connection is in one state at a time and has one deadline. A complete request is answered on
// the loop's thread, unless Config::may_block says it may take long: then it goes to the
// workers. Either way its connection reads nothing more until the answer is out (no
// pipelining). The connection cap and the bytes held are counted for all loops together.
//
// What bounds a hostile client, after nginx:
// - client_header_timeout: the headers are complete within header_timeout_ms of the accept (the
//   TLS handshake included) or of the first byte after an idle time; client_body_timeout: the
//   body within body_timeout_ms of the headers. Past either: 408, and the connection closes.
// - keepalive_timeout: an idle connection closes after keep_alive_ms; keepalive_requests: at
//   most max_requests_per_connection requests on one, told in Keep-Alive's max.
// - client_max_body_size: Content-Length past the limit is refused before a byte of the body is
//   read; a chunked body as soon as a chunk's size would pass it.
// - worker_connections: at most max_connections open, in all loops together. At the cap, as
//   nginx reuses idle connections, the loop's connection that has waited longest for a request
//   to complete (idle, or still sending one) is closed for the new one; a loop without such a
//   connection passes the new one to the next, and only when no loop has one (every open
//   connection has a request being answered or an answer on its way) is it answered 503 and
//   closed.
// - lingering_close: after an error answer the server stops writing and reads what the client
//   still sends for a little while, so that the client reads the answer rather than a reset.
#include "http_server.h"
#include "http_request.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <set>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ospd::http {

const char *dropped_name(Dropped why) {
    switch (why) {
    case Dropped::TooMany:
        return "too_many";
    case Dropped::BytesHeld:
        return "bytes_held";
    case Dropped::TlsRefused:
        return "tls_refused";
    case Dropped::TlsTimeout:
        return "tls_timeout";
    case Dropped::MadeRoom:
        return "made_room";
    case Dropped::Count:
        break;
    }
    return "";
}

std::string alert_text(int alert) {
    // TLS 1.3's own alerts, which OpenSSL's table of names does not know.
    switch (alert & 0xff) {
    case 109:
        return "missing extension";
    case 116:
        return "certificate required";
    case 120:
        return "no application protocol";
    default:
        break;
    }
    const std::string text = SSL_alert_desc_string_long(alert);
    return text == "unknown" ? "alert " + std::to_string(alert & 0xff) : text;
}

std::string alert_label(int alert) {
    std::string label = alert_text(alert);
    for (char &c : label) {
        c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return label;
}

const char *reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = UINT64_MAX;
constexpr int kLingerMs = 2000;
constexpr size_t kMaxLingerBytes = size_t{4} << 20;
constexpr int kAcceptPauseMs = 100;
constexpr unsigned kMostLoops = 8;

enum class State {
    Handshake, // TLS, before the first request
    Idle,      // waiting for a request's first byte
    Header,
    Body,
    Working, // the request is with a worker
    Writing, // the answer is going out
    Lingering,
};

std::string seconds_text(int ms) {
    char text[32];
    snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
    return text;
}

struct Conn {
    explicit Conn(const Limits &limits) : reader(limits) {}

    uint64_t id = 0;
    int fd = -1;
    SSL *ssl = nullptr;
    std::string addr;
    int port = 0;
    State state = State::Idle;
    uint32_t events = 0; // as registered with epoll
    bool has_deadline = false;
    Clock::time_point deadline;
    Clock::time_point waiting_since; // for a request to complete: accept, or the last answer
    bool handshake_wants_write = false;
    bool read_wants_write = false; // TLS: the last read needs the socket writable
    bool write_wants_read = false; // TLS: the last write needs it readable
    bool alert_sent = false;       // TLS: this server sent a fatal alert
    bool alert_read = false;       // TLS: the client sent one
    bool idle_ended = false;       // a byte came since the last answer
    int tls_resumed = -1;
    uint64_t requests = 0; // answered, refusals included

    // The request being read.
    RequestReader reader;
    size_t held = 0; // counted in the server's buffered bytes

    // The answer going out.
    std::string out;
    size_t out_pos = 0;
    bool close_after = false;
    bool linger = false;
    size_t discarded = 0;
};

struct Loop;

struct Job {
    Loop *loop; // the connection's
    uint64_t connection;
    Request request;
};

struct Done {
    uint64_t connection;
    Response response;
};

// A connection accepted by one loop for another, which has room for it or may make some.
struct Handoff {
    int fd;
    std::string addr;
    int port;
    unsigned hops; // loops that had no room
};

} // namespace

// What the loops share: the listener, the limits and counts that hold for all their connections
// together, the log and the workers.
struct Server::Impl {
    Config config;
    int listen_fd = -1;
    int port = 0;
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<bool> stop_asked{false};
    std::atomic<uint64_t> next_id{0};
    std::atomic<size_t> buffered{0};

    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> open{0};
    std::atomic<uint64_t> most_open{0};
    std::atomic<uint64_t> tls_refused{0};
    std::atomic<uint64_t> tls_rejected{0};
    // Never reset; relaxed, each on its own.
    std::atomic<uint64_t> accepted_total{0};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Dropped::Count)> dropped{};
    std::array<std::atomic<uint64_t>, 600> refused{};
    std::array<std::atomic<uint64_t>, 256> tls_rejected_by_alert{};

    // HTTPS: the context new connections take. set_tls puts another in and counts a new
    // generation; a loop takes the context again only when the generation has moved, so that
    // an accept takes no lock. Each connection's SSL holds a reference to the one it was made
    // with.
    bool tls = false;
    std::mutex tls_mutex;
    std::shared_ptr<SSL_CTX> tls_ctx; // under tls_mutex
    std::atomic<uint64_t> tls_generation{0};

    // Workers.
    std::mutex jobs_mutex;
    std::condition_variable jobs_ready;
    std::deque<Job> jobs;
    std::vector<std::thread> workers;
    unsigned idle_workers = 0;
    bool workers_stopping = false;

    ~Impl();

    // kind: what the line is about, for collapsing its repeats ("" for a line never held back).
    void log(std::string_view kind, const std::string &line) {
        if (config.log) {
            config.log(kind, line);
        }
    }

    void drop(Dropped why) {
        dropped[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    }
    void prepare_tls(SSL_CTX *ctx);
    bool reserve_slot();
    void refuse_connection(int fd, const std::string &addr, int port);
    void call_handler(const Request &req, Response &res);
    void push_job(Job job);
    void work();
    void stop_workers();
};

namespace {

// One event loop: its own epoll and its own connections, on a thread of its own.
struct Loop {
    Server::Impl &server;
    const Config &config;
    size_t index = 0;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    std::set<std::pair<Clock::time_point, uint64_t>> timers;
    bool accepting = true;
    bool accept_paused = false;
    Clock::time_point accept_resume;
    bool stopping = false;
    std::vector<uint64_t> again;  // connections with more to do and no event to tell it
    std::shared_ptr<SSL_CTX> tls; // the server's, as of generation tls_seen
    uint64_t tls_seen = 0;
    // Its connections and those on their way to it, for spreading new ones.
    std::atomic<unsigned> load{0};

    // From the workers and the other loops.
    std::mutex inbox_mutex;
    std::vector<Done> done;
    std::vector<Handoff> handed;

    Loop(Server::Impl &s, size_t i) : server(s), config(s.config), index(i) {}
    ~Loop() {
        for (int fd : {epoll_fd, wake_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    void log(std::string_view kind, const std::string &line) { server.log(kind, line); }
    std::string who(const Conn &c) const {
        return "ospd: " + c.addr + ":" + std::to_string(c.port) + " connection " +
               std::to_string(c.id);
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wake_fd, &one, sizeof one);
    }
    void deliver(Done d) {
        {
            std::lock_guard guard(inbox_mutex);
            done.push_back(std::move(d));
        }
        wake();
    }
    void hand(Handoff h) {
        {
            std::lock_guard guard(inbox_mutex);
            handed.push_back(std::move(h));
        }
        wake();
    }

    void run();
    void on_wake();
    void watch_listener();
    void accept_all();
    void send_to(Loop &to, Handoff h);
    void take(Handoff h);
    bool make_room();
    void on_event(Conn &c, uint32_t events);
    bool progress(Conn &c);
    bool handshake(Conn &c);
    bool read_more(Conn &c);
    bool parse(Conn &c);
    bool dispatch(Conn &c);
    bool refuse(Conn &c, int status, const std::string &why, bool keep_alive = false);
    void answer(Conn &c, const Response &r, bool keep_alive);
    bool flush(Conn &c);
    bool finish_answer(Conn &c);
    void on_timeout(Conn &c);
    void close_conn(Conn &c, bool free_slot = true);
    void update_events(Conn &c);
    void set_deadline(Conn &c, int ms);
    void clear_deadline(Conn &c);
    void set_held(Conn &c, size_t bytes);
    long recv_some(Conn &c, char *buf, size_t n, std::string *why);
    long send_some(Conn &c, const char *buf, size_t n, std::string *why);
};

} // namespace

Server::Impl::~Impl() {
    loops.clear();
    if (listen_fd >= 0) {
        close(listen_fd);
    }
}

namespace {

// Fatal alerts the server sends are handshakes it refused: a client without a certificate, or
// with one that does not chain to the client CA, or with no protocol or cipher in common. Fatal
// alerts the client sends are handshakes it rejected, mostly because it does not take the
// server's certificate: told apart, since the operator's remedy is on the server's side.
void on_tls_info(const SSL *ssl, int where, int value) {
    if ((where & SSL_CB_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) {
        return;
    }
    auto *impl = static_cast<Server::Impl *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto *c = static_cast<Conn *>(SSL_get_app_data(ssl));
    if (impl == nullptr || c == nullptr) {
        return;
    }
    const std::string alert = alert_text(value);
    const std::string from = ", from " + c->addr + ":" + std::to_string(c->port);
    if ((where & SSL_CB_WRITE) != 0) {
        c->alert_sent = true;
        ++impl->tls_refused;
        impl->drop(Dropped::TlsRefused);
        impl->log("tls refused " + alert, "ospd: TLS handshake refused: " + alert + from);
        return;
    }
    if (c->alert_sent || c->alert_read) {
        return; // the client's answer to our own refusal, or a second alert
    }
    c->alert_read = true;
    const int code = value & 0xff;
    ++impl->tls_rejected;
    impl->tls_rejected_by_alert[static_cast<size_t>(code)].fetch_add(1, std::memory_order_relaxed);
    const bool about_certificate =
        code == SSL3_AD_BAD_CERTIFICATE || code == SSL3_AD_UNSUPPORTED_CERTIFICATE ||
        code == SSL3_AD_CERTIFICATE_REVOKED || code == SSL3_AD_CERTIFICATE_EXPIRED ||
        code == SSL3_AD_CERTIFICATE_UNKNOWN || code == TLS1_AD_UNKNOWN_CA;
    impl->log("tls rejected " + alert,
              "ospd: TLS handshake rejected by the client: " + alert +
                  (about_certificate ? " (the client does not take ospd's certificate)"
                                     : " (the client's alert)") +
                  from);
}

std::string tls_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return "";
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

std::string address_text(const sockaddr_storage &a, int *port) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    }
    return text;
}

} // namespace

// ---- Timers, events, buffers ------------------------------------------------------------------

void Loop::set_deadline(Conn &c, int ms) {
    clear_deadline(c);
    c.deadline = Clock::now() + std::chrono::milliseconds(ms);
    c.has_deadline = true;
    timers.emplace(c.deadline, c.id);
}

void Loop::clear_deadline(Conn &c) {
    if (c.has_deadline) {
        timers.erase({c.deadline, c.id});
        c.has_deadline = false;
    }
}

void Loop::set_held(Conn &c, size_t bytes) {
    if (bytes != c.held) {
        server.buffered += bytes - c.held; // modulo 2^N: a fall as well as a rise
        c.held = bytes;
    }
}

void Loop::update_events(Conn &c) {
    uint32_t want = 0;
    switch (c.state) {
    case State::Handshake:
        want = c.handshake_wants_write ? EPOLLOUT : EPOLLIN;
        break;
    case State::Idle:
    case State::Header:
    case State::Body:
    case State::Lingering:
        want = c.read_wants_write ? EPOLLOUT : EPOLLIN;
        if (c.out_pos < c.out.size()) {
            want |= c.write_wants_read ? EPOLLIN : EPOLLOUT;
        }
        break;
    case State::Working:
        break;
    case State::Writing:
        want = c.write_wants_read ? EPOLLIN : EPOLLOUT;
        break;
    }
    if (want != c.events) {
        epoll_event e{};
        e.events = want;
        e.data.u64 = c.id;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
        c.events = want;
    }
}

// Without free_slot, the connection's place under the cap goes to a new one.
void Loop::close_conn(Conn &c, bool free_slot) {
    clear_deadline(c);
    set_held(c, 0);
    if (c.ssl != nullptr) {
        SSL_free(c.ssl);
    }
    close(c.fd);
    if (free_slot) {
        --server.open;
    }
    --load;
    conns.erase(c.id); // c is gone
}

// A plain socket's recv or send, again after a signal: what it returned, -1 when it would
// block, or -2 with *why.
template <class Op> long plain_io(Op op, std::string *why) {
    for (;;) {
        const ssize_t r = op();
        if (r >= 0) {
            return r;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -1;
        }
        *why = strerror(errno);
        return -2;
    }
}

// > 0: bytes read; 0: the peer closed; -1: nothing now; -2: failed, with *why.
long Loop::recv_some(Conn &c, char *buf, size_t n, std::string *why) {
    if (c.ssl == nullptr) {
        return plain_io([&] { return recv(c.fd, buf, n, 0); }, why);
    }
    c.read_wants_write = false;
    errno = 0;
    const int r = SSL_read(c.ssl, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (r > 0) {
        return r;
    }
    switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return -1;
    case SSL_ERROR_WANT_WRITE:
        c.read_wants_write = true;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            const int e = errno;
            if (e == 0) {
                return 0;
            }
            *why = strerror(e);
            return -2;
        }
        [[fallthrough]];
    default:
        *why = tls_error_text();
        return -2;
    }
}

// > 0: bytes written; -1: nothing now; -2: failed, with *why.
long Loop::send_some(Conn &c, const char *buf, size_t n, std::string *why) {
    if (c.ssl == nullptr) {
        return plain_io([&] { return send(c.fd, buf, n, MSG_NOSIGNAL); }, why);
    }
    c.write_wants_read = false;
    errno = 0;
    const int r = SSL_write(c.ssl, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (r > 0) {
        return r;
    }
    switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_WRITE:
        return -1;
    case SSL_ERROR_WANT_READ:
        c.write_wants_read = true;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            *why = errno != 0 ? strerror(errno) : "the peer closed";
            return -2;
        }
        [[fallthrough]];
    default:
        *why = tls_error_text();
        return -2;
    }
}

// ---- The loop -------------------------------------------------------------------------------

void Loop::run() {
    std::vector<epoll_event> events(256);
    for (;;) {
        if (server.stop_asked.load() && !stopping) {
            stopping = true;
            if (!accept_paused) {
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, server.listen_fd, nullptr);
            }
            accepting = false;
            std::vector<uint64_t> idle;
            for (auto &[id, c] : conns) {
                if (c->state != State::Working && c->state != State::Writing) {
                    idle.push_back(id);
                }
            }
            for (uint64_t id : idle) {
                close_conn(*conns.at(id));
            }
        }
        if (stopping && conns.empty()) {
            return;
        }
        const Clock::time_point now = Clock::now();
        int timeout = 1000;
        if (!timers.empty()) {
            const auto until =
                std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - now);
            timeout = static_cast<int>(std::clamp<long>(until.count(), 0, timeout));
        }
        if (!again.empty()) {
            timeout = 0;
        }
        if (accept_paused) {
            const auto until =
                std::chrono::ceil<std::chrono::milliseconds>(accept_resume - now).count();
            timeout = std::min(timeout, static_cast<int>(std::max<long>(until, 0)));
        }
        const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[static_cast<size_t>(i)].data.u64;
            if (key == kListenKey) {
                accept_all();
            } else if (key == kWakeKey) {
                on_wake();
            } else if (auto it = conns.find(key); it != conns.end()) {
                on_event(*it->second, events[static_cast<size_t>(i)].events);
            }
        }
        std::vector<uint64_t> turn;
        turn.swap(again);
        for (uint64_t id : turn) {
            if (auto it = conns.find(id); it != conns.end()) {
                progress(*it->second);
            }
        }
        const Clock::time_point then = Clock::now();
        while (!timers.empty() && timers.begin()->first <= then) {
            const uint64_t id = timers.begin()->second;
            timers.erase(timers.begin());
            auto it = conns.find(id);
            if (it != conns.end()) {
                it->second->has_deadline = false;
                on_timeout(*it->second);
            }
        }
        if (accept_paused && then >= accept_resume && accepting) {
            accept_paused = false;
            watch_listener();
        }
    }
}

// Every loop watches the one listener; EPOLLEXCLUSIVE wakes one of those waiting for each
// connection rather than all, so that the connections spread over the loops that have time.
void Loop::watch_listener() {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.u64 = kListenKey;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, server.listen_fd, &e);
}

void Loop::on_wake() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t r = read(wake_fd, &count, sizeof count);
    std::vector<Done> ready;
    std::vector<Handoff> new_ones;
    {
        std::lock_guard guard(inbox_mutex);
        ready.swap(done);
        new_ones.swap(handed);
    }
    for (Done &d : ready) {
        auto it = conns.find(d.connection);
        if (it == conns.end() || it->second->state != State::Working) {
            continue; // the client went away meanwhile
        }
        Conn &c = *it->second;
        set_held(c, c.reader.held());
        answer(c, d.response, c.reader.keep_alive());
        progress(c);
    }
    for (Handoff &h : new_ones) {
        take(std::move(h));
    }
}

void Loop::accept_all() {
    for (int budget = 128; budget > 0; --budget) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        const int fd = accept4(server.listen_fd, reinterpret_cast<sockaddr *>(&a), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || server.stop_asked.load()) {
                return; // nothing more, or no more listening
            }
            // Out of descriptors or memory: listening again in a moment rather than spinning.
            log(std::string("accept ") + strerror(errno),
                std::string("ospd: cannot accept a connection: ") + strerror(errno) +
                    "; not accepting for " + std::to_string(kAcceptPauseMs) + " ms");
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, server.listen_fd, nullptr);
            accept_paused = true;
            accept_resume = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
            return;
        }
        Handoff h{fd, "", 0, 0};
        h.addr = address_text(a, &h.port);
        // Whichever loop the kernel woke, the connection goes to one with few, so that a few
        // busy connections do not share a loop while others have none; one more than the least
        // stays here, which keeps short connections on the loop that took them.
        Loop *least = this;
        for (auto &l : server.loops) {
            if (l->load.load(std::memory_order_relaxed) <
                least->load.load(std::memory_order_relaxed)) {
                least = l.get();
            }
        }
        send_to(least->load.load(std::memory_order_relaxed) + 1 <
                        load.load(std::memory_order_relaxed)
                    ? *least
                    : *this,
                std::move(h));
    }
}

void Loop::send_to(Loop &to, Handoff h) {
    ++to.load;
    if (&to == this) {
        take(std::move(h));
    } else {
        to.hand(std::move(h));
    }
}

// A new connection: kept here when the cap leaves room or this loop can make some; else passed
// round the other loops, and refused when none can.
void Loop::take(Handoff h) {
    --load; // counted again once it is a connection here
    if (stopping) {
        close(h.fd);
        return;
    }
    if (!server.reserve_slot() && !make_room()) {
        if (h.hops + 1 < server.loops.size()) {
            ++h.hops;
            send_to(*server.loops[(index + 1) % server.loops.size()], std::move(h));
        } else {
            server.refuse_connection(h.fd, h.addr, h.port);
        }
        return;
    }
    // From here the connection holds a place under the cap.
    const int fd = h.fd;
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto owned = std::make_unique<Conn>(config.limits);
    Conn &c = *owned;
    c.id = ++server.next_id;
    c.fd = fd;
    c.addr = std::move(h.addr);
    c.port = h.port;
    c.waiting_since = Clock::now();
    c.reader.serve_get(config.get_path);
    ++server.accepted;
    server.accepted_total.fetch_add(1, std::memory_order_relaxed);
    if (server.tls) {
        if (const uint64_t now = server.tls_generation.load(std::memory_order_acquire);
            now != tls_seen || tls == nullptr) {
            std::lock_guard guard(server.tls_mutex);
            tls = server.tls_ctx;
            tls_seen = server.tls_generation.load(std::memory_order_relaxed);
        }
        c.ssl = SSL_new(tls.get());
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
            log("tls start", "ospd: cannot start TLS for " + c.addr + ": " + tls_error_text());
            if (c.ssl != nullptr) {
                SSL_free(c.ssl);
            }
            close(fd);
            --server.open;
            return;
        }
        SSL_set_accept_state(c.ssl);
        SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
        SSL_set_app_data(c.ssl, &c);
        c.state = State::Handshake;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = c.id;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0) {
        log("watch", "ospd: cannot watch a connection from " + c.addr + ": " + strerror(errno));
        if (c.ssl != nullptr) {
            SSL_free(c.ssl);
        }
        close(fd);
        --server.open;
        return;
    }
    c.events = EPOLLIN;
    set_deadline(c, config.limits.header_timeout_ms);
    ++load;
    conns.emplace(c.id, std::move(owned));
}

void Server::Impl::prepare_tls(SSL_CTX *ctx) {
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_info_callback(ctx, on_tls_info);
    // A client that closes without close_notify has closed, no more: its end is no error for
    // OpenSSL to answer with an alert, which would count as a refused handshake. Every request
    // is framed, so no truncation passes for a whole one.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

// A place under the cap, taken when there is one.
bool Server::Impl::reserve_slot() {
    uint64_t now = open.load();
    do {
        if (now >= config.limits.max_connections) {
            return false;
        }
    } while (!open.compare_exchange_weak(now, now + 1));
    for (uint64_t seen = most_open.load(); now + 1 > seen;) {
        if (most_open.compare_exchange_weak(seen, now + 1)) {
            break;
        }
    }
    return true;
}

// Closes the connection of this loop that has waited longest for a request to complete, unless
// each has one with a worker or an answer going out; the new connection takes its place.
bool Loop::make_room() {
    Conn *oldest = nullptr;
    for (auto &[id, c] : conns) {
        if (c->state == State::Working || c->state == State::Writing) {
            continue;
        }
        if (oldest == nullptr || c->waiting_since < oldest->waiting_since) {
            oldest = c.get();
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    server.drop(Dropped::MadeRoom);
    if (oldest->state != State::Idle || oldest->requests == 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - oldest->waiting_since);
        log("made room",
            who(*oldest) + " closed for a new connection: " + std::to_string(server.open.load()) +
                " open, the most allowed, and this one had not sent a whole request in " +
                seconds_text(static_cast<int>(waited.count())));
    }
    close_conn(*oldest, false);
    return true;
}

void Server::Impl::refuse_connection(int fd, const std::string &addr, int port_of_it) {
    drop(Dropped::TooMany);
    if (!tls) {
        static const std::string kBusy = [] {
            const std::string body = "server busy: every connection has a request in hand\n";
            return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" +
                   body;
        }();
        [[maybe_unused]] ssize_t r = send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    }
    close(fd);
    log("busy", "ospd: " + addr + ":" + std::to_string(port_of_it) +
                    " refused [503]: " + std::to_string(open.load()) +
                    " connections open, the most allowed, each with a request in hand");
}

void Loop::on_event(Conn &c, uint32_t events) {
    if (c.state == State::Working) {
        // Only a hang-up or an error is reported here: the client is gone.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
            close_conn(c);
        }
        return;
    }
    progress(c);
}

// Does what the connection's state allows now, a bounded number of steps (a client that sends
// many requests at once is served in turns with the others); false once it is closed.
bool Loop::progress(Conn &c) {
    for (int step = 0;; ++step) {
        if (step == 64) {
            again.push_back(c.id);
            break;
        }
        if (c.state == State::Handshake) {
            if (!handshake(c)) {
                return false;
            }
            if (c.state == State::Handshake) {
                break;
            }
        }
        if (c.out_pos < c.out.size()) {
            if (!flush(c)) {
                return false;
            }
            if (c.out_pos < c.out.size() && c.state == State::Writing) {
                break;
            }
        }
        if (c.state == State::Writing) {
            if (c.out_pos < c.out.size()) {
                break;
            }
            if (!finish_answer(c)) {
                return false;
            }
            continue;
        }
        if (c.state == State::Working) {
            break;
        }
        // Idle, Header, Body or Lingering.
        if (!read_more(c)) {
            return false;
        }
        if (c.state != State::Writing) {
            break; // nothing more to read now, or a request with a worker
        }
    }
    update_events(c);
    return true;
}

bool Loop::handshake(Conn &c) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
        c.tls_resumed = SSL_session_reused(c.ssl) ? 1 : 0;
        c.state = State::Idle;
        return true;
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.handshake_wants_write = e == SSL_ERROR_WANT_WRITE;
        return true;
    }
    const int saved = errno;
    const int reason = ERR_GET_REASON(ERR_peek_error());
    std::string why = tls_error_text();
    if (why.empty() && saved != 0) {
        why = strerror(saved);
    }
    const std::string from = ", from " + c.addr + ":" + std::to_string(c.port);
    // Bytes that are no TLS at all get no alert from OpenSSL: refused all the same, and said.
    const char *not_tls = reason == SSL_R_HTTP_REQUEST ? "a plain HTTP request on the HTTPS port"
                          : reason == SSL_R_HTTPS_PROXY_REQUEST ? "a proxy's CONNECT request"
                          : reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL
                              ? "its first bytes are no TLS record"
                              : nullptr;
    if (c.alert_sent || c.alert_read) {
        // Told by the alert.
    } else if (not_tls != nullptr) {
        ++server.tls_refused;
        server.drop(Dropped::TlsRefused);
        log("tls not tls",
            "ospd: TLS handshake refused: not TLS (" + std::string(not_tls) + ")" + from);
    } else if (!why.empty()) {
        // A client that leaves without a word is not an error.
        log("tls failed " + why, "ospd: TLS handshake failed: " + why + from);
    }
    close_conn(c);
    return false;
}

bool Loop::read_more(Conn &c) {
    char buf[16384];
    for (;;) {
        if (c.state == State::Idle || c.state == State::Header || c.state == State::Body) {
            if (!parse(c)) {
                return false;
            }
            if (c.state != State::Idle && c.state != State::Header && c.state != State::Body &&
                c.state != State::Lingering) {
                return true;
            }
        }
        std::string why;
        const long n = recv_some(c, buf, sizeof buf, &why);
        if (n == -1) {
            return true;
        }
        if (n <= 0) {
            if (c.state == State::Header || c.state == State::Body) {
                log("closed mid-request", who(c) +
                                              " closed by the client in the middle of a request" +
                                              (n < 0 ? ": " + why : std::string()));
            }
            close_conn(c);
            return false;
        }
        if (c.state == State::Lingering) {
            c.discarded += static_cast<size_t>(n);
            if (c.discarded > kMaxLingerBytes) {
                close_conn(c);
                return false;
            }
            continue;
        }
        if (c.state == State::Idle && c.requests > 0 && !c.idle_ended) {
            // The idle time ends with the first byte; the headers' deadline starts.
            c.idle_ended = true;
            set_deadline(c, config.limits.header_timeout_ms);
        }
        c.reader.append(buf, static_cast<size_t>(n));
        set_held(c, c.reader.held());
        if (const size_t held = server.buffered.load(); held > config.limits.max_buffered_bytes) {
            server.drop(Dropped::BytesHeld);
            return refuse(c, 503,
                          "server busy: " + std::to_string(held) +
                              " bytes of requests held, more than the " +
                              std::to_string(config.limits.max_buffered_bytes) + " allowed");
        }
    }
}

// Reads what has arrived of the request; false once the connection is closed.
bool Loop::parse(Conn &c) {
    for (;;) {
        const RequestReader::Step step = c.reader.read();
        set_held(c, c.reader.held());
        switch (step) {
        case RequestReader::Step::More:
            c.state = c.reader.phase() == RequestReader::Phase::Idle     ? State::Idle
                      : c.reader.phase() == RequestReader::Phase::Header ? State::Header
                                                                         : State::Body;
            return true;
        case RequestReader::Step::Headers:
            c.state = State::Body;
            if (c.reader.wants_continue()) {
                c.out = "HTTP/1.1 100 Continue\r\n\r\n";
                c.out_pos = 0;
            }
            set_deadline(c, config.limits.body_timeout_ms);
            break;
        case RequestReader::Step::Complete:
            return dispatch(c);
        case RequestReader::Step::Refused: {
            const RequestReader::Refusal &r = c.reader.refusal();
            return refuse(c, r.status, r.why, r.keep_alive);
        }
        }
    }
}

bool Loop::dispatch(Conn &c) {
    // What follows the request stays for later: read again once the answer is out.
    ++c.requests;
    Request r = c.reader.take();
    r.remote_addr = c.addr;
    r.remote_port = c.port;
    r.connection = c.id;
    r.sequence = c.requests;
    r.tls_resumed = c.tls_resumed;
    r.received = Clock::now();
    c.state = State::Working;
    // The body is held until its answer is made, on this thread or a worker's.
    set_held(c, c.reader.held() + r.body.capacity());
    if (!config.may_block || !config.may_block(r)) {
        // Answered here: a worker's hand-off would cost more than most answers.
        Response res;
        server.call_handler(r, res);
        set_held(c, c.reader.held());
        answer(c, res, c.reader.keep_alive());
        return true;
    }
    clear_deadline(c);
    update_events(c);
    server.push_job({this, c.id, std::move(r)});
    return true;
}

bool Loop::refuse(Conn &c, int status, const std::string &why, bool keep_alive) {
    std::string what;
    if (const Request &req = c.reader.request(); !req.method.empty()) {
        what = " " + req.method + " " + req.target;
    }
    // A refusal's kind: its status, reason and request (the target's first bytes alone, so that a
    // flood of made-up targets is not many kinds without end).
    log("refused " + std::to_string(status) + " " + why + what.substr(0, 80),
        who(c) + " refused" + what + " [" + std::to_string(status) + "]: " + why);
    if (status >= 0 && static_cast<size_t>(status) < server.refused.size()) {
        server.refused[static_cast<size_t>(status)].fetch_add(1, std::memory_order_relaxed);
    }
    ++c.requests;
    Response r;
    r.status = status;
    r.body = why + "\n";
    const bool keep = keep_alive && c.reader.keep_alive();
    c.reader.drop(keep);
    set_held(c, c.reader.held());
    answer(c, r, keep);
    c.linger = !keep;
    return true;
}

void Loop::answer(Conn &c, const Response &r, bool keep_alive) {
    const Limits &l = config.limits;
    const bool keep = keep_alive && !stopping && c.requests < l.max_requests_per_connection;
    const char *reason = reason_phrase(r.status);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (*reason != '\0' ? reason : "Status") + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    head += config.headers;
    if (r.status == 405) {
        head += "Allow: POST\r\n";
    } else if (r.status == 503) {
        head += "Retry-After: 1\r\n";
    }
    if (keep) {
        head += "Connection: keep-alive\r\nKeep-Alive: timeout=" +
                std::to_string(std::max(1, l.keep_alive_ms / 1000)) +
                ", max=" + std::to_string(l.max_requests_per_connection - c.requests) + "\r\n";
    } else {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    // A 100 Continue not yet sent goes first.
    c.out.erase(0, c.out_pos);
    c.out_pos = 0;
    c.out += head;
    if (!c.reader.head()) {
        c.out += r.body;
    }
    c.close_after = !keep;
    c.linger = false;
    c.state = State::Writing;
    set_deadline(c, l.send_timeout_ms);
}

bool Loop::flush(Conn &c) {
    while (c.out_pos < c.out.size()) {
        std::string why;
        const long n = send_some(c, c.out.data() + c.out_pos, c.out.size() - c.out_pos, &why);
        if (n == -1) {
            return true;
        }
        if (n < 0) {
            if (c.state == State::Writing) {
                log("not sent " + why, who(c) + " closed: the answer could not be sent: " + why);
            }
            close_conn(c);
            return false;
        }
        c.out_pos += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out_pos = 0;
    if (c.out.capacity() > (size_t{64} << 10)) {
        c.out.shrink_to_fit();
    }
    return true;
}

// The answer is out: the next request, a lingering close, or the end.
bool Loop::finish_answer(Conn &c) {
    if (c.close_after) {
        if (!c.linger) {
            close_conn(c);
            return false;
        }
        if (c.ssl != nullptr) {
            SSL_shutdown(c.ssl);
            ERR_clear_error();
        } else {
            shutdown(c.fd, SHUT_WR);
        }
        c.state = State::Lingering;
        c.discarded = 0;
        set_deadline(c, kLingerMs);
        return true;
    }
    c.state = State::Idle;
    c.idle_ended = false;
    c.waiting_since = Clock::now();
    c.reader.trim();
    set_held(c, c.reader.held());
    set_deadline(c, config.limits.keep_alive_ms);
    return true;
}

void Loop::on_timeout(Conn &c) {
    const Limits &l = config.limits;
    switch (c.state) {
    case State::Handshake:
        server.drop(Dropped::TlsTimeout);
        log("tls timeout", "ospd: TLS handshake not done within " +
                               seconds_text(l.header_timeout_ms) + ", from " + c.addr + ":" +
                               std::to_string(c.port));
        close_conn(c);
        return;
    case State::Idle:
        if (c.requests > 0) {
            close_conn(c); // kept alive long enough
            return;
        }
        refuse(c, 408, "no request within " + seconds_text(l.header_timeout_ms));
        progress(c);
        return;
    case State::Header:
        refuse(c, 408, "the headers did not arrive within " + seconds_text(l.header_timeout_ms));
        progress(c);
        return;
    case State::Body: {
        const size_t got = c.reader.request().body.size();
        refuse(c, 408,
               "the body did not arrive within " + seconds_text(l.body_timeout_ms) + " (" +
                   std::to_string(got) + " bytes" +
                   (c.reader.chunked() ? std::string(" of a chunked body")
                                       : " of " + std::to_string(c.reader.content_length())) +
                   ")");
        progress(c);
        return;
    }
    case State::Writing:
        log("not taken",
            who(c) + " closed: the answer was not taken within " + seconds_text(l.send_timeout_ms));
        close_conn(c);
        return;
    case State::Lingering:
        close_conn(c);
        return;
    case State::Working:
        return;
    }
}

// ---- Workers --------------------------------------------------------------------------------

void Server::Impl::call_handler(const Request &req, Response &res) {
    try {
        config.handler(req, res);
    } catch (const std::exception &e) {
        res = Response();
        res.status = 500;
        res.body = std::string("cannot answer: ") + e.what() + "\n";
    }
}

void Server::Impl::push_job(Job job) {
    {
        std::lock_guard guard(jobs_mutex);
        jobs.push_back(std::move(job));
        // A worker is counted idle from its start, so two requests never wait for one.
        if (jobs.size() > idle_workers && workers.size() < config.limits.workers) {
            ++idle_workers;
            workers.emplace_back([this] { work(); });
        }
    }
    jobs_ready.notify_one();
}

void Server::Impl::work() {
    std::unique_lock guard(jobs_mutex);
    for (;;) {
        jobs_ready.wait(guard, [&] { return workers_stopping || !jobs.empty(); });
        --idle_workers;
        if (jobs.empty()) {
            return;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        guard.unlock();
        Done d{job.connection, Response()};
        call_handler(job.request, d.response);
        job.loop->deliver(std::move(d));
        guard.lock();
        ++idle_workers;
    }
}

void Server::Impl::stop_workers() {
    {
        std::lock_guard guard(jobs_mutex);
        workers_stopping = true;
    }
    jobs_ready.notify_all();
    for (std::thread &t : workers) {
        t.join();
    }
    workers.clear();
}

// ---- Server ---------------------------------------------------------------------------------

std::unique_ptr<Server> Server::start(Config config, std::string *why) {
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    Impl &i = *impl;
    Limits &l = i.config.limits;
    l.workers = std::max(1u, l.workers);
    l.max_connections = std::max(1u, l.max_connections);
    l.max_requests_per_connection = std::max(1u, l.max_requests_per_connection);
    if (i.config.tls != nullptr) {
        i.prepare_tls(i.config.tls);
        i.tls_ctx = std::shared_ptr<SSL_CTX>(i.config.tls, SSL_CTX_free);
        i.config.tls = nullptr; // tls_ctx has it
        i.tls = true;
    }
    // Every connection is a descriptor: no more of them than the process may open.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < l.max_connections + 64) {
        const unsigned fit = files.rlim_cur > 128 ? static_cast<unsigned>(files.rlim_cur - 64) : 64;
        i.log("", "ospd: " + std::to_string(l.max_connections) +
                      " connections asked for, but the process may open " +
                      std::to_string(files.rlim_cur) + " files: at most " + std::to_string(fit));
        l.max_connections = fit;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string where = i.config.listen + ":" + std::to_string(i.config.port);
    const std::string service = std::to_string(i.config.port);
    if (int rc = getaddrinfo(i.config.listen.c_str(), service.c_str(), &hints, &found); rc != 0) {
        *why = "cannot listen on " + where + ": " + gai_strerror(rc);
        return nullptr;
    }
    std::string failure = "no address";
    for (addrinfo *a = found; a != nullptr && i.listen_fd < 0; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = strerror(errno);
            continue;
        }
        // A restarted server takes its port back at once; no SO_REUSEPORT, which would let a
        // second server share a port that is taken.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, l.backlog) != 0) {
            failure = strerror(errno);
            close(fd);
            continue;
        }
        i.listen_fd = fd;
    }
    freeaddrinfo(found);
    if (i.listen_fd < 0) {
        *why = "cannot listen on " + where + ": " + failure;
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(i.listen_fd, reinterpret_cast<sockaddr *>(&bound), &len);
    address_text(bound, &i.port);

    if (l.loops == 0) {
        l.loops = std::clamp(std::thread::hardware_concurrency(), 1u, kMostLoops);
    }
    for (unsigned n = 0; n < l.loops; ++n) {
        auto loop = std::make_unique<Loop>(i, n);
        loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        loop->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (loop->epoll_fd < 0 || loop->wake_fd < 0) {
            *why = std::string("cannot make an event loop: ") + strerror(errno);
            return nullptr;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeKey;
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &e);
        loop->watch_listener();
        i.loops.push_back(std::move(loop));
    }
    // Started once all are made: a loop passes connections to the next.
    for (auto &loop : i.loops) {
        loop->thread = std::thread([raw = loop.get()] { raw->run(); });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
}

void Server::stop() {
    Impl &i = *impl_;
    if (!i.stop_asked.exchange(true)) {
        // No more connections: the kernel refuses new ones at once rather than queueing them
        // for a server that will not take them (and drops those it had queued).
        shutdown(i.listen_fd, SHUT_RD);
    }
    for (auto &loop : i.loops) {
        loop->wake();
    }
    for (auto &loop : i.loops) {
        if (loop->thread.joinable()) {
            loop->thread.join();
        }
    }
    i.stop_workers();
    // What is left was for connections closed meanwhile, or passed to a loop that had ended.
    for (auto &loop : i.loops) {
        for (Handoff &h : loop->handed) {
            close(h.fd);
        }
        loop->handed.clear();
        loop->done.clear();
    }
}

int Server::port() const {
    return impl_->port;
}

Counters Server::counters() const {
    return {impl_->accepted.load(), impl_->open.load(), impl_->most_open.load(),
            impl_->tls_refused.load(), impl_->tls_rejected.load()};
}

Totals Server::totals() const {
    const Impl &i = *impl_;
    Totals t;
    t.accepted = i.accepted_total.load(std::memory_order_relaxed);
    t.open = i.open.load(std::memory_order_relaxed);
    for (size_t n = 0; n < t.dropped.size(); ++n) {
        t.dropped[n] = i.dropped[n].load(std::memory_order_relaxed);
    }
    for (size_t n = 0; n < t.refused.size(); ++n) {
        t.refused[n] = i.refused[n].load(std::memory_order_relaxed);
    }
    for (size_t n = 0; n < t.tls_rejected.size(); ++n) {
        t.tls_rejected[n] = i.tls_rejected_by_alert[n].load(std::memory_order_relaxed);
    }
    return t;
}

bool Server::set_tls(SSL_CTX *tls) {
    Impl &i = *impl_;
    if (!i.tls) {
        SSL_CTX_free(tls);
        return false;
    }
    i.prepare_tls(tls);
    std::shared_ptr<SSL_CTX> old;
    {
        std::lock_guard guard(i.tls_mutex);
        old = std::exchange(i.tls_ctx, std::shared_ptr<SSL_CTX>(tls, SSL_CTX_free));
        i.tls_generation.fetch_add(1, std::memory_order_release);
    }
    return true; // old goes here, or with the last loop or connection that has it
}

void Server::reset_counters() {
    impl_->accepted = 0;
    impl_->tls_refused = 0;
    impl_->tls_rejected = 0;
    impl_->most_open = impl_->open.load();
}

} // namespace ospd::http
