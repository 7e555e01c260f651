// Sleepable RCU: read sides that may sleep, each domain (srcu_struct) with
// grace periods of its own. idx = srcu_read_lock(&ss) ... srcu_read_unlock(
// &ss, idx), on one task; synchronize_srcu(&ss) sleeps until every read side
// of that domain that began before it has ended, and waits for no other
// domain's readers. Read sides nest.
//
// A reader adds one to a counter of its processor (two per processor, one
// for each of the two halves of the domain's grace-period index) as it
// enters and another as it leaves: it touches no shared line. A grace period
// waits until each half's leaves add up to its enters, the idle half first
// and then, after the index is flipped, the half new readers left.
//
// The lock validator sees a read side as a shared hold of the domain (read
// sides nest freely) and a grace period as an exclusive hold taken and
// dropped at once: synchronize_srcu inside a read side of its own domain,
// or under a lock that a read side takes, is reported.
#pragma once
#include <atomic>

#include <linux/compiler.h>
#include <linux/lockdep.h>
#include <linux/preempt.h>
#include <linux/rcupdate.h>

struct srcu_cpu_counts {
  alignas(64) std::atomic<unsigned long> enters[2];
  std::atomic<unsigned long> leaves[2];
};

struct srcu_struct {
  struct srcu_cpu_counts per_cpu[NR_CPUS];
  std::atomic<unsigned long> completed;   // flips so far; bit 0 is the half readers enter
  std::atomic<int> gp_busy;               // one grace period of this domain at a time
  struct lockdep_map dep_map;
};

// A domain defined at file scope (zeroed storage is a ready domain).
#define DEFINE_STATIC_SRCU(name) struct srcu_struct name = {{}, {0}, {0}, STATIC_LOCKDEP_MAP_INIT(#name)}
#define DEFINE_SRCU(name) DEFINE_STATIC_SRCU(name)

int __init_srcu_struct(struct srcu_struct *ss, const char *name, const struct lock_class_key *key,
                       const char *file, int line);
// 0; a domain in memory of its own (the class is the call site).
#define init_srcu_struct(ss)                                         \
  ({                                                                 \
    static struct lock_class_key __srcu_key;                         \
    __init_srcu_struct((ss), #ss, &__srcu_key, __FILE__, __LINE__);  \
  })
// The domain goes: a read side still in it is a BUG.
void cleanup_srcu_struct(struct srcu_struct *ss);

int srcu_read_lock(struct srcu_struct *ss, EMU_CALLER);
void srcu_read_unlock(struct srcu_struct *ss, int idx, EMU_CALLER);
void synchronize_srcu(struct srcu_struct *ss, EMU_CALLER);
#define synchronize_srcu_expedited(ss) synchronize_srcu(ss)
// Whether the calling thread is inside a read side of ss (validator builds
// only; 1 where the validator is off).
int srcu_read_lock_held(const struct srcu_struct *ss);

#define srcu_dereference(p, ss) rcu_dereference_raw(p)
#define srcu_dereference_check(p, ss, c) rcu_dereference_raw(p)
