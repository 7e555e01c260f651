// A host lock for the platform's own short critical sections (a map
// update, a few counters), taken from tasks and interrupt threads alike.
// Its holds are far shorter than a host futex round trip, so a taker spins
// a while before it blocks: the completions and submitters of the kernel's
// I/O paths never sleep on each other's bookkeeping, and here they must not
// either. BasicLockable (std::lock_guard, std::condition_variable_any).
#pragma once
#include <atomic>

namespace emu::detail {

class spin_then_block_lock {
 public:
  void lock() {
    for (int i = 0; i < kSpins; i++) {
      int free_ = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(free_, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      __builtin_ia32_pause();
    }
    // 2: held, and someone may be blocked on it.
    while (state_.exchange(2, std::memory_order_acquire) != 0)
      state_.wait(2, std::memory_order_relaxed);
  }
  bool try_lock() {
    int free_ = 0;
    return state_.compare_exchange_strong(free_, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2)
      state_.notify_one();
  }

 private:
  static constexpr int kSpins = 400;
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and contended
};

}  // namespace emu::detail
