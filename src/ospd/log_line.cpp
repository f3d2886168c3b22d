/*
 * Formats log lines: the time comes from the given clock value in UTC, and the escaping is left to
 * zelkor::escape, which the time does not pass through.
 */
#include "log_line.h"

#include <cstdio>
#include <ctime>

#include "log_escape.h"

namespace ospd {

std::string escape_for_log(std::string_view text) {
    return zelkor::escape(text);
}

std::string iso_time(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // 1718022896789 ms gives 1718022896 s for gmtime_r, and the remainder 789 is printed as the
    // fraction.
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<int>(ms % 1000));
    return text;
}

std::string log_line(std::string_view text) {
    return iso_time(std::chrono::system_clock::now()) + " " + escape_for_log(text);
}

} // namespace ospd
