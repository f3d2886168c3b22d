// The request and the usage indication as OSP messages to a server, and their answers.
#include "exchange.h"

#include <algorithm>

#include "comm_errors.h"
#include "http_transport.h"
#include "wire.h"

namespace osptk {

namespace {

Attempt failed(const ServicePoint &sp, int error, const std::string &why) {
    remember_transport_error(sp.url + ": " + why);
    return Attempt{false, error};
}

// A server's refusal: its own toolkit error number when it gives one.
int refusal_of(const wire::Status &s) {
    return s.error > 0 ? s.error : OSPC_ERR_TRAN_REQUEST_REFUSED;
}

// Posts the message and reads the answer of the kind expected; false with the attempt's
// failure when there is none to read.
template <class Read>
bool exchange(const Transaction &t, const ServicePoint &sp, const std::string &body,
              const wire::Ids &ids, Attempt *failure, Read &&read) {
    HttpTransport *transport = t.provider_record->http_transport.get();
    if (transport == nullptr) {
        *failure = failed(sp, OSPC_ERR_TRAN_NOT_IMPLEMENTED, "no transport");
        return false;
    }
    std::string answer;
    std::string why;
    if (int error = transport->post(sp.url, body, &answer, &why)) {
        *failure = failed(sp, error, why);
        return false;
    }
    std::unique_ptr<wire::Message> m = wire::Message::parse(answer, &why);
    if (!m || !read(*m, &why)) {
        *failure = failed(sp, OSPC_ERR_COMM_BAD_MESSAGE, why);
        return false;
    }
    if (!(m->ids() == ids)) {
        *failure = failed(sp, OSPC_ERR_COMM_BAD_MESSAGE, "an answer to another message");
        return false;
    }
    return true;
}

} // namespace

Attempt authorise_at_server(Transaction &t, const ServicePoint &sp, PendingRequest *pending,
                            unsigned *authorised) {
    if (!pending->made) {
        pending->ids = wire::new_ids();
        pending->body = wire::encode_authorisation_request(t, pending->ids);
        pending->made = true;
    }
    wire::AuthorisationResponse r;
    Attempt failure{false, 0};
    if (!exchange(t, sp, pending->body, pending->ids, &failure,
                  [&](const wire::Message &m, std::string *why) {
                      return m.authorisation_response(&r, why);
                  })) {
        return failure;
    }
    if (r.status.code != wire::kCodeSuccess) {
        return Attempt{true, refusal_of(r.status)};
    }
    const size_t count = std::min<size_t>(r.destinations.size(), t.request.numdest_asked);
    r.destinations.resize(count);
    t.answer = std::move(r.destinations);
    t.destinations.clear();
    t.destinations.reserve(count);
    for (const RouteDestination &d : t.answer) {
        t.destinations.push_back({&d, std::nullopt});
    }
    t.report_error = 0;
    t.answered_by = &sp;
    t.context.TransactionID = r.transaction_id;
    t.authorised = true;
    *authorised = static_cast<unsigned>(count);
    return Attempt{true, 0};
}

int report_to_servers(const Transaction &t) {
    const Provider &p = *t.provider_record;
    const wire::Ids ids = wire::new_ids();
    const std::string body = wire::encode_usage_indication(t, ids);
    const size_t first = static_cast<size_t>(t.answered_by - p.service_points.data());
    return over_service_points(p, first, true, [&](const ServicePoint &sp) {
        wire::UsageConfirmation c;
        Attempt failure{false, 0};
        if (!exchange(t, sp, body, ids, &failure, [&](const wire::Message &m, std::string *why) {
                return m.usage_confirmation(&c, why);
            })) {
            return failure;
        }
        return Attempt{true, c.status.code == wire::kCodeSuccess ? 0 : refusal_of(c.status)};
    });
}

} // namespace osptk
