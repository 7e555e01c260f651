// Proves the platform clock: jiffies start near 2^32 - 300 s and compare
// with time_after across the wrap, the jiffy conversions of HZ 1000, the
// minimum length of msleep, the coarse wall clock's tick resolution, and
// that a test's time scale shortens sleeps while jiffies keep counting.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <emu/boot.h>
#include <emu/clock.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/sched.h>
#include <linux/time64.h>
#include <linux/timekeeping.h>

namespace {

// The tests read the emulated clocks around a sleep or a change of scale and check how far they
// moved. A scale of N makes kernel time run N times as fast as host time, so long kernel sleeps
// cost little real time. Sleeps may overrun but not fall short, so lower bounds are tight, while
// limits on host time leave ample room for a busy machine.
class ClockTest : public PlatformTest {};

using host_clock = std::chrono::steady_clock;

TEST_F(ClockTest, JiffiesStartBeforeThe32BitWrap) {
  EXPECT_EQ(HZ, 1000);
  EXPECT_EQ(INITIAL_JIFFIES, 4294967296ul - 300000ul);
  unsigned long j = jiffies;
  EXPECT_TRUE(time_after_eq(j, INITIAL_JIFFIES));
  // 60000 jiffies are 60 s at HZ 1000, so the check holds only if the platform was booted within
  // the last minute.
  EXPECT_TRUE(time_before(j, INITIAL_JIFFIES + 60000));   // booted just now
  EXPECT_EQ(MAX_SCHEDULE_TIMEOUT, LONG_MAX);
}

TEST_F(ClockTest, TimeAfterAcrossTheWrap) {
  unsigned long before = 0xfffffffful - 10;   // 32-bit wrap on a 64-bit counter is no wrap
  EXPECT_TRUE(time_after(before + 20, before));
  unsigned long top = ~0ul - 5;
  // The comparison uses the signed difference: 4 minus (2^64 - 6) is 10 modulo 2^64, which is
  // positive, so the wrapped value counts as later.
  EXPECT_TRUE(time_after(top + 10, top));   // the 64-bit counter wraps to 4
  EXPECT_TRUE(time_before(top, top + 10));
  EXPECT_TRUE(time_after_eq(top, top));
  EXPECT_FALSE(time_after(top, top));
}

TEST_F(ClockTest, Conversions) {
  EXPECT_EQ(msecs_to_jiffies(0), 0ul);
  EXPECT_EQ(msecs_to_jiffies(1000), 1000ul);
  EXPECT_EQ(msecs_to_jiffies(30000), 30000ul);
  // A value that is negative as an int means an endless timeout and is mapped to the largest
  // offset.
  EXPECT_EQ(msecs_to_jiffies((unsigned int)-1), (unsigned long)MAX_JIFFY_OFFSET);
  EXPECT_EQ(jiffies_to_msecs(5000), 5000u);
  EXPECT_EQ(usecs_to_jiffies(0), 0ul);
  // Microseconds round up, so a short wait does not become zero: 1 gives 1 jiffy and 1001 gives 2.
  EXPECT_EQ(usecs_to_jiffies(1), 1ul);
  EXPECT_EQ(usecs_to_jiffies(1000), 1ul);
  EXPECT_EQ(usecs_to_jiffies(1001), 2ul);
  EXPECT_EQ(jiffies_to_usecs(3), 3000u);
}

TEST_F(ClockTest, MsleepSleepsAtLeastMsPlusOneJiffies) {
  for (unsigned int ms : {1u, 5u, 20u}) {
    unsigned long start = jiffies;
    msleep(ms);
    // The extra jiffy covers the current tick, which may be almost over when the sleep begins.
    EXPECT_TRUE(time_after_eq(jiffies, start + msecs_to_jiffies(ms) + 1)) << ms;
  }
}

TEST_F(ClockTest, TimeScaleShortensMsleep) {
  emu::set_time_scale(100);
  EXPECT_EQ(emu::time_scale(), 100.0);
  auto start = host_clock::now();
  unsigned long j0 = jiffies;
  for (int i = 0; i < 5; i++)   // a 5 x 1 s retry
    msleep(1000);
  auto took = host_clock::now() - start;
  // Each msleep(1000) lasts at least 1001 jiffies, so the five add up to 5005.
  EXPECT_TRUE(time_after_eq(jiffies, j0 + 5 * 1001));
  EXPECT_LT(took, std::chrono::milliseconds(1500));   // 50 ms at scale 100
}

TEST_F(ClockTest, TimeScaleSpeedsJiffiesAndKtime) {
  emu::set_time_scale(50);
  unsigned long j0 = jiffies;
  ktime_t k0 = ktime_get();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Half of the expected 1000 jiffies is enough to tell a scaled clock from an unscaled one, which
  // would show about 20.
  EXPECT_TRUE(time_after_eq(jiffies, j0 + 500));   // 20 ms x 50 = 1000 ms
  EXPECT_GE(ktime_get() - k0, 500 * NSEC_PER_MSEC);
}

TEST_F(ClockTest, ScaleChangeKeepsTimeContinuous) {
  emu::set_time_scale(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The host clock is read outside both kernel readings, so h1 - h0 covers the whole span between
  // them.
  auto h0 = host_clock::now();
  ktime_t before = ktime_get();
  emu::set_time_scale(1);
  ktime_t after = ktime_get();
  auto h1 = host_clock::now();
  // No jump: at most what 1000x the host time spent could account for.
  EXPECT_GE(after, before);
  // The last term allows 1 ms of slack in nanoseconds.
  EXPECT_LE(after - before, std::chrono::duration_cast<std::chrono::nanoseconds>(h1 - h0).count() * 1000 + 1000000);
}

TEST_F(ClockTest, BootResetsTheScale) {
  emu::set_time_scale(100);
  emu::shutdown();
  emu::boot();
  EXPECT_EQ(emu::time_scale(), 1.0);
  EXPECT_TRUE(time_before(jiffies, INITIAL_JIFFIES + 60000));
}

TEST_F(ClockTest, KtimeIsMonotonic) {
  ktime_t last = ktime_get();
  for (int i = 0; i < 1000; i++) {
    ktime_t now = ktime_get();
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_EQ(ktime_get_ns() / 1000000 / 1000, (u64)ktime_get_seconds());
}

TEST_F(ClockTest, CoarseWallClockHasTickResolution) {
  struct timespec64 ts;
  ktime_get_coarse_real_ts64(&ts);
  // At HZ 1000 a tick is 1 ms, so the nanoseconds must be a whole number of milliseconds.
  EXPECT_EQ(ts.tv_nsec % NSEC_PER_MSEC, 0);
  EXPECT_GE(ts.tv_nsec, 0);
  EXPECT_LT(ts.tv_nsec, NSEC_PER_SEC);
  time_t host = time(nullptr);
  EXPECT_LE(std::llabs(ts.tv_sec - (time64_t)host), 2);
  EXPECT_LE(std::llabs(ktime_get_real_seconds() - (time64_t)host), 2);
  struct timespec64 fine;
  getnstimeofday64(&fine);
  // The fine clock is read second, and the coarse one shows the last tick, so fine cannot be
  // earlier.
  EXPECT_GE(timespec64_compare(&fine, &ts), 0);
}

TEST_F(ClockTest, CoarseWallClockAdvancesWithScaledTime) {
  emu::set_time_scale(1000);
  struct timespec64 a, b;
  ktime_get_coarse_real_ts64(&a);
  msleep(5000);
  ktime_get_coarse_real_ts64(&b);
  struct timespec64 d = timespec64_sub(b, a);
  EXPECT_GE(d.tv_sec, 5);
  // The upper bound allows about 55 ms of host delay at scale 1000 beyond the 5 ms sleep.
  EXPECT_LT(d.tv_sec, 60);
}

TEST_F(ClockTest, Timespec64SubNormalises) {
  struct timespec64 s = {10, 900000000};
  struct timespec64 e = {11, 100000000};
  struct timespec64 d = timespec64_sub(e, s);
  EXPECT_EQ(d.tv_sec, 0);
  EXPECT_EQ(d.tv_nsec, 200000000);
  // 10.9 s - 11.1 s is -0.2 s, stored as -1 s plus 800000000 ns because tv_nsec must stay
  // non-negative.
  d = timespec64_sub(s, e);
  EXPECT_EQ(d.tv_sec, -1);
  EXPECT_EQ(d.tv_nsec, 800000000);
  EXPECT_EQ(timespec64_to_ns(&e), 11100000000ll);
}

TEST_F(ClockTest, UdelayBusyWaitsAndIsScaled) {
  unsigned long j0 = jiffies;
  udelay(2000);
  // A busy wait of 2 ms has to cross at least one tick, wherever in a tick it starts.
  EXPECT_TRUE(time_after_eq(jiffies, j0 + 1));
  emu::set_time_scale(1000);
  auto start = host_clock::now();
  mdelay(2000);   // 2 ms of host time
  EXPECT_LT(host_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ClockTest, UsleepRangeSleepsAtLeastMin) {
  ktime_t start = ktime_get();
  usleep_range(3000, 4000);
  EXPECT_GE(ktime_get() - start, 3000 * NSEC_PER_USEC);
}

TEST_F(ClockTest, ScheduleTimeoutUninterruptibleReturnsZero) {
  emu::set_time_scale(10);
  unsigned long start = jiffies;
  // Zero means that the full timeout passed. At scale 10 the 100 jiffies take about 10 ms of host
  // time.
  EXPECT_EQ(schedule_timeout_uninterruptible(100), 0);
  EXPECT_TRUE(time_after_eq(jiffies, start + 100));
}

}  // namespace
