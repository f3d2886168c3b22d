// The usage indication as the file: transport keeps it: one JSON object on one line, laid out
// in docs/usage_file.md.
#ifndef OSPTK_USAGE_RECORD_H
#define OSPTK_USAGE_RECORD_H

#include <string>

#include "transaction.h"

namespace osptk {

// The record of a reported transaction, ended by its newline. Call under the transaction's lock.
std::string usage_record(const Transaction &t);

} // namespace osptk

#endif
