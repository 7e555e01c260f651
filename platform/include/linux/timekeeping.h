// Clock reads, all from the one platform clock (emu/clock.h):
//   monotonic   ktime_get*: nanoseconds since boot, scaled with the clock;
//   real (wall) ktime_get_real*: the host's wall time at boot plus the
//               monotonic time since, so it runs scaled too;
//   coarse      ..._coarse_...: the same, truncated to the last tick (1 ms).
#pragma once
#include <linux/types.h>
#include <linux/time64.h>

typedef s64 ktime_t;

ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_coarse(void);
ktime_t ktime_get_coarse_real(void);
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_boot_ns(void) { return (u64)ktime_get_boottime(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get(); }
#define ktime_get_mono_fast_ns() ktime_get_ns()
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
static inline void getnstimeofday64(struct timespec64 *ts) { ktime_get_real_ts64(ts); }
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
static inline struct timespec64 current_kernel_time64(void) {
  struct timespec64 ts;
  ktime_get_coarse_real_ts64(&ts);
  return ts;
}
