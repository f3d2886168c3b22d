#include "dialstring.h"

#include <cstring>

namespace {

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
