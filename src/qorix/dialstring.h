// Dial strings as a bridge reads them: an optional block of variables for the outgoing leg,
// "[name=value,name=value]", then the endpoint "module/profile/rest". Inside the block a
// backslash makes the next character plain text, so a value may hold ',', '[', ']' or '\'.
#ifndef QORIX_DIALSTRING_H
#define QORIX_DIALSTRING_H

#include <string>
#include <utility>
#include <vector>

#include "platform/qorix.h"

struct qorix_dialstring {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string module;
    std::string profile;
    std::string rest;
};

/* False, with the reason in *error, for a dial string a bridge cannot dial. */
QORIX_API bool qorix_dialstring_parse(const char *text, qorix_dialstring *out,
                                      std::string *error) noexcept;

#endif
