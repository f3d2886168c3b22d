// Sending a message through a provider's service points: in list order, in rounds. A route
// table always answers; an OSP server's attempt may fail, and then the next service point is
// tried. After a whole round of failures the next round starts http-retry-delay seconds later,
// at most http-retry-limit times; then the last attempt's failure is the result.
#ifndef OSPTK_EXCHANGE_H
#define OSPTK_EXCHANGE_H

#include <chrono>
#include <cstddef>
#include <thread>

#include "provider.h"
#include "transaction.h"
#include "wire.h"

namespace osptk {

struct Attempt {
    bool answered; // false: the attempt failed, result says how, and the next one is tried
    int result;
};

// Runs attempt on each service point from first on, wrapping round; servers_only skips the
// route tables (a usage indication of a server's answer goes to servers only).
template <class Try>
int over_service_points(const Provider &p, size_t first, bool servers_only, Try &&attempt) {
    const size_t n = p.service_points.size();
    int last_failure = OSPC_ERR_TRAN_NOT_IMPLEMENTED;
    for (int round = 0; round <= p.http.retry_limit; ++round) {
        if (round > 0 && p.http.retry_delay > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(p.http.retry_delay));
        }
        bool tried = false;
        for (size_t k = 0; k < n; ++k) {
            const ServicePoint &sp = p.service_points[(first + k) % n];
            if (servers_only && sp.transport != Transport::Http) {
                continue;
            }
            tried = true;
            Attempt a = attempt(sp);
            if (a.answered) {
                return a.result;
            }
            last_failure = a.result;
        }
        if (!tried) {
            break;
        }
    }
    return last_failure;
}

// The request as a message, made at the first attempt at a server: every server tried gets the
// same message, ids and all.
struct PendingRequest {
    bool made = false;
    wire::Ids ids;
    std::string body;
};

// One attempt of the request at an OSP server; on an answer the transaction holds it as it
// holds a route table's. Call under the transaction's lock.
Attempt authorise_at_server(Transaction &t, const ServicePoint &sp, PendingRequest *pending,
                            unsigned *authorised);

// The request through every service point: from_table(sp) answers from a route table.
template <class FromTable>
int authorise(Transaction &t, unsigned *authorised, FromTable &&from_table) {
    PendingRequest pending;
    return over_service_points(*t.provider_record, 0, false, [&](const ServicePoint &sp) {
        if (sp.route_table) {
            return Attempt{true, from_table(sp)};
        }
        return authorise_at_server(t, sp, &pending, authorised);
    });
}

// The usage indication of a transaction an OSP server authorised, through the provider's
// servers from that one on. Call under the transaction's lock.
int report_to_servers(const Transaction &t);

} // namespace osptk

#endif
