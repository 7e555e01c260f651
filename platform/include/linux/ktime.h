// ktime_t: signed 64-bit nanoseconds, and the monotonic clock reads.
#pragma once
#include <linux/types.h>
#include <linux/time64.h>
#include <linux/jiffies.h>

// Instants and intervals share one signed nanosecond count, so adding, subtracting and comparing
// are plain integer operations and unit changes are a multiplication or division. Of the helpers
// here, only ktime_set checks for a value too large to hold; timespec64_to_ktime goes through it.
typedef s64 ktime_t;

static inline ktime_t ktime_set(const s64 secs, const unsigned long nsecs) {
  // Tested before the multiplication, which could otherwise overflow s64; too many seconds
  // saturate to KTIME_MAX.
  if (unlikely(secs >= KTIME_SEC_MAX))
    return KTIME_MAX;
  return secs * NSEC_PER_SEC + (s64)nsecs;
}
#define ktime_sub(lhs, rhs) ((lhs) - (rhs))
#define ktime_add(lhs, rhs) ((lhs) + (rhs))
#define ktime_add_ns(kt, nsval) ((kt) + (nsval))
#define ktime_sub_ns(kt, nsval) ((kt) - (nsval))
#define ktime_add_us(kt, usec) ((kt) + (s64)(usec) * NSEC_PER_USEC)
#define ktime_add_ms(kt, msec) ((kt) + (s64)(msec) * NSEC_PER_MSEC)
static inline s64 ktime_to_ns(const ktime_t kt) { return kt; }
// Division truncates toward zero: 1999 ns gives 1 us, and -1999 ns gives -1.
static inline s64 ktime_to_us(const ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(const ktime_t kt) { return kt / NSEC_PER_MSEC; }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }
// Subtracts before converting, so rounding happens once: 2000 and 1999 ns give 0 us, not 2 - 1 =
// 1.
static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier) { return ktime_to_us(later - earlier); }
static inline s64 ktime_ms_delta(const ktime_t later, const ktime_t earlier) { return ktime_to_ms(later - earlier); }
static inline int ktime_compare(const ktime_t a, const ktime_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
static inline bool ktime_after(const ktime_t a, const ktime_t b) { return a > b; }
static inline bool ktime_before(const ktime_t a, const ktime_t b) { return a < b; }
static inline struct timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
static inline ktime_t timespec64_to_ktime(struct timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }

#include <linux/timekeeping.h>
