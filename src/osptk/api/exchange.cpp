#include "api/exchange.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "api/entry.h"
#include "base/log.h"
#include "comm_errors.h"
#include "error_names.h"
#include "grouped.h"
#include "scope_exit.h"
#include "transport/http_transport.h"
#include "transport/transport.h"
#include "usage/spool.h"
#include "wire/ids.h"
#include "wire/usage_record.h"
#include "wire/wire.h"

namespace osptk {

namespace {

const DestinationFaults kNoFaults{};

// The clock failure lines are collapsed by; a test moves it on rather than wait.
Repeats::Clock::time_point repeat_now() noexcept {
#ifdef OSPTK_TEST_HOOKS
    return hooks::repeat_clock();
#else
    return Repeats::Clock::now();
#endif
}

using zelkor::grouped;

// Why an attempt failed and what happens next, as one line: a warning while another attempt
// follows, an error for the one that ends the operation. about names the call, when the
// operation has one to name ("transaction 42"; a lookup's is not known yet).
void log_failure(const ServicePoint &sp, const Attempt &a, size_t made, size_t total,
                 const ServicePoint *next, int delay, const char *about) {
    if (!log_wanted()) {
        return;
    }
    uint64_t held = 0;
    long seconds = 0;
    if (sp.repeats && !sp.repeats->admit(a.result, repeat_now(), &held, &seconds)) {
        return;
    }
    std::string line = about != nullptr ? std::string(about) + ": " : std::string();
    line += shown_url(sp.url) + ": " + a.why + " (attempt " + std::to_string(made) + " of " +
            std::to_string(total);
    if (next != nullptr) {
        line += ", trying " + shown_url(next->url);
        if (delay > 0) {
            line += " in " + std::to_string(delay) + " s";
        }
    } else {
        line += ", giving up";
    }
    line += ')';
    if (held > 0) {
        line +=
            " (" + grouped(held) + " more like this in the last " + std::to_string(seconds) + " s)";
    }
    log_line(next != nullptr ? OSPTK_LOG_WARNING : OSPTK_LOG_ERROR, line);
}

// What a service point's collapsed lines held back, said one line a kind (when is "before it
// was up again", or "before its provider was deleted"), and its counts started afresh: at a
// recovery only those of kinds whose window is over.
void say_held_back(const ServicePoint &sp, const char *when, bool recovered) noexcept {
    if (!sp.repeats) {
        return;
    }
    auto said = [&](int kind, uint64_t held, long seconds) {
        try {
            log_line(OSPTK_LOG_WARNING, shown_url(sp.url) + ": " + grouped(held) +
                                            " more failures with error " +
                                            zelkor::error_words(kind) + " in the last " +
                                            std::to_string(seconds) + " s, " + when);
        } catch (...) {
            // A line that cannot be made is lost.
        }
    };
    if (recovered) {
        sp.repeats->recovered(repeat_now(), said);
    } else {
        sp.repeats->clear(repeat_now(), said);
    }
}

// Which service points a round tries, and in what order. A server that is down is passed over
// while another service point of the provider is up, unless its cool-down is over and this
// attempt is the one that probes it. When every one is down a lookup tries them all in order,
// as it would without health, so that a network that came back is found at once; a usage
// indication tries only what a cool-down lets it probe, and goes to the spool at once
// otherwise (all_when_down false).
class Round {
  public:
    Round(const Provider &p, size_t first, bool servers_only, bool all_when_down, bool skip_drained)
        : p_(p), first_(first), servers_only_(servers_only), all_when_down_(all_when_down),
          skip_drained_(skip_drained), n_(p.service_points.size()) {}

    size_t size() const { return n_; }
    bool all_when_down() const { return all_when_down_; }
    const ServicePoint &at(size_t k) const { return p_.service_points[(first_ + k) % n_]; }
    bool eligible(size_t k) const {
        return (!servers_only_ || at(k).transport->is_server()) && !(skip_drained_ && drained(k));
    }
    bool drained(size_t k) const {
        return at(k).stats && at(k).stats->drained.load(std::memory_order_relaxed);
    }

    bool other_up(size_t k) const {
        for (size_t j = 0; j < n_; ++j) {
            if (j != k % n_ && eligible(j) && (!at(j).health || at(j).health->up())) {
                return true;
            }
        }
        return false;
    }
    bool any_up() const {
        for (size_t j = 0; j < n_; ++j) {
            if (eligible(j) && (!at(j).health || at(j).health->up())) {
                return true;
            }
        }
        return false;
    }

    // Whether the k-th is tried now; *probe holds the probe it was admitted for.
    bool take(size_t k, Health::Clock::time_point now, ProbeClaim *probe) const {
        const ServicePoint &sp = at(k);
        if (!sp.health) {
            return true;
        }
        switch (sp.health->admit(now)) {
        case Health::Admit::Up:
            return true;
        case Health::Admit::Probe:
            *probe = ProbeClaim(sp.health.get());
            return true;
        case Health::Admit::Shut:
            break;
        }
        return all_when_down_ && !other_up(k);
    }
    // A guess for the log line's "trying ...": whether the k-th would be tried next.
    bool likely(size_t k) const {
        const ServicePoint &sp = at(k);
        return eligible(k) && (!sp.health || sp.health->up() || (all_when_down_ && !other_up(k)));
    }

  private:
    const Provider &p_;
    size_t first_;
    bool servers_only_;
    bool all_when_down_;
    bool skip_drained_;
    size_t n_;
};

// The outcome of an attempt, for the health of its service point: an answer, or a refusal of
// the message alone, says the server is up.
void note(const ServicePoint &sp, const Attempt &a, bool abandoned) {
    const bool success = a.answered || a.blame == Blame::None || a.blame == Blame::Message;
    if (sp.stats && (success || (!abandoned && a.blame != Blame::Unsent))) {
        (success ? sp.stats->successes : sp.stats->failures)
            .fetch_add(1, std::memory_order_relaxed);
    }
    if (!sp.health) {
        return;
    }
    if (success) {
        if (sp.health->succeeded(sp.url, repeat_now)) {
            say_held_back(sp, "before it was up again", true);
        }
    } else if (abandoned || a.blame == Blame::Unsent) {
        sp.health->release();
    } else {
        sp.health->failed(sp.url, a.why, a.result, repeat_now);
    }
}

// How an operation over the service points ended.
enum class Ending {
    Answered,       // a server's answer: the result is its outcome
    MessageRefused, // HTTP 400 or 413 (with stop_on_refused): the message itself is refused
    Unsent,         // the message is over the wire's limit
    Failed,         // every attempt failed, or none could be made
};

struct Pass {
    bool servers_only = false;    // a usage indication of a server's answer goes to servers only
    bool all_when_down = true;    // see Round
    bool stop_on_refused = false; // a refused message ends the operation
    bool skip_drained = false;    // a lookup passes over drained service points
    int rounds = -1;              // -1: 1 + http-retry-limit
    const char *about = nullptr;  // the call its failure lines name, if any
};

// Runs attempt on each service point from first on, wrapping round, as Round picks them.
// *how tells an answer (the result is the server's) from the failure of every attempt; rounds
// stop early once the provider is being deleted.
template <class Try>
int over_service_points(const Provider &p, size_t first, const Pass &pass, Try &&attempt,
                        Ending *how = nullptr) {
    Round round(p, first, pass.servers_only, pass.all_when_down, pass.skip_drained);
    const size_t n = round.size();
    size_t per_round = 0;
    for (size_t k = 0; k < n; ++k) {
        per_round += round.eligible(k) ? 1 : 0;
    }
    Ending ignored = Ending::Failed;
    Ending &ending = how != nullptr ? *how : ignored;
    ending = Ending::Failed;
    if (per_round == 0) {
        if (pass.skip_drained) {
            size_t drained = 0;
            for (size_t k = 0; k < n; ++k) {
                drained += round.drained(k) ? 1 : 0;
            }
            if (drained == n) {
                std::string urls;
                for (size_t k = 0; k < n; ++k) {
                    urls += (k == 0 ? ": " : ", ") + shown_url(round.at(k).url);
                }
                log_line(OSPTK_LOG_ERROR, "authorisation request not sent: every service point "
                                          "of the provider is drained (" +
                                              std::to_string(n) + urls + ")");
            }
        }
        return OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    }
    const int last_round = pass.rounds >= 0 ? pass.rounds - 1 : p.http.retry_limit;
    HttpTransport *http = p.http_transport.get();
    auto abandoned = [&] { return http != nullptr && http->abandoned(); };
    size_t total = per_round * (static_cast<size_t>(last_round) + 1);
    size_t made = 0;
    // Abandoned before any attempt: the communication error an abandoned one gets.
    int last_failure = abandoned() ? static_cast<int>(OSPC_ERR_COMM_BROKEN)
                                   : static_cast<int>(OSPC_ERR_TRAN_NOT_IMPLEMENTED);
    std::vector<size_t> passed; // over in this round, for want of health
    for (int r = 0; r <= last_round; ++r) {
        // A usage indication does not wait for servers that are all down: the spool does.
        if (r > 0 && !round.all_when_down() && !round.any_up()) {
            break;
        }
        if (r > 0 && p.http.retry_delay > 0 && http != nullptr &&
            !http->pause(std::chrono::seconds(p.http.retry_delay))) {
            break;
        }
        if (abandoned()) {
            break;
        }
        passed.clear();
        // Those passed over are tried after the rest when by then none is up (lookups only).
        const size_t steps = n;
        for (size_t step = 0; step < steps + passed.size(); ++step) {
            const bool second_pass = step >= steps;
            if (second_pass && !round.all_when_down()) {
                break;
            }
            const size_t k = second_pass ? passed[step - steps] : step;
            if (!round.eligible(k)) {
                continue;
            }
            ProbeClaim probe;
            if (!second_pass && !round.take(k, Health::Clock::now(), &probe)) {
                passed.push_back(k);
                total -= total > made + 1 ? 1 : 0;
                continue;
            }
            if (second_pass && round.other_up(k)) {
                continue;
            }
            const ServicePoint &sp = round.at(k);
#ifdef OSPTK_TEST_HOOKS
            if (hooks::attempt_throws()) {
                throw std::bad_alloc();
            }
#endif
            Attempt a = attempt(sp);
            ++made;
            note(sp, a, abandoned());
            probe.noted();
            if (a.answered) {
                ending = Ending::Answered;
                if (p.spool && sp.health) {
                    p.spool->kick(); // a server answers: what waits may go now
                }
                return a.result;
            }
            if (a.blame == Blame::Unsent) {
                log_line(OSPTK_LOG_ERROR, shown_url(sp.url) + ": " + a.why);
                ending = Ending::Unsent;
                return a.result;
            }
            last_failure = a.result;
            if (a.blame == Blame::Message && pass.stop_on_refused) {
                log_failure(sp, a, made, made, nullptr, 0, pass.about);
                ending = Ending::MessageRefused;
                return a.result;
            }
            if (abandoned()) {
                log_failure(sp, a, made, made, nullptr, 0, pass.about);
                return last_failure;
            }
            const ServicePoint *next = nullptr;
            int delay = 0;
            if (made < total) {
                size_t j = k + 1;
                while (j < n && !round.likely(j)) {
                    ++j;
                }
                if (j >= n) {
                    j = n;
                    while (!round.eligible(j % n)) {
                        ++j;
                    }
                    delay = p.http.retry_delay;
                }
                next = &round.at(j % n);
            }
            log_failure(sp, a, made, std::max(made, total), next, delay, pass.about);
        }
    }
    // Nothing tried, every server being down: the failure that put the first of them down.
    if (made == 0 && !abandoned()) {
        for (size_t k = 0; k < n; ++k) {
            if (round.eligible(k) && round.at(k).health && round.at(k).health->last_error() != 0) {
                return round.at(k).health->last_error();
            }
        }
    }
    return last_failure;
}

// The indication of a transaction being reported. Its request and usage are lent to it while
// it goes out, rather than copied, and handed back whatever happens.
class Indication {
  public:
    explicit Indication(Transaction &t) : t_(t) {
        u_.transaction_id = t.context.TransactionID;
        u_.position = t.current;
        u_.total = t.destinations.size();
        if (t.current != 0) {
            u_.destination = *t.destinations[t.current - 1].entry;
        }
        for (size_t i = 0; i < t.destinations.size(); ++i) {
            if (t.destinations[i].reason) {
                u_.failures.push_back({i + 1, *t.destinations[i].reason});
            }
        }
        u_.request = std::move(t.request);
        u_.usage = std::move(t.usage);
    }
    ~Indication() {
        t_.request = std::move(u_.request);
        t_.usage = std::move(u_.usage);
    }
    Indication(const Indication &) = delete;
    Indication &operator=(const Indication &) = delete;

    wire::UsageIndication &get() { return u_; }

  private:
    Transaction &t_;
    wire::UsageIndication u_;
};

} // namespace

int authorise(Transaction &t, unsigned *authorised) {
    // The thread's outbox: the request's body and ids keep their memory from lookup to lookup
    // (unless a large request grew the body). A request made from inside another on the same
    // thread (a log sink's, say) takes one of its own.
    thread_local Outbox t_outbox;
    thread_local bool t_outbox_taken = false;
    Outbox own;
    const bool reuse = !t_outbox_taken;
    Outbox &outbox = reuse ? t_outbox : own;
    const zelkor::ScopeExit give([reuse]() noexcept {
        if (!reuse) {
            return;
        }
        t_outbox.made = false;
        if (t_outbox.body.capacity() > 65536) {
            std::string().swap(t_outbox.body);
        }
        t_outbox_taken = false;
    });
    t_outbox_taken = true;
    Answer answer;
    const ServicePoint *by = nullptr;
    Pass pass;
    pass.skip_drained = true;
    const int result =
        over_service_points(*t.provider_record, 0, pass, [&](const ServicePoint &sp) {
            const auto started = std::chrono::steady_clock::now();
            Attempt a = sp.transport->authorise(sp.url, t.request, outbox, &answer);
            if (sp.stats) {
                sp.stats->lookup_took(std::chrono::steady_clock::now() - started);
            }
            by = &sp;
            return a;
        });
    if (result != 0) {
        return result;
    }
    t.destinations.clear();
    if (!by->transport->is_server()) {
        t.destinations.reserve(answer.table_destinations.size());
        for (const RouteDestination &d : answer.table_destinations) {
            t.destinations.push_back({&d, &d.faults, std::nullopt});
        }
    } else {
        answer.destinations.resize(
            std::min<size_t>(answer.destinations.size(), t.request.numdest_asked));
        t.answer = std::move(answer.destinations);
        t.destinations.reserve(t.answer.size());
        for (const Destination &d : t.answer) {
            t.destinations.push_back({&d, &kNoFaults, std::nullopt});
        }
    }
    t.answered_by = by;
    t.report_error = answer.report_error;
    t.issuer_store = std::move(answer.store);
    t.context.TransactionID = answer.transaction_id;
    t.authorised = true;
    *authorised = static_cast<unsigned>(t.destinations.size());
    return 0;
}

namespace {

// A usage indication, fresh or from the spool, over a provider's servers: the issuer of its
// transaction first. A refusal (an OSP refusal, or HTTP 400 or 413 of the message itself) is
// final only from the issuer: a server of the issuing store (issuer_store, as the
// authorisation's answer named it), or, when that answer named none, the issuer's URL. Any other
// server's refusal says only "not this server": the indication goes on to the next, or waits in
// the spool, that server being no less up.
struct Sent {
    Ending ending = Ending::Failed;
    int result = 0;
    std::string by;  // the URL that answered or refused the message
    std::string why; // why it was refused (HTTP 400, 413)
};

// Why a refusal from a server that is not the issuer sends the indication on, for its line.
std::string not_the_issuer(const Attempt &a, const std::string &issuer_store) {
    std::string what = a.answered ? "error " + zelkor::error_words(a.result) : a.why;
    if (a.answered && a.result == kErrUnknownTransaction) {
        what = "not a transaction of this server (" + what + ")";
        if (issuer_store.empty() || a.store.empty()) {
            return what;
        }
    } else {
        what = "refused with " + what;
    }
    if (issuer_store.empty()) {
        return what + ", not the issuer";
    }
    // Identities are letters and digits only (wire::is_store_identity).
    return what + " by " +
           (a.store.empty() ? std::string("a server that names no store") : "store " + a.store) +
           ", not the issuer's store " + issuer_store;
}

template <class Try>
Sent send_usage(const Provider &p, size_t issuer, const std::string &issuer_store, int rounds,
                const std::string &about, Try &&attempt) {
    Sent sent;
    const ServicePoint *issuer_sp = &p.service_points[issuer];
    Pass pass;
    pass.servers_only = true;
    pass.all_when_down = false;
    pass.stop_on_refused = true;
    pass.rounds = rounds;
    pass.about = about.c_str();
    sent.result = over_service_points(
        p, issuer, pass,
        [&](const ServicePoint &server) {
            Attempt a = attempt(server);
            const bool refused = (a.answered && a.result != 0) || a.blame == Blame::Message;
            const bool from_issuer =
                issuer_store.empty() ? &server == issuer_sp : a.store == issuer_store;
            if (refused && !from_issuer) {
                a = Attempt{false, a.result, not_the_issuer(a, issuer_store), Blame::None};
            }
            if (a.answered || a.blame == Blame::Message) {
                sent.by = server.url;
                sent.why = a.why;
            }
            if (a.answered && a.result == 0 && server.stats) {
                server.stats->reports_delivered.fetch_add(1, std::memory_order_relaxed);
            }
            return a;
        },
        &sent.ending);
    return sent;
}

} // namespace

int report(Transaction &t, std::string *record) {
    const ServicePoint *sp = t.answered_by;
    if (sp == nullptr) {
        return OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    }
    if (t.report_error != 0) {
        return t.report_error;
    }
    Indication indication(t);
    wire::UsageIndication &u = indication.get();
    Outbox outbox;
    if (!sp->transport->is_server()) {
        const int written = sp->transport->report(sp->url, u, outbox, record).result;
        if (sp->stats) {
            (written == 0 ? sp->stats->successes : sp->stats->failures)
                .fetch_add(1, std::memory_order_relaxed);
            if (written == 0) {
                sp->stats->reports_delivered.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return written;
    }
    u.ids = wire::new_ids();
    const std::string tx = "transaction " + std::to_string(u.transaction_id);
    // Made once, for every server and the spool alike; one over the wire's limit goes nowhere.
    outbox.ids = u.ids;
    outbox.body = wire::encode_usage_indication(u);
    outbox.made = true;
    if (outbox.body.size() > wire::kMaxMessageBytes) {
        log_line(OSPTK_LOG_ERROR,
                 tx + ": usage indication not sent: " + std::to_string(outbox.body.size()) +
                     " bytes, over the " + std::to_string(wire::kMaxMessageBytes) +
                     " bytes a message may have");
        return OSPC_ERR_COMM_TOO_LARGE;
    }
    const Provider &p = *t.provider_record;
    const auto issuer = static_cast<size_t>(sp - p.service_points.data());
    const Sent sent =
        send_usage(p, issuer, t.issuer_store, -1, tx, [&](const ServicePoint &server) {
            return server.transport->report(server.url, u, outbox, record);
        });
    int result = sent.result;
    if (sent.ending == Ending::MessageRefused && p.spool) {
        // Kept where an operator finds it, never sent again.
        p.spool->put_aside(sp->url, t.issuer_store, u.transaction_id, outbox.ids, outbox.body,
                           shown_url(sent.by) + ": " + sent.why);
    } else if (sent.ending == Ending::Failed && !p.spool) {
        result = OSPTK_ERR_SPOOL_NOT_KEPT; // its folder was not fit for one: a line said why
    } else if (sent.ending == Ending::Failed) {
        // No server took it: once the spool holds it, it has been accepted, and the spool
        // delivers it later, ids and all, so that a server tells a repeat. One it cannot keep
        // is lost unless the caller keeps it: told apart from a server's refusal.
        result = p.spool->put(sp->url, t.issuer_store, u.transaction_id, outbox.ids, outbox.body);
    }
    if (result == 0 && record->empty()) {
        *record = usage_record(u);
    }
    return result;
}

void say_held_back(const Provider &p) noexcept {
    for (const ServicePoint &sp : p.service_points) {
        if (sp.health) {
            sp.health->say_held_back(sp.url, repeat_now(), "before its provider was deleted");
        }
        say_held_back(sp, "before its provider was deleted", false);
    }
}

Delivery deliver(const Provider &p, const std::string &issuer, const std::string &issuer_store,
                 OSPTUINT64 transaction_id, const Outbox &outbox) {
    Delivery d;
    size_t first = p.service_points.size();
    for (size_t k = 0; k < p.service_points.size(); ++k) {
        if (p.service_points[k].url == issuer && p.service_points[k].transport->is_server()) {
            first = k;
            break;
        }
    }
    if (first == p.service_points.size()) {
        d.outcome = Delivery::Outcome::Kept;
        d.result = OSPC_ERR_TRAN_NOT_IMPLEMENTED;
        return d;
    }
    const wire::UsageIndication unused{};
    Outbox made{true, outbox.ids, outbox.body};
    const std::string tx = "transaction " + std::to_string(transaction_id);
    const Sent sent = send_usage(p, first, issuer_store, 1, tx, [&](const ServicePoint &server) {
        return server.transport->report(server.url, unused, made, nullptr);
    });
    d.result = sent.result;
    d.by = sent.by;
    d.why = sent.why;
    switch (sent.ending) {
    case Ending::Answered:
        d.outcome = sent.result == 0 ? Delivery::Outcome::Delivered : Delivery::Outcome::Refused;
        break;
    case Ending::MessageRefused:
    case Ending::Unsent:
        d.outcome = Delivery::Outcome::Dead;
        break;
    case Ending::Failed:
        d.outcome = Delivery::Outcome::Kept;
        break;
    }
    return d;
}

namespace {

class ProviderOutlet final : public Outlet {
  public:
    explicit ProviderOutlet(const Provider &p) : p_(p) {
        for (const ServicePoint &sp : p.service_points) {
            if (sp.scheme != Scheme::File) {
                servers_.push_back(sp.url);
            }
        }
    }
    const std::vector<std::string> &servers() const noexcept override { return servers_; }
    bool running() const noexcept override {
        return p_.http_transport && !p_.http_transport->abandoned();
    }
    Delivery deliver(const std::string &issuer, const std::string &issuer_store,
                     OSPTUINT64 transaction_id, const Outbox &outbox) const override {
        return osptk::deliver(p_, issuer, issuer_store, transaction_id, outbox);
    }

  private:
    const Provider &p_;
    std::vector<std::string> servers_;
};

} // namespace

std::unique_ptr<Outlet> outlet_of(const Provider &p) {
    return std::make_unique<ProviderOutlet>(p);
}

} // namespace osptk
