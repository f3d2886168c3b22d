// The exception barrier of the C entry points.
#ifndef OSPTK_ENTRY_H
#define OSPTK_ENTRY_H

namespace osptk {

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
