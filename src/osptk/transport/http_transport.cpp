// The HTTP transport: the pool of libcurl handles, their settings, and the failures sorted into
// the toolkit's numbers.
#include "transport/http_transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <curl/curl.h>
#include <new>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <strings.h>

#include "comm_errors.h"
#include "openssl_ptr.h"
#include "scope_exit.h"
#include "wire/ids.h"
#include "wire/wire.h"

namespace osptk {

namespace {

// libcurl's global set-up, once it succeeded; a failed one (out of memory) is tried again by
// the next provider.
std::mutex g_curl_mutex;
bool g_curl_ready = false;

bool curl_ready() {
    std::lock_guard guard(g_curl_mutex);
    if (!g_curl_ready) {
        g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    return g_curl_ready;
}

// The sweep of idle connections runs at most this often.
constexpr auto kSweepInterval = std::chrono::seconds(1);

// The transports made so far: each has its own number, which no later one takes.
std::atomic<std::uint64_t> g_transports{0};

struct UrlFree {
    void operator()(CURLU *url) const noexcept { curl_url_cleanup(url); }
};

std::string bio_text(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// PEM for curl's in-memory blobs; "" when the DER does not parse (checked before, so not
// expected).
std::string cert_pem(const Bytes &der) {
    const unsigned char *p = der.data();
    zelkor::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    zelkor::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        return std::string();
    }
    return bio_text(bio.get());
}

std::string key_pem(const Bytes &der) {
    const unsigned char *p = der.data();
    zelkor::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    zelkor::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return std::string();
    }
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::string pem = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    if (n > 0) {
        OPENSSL_cleanse(data, static_cast<size_t>(n));
    }
    return pem;
}

size_t on_write(char *data, size_t, size_t n, void *user) noexcept {
    auto *out = static_cast<std::string *>(user);
    if (out->size() + n > wire::kMaxMessageBytes) {
        return 0; // curl stops with CURLE_WRITE_ERROR
    }
    try {
        out->append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

// The toolkit's number for a failed transfer.
int error_of(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return OSPC_ERR_COMM_NO_CONNECTION;
    case CURLE_OPERATION_TIMEDOUT:
        return OSPC_ERR_COMM_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return OSPC_ERR_COMM_TLS;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        return OSPC_ERR_COMM_BAD_MESSAGE;
    case CURLE_OUT_OF_MEMORY:
        return OSPC_ERR_NO_MEMORY;
    default:
        return OSPC_ERR_COMM_BROKEN;
    }
}

// What a TLS server's alert says, for the operator: an alert about a certificate (bad, unknown
// CA, required, expired, revoked) is the server refusing ours.
std::string alert_reason(const std::string &detail) {
    if (detail.find("certificate") != std::string::npos ||
        detail.find("unknown ca") != std::string::npos) {
        return "TLS: the server refused our certificate (" + detail + ")";
    }
    return "TLS: the server refused the connection in the handshake (" + detail + ")";
}

bool has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// The reason of a failed transfer for the operator, and *error its number: what failed in a few
// words, then curl's own text. The one place a failure is told apart: a refused TCP connection;
// a TLS handshake the server ended (an alert: our certificate refused; the connection reset or
// closed before the handshake was over); and for a handshake that failed on our side, which
// check failed: the server's certificate expired, not yet valid, issued by a CA we do not trust,
// or naming another host.
std::string reason_of(CURLcode rc, CURL *easy, const std::string &detail, long timeout_ms,
                      int *error) {
    *error = error_of(rc);
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    curl_off_t handshaken = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    const char *scheme = nullptr;
    curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
    const bool tls = scheme != nullptr && strcasecmp(scheme, "https") == 0;
    const bool in_handshake = tls && handshaken == 0;
    // The server's alert, in the handshake or (TLS 1.3) at the first read after it.
    if ((rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_SSL_CONNECT_ERROR ||
         rc == CURLE_COULDNT_CONNECT) &&
        has(detail, " alert ")) {
        *error = OSPC_ERR_COMM_TLS;
        return alert_reason(detail);
    }
    // Reset or closed by the server before the handshake was over: it rejects the connection
    // (or, without an alert that reached us, our certificate), which is no refused connection.
    if (in_handshake && rc != CURLE_OPERATION_TIMEDOUT && rc != CURLE_COULDNT_RESOLVE_HOST &&
        (os_error == ECONNRESET || has(detail, "reset by peer"))) {
        *error = OSPC_ERR_COMM_TLS;
        return "TLS: the connection was reset during the TLS handshake (" + detail + ")";
    }
    if (in_handshake && rc == CURLE_SSL_CONNECT_ERROR &&
        (has(detail, "unexpected eof") || has(detail, "SSL_ERROR_SYSCALL"))) {
        return "TLS: the server closed the connection during the TLS handshake (" + detail + ")";
    }
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
        if (os_error == ECONNREFUSED) {
            return "connection refused (" + detail + ")";
        }
        return "cannot connect (" + detail + ")";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "host name not found (" + detail + ")";
    case CURLE_OPERATION_TIMEDOUT:
        return "timed out after " + std::to_string(timeout_ms) + " ms (" + detail + ")";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: {
        long verify = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
        switch (verify) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED: // how curl leaves a name that did not match
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "TLS: the server's certificate has expired (" + detail + ")";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "TLS: the server's certificate is not yet valid (" + detail + ")";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return "TLS: the server's certificate is not from our CA (" + detail + ")";
        default:
            return "TLS: the server's certificate is refused: " +
                   std::string(X509_verify_cert_error_string(verify)) + " (" + detail + ")";
        }
        if (rc == CURLE_PEER_FAILED_VERIFICATION) {
            return "TLS: the server's certificate names another host (" + detail + ")";
        }
        return "TLS: handshake failed (" + detail + ")";
    }
    default:
        break;
    }
    if (*error == OSPC_ERR_COMM_TLS) {
        return "TLS: " + detail;
    }
    if (*error == OSPC_ERR_COMM_BROKEN) {
        return "connection broken (" + detail + ")";
    }
    return detail;
}

// Why an exchange abandoned at OSPPProviderDelete or OSPPCleanup failed.
constexpr const char *kAbandoned = "abandoned: the provider is being deleted";

} // namespace

// One transfer on its slot's multi handle, as curl_easy_perform would make it, but woken by
// abandon(): CURLE_ABORTED_BY_CALLBACK then.
CURLcode HttpTransport::perform(CURLM *multi, CURL *easy) {
    if (abandoned()) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int left = 0;
            CURLMsg *msg = curl_multi_info_read(multi, &left);
            rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_SEND_ERROR;
            break;
        }
        if (abandoned()) {
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            rc = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (abandoned()) {
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return rc;
}

// The handles' shared DNS cache and, while ssl_lifetime lasts, their TLS sessions.
struct HttpTransport::Share {
    Share() {
        handle = curl_share_init();
        if (handle == nullptr) {
            throw std::bad_alloc();
        }
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() { curl_share_cleanup(handle); }
    Share(const Share &) = delete;
    Share &operator=(const Share &) = delete;

    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *user) noexcept {
        static_cast<Share *>(user)->locks[index(data)].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *user) noexcept {
        static_cast<Share *>(user)->locks[index(data)].unlock();
    }
    static size_t index(curl_lock_data data) {
        auto i = static_cast<size_t>(data);
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH *handle;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

struct HttpTransport::Slot {
    CURL *easy = nullptr;   // null until first use, and again after its connection was swept
    CURLM *multi = nullptr; // holds easy's connection between transfers; made and swept with it
    std::shared_ptr<Share> share;
    char error[CURL_ERROR_SIZE] = {};
    std::string answer;
    // The URL set on the handle, parsed once: curl parses a URL given as text for every
    // request, which costs a sixth of its work on one.
    std::string url;
    std::unique_ptr<CURLU, UrlFree> parsed_url;
    // Taken by the thread that sets it; the rest of the slot is that thread's until it clears it.
    std::atomic<bool> busy{false};
    std::atomic<Clock::rep> idle_since{0};
};

namespace {

// The slot this thread used last, and whose pool it is in: taken back first, since its handle
// and its connection's socket are still in this core's cache, and handing them from core to
// core costs more than the whole of a request's own work.
struct OwnSlot {
    std::uint64_t transport = 0;
    HttpTransport::Slot *slot = nullptr; // read only while that transport is called
};
thread_local OwnSlot t_own;

// An IP address in the URL is matched against the certificate's IP subject alternative names
// only, as RFC 6125 asks: curl would take a common name of that text as well. Set on each new
// connection's context, before its handshake.
// user is the slot's parsed URL.
CURLcode require_ip_name(CURL *, void *ssl_ctx, void *user) noexcept {
    const auto &url = *static_cast<const std::unique_ptr<CURLU, UrlFree> *>(user);
    char *host = nullptr;
    if (!url || curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    std::string address;
    try {
        address = host;
    } catch (...) {
        curl_free(host);
        return CURLE_OUT_OF_MEMORY;
    }
    curl_free(host);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
        inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        X509_VERIFY_PARAM *param = SSL_CTX_get0_param(static_cast<SSL_CTX *>(ssl_ctx));
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) != 1) {
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

} // namespace

std::shared_ptr<HttpTransport> HttpTransport::make(const HttpSettings &http,
                                                   const Bytes &private_key,
                                                   const Bytes &local_cert,
                                                   const std::vector<Bytes> &ca_certs, int *error) {
    if (!curl_ready()) {
        *error = OSPC_ERR_NO_MEMORY;
        return nullptr;
    }
    std::shared_ptr<HttpTransport> t(new HttpTransport(http));
    // The DER was checked when the provider was made; PEM is what curl's blobs take best.
    ERR_set_mark();
    if (!local_cert.empty()) {
        t->cert_pem_ = cert_pem(local_cert);
    }
    if (!private_key.empty()) {
        t->key_pem_ = key_pem(private_key);
    }
    for (const Bytes &ca : ca_certs) {
        if (!ca.empty()) {
            t->ca_pem_ += cert_pem(ca);
        }
    }
    ERR_pop_to_mark();
    if ((!local_cert.empty() && t->cert_pem_.empty()) ||
        (!private_key.empty() && t->key_pem_.empty())) {
        *error = OSPC_ERR_PROV_BAD_CERT;
        return nullptr;
    }
    // The User-Agent among the headers rather than as curl's option, which formats it anew for
    // every request.
    for (const char *header :
         {"Content-Type: text/xml; charset=utf-8", "Accept: text/xml", "User-Agent: libosptk/4",
          // No 100-continue round trip before a larger message.
          "Expect:"}) {
        curl_slist *more = curl_slist_append(t->headers_, header);
        if (more == nullptr) {
            throw std::bad_alloc();
        }
        t->headers_ = more;
    }
    // The pool's lists never allocate under its lock.
    t->slots_.reserve(static_cast<size_t>(http.max_connections));
    t->share_ = std::make_shared<Share>();
    t->share_now_.store(t->share_.get());
    t->share_born_ = Clock::now();
    t->last_sweep_ = t->share_born_;
    t->plan_chores();
    return t;
}

HttpTransport::HttpTransport(const HttpSettings &settings)
    : settings_(settings), serial_(g_transports.fetch_add(1) + 1) {}

HttpTransport::~HttpTransport() {
    for (auto &slot : slots_) {
        if (slot->easy != nullptr) {
            curl_easy_cleanup(slot->easy);
            curl_multi_cleanup(slot->multi);
        }
    }
    slots_.clear();
    curl_slist_free_all(headers_);
    OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
}

bool HttpTransport::set_up(Slot *slot) {
    CURL *e = curl_easy_init();
    if (e == nullptr) {
        return false;
    }
    CURLM *m = curl_multi_init();
    if (m == nullptr) {
        curl_easy_cleanup(e);
        return false;
    }
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    const long timeout = settings_.timeout;
    // Threads of the host call in: curl must not use signals for its time-outs.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The service point is the server: no proxy from the environment stands between.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(wire::kMaxMessageBytes));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot->error);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &slot->answer); // the slot stays where it is
    // One connection per handle, so the pool's size bounds the provider's connections.
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 1L);
    if (settings_.persistence > 0) {
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.persistence));
    } else {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    // TLS: our CA alone vouches for servers, and the server must be the host of the URL.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (!ca_pem_.empty()) {
        curl_blob ca{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    } else {
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    }
    if (!cert_pem_.empty() && !key_pem_.empty()) {
        curl_blob cert{cert_pem_.data(), cert_pem_.size(), CURL_BLOB_COPY};
        curl_blob key{key_pem_.data(), key_pem_.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, settings_.ssl_lifetime > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, require_ip_name);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &slot->parsed_url);
    {
        // abandon() reads a busy slot's multi handle under the mutex to wake its transfer.
        std::lock_guard guard(mutex_);
        slot->easy = e;
        slot->multi = m;
    }
    slot->url.clear();
    slot->parsed_url.reset(); // its handle is gone
    return true;
}

void HttpTransport::abandon() {
    {
        std::lock_guard guard(mutex_);
        abandoned_.store(true);
        // The busy slots' transfers wake from their poll and see the flag; a slot taken after
        // this look sees the flag before its transfer starts.
        for (auto &slot : slots_) {
            if (slot->busy.load() && slot->multi != nullptr) {
                curl_multi_wakeup(slot->multi);
            }
        }
    }
    freed_.notify_all();
    paused_.notify_all();
}

bool HttpTransport::pause(std::chrono::milliseconds delay) {
    std::unique_lock guard(mutex_);
    return !paused_.wait_for(guard, delay, [&] { return abandoned(); });
}

// When the common path must next take the mutex: the sweep, or a new generation of TLS
// sessions. Under the mutex.
void HttpTransport::plan_chores() {
    Clock::time_point due = Clock::time_point::max();
    if (settings_.persistence > 0) {
        due = last_sweep_ + kSweepInterval;
    }
    if (settings_.ssl_lifetime > 0) {
        due = std::min(due, share_born_ + std::chrono::seconds(settings_.ssl_lifetime));
    }
    chores_due_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
}

// The free slot whose connection was used last (the warmest), taken; null when every slot is
// busy. Under the mutex.
HttpTransport::Slot *HttpTransport::take_idle() {
    for (;;) {
        Slot *best = nullptr;
        Clock::rep best_since = 0;
        for (auto &s : slots_) {
            const Clock::rep since = s->idle_since.load(std::memory_order_relaxed);
            if (!s->busy.load() && (best == nullptr || since > best_since)) {
                best = s.get();
                best_since = since;
            }
        }
        bool expected = false;
        if (best == nullptr || best->busy.compare_exchange_strong(expected, true)) {
            return best;
        }
        // Its own thread took it back meanwhile: look again.
    }
}

HttpTransport::Slot *HttpTransport::acquire(bool *abandoned_now) {
    struct Swept {
        CURL *easy;
        CURLM *multi;
        std::shared_ptr<Share> share;
    };
    const Clock::time_point now = Clock::now();
    Slot *slot = nullptr;
    // The common path: this thread's last slot, when it is free and nothing is due.
    if (t_own.transport == serial_ &&
        now.time_since_epoch().count() < chores_due_.load(std::memory_order_relaxed)) {
        bool expected = false;
        if (t_own.slot->busy.compare_exchange_strong(expected, true)) {
            slot = t_own.slot;
        }
    }
    std::vector<Swept> swept;
    if (slot == nullptr) {
        std::unique_lock guard(mutex_);
        // Connections idle past http-persistence are closed, not merely left unused.
        if (settings_.persistence > 0 && now - last_sweep_ >= kSweepInterval) {
            last_sweep_ = now;
            const Clock::rep idle_limit = std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::seconds(settings_.persistence))
                                              .count();
            for (auto &s : slots_) {
                bool expected = false;
                if (!s->busy.compare_exchange_strong(expected, true)) {
                    continue;
                }
                if (s->easy != nullptr &&
                    now.time_since_epoch().count() - s->idle_since.load() >= idle_limit) {
                    swept.push_back({s->easy, s->multi, std::move(s->share)});
                    s->easy = nullptr;
                    s->multi = nullptr;
                }
                s->busy.store(false);
            }
        }
        // A new generation of TLS sessions once ssl-lifetime is over.
        if (settings_.ssl_lifetime > 0 &&
            now - share_born_ >= std::chrono::seconds(settings_.ssl_lifetime)) {
            share_ = std::make_shared<Share>();
            share_now_.store(share_.get());
            share_born_ = now;
        }
        plan_chores();
        for (;;) {
            if (abandoned()) {
                break;
            }
            if ((slot = take_idle()) != nullptr) {
                break;
            }
            if (slots_.size() < static_cast<size_t>(settings_.max_connections)) {
                // Rare (the pool grows to its size once): made outside the lock.
                guard.unlock();
                auto made = std::make_unique<Slot>();
                made->busy.store(true);
                guard.lock();
                if (slots_.size() < static_cast<size_t>(settings_.max_connections)) {
                    slot = made.get();
                    slots_.push_back(std::move(made));
                    break;
                }
                continue;
            }
            // Said before the last look: a slot freed after it finds this thread waiting.
            waiting_.fetch_add(1);
            slot = take_idle();
            if (slot == nullptr && !abandoned()) {
                freed_.wait(guard);
            }
            waiting_.fetch_sub(1);
            if (slot != nullptr) {
                break;
            }
        }
    }
    for (Swept &gone : swept) {
        curl_easy_cleanup(gone.easy);
        curl_multi_cleanup(gone.multi);
    }
    swept.clear();
    if (slot == nullptr) {
        *abandoned_now = true;
        return nullptr;
    }
    t_own = OwnSlot{serial_, slot};
    // Seen after the slot is taken, so that abandon() either sees it busy or is seen here.
    if (abandoned()) {
        release(slot);
        *abandoned_now = true;
        return nullptr;
    }
    if (slot->easy == nullptr && !set_up(slot)) {
        release(slot);
        return nullptr;
    }
    if (slot->share.get() != share_now_.load()) {
        std::shared_ptr<Share> share;
        {
            std::lock_guard guard(mutex_);
            share = share_;
        }
        curl_easy_setopt(slot->easy, CURLOPT_SHARE, share->handle);
        slot->share = std::move(share); // the old generation goes with its last handle
    }
    return slot;
}

void HttpTransport::release(Slot *slot) {
    slot->idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot->busy.store(false);
    // Read after the slot is freed, as a waiter says it waits before its last look.
    if (waiting_.load() > 0) {
        { std::lock_guard guard(mutex_); }
        freed_.notify_one();
    }
}

int HttpTransport::post(const std::string &url, std::string_view body, std::string *answer,
                        std::string *why, long *http_status, std::string *store) {
    *http_status = 0;
    bool abandoned_now = false;
    Slot *slot = acquire(&abandoned_now);
    if (slot == nullptr) {
        if (abandoned_now) {
            *why = kAbandoned;
            return OSPC_ERR_COMM_BROKEN;
        }
        *why = "no curl handle";
        return OSPC_ERR_NO_MEMORY;
    }
    CURL *e = slot->easy;
    slot->error[0] = '\0';
    slot->answer.clear();
    if (slot->url != url || !slot->parsed_url) {
        // As curl reads a URL given as text.
        std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
        CURLUcode uc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
                              : CURLUE_OUT_OF_MEMORY;
        if (uc != CURLUE_OK) {
            release(slot);
            if (uc == CURLUE_OUT_OF_MEMORY) {
                *why = "no memory for the URL";
                return OSPC_ERR_NO_MEMORY;
            }
            *why = curl_url_strerror(uc);
            return OSPC_ERR_COMM_NO_CONNECTION;
        }
        curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
        slot->parsed_url = std::move(parsed); // the handle's old one is no longer read
        slot->url = url;
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = perform(slot->multi, e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    int error = 0;
    if (rc != CURLE_OK) {
        const std::string detail = slot->error[0] != '\0' ? slot->error : curl_easy_strerror(rc);
        *why = reason_of(rc, e, detail, settings_.timeout, &error);
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            *why = kAbandoned;
        }
        if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED) {
            *why = "an answer larger than " + std::to_string(wire::kMaxMessageBytes) + " bytes";
        }
    } else if (status < 200 || status > 299) {
        error = OSPC_ERR_COMM_HTTP_STATUS;
        *why = "HTTP status " + std::to_string(status);
        *http_status = status;
        // Read only for a refused message, whose judgement depends on whose store refused it.
        curl_header *named = nullptr;
        if (store != nullptr && (status == 400 || status == 413) &&
            curl_easy_header(e, wire::kStoreHeader, 0, CURLH_HEADER, -1, &named) == CURLHE_OK &&
            named != nullptr && wire::is_store_identity(named->value)) {
            *store = named->value;
        }
    } else {
        answer->swap(slot->answer);
    }
    slot->answer.clear();
    // The body's memory is the caller's: curl must not keep a pointer into it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    release(slot);
    return error;
}

int HttpTransport::probe(const std::string &url, std::string *why) {
    if (abandoned()) {
        *why = kAbandoned;
        return OSPC_ERR_COMM_BROKEN;
    }
    // A handle of its own, outside the pool: nothing of a message's connections is touched, and
    // the handshake is made afresh rather than resumed.
    Slot slot;
    if (!set_up(&slot)) {
        *why = "no curl handle";
        return OSPC_ERR_NO_MEMORY;
    }
    const zelkor::ScopeExit done([&slot]() noexcept {
        curl_easy_cleanup(slot.easy);
        curl_multi_cleanup(slot.multi);
    });
    CURL *e = slot.easy;
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    CURLUcode uc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
                          : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) {
        *why = curl_url_strerror(uc);
        return uc == CURLUE_OUT_OF_MEMORY ? static_cast<int>(OSPC_ERR_NO_MEMORY)
                                          : static_cast<int>(OSPC_ERR_COMM_NO_CONNECTION);
    }
    slot.parsed_url = std::move(parsed);
    curl_easy_setopt(e, CURLOPT_CURLU, slot.parsed_url.get());
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    const CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
        const std::string detail = slot.error[0] != '\0' ? slot.error : curl_easy_strerror(rc);
        int error = 0;
        *why = reason_of(rc, e, detail, settings_.timeout, &error);
        return error;
    }
    // A TLS 1.3 server judges our certificate after the handshake and says so with an alert:
    // read for a short while what it sends first.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (url.size() > 5 && strncasecmp(url.c_str(), "https", 5) == 0 &&
        curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
        const auto until =
            Clock::now() + std::chrono::milliseconds(std::min(settings_.timeout, 300));
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{socket, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[256];
            size_t n = 0;
            slot.error[0] = '\0';
            const CURLcode r = curl_easy_recv(e, buffer, sizeof buffer, &n);
            if (r == CURLE_AGAIN) {
                continue; // a session ticket, say
            }
            // An alert, or the connection ended at once (the alert may be lost in the close).
            if (r != CURLE_OK || n == 0) {
                std::string detail = "the server closed the connection";
                if (r != CURLE_OK) {
                    detail = slot.error[0] != '\0' ? slot.error : curl_easy_strerror(r);
                }
                *why = has(detail, " alert ")
                           ? alert_reason(detail)
                           : "TLS: the server ended the connection after the handshake, as when it "
                             "refuses our certificate (" +
                                 detail + ")";
                return OSPC_ERR_COMM_TLS;
            }
            break; // the server spoke first: it is there
        }
    }
    return 0;
}

namespace {

// A server's refusal: its own toolkit error number when it gives one.
int refusal_of(const wire::Status &s) {
    return s.error > 0 ? s.error : OSPC_ERR_TRAN_REQUEST_REFUSED;
}

// The wire's limit, checked before a message goes anywhere (a server would refuse it unread).
bool over_limit(const Outbox &outbox, const char *what, Attempt *failure) {
    if (outbox.body.size() <= wire::kMaxMessageBytes) {
        return false;
    }
    *failure = Attempt{false, OSPC_ERR_COMM_TOO_LARGE,
                       std::string(what) + " not sent: " + std::to_string(outbox.body.size()) +
                           " bytes, over the " + std::to_string(wire::kMaxMessageBytes) +
                           " bytes a message may have",
                       Blame::Unsent};
    return true;
}

// A server error in the answer itself (OSP status 500-599, a store that cannot be written now):
// the server is down for this message, which another may take.
bool server_error(const wire::Status &s, Attempt *failure) {
    if (s.code < 500 || s.code > 599) {
        return false;
    }
    *failure = Attempt{false, refusal_of(s),
                       "OSP status " + std::to_string(s.code) +
                           (s.description.empty() ? std::string() : ": " + s.description)};
    return true;
}

// Posts the message and reads the answer of the kind expected; false with the attempt's
// failure when there is none to read.
template <class Read>
bool exchange(HttpTransport &t, const std::string &url, const Outbox &outbox, Attempt *failure,
              Read &&read) {
    // The thread's answer buffer: post() swaps it with its handle's, so that both keep their
    // memory from lookup to lookup (unless a large answer grew one).
    thread_local std::string answer;
    const zelkor::ScopeExit trim([]() noexcept {
        if (answer.capacity() > 65536) {
            std::string().swap(answer);
        }
    });
    std::string why;
    long status = 0;
    std::string store;
    if (int error = t.post(url, outbox.body, &answer, &why, &status, &store)) {
        // 400 and 413 refuse the message, not the server's service: another attempt of it at
        // that server fails alike.
        *failure = Attempt{false, error, std::move(why),
                           status == 400 || status == 413 ? Blame::Message : Blame::Server,
                           std::move(store)};
        return false;
    }
    std::unique_ptr<wire::Message> m = wire::Message::parse(answer, &why);
    if (!m || !read(*m, &why)) {
        *failure = Attempt{false, OSPC_ERR_COMM_BAD_MESSAGE, "a bad answer: " + why};
        return false;
    }
    if (!(m->ids() == outbox.ids)) {
        *failure = Attempt{false, OSPC_ERR_COMM_BAD_MESSAGE, "an answer to another message"};
        return false;
    }
    return true;
}

} // namespace

Attempt HttpTransport::authorise(const std::string &url, const Request &r, Outbox &outbox,
                                 Answer *answer) {
    if (!outbox.made) {
        wire::new_ids(&outbox.ids);
        wire::encode_authorisation_request(outbox.ids, r, &outbox.body);
        outbox.made = true;
    }
    wire::AuthorisationResponse response;
    Attempt failure{false, 0, {}};
    if (over_limit(outbox, "authorisation request", &failure) ||
        !exchange(*this, url, outbox, &failure,
                  [&](const wire::Message &m, std::string *why) {
                      return m.authorisation_response(&response, why);
                  }) ||
        server_error(response.status, &failure)) {
        return failure;
    }
    if (response.status.code != wire::kCodeSuccess) {
        return Attempt{true, refusal_of(response.status), {}};
    }
    answer->transaction_id = response.transaction_id;
    answer->destinations = std::move(response.destinations);
    answer->store = std::move(response.store);
    return Attempt{true, 0, {}};
}

Attempt HttpTransport::report(const std::string &url, const wire::UsageIndication &u,
                              Outbox &outbox, std::string *) {
    if (!outbox.made) {
        outbox.ids = u.ids;
        outbox.body = wire::encode_usage_indication(u);
        outbox.made = true;
    }
    wire::UsageConfirmation c;
    Attempt failure{false, 0, {}};
    if (over_limit(outbox, "usage indication", &failure) ||
        !exchange(*this, url, outbox, &failure,
                  [&](const wire::Message &m, std::string *why) {
                      return m.usage_confirmation(&c, why);
                  }) ||
        server_error(c.status, &failure)) {
        return failure;
    }
    return Attempt{true,
                   c.status.code == wire::kCodeSuccess ? 0 : refusal_of(c.status),
                   {},
                   Blame::Server,
                   std::move(c.store)};
}

} // namespace osptk
