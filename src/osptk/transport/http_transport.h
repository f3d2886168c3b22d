// How a provider reaches its OSP servers: HTTP POSTs through libcurl, over a pool of at most
// http-max-connections easy handles, each holding at most one connection. A message that finds
// every handle busy waits for one. Idle connections are kept for http-persistence seconds;
// TLS sessions are shared by the provider's handles for ssl-lifetime seconds.
#ifndef OSPTK_HTTP_TRANSPORT_H
#define OSPTK_HTTP_TRANSPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.h"

namespace osptk {

class HttpTransport final : public Transport {
  public:
    // Opens nothing: the first message makes the first connection. Throws std::bad_alloc, or
    // returns null with *error set when the key material cannot be turned into PEM.
    // private_key and local_cert (DER) may be empty; so may a CA of the list.
    static std::shared_ptr<HttpTransport> make(const HttpSettings &http, const Bytes &private_key,
                                               const Bytes &local_cert,
                                               const std::vector<Bytes> &ca_certs, int *error);

    HttpTransport(const HttpTransport &) = delete;
    HttpTransport &operator=(const HttpTransport &) = delete;
    ~HttpTransport();

    // One attempt: POSTs body to url and waits at most http-timeout for the whole answer. 0 with
    // the answer's body, or an OSPC_ERR_COMM_* number (comm_errors.h) with *why; *status is the
    // HTTP status of an answer (0 without one). For a 400 or 413, *store (when given) gets the
    // store the server names in its header (wire::kStoreHeader), "" when it names none.
    int post(const std::string &url, std::string_view body, std::string *answer, std::string *why,
             long *status, std::string *store = nullptr);

    // A configuration check: connects to url as a message would (TCP, and for https the
    // handshake with the provider's key material, the server verified as for a message), within
    // http-timeout, and closes the connection; no message is sent. 0, or an OSPC_ERR_COMM_*
    // number with *why.
    int probe(const std::string &url, std::string *why);

    bool is_server() const noexcept override { return true; }
    Attempt authorise(const std::string &url, const Request &r, Outbox &outbox,
                      Answer *answer) override;
    Attempt report(const std::string &url, const wire::UsageIndication &u, Outbox &outbox,
                   std::string *record) override;

    // OSPPProviderDelete and OSPPCleanup: every exchange in flight ends at once, and every later
    // one fails without being made (a lookup with a communication error; a report goes to the
    // spool). Waits of the exchange layer (http-retry-delay) end too.
    void abandon();
    bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
    // Sleeps for the delay unless abandoned first; false when abandoned.
    bool pause(std::chrono::milliseconds delay);

    struct Slot; // one handle of the pool, known to the transport's code alone

  private:
    using Clock = std::chrono::steady_clock;
    struct Share;

    explicit HttpTransport(const HttpSettings &settings);

    Slot *acquire(bool *abandoned);
    void release(Slot *slot);
    bool set_up(Slot *slot);
    CURLcode perform(CURLM *multi, CURL *easy);

    const HttpSettings settings_;
    std::string cert_pem_;
    std::string key_pem_; // cleansed when the transport goes
    std::string ca_pem_;
    curl_slist *headers_ = nullptr;

    Slot *take_idle();
    void plan_chores();

    const std::uint64_t serial_; // tells a thread's last slot from another transport's
    std::atomic<bool> abandoned_{false};
    // A thread takes its last slot back without the mutex until then (the next sweep or TLS
    // session generation is due), as a count of Clock's ticks.
    std::atomic<Clock::rep> chores_due_{0};
    std::atomic<const Share *> share_now_{nullptr}; // share_, for a slot to see it is current
    std::atomic<int> waiting_{0};                   // threads asleep on freed_ for a slot
    std::mutex mutex_; // guards the rest, and makes, sweeps and waits for slots
    std::condition_variable freed_;
    std::condition_variable paused_;
    std::vector<std::unique_ptr<Slot>> slots_; // each free or busy by its own flag
    std::shared_ptr<Share> share_;
    Clock::time_point share_born_;
    Clock::time_point last_sweep_;
};

} // namespace osptk

#endif
