// A route table and its usage file, answering as an OSP server would. The file: transport and
// ospd both answer through this, so that a server answers exactly as the table (ospd keeps its
// usage elsewhere and has no usage file here).
#ifndef OSPTK_TABLE_TRANSPORT_H
#define OSPTK_TABLE_TRANSPORT_H

#include <memory>
#include <string>

#include "transport/transport.h"
#include "usage/usage_file.h"
#include "wire/route_table.h"

namespace osptk {

class TableTransport final : public Transport {
  public:
    TableTransport(std::shared_ptr<const RouteTable> table, std::shared_ptr<UsageFile> usage)
        : table_(std::move(table)), usage_(std::move(usage)) {}

    const std::shared_ptr<UsageFile> &usage_file() const { return usage_; }

    // The answer: the route's refusal, or a fresh transaction id with the route's destinations
    // (at most as many as the request asked). 0 or the refusal's number.
    int answer(const Request &r, Answer *answer) const;

    // The usage indication of a transaction the table answered, as a server takes it: 0, or the
    // report error of the route that answered its request.
    int report_error(const wire::UsageIndication &u) const;

    // Appends the indication's usage record (*record) to the usage file: 0, or the file's
    // error with *why.
    int write(const wire::UsageIndication &u, std::string *record, std::string *why) const;

    bool is_server() const noexcept override { return false; }
    Attempt authorise(const std::string &url, const Request &r, Outbox &outbox,
                      Answer *answer) override;
    // The client's report, whose refusal its answer already carried (Answer::report_error):
    // only written.
    Attempt report(const std::string &url, const wire::UsageIndication &u, Outbox &outbox,
                   std::string *record) override;

  private:
    const std::shared_ptr<const RouteTable> table_;
    const std::shared_ptr<UsageFile> usage_;
};

} // namespace osptk

#endif
