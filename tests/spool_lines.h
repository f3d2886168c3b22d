// The usage spool's lines of outcomes as a test counts them: each outcome is said whole the
// first time ("transaction T: usage spooled to ..."), then summed up once a window and when its
// provider goes ("PATH: N reports kept in the spool in the last S s ...").
#ifndef ZELKOR_TESTS_SPOOL_LINES_H
#define ZELKOR_TESTS_SPOOL_LINES_H

#include <cstdlib>
#include <string>
#include <string_view>

// What a summary line says of each kind, as "N reports<kind> in the last".
inline constexpr std::string_view kSpoolKept = " kept in the spool";
inline constexpr std::string_view kSpoolNotKept = " not kept in the spool";
inline constexpr std::string_view kSpoolDelivered = " delivered from the spool";
inline constexpr std::string_view kSpoolDead = " kept as dead letters";

// The outcomes line tells of: 1 when it holds whole, N when it sums up N of kind, else 0.
inline long spool_outcomes(std::string_view line, std::string_view whole, std::string_view kind) {
    if (line.find(whole) != std::string_view::npos) {
        return 1;
    }
    const size_t at = line.find(std::string(kind) + " in the last ");
    if (at == std::string_view::npos) {
        return 0;
    }
    std::string_view before = line.substr(0, at);
    for (std::string_view noun : {" reports", " report"}) {
        if (before.ends_with(noun)) {
            before.remove_suffix(noun.size());
            const size_t space = before.rfind(' ');
            const std::string number(
                before.substr(space == std::string_view::npos ? 0 : space + 1));
            return std::strtol(number.c_str(), nullptr, 10);
        }
    }
    return 0;
}

#endif
