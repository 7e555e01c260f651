// Wait queues and completions (linux/wait.h, linux/completion.h).
//
// Owns: the queue links of wait_queue_entry (under the head's spinlock,
// always taken with interrupts saved so that wake-ups may come from the
// interrupt thread) and the done count of completions (under wait.lock).
// Sleeping and waking go through the task state (task_sched.cpp); lock
// order: the head's lock, then the woken task's sleep lock.
#include <climits>

#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/wait.h>

#include "task_internal.h"

// --- queue links (caller holds wq_head->lock) ---

void __add_wait_queue(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  // Entries go in at the front and exclusive ones at the back, so a walk from emu_first reaches
  // the non-exclusive waiters before an exclusive one can end it.
  e->emu_prev = nullptr;
  e->emu_next = wq->emu_first;
  if (wq->emu_first != nullptr)
    wq->emu_first->emu_prev = e;
  else
    wq->emu_last = e;
  wq->emu_first = e;
  // emu_head doubles as the membership mark: null means unlinked. This function does not test it,
  // so callers must not pass an entry that is already queued, or the links break.
  e->emu_head = wq;
  wq->emu_count.fetch_add(1);
}

void __add_wait_queue_entry_tail(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  e->emu_next = nullptr;
  e->emu_prev = wq->emu_last;
  if (wq->emu_last != nullptr)
    wq->emu_last->emu_next = e;
  else
    wq->emu_first = e;
  wq->emu_last = e;
  e->emu_head = wq;
  wq->emu_count.fetch_add(1);
}

void __remove_wait_queue(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  // An entry already unlinked by a wake function is left alone, so finish_wait need not know
  // whether autoremove_wake_function got there first.
  if (e->emu_head != wq)
    return;
  if (e->emu_prev != nullptr)
    e->emu_prev->emu_next = e->emu_next;
  else
    wq->emu_first = e->emu_next;
  if (e->emu_next != nullptr)
    e->emu_next->emu_prev = e->emu_prev;
  else
    wq->emu_last = e->emu_prev;
  e->emu_next = e->emu_prev = nullptr;
  e->emu_head = nullptr;
  wq->emu_count.fetch_sub(1);
}

void __init_waitqueue_head(struct wait_queue_head *wq, const char *name, const struct lock_class_key *key,
                           const char *file, int line) {
  emu_spin_lock_init(&wq->lock, name, key, file, line);
  wq->emu_first = wq->emu_last = nullptr;
  wq->emu_count.store(0);
}

// Must run in the task that will sleep, since current becomes the wake target. The null emu_head
// makes the first prepare_to_wait call queue the entry.
void init_wait_entry(struct wait_queue_entry *e, int flags) {
  e->flags = (unsigned int)flags;
  e->priv = current;
  e->func = autoremove_wake_function;
  e->emu_next = e->emu_prev = nullptr;
  e->emu_head = nullptr;
}

// --- wake functions ---

int default_wake_function(struct wait_queue_entry *e, unsigned mode, int flags, void *key) {
  (void)flags;
  (void)key;
  return emu::detail::try_to_wake_up(static_cast<task_struct *>(e->priv), mode);
}

// Unlinks the entry only if the wake-up took effect; after a result of 0 it stays queued for a
// later one.
int autoremove_wake_function(struct wait_queue_entry *e, unsigned mode, int flags, void *key) {
  int ret = default_wake_function(e, mode, flags, key);
  if (ret && e->emu_head != nullptr)
    __remove_wait_queue(e->emu_head, e);   // the caller holds that head's lock
  return ret;
}

// The flag is set before the wake attempt and whatever its result, so a task that was not asleep
// yet can still learn that a wake-up came.
int woken_wake_function(struct wait_queue_entry *e, unsigned mode, int flags, void *key) {
  e->flags |= WQ_FLAG_WOKEN;
  return default_wake_function(e, mode, flags, key);
}

// --- queueing ---

void add_wait_queue(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  unsigned long flags;
  e->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&wq->lock, flags);
  __add_wait_queue(wq, e);
  spin_unlock_irqrestore(&wq->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  unsigned long flags;
  e->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&wq->lock, flags);
  __add_wait_queue_entry_tail(wq, e);
  spin_unlock_irqrestore(&wq->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  unsigned long flags;
  spin_lock_irqsave(&wq->lock, flags);
  __remove_wait_queue(wq, e);
  spin_unlock_irqrestore(&wq->lock, flags);
}

// Callers loop: prepare, test the condition, schedule, and finish_wait at the end. Queueing and
// the state change come before that test, so a waker that changes the condition afterwards finds
// the task on the queue and the wake-up is not lost. On later rounds the entry is linked again
// only if a wake-up unlinked it.
void prepare_to_wait(struct wait_queue_head *wq, struct wait_queue_entry *e, int state) {
  unsigned long flags;
  e->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&wq->lock, flags);
  if (e->emu_head == nullptr)
    __add_wait_queue(wq, e);
  emu_set_current_state(state);
  spin_unlock_irqrestore(&wq->lock, flags);
}

void prepare_to_wait_exclusive(struct wait_queue_head *wq, struct wait_queue_entry *e, int state) {
  unsigned long flags;
  e->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&wq->lock, flags);
  if (e->emu_head == nullptr)
    __add_wait_queue_entry_tail(wq, e);
  emu_set_current_state(state);
  spin_unlock_irqrestore(&wq->lock, flags);
}

// Here the entry's own exclusive flag picks the end of the queue, and the flag is not changed. On
// the signal path the task state is left as it was.
long prepare_to_wait_event(struct wait_queue_head *wq, struct wait_queue_entry *e, int state) {
  unsigned long flags;
  long ret = 0;
  spin_lock_irqsave(&wq->lock, flags);
  if (unlikely(signal_pending_state(state, current))) {
    // Unlinked under the lock, so an exclusive wake-up issued from now on goes to another waiter
    // and is not spent on a task that is giving up.
    __remove_wait_queue(wq, e);
    ret = -ERESTARTSYS;
  } else {
    if (e->emu_head == nullptr) {
      if (e->flags & WQ_FLAG_EXCLUSIVE)
        __add_wait_queue_entry_tail(wq, e);
      else
        __add_wait_queue(wq, e);
    }
    emu_set_current_state(state);
  }
  spin_unlock_irqrestore(&wq->lock, flags);
  return ret;
}

void finish_wait(struct wait_queue_head *wq, struct wait_queue_entry *e) {
  unsigned long flags;
  emu_set_current_state(TASK_RUNNING);
  // The lock is taken even if the entry is already unlinked: a waker may still be walking the
  // queue, and the entry, often on the sleeper's stack, must outlive that walk.
  spin_lock_irqsave(&wq->lock, flags);
  __remove_wait_queue(wq, e);
  spin_unlock_irqrestore(&wq->lock, flags);
}

// --- waking (caller holds wq->lock for the _locked forms) ---

namespace {

// Wakes the non-exclusive entries and up to nr exclusive ones (nr 0: all).
void wake_up_common(struct wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key) {
  struct wait_queue_entry *e = wq->emu_first;
  while (e != nullptr) {
    // Read before func runs, because autoremove_wake_function clears the links of e.
    struct wait_queue_entry *next = e->emu_next;
    // Copied first, since func may change e->flags, as woken_wake_function does.
    unsigned int flags = e->flags;
    int ret = e->func(e, mode, 0, key);
    if (ret < 0)
      break;
    // Only exclusive entries whose wake-up succeeded count. With A and B non-exclusive, then X and
    // Y exclusive, a count of 1 wakes A, B and X and stops; if X returns 0, Y is tried too. A
    // start value of 0 steps to -1, away from the stop test, so the walk goes on to the end.
    if (ret && (flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0)
      break;
    e = next;
  }
}

}  // namespace

void __wake_up(struct wait_queue_head *wq, unsigned int mode, int nr, void *key) {
  unsigned long flags;
  spin_lock_irqsave(&wq->lock, flags);
  wake_up_common(wq, mode, nr, key);
  spin_unlock_irqrestore(&wq->lock, flags);
}

void __wake_up_locked(struct wait_queue_head *wq, unsigned int mode, int nr) { wake_up_common(wq, mode, nr, nullptr); }

void __wake_up_locked_key(struct wait_queue_head *wq, unsigned int mode, void *key) {
  wake_up_common(wq, mode, 1, key);
}

// --- completions ---

void complete(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  // UINT_MAX is the lasting "all done" value set by complete_all; another increment would wrap it
  // to 0.
  if (x->done != UINT_MAX)
    x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done = UINT_MAX;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Needed before reuse after complete_all, as waiters do not lower UINT_MAX. Completions not yet
// consumed are dropped too.
void reinit_completion(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done = 0;
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

namespace {

// With x->wait.lock held (spin_lock_irq): waits for a done, dropping the
// lock around each sleep. Returns the jiffies left (>= 1) on success, 0 on
// timeout, -ERESTARTSYS when a signal ended the wait.
long do_wait_for_common(struct completion *x, long timeout, int state, bool io) {
  if (x->done == 0) {
    DECLARE_WAITQUEUE(wait, current);
    // Exclusive, so one complete() wakes one waiter for the one count it added.
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_entry_tail(&x->wait, &wait);
    do {
      if (signal_pending_state(state, current)) {
        timeout = -ERESTARTSYS;
        break;
      }
      // The state is set before the lock is dropped, so a complete() that comes between the unlock
      // and the sleep makes the task runnable again.
      emu_set_current_state(state);
      spin_unlock_irq(&x->wait.lock);
      timeout = io ? io_schedule_timeout(timeout) : schedule_timeout(timeout);
      // done is tested again under the lock, because another task may have taken the count first,
      // for example through try_wait_for_completion.
      spin_lock_irq(&x->wait.lock);
    } while (x->done == 0 && timeout != 0);
    __remove_wait_queue(&x->wait, &wait);
    // Without a count, timeout is 0 or -ERESTARTSYS here.
    if (x->done == 0)
      return timeout;
  }
  if (x->done != UINT_MAX)
    x->done--;
  // A completion that arrives just as the time runs out is still a success, so 0 becomes 1.
  return timeout != 0 ? timeout : 1;
}

long wait_for_common(struct completion *x, long timeout, int state, bool io = false) {
  might_sleep();
  emu::detail::blocked_on_scope on("completion", x);
  // The unlock enables interrupts unconditionally, so callers must enter with them enabled.
  spin_lock_irq(&x->wait.lock);
  timeout = do_wait_for_common(x, timeout, state, io);
  spin_unlock_irq(&x->wait.lock);
  return timeout;
}

}  // namespace

void wait_for_completion(struct completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

void wait_for_completion_io(struct completion *x) {
  wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, true);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, true);
}

int wait_for_completion_interruptible(struct completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  // The jiffies left on success collapse to 0; only the signal result passes through.
  return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout) {
  return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(struct completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout) {
  return wait_for_common(x, (long)timeout, TASK_KILLABLE);
}

// Takes one count if there is one, without sleeping; after complete_all it succeeds without
// lowering done.
bool try_wait_for_completion(struct completion *x) {
  unsigned long flags;
  bool ret = true;
  spin_lock_irqsave(&x->wait.lock, flags);
  if (x->done == 0)
    ret = false;
  else if (x->done != UINT_MAX)
    x->done--;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return ret;
}

// Consumes nothing, and the answer can be outdated as soon as the lock is dropped.
bool completion_done(struct completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  bool done = x->done != 0;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return done;
}
