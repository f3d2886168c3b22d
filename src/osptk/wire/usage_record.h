// The usage indication as the file: transport keeps it: one JSON object on one line, laid out
// in docs/usage_file.md.
#ifndef OSPTK_USAGE_RECORD_H
#define OSPTK_USAGE_RECORD_H

#include <string>

#include "wire/messages.h"

namespace osptk {

// The record of a usage indication, ended by its newline.
std::string usage_record(const wire::UsageIndication &u);

} // namespace osptk

#endif
