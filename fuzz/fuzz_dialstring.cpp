// The host's dial-string reader on any text. What it reads must come back the same when it is
// written again with the module's escaping rule (a backslash before ',', '[', ']' and '\'), so
// that no value the module escapes can be read as anything else.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialstring.h"

namespace {

std::string escaped(const std::string &text, const char *reserved) {
    std::string out;
    for (char c : text) {
        if (strchr(reserved, c) != nullptr) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string written(const qorix_dialstring &d) {
    std::string text = "[";
    for (size_t i = 0; i < d.variables.size(); i++) {
        if (i > 0) {
            text += ',';
        }
        // A name also keeps its '=' plain: the first unescaped one starts the value.
        text += escaped(d.variables[i].first, ",[]\\=");
        text += '=';
        text += escaped(d.variables[i].second, ",[]\\");
    }
    return text + "]" + d.module + "/" + d.profile + "/" + d.rest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    qorix_dialstring first;
    std::string error;
    if (!qorix_dialstring_parse(text.c_str(), &first, &error)) {
        if (error.empty()) {
            abort(); // a refusal always says why
        }
        return 0;
    }
    if (first.module.empty() || first.profile.empty() || first.rest.empty()) {
        abort();
    }
    std::string again = written(first);
    qorix_dialstring second;
    if (!qorix_dialstring_parse(again.c_str(), &second, &error) ||
        second.variables != first.variables || second.module != first.module ||
        second.profile != first.profile || second.rest != first.rest) {
        fprintf(stderr, "read '%s' back as '%s': %s\n", text.c_str(), again.c_str(), error.c_str());
        abort();
    }
    return 0;
}
