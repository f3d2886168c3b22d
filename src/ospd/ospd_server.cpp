// ospd's OSP side: the messages of each complete request (http_server.h reads them) answered
// from the route table, usage indications kept in the store, and the counts and faults the tests
// look at. The toolkit's route table, usage record and message codecs do the work.
#include "ospd_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thread>
#include <vector>

#include "http_server.h"
#include "log_line.h"

#include "table_transport.h"
#include "usage_record.h"
#include "usage_store.h"
#include "wire.h"

namespace ospd {

namespace wire = osptk::wire;

namespace {

// A storage failure: transient, so that the client tries the next server or spools.
constexpr int kCodeStoreUnavailable = 503;
constexpr const char kStoreUnavailable[] = "store unavailable";
constexpr const char kAlreadyRecorded[] = "already recorded";

} // namespace

bool parse_fault(std::string_view word, Fault *out) {
    static constexpr std::pair<std::string_view, Fault> kWords[] = {
        {"none", Fault::None},           {"empty", Fault::EmptyBody},
        {"truncated", Fault::Truncated}, {"wrong-kind", Fault::WrongKind},
        {"huge", Fault::Huge},           {"store-error", Fault::StoreError}};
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

// The route table in use: reload() puts a new one in while messages are answered, and each use
// through -> holds the one it found until the end of its expression.
class CurrentTable {
  public:
    std::shared_ptr<const osptk::TableTransport> operator->() const { return table_.load(); }
    void store(std::shared_ptr<const osptk::TableTransport> table) {
        table_.store(std::move(table));
    }

  private:
    std::atomic<std::shared_ptr<const osptk::TableTransport>> table_;
};

} // namespace

struct Server::Impl {
    Options options;
    std::string routes_url; // file:ABSOLUTE-PATH
    // The route table answers exactly as it does for the toolkit's file: service points.
    CurrentTable table;
    std::mutex reload_mutex;
    // Before http: the workers use it until the HTTP server stops.
    std::unique_ptr<UsageStore> store;
    std::unique_ptr<http::Server> http;
    int port = 0;
    bool tls = false;

    std::atomic<int> delay_ms{0};
    std::atomic<int> fail_status{0};
    std::atomic<Fault> fault{Fault::None};

    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> in_flight{0};
    std::atomic<uint64_t> most_in_flight{0};
    std::atomic<uint64_t> most_per_connection{0};
    std::atomic<uint64_t> tls_full{0};
    std::atomic<uint64_t> tls_resumed{0};
    std::atomic<uint64_t> authorisations{0};
    std::atomic<uint64_t> usage_records{0};

    std::mutex log_mutex;

    // Every line with its time, and one line whatever it quotes.
    void log(const std::string &text) {
        if (options.log) {
            const std::string line = log_line(text);
            std::lock_guard guard(log_mutex);
            options.log(line);
        }
    }

    void handle(const http::Request &req, http::Response &res);
    std::string answer(const wire::Message &m, int *http_status, std::string *summary);
};

namespace {

bool set_up_tls(SSL_CTX &ctx, const Options &o, std::string *why) {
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
        if (int refused = table->answer(q.request, &answer); refused != 0) {
            a.status = {wire::kCodeRefused, "refused", refused};
            *summary += "refused with " + std::to_string(refused);
        } else if (answer.transaction_id = store->issue(&failed); answer.transaction_id == 0) {
            // The store logged why.
            a.status = {kCodeStoreUnavailable, kStoreUnavailable, 0};
            *summary += "not answered: store unavailable";
        } else {
            // The store's ids, so that usage is taken only for what its servers authorised.
            a.status = {wire::kCodeSuccess, "success", 0};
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
        if (fault.load() == Fault::StoreError) {
            c.status = {kCodeStoreUnavailable, kStoreUnavailable, 0};
            *summary += "not recorded: store unavailable (as told)";
            return wire::encode_usage_confirmation(c);
        }
        // Only for a transaction this store's servers authorised.
        if (!store->issued(u.transaction_id)) {
            c.status = {wire::kCodeRefused, "unknown transaction", osptk::kErrUnknownTransaction};
            *summary += "refused with " + std::to_string(osptk::kErrUnknownTransaction) +
                        ": not a transaction of this server";
            return wire::encode_usage_confirmation(c);
        }
        // The route that answered the request decides its report too.
        if (int refused = table->report_error(u); refused != 0) {
            c.status = {wire::kCodeRefused, "refused", refused};
            *summary += "refused with " + std::to_string(refused);
            return wire::encode_usage_confirmation(c);
        }
        std::string record = osptk::usage_record(u);
        record.pop_back(); // its newline
        std::string role;
        if (u.usage.role) {
            role = std::to_string(u.usage.role->state) + "," +
                   std::to_string(u.usage.role->format) + "," +
                   std::to_string(u.usage.role->vendor);
        }
        std::string failed;
        // A repeat (a spool delivering again what it could not know was stored) is a success
        // without a second record; so is another indication of a transaction and role stored.
        switch (store->store(m.ids(), u.transaction_id, role, record, &failed)) {
        case UsageStore::Outcome::Stored:
            ++usage_records;
            c.status = {wire::kCodeSuccess, "success", 0};
            *summary += "recorded";
            break;
        case UsageStore::Outcome::Repeat:
            c.status = {wire::kCodeSuccess, kAlreadyRecorded, 0};
            *summary += "a repeat, already recorded";
            break;
        case UsageStore::Outcome::SecondForRole:
            c.status = {wire::kCodeSuccess, kAlreadyRecorded, 0};
            *summary += "already recorded for its role";
            log("ospd: transaction " + std::to_string(u.transaction_id) +
                ": a second usage indication for role " + (role.empty() ? "(none)" : role) +
                ", with new message ids (message '" + m.ids().message + "', component '" +
                m.ids().component + "'): not stored, answered as already recorded");
            break;
        case UsageStore::Outcome::Failed:
            // The store logged why.
            c.status = {kCodeStoreUnavailable, kStoreUnavailable, 0};
            *summary += "not recorded: store unavailable";
            break;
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

void Server::Impl::handle(const http::Request &req, http::Response &res) {
    const auto started = std::chrono::steady_clock::now();
    ++messages;
    raise_to(most_in_flight, ++in_flight);
    raise_to(most_per_connection, req.sequence);
    // Counted at a connection's first message.
    if (req.tls_resumed >= 0 && req.sequence == 1) {
        ++(req.tls_resumed == 1 ? tls_resumed : tls_full);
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
            case Fault::StoreError:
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
    res.body = std::move(body);
    res.content_type = type;
    --in_flight;

    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    if (options.log && options.log_messages) {
        char took[32];
        snprintf(took, sizeof took, "%.1f ms", static_cast<double>(micros) / 1000.0);
        log("ospd: " + req.remote_addr + ":" + std::to_string(req.remote_port) + " connection " +
            std::to_string(req.connection) + " " + kind + " " + summary + " [" +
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
    impl->routes_url = "file:" + routes.string();
    std::shared_ptr<const osptk::RouteTable> table =
        osptk::load_route_table(impl->routes_url, &path, why);
    if (!table) {
        return nullptr;
    }
    impl->table.store(std::make_shared<const osptk::TableTransport>(std::move(table), nullptr));
    StoreOptions so;
    so.path =
        o.store.empty() ? store_path_of(path) : std::filesystem::absolute(o.store, ec).string();
    if (ec) {
        *why = o.store + ": " + ec.message();
        return nullptr;
    }
    so.synchronous = o.store_sync;
    so.keep_ids_days = o.keep_ids_days;
    so.keep_ids = o.keep_ids;
    so.busy_ms = o.store_busy_ms;
    Impl *logger = impl.get();
    impl->store = UsageStore::open(
        so, [logger](const std::string &line) { logger->log(line); }, why);
    if (!impl->store) {
        *why = "usage store " + *why;
        return nullptr;
    }

    const bool tls = !o.cert_file.empty() || !o.key_file.empty();
    http::Config config;
    if (tls) {
        if (o.cert_file.empty() || o.key_file.empty()) {
            *why = "HTTPS needs both a certificate and its key";
            return nullptr;
        }
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || !set_up_tls(*ctx, o, why)) {
            if (ctx == nullptr) {
                *why = "TLS set-up failed";
            }
            SSL_CTX_free(ctx);
            return nullptr;
        }
        config.tls = ctx;
    } else if (!o.client_ca_file.empty()) {
        *why = "a client CA needs HTTPS: a certificate and its key";
        return nullptr;
    }
    impl->tls = tls;

    Impl *raw = impl.get();
    config.listen = o.listen;
    config.port = o.port;
    http::Limits &l = config.limits;
    l.max_body_bytes = std::min(o.max_body_bytes, wire::kMaxMessageBytes);
    l.header_timeout_ms = o.header_timeout_ms;
    l.body_timeout_ms = o.body_timeout_ms;
    l.keep_alive_ms = (o.keep_alive_seconds > 0 ? o.keep_alive_seconds : 1) * 1000;
    l.max_connections = o.max_connections;
    l.workers = o.max_threads > 0 ? o.max_threads : 1;
    // Every POST is a message, whatever its path.
    config.handler = [raw](const http::Request &req, http::Response &res) {
        raw->handle(req, res);
    };
    // A usage indication waits for its commit's sync, and a delay sleeps: on a worker, so that
    // the loop's other connections go on. Every other answer is a lookup in memory. Whatever
    // holds the name is sent there (an authorisation request too, at worst).
    config.may_block = [raw](const http::Request &r) {
        return raw->delay_ms.load() > 0 || r.body.find("UsageIndication") != std::string::npos;
    };
    config.log = [raw](const std::string &line) { raw->log(line); };
    impl->http = http::Server::start(std::move(config), why);
    if (!impl->http) {
        return nullptr;
    }
    impl->port = impl->http->port();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
}

void Server::stop() {
    impl_->http->stop();
}

bool Server::reload(std::string *why) {
    Impl &i = *impl_;
    std::lock_guard guard(i.reload_mutex);
    std::string path;
    std::string reason;
    std::shared_ptr<const osptk::RouteTable> table =
        osptk::load_route_table(i.routes_url, &path, &reason);
    if (!table) {
        i.log("ospd: route table not reloaded, the old one stays: " + reason);
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    }
    i.table.store(std::make_shared<const osptk::TableTransport>(std::move(table), nullptr));
    i.log("ospd: route table reloaded from " + path);
    return true;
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

const std::string &Server::store_path() const {
    return impl_->store->path();
}

Stats Server::stats() const {
    const Impl &i = *impl_;
    Stats s;
    const http::Counters c = i.http->counters();
    s.connections = c.accepted;
    s.open_connections = c.open;
    s.most_open_connections = c.most_open;
    s.messages = i.messages.load();
    s.most_in_flight = i.most_in_flight.load();
    s.most_messages_on_a_connection = i.most_per_connection.load();
    s.tls_full_handshakes = i.tls_full.load();
    s.tls_resumed_handshakes = i.tls_resumed.load();
    s.tls_refused_handshakes = c.tls_refused;
    s.authorisations = i.authorisations.load();
    s.usage_records = i.usage_records.load();
    return s;
}

void Server::reset_stats() {
    Impl &i = *impl_;
    for (std::atomic<uint64_t> *counter :
         {&i.messages, &i.most_in_flight, &i.most_per_connection, &i.tls_full, &i.tls_resumed,
          &i.authorisations, &i.usage_records}) {
        counter->store(0);
    }
    i.http->reset_counters();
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

bool export_usage(const std::string &store_path, std::string *json_lines, std::string *why) {
    json_lines->clear();
    return export_usage(
        store_path,
        [json_lines](std::string_view line) {
            json_lines->append(line).push_back('\n');
            return true;
        },
        why);
}

} // namespace ospd
