// Spinlocks and reader-writer spinlocks (linux/spinlock.h).
//
// Owns: the lock words, their debugging checks (recursion, bad unlock,
// lockup) and the preempt-count and irq-flag accounting around them; every
// acquire and release is also told to the lock validator (lockdep.cpp),
// before the wait. The holder is identified by its thread's emu_ctx
// address, so the checks work on threads without a task. Also the tests'
// unlock points (emu/unlock_points.h), run after a spinlock's release.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sched.h>
#include <vector>

#include <emu/unlock_points.h>

#include <linux/kernel.h>
#include <linux/spinlock.h>

#include "../task_internal.h"

namespace {

// The limit is counted from the first clock reading in spin_until, not from the first failed try.
constexpr auto LOCKUP_LIMIT = std::chrono::seconds(30);

// The address serves purely as a tag: the code here compares it with a lock's owner and never
// reads through it.
const void *self() { return &emu_ctx; }

// Does not return, so the checks that call it need no recovery path. The message goes to stderr
// and printk before emu_bug, which is given only the short text and the caller's position.
[[noreturn]] void lock_bug(const char *what, const void *lock, const char *file, int line) {
  char who[64];
  emu::detail::describe_current(who, sizeof(who));
  char msg[256];
  snprintf(msg, sizeof(msg), "BUG: %s on CPU#%d, %s (lock %p)", what, emu_ctx.cpu, who, lock);
  fprintf(stderr, "%s\n", msg);
  printk(KERN_EMERG "%s\n", msg);
  emu_bug(file, line, what);
}

// Spins until `try_once` succeeds, yielding the processor while it waits;
// a wait of more than LOCKUP_LIMIT is reported as a lockup.
template <typename Try>
void spin_until(Try try_once, const void *lock, const char *file, int line) {
  unsigned spins = 0;
  std::chrono::steady_clock::time_point start{};
  while (!try_once()) {
    ++spins;
    // The first 63 failures retry at once, since a short hold is likely to end sooner than a yield
    // would return.
    if (spins < 64)
      continue;
    sched_yield();
    // The clock is read only on every 1024th failure, to keep the loop cheap. Failure 1024 records
    // the start, and failure 2048 is the first that can compare against the limit.
    if ((spins & 1023) == 0) {
      auto now = std::chrono::steady_clock::now();
      if (start == std::chrono::steady_clock::time_point{})
        start = now;
      else if (now - start > LOCKUP_LIMIT)
        lock_bug("spinlock lockup suspected", lock, file, line);
    }
  }
}

void acquire(spinlock_t *lock, unsigned subclass, bool validate, const char *file, int line) {
  // A relaxed load is enough: only this thread ever stores its own address as owner, so another
  // thread's racing store can't produce a false match. Without the check, a recursive acquire
  // would spin on itself until the lockup report.
  if (lock->owner.load(std::memory_order_relaxed) == self())
    lock_bug("spinlock recursion", lock, file, line);
  if (validate)
    emu_lock_acquire(&lock->dep_map, lock, subclass, 0, 0, 1, file, line);
  spin_until(
      [lock] {
        // The plain load comes first so that waiters don't keep writing to the lock word while it
        // is held. The exchange then decides between waiters that saw 0 together: one gets 0 back
        // and wins, the others get 1 and go on spinning.
        return lock->locked.load(std::memory_order_relaxed) == 0 &&
               lock->locked.exchange(1, std::memory_order_acquire) == 0;
      },
      lock, file, line);
  lock->owner.store(self(), std::memory_order_relaxed);
}

void release(spinlock_t *lock, bool validate, const char *file, int line) {
  if (lock->locked.load(std::memory_order_relaxed) == 0)
    lock_bug("spinlock already unlocked", lock, file, line);
  if (lock->owner.load(std::memory_order_relaxed) != self())
    lock_bug("spinlock wrong owner", lock, file, line);
  if (validate)
    emu_lock_release(&lock->dep_map, lock, file, line);
  // The owner must be cleared while the lock is still held. If locked were zeroed first, the next
  // holder could store its address and then have it overwritten with null, and its own unlock
  // would be reported as a wrong owner.
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->locked.store(0, std::memory_order_release);
}

}  // namespace

// Unlock points (emu/unlock_points.h).
namespace {

// A callback tied to one lock address. Several may share a lock, and they run in the order they
// were added.
struct unlock_point {
  int id;
  const void *lock;
  // Returns true when the point is spent and should be removed. Shared ownership lets the runner
  // keep the callable without holding points_lock, even if the vector moves its elements.
  std::shared_ptr<std::function<bool()>> fn;
  // Set while the callback executes without points_lock; it keeps other threads from running the
  // same point and makes remove_unlock_point wait.
  bool running;
};

// Guards the vector, the ids and the running marks. points_armed is changed under it too, but read
// without it.
std::mutex points_lock;
std::condition_variable points_changed;
std::vector<unlock_point> points;
int next_point_id = 1;
// Points armed: the one look every unlock makes while there are none.
std::atomic<int> points_armed{0};
// Stops a callback's own spinlock releases from running points again on the same thread.
thread_local bool in_unlock_point = false;

unlock_point *find_point(int id) {
  for (unlock_point &p : points)
    if (p.id == id)
      return &p;
  return nullptr;
}

// The lock pointer is only compared, never dereferenced, because the lock has already been
// released and may belong to someone else by now.
void run_unlock_points(const void *lock) {
  if (points_armed.load(std::memory_order_acquire) == 0 || in_unlock_point)
    return;
  std::unique_lock<std::mutex> guard(points_lock);
  // Ids are collected instead of pointers because points_lock is dropped around each callback, and
  // the vector may change meanwhile. Points added during this pass wait for a later unlock.
  std::vector<int> due;
  for (const unlock_point &p : points)
    if (p.lock == lock && !p.running)
      due.push_back(p.id);
  for (int id : due) {
    unlock_point *p = find_point(id);
    if (!p || p->running)
      continue;
    p->running = true;
    std::shared_ptr<std::function<bool()>> fn = p->fn;
    guard.unlock();
    in_unlock_point = true;
    bool spent = (*fn)();
    in_unlock_point = false;
    guard.lock();
    // The earlier pointer may be stale after the unlocked stretch, so the point is looked up
    // again.
    p = find_point(id);
    if (!p)
      continue;
    p->running = false;
    if (spent) {
      points.erase(points.begin() + (p - points.data()));
      points_armed.fetch_sub(1, std::memory_order_release);
    }
    points_changed.notify_all();
  }
}

}  // namespace

namespace emu {

int add_unlock_point(const struct spinlock *lock, std::function<bool()> fn) {
  std::lock_guard<std::mutex> guard(points_lock);
  int id = next_point_id++;
  points.push_back({id, lock, std::make_shared<std::function<bool()>>(std::move(fn)), false});
  points_armed.fetch_add(1, std::memory_order_release);
  return id;
}

// On return the callback is neither running nor able to start again. An unknown or already spent
// id returns quietly. Must not be called from the point's own callback, which would wait for
// itself to finish.
void remove_unlock_point(int id) {
  std::unique_lock<std::mutex> guard(points_lock);
  points_changed.wait(guard, [id] {
    unlock_point *p = find_point(id);
    return !p || !p->running;
  });
  unlock_point *p = find_point(id);
  if (!p)
    return;
  points.erase(points.begin() + (p - points.data()));
  points_armed.fetch_sub(1, std::memory_order_release);
}

}  // namespace emu

void emu_spin_lock_init(spinlock_t *lock, const char *name, const struct lock_class_key *key, const char *file,
                        int line) {
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->dep_map.nocheck = 0;
  emu_lockdep_init_map(&lock->dep_map, name, key, file, line);
  lock->locked.store(0, std::memory_order_release);
}

void emu_spin_lock(spinlock_t *lock, const char *file, int line) {
  preempt_disable();
  acquire(lock, 0, true, file, line);
}

void emu_spin_lock_nested(spinlock_t *lock, unsigned subclass, const char *file, int line) {
  preempt_disable();
  acquire(lock, subclass, true, file, line);
}

// Points run last, once the lock is free and the preempt count is lowered, so a callback may take
// the same lock.
void emu_spin_unlock(spinlock_t *lock, const char *file, int line) {
  release(lock, true, file, line);
  preempt_enable();
  run_unlock_points(lock);
}

namespace {

// On success the preempt count stays raised until the matching unlock; on failure it is put back.
// A lock already held by this thread yields 0, not a recursion report. The validator is told only
// after success, as nothing here waits.
int trylock(spinlock_t *lock, bool validate, const char *file, int line) {
  preempt_disable();
  if (lock->owner.load(std::memory_order_relaxed) != self() && lock->locked.load(std::memory_order_relaxed) == 0 &&
      lock->locked.exchange(1, std::memory_order_acquire) == 0) {
    lock->owner.store(self(), std::memory_order_relaxed);
    if (validate)
      emu_lock_acquire(&lock->dep_map, lock, 0, 1, 0, 1, file, line);
    return 1;
  }
  preempt_enable();
  return 0;
}

}  // namespace

int emu_spin_trylock(spinlock_t *lock, const char *file, int line) { return trylock(lock, true, file, line); }

// Interrupts go off before the lock is taken, so there is no moment when it is held with them on.
void emu_spin_lock_irq(spinlock_t *lock, const char *file, int line) {
  local_irq_disable();
  preempt_disable();
  acquire(lock, 0, true, file, line);
}

// Turns interrupts on unconditionally, so it suits only callers that had them on before locking;
// others need the irqsave pair.
void emu_spin_unlock_irq(spinlock_t *lock, const char *file, int line) {
  release(lock, true, file, line);
  local_irq_enable();
  preempt_enable();
  run_unlock_points(lock);
}

unsigned long emu_spin_lock_irqsave(spinlock_t *lock, const char *file, int line) {
  unsigned long flags;
  local_irq_save(flags);
  preempt_disable();
  acquire(lock, 0, true, file, line);
  return flags;
}

unsigned long emu_spin_lock_irqsave_nested(spinlock_t *lock, unsigned subclass, const char *file, int line) {
  unsigned long flags;
  local_irq_save(flags);
  preempt_disable();
  acquire(lock, subclass, true, file, line);
  return flags;
}

void emu_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line) {
  release(lock, true, file, line);
  local_irq_restore(flags);
  preempt_enable();
  run_unlock_points(lock);
}

// The flags are written even on failure, but then the interrupt state has already been restored
// and the caller must not restore it again.
int emu_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags, const char *file, int line) {
  local_irq_save(*flags);
  if (trylock(lock, true, file, line))
    return 1;
  local_irq_restore(*flags);
  return 0;
}

// --- the inner spinlocks of the sleeping locks: not validated ---

void emu_inner_lock_irq(spinlock_t *lock) {
  local_irq_disable();
  preempt_disable();
  acquire(lock, 0, false, __FILE__, __LINE__);
}

void emu_inner_unlock_irq(spinlock_t *lock) {
  release(lock, false, __FILE__, __LINE__);
  local_irq_enable();
  preempt_enable();
}

unsigned long emu_inner_lock_irqsave(spinlock_t *lock) {
  unsigned long flags;
  local_irq_save(flags);
  preempt_disable();
  acquire(lock, 0, false, __FILE__, __LINE__);
  return flags;
}

void emu_inner_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
  release(lock, false, __FILE__, __LINE__);
  local_irq_restore(flags);
  preempt_enable();
}

void emu_inner_lock_init(spinlock_t *lock) {
  lock->owner.store(nullptr, std::memory_order_relaxed);
  emu_lockdep_init_map(&lock->dep_map, nullptr, nullptr, nullptr, 0);
  lock->dep_map.nocheck = 1;
  lock->locked.store(0, std::memory_order_release);
}

// Passes when any thread holds the lock; the owner is not compared.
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
        // The weak exchange may fail spuriously or because another reader changed the count;
        // either way spin_until retries with a fresh load.
        return c >= 0 && lock->cnt.compare_exchange_weak(c, c + 1, std::memory_order_acquire);
      },
      lock, file, line);
}

void emu_read_unlock(rwlock_t *lock, const char *file, int line) {
  // Catches both a free lock (0) and a write-held one (-1).
  if (lock->cnt.load(std::memory_order_relaxed) <= 0)
    lock_bug("rwlock read-unlock without a reader", lock, file, line);
  lock->cnt.fetch_sub(1, std::memory_order_release);
  preempt_enable();
}

// Readers are not recorded as owners, so a thread that asks for the write side while holding the
// read side spins until the lockup report.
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
  // Cleared before the count is released, so that it can't wipe out the next writer's owner.
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->cnt.store(0, std::memory_order_release);
  preempt_enable();
}
