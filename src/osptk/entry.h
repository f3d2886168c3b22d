// The exception barrier of the C entry points.
#ifndef OSPTK_ENTRY_H
#define OSPTK_ENTRY_H

#include <cstring>
#include <type_traits>

namespace osptk {

// The number a caller passed for an enum parameter. A C caller may pass any int; reading the
// bytes rather than the enum keeps a value outside the enum's range well defined here.
template <class E> int number_of(const E &value) noexcept {
    static_assert(std::is_enum_v<E>);
    std::underlying_type_t<E> raw;
    memcpy(&raw, &value, sizeof raw);
    return static_cast<int>(raw);
}

// Runs body; anything it throws (in practice std::bad_alloc) becomes on_failure, since no
// exception may reach a C caller.
template <class Body> int guarded(int on_failure, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return on_failure;
    }
}

} // namespace osptk

#endif
