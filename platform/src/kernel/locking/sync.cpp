// Spinlocks and reader-writer spinlocks (linux/spinlock.h).
//
// Owns: the lock words, their debugging checks (recursion, bad unlock,
// lockup, inconsistent irq usage) and the preempt-count and irq-flag
// accounting around them. The holder is identified by its thread's
// emu_ctx address, so the checks work on threads without a task.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sched.h>

#include <linux/kernel.h>
#include <linux/spinlock.h>

#include "../task_internal.h"

namespace {

constexpr unsigned USED_IN_IRQ = 1;    // taken in hardirq context
constexpr unsigned USED_IRQS_ON = 2;   // taken in process context, irqs on
constexpr unsigned REPORTED = 4;       // inconsistency already warned
constexpr auto LOCKUP_LIMIT = std::chrono::seconds(30);

const void *self() { return &emu_ctx; }

[[noreturn]] void lock_bug(const char *what, const void *lock, const char *file, int line) {
  char who[64];
  emu::detail::describe_current(who, sizeof(who));
  char msg[256];
  snprintf(msg, sizeof(msg), "BUG: %s on CPU#%d, %s (lock %p)", what, emu_ctx.cpu, who, lock);
  fprintf(stderr, "%s\n", msg);
  printk(KERN_EMERG "%s\n", msg);
  emu_bug(file, line, what);
}

void note_usage(std::atomic<unsigned> *usage, const void *lock, const char *file, int line) {
  unsigned bit = in_irq() ? USED_IN_IRQ : (irqs_disabled() ? 0 : USED_IRQS_ON);
  if (bit == 0 || (usage->load(std::memory_order_relaxed) & bit) != 0)
    return;
  unsigned now = usage->fetch_or(bit) | bit;
  if ((now & (USED_IN_IRQ | USED_IRQS_ON)) != (USED_IN_IRQ | USED_IRQS_ON))
    return;
  if (usage->fetch_or(REPORTED) & REPORTED)
    return;
  char msg[200];
  snprintf(msg, sizeof(msg),
           "inconsistent lock state: lock %p is taken in interrupt context and with interrupts enabled "
           "(use the _irqsave/_irq forms)",
           lock);
  emu_warn(file, line, msg);
}

// Spins until `try_once` succeeds, yielding the processor while it waits;
// a wait of more than LOCKUP_LIMIT is reported as a lockup.
template <typename Try>
void spin_until(Try try_once, const void *lock, const char *file, int line) {
  unsigned spins = 0;
  std::chrono::steady_clock::time_point start{};
  while (!try_once()) {
    ++spins;
    if (spins < 64)
      continue;
    sched_yield();
    if ((spins & 1023) == 0) {
      auto now = std::chrono::steady_clock::now();
      if (start == std::chrono::steady_clock::time_point{})
        start = now;
      else if (now - start > LOCKUP_LIMIT)
        lock_bug("spinlock lockup suspected", lock, file, line);
    }
  }
}

void acquire(spinlock_t *lock, const char *file, int line) {
  if (lock->owner.load(std::memory_order_relaxed) == self())
    lock_bug("spinlock recursion", lock, file, line);
  spin_until(
      [lock] {
        return lock->locked.load(std::memory_order_relaxed) == 0 &&
               lock->locked.exchange(1, std::memory_order_acquire) == 0;
      },
      lock, file, line);
  lock->owner.store(self(), std::memory_order_relaxed);
  note_usage(&lock->usage, lock, file, line);
}

void release(spinlock_t *lock, const char *file, int line) {
  if (lock->locked.load(std::memory_order_relaxed) == 0)
    lock_bug("spinlock already unlocked", lock, file, line);
  if (lock->owner.load(std::memory_order_relaxed) != self())
    lock_bug("spinlock wrong owner", lock, file, line);
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->locked.store(0, std::memory_order_release);
}

}  // namespace

void emu_spin_lock_init(spinlock_t *lock) {
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->usage.store(0, std::memory_order_relaxed);
  lock->locked.store(0, std::memory_order_release);
}

void emu_spin_lock(spinlock_t *lock, const char *file, int line) {
  preempt_disable();
  acquire(lock, file, line);
}

void emu_spin_unlock(spinlock_t *lock, const char *file, int line) {
  release(lock, file, line);
  preempt_enable();
}

int emu_spin_trylock(spinlock_t *lock) {
  preempt_disable();
  if (lock->locked.load(std::memory_order_relaxed) == 0 &&
      lock->locked.exchange(1, std::memory_order_acquire) == 0) {
    lock->owner.store(self(), std::memory_order_relaxed);
    note_usage(&lock->usage, lock, __FILE__, __LINE__);
    return 1;
  }
  preempt_enable();
  return 0;
}

void emu_spin_lock_irq(spinlock_t *lock, const char *file, int line) {
  local_irq_disable();
  preempt_disable();
  acquire(lock, file, line);
}

void emu_spin_unlock_irq(spinlock_t *lock, const char *file, int line) {
  release(lock, file, line);
  local_irq_enable();
  preempt_enable();
}

unsigned long emu_spin_lock_irqsave(spinlock_t *lock, const char *file, int line) {
  unsigned long flags;
  local_irq_save(flags);
  preempt_disable();
  acquire(lock, file, line);
  return flags;
}

void emu_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line) {
  release(lock, file, line);
  local_irq_restore(flags);
  preempt_enable();
}

int emu_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags) {
  local_irq_save(*flags);
  if (emu_spin_trylock(lock))
    return 1;
  local_irq_restore(*flags);
  return 0;
}

void emu_assert_spin_locked(spinlock_t *lock, const char *file, int line) {
  if (lock->locked.load() == 0)
    emu_bug(file, line, "assert_spin_locked: the lock is not held");
}

// --- reader-writer spinlocks ---

void emu_rwlock_init(rwlock_t *lock) {
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->cnt.store(0, std::memory_order_release);
}

void emu_read_lock(rwlock_t *lock, const char *file, int line) {
  if (lock->owner.load(std::memory_order_relaxed) == self())
    lock_bug("rwlock recursion (read while write-held)", lock, file, line);
  preempt_disable();
  spin_until(
      [lock] {
        int c = lock->cnt.load(std::memory_order_relaxed);
        return c >= 0 && lock->cnt.compare_exchange_weak(c, c + 1, std::memory_order_acquire);
      },
      lock, file, line);
}

void emu_read_unlock(rwlock_t *lock, const char *file, int line) {
  if (lock->cnt.load(std::memory_order_relaxed) <= 0)
    lock_bug("rwlock read-unlock without a reader", lock, file, line);
  lock->cnt.fetch_sub(1, std::memory_order_release);
  preempt_enable();
}

void emu_write_lock(rwlock_t *lock, const char *file, int line) {
  if (lock->owner.load(std::memory_order_relaxed) == self())
    lock_bug("rwlock recursion", lock, file, line);
  preempt_disable();
  spin_until(
      [lock] {
        int c = 0;
        return lock->cnt.load(std::memory_order_relaxed) == 0 &&
               lock->cnt.compare_exchange_weak(c, -1, std::memory_order_acquire);
      },
      lock, file, line);
  lock->owner.store(self(), std::memory_order_relaxed);
}

void emu_write_unlock(rwlock_t *lock, const char *file, int line) {
  if (lock->cnt.load(std::memory_order_relaxed) != -1 || lock->owner.load(std::memory_order_relaxed) != self())
    lock_bug("rwlock write-unlock by a non-holder", lock, file, line);
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->cnt.store(0, std::memory_order_release);
  preempt_enable();
}
