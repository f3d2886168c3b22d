// A count as an operator reads it in a log line, grouped by thousands.
#ifndef ZELKOR_GROUPED_H
#define ZELKOR_GROUPED_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelkor {

// 4999 as "4,999".
inline std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

} // namespace zelkor

#endif
