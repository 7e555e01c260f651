// Delays. udelay/ndelay/mdelay busy-wait (no sleeping: allowed in atomic
// context); msleep and usleep_range sleep and may only be called where
// sleeping is allowed. All are measured on the platform clock, so they
// shorten when a test speeds the clock up.
#pragma once
#include <linux/types.h>

// Sleeps at least msecs_to_jiffies(msecs) + 1 jiffies, uninterruptibly.
void msleep(unsigned int msecs);
// As msleep, but a signal ends it early; returns the milliseconds left.
unsigned long msleep_interruptible(unsigned int msecs);
static inline void ssleep(unsigned int seconds) { msleep(seconds * 1000); }
// Sleeps between min and max microseconds (here: min).
void usleep_range(unsigned long min, unsigned long max);
void emu_ndelay(unsigned long nsecs);
static inline void udelay(unsigned long usecs) { emu_ndelay(usecs * 1000ul); }
static inline void ndelay(unsigned long nsecs) { emu_ndelay(nsecs); }
static inline void mdelay(unsigned long msecs) { emu_ndelay(msecs * 1000000ul); }
