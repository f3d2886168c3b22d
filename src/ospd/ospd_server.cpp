// ospd's server on cpp-httplib. Each connection runs on a thread of the server's own task
// queue, which is where connections are counted; the toolkit's route table, usage file, usage
// record and message codecs do the rest.
#include "ospd_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <httplib.h>
#include <limits>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thread>
#include <vector>

#include "table_transport.h"
#include "usage_ledger.h"
#include "wire.h"

namespace ospd {

namespace wire = osptk::wire;

bool parse_fault(std::string_view word, Fault *out) {
    static constexpr std::pair<std::string_view, Fault> kWords[] = {
        {"none", Fault::None},
        {"empty", Fault::EmptyBody},
        {"truncated", Fault::Truncated},
        {"wrong-kind", Fault::WrongKind},
        {"huge", Fault::Huge}};
    for (auto [w, f] : kWords) {
        if (w == word) {
            *out = f;
            return true;
        }
    }
    return false;
}

namespace {

// Raises a maximum kept in an atomic.
void raise_to(std::atomic<uint64_t> &most, uint64_t value) {
    uint64_t seen = most.load(std::memory_order_relaxed);
    while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// The connection a worker thread is serving.
struct Connection {
    uint64_t id = 0;
    uint64_t messages = 0;
    bool tls_counted = false;
};
thread_local Connection *t_connection = nullptr;

} // namespace

struct Server::Impl {
    Options options;
    // The route table answers exactly as it does for the toolkit's file: service points.
    std::shared_ptr<osptk::TableTransport> table;
    std::string usage_path;
    std::unique_ptr<httplib::Server> http;
    std::thread listener;
    int port = 0;
    bool tls = false;

    std::atomic<int> delay_ms{0};
    std::atomic<int> fail_status{0};
    std::atomic<Fault> fault{Fault::None};

    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> open_connections{0};
    std::atomic<uint64_t> most_open{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> in_flight{0};
    std::atomic<uint64_t> most_in_flight{0};
    std::atomic<uint64_t> most_per_connection{0};
    std::atomic<uint64_t> tls_full{0};
    std::atomic<uint64_t> tls_resumed{0};
    std::atomic<uint64_t> tls_refused{0};
    std::atomic<uint64_t> authorisations{0};
    std::atomic<uint64_t> usage_records{0};

    std::mutex log_mutex;

    void log(const std::string &line) {
        if (options.log) {
            std::lock_guard guard(log_mutex);
            options.log(line);
        }
    }

    void handle(const httplib::Request &req, httplib::Response &res);
    std::string answer(const wire::Message &m, int *http_status, std::string *summary);
};

namespace {

// One thread per open connection, up to the limit; a connection past it waits for a thread.
class ConnectionQueue : public httplib::TaskQueue {
  public:
    ConnectionQueue(Server::Impl &impl, unsigned max_threads)
        : impl_(impl), max_threads_(max_threads) {}

    void enqueue(std::function<void()> fn) override {
        const uint64_t open = ++impl_.open_connections;
        raise_to(impl_.most_open, open);
        const uint64_t id = ++impl_.connections;
        {
            std::lock_guard guard(mutex_);
            jobs_.push_back({id, std::move(fn)});
            // A thread is counted idle from its start, so two connections never wait for one.
            if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
                ++idle_;
                threads_.emplace_back([this] { work(); });
            }
        }
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread &t : threads_) {
            t.join();
        }
    }

  private:
    struct Job {
        uint64_t id;
        std::function<void()> fn;
    };

    void work() {
        std::unique_lock guard(mutex_);
        for (;;) {
            ready_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            guard.unlock();
            Connection c;
            c.id = job.id;
            t_connection = &c;
            job.fn();
            t_connection = nullptr;
            raise_to(impl_.most_per_connection, c.messages);
            --impl_.open_connections;
            guard.lock();
            ++idle_;
        }
    }

    Server::Impl &impl_;
    const unsigned max_threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

// Fatal alerts the server sends are handshakes it refused: a client without a certificate, or
// with one that does not chain to the client CA.
void on_tls_info(const SSL *ssl, int where, int value) {
    if ((where & SSL_CB_WRITE_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) {
        return;
    }
    auto *impl = static_cast<Server::Impl *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (impl == nullptr) {
        return;
    }
    ++impl->tls_refused;
    impl->log(std::string("ospd: TLS handshake refused: ") + SSL_alert_desc_string_long(value));
}

bool set_up_tls(SSL_CTX &ctx, const Options &o, Server::Impl *impl, std::string *why) {
    auto fail = [&](const std::string &what) {
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        *why = what + ": " + text;
        return false;
    };
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert_file.c_str()) != 1) {
        return fail(o.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        return fail(o.key_file);
    }
    if (!o.client_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, o.client_ca_file.c_str(), nullptr) != 1) {
            return fail(o.client_ca_file);
        }
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(o.client_ca_file.c_str());
        if (names != nullptr) {
            SSL_CTX_set_client_CA_list(&ctx, names);
        }
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Sessions resume only within one context, and with client certificates only once it is
    // named.
    static const unsigned char kContext[] = "ospd";
    SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
    SSL_CTX_set_app_data(&ctx, impl);
    SSL_CTX_set_info_callback(&ctx, on_tls_info);
    return true;
}

} // namespace

std::string Server::Impl::answer(const wire::Message &m, int *http_status, std::string *summary) {
    std::string why;
    switch (m.kind()) {
    case wire::Kind::AuthorisationRequest: {
        wire::AuthorisationRequest q;
        if (!m.authorisation_request(&q, &why)) {
            break;
        }
        ++authorisations;
        wire::AuthorisationResponse a;
        a.ids = m.ids();
        *summary = "called '" + q.request.called.value_or("") + "' -> ";
        osptk::Answer answer;
        std::string failed;
        // The ledger's ids, so that usage is taken only for what this server authorised.
        const std::shared_ptr<osptk::UsageLedger> ledger =
            osptk::usage_ledger_for(usage_path, &failed);
        if (!ledger) {
            a.status = {wire::kCodeServerError, "ledger not readable", OSPC_ERR_TRAN_BAD_STATE};
            *summary += "not answered: " + failed;
        } else if (int refused = table->answer(q.request, &answer); refused != 0) {
            a.status = {wire::kCodeRefused, "refused", refused};
            *summary += "refused with " + std::to_string(refused);
        } else {
            a.status = {wire::kCodeSuccess, "success", 0};
            answer.transaction_id = ledger->issue();
            a.transaction_id = answer.transaction_id;
            a.destinations.assign(answer.table_destinations.begin(),
                                  answer.table_destinations.end());
            *summary += std::to_string(a.destinations.size()) + " destination(s), transaction " +
                        std::to_string(a.transaction_id);
        }
        return wire::encode_authorisation_response(a);
    }
    case wire::Kind::UsageIndication: {
        wire::UsageIndication u;
        if (!m.usage_indication(&u, &why)) {
            break;
        }
        wire::UsageConfirmation c;
        c.ids = m.ids();
        *summary = "transaction " + std::to_string(u.transaction_id) + " -> ";
        std::string record;
        std::string failed;
        const std::shared_ptr<osptk::UsageLedger> ledger =
            osptk::usage_ledger_for(usage_path, &failed);
        if (!ledger) {
            c.status = {wire::kCodeServerError, "ledger not readable", OSPC_ERR_TRAN_BAD_STATE};
            *summary += "not recorded: " + failed;
            return wire::encode_usage_confirmation(c);
        }
        // Only for a transaction this server authorised; a repeat (a spool delivering again what
        // it could not know was stored) is a success without a second record.
        if (!ledger->issued(u.transaction_id)) {
            c.status = {wire::kCodeRefused, "unknown transaction", osptk::kErrUnknownTransaction};
            *summary += "refused with " + std::to_string(osptk::kErrUnknownTransaction) +
                        ": not a transaction of this server";
            return wire::encode_usage_confirmation(c);
        }
        if (ledger->stored(m.ids())) {
            c.status = {wire::kCodeSuccess, "success", 0};
            *summary += "a repeat, already recorded";
            return wire::encode_usage_confirmation(c);
        }
        const int result = table->record(u, &record, &failed);
        if (result == 0 && ledger->remember(m.ids(), u.transaction_id, &failed) != 0) {
            *summary += "recorded, but not in the ledger: " + failed + "; ";
        }
        if (result != 0 && failed.empty()) {
            c.status = {wire::kCodeRefused, "refused", result};
            *summary += "refused with " + std::to_string(result);
        } else if (result != 0) {
            c.status = {wire::kCodeServerError, "usage file not written", result};
            *summary += "not recorded: " + failed;
        } else {
            ++usage_records;
            c.status = {wire::kCodeSuccess, "success", 0};
            *summary += "recorded";
        }
        return wire::encode_usage_confirmation(c);
    }
    case wire::Kind::AuthorisationResponse:
    case wire::Kind::UsageConfirmation:
        why = std::string("a ") + wire::name_of(m.kind()) + " is an answer, not a request";
        break;
    }
    *http_status = 400;
    *summary = "refused: " + why;
    return why + "\n";
}

void Server::Impl::handle(const httplib::Request &req, httplib::Response &res) {
    const auto started = std::chrono::steady_clock::now();
    ++messages;
    raise_to(most_in_flight, ++in_flight);
    Connection *c = t_connection;
    if (c != nullptr) {
        ++c->messages;
        if (tls && req.ssl != nullptr && !c->tls_counted) {
            c->tls_counted = true;
            ++(SSL_session_reused(req.ssl) ? tls_resumed : tls_full);
        }
    }
    if (int delay = delay_ms.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }

    std::string kind = "?";
    std::string summary;
    int status = 200;
    std::string body;
    const char *type = "text/xml; charset=utf-8";
    std::string why;
    if (int failing = fail_status.load(); failing != 0) {
        status = failing;
        body = "failing as told\n";
        summary = "failing as told";
        type = "text/plain";
    } else if (std::unique_ptr<wire::Message> m = wire::Message::parse(req.body, &why)) {
        kind = wire::name_of(m->kind());
        body = answer(*m, &status, &summary);
        if (status != 200) {
            type = "text/plain";
        } else {
            switch (fault.load()) {
            case Fault::None:
                break;
            case Fault::EmptyBody:
                body.clear();
                summary += " (sent empty)";
                break;
            case Fault::Truncated:
                body.resize(body.size() / 2);
                summary += " (sent truncated)";
                break;
            case Fault::WrongKind:
                if (m->kind() == wire::Kind::AuthorisationRequest) {
                    body = wire::encode_usage_confirmation({m->ids(), {}});
                } else {
                    body = wire::encode_authorisation_response({m->ids(), {}, 1, {}});
                }
                summary += " (sent the wrong kind)";
                break;
            case Fault::Huge:
                body.append(size_t{4} << 20, ' ');
                summary += " (sent huge)";
                break;
            }
        }
    } else {
        status = 400;
        body = why + "\n";
        summary = "refused: " + why;
        type = "text/plain";
    }
    res.status = status;
    res.set_content(body, type);
    --in_flight;

    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    if (options.log && options.log_messages) {
        char took[32];
        snprintf(took, sizeof took, "%.1f ms", static_cast<double>(micros) / 1000.0);
        log("ospd: " + req.remote_addr + ":" + std::to_string(req.remote_port) + " connection " +
            std::to_string(c != nullptr ? c->id : 0) + " " + kind + " " + summary + " [" +
            std::to_string(status) + ", " + took + "]");
    }
}

std::unique_ptr<Server> Server::start(const Options &o, std::string *why) {
    auto impl = std::make_unique<Impl>();
    impl->options = o;
    impl->delay_ms = o.delay_ms;
    impl->fail_status = o.fail_status;
    impl->fault = o.fault;

    std::error_code ec;
    std::filesystem::path routes = std::filesystem::absolute(o.routes, ec);
    if (o.routes.empty() || ec) {
        *why = "no route table";
        return nullptr;
    }
    std::string path;
    std::shared_ptr<const osptk::RouteTable> table =
        osptk::load_route_table("file:" + routes.string(), &path, why);
    if (!table) {
        return nullptr;
    }
    impl->usage_path = osptk::usage_path_of(path);
    impl->table = std::make_shared<osptk::TableTransport>(std::move(table),
                                                          osptk::usage_file_for(impl->usage_path));

    const bool tls = !o.cert_file.empty() || !o.key_file.empty();
    if (tls) {
        if (o.cert_file.empty() || o.key_file.empty()) {
            *why = "HTTPS needs both a certificate and its key";
            return nullptr;
        }
        std::string tls_why;
        Impl *raw = impl.get();
        auto server = std::make_unique<httplib::SSLServer>(
            [&](SSL_CTX &ctx) { return set_up_tls(ctx, o, raw, &tls_why); });
        if (!server->is_valid()) {
            *why = tls_why.empty() ? "TLS set-up failed" : tls_why;
            return nullptr;
        }
        impl->http = std::move(server);
    } else if (!o.client_ca_file.empty()) {
        *why = "a client CA needs HTTPS: a certificate and its key";
        return nullptr;
    } else {
        impl->http = std::make_unique<httplib::Server>();
    }
    impl->tls = tls;

    httplib::Server &http = *impl->http;
    Impl *raw = impl.get();
    const unsigned threads = o.max_threads > 0 ? o.max_threads : 1;
    http.new_task_queue = [raw, threads] { return new ConnectionQueue(*raw, threads); };
    http.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    http.set_keep_alive_timeout(o.keep_alive_seconds > 0 ? o.keep_alive_seconds : 1);
    http.set_payload_max_length(wire::kMaxMessageBytes);
    // SO_REUSEADDR lets a restarted server take its port back at once; cpp-httplib's default
    // adds SO_REUSEPORT, which would let a second server share a port that is taken.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // An answer goes out as headers and body: without this, Nagle holds the body back until the
    // client's delayed ACK.
    http.set_tcp_nodelay(true);
    // Every POST is a message, whatever its path.
    http.Post(".*", [raw](const httplib::Request &req, httplib::Response &res) {
        raw->handle(req, res);
    });

    if (o.port == 0) {
        impl->port = http.bind_to_any_port(o.listen);
    } else {
        impl->port = http.bind_to_port(o.listen, o.port) ? o.port : -1;
    }
    if (impl->port <= 0) {
        *why = "cannot listen on " + o.listen + ":" + std::to_string(o.port);
        return nullptr;
    }
    impl->listener = std::thread([raw] { raw->http->listen_after_bind(); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
}

void Server::stop() {
    if (impl_->listener.joinable()) {
        impl_->http->stop();
        impl_->listener.join();
    }
}

int Server::port() const {
    return impl_->port;
}

bool Server::tls() const {
    return impl_->tls;
}

std::string Server::url() const {
    return std::string(impl_->tls ? "https://" : "http://") + impl_->options.listen + ":" +
           std::to_string(impl_->port) + "/osp";
}

const std::string &Server::usage_path() const {
    return impl_->usage_path;
}

Stats Server::stats() const {
    const Impl &i = *impl_;
    Stats s;
    s.connections = i.connections.load();
    s.open_connections = i.open_connections.load();
    s.most_open_connections = i.most_open.load();
    s.messages = i.messages.load();
    s.most_in_flight = i.most_in_flight.load();
    s.most_messages_on_a_connection = i.most_per_connection.load();
    s.tls_full_handshakes = i.tls_full.load();
    s.tls_resumed_handshakes = i.tls_resumed.load();
    s.tls_refused_handshakes = i.tls_refused.load();
    s.authorisations = i.authorisations.load();
    s.usage_records = i.usage_records.load();
    return s;
}

void Server::reset_stats() {
    Impl &i = *impl_;
    for (std::atomic<uint64_t> *counter :
         {&i.connections, &i.most_open, &i.messages, &i.most_in_flight, &i.most_per_connection,
          &i.tls_full, &i.tls_resumed, &i.tls_refused, &i.authorisations, &i.usage_records}) {
        counter->store(0);
    }
    i.most_open.store(i.open_connections.load());
}

void Server::set_delay_ms(int ms) {
    impl_->delay_ms = ms;
}

void Server::set_fail_status(int status) {
    impl_->fail_status = status;
}

void Server::set_fault(Fault fault) {
    impl_->fault = fault;
}

} // namespace ospd
