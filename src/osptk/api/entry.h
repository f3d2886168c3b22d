// What every OSPP* entry point passes first: the exception barrier and, in the test variant of
// the library, the test hook.
#ifndef OSPTK_ENTRY_H
#define OSPTK_ENTRY_H

#include <tuple>

#include "base/guard.h"

#ifdef OSPTK_TEST_HOOKS
#include "hooks.h"
#endif

namespace osptk {

// An entry point's prologue, made by OSPTK_ENTRY with the entry point's name and its by-value
// scalar arguments; its call runs the body behind the barrier. In the test variant the hook may
// record the call or fail it first; in the product the arguments are only named.
template <class... Args> class Entry {
  public:
    Entry(const char *operation, int on_failure, const Args &...arguments) noexcept
        : operation_(operation), on_failure_(on_failure), arguments_(arguments...) {}

    template <class Body> int operator()(Body &&body) noexcept {
        return guarded(on_failure_, [&]() -> int {
#ifdef OSPTK_TEST_HOOKS
            const int forced = std::apply(
                [&](const Args &...a) { return hooks::enter(operation_, a...); }, arguments_);
            if (forced != 0) {
                return forced;
            }
#endif
            return body();
        });
    }

  private:
    [[maybe_unused]] const char *operation_;
    int on_failure_;
    [[maybe_unused]] std::tuple<const Args &...> arguments_;
};

template <class... Args> Entry(const char *, int, const Args &...) -> Entry<Args...>;

} // namespace osptk

// return OSPTK_ENTRY(error_on_exception, scalar arguments...)([&]() -> int { ... });
#define OSPTK_ENTRY(on_failure, ...) ::osptk::Entry(__func__, on_failure __VA_OPT__(, ) __VA_ARGS__)

#endif
