// The route table behind a file: service point: read and checked once when the provider is
// made, immutable afterwards, so requests read it without a lock.
#ifndef OSPTK_ROUTE_TABLE_H
#define OSPTK_ROUTE_TABLE_H

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osptk.h"
#include "wire/messages.h"

namespace osptk {

// Faults a test table can ask for of a destination (docs/route_table.md); 0 is none. They make
// the file: transport's operations on it fail and never leave the process.
struct DestinationFaults {
    int error = 0;
    int protocol_error = 0;
    int osp_enabled_error = 0;
    int query_error = 0;
};

struct RouteDestination : Destination {
    DestinationFaults faults;
};

struct Route {
    std::string called; // prefix; "" takes every number
    std::optional<std::string> source_device;
    std::optional<std::string> calling;
    int error = 0;        // the request fails with it; 0 is none
    int report_error = 0; // for the usage report; 0 is none
    std::vector<RouteDestination> destinations;
};

class RouteTable {
  public:
    // In document order; the order decides among routes of the same prefix length.
    explicit RouteTable(std::vector<Route> routes);

    // The route that answers a request, or null when none does. Texts not given are "".
    const Route *match(std::string_view called, std::string_view source_device,
                       std::string_view calling) const noexcept;

    // How the table answers a request: the one answer both the file: transport and ospd give.
    struct Answer {
        const Route *route; // null: no route matched, authorised without destinations
        int error;          // the route's refusal; 0: authorised
        std::span<const RouteDestination> destinations; // at most as many as the request asked
        int report_error() const { return route != nullptr ? route->report_error : 0; }
    };
    Answer answer(const Request &r) const noexcept;

  private:
    std::vector<Route> routes_; // longest prefix first, document order kept among equals
};

// Reads the table a file: URL names; a relative path is taken from QORIX_CONF_DIR, or from the
// current directory when that is not set. On success *path is the file read, as resolved; on
// failure returns null with *why as "PATH:LINE: reason" ("PATH: reason" when the file itself
// cannot be read).
std::shared_ptr<const RouteTable> load_route_table(const std::string &url, std::string *path,
                                                   std::string *why);

} // namespace osptk

#endif
