// Runs a callable when the scope it was made in ends, however the scope ends. It is how a block
// puts back what it took (a thread's buffer, a module's call count, a curl handle) without a
// struct of its own at each site.
#ifndef ZELKOR_SCOPE_EXIT_H
#define ZELKOR_SCOPE_EXIT_H

#include <type_traits>
#include <utility>

namespace zelkor {

template <class F> class ScopeExit {
    // A destructor may not throw, so the callable must say it does not.
    static_assert(std::is_nothrow_invocable_v<F &>, "the callable of a ScopeExit must be noexcept");

  public:
    explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() { f_(); }

  private:
    F f_;
};

template <class F> ScopeExit(F) -> ScopeExit<F>;

} // namespace zelkor

#endif
