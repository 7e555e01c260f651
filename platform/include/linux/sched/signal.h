// Signal state of tasks: the shared signal-handler table and the pending
// tests that interruptible waits make.
//
// Pending signals are a per-task set (bit sig - 1 of emu_sigpending) plus
// the TIF_SIGPENDING flag that signal_pending() tests, as in the kernel:
// clearing the flag alone (clear_tsk_thread_flag(t, TIF_SIGPENDING)) makes
// signal_pending() false without discarding the set. A signal whose action
// is SIG_IGN (or SIG_DFL for a default-ignored signal) is discarded when it
// is sent, except SIGKILL and SIGSTOP. Nothing delivers signals: they stay
// pending until flushed.
#pragma once
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/spinlock.h>

struct sighand_struct {
  std::atomic<int> count;                // tasks sharing it (private)
  spinlock_t siglock;                    // guards action[]
  struct k_sigaction action[_NSIG];      // indexed by sig - 1
};

static inline int signal_pending(struct task_struct *p) { return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING)); }
static inline int __fatal_signal_pending(struct task_struct *p) {
  return unlikely((p->emu_sigpending.load() & sigmask(SIGKILL)) != 0);
}
static inline int fatal_signal_pending(struct task_struct *p) { return signal_pending(p) && __fatal_signal_pending(p); }
// Whether a sleep in `state` is to be ended by p's pending signals.
static inline int signal_pending_state(long state, struct task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
    return 0;
  if (!signal_pending(p))
    return 0;
  return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Makes sig pending on p (unless ignored) and wakes p from an interruptible
// sleep (and from a killable one for SIGKILL). priv is unused. 0, or
// -EINVAL for a bad number.
int send_sig(int sig, struct task_struct *p, int priv);
// Discards p's pending signals and clears TIF_SIGPENDING.
void flush_signals(struct task_struct *p);
// Sets TIF_SIGPENDING again for current when signals are pending.
void recalc_sigpending(void);
// Sets the action of sig in current's table to SIG_DFL / SIG_IGN.
void allow_signal(int sig);
void disallow_signal(int sig);
