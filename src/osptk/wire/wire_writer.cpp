/*
 * Decides whether a text can go out as XML characters or must go as Base64, and formats the
 * current UTC time. Writer::text() asks the first question of each value, so a wrong yes would
 * produce a message that parsers reject.
 */
#include "wire/wire_writer.h"

#include <ctime>

namespace osptk::wire {

bool plain_xml_text(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return false;
            }
            ++p;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end fails before p[i] is read: E2 82 as the last bytes has n =
        // 2 and end - p = 2.
        if (static_cast<size_t>(end - p) <= n) {
            return false;
        }
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        // Indexed by n, the least value refuses overlong forms: C0 AF decodes to 0x2f, below 0x80.
        if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
            cp == 0xffff) {
            return false;
        }
        p += n + 1;
    }
    return true;
}

std::string_view timestamp_now() {
    // Formatted once a second per thread: the calendar and strftime were a tenth of the work
    // of writing a request.
    thread_local std::time_t second = -1;
    thread_local char text[32];
    thread_local size_t size = 0;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        second = now;
    }
    // The view lasts until this thread calls again in another second.
    return std::string_view(text, size);
}

} // namespace osptk::wire
