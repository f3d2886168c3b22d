// The exception barrier and the enum conversions every layer of the toolkit uses.
#ifndef OSPTK_GUARD_H
#define OSPTK_GUARD_H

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

// The other way, for handing a number back as the enum it came in as, bytes and all.
template <class E> E enum_of(int number) noexcept {
    static_assert(std::is_enum_v<E>);
    auto raw = static_cast<std::underlying_type_t<E>>(number);
    E value;
    memcpy(&value, &raw, sizeof value);
    return value;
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
