// Wait queues (wait_queue_head_t) and the wait_event* family, with the
// results of 4.18:
//
//   wait_event(wq, c)                         void, uninterruptible
//   wait_event_timeout(wq, c, t)              0 when t passed with c false;
//                                             1 when c became true as t passed;
//                                             else the jiffies left (>= 1)
//   wait_event_interruptible(wq, c)           0, or -ERESTARTSYS on a signal
//   wait_event_interruptible_timeout(wq, c, t) as _timeout, or -ERESTARTSYS
//   wait_event_killable(wq, c)                0, or -ERESTARTSYS on SIGKILL
//
// When c already holds nothing sleeps: the _timeout forms return t (1 when
// t is 0). The condition is re-evaluated after every wake-up, in the
// waiter's context, with the task state already set, so a wake-up between
// the test and the sleep is never lost (see linux/sched.h).
//
// wake_up/wake_up_all wake interruptible and uninterruptible sleepers;
// wake_up_interruptible* only interruptible ones. Non-exclusive waiters
// (all those of wait_event*) are all woken; `nr` counts exclusive ones.
// Wake-ups may come from any context, interrupts included.
#pragma once
#include <atomic>
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/sched.h>

// Lets tasks sleep on a queue until a condition they test themselves becomes true, and lets other
// contexts wake them. Each wait macro first tests its condition without queueing; if that fails,
// it wraps the condition and the way to sleep in lambdas and hands them to emu_wait_event, which
// queues an entry on its own stack, sets the task state, tests again and sleeps. A waker changes
// the data behind the condition first and then calls one of the wake_up macros, which differ only
// in the task states they match, the number of exclusive waiters and the key they pass to
// __wake_up. A wake-up is only a hint to test again, so the condition carries the real result.
struct wait_queue_entry;
struct wait_queue_head;
// Called for an entry when its queue is woken, with the mode and key given to the wake-up.
// Wake-ups may come from interrupts, so such a function must not sleep.
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

// Marks a waiter that counts against the `nr` of a wake-up; an entry without it is woken whatever
// `nr` is.
#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

// One waiter. `priv` is the kernel's `private` (a C++ keyword): the task.
typedef struct wait_queue_entry {
  unsigned int flags;
  void *priv;
  wait_queue_func_t func;
  // The queue links straight to the entry and takes no copy, so the entry must stay in place and
  // alive until it is dequeued. This matters most for entries on a stack.
  struct wait_queue_entry *emu_next, *emu_prev;  // links, under the head's lock
  struct wait_queue_head *emu_head;              // queued on, or null
} wait_queue_entry_t;

typedef struct wait_queue_head {
  spinlock_t lock;
  struct wait_queue_entry *emu_first, *emu_last;
  // Kept beside the list so that waitqueue_active can look without taking the lock; being atomic,
  // that unlocked read is no data race. Code that links or unlinks an entry has to keep it in step
  // with the list.
  std::atomic<int> emu_count;        // entries queued (for waitqueue_active)
} wait_queue_head_t;

// The designators follow the order of the fields, as C++ requires; a field moved in the struct
// must move here too.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
  {.lock = __SPIN_LOCK_UNLOCKED(name), .emu_first = nullptr, .emu_last = nullptr, .emu_count = {}}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_WAIT_QUEUE_HEAD_ONSTACK(name) DECLARE_WAIT_QUEUE_HEAD(name)

// The head's lock has the class of the call site, as the kernel's macro.
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, const struct lock_class_key *key,
                           const char *file, int line);
// The static key exists once per expansion: heads set up by the same line, for instance in a loop
// over devices, share one lock class, while two separate lines give two classes.
#define init_waitqueue_head(wq_head)                                                 \
  do {                                                                               \
    static struct lock_class_key __key;                                              \
    __init_waitqueue_head((wq_head), #wq_head, &__key, __FILE__, __LINE__);          \
  } while (0)

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

// For entries filled in at run time. The null emu_head marks the entry as not queued, so running
// this on an entry that is still queued would lose its place while its neighbours still point to
// it.
static inline void init_waitqueue_entry(struct wait_queue_entry *e, struct task_struct *p) {
  e->flags = 0;
  e->priv = p;
  e->func = default_wake_function;
  e->emu_next = e->emu_prev = nullptr;
  e->emu_head = nullptr;
}
#define __WAITQUEUE_INITIALIZER(name, tsk) \
  { .flags = 0, .priv = (tsk), .func = default_wake_function, .emu_next = nullptr, .emu_prev = nullptr, .emu_head = nullptr }
// Uses default_wake_function and takes the task as an argument, for use with add_wait_queue and
// remove_wait_queue; DEFINE_WAIT below differs in both points.
#define DECLARE_WAITQUEUE(name, tsk) struct wait_queue_entry name = __WAITQUEUE_INITIALIZER(name, tsk)
// Records `current`, so the entry has to be defined by the task that is going to sleep, not by one
// that sets it up on behalf of another.
#define DEFINE_WAIT_FUNC(name, function) \
  struct wait_queue_entry name = { .flags = 0, .priv = current, .func = (function), .emu_next = nullptr, \
                                   .emu_prev = nullptr, .emu_head = nullptr }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
#define init_wait(wait) init_wait_entry((wait), 0)

// Unlocked test for sleepers; a waker that uses it needs a barrier between
// changing the condition and the test (as in the kernel).
static inline int waitqueue_active(struct wait_queue_head *wq_head) { return wq_head->emu_count.load() != 0; }
// The barrier orders the caller's change of the condition before the read of the count. Without it
// the waker could read 0 sleepers while a task that is just queueing still reads the old
// condition; the waker would skip the wake-up and the task would sleep on.
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head) {
  smp_mb();
  return waitqueue_active(wq_head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
// Pair either add function with remove_wait_queue before the entry's memory goes away.
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
// With wq_head->lock held.
void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void __remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

// For open-coded loops: call this, test the condition, call schedule() if it is false, and repeat;
// call finish_wait once after the loop. Testing before this call instead would leave a gap in
// which a wake-up finds no entry and is lost.
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
// Queues the entry (if not queued) and sets the state, or returns
// -ERESTARTSYS (entry dequeued) when a signal is pending for that state.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
// Ends a wait begun with a prepare_to_wait call. It is needed even when the task never slept,
// since the prepare call has already queued the entry and changed the task state.
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
// With wq_head->lock held.
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);

// The third argument limits how many exclusive waiters are woken. With three exclusive and two
// plain waiters queued, wake_up wakes both plain ones and one exclusive one.
#define wake_up(x) __wake_up((x), TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up((x), TASK_NORMAL, (nr), nullptr)
// A count of 0 means no limit, so every exclusive waiter is woken as well.
#define wake_up_all(x) __wake_up((x), TASK_NORMAL, 0, nullptr)
// For callers that already hold the head's lock. Spinlocks here are not recursive, so the lock
// must not be taken again on the way.
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
// Matches only interruptible sleepers: a task in wait_event, wait_event_killable or
// wait_event_idle sleeps on through this, so the waker must be chosen to suit the wait.
#define wake_up_interruptible(x) __wake_up((x), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up((x), TASK_INTERRUPTIBLE, (nr), nullptr)
#define wake_up_interruptible_all(x) __wake_up((x), TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) wake_up_interruptible(x)
// The event mask m travels as the key pointer and reaches the entry's wake function unchanged; it
// is a number in a pointer's clothing and must not be dereferenced.
#define wake_up_poll(x, m) __wake_up((x), TASK_NORMAL, 1, (void *)(uintptr_t)(m))
#define wake_up_interruptible_poll(x, m) __wake_up((x), TASK_INTERRUPTIBLE, 1, (void *)(uintptr_t)(m))

// The loop of every wait_event form (the kernel's ___wait_event): queue,
// set the state, test, sleep with `sleep(ret)` (which returns the new ret),
// until the condition holds, the timeout is used up, or a signal ends an
// interruptible/killable wait (-ERESTARTSYS). has_timeout selects the
// timeout forms' condition (___wait_cond_timeout).
template <typename Cond, typename Sleep>
static inline long emu_wait_event(struct wait_queue_head *wq, Cond cond, int state, bool exclusive, long ret,
                                  bool has_timeout, Sleep sleep) {
  // Lives in this stack frame, so each way out of the function must leave it off the queue;
  // otherwise a later wake-up would follow a pointer into a dead frame.
  struct wait_queue_entry e;
  init_wait_entry(&e, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
  for (;;) {
    // Repeated on each pass because a task that has slept is running again and may have been
    // dequeued by its wake-up. The result is kept rather than acted on at once, so that the
    // condition is tested first.
    long intr = prepare_to_wait_event(wq, &e, state);
    // Evaluated once per pass and stored, so a condition with side effects, such as one that takes
    // an item, runs only once for each test.
    bool c = cond();
    if (has_timeout) {
      // Here ret is the number of jiffies left. If the last sleep returned 0 but the condition now
      // holds, the result becomes 1, so that 0 can only mean that time ran out with the condition
      // false. This must agree with ___wait_cond_timeout, which makes the same decision before the
      // first sleep.
      if (c && ret == 0)
        ret = 1;
      if (c || ret == 0)
        break;
    } else if (c) {
      break;
    }
    // Reached only when the condition is false, so a true condition wins over a pending signal. An
    // exclusive waiter depends on this: the wake-up it received may have gone to no other waiter,
    // and giving up with the condition true could leave the event unhandled. The mask makes
    // uninterruptible and idle waits ignore intr.
    if ((state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && intr) {
      // prepare_to_wait_event has dequeued the entry already.
      emu_set_current_state(TASK_RUNNING);
      return intr;
    }
    // The timeout forms return the jiffies still left, so a wake-up with the condition still false
    // does not restart the full time. The other forms return 0, which is not looked at.
    ret = sleep(ret);
  }
  // Reached with the condition true or the time used up, when the entry may still be queued and
  // the state still set to sleeping. Without this call the next schedule() in unrelated code could
  // put the task to sleep with nobody to wake it.
  finish_wait(wq, &e);
  return ret;
}

// Turns the condition and the sleep statements into lambdas that capture by reference, so each
// test reads the caller's current variables. A `return` inside cmd leaves only the lambda and
// supplies the new ret, and `__ret` inside cmd is the lambda's parameter, not the variable of the
// same name in the calling macro. The head is passed by name and its address taken here, whereas
// the wake_up macros take a pointer.
#define ___emu_wait(wq, condition, state, excl, ret, has_timeout, cmd)                                    \
  emu_wait_event(&(wq), [&]() -> bool { return (condition); }, (state), (excl), (ret), (has_timeout),     \
                 [&](long __ret) -> long { (void)__ret; cmd; })

// True when there is no need to sleep, and may change the caller's __ret. Condition true with 0
// left sets __ret to 1; condition false with 0 left keeps 0; condition false with 5 left gives
// false, and the wait goes on.
#define ___wait_cond_timeout(condition, __ret) \
  ({ bool __cond = (condition); if (__cond && !(__ret)) (__ret) = 1; __cond || !(__ret); })

// might_sleep() comes before the first test, so a call from atomic context is reported even when
// the condition already holds. The condition's text is expanded twice and may run many times, so
// it should be cheap and harmless to repeat.
#define wait_event(wq_head, condition)                                                                    \
  do {                                                                                                    \
    might_sleep();                                                                                        \
    if (condition)                                                                                        \
      break;                                                                                              \
    (void)___emu_wait(wq_head, condition, TASK_UNINTERRUPTIBLE, false, 0, false, schedule(); return 0);  \
  } while (0)

// The same as wait_event except that it sleeps through io_schedule(), so the time counts as
// waiting for I/O.
#define wait_event_io(wq_head, condition)                                                                 \
  do {                                                                                                    \
    might_sleep();                                                                                        \
    if (condition)                                                                                        \
      break;                                                                                              \
    (void)___emu_wait(wq_head, condition, TASK_UNINTERRUPTIBLE, false, 0, false, io_schedule(); return 0); \
  } while (0)

// The timeout expression is evaluated once. With 100 jiffies, a wake-up after 40 that finds the
// condition false leaves 60 for the next sleep. If those pass too, the result is 1 or 0, depending
// on a last test of the condition.
#define wait_event_timeout(wq_head, condition, timeout)                                                   \
  ({                                                                                                      \
    long __ret = (timeout);                                                                               \
    might_sleep();                                                                                        \
    if (!___wait_cond_timeout(condition, __ret))                                                          \
      __ret = ___emu_wait(wq_head, condition, TASK_UNINTERRUPTIBLE, false, __ret, true,                   \
                          return schedule_timeout(__ret));                                                \
    __ret;                                                                                                \
  })

// Returns 0 without looking at signals when the condition already holds. After a nonzero result
// the condition was false at the last test, so the caller must not go on as if the event had
// happened.
#define wait_event_interruptible(wq_head, condition)                                                      \
  ({                                                                                                      \
    int __ret = 0;                                                                                        \
    might_sleep();                                                                                        \
    if (!(condition))                                                                                     \
      __ret = (int)___emu_wait(wq_head, condition, TASK_INTERRUPTIBLE, false, 0, false,                   \
                               schedule(); return 0);                                                     \
    __ret;                                                                                                \
  })

// The result has three meanings: negative for a signal, 0 for time run out, positive for success.
// Testing it only for nonzero would take a signal for success.
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                                     \
  ({                                                                                                      \
    long __ret = (timeout);                                                                               \
    might_sleep();                                                                                        \
    if (!___wait_cond_timeout(condition, __ret))                                                          \
      __ret = ___emu_wait(wq_head, condition, TASK_INTERRUPTIBLE, false, __ret, true,                     \
                          return schedule_timeout(__ret));                                                \
    __ret;                                                                                                \
  })

// TASK_KILLABLE contains TASK_WAKEKILL, which lets a fatal signal through the check in
// emu_wait_event while ordinary signals leave the task asleep.
#define wait_event_killable(wq_head, condition)                                                           \
  ({                                                                                                      \
    int __ret = 0;                                                                                        \
    might_sleep();                                                                                        \
    if (!(condition))                                                                                     \
      __ret = (int)___emu_wait(wq_head, condition, TASK_KILLABLE, false, 0, false, schedule(); return 0); \
    __ret;                                                                                                \
  })

#define wait_event_killable_timeout(wq_head, condition, timeout)                                          \
  ({                                                                                                      \
    long __ret = (timeout);                                                                               \
    might_sleep();                                                                                        \
    if (!___wait_cond_timeout(condition, __ret))                                                          \
      __ret = ___emu_wait(wq_head, condition, TASK_KILLABLE, false, __ret, true,                          \
                          return schedule_timeout(__ret));                                                \
    __ret;                                                                                                \
  })

// Queues with WQ_FLAG_EXCLUSIVE, so one wake_up releases one such waiter rather than all of them.
// A waiter that leaves more work behind than it handles has to wake the next one itself.
#define wait_event_interruptible_exclusive(wq_head, condition)                                            \
  ({                                                                                                      \
    int __ret = 0;                                                                                        \
    might_sleep();                                                                                        \
    if (!(condition))                                                                                     \
      __ret = (int)___emu_wait(wq_head, condition, TASK_INTERRUPTIBLE, true, 0, false,                    \
                               schedule(); return 0);                                                     \
    __ret;                                                                                                \
  })

// TASK_IDLE is an uninterruptible sleep that is left out of the load average, which suits threads
// that wait a long time for work; signals do not end it.
#define wait_event_idle(wq_head, condition)                                                               \
  do {                                                                                                    \
    might_sleep();                                                                                        \
    if (condition)                                                                                        \
      break;                                                                                              \
    (void)___emu_wait(wq_head, condition, TASK_IDLE, false, 0, false, schedule(); return 0);             \
  } while (0)

// The _lock_irq forms: called with `lock` held by spin_lock_irq; the lock is
// dropped around each sleep and held again when the condition is tested and
// on return.
#define wait_event_lock_irq(wq_head, condition, lock)                                                     \
  do {                                                                                                    \
    if (condition)                                                                                        \
      break;                                                                                              \
    (void)___emu_wait(wq_head, condition, TASK_UNINTERRUPTIBLE, false, 0, false,                          \
                      spin_unlock_irq(&(lock)); schedule(); spin_lock_irq(&(lock)); return 0);            \
  } while (0)

// The lock is released only after the entry is queued and the state is set, so a waker that
// changes the condition under the same lock cannot slip in unseen. spin_unlock_irq turns
// interrupts on whatever their earlier state, so the caller must not have had them off before
// taking the lock. There is no might_sleep() here because the lock is held on entry. The lock is
// also held on return after a signal.
#define wait_event_interruptible_lock_irq(wq_head, condition, lock)                                       \
  ({                                                                                                      \
    int __ret = 0;                                                                                        \
    if (!(condition))                                                                                     \
      __ret = (int)___emu_wait(wq_head, condition, TASK_INTERRUPTIBLE, false, 0, false,                   \
                               spin_unlock_irq(&(lock)); schedule(); spin_lock_irq(&(lock)); return 0);   \
    __ret;                                                                                                \
  })

// The remaining time is saved in __r because the lock must be taken again before the lambda
// returns. Time spent spinning for the lock is not taken off the timeout.
#define wait_event_interruptible_lock_irq_timeout(wq_head, condition, lock, timeout)                      \
  ({                                                                                                      \
    long __ret = (timeout);                                                                               \
    if (!___wait_cond_timeout(condition, __ret))                                                          \
      __ret = ___emu_wait(wq_head, condition, TASK_INTERRUPTIBLE, false, __ret, true,                     \
                          spin_unlock_irq(&(lock)); long __r = schedule_timeout(__ret);                   \
                          spin_lock_irq(&(lock)); return __r);                                            \
    __ret;                                                                                                \
  })
