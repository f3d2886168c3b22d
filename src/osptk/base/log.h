// The toolkit's own lines, handed to the log sink a program registered (osptk_extensions.h).
#ifndef OSPTK_LOG_H
#define OSPTK_LOG_H

#include <string>
#include <string_view>

#include "osptk_extensions.h"

namespace osptk {

// Where the lines go (osptk_set_log_sink); ospd, which shares this code, sets its own.
void set_log_sink(osptk_log_sink_t sink, void *ctx) noexcept;

// Whether a sink is set: a caller may skip making a line nobody reads.
bool log_wanted() noexcept;

// A URL as every line shows it: a password in its user information as "***"
// ("https://user:***@host/"), as the module's status shows it.
std::string shown_url(std::string_view url);

// "osptk: " and the text, control characters escaped, to the sink; never throws.
void log_line(int level, std::string_view text) noexcept;

} // namespace osptk

#endif
