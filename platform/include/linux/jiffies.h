// jiffies with HZ 1000, read from the platform clock (emu/clock.h).
//
// jiffies starts at INITIAL_JIFFIES (2^32 - 300 s x HZ, as 4.18 does, so a
// 32-bit wrap happens five minutes after boot) and advances with the
// emulated clock: faster when a test has sped time up. Compare with
// time_after() and friends, never with < or >.
#pragma once
#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/kernel.h>

#define HZ 1000
#define USER_HZ 100
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)

// The current tick count; `jiffies` reads it.
unsigned long emu_jiffies(void);
#define jiffies (emu_jiffies())
static inline u64 get_jiffies_64(void) { return emu_jiffies(); }
#define jiffies_64 (get_jiffies_64())

#define typecheck_jiffies(x) ((void)sizeof((x) == (unsigned long)0))
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((a) - (b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

// With HZ 1000 a jiffy is a millisecond. Negative (as int) milliseconds
// mean "forever", as in the kernel.
static inline unsigned long msecs_to_jiffies(const unsigned int m) {
  if ((int)m < 0)
    return MAX_JIFFY_OFFSET;
  return m;
}
static inline unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)j; }
static inline unsigned long usecs_to_jiffies(const unsigned int u) { return ((unsigned long)u + 999ul) / 1000ul; }
static inline unsigned int jiffies_to_usecs(const unsigned long j) { return (unsigned int)(j * 1000u); }
static inline u64 jiffies_to_nsecs(const unsigned long j) { return (u64)j * 1000000ull; }
static inline u64 jiffies64_to_nsecs(u64 j) { return j * 1000000ull; }
static inline unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)(n / 1000000ull); }
static inline u64 nsecs_to_jiffies64(u64 n) { return n / 1000000ull; }
static inline clock_t jiffies_to_clock_t(unsigned long x) { return (clock_t)(x / (HZ / USER_HZ)); }
#define round_jiffies(j) (j)
#define round_jiffies_up(j) (j)
#define round_jiffies_relative(j) (j)
