// Read-copy update, as the 4.18 kernel built without preemptible RCU has it.
//
// A read side (rcu_read_lock .. rcu_read_unlock) never blocks and may not
// sleep: it disables preemption, so anything that may sleep inside it is a
// BUG (might_sleep). Read sides nest. synchronize_rcu sleeps until every
// read side that began before it has ended; read sides that begin later are
// not waited for. call_rcu runs a callback after a grace period, in softirq
// context (it may not sleep either), on the platform's RCU thread;
// rcu_barrier waits until every callback queued before it has run (a module
// that used call_rcu calls it before it goes away).
//
// Publication: rcu_assign_pointer orders the object's initialisation before
// the pointer store; rcu_dereference is the matching load in a read side.
// Writers exclude each other with a lock of their own.
//
// Each thread that enters a read side takes one reader slot of a fixed
// table for its lifetime (the first read side claims it without a lock, the
// thread's exit frees it), so a read side costs two stores and a barrier.
#pragma once
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/types.h>

struct callback_head {
  struct callback_head *next;
  void (*func)(struct callback_head *head);
};
#define rcu_head callback_head

typedef void (*rcu_callback_t)(struct rcu_head *head);

void emu_rcu_read_lock(void);
void emu_rcu_read_unlock(void);

static inline void rcu_read_lock(void) {
  preempt_disable();
  emu_rcu_read_lock();
}

static inline void rcu_read_unlock(void) {
  emu_rcu_read_unlock();
  preempt_enable();
}

// Whether the calling thread is inside a read side.
int rcu_read_lock_held(void);

// The _bh and _sched flavours are one with the plain one, as in 4.18.
#define rcu_read_lock_bh() rcu_read_lock()
#define rcu_read_unlock_bh() rcu_read_unlock()
#define rcu_read_lock_sched() rcu_read_lock()
#define rcu_read_unlock_sched() rcu_read_unlock()

void synchronize_rcu(void);
#define synchronize_rcu_expedited() synchronize_rcu()
#define synchronize_sched() synchronize_rcu()
void call_rcu(struct rcu_head *head, rcu_callback_t func);
void rcu_barrier(void);

// Grace periods completed since boot (for tests: a callback or a
// synchronize_rcu that ran saw this move).
unsigned long emu_rcu_completed(void);
// Grace periods begun since boot: a reader that enters after this moved is
// not waited for by the grace period that moved it.
unsigned long emu_rcu_started(void);

#define rcu_dereference_raw(p) (__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_bh(p) rcu_dereference_raw(p)
#define rcu_dereference_sched(p) rcu_dereference_raw(p)
#define rcu_dereference_check(p, c) rcu_dereference_raw(p)
// Writer side, with the update lock held (c says which): a plain load.
#define rcu_dereference_protected(p, c) (READ_ONCE(p))
// The pointer's value without following it.
#define rcu_access_pointer(p) (READ_ONCE(p))
#define rcu_assign_pointer(p, v) (__atomic_store_n(&(p), (v), __ATOMIC_RELEASE))
// For an object nobody can reach yet, or a null pointer.
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Frees ptr (kmalloc'd, with an rcu_head named field) after a grace period.
// As the kernel does, the field's offset stands in for the callback.
#define kfree_rcu(ptr, field)                                                                         \
  do {                                                                                                \
    static_assert(offsetof(__typeof__(*(ptr)), field) < 4096, "kfree_rcu: rcu_head too far in");      \
    call_rcu(&(ptr)->field, (rcu_callback_t)(unsigned long)offsetof(__typeof__(*(ptr)), field));      \
  } while (0)
