// 64-bit time values: time64_t and struct timespec64 with their helpers.
#pragma once
#include <linux/types.h>

// Does arithmetic on times held as seconds plus nanoseconds: sums, differences and conversions
// from nanoseconds all go through set_normalized_timespec64, which gives the single form that the
// equality and order tests rely on.
typedef s64 time64_t;
typedef u64 timeu64_t;

struct timespec64 {
  time64_t tv_sec;   // seconds
  long tv_nsec;      // nanoseconds, 0..999999999 when normalised
};

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

// Brings nsec into 0..NSEC_PER_SEC-1, carrying into sec.
static inline void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec) {
  // Each pass moves one second, so the cost grows with how far nsec is out of range.
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = (long)nsec;
}

static inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs) {
  struct timespec64 d;
  // {5 s, 100 ns} minus {3 s, 200 ns} gives 2 s and -100 ns, normalised to {1 s, 999999900 ns}.
  set_normalized_timespec64(&d, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
  return d;
}
static inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs) {
  struct timespec64 s;
  set_normalized_timespec64(&s, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
  return s;
}
static inline int timespec64_equal(const struct timespec64 *a, const struct timespec64 *b) {
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
// <0, 0, >0 as lhs is before, equal to, after rhs.
static inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs) {
  if (lhs->tv_sec < rhs->tv_sec)
    return -1;
  if (lhs->tv_sec > rhs->tv_sec)
    return 1;
  // With both sides normalised the difference stays within +/-999999999, which fits an int.
  return (int)(lhs->tv_nsec - rhs->tv_nsec);
}
static inline bool timespec64_valid(const struct timespec64 *ts) {
  // The unsigned cast makes a negative tv_nsec huge, so one comparison rejects both ends.
  return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
static inline s64 timespec64_to_ns(const struct timespec64 *ts) {
  return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
static inline struct timespec64 ns_to_timespec64(const s64 nsec) {
  struct timespec64 ts;
  // For -1 the division gives 0 and the remainder -1, which normalises to {-1 s, 999999999 ns}.
  set_normalized_timespec64(&ts, nsec / NSEC_PER_SEC, nsec % NSEC_PER_SEC);
  return ts;
}
