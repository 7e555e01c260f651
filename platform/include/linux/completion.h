// Completions: a count of "done" events and the tasks waiting for them.
//
// complete() adds one and wakes one waiter; complete_all() makes every
// present and future wait succeed until reinit_completion(). Both may be
// called from any context, interrupts included. The waits consume one done
// (not after complete_all):
//   wait_for_completion                   uninterruptible, no limit
//   wait_for_completion_timeout           0 on timeout, else the jiffies
//                                         left (>= 1); uninterruptible
//   wait_for_completion_interruptible     0, or -ERESTARTSYS on a signal
//   wait_for_completion_interruptible_timeout  0 / left / -ERESTARTSYS
//   wait_for_completion_killable(_timeout) as interruptible, SIGKILL only
#pragma once
#include <climits>
#include <linux/compiler.h>
#include <linux/wait.h>

struct completion {
  unsigned int done;                 // under wait.lock; UINT_MAX after complete_all
  wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) { .done = 0, .wait = __WAIT_QUEUE_HEAD_INITIALIZER(work.wait) }
#define COMPLETION_INITIALIZER_ONSTACK(work) COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(struct completion *x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}
// Back to not done; only while nobody waits.
void reinit_completion(struct completion *x);

void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
unsigned long __must_check wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long __must_check wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
int __must_check wait_for_completion_interruptible(struct completion *x);
long __must_check wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int __must_check wait_for_completion_killable(struct completion *x);
long __must_check wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
// Consumes a done without waiting: true if there was one.
bool try_wait_for_completion(struct completion *x);
// Whether a wait would succeed at once.
bool completion_done(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
