// atomic_t and atomic64_t over std::atomic (sequentially consistent, which
// is at least as strong as every kernel ordering the driver relies on).
#pragma once
#include <atomic>
#include <linux/types.h>

// Wraps a std::atomic int or long in a struct and works on it through functions that take a
// pointer to that struct. The add, sub, inc and dec _return forms derive the new value from the
// old one the atomic step hands back, and the _and_test forms compare that result with zero.
typedef struct { std::atomic<int> counter; } atomic_t;
typedef struct { std::atomic<long> counter; } atomic64_t;
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v) { return v->counter.load(); }
static inline void atomic_set(atomic_t *v, int i) { v->counter.store(i); }
static inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
static inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
// fetch_add gives the value before the addition, so i is added again; a separate load could pick
// up another thread's change. Counter 5 with i 3 returns 5 + 3 = 8.
static inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
static inline int atomic_sub_return(int i, atomic_t *v) { return v->counter.fetch_sub(i) - i; }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
// True just for the call that takes the counter from 1 to 0; a drop from 0 gives -1 and false.
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return v->counter.exchange(n); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n) {
  // A failed exchange writes the current value into old, so old holds the prior value either way.
  // The strong form matters: a spurious failure would look like success to the caller.
  v->counter.compare_exchange_strong(old, n);
  return old;
}
// Adds a to v unless v is u; returns the old value.
static inline int atomic_fetch_add_unless(atomic_t *v, int a, int u) {
  int c = v->counter.load();
  // A failed exchange reloads c, so u is tested against the fresh value before each retry.
  while (c != u && !v->counter.compare_exchange_weak(c, c + a)) {
  }
  return c;
}
// A counter of 0 stays 0 and gives false; 2 becomes 3 and gives true.
static inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_fetch_add_unless(v, 1, 0) != 0; }

static inline long atomic64_read(const atomic64_t *v) { return v->counter.load(); }
static inline void atomic64_set(atomic64_t *v, long i) { v->counter.store(i); }
static inline void atomic64_add(long i, atomic64_t *v) { v->counter.fetch_add(i); }
static inline void atomic64_sub(long i, atomic64_t *v) { v->counter.fetch_sub(i); }
static inline void atomic64_inc(atomic64_t *v) { v->counter.fetch_add(1); }
static inline void atomic64_dec(atomic64_t *v) { v->counter.fetch_sub(1); }
static inline long atomic64_add_return(long i, atomic64_t *v) { return v->counter.fetch_add(i) + i; }
static inline long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline long atomic64_dec_return(atomic64_t *v) { return atomic64_add_return(-1, v); }
#define atomic_long_read atomic64_read
#define atomic_long_set atomic64_set
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
