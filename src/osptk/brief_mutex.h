// A mutex for critical sections of a few instructions that many call threads pass through (the
// toolkit's tables, a usage file's queue). A thread that finds it taken tries again for a while
// before it sleeps: the holder is about to let go, and a sleep and a wake-up cost far more than
// the wait. Otherwise it is a std::mutex.
#ifndef OSPTK_BRIEF_MUTEX_H
#define OSPTK_BRIEF_MUTEX_H

#include <mutex>
#include <thread>

namespace osptk {

// One step of a busy wait.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

class BriefMutex {
  public:
    // About the time one of those critical sections takes a few times over.
    static constexpr int kSpins = 2000;

    void lock() noexcept {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) {
                return;
            }
            relax();
        }
        mutex_.lock();
    }
    bool try_lock() noexcept { return mutex_.try_lock(); }
    void unlock() noexcept { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

} // namespace osptk

#endif
