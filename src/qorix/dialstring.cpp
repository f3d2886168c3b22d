/*
 * Takes dial strings of the form [name=value,...]module/profile/destination apart and reads a
 * number and an address from the destination. The parser handles the optional block first and
 * leaves its position behind the bracket, where the endpoint begins. Percent escapes stay in the
 * parsed result and are undone only when the target is asked for, after the split at '@'.
 */
#include "dialstring.h"

#include <cstring>

namespace {

// Expects p on the '[' and, on success, leaves it just past the ']'. "[a=1,b=x\,y]" gives a as "1"
// and b as "x,y". Repeated names are all kept, in order.
bool parse_block(const char *&p, qorix_dialstring *out, std::string *error) {
    std::string name, value;
    bool in_value = false;
    auto finish = [&]() -> bool {
        if (!in_value && name.empty()) {
            return true; // an empty entry, such as "[]"
        }
        if (!in_value || name.empty()) {
            *error = "variable without a name or '=' in the block: '" + name + "'";
            return false;
        }
        out->variables.emplace_back(std::move(name), std::move(value));
        // The strings were moved from, which leaves their content unspecified, so they are cleared
        // before the next entry.
        name.clear();
        value.clear();
        in_value = false;
        return true;
    };
    for (p++; *p != '\0'; p++) {
        char c = *p;
        if (c == '\\') {
            if (p[1] == '\0') {
                break;
            }
            // The escaped character is added without being looked at, so a comma, bracket or '='
            // can be part of a name or value.
            c = *++p;
            (in_value ? value : name) += c;
        } else if (c == ']') {
            p++;
            return finish();
        } else if (c == ',') {
            if (!finish()) {
                return false;
            }
        } else if (c == '=' && !in_value) {
            in_value = true;
        } else if (c == '[') {
            *error = "'[' inside the variable block";
            return false;
        } else {
            (in_value ? value : name) += c;
        }
    }
    *error = "variable block without its closing ']'";
    return false;
}

} // namespace

bool qorix_dialstring_parse(const char *text, qorix_dialstring *out, std::string *error) noexcept {
    try {
        *out = qorix_dialstring{};
        if (text == nullptr || *text == '\0') {
            *error = "empty dial string";
            return false;
        }
        const char *p = text;
        if (*p == '[' && !parse_block(p, out, error)) {
            return false;
        }
        // Just the first two slashes divide the endpoint, so "m/p/a/b" keeps "a/b" as the rest.
        // The tests below refuse an empty part.
        const char *slash1 = strchr(p, '/');
        const char *slash2 = slash1 != nullptr ? strchr(slash1 + 1, '/') : nullptr;
        if (slash1 == nullptr || slash2 == nullptr || slash1 == p || slash2 == slash1 + 1 ||
            slash2[1] == '\0') {
            *error = "endpoint is not module/profile/destination: '" + std::string(p) + "'";
            return false;
        }
        out->module.assign(p, slash1);
        out->profile.assign(slash1 + 1, slash2);
        out->rest = slash2 + 1;
        return true;
    } catch (...) {
        *error = "out of memory";
        return false;
    }
}

// Decodes in a single pass: "%40" becomes '@' (4 * 16 + 0 = 64), and "%2540" becomes "%40", not
// '@'. A '%' without two hex digits after it stays as it is.
std::string qorix_uri_unescape(const std::string &text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        int high = -1, low = -1;
        if (text[i] == '%' && i + 2 < text.size() && (high = digit(text[i + 1])) >= 0 &&
            (low = digit(text[i + 2])) >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void qorix_dialstring_target(const qorix_dialstring &dial, std::string *number,
                             std::string *address) {
    // The module escapes every '@' of a number, so the last one is the only one; the last is
    // taken all the same, as for a dial string written by hand.
    size_t at = dial.rest.rfind('@');
    // Splitting comes before unescaping, so an escaped '@' cannot divide the text:
    // "12%403@host;x=1" gives the number "12@3" and the address "host".
    if (at != std::string::npos) {
        *number = qorix_uri_unescape(dial.rest.substr(0, at));
        std::string host = dial.rest.substr(at + 1);
        *address = qorix_uri_unescape(host.substr(0, host.find(';')));
    } else {
        // Without an '@' the number is what follows the last slash, or the whole text if there is
        // none: "gw/100" gives "100", and the address is "gw/100".
        size_t slash = dial.rest.rfind('/');
        *number = qorix_uri_unescape(slash == std::string::npos ? dial.rest
                                                                : dial.rest.substr(slash + 1));
        *address = dial.rest;
    }
}
