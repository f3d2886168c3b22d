// How a service point is reached: the one interface of the toolkit's two transports, a route
// table with its usage file (file:, table_transport.h) and an OSP server over HTTP or HTTPS
// (http_transport.h). Both take and give messages; the exchange layer maps transactions to them.
#ifndef OSPTK_TRANSPORT_H
#define OSPTK_TRANSPORT_H

#include <span>
#include <string>
#include <vector>

#include "wire/messages.h"
#include "wire/route_table.h"

namespace osptk {

// A provider's settings for its servers, as OSPPProviderNew took them.
struct HttpSettings {
    int ssl_lifetime;    // seconds; negative: never reuse a session
    int max_connections; // 1..1000
    int persistence;     // seconds; negative: never reuse a connection
    int retry_delay;     // seconds, 0..10
    int retry_limit;     // 0..100
    int timeout;         // milliseconds, 200..60000
};

// Whom an attempt that got no answer tells against (docs/wire.md, "Failure classes").
enum class Blame {
    Server,  // no answer, a broken one, an HTTP or OSP status of a server error: it is down
    None,    // the server is fine but cannot take this message (a usage indication of a
             // transaction another server issued): the next is tried, it is not down
    Message, // HTTP 400 or 413: the message itself is refused; the server is not down
    Unsent,  // the message is over the wire's limit and was never sent
};

// One attempt at one service point.
struct Attempt {
    bool
        answered; // false: this service point failed; result and why say how, and the next is tried
    int result;   // 0, or the error number the operation returns
    std::string why;             // when not answered: the reason, for the operator
    Blame blame = Blame::Server; // when not answered
    // The identity of the answering server's store, as its answer (or, for a refused message,
    // its HTTP header) gave it; "": none given, or no server answered.
    std::string store{};
};

// What an authorisation got. A route table's destinations stay in the table, which outlives
// every transaction of its provider; a server's are the answer's own.
struct Answer {
    OSPTUINT64 transaction_id = 0;
    // A route table's refusal of the usage reports of the calls it answered; 0: none.
    int report_error = 0;
    std::span<const RouteDestination> table_destinations;
    std::vector<Destination> destinations;
    std::string store{}; // the identity of the answering server's store; "": none (a route table)
};

class Transport {
  public:
    virtual ~Transport() = default;

    // The URL of an OSP server; false for a route table, which answers from the process.
    virtual bool is_server() const noexcept = 0;

    // One attempt at the request: answered with 0 and *answer, or with a refusal's number.
    virtual Attempt authorise(const std::string &url, const Request &r, Outbox &outbox,
                              Answer *answer) = 0;

    // One attempt at the usage indication; on success *record may hold the usage record made of
    // it (the usage file's line), so that it need not be made again.
    virtual Attempt report(const std::string &url, const wire::UsageIndication &u, Outbox &outbox,
                           std::string *record) = 0;
};

} // namespace osptk

#endif
