// ospd's log lines: each starts with its time (ISO 8601, UTC, milliseconds) and is one line
// whatever it quotes: control bytes and bytes that are not UTF-8 are written as \r, \n, \t and
// \xNN, as the host's transcript writes them, so no value a client sends can start a line.
#ifndef OSPD_LOG_LINE_H
#define OSPD_LOG_LINE_H

#include <chrono>
#include <string>
#include <string_view>

namespace ospd {

// The text with CR, LF, tab, other control bytes (C0, DEL, C1) and invalid UTF-8 escaped;
// valid UTF-8 of printable characters is kept as it is.
std::string escape_for_log(std::string_view text);

// "2024-06-10T12:34:56.789Z".
std::string iso_time(std::chrono::system_clock::time_point when);

// The time now, a space and the escaped text.
std::string log_line(std::string_view text);

} // namespace ospd

#endif
