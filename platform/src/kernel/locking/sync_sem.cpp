// Sleeping locks: semaphores, mutexes and reader-writer semaphores.
//
// All three keep a FIFO of waiters (records on the sleepers' stacks) under
// their spinlock and hand the lock directly to the waiter they wake: the
// waker marks the waiter granted and wakes its task; the sleeper, back under
// the spinlock, sees `granted` and owns the lock. A sleeper that gives up
// (signal, timeout) takes itself off the FIFO under the same spinlock, so
// a grant and a give-up can never both happen.
//
// Each is told to the lock validator (lockdep.cpp) before it waits, and
// told again when a wait gives up; a semaphore is validated only when it
// started at 1 (a lock, not a counter).
#include <cstdio>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>

#include "../task_internal.h"
#include "locking_internal.h"

// Lets tasks block on a counter, an owner pointer, or a reader count with a writer pointer. The
// blocking entry points choose a task state and a timeout and funnel into down_common,
// mutex_lock_common or rwsem_down, which take a free lock at once or queue a waiter record and
// call sleep_on_lock. The release side updates the lock's own fields for the new holder before it
// wakes that task, so a woken sleeper returns without competing for the lock again. Each lock must
// go through its init function first, since the queue ends and the count or owner are read without
// further checks.
struct emu_lock_waiter {
  struct emu_lock_waiter *next;
  struct task_struct *task;
  int type;          // rwsem: WAIT_READ or WAIT_WRITE
  // Tells a real grant from another wakeup: sleep_on_lock goes round again while this is false.
  bool granted;      // under the lock's spinlock
};

namespace {

constexpr int WAIT_READ = 0;
constexpr int WAIT_WRITE = 1;

// The queue is two pointers in the lock, both null when empty. An empty queue is recognised by
// *last, so the other helpers must clear *last along with *first.
void fifo_append(emu_lock_waiter **first, emu_lock_waiter **last, emu_lock_waiter *w) {
  w->next = nullptr;
  if (*last != nullptr)
    (*last)->next = w;
  else
    *first = w;
  *last = w;
}

// The queue must not be empty, as *first is dereferenced unchecked; the callers test the head
// first.
emu_lock_waiter *fifo_pop(emu_lock_waiter **first, emu_lock_waiter **last) {
  emu_lock_waiter *w = *first;
  *first = w->next;
  // The popped record was the only one. A stale *last would make the next append write into a
  // stack frame that may be gone.
  if (*first == nullptr)
    *last = nullptr;
  w->next = nullptr;
  return w;
}

// Walks from the head because the list has no back links. A record that is not queued leaves the
// list unchanged.
void fifo_remove(emu_lock_waiter **first, emu_lock_waiter **last, emu_lock_waiter *w) {
  emu_lock_waiter *prev = nullptr;
  for (emu_lock_waiter *p = *first; p != nullptr; prev = p, p = p->next) {
    if (p != w)
      continue;
    if (prev != nullptr)
      prev->next = p->next;
    else
      *first = p->next;
    // The tail leaves, so its predecessor becomes the tail, or null when it was also the head.
    // Removing B from A, B leaves both ends at A.
    if (*last == p)
      *last = prev;
    p->next = nullptr;
    return;
  }
}

// The caller must hold the lock's spinlock and have popped w. The record is on the sleeper's
// stack, and the sleeper can't see `granted` and return until that spinlock is dropped, which
// keeps w valid for the read of w->task.
void grant(emu_lock_waiter *w) {
  w->granted = true;
  wake_up_process(w->task);
}

// Called with no inner lock held. The report goes both to stderr and to the kernel log before
// emu_bug ends the call.
[[noreturn]] void deadlock_bug(const char *what, const void *lock) {
  char who[64];
  emu::detail::describe_current(who, sizeof(who));
  char msg[200];
  snprintf(msg, sizeof(msg), "BUG: %s: %s already holds %p (a certain deadlock)", what, who, lock);
  fprintf(stderr, "%s\n", msg);
  printk(KERN_EMERG "%s\n", msg);
  emu_bug(__FILE__, __LINE__, what);
}

// Sleeps on a lock whose spinlock the caller holds (taken with
// spin_lock_irq), until granted, a signal for `state`, or the timeout.
// 0 when granted (the lock is the caller's), -EINTR, or -ETIME.
int sleep_on_lock(spinlock_t *lock, emu_lock_waiter **first, emu_lock_waiter **last, emu_lock_waiter *w,
                  int state, long timeout) {
  // Queued once, before the loop, so a wakeup without a grant doesn't cost the waiter its place.
  fifo_append(first, last, w);
  for (;;) {
    // On later rounds this runs only after `granted` was found false, so a task that gets both a
    // grant and a signal returns 0 and keeps the lock.
    if (signal_pending_state(state, w->task)) {
      fifo_remove(first, last, w);
      return -EINTR;
    }
    // A timeout of 0 fails here on the first round without sleeping. Later, schedule_timeout's
    // remainder arrives here: 10 jiffies with an early wakeup after 4 goes round again with 6.
    if (timeout <= 0) {
      fifo_remove(first, last, w);
      return -ETIME;
    }
    // The state must be set before the spinlock is dropped. A waker needs that spinlock to grant,
    // so its wake_up_process comes after this store and schedule_timeout doesn't sleep through it.
    emu_set_current_state(state);
    emu_inner_unlock_irq(lock);
    timeout = schedule_timeout(timeout);
    emu_inner_lock_irq(lock);
    // Tested before the signal and the timeout, because the waker has already popped the record
    // and handed over the lock; giving up now would leave the lock with no one to release it.
    if (w->granted)
      return 0;
  }
}

}  // namespace

// --- semaphores ---

void __sema_init(struct semaphore *sem, int val, const char *name, const struct lock_class_key *key,
                 const char *file, int line) {
  emu_inner_lock_init(&sem->lock);
  sem->count = (unsigned int)val;
  sem->emu_first = sem->emu_last = nullptr;
  emu_lockdep_init_map(&sem->dep_map, name, key, file, line);
  // Set after the map is initialised. With val 1 it is 0 and the semaphore is validated; with 0 or
  // 5 it is 1, as such a semaphore has no single holder.
  sem->dep_map.nocheck = val != 1;
}

namespace {

// Returns 0 with one unit taken, or sleep_on_lock's error with the count untouched.
int down_common(struct semaphore *sem, int state, long timeout, const char *file, int line) {
  emu_lock_acquire(&sem->dep_map, sem, 0, 0, 0, 0, file, line);
  unsigned long flags = emu_inner_lock_irqsave(&sem->lock);
  int ret = 0;
  // No need to look at the queue: tasks queue only when the count is 0, and up() doesn't raise it
  // while one waits, so a positive count means an empty queue.
  if (likely(sem->count > 0)) {
    sem->count--;
  } else {
    // The record lives in this frame, which is sound because sleep_on_lock returns only once the
    // record is off the queue, popped by a grant or removed by a give-up.
    emu_lock_waiter w{nullptr, current, 0, false};
    emu::detail::blocked_on_scope on("semaphore", sem);
    ret = sleep_on_lock(&sem->lock, &sem->emu_first, &sem->emu_last, &w, state, timeout);
  }
  emu_inner_unlock_irqrestore(&sem->lock, flags);
  if (ret != 0)
    emu_lock_release(&sem->dep_map, sem, file, line);
  return ret;
}

}  // namespace

// The result can be dropped: an uninterruptible wait without a time limit ends only in a grant.
void down(struct semaphore *sem, const char *file, int line) {
  might_sleep();
  (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int down_interruptible(struct semaphore *sem, const char *file, int line) {
  might_sleep();
  return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int down_killable(struct semaphore *sem, const char *file, int line) {
  might_sleep();
  return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

// The timeout is in jiffies; -ETIME means it ran out before a unit was granted.
int down_timeout(struct semaphore *sem, long timeout, const char *file, int line) {
  might_sleep();
  return down_common(sem, TASK_UNINTERRUPTIBLE, timeout, file, line);
}

// Returns 0 when the unit was taken and 1 when not, the reverse of mutex_trylock. It doesn't
// sleep, and the validator hears of it only after success, marked as a trylock.
int down_trylock(struct semaphore *sem, const char *file, int line) {
  unsigned long flags = emu_inner_lock_irqsave(&sem->lock);
  int busy = sem->count == 0;
  if (!busy)
    sem->count--;
  emu_inner_unlock_irqrestore(&sem->lock, flags);
  if (!busy)
    emu_lock_acquire(&sem->dep_map, sem, 0, 1, 0, 0, file, line);
  return busy;
}

// No owner is recorded, so a task other than the one that called down() may call this. With count
// 0 and one waiter, the unit goes to that waiter and the count stays 0; with no waiter the count
// becomes 1.
void up(struct semaphore *sem, const char *file, int line) {
  emu_lock_release(&sem->dep_map, sem, file, line);
  unsigned long flags = emu_inner_lock_irqsave(&sem->lock);
  if (likely(sem->emu_first == nullptr))
    sem->count++;
  else
    grant(fifo_pop(&sem->emu_first, &sem->emu_last));
  emu_inner_unlock_irqrestore(&sem->lock, flags);
}

// --- mutexes ---

void __mutex_init(struct mutex *lock, const char *name, const struct lock_class_key *key, const char *file,
                  int line) {
  lock->owner.store(nullptr);
  emu_inner_lock_init(&lock->wait_lock);
  lock->emu_first = lock->emu_last = nullptr;
  emu_lockdep_init_map(&lock->dep_map, name, key, file, line);
  lock->dep_map.nocheck = 0;
}

namespace {

// Tries the owner word without wait_lock first and takes the spinlock only under contention.
// Returns 0 with owner equal to the caller, or -EINTR with the mutex still another task's.
int mutex_lock_common(struct mutex *lock, int state, unsigned subclass, const char *file, int line) {
  task_struct *me = current;
  // Checked before anything is queued, since a task waiting for itself would never be woken.
  if (lock->owner.load() == me)
    deadlock_bug("recursive mutex_lock", lock);
  emu_lock_acquire(&lock->dep_map, lock, subclass, 0, 0, 0, file, line);
  task_struct *expected = nullptr;
  if (lock->owner.compare_exchange_strong(expected, me))
    return 0;
  emu_inner_lock_irq(&lock->wait_lock);
  expected = nullptr;
  int ret = 0;
  // The holder may have unlocked after the first attempt failed. It found no waiter then and woke
  // no one, so queueing without this second attempt could sleep forever on a free mutex.
  if (!lock->owner.compare_exchange_strong(expected, me)) {
    emu_lock_waiter w{nullptr, me, 0, false};
    emu::detail::blocked_on_scope on("mutex", lock);
    ret = sleep_on_lock(&lock->wait_lock, &lock->emu_first, &lock->emu_last, &w, state, MAX_SCHEDULE_TIMEOUT);
  }
  emu_inner_unlock_irq(&lock->wait_lock);
  if (ret != 0)
    emu_lock_release(&lock->dep_map, lock, file, line);
  return ret;
}

}  // namespace

void mutex_lock(struct mutex *lock, const char *file, int line) {
  might_sleep();
  (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, 0, file, line);
}

void mutex_lock_nested(struct mutex *lock, unsigned subclass, const char *file, int line) {
  might_sleep();
  (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, subclass, file, line);
}

int mutex_lock_interruptible(struct mutex *lock, const char *file, int line) {
  might_sleep();
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE, 0, file, line);
}

int mutex_lock_interruptible_nested(struct mutex *lock, unsigned subclass, const char *file, int line) {
  might_sleep();
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE, subclass, file, line);
}

int mutex_lock_killable(struct mutex *lock, const char *file, int line) {
  might_sleep();
  return mutex_lock_common(lock, TASK_KILLABLE, 0, file, line);
}

// Returns 1 when taken and 0 when not. It can't overtake sleepers, because owner stays non-null
// while the queue has waiters.
int mutex_trylock(struct mutex *lock, const char *file, int line) {
  task_struct *expected = nullptr;
  if (!lock->owner.compare_exchange_strong(expected, current))
    return 0;
  emu_lock_acquire(&lock->dep_map, lock, 0, 1, 0, 0, file, line);
  return 1;
}

// Hands the mutex to the oldest waiter, or marks it free when none waits.
void mutex_unlock(struct mutex *lock, const char *file, int line) {
  task_struct *me = current;
  if (lock->owner.load() != me) {
    emu_warn(file, line, "mutex_unlock of a mutex the caller does not hold");
    if (lock->owner.load() == nullptr)
      return;
  }
  emu_lock_release(&lock->dep_map, lock, file, line);
  // Queue test and owner change belong under one hold of wait_lock; otherwise a locker could queue
  // between them and miss its wakeup.
  unsigned long flags = emu_inner_lock_irqsave(&lock->wait_lock);
  if (lock->emu_first == nullptr) {
    lock->owner.store(nullptr);
  } else {
    emu_lock_waiter *w = fifo_pop(&lock->emu_first, &lock->emu_last);
    // Owner goes straight from the old task to the new one without passing through null, so the
    // lock-free attempts of other tasks keep failing. It is set before the wake, as the sleeper
    // doesn't set it itself.
    lock->owner.store(w->task);
    grant(w);
  }
  emu_inner_unlock_irqrestore(&lock->wait_lock, flags);
}

// --- reader-writer semaphores ---

void __init_rwsem(struct rw_semaphore *sem, const char *name, const struct lock_class_key *key, const char *file,
                  int line) {
  emu_inner_lock_init(&sem->wait_lock);
  sem->readers = 0;
  sem->writer = nullptr;
  sem->emu_first = sem->emu_last = nullptr;
  emu_lockdep_init_map(&sem->dep_map, name, key, file, line);
  sem->dep_map.nocheck = 0;
}

namespace {

// With wait_lock held: grants the head of the queue what it can have now:
// a writer when the lock is free, or the run of readers at the head when no
// writer holds it.
void rwsem_grant(struct rw_semaphore *sem) {
  if (sem->writer != nullptr)
    return;
  emu_lock_waiter *w = sem->emu_first;
  if (w == nullptr)
    return;
  if (w->type == WAIT_WRITE) {
    if (sem->readers == 0) {
      fifo_pop(&sem->emu_first, &sem->emu_last);
      sem->writer = w->task;
      grant(w);
    }
    return;
  }
  // Stops at the first writer to keep arrival order. With a free lock and queue R1, R2, W, R3, the
  // first two are granted and readers becomes 2; W gets its turn when both have left, and R3
  // follows W.
  while (sem->emu_first != nullptr && sem->emu_first->type == WAIT_READ) {
    w = fifo_pop(&sem->emu_first, &sem->emu_last);
    sem->readers++;
    grant(w);
  }
}

int rwsem_down(struct rw_semaphore *sem, int type, int state, unsigned subclass, const char *file, int line) {
  task_struct *me = current;
  emu_inner_lock_irq(&sem->wait_lock);
  // Only a grant to this task, or its own fast path, can make writer equal to it, so the answer
  // stays true after wait_lock is dropped for the validator call.
  if (sem->writer == me) {
    emu_inner_unlock_irq(&sem->wait_lock);
    deadlock_bug(type == WAIT_READ ? "down_read while holding the write side" : "recursive down_write", sem);
  }
  emu_inner_unlock_irq(&sem->wait_lock);
  emu_lock_acquire(&sem->dep_map, sem, subclass, 0, type == WAIT_READ, 0, file, line);
  emu_inner_lock_irq(&sem->wait_lock);
  int ret = 0;
  // Newcomers also yield to anyone queued, so a stream of readers can't starve a waiting writer.
  // As a result, a task that already reads blocks on a second down_read once a writer has queued.
  bool free_now = type == WAIT_READ ? (sem->writer == nullptr && sem->emu_first == nullptr)
                                    : (sem->writer == nullptr && sem->readers == 0 && sem->emu_first == nullptr);
  if (free_now) {
    if (type == WAIT_READ)
      sem->readers++;
    else
      sem->writer = me;
  } else {
    emu_lock_waiter w{nullptr, me, type, false};
    emu::detail::blocked_on_scope on("rw_semaphore", sem);
    ret = sleep_on_lock(&sem->wait_lock, &sem->emu_first, &sem->emu_last, &w, state, MAX_SCHEDULE_TIMEOUT);
    // With one reader inside and queue W, R, a killed W leaves R at the head; R is granted here
    // and readers becomes 2. Without this, R would wait until the present reader left.
    if (ret != 0)
      rwsem_grant(sem);   // a waiting writer that left may have held readers back
  }
  emu_inner_unlock_irq(&sem->wait_lock);
  if (ret != 0)
    emu_lock_release(&sem->dep_map, sem, file, line);
  return ret;
}

}  // namespace

void down_read(struct rw_semaphore *sem, const char *file, int line) {
  might_sleep();
  (void)rwsem_down(sem, WAIT_READ, TASK_UNINTERRUPTIBLE, 0, file, line);
}

void down_read_nested(struct rw_semaphore *sem, int subclass, const char *file, int line) {
  might_sleep();
  (void)rwsem_down(sem, WAIT_READ, TASK_UNINTERRUPTIBLE, (unsigned)subclass, file, line);
}

int down_read_killable(struct rw_semaphore *sem, const char *file, int line) {
  might_sleep();
  return rwsem_down(sem, WAIT_READ, TASK_KILLABLE, 0, file, line);
}

void down_write(struct rw_semaphore *sem, const char *file, int line) {
  might_sleep();
  (void)rwsem_down(sem, WAIT_WRITE, TASK_UNINTERRUPTIBLE, 0, file, line);
}

void down_write_nested(struct rw_semaphore *sem, int subclass, const char *file, int line) {
  might_sleep();
  (void)rwsem_down(sem, WAIT_WRITE, TASK_UNINTERRUPTIBLE, (unsigned)subclass, file, line);
}

int down_write_killable(struct rw_semaphore *sem, const char *file, int line) {
  might_sleep();
  return rwsem_down(sem, WAIT_WRITE, TASK_KILLABLE, 0, file, line);
}

// Returns 1 when taken. Fails if anyone is queued, even when only readers hold the lock, so it
// doesn't pass a waiting writer.
int down_read_trylock(struct rw_semaphore *sem, const char *file, int line) {
  unsigned long flags = emu_inner_lock_irqsave(&sem->wait_lock);
  int ok = sem->writer == nullptr && sem->emu_first == nullptr;
  if (ok)
    sem->readers++;
  emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
  if (ok)
    emu_lock_acquire(&sem->dep_map, sem, 0, 1, 1, 0, file, line);
  return ok;
}

int down_write_trylock(struct rw_semaphore *sem, const char *file, int line) {
  task_struct *me = current;
  unsigned long flags = emu_inner_lock_irqsave(&sem->wait_lock);
  int ok = sem->writer == nullptr && sem->readers == 0 && sem->emu_first == nullptr;
  if (ok)
    sem->writer = me;
  emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
  if (ok)
    emu_lock_acquire(&sem->dep_map, sem, 0, 1, 0, 0, file, line);
  return ok;
}

void up_read(struct rw_semaphore *sem, const char *file, int line) {
  unsigned long flags = emu_inner_lock_irqsave(&sem->wait_lock);
  if (sem->readers <= 0) {
    emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
    emu_warn(file, line, "up_read without a reader");
    return;
  }
  // While readers remain, a queued head can only be a writer, which needs readers at 0, so earlier
  // departures have nothing to grant.
  if (--sem->readers == 0)
    rwsem_grant(sem);
  emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
  emu_lock_release(&sem->dep_map, sem, file, line);
}

void up_write(struct rw_semaphore *sem, const char *file, int line) {
  task_struct *me = current;
  unsigned long flags = emu_inner_lock_irqsave(&sem->wait_lock);
  if (sem->writer == nullptr) {
    emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
    emu_warn(file, line, "up_write without a writer");
    return;
  }
  if (sem->writer != me)
    emu_warn(file, line, "up_write by a task that is not the writer");
  // Cleared first, because rwsem_grant does nothing while a writer is set.
  sem->writer = nullptr;
  rwsem_grant(sem);
  emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
  emu_lock_release(&sem->dep_map, sem, file, line);
}

// Turns the write side into a read side without a gap in which another writer could enter.
void downgrade_write(struct rw_semaphore *sem, const char *file, int line) {
  unsigned long flags = emu_inner_lock_irqsave(&sem->wait_lock);
  if (sem->writer != current) {
    emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
    emu_warn(file, line, "downgrade_write by a task that is not the writer");
    return;
  }
  sem->writer = nullptr;
  // The caller's own share must be counted before the grant. It keeps a writer at the head
  // waiting, while two readers at the head are let in and bring readers to 3.
  sem->readers = 1;
  rwsem_grant(sem);
  emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
}

// A snapshot that may be out of date on return. It doesn't tell who holds the lock, nor whether
// readers or a writer do.
int rwsem_is_locked(struct rw_semaphore *sem) {
  unsigned long flags = emu_inner_lock_irqsave(&sem->wait_lock);
  int locked = sem->writer != nullptr || sem->readers != 0;
  emu_inner_unlock_irqrestore(&sem->wait_lock, flags);
  return locked;
}
