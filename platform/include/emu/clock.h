// The platform clock: the one time source behind jiffies, ktime_get*, the
// wall clock, every timeout and every sleep, and the interrupt thread's due
// times.
//
// Emulated time advances `scale` times as fast as host time (scale 100: a
// msleep(1000) takes 10 ms of host time, jiffies advance 100 per host ms).
// Changing the scale keeps emulated time continuous and wakes every sleeper
// to re-aim its deadline. emu::boot() restarts the clock (jiffies back to
// INITIAL_JIFFIES, monotonic time 0) at scale 1. Benchmarks never scale.
#pragma once
#include <cstdint>

namespace emu {

// scale > 0; 1 is real time.
void set_time_scale(double scale);
double time_scale();

// Emulated monotonic nanoseconds since boot (what ktime_get returns).
int64_t clock_ns();

// Emulated wall-clock nanoseconds since the epoch (ktime_get_real).
int64_t clock_real_ns();

// Restarts the clock at scale 1 (done by boot).
void clock_reset();

}  // namespace emu
