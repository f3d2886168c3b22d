// The route table behind a file: service point: read and checked once when the provider is
// made, immutable afterwards, so requests read it without a lock.
#ifndef OSPTK_ROUTE_TABLE_H
#define OSPTK_ROUTE_TABLE_H

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/osptk.h"

namespace osptk {

inline constexpr size_t kOperatorNames = OSPC_OPNAME_NUMBER;

struct RouteDestination {
    std::string address;
    OSPE_PROTOCOL_NAME protocol = OSPC_PROTNAME_SIP;
    std::optional<std::string> calling; // absent: the request's
    std::optional<std::string> called;  // absent: the request's
    unsigned time_limit = 0;
    std::string network_id;
    std::string cnam;
    std::string rn;
    std::string cic;
    bool npdi = false;
    std::array<std::string, kOperatorNames> operator_names; // by OSPE_OPERATOR_NAME
    OSPE_DEST_OSPENABLED osp_enabled = OSPC_DOSP_TRUE;
    std::string device;
    // Faults a test table can ask for; 0 is none.
    int error = 0;
    int protocol_error = 0;
    int osp_enabled_error = 0;
    int query_error = 0;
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

  private:
    std::vector<Route> routes_; // longest prefix first, document order kept among equals
};

// Reads the table a file: URL names; a relative path is taken from QORIX_CONF_DIR, or from the
// current directory when that is not set. On success *path is the file read, as resolved; on
// failure returns null with *why as "PATH:LINE: reason" ("PATH: reason" when the file itself
// cannot be read).
std::shared_ptr<const RouteTable> load_route_table(const std::string &url, std::string *path,
                                                   std::string *why);

// The reason the last table was refused, for the test entry points.
void remember_route_table_error(const std::string &why);
std::string last_route_table_error();
void forget_route_table_error();

} // namespace osptk

#endif
