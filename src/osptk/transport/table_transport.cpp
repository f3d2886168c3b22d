/*
 * Serves both operations inside the process, lookups from the route table and reports by appending
 * to the usage file. Either override returns answered as true even on a refusal or failed write,
 * so the error number becomes the operation's result and no other service point is tried.
 */
#include "transport/table_transport.h"

#include "base/log.h"
#include "wire/ids.h"
#include "wire/usage_record.h"

namespace osptk {

int TableTransport::answer(const Request &r, Answer *answer) const {
    const RouteTable::Answer a = table_->answer(r);
    // A refusal leaves *answer untouched and draws no transaction id.
    if (a.error != 0) {
        return a.error;
    }
    answer->table_destinations = a.destinations;
    answer->report_error = a.report_error();
    answer->transaction_id = next_transaction_id();
    return 0;
}

int TableTransport::report_error(const wire::UsageIndication &u) const {
    // The route that answered the request decides its report too.
    return table_->answer(u.request).report_error();
}

int TableTransport::write(const wire::UsageIndication &u, std::string *record,
                          std::string *why) const {
    *record = usage_record(u);
    // *record is already filled here, so it holds the line even when the append fails.
    return usage_->append(*record, why);
}

Attempt TableTransport::authorise(const std::string &, const Request &r, Outbox &, Answer *out) {
    return Attempt{true, answer(r, out), {}};
}

Attempt TableTransport::report(const std::string &, const wire::UsageIndication &u, Outbox &,
                               std::string *out) {
    std::string why;
    const int result = write(u, out, &why);
    // The reason goes to the log because the Attempt below carries only the number.
    if (!why.empty()) {
        log_line(OSPTK_LOG_ERROR, "transaction " + std::to_string(u.transaction_id) +
                                      ": usage record not kept: " + why);
    }
    return Attempt{true, result, {}};
}

} // namespace osptk
