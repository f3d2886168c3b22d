// A record's line in the spool file of the toolkit before the database (spool.cpp moves what
// waits in one into the database): "U ID LENGTH HASH MESSAGE-ID COMPONENT-ID".
#ifndef OSPTK_OLD_SPOOL_H
#define OSPTK_OLD_SPOOL_H

#include <cstddef>
#include <string_view>

#include "parse_int.h"

namespace osptk {

struct OldSpoolLine {
    unsigned long long transaction_id = 0;
    unsigned long long length = 0; // of the body on the lines after
    std::string_view hash, message, component;
};

// The line as the reader of then took it, so that no record it would have moved stays behind:
// the fields apart by blanks (none needed after the U), the numbers their digits (a '+' before
// them too), the words at most 16, 64 and 64 bytes, anything after the last one ignored. No
// '-' (the old reader wrapped it round), no number past 64 bits and no longer word (it cut
// them), which only a fault could have written. False when it is not such a line; the views
// are into line.
inline bool read_old_spool_line(std::string_view line, OldSpoolLine *out) {
    constexpr std::string_view kBlanks = " \t\v\f\r";
    if (line.empty() || line[0] != 'U') {
        return false;
    }
    line.remove_prefix(1);
    std::string_view fields[5];
    for (std::string_view &field : fields) {
        const size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) {
            return false;
        }
        line.remove_prefix(start);
        field = line.substr(0, line.find_first_of(kBlanks));
        line.remove_prefix(field.size());
    }
    OldSpoolLine read;
    if (!zelkor::parse_int(fields[0], &read.transaction_id, {.plus = true}) ||
        !zelkor::parse_int(fields[1], &read.length, {.plus = true}) || fields[2].size() > 16 ||
        fields[3].size() > 64 || fields[4].size() > 64) {
        return false;
    }
    read.hash = fields[2];
    read.message = fields[3];
    read.component = fields[4];
    *out = read;
    return true;
}

// The offset delivery reached, as its ".done" file holds it: the number at its start, blanks
// and a '+' before it taken and whatever follows it ignored, as the reader of then did (a
// shorter offset written over a longer one leaves digits behind it). False when it starts with
// no number.
inline bool read_old_spool_cursor(std::string_view done, size_t *out) {
    const size_t start = done.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) {
        return false;
    }
    done.remove_prefix(start);
    const size_t sign = done.starts_with('+') ? 1 : 0;
    const size_t digits = done.find_first_not_of("0123456789", sign);
    return zelkor::parse_int(done.substr(0, digits), out, {.plus = true});
}

} // namespace osptk

#endif
