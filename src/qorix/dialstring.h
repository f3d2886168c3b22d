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

/* Whom the endpoint calls, as the far end reads it: the number before the '@' and the address
 * after it, URI parameters left out (module/profile/number@address), or, without an '@', the
 * number after the last '/' and the whole rest as the address. The number and an address
 * after an '@' come back from their "%XX" escapes. */
QORIX_API void qorix_dialstring_target(const qorix_dialstring &dial, std::string *number,
                                       std::string *address);

/* The text with each "%XX" (two hexadecimal digits) back as its character; a '%' that starts
 * no such escape stays as it is. */
QORIX_API std::string qorix_uri_unescape(const std::string &text);

#endif
