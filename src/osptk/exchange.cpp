#include "exchange.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "comm_errors.h"
#include "http_transport.h"
#include "ids.h"
#include "log.h"
#include "spool.h"
#include "transport.h"
#include "usage_record.h"
#include "wire.h"

namespace osptk {

namespace {

const DestinationFaults kNoFaults{};

// Why an attempt failed and what happens next, as one line: a warning while another attempt
// follows, an error for the one that ends the operation.
void log_failure(const ServicePoint &sp, const Attempt &a, size_t made, size_t total,
                 const ServicePoint *next, int delay) {
    if (!log_wanted()) {
        return;
    }
    std::string line = sp.url + ": " + a.why + " (attempt " + std::to_string(made) + " of " +
                       std::to_string(total);
    if (next != nullptr) {
        line += ", trying " + next->url;
        if (delay > 0) {
            line += " in " + std::to_string(delay) + " s";
        }
    } else {
        line += ", giving up";
    }
    line += ')';
    log_line(next != nullptr ? OSPTK_LOG_WARNING : OSPTK_LOG_ERROR, line);
}

// Which service points a round tries, and in what order. A server that is down is passed over
// while another service point of the provider is up, unless its cool-down is over and this
// request is the one that probes it; when every one is down they are all tried in order, as
// they would be without health, so that a network that came back is found at once.
class Round {
  public:
    Round(const Provider &p, size_t first, bool servers_only)
        : p_(p), first_(first), servers_only_(servers_only), n_(p.service_points.size()) {}

    size_t size() const { return n_; }
    const ServicePoint &at(size_t k) const { return p_.service_points[(first_ + k) % n_]; }
    bool eligible(size_t k) const { return !servers_only_ || at(k).transport->is_server(); }

    bool other_up(size_t k) const {
        for (size_t j = 0; j < n_; ++j) {
            if (j != k % n_ && eligible(j) && (!at(j).health || at(j).health->up())) {
                return true;
            }
        }
        return false;
    }

    // Whether the k-th is tried now; true for one it claimed a probe of.
    bool take(size_t k, Health::Clock::time_point now) const {
        const ServicePoint &sp = at(k);
        return !sp.health || sp.health->up() || !other_up(k) || sp.health->claim(now);
    }
    // A guess for the log line's "trying ...": whether the k-th would be tried next.
    bool likely(size_t k) const {
        const ServicePoint &sp = at(k);
        return eligible(k) && (!sp.health || sp.health->up() || !other_up(k));
    }

  private:
    const Provider &p_;
    size_t first_;
    bool servers_only_;
    size_t n_;
};

// The outcome of an attempt, for the health of its service point.
void note(const ServicePoint &sp, const Attempt &a, bool abandoned) {
    if (!sp.health) {
        return;
    }
    if (a.answered) {
        sp.health->succeeded(sp.url);
    } else if (abandoned) {
        sp.health->release();
    } else {
        sp.health->failed(sp.url, a.why);
    }
}

// Runs attempt on each service point from first on, wrapping round, as Round picks them;
// servers_only skips the route tables (a usage indication of a server's answer goes to servers
// only). *answered tells an answer (the result is the server's) from the failure of every
// attempt; rounds stop early once the provider is being deleted.
template <class Try>
int over_service_points(const Provider &p, size_t first, bool servers_only, Try &&attempt,
                        bool *answered = nullptr, int rounds = -1) {
    Round round(p, first, servers_only);
    const size_t n = round.size();
    size_t per_round = 0;
    for (size_t k = 0; k < n; ++k) {
        per_round += round.eligible(k) ? 1 : 0;
    }
    if (answered != nullptr) {
        *answered = false;
    }
    if (per_round == 0) {
        return OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    }
    const int last_round = rounds >= 0 ? rounds - 1 : p.http.retry_limit;
    HttpTransport *http = p.http_transport.get();
    auto abandoned = [&] { return http != nullptr && http->abandoned(); };
    size_t total = per_round * (static_cast<size_t>(last_round) + 1);
    size_t made = 0;
    // Abandoned before any attempt: the communication error an abandoned one gets.
    int last_failure = abandoned() ? static_cast<int>(OSPC_ERR_COMM_BROKEN)
                                   : static_cast<int>(OSPC_ERR_TRAN_NOT_IMPLEMENTED);
    std::vector<size_t> passed; // over in this round, for want of health
    for (int r = 0; r <= last_round; ++r) {
        if (r > 0 && p.http.retry_delay > 0 && http != nullptr &&
            !http->pause(std::chrono::seconds(p.http.retry_delay))) {
            break;
        }
        if (abandoned()) {
            break;
        }
        passed.clear();
        // Those passed over are tried after the rest when by then none is up.
        for (size_t step = 0; step < n + passed.size(); ++step) {
            const bool second_pass = step >= n;
            const size_t k = second_pass ? passed[step - n] : step;
            if (!round.eligible(k)) {
                continue;
            }
            if (!second_pass && !round.take(k, Health::Clock::now())) {
                passed.push_back(k);
                total -= total > made + 1 ? 1 : 0;
                continue;
            }
            if (second_pass && round.other_up(k)) {
                continue;
            }
            const ServicePoint &sp = round.at(k);
            Attempt a = attempt(sp);
            ++made;
            note(sp, a, abandoned());
            if (a.answered) {
                if (answered != nullptr) {
                    *answered = true;
                }
                if (p.spool && sp.health) {
                    p.spool->kick(); // a server answers: what waits may go now
                }
                return a.result;
            }
            last_failure = a.result;
            if (abandoned()) {
                log_failure(sp, a, made, made, nullptr, 0);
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
            log_failure(sp, a, made, std::max(made, total), next, delay);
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
    Outbox outbox;
    Answer answer;
    const ServicePoint *by = nullptr;
    const int result =
        over_service_points(*t.provider_record, 0, false, [&](const ServicePoint &sp) {
            Attempt a = sp.transport->authorise(sp.url, t.request, outbox, &answer);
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
    t.context.TransactionID = answer.transaction_id;
    t.authorised = true;
    *authorised = static_cast<unsigned>(t.destinations.size());
    return 0;
}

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
        return sp->transport->report(sp->url, u, outbox, record).result;
    }
    u.ids = wire::new_ids();
    const Provider &p = *t.provider_record;
    const auto first = static_cast<size_t>(sp - p.service_points.data());
    bool answered = false;
    int result = over_service_points(
        p, first, true,
        [&](const ServicePoint &server) {
            return server.transport->report(server.url, u, outbox, record);
        },
        &answered);
    if (!answered && p.spool) {
        // No server took it: once the spool holds it, it has been accepted, and the spool
        // delivers it later, ids and all, so that a server tells a repeat.
        if (!outbox.made) {
            outbox.ids = u.ids;
            outbox.body = wire::encode_usage_indication(u);
            outbox.made = true;
        }
        if (p.spool->put(u.transaction_id, outbox.ids, outbox.body) == 0) {
            result = 0;
        }
    }
    if (result == 0 && record->empty()) {
        *record = usage_record(u);
    }
    return result;
}

Attempt deliver(const Provider &p, const Outbox &outbox) {
    Attempt last{false, OSPC_ERR_TRAN_NOT_IMPLEMENTED, "no server"};
    const wire::UsageIndication unused{};
    bool answered = false;
    Outbox made{true, outbox.ids, outbox.body};
    const int result = over_service_points(
        p, 0, true,
        [&](const ServicePoint &server) {
            last = server.transport->report(server.url, unused, made, nullptr);
            if (last.answered) {
                last.why = server.url;
            }
            return last;
        },
        &answered, 1);
    last.result = result;
    last.answered = answered;
    return last;
}

} // namespace osptk
