#include "exchange.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ids.h"
#include "log.h"
#include "transport.h"
#include "usage_record.h"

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

// Runs attempt on each service point from first on, wrapping round; servers_only skips the
// route tables (a usage indication of a server's answer goes to servers only).
template <class Try>
int over_service_points(const Provider &p, size_t first, bool servers_only, Try &&attempt) {
    const size_t n = p.service_points.size();
    auto eligible = [&](size_t k) {
        return !servers_only || p.service_points[(first + k) % n].transport->is_server();
    };
    size_t per_round = 0;
    for (size_t k = 0; k < n; ++k) {
        per_round += eligible(k) ? 1 : 0;
    }
    if (per_round == 0) {
        return OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    }
    const size_t total = per_round * (static_cast<size_t>(p.http.retry_limit) + 1);
    size_t made = 0;
    int last_failure = OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    for (int round = 0; round <= p.http.retry_limit; ++round) {
        if (round > 0 && p.http.retry_delay > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(p.http.retry_delay));
        }
        for (size_t k = 0; k < n; ++k) {
            if (!eligible(k)) {
                continue;
            }
            const ServicePoint &sp = p.service_points[(first + k) % n];
            Attempt a = attempt(sp);
            ++made;
            if (a.answered) {
                return a.result;
            }
            last_failure = a.result;
            const ServicePoint *next = nullptr;
            int delay = 0;
            if (made < total) {
                size_t j = k + 1;
                while (!eligible(j % n)) {
                    ++j;
                }
                next = &p.service_points[(first + j) % n];
                delay = j >= n ? p.http.retry_delay : 0;
            }
            log_failure(sp, a, made, total, next, delay);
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
    Indication indication(t);
    wire::UsageIndication &u = indication.get();
    Outbox outbox;
    if (!sp->transport->is_server()) {
        return sp->transport->report(sp->url, u, outbox, record).result;
    }
    u.ids = wire::new_ids();
    const Provider &p = *t.provider_record;
    const auto first = static_cast<size_t>(sp - p.service_points.data());
    const int result = over_service_points(p, first, true, [&](const ServicePoint &server) {
        return server.transport->report(server.url, u, outbox, record);
    });
    if (result == 0 && record->empty()) {
        *record = usage_record(u);
    }
    return result;
}

} // namespace osptk
