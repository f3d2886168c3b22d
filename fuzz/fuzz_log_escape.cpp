// The escaping every log line, transcript line and program message goes through, on any bytes:
// what comes out is one line of well-formed UTF-8 without a control character, line or
// paragraph separator, and escaping it again changes nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log_escape.h"

namespace {

// A decoder of its own, by code points, so that the check does not lean on the code it checks.
bool one_clean_line(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            return false;
        }
        unsigned long cp = n == 1 ? c : c & (0x7f >> n);
        for (size_t k = 1; k < n; k++) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b >> 6) != 2) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3f);
        }
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < 0x20 ||
            (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string once = zelkor::escape(text);
    if (!one_clean_line(once) || zelkor::escape(once) != once ||
        zelkor::clean_prefix(once) != once.size() || once.size() < text.size() ||
        (zelkor::clean_prefix(text) == text.size()) != (once == text)) {
        fprintf(stderr, "escaping %zu bytes gave %zu that are not one clean line\n", size,
                once.size());
        abort();
    }
    return 0;
}
