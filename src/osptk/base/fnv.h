// FNV-1a, 64 bits: the toolkit's hash of texts it names files and records by (not a
// cryptographic one: nothing trusts it against a chosen text).
#ifndef OSPTK_FNV_H
#define OSPTK_FNV_H

#include <cstdint>
#include <string_view>

namespace osptk {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;

inline uint64_t fnv1a(std::string_view text, uint64_t h = kFnvOffset) {
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

} // namespace osptk

#endif
