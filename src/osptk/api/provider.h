// The provider record: a copy of everything OSPPProviderNew was given, the route tables its
// file: service points name, and the transport to its servers. Nothing in it changes once it is
// in the provider table (the transport's pool of connections, the service points' health and the
// spool are their own, each behind its own lock).
#ifndef OSPTK_PROVIDER_H
#define OSPTK_PROVIDER_H

#include <memory>
#include <string>
#include <vector>

#include "platform/osptk.h"
#include "transport/health.h"
#include "transport/repeats.h"
#include "transport/sp_stats.h"
#include "transport/transport.h"
#include "wire/messages.h"

namespace osptk {

enum class Scheme { File, Http, Https };

class Transport;
class HttpTransport;
class Spool;

// A provider may mix route tables (file:) and OSP servers (http://, https://); its service
// points are tried in order, each through its own transport.
struct ServicePoint {
    std::string url;
    Scheme scheme;
    // A route table's own, or the provider's HTTP transport, which its servers share.
    std::shared_ptr<Transport> transport;
    // A server's: whether it is worth an attempt. Null for a route table, which always answers.
    std::unique_ptr<Health> health;
    // What it has done, and whether it is drained: every service point's.
    std::unique_ptr<ServicePointStats> stats;
    // Its failure lines, collapsed when they repeat.
    std::unique_ptr<Repeats> repeats;
};

struct Provider {
    Provider() = default;
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;
    ~Provider();

    std::vector<ServicePoint> service_points;
    bool msgcounts_given = false;
    std::vector<unsigned long> msgcounts; // one per service point when given
    std::string audit_url;
    Bytes private_key;           // DER, empty when not given
    Bytes local_cert;            // DER, empty when not given
    std::vector<Bytes> ca_certs; // one per list entry, empty for one not given
    int local_validation = 0;
    HttpSettings http{};
    std::string customer_id;
    std::string device_id;
    // For http:// and https:// service points: made with the provider, null when it has none.
    std::shared_ptr<HttpTransport> http_transport;
    // Where usage indications no server took wait for one that will; null without servers, or
    // when the spool folder cannot be made. Stopped by the destructor before the rest goes.
    std::unique_ptr<Spool> spool;
};

} // namespace osptk

#endif
