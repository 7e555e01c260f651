// Sleeping locks: semaphores, mutexes and reader-writer semaphores.
//
// All three keep a FIFO of waiters (records on the sleepers' stacks) under
// their spinlock and hand the lock directly to the waiter they wake: the
// waker marks the waiter granted and wakes its task; the sleeper, back under
// the spinlock, sees `granted` and owns the lock. A sleeper that gives up
// (signal, timeout) takes itself off the FIFO under the same spinlock, so
// a grant and a give-up can never both happen.
#include <cstdio>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>

#include "../task_internal.h"

struct emu_lock_waiter {
  struct emu_lock_waiter *next;
  struct task_struct *task;
  int type;          // rwsem: WAIT_READ or WAIT_WRITE
  bool granted;      // under the lock's spinlock
};

namespace {

constexpr int WAIT_READ = 0;
constexpr int WAIT_WRITE = 1;

void fifo_append(emu_lock_waiter **first, emu_lock_waiter **last, emu_lock_waiter *w) {
  w->next = nullptr;
  if (*last != nullptr)
    (*last)->next = w;
  else
    *first = w;
  *last = w;
}

emu_lock_waiter *fifo_pop(emu_lock_waiter **first, emu_lock_waiter **last) {
  emu_lock_waiter *w = *first;
  *first = w->next;
  if (*first == nullptr)
    *last = nullptr;
  w->next = nullptr;
  return w;
}

void fifo_remove(emu_lock_waiter **first, emu_lock_waiter **last, emu_lock_waiter *w) {
  emu_lock_waiter *prev = nullptr;
  for (emu_lock_waiter *p = *first; p != nullptr; prev = p, p = p->next) {
    if (p != w)
      continue;
    if (prev != nullptr)
      prev->next = p->next;
    else
      *first = p->next;
    if (*last == p)
      *last = prev;
    p->next = nullptr;
    return;
  }
}

void grant(emu_lock_waiter *w) {
  w->granted = true;
  wake_up_process(w->task);
}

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
  fifo_append(first, last, w);
  for (;;) {
    if (signal_pending_state(state, w->task)) {
      fifo_remove(first, last, w);
      return -EINTR;
    }
    if (timeout <= 0) {
      fifo_remove(first, last, w);
      return -ETIME;
    }
    emu_set_current_state(state);
    spin_unlock_irq(lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(lock);
    if (w->granted)
      return 0;
  }
}

}  // namespace

// --- semaphores ---

void sema_init(struct semaphore *sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = (unsigned int)val;
  sem->emu_first = sem->emu_last = nullptr;
}

namespace {

int down_common(struct semaphore *sem, int state, long timeout) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->count > 0)) {
    sem->count--;
  } else {
    emu_lock_waiter w{nullptr, current, 0, false};
    emu::detail::blocked_on_scope on("semaphore", sem);
    ret = sleep_on_lock(&sem->lock, &sem->emu_first, &sem->emu_last, &w, state, timeout);
  }
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

}  // namespace

void down(struct semaphore *sem) {
  might_sleep();
  (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem) {
  might_sleep();
  return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem) {
  might_sleep();
  return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long timeout) {
  might_sleep();
  return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  int busy = sem->count == 0;
  if (!busy)
    sem->count--;
  spin_unlock_irqrestore(&sem->lock, flags);
  return busy;
}

void up(struct semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->emu_first == nullptr))
    sem->count++;
  else
    grant(fifo_pop(&sem->emu_first, &sem->emu_last));
  spin_unlock_irqrestore(&sem->lock, flags);
}

// --- mutexes ---

void mutex_init(struct mutex *lock) {
  lock->owner.store(nullptr);
  spin_lock_init(&lock->wait_lock);
  lock->emu_first = lock->emu_last = nullptr;
}

namespace {

int mutex_lock_common(struct mutex *lock, int state) {
  task_struct *me = current;
  if (lock->owner.load() == me)
    deadlock_bug("recursive mutex_lock", lock);
  task_struct *expected = nullptr;
  if (lock->owner.compare_exchange_strong(expected, me))
    return 0;
  spin_lock_irq(&lock->wait_lock);
  expected = nullptr;
  int ret = 0;
  if (!lock->owner.compare_exchange_strong(expected, me)) {
    emu_lock_waiter w{nullptr, me, 0, false};
    emu::detail::blocked_on_scope on("mutex", lock);
    ret = sleep_on_lock(&lock->wait_lock, &lock->emu_first, &lock->emu_last, &w, state, MAX_SCHEDULE_TIMEOUT);
  }
  spin_unlock_irq(&lock->wait_lock);
  return ret;
}

}  // namespace

void mutex_lock(struct mutex *lock) {
  might_sleep();
  (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(struct mutex *lock) {
  might_sleep();
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

int mutex_lock_killable(struct mutex *lock) {
  might_sleep();
  return mutex_lock_common(lock, TASK_KILLABLE);
}

int mutex_trylock(struct mutex *lock) {
  task_struct *expected = nullptr;
  return lock->owner.compare_exchange_strong(expected, current) ? 1 : 0;
}

void mutex_unlock(struct mutex *lock) {
  task_struct *me = current;
  if (lock->owner.load() != me) {
    emu_warn(__FILE__, __LINE__, "mutex_unlock of a mutex the caller does not hold");
    if (lock->owner.load() == nullptr)
      return;
  }
  unsigned long flags;
  spin_lock_irqsave(&lock->wait_lock, flags);
  if (lock->emu_first == nullptr) {
    lock->owner.store(nullptr);
  } else {
    emu_lock_waiter *w = fifo_pop(&lock->emu_first, &lock->emu_last);
    lock->owner.store(w->task);
    grant(w);
  }
  spin_unlock_irqrestore(&lock->wait_lock, flags);
}

// --- reader-writer semaphores ---

void init_rwsem(struct rw_semaphore *sem) {
  spin_lock_init(&sem->wait_lock);
  sem->readers = 0;
  sem->writer = nullptr;
  sem->emu_first = sem->emu_last = nullptr;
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
  while (sem->emu_first != nullptr && sem->emu_first->type == WAIT_READ) {
    w = fifo_pop(&sem->emu_first, &sem->emu_last);
    sem->readers++;
    grant(w);
  }
}

int rwsem_down(struct rw_semaphore *sem, int type, int state) {
  task_struct *me = current;
  spin_lock_irq(&sem->wait_lock);
  if (sem->writer == me) {
    spin_unlock_irq(&sem->wait_lock);
    deadlock_bug(type == WAIT_READ ? "down_read while holding the write side" : "recursive down_write", sem);
  }
  int ret = 0;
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
    if (ret != 0)
      rwsem_grant(sem);   // a waiting writer that left may have held readers back
  }
  spin_unlock_irq(&sem->wait_lock);
  return ret;
}

}  // namespace

void down_read(struct rw_semaphore *sem) {
  might_sleep();
  (void)rwsem_down(sem, WAIT_READ, TASK_UNINTERRUPTIBLE);
}

int down_read_killable(struct rw_semaphore *sem) {
  might_sleep();
  return rwsem_down(sem, WAIT_READ, TASK_KILLABLE);
}

void down_write(struct rw_semaphore *sem) {
  might_sleep();
  (void)rwsem_down(sem, WAIT_WRITE, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rw_semaphore *sem) {
  might_sleep();
  return rwsem_down(sem, WAIT_WRITE, TASK_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  int ok = sem->writer == nullptr && sem->emu_first == nullptr;
  if (ok)
    sem->readers++;
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return ok;
}

int down_write_trylock(struct rw_semaphore *sem) {
  task_struct *me = current;
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  int ok = sem->writer == nullptr && sem->readers == 0 && sem->emu_first == nullptr;
  if (ok)
    sem->writer = me;
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return ok;
}

void up_read(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  if (sem->readers <= 0) {
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    emu_warn(__FILE__, __LINE__, "up_read without a reader");
    return;
  }
  if (--sem->readers == 0)
    rwsem_grant(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void up_write(struct rw_semaphore *sem) {
  task_struct *me = current;
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  if (sem->writer == nullptr) {
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    emu_warn(__FILE__, __LINE__, "up_write without a writer");
    return;
  }
  if (sem->writer != me)
    emu_warn(__FILE__, __LINE__, "up_write by a task that is not the writer");
  sem->writer = nullptr;
  rwsem_grant(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void downgrade_write(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  if (sem->writer != current) {
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    emu_warn(__FILE__, __LINE__, "downgrade_write by a task that is not the writer");
    return;
  }
  sem->writer = nullptr;
  sem->readers = 1;
  rwsem_grant(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int rwsem_is_locked(struct rw_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  int locked = sem->writer != nullptr || sem->readers != 0;
  spin_unlock_irqrestore(&sem->wait_lock, flags);
  return locked;
}
