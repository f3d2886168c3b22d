// ospd's OSP side: the messages of each complete request (http_server.h reads them) answered
// from the route table, usage indications kept in the store, the counts and faults the tests
// look at, and GET /metrics. The toolkit's route table, usage record and message codecs do the
// work.
#include "ospd_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <thread>
#include <vector>

#include "error_names.h"
#include "http_server.h"
#include "log_line.h"
#include "log_repeats.h"
#include "metrics.h"
#include "tls_material.h"

#include "transport/table_transport.h"
#include "usage_store.h"
#include "wire/usage_record.h"
#include "wire/wire.h"

namespace ospd {

namespace wire = osptk::wire;

namespace {

// A storage failure: transient, so that the client tries the next server or spools.
constexpr int kCodeStoreUnavailable = 503;
constexpr const char kStoreUnavailable[] = "store unavailable";
constexpr const char kAlreadyRecorded[] = "already recorded";
constexpr const char kConflictingRecord[] = "conflicting record";

// The roles of the toolkit's enums (platform/osptk.h): the states, its one format and vendor.
constexpr const char kKnownRoles[] =
    "ospd takes states 0 to 3 (start, interim, redirect, stop), format 0 (osp) and vendor 7 "
    "(qorix)";
bool known_role(const osptk::RoleInfo &r) {
    return r.state >= OSPC_RSTATE_START && r.state <= OSPC_RSTATE_STOP &&
           r.format == OSPC_RFORMAT_OSP && r.vendor == OSPC_RVENDOR_QORIX;
}

// The lines per message said of one kind in LogRepeats' window before they are counted instead.
constexpr unsigned kMessageLinesAtOnce = 10;

// The one path a GET is answered on.
constexpr const char kMetricsPath[] = "/metrics";

// The largest body read on an event loop; a larger one goes to a worker. The reader is linear in
// its input, at about 40 MiB/s on the shapes that cost it most per byte (bench_wire's
// BM_read_hostile: tens of thousands of attributes or namespace declarations), so a body read on
// a loop holds its other connections at most about 2 ms; a whole 1 MiB one would hold them some
// 25 ms. A client's message is a few KiB.
constexpr size_t kMostBytesOnLoop = size_t{64} << 10;

// What /metrics counts messages by: their kind (the last for a body that is no message, or
// was not read: --fail-status), and the outcome of their answer.
enum Kind : unsigned {
    // The order matters. The two requests come first because metrics() tests k <= kUsageIndication
    // to pick the kinds shown even at zero, and kKinds, last, sizes the arrays indexed by these
    // values.
    kAuthorisationRequest,
    kUsageIndication,
    kAuthorisationResponse,
    kUsageConfirmation,
    kNoMessage,
    kKinds
};
// Indexed by Kind, so a kind added or moved above needs the same change here, or /metrics labels
// its counts wrongly.
constexpr const char *kKindNames[kKinds] = {"authorisation_request", "usage_indication",
                                            "authorisation_response", "usage_confirmation",
                                            "unknown"};

// From the codec's kinds to the dense indexes used here. There is no default case, so a value
// outside the four falls through to kNoMessage and still lands inside the arrays.
Kind kind_of(wire::Kind k) {
    switch (k) {
    case wire::Kind::AuthorisationRequest:
        return kAuthorisationRequest;
    case wire::Kind::UsageIndication:
        return kUsageIndication;
    case wire::Kind::AuthorisationResponse:
        return kAuthorisationResponse;
    case wire::Kind::UsageConfirmation:
        return kUsageConfirmation;
    }
    return kNoMessage;
}

enum Outcome : unsigned { kAnswered, kRefused, kError, kOutcomes };
constexpr const char *kOutcomeNames[kOutcomes] = {"answered", "refused", "error"};
// With 5 kinds and 3 outcomes this makes 9000 counters of 8 bytes, about 72 kB for each server. In
// return a count is a plain array index, with no map to lock.
constexpr size_t kStatuses = 600; // a status past them is counted as 0

// What SIGHUP reloads, and how that went.
enum Reloaded : unsigned { kRoutes, kTls, kReloadables };
constexpr const char *kReloadedNames[kReloadables] = {"routes", "tls"};

} // namespace

// The match is exact, case included. On an unknown word *out keeps the value it had, so a caller
// has to look at the result before using it.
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
    // A failed exchange puts the current value into seen, so the test is made afresh each time
    // round. Raising 3 to 5 while another thread stores 7 gives seen = 7, and the loop ends with 7
    // kept. Relaxed order is enough because no other data is published through the maximum.
    while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// The route table in use, and those of the reloads before it, each with the first sequence
// number (UsageStore::sequence_of) issued under it: an authorisation answers from the table its
// transaction's sequence falls in, and its usage indication meets that table again, so that a
// reload never turns the report of a call authorised before it into a refusal. reload() adds a
// table while messages are answered; what an answer reads of a table (destinations are views
// into it) stays valid only while the answer holds the table it got.
class Tables {
  public:
    using Table = std::shared_ptr<const osptk::TableTransport>;
    // Reloads remembered; a transaction issued before the oldest of them meets the oldest.
    static constexpr size_t kKept = 16;

    Table newest() const {
        std::lock_guard guard(mutex_);
        return history_.back().table;
    }
    // The table in force when sequence was issued.
    Table of(uint32_t sequence) const {
        std::lock_guard guard(mutex_);
        for (auto e = history_.rbegin(); e != history_.rend(); ++e) {
            if (e->first <= sequence) {
                return e->table;
            }
        }
        return history_.front().table;
    }
    void start(Table table) {
        std::lock_guard guard(mutex_);
        history_.assign(1, {0, std::move(table)});
    }
    // One reload's table, in force from sequence number first on; called under the reload's
    // lock, before any number from first on is issued.
    void add(uint32_t first, Table table) {
        Table gone; // freed outside the lock
        std::lock_guard guard(mutex_);
        if (history_.size() == kKept) {
            gone = std::move(history_.front().table);
            history_.erase(history_.begin());
            history_.front().first = 0;
        }
        history_.push_back({first, std::move(table)});
    }

  private:
    struct Entry {
        uint32_t first;
        Table table;
    };
    // A lock held only to copy a pointer: as short as the atomic shared pointer's own.
    mutable std::mutex mutex_;
    std::vector<Entry> history_; // oldest first, never empty once started
};

} // namespace

struct Server::Impl {
    Options options;
    std::string routes_url; // file:ABSOLUTE-PATH
    // The route table answers exactly as it does for the toolkit's file: service points.
    Tables tables;
    std::mutex reload_mutex;
    // Before http: the workers use it until the HTTP server stops.
    std::unique_ptr<UsageStore> store;
    std::unique_ptr<http::Server> http;
    int port = 0;
    bool tls = false;
    Served served; // under reload_mutex once serving: what a reload must not make worse

    // The three test settings, changeable while messages are answered. A message reads them as it
    // goes, so a change may reach one that has already begun.
    std::atomic<int> delay_ms{0};
    std::atomic<int> fail_status{0};
    std::atomic<Fault> fault{Fault::None};

    // The figures stats() returns. reset_stats() zeroes them all but in_flight, which has to match
    // the messages really under way.
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> in_flight{0};
    std::atomic<uint64_t> most_in_flight{0};
    std::atomic<uint64_t> most_per_connection{0};
    std::atomic<uint64_t> tls_full{0};
    std::atomic<uint64_t> tls_resumed{0};
    std::atomic<uint64_t> authorisations{0};
    std::atomic<uint64_t> usage_records{0};

    // For /metrics, never reset: messages by kind, outcome and status, the time to their answer
    // by kind, indications answered as a storage failure by --fault store-error, and reloads
    // ([what][0] done, [what][1] failed).
    std::array<std::array<std::array<std::atomic<uint64_t>, kStatuses>, kOutcomes>, kKinds>
        counted{};
    std::array<metrics::Histogram, kKinds> answer_time;
    std::atomic<uint64_t> told_store_errors{0};
    std::array<std::array<std::atomic<uint64_t>, 2>, kReloadables> reloads{};

    std::mutex log_mutex;
    // Every line with its time when it is said, and one line whatever it quotes.
    LogRepeats repeats{[this](const std::string &text) {
        const std::string line = log_line(text);
        std::lock_guard guard(log_mutex);
        options.log(line);
    }};
    // Says what repeats holds back once its window is over, until the server stops.
    std::mutex ticker_mutex;
    std::condition_variable ticker_wake;
    bool ticker_stopping = false; // under ticker_mutex
    std::thread ticker;

    void log(const std::string &text) { log("", text); }
    // kind: what the line is about, so that its repeats collapse (LogRepeats).
    void log(std::string_view kind, const std::string &text, unsigned burst = 1) {
        if (options.log) {
            repeats.log(kind, text, burst);
        }
    }
    void start_ticker();
    void stop_ticker();
    // The certificate served, when it has expired, is not valid yet or expires soon: one line.
    void warn_about_certificate(const std::string &what);

    void handle(const http::Request &req, http::Response &res);
    // from: " (from ADDR:PORT connection N)", for the lines about the message.
    std::string answer(const wire::Message &m, const std::string &from, int *http_status,
                       int *osp_status, std::string *summary);
    void count(Kind kind, int http_status, int osp_status,
               std::chrono::steady_clock::duration took);
    void metrics(http::Response &res);
    void reloaded(Reloaded what, bool done) {
        reloads[what][done ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
    }
};

namespace {

// OpenSSL fills some caches of a certificate (its extensions, the canonical form of its names)
// the first time a handshake needs them, and two handshakes on two loops may get there at once.
// Filled here, before any loop has the context, they are only read afterwards.
void fill_certificate_caches(SSL_CTX &ctx) {
    // A null is expected here: the context may have no certificate, and an object of the store
    // that is a revocation list yields no X509.
    auto fill = [](X509 *x) {
        if (x != nullptr) {
            // Purpose -1 checks no purpose at all; the call is made for its side effect of parsing
            // and caching the extensions. The two name hashes below are likewise computed only for
            // the canonical form they leave behind, and their results are dropped.
            X509_check_purpose(x, -1, 0);
            X509_NAME_hash(X509_get_subject_name(x));
            X509_NAME_hash(X509_get_issuer_name(x));
        }
    };
    fill(SSL_CTX_get0_certificate(&ctx));
    STACK_OF(X509) *chain = nullptr;
    if (SSL_CTX_get0_chain_certs(&ctx, &chain) == 1 && chain != nullptr) {
        for (int n = 0; n < sk_X509_num(chain); ++n) {
            fill(sk_X509_value(chain, n));
        }
    }
    // The store holds the client CAs, so this must run after they are loaded. Certificates added
    // later would not have their caches filled.
    if (X509_STORE *store = SSL_CTX_get_cert_store(&ctx); store != nullptr) {
        STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
        for (int n = 0; n < sk_X509_OBJECT_num(objects); ++n) {
            fill(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, n)));
        }
    }
    // Whatever the calls above left in this thread's error queue would otherwise be taken for the
    // cause of some later failure.
    ERR_clear_error();
}

// Fills a fresh context from the files named in the options, for start() and reload_tls() alike,
// so both end with the same rules. On failure *why reads "FILE: reason" and the context is left
// half filled; it stays the caller's, who has to free it.
bool set_up_tls(SSL_CTX &ctx, const Options &o, std::string *why) {
    auto fail = [&](const std::string &what) {
        char text[256] = "";
        // Takes the earliest error in the queue, which is nearest to the cause. Those that
        // followed from it are cleared.
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        *why = what + ": " + text;
        return false;
    };
    ERR_clear_error(); // so that a reason is this set-up's
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert_file.c_str()) != 1) {
        return fail(o.cert_file);
    }
    // The certificate is loaded first because the key is checked against it. A pair caught half
    // replaced on disk fails here, at set-up, and not later at every handshake.
    if (SSL_CTX_use_PrivateKey_file(&ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        return fail(o.key_file);
    }
    if (!o.client_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, o.client_ca_file.c_str(), nullptr) != 1) {
            return fail(o.client_ca_file);
        }
        // These names are only the hint sent to clients about which issuers are accepted; the
        // verification itself uses the locations loaded above. The context takes ownership of the
        // list, so it is not freed here.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(o.client_ca_file.c_str());
        if (names != nullptr) {
            SSL_CTX_set_client_CA_list(&ctx, names);
        }
        // VERIFY_PEER alone would let a client that sends no certificate finish its handshake. The
        // second flag makes the certificate compulsory.
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // Sessions resume only within one context, and with client certificates only once it is
    // named.
    static const unsigned char kContext[] = "ospd";
    SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
    fill_certificate_caches(ctx);
    return true;
}

} // namespace

// *osp_status gets the status code of the OSP answer made, if one is.
std::string Server::Impl::answer(const wire::Message &m, const std::string &from, int *http_status,
                                 int *osp_status, std::string *summary) {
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
        a.store = store->identity();
        *summary = "called '" + q.request.called.value_or("") + "' -> ";
        // Held to the end of this answer: its destinations point into it.
        Tables::Table routes = tables.newest();
        osptk::Answer answer;
        std::string failed;
        int refused = routes->answer(q.request, &answer);
        if (refused == 0) {
            answer.transaction_id = store->issue(&failed);
            // A reload between the two: the table the id falls in answers.
            if (answer.transaction_id != 0) {
                if (Tables::Table in_force =
                        tables.of(UsageStore::sequence_of(answer.transaction_id));
                    in_force != routes) {
                    routes = std::move(in_force);
                    const OSPTUINT64 id = answer.transaction_id;
                    answer = osptk::Answer();
                    refused = routes->answer(q.request, &answer);
                    answer.transaction_id = id;
                }
            }
        }
        if (refused != 0) {
            a.status = {wire::kCodeRefused, "refused", refused};
            *summary += "refused with " + zelkor::error_words(refused);
        } else if (answer.transaction_id == 0) {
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
        *osp_status = a.status.code;
        return wire::encode_authorisation_response(a);
    }
    case wire::Kind::UsageIndication: {
        wire::UsageIndication u;
        if (!m.usage_indication(&u, &why)) {
            break;
        }
        wire::UsageConfirmation c;
        c.ids = m.ids();
        c.store = store->identity();
        auto confirm = [osp_status](const wire::UsageConfirmation &made) {
            *osp_status = made.status.code;
            return wire::encode_usage_confirmation(made);
        };
        *summary = "transaction " + std::to_string(u.transaction_id) + " -> ";
        if (fault.load() == Fault::StoreError) {
            c.status = {kCodeStoreUnavailable, kStoreUnavailable, 0};
            *summary += "not recorded: store unavailable (as told)";
            told_store_errors.fetch_add(1, std::memory_order_relaxed);
            return confirm(c);
        }
        // The roles the toolkit sends, and no others, so that a transaction has a bounded
        // number of records: another is no indication ospd can ever take.
        if (u.usage.role && !known_role(*u.usage.role)) {
            why = "usage indication of transaction " + std::to_string(u.transaction_id) +
                  " with role " + std::to_string(u.usage.role->state) + "," +
                  std::to_string(u.usage.role->format) + "," +
                  std::to_string(u.usage.role->vendor) + ": " + kKnownRoles + "; not stored";
            log("unknown role", "ospd: " + why + from, kMessageLinesAtOnce);
            break;
        }
        // Only for a transaction this store's servers authorised.
        if (!store->issued(u.transaction_id)) {
            c.status = {wire::kCodeRefused, "unknown transaction", osptk::kErrUnknownTransaction};
            *summary += "refused with " + zelkor::error_words(osptk::kErrUnknownTransaction) +
                        ": not a transaction of this server";
            return confirm(c);
        }
        // The route that answered the request decides its report too, in the table the request
        // was answered from.
        if (int refused = tables.of(UsageStore::sequence_of(u.transaction_id))->report_error(u);
            refused != 0) {
            c.status = {wire::kCodeRefused, "refused", refused};
            *summary += "refused with " + zelkor::error_words(refused);
            return confirm(c);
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
        bool kept = false;
        // A repeat (a spool delivering again what it could not know was stored) is a success
        // without a second record; so is a report made again of the same call. Another record
        // for a transaction and role stored is refused, and kept apart for the operator.
        switch (store->store(m.ids(), u.transaction_id, role, record, &failed, &kept)) {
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
            log("second for role",
                "ospd: transaction " + std::to_string(u.transaction_id) +
                    ": a second usage indication for role " + (role.empty() ? "(none)" : role) +
                    ", with new message ids (message '" + m.ids().message + "', component '" +
                    m.ids().component + "'): not stored, answered as already recorded" + from,
                kMessageLinesAtOnce);
            break;
        case UsageStore::Outcome::Conflict:
            c.status = {wire::kCodeRefused, kConflictingRecord, osptk::kErrConflictingRecord};
            *summary += "refused with " + zelkor::error_words(osptk::kErrConflictingRecord) +
                        ": a conflicting record";
            log(kept ? "conflict kept" : "conflict not kept",
                "ospd: transaction " + std::to_string(u.transaction_id) +
                    ": a usage indication for role " + (role.empty() ? "(none)" : role) +
                    " with another record than the one stored (message '" + m.ids().message +
                    "', component '" + m.ids().component + "'): not stored, " +
                    (kept ? "kept in the table conflicts"
                          : "not kept (" + std::to_string(UsageStore::kConflictsKept) +
                                " kept for this transaction and role already)") +
                    ", answered as a conflicting record" + from,
                kMessageLinesAtOnce);
            break;
        case UsageStore::Outcome::Failed:
            // The store logged why.
            c.status = {kCodeStoreUnavailable, kStoreUnavailable, 0};
            *summary += "not recorded: store unavailable";
            break;
        }
        return confirm(c);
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
    Kind counted_kind = kNoMessage;
    int osp_status = 0;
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
        counted_kind = kind_of(m->kind());
        body = answer(*m,
                      " (from " + req.remote_addr + ":" + std::to_string(req.remote_port) +
                          " connection " + std::to_string(req.connection) + ")",
                      &status, &osp_status, &summary);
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

    const auto now = std::chrono::steady_clock::now();
    // From the request's last byte: a worker's queue is part of the wait.
    count(counted_kind, status, osp_status,
          now - (req.received != std::chrono::steady_clock::time_point() ? req.received : started));
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now - started).count();
    if (options.log && options.log_messages) {
        char took[32];
        snprintf(took, sizeof took, "%.1f ms", static_cast<double>(micros) / 1000.0);
        // Under load, the first few of each kind of answer in a window, then their count.
        log("message " + kind + " " + summary + " " + std::to_string(status),
            "ospd: " + req.remote_addr + ":" + std::to_string(req.remote_port) + " connection " +
                std::to_string(req.connection) + " " + kind + " " + summary + " [" +
                std::to_string(status) + ", " + took + "]",
            kMessageLinesAtOnce);
    }
}

void Server::Impl::count(Kind kind, int http_status, int osp_status,
                         std::chrono::steady_clock::duration took) {
    // An OSP answer counts by its own status; an answer that is none by the HTTP status.
    int status = http_status;
    Outcome outcome = kError;
    // An osp_status of 0 means that no OSP answer was made. HTTP 200 with OSP 503 counts as an
    // error with status 503, HTTP 200 with OSP 404 as refused with 404, and HTTP 400 with no OSP
    // answer as an error with 400.
    if (http_status == 200 && osp_status != 0) {
        status = osp_status;
        outcome = osp_status == wire::kCodeSuccess        ? kAnswered
                  : osp_status >= 400 && osp_status < 500 ? kRefused
                                                          : kError;
    }
    // Keeps the index inside the array whatever status was set: 599 has its own slot, while 600,
    // 700 or a negative number goes to slot 0.
    const size_t slot =
        status > 0 && static_cast<size_t>(status) < kStatuses ? static_cast<size_t>(status) : 0;
    // The counter and the histogram are updated one after the other without a lock, so a scrape in
    // between may see a message in one and not yet in the other.
    counted[kind][outcome][slot].fetch_add(1, std::memory_order_relaxed);
    answer_time[kind].observe(took);
}

// Prometheus's text format, for a scrape: every family with its HELP and TYPE, the counters
// since the start.
void Server::Impl::metrics(http::Response &res) {
    metrics::Writer w;
    w.family("ospd_messages_total", "counter",
             "OSP messages answered, by kind, outcome (answered, refused, error) and status: the "
             "OSP status of the answer, or the HTTP status of one that is no OSP message");
    for (unsigned k = 0; k < kKinds; ++k) {
        for (unsigned o = 0; o < kOutcomes; ++o) {
            for (size_t st = 0; st < kStatuses; ++st) {
                const uint64_t n = counted[k][o][st].load(std::memory_order_relaxed);
                // The two requests answered are there from the start, at 0.
                const bool always = k <= kUsageIndication && o == kAnswered && st == 200;
                if (n != 0 || always) {
                    const std::string status = std::to_string(st);
                    w.sample("ospd_messages_total",
                             {{"kind", kKindNames[k]},
                              {"outcome", kOutcomeNames[o]},
                              {"status", status}},
                             n);
                }
            }
        }
    }
    w.family("ospd_messages_in_flight", "gauge", "OSP messages being answered now");
    w.sample("ospd_messages_in_flight", {}, in_flight.load(std::memory_order_relaxed));
    w.family("ospd_answer_duration_seconds", "histogram",
             "Time from an OSP message's last byte read to its answer made, by kind");
    for (unsigned k = 0; k < kKinds; ++k) {
        if (k <= kUsageIndication || answer_time[k].count() != 0) {
            answer_time[k].write(w, "ospd_answer_duration_seconds", {"kind", kKindNames[k]});
        }
    }

    const http::Totals t = http->totals();
    w.family("ospd_connections_open", "gauge", "Connections open now");
    w.sample("ospd_connections_open", {}, t.open);
    w.family("ospd_connections_accepted_total", "counter", "Connections accepted");
    w.sample("ospd_connections_accepted_total", {}, t.accepted);
    w.family(
        "ospd_connections_refused_total", "counter",
        "Connections refused or closed by the server, by reason: too_many (at the cap, "
        "every one busy), bytes_held (more request bytes held than allowed), tls_refused (a "
        "handshake ospd refused: no client certificate, one of another CA, no protocol or "
        "cipher in common, not TLS), tls_timeout (a handshake not done in time), made_room (closed "
        "at the cap for a new one)");
    for (size_t d = 0; d < t.dropped.size(); ++d) {
        w.sample("ospd_connections_refused_total",
                 {{"reason", http::dropped_name(static_cast<http::Dropped>(d))}}, t.dropped[d]);
    }
    w.family("ospd_tls_rejected_by_client_total", "counter",
             "TLS handshakes the client ended with a fatal alert, by the alert: mostly a client "
             "that does not take ospd's certificate (certificate_expired, unknown_ca, "
             "bad_certificate, ...); those ospd refused are tls_refused of "
             "ospd_connections_refused_total");
    static constexpr int kCertificateAlerts[] = {SSL3_AD_BAD_CERTIFICATE,
                                                 SSL3_AD_CERTIFICATE_EXPIRED,
                                                 SSL3_AD_CERTIFICATE_UNKNOWN, TLS1_AD_UNKNOWN_CA};
    for (size_t alert = 0; alert < t.tls_rejected.size(); ++alert) {
        if (t.tls_rejected[alert] != 0 ||
            std::find(std::begin(kCertificateAlerts), std::end(kCertificateAlerts), alert) !=
                std::end(kCertificateAlerts)) {
            w.sample("ospd_tls_rejected_by_client_total",
                     {{"alert", http::alert_label(static_cast<int>(alert))}},
                     t.tls_rejected[alert]);
        }
    }
    w.family("ospd_http_requests_refused_total", "counter",
             "HTTP requests refused before they reached the OSP side, by status");
    static constexpr int kRefusals[] = {400, 404, 405, 408, 411, 413, 414, 417, 431, 501, 503, 505};
    for (size_t st = 0; st < t.refused.size(); ++st) {
        if (t.refused[st] != 0 ||
            std::find(std::begin(kRefusals), std::end(kRefusals), st) != std::end(kRefusals)) {
            w.sample("ospd_http_requests_refused_total", {{"status", std::to_string(st)}},
                     t.refused[st]);
        }
    }

    const UsageStore::Figures f = store->figures();
    w.family("ospd_store_records", "gauge",
             "Usage records in the store, of every server that shares it");
    if (f.read) {
        w.sample("ospd_store_records", {}, static_cast<uint64_t>(f.records));
    }
    w.family("ospd_store_file_bytes", "gauge",
             "Bytes of the store's files: the database and its write-ahead log");
    if (f.database_bytes >= 0) {
        w.sample("ospd_store_file_bytes", {{"file", "database"}},
                 static_cast<uint64_t>(f.database_bytes));
    }
    if (f.wal_bytes >= 0) {
        w.sample("ospd_store_file_bytes", {{"file", "wal"}}, static_cast<uint64_t>(f.wal_bytes));
    }
    w.family("ospd_store_errors_total", "counter",
             "Storage failures, by operation: store (an indication not stored; --fault "
             "store-error's too), issue (an authorisation without a transaction id), reserve and "
             "prune (the store's housekeeping), read (the store's size, for this page)");
    const auto errors = store->errors();
    for (size_t op = 0; op < errors.size(); ++op) {
        const auto operation = static_cast<UsageStore::Operation>(op);
        uint64_t n = errors[op];
        if (operation == UsageStore::Operation::Store) {
            n += told_store_errors.load(std::memory_order_relaxed);
        }
        w.sample("ospd_store_errors_total", {{"operation", UsageStore::operation_name(operation)}},
                 n);
    }
    w.family("ospd_reloads_total", "counter",
             "Reloads on SIGHUP, by what (routes, tls) and result (done, failed: the old kept)");
    for (unsigned what = 0; what < kReloadables; ++what) {
        for (unsigned r = 0; r < 2; ++r) {
            w.sample("ospd_reloads_total",
                     {{"what", kReloadedNames[what]}, {"result", r == 0 ? "done" : "failed"}},
                     reloads[what][r].load(std::memory_order_relaxed));
        }
    }
    res.status = 200;
    res.content_type = metrics::kContentType;
    res.body = w.text();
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
    impl->tables.start(std::make_shared<const osptk::TableTransport>(std::move(table), nullptr));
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
    so.new_store = o.new_store;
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
        impl->served = served_by(*ctx, o.client_ca_file);
        // Served all the same (the operator may be about to replace it), but said.
        impl->warn_about_certificate(o.cert_file);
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
    // Every POST is a message, whatever its path; the one GET answered is /metrics.
    config.handler = [raw](const http::Request &req, http::Response &res) {
        if (req.method == "GET") {
            raw->metrics(res);
        } else {
            raw->handle(req, res);
        }
    };
    config.get_path = kMetricsPath;
    // A client tells whose store refused a message (400, 413), which no OSP answer carries then.
    config.headers = std::string(wire::kStoreHeader) + ": " + impl->store->identity() + "\r\n";
    // A usage indication waits for its commit's sync, and a delay sleeps: on a worker, so that
    // the loop's other connections go on. So does /metrics, which counts the store's records,
    // and a body past kMostBytesOnLoop, whose reading alone would hold the loop. Every other
    // answer is a lookup in memory. Whatever holds the name is sent there (an authorisation
    // request too, at worst).
    config.may_block = [raw](const http::Request &r) {
        return raw->delay_ms.load() > 0 || r.method == "GET" || r.body.size() > kMostBytesOnLoop ||
               r.body.find("UsageIndication") != std::string::npos;
    };
    config.log = [raw](std::string_view kind, const std::string &line) { raw->log(kind, line); };
    impl->http = http::Server::start(std::move(config), why);
    if (!impl->http) {
        impl->repeats.flush(LogRepeats::Clock::now());
        return nullptr;
    }
    impl->start_ticker();
    impl->port = impl->http->port();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    // The HTTP server has to stop before the members go. Those declared after it, such as the log
    // mutex, are destroyed earlier than it is, and its threads use them. This runs even after an
    // explicit stop(), so http::Server::stop() has to bear a second call.
    stop();
}

void Server::stop() {
    impl_->http->stop();
    // What was held back is said before the server's last line.
    impl_->stop_ticker();
    impl_->repeats.flush(LogRepeats::Clock::now());
}

void Server::Impl::start_ticker() {
    if (!options.log) {
        return;
    }
    ticker = std::thread([this] {
        std::unique_lock guard(ticker_mutex);
        while (!ticker_wake.wait_for(guard, std::chrono::seconds(1),
                                     [this] { return ticker_stopping; })) {
            guard.unlock();
            repeats.tick(LogRepeats::Clock::now());
            guard.lock();
        }
    });
}

void Server::Impl::stop_ticker() {
    {
        std::lock_guard guard(ticker_mutex);
        ticker_stopping = true;
    }
    ticker_wake.notify_all();
    if (ticker.joinable()) {
        ticker.join();
    }
}

void Server::Impl::warn_about_certificate(const std::string &what) {
    if (!served.leaf) {
        return;
    }
    if (const std::string problem = certificate_warning(*served.leaf); !problem.empty()) {
        log("ospd: " + what + ": " + problem);
    }
}

bool Server::reload(std::string *why) {
    Impl &i = *impl_;
    std::lock_guard guard(i.reload_mutex);
    std::string path;
    std::string reason;
    std::shared_ptr<const osptk::RouteTable> table =
        osptk::load_route_table(i.routes_url, &path, &reason);
    if (!table) {
        i.reloaded(kRoutes, false);
        i.log("ospd: route table not reloaded, the old one stays: " + reason);
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    }
    auto made = std::make_shared<const osptk::TableTransport>(std::move(table), nullptr);
    // Transactions issued from now on are answered, and their reports judged, by the new table;
    // those issued before keep the table they were answered from.
    if (!i.store->fence([&](uint32_t first) { i.tables.add(first, std::move(made)); }, &reason)) {
        i.reloaded(kRoutes, false);
        i.log("ospd: route table not reloaded, the old one stays: " + path +
              ": usage store: " + reason);
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    }
    i.reloaded(kRoutes, true);
    i.log("ospd: route table reloaded from " + path);
    return true;
}

bool Server::reload_tls(std::string *why) {
    Impl &i = *impl_;
    if (!i.tls) {
        return true;
    }
    std::lock_guard guard(i.reload_mutex);
    std::string reason;
    Served next;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        reason = std::string("no TLS context: ") + text;
    } else if (!set_up_tls(*ctx, i.options, &reason)) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    } else if (std::string problem =
                   replacement_problem(i.served, next = served_by(*ctx, i.options.client_ca_file));
               !problem.empty()) {
        // Loaded, but every client would refuse it.
        reason = i.options.cert_file + ": " + problem;
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    if (ctx == nullptr) {
        i.reloaded(kTls, false);
        i.log("ospd: TLS material not reloaded, the old stays: " + reason);
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    }
    // Sessions of the old context resume only with it: a new handshake is a full one, and
    // meets the new certificate and client CA.
    i.served = std::move(next);
    i.http->set_tls(ctx);
    i.reloaded(kTls, true);
    const Options &o = i.options;
    i.log("ospd: TLS material reloaded: certificate " + o.cert_file + ", key " + o.key_file +
          (o.client_ca_file.empty() ? std::string() : ", client CA " + o.client_ca_file));
    i.warn_about_certificate(o.cert_file);
    return true;
}

int Server::port() const {
    return impl_->port;
}

bool Server::tls() const {
    return impl_->tls;
}

std::string Server::url() const {
    // The host is the listen option as given, the port the one really in use. The path is only a
    // convention, as a POST is answered whatever its path.
    return std::string(impl_->tls ? "https://" : "http://") + impl_->options.listen + ":" +
           std::to_string(impl_->port) + "/osp";
}

const std::string &Server::store_path() const {
    return impl_->store->path();
}

const std::string &Server::store_identity() const {
    return impl_->store->identity();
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
    s.tls_rejected_handshakes = c.tls_rejected;
    s.authorisations = i.authorisations.load();
    s.usage_records = i.usage_records.load();
    return s;
}

void Server::reset_stats() {
    Impl &i = *impl_;
    // in_flight is left out on purpose: set to 0 with a message under way, it would wrap below
    // zero when that message ends. The counters kept for /metrics are not here either, since a
    // Prometheus counter is expected to grow from the start of the process.
    for (std::atomic<uint64_t> *counter :
         {&i.messages, &i.most_in_flight, &i.most_per_connection, &i.tls_full, &i.tls_resumed,
          &i.authorisations, &i.usage_records}) {
        counter->store(0);
    }
    i.http->reset_counters();
}

// Read at the start of each message, so one already past that point is not slowed. While the delay
// is above 0, may_block sends every request to a worker.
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
    // Emptied first, so the result never follows on from earlier contents. If the export fails
    // partway, the lines already delivered stay in it, so the return value has to be checked.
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
