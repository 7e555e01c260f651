// The platform clock (emu/clock.h) and the kernel's clock reads on it:
// jiffies, ktime_get*, the wall clock and the busy-wait delays.
//
// Emulated time is an affine function of the host's monotonic clock:
//   emu_ns = base_emu + (host_ns - base_host) * scale
// The three parameters change together (a rebase at each scale change keeps
// emu_ns continuous) and are read lock-free under a sequence counter; the
// writers are serialised by a mutex.
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

#include <linux/export.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/timekeeping.h>

#include <emu/clock.h>

#include "task_internal.h"

namespace {

std::mutex clock_write_mu;
std::atomic<unsigned> clock_seq{0};
// Before the first boot: emulated time is host time since the host booted.
std::atomic<int64_t> base_host{0};
std::atomic<int64_t> base_emu{0};
std::atomic<double> scale_now{1.0};
std::atomic<int64_t> wall_base{0};   // host wall time at boot; 0 before

int64_t host_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t host_wall_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

struct params {
  int64_t host, emu;
  double scale;
};

// Sequence-counter read without fences (ThreadSanitizer does not model
// them): the fields are stored with release and loaded with acquire, so a
// reader that sees any new field also sees the odd count stored before it.
params read_params() {
  for (;;) {
    unsigned s1 = clock_seq.load(std::memory_order_acquire);
    params p{base_host.load(std::memory_order_acquire), base_emu.load(std::memory_order_acquire),
             scale_now.load(std::memory_order_acquire)};
    unsigned s2 = clock_seq.load(std::memory_order_relaxed);
    if (s1 == s2 && (s1 & 1) == 0)
      return p;
  }
}

// With p's parameters: emulated time at host time h.
int64_t emu_at(const params &p, int64_t h) {
  int64_t d = h - p.host;
  if (p.scale == 1.0)
    return p.emu + d;
  return p.emu + (int64_t)std::floor((double)d * p.scale);
}

void write_params(int64_t h, int64_t e, double s) {
  clock_seq.fetch_add(1, std::memory_order_relaxed);   // odd: writing
  base_host.store(h, std::memory_order_release);
  base_emu.store(e, std::memory_order_release);
  scale_now.store(s, std::memory_order_release);
  clock_seq.fetch_add(1, std::memory_order_release);   // even: done
}

}  // namespace

namespace emu {

int64_t clock_ns() { return emu_at(read_params(), host_ns()); }

int64_t clock_real_ns() {
  int64_t w = wall_base.load(std::memory_order_relaxed);
  if (w == 0)
    return host_wall_ns();
  return w + clock_ns();
}

double time_scale() { return read_params().scale; }

void set_time_scale(double scale) {
  if (!(scale > 0.0) || std::isinf(scale))
    emu_bug(__FILE__, __LINE__, "emu::set_time_scale: the scale must be a positive finite number");
  {
    std::lock_guard<std::mutex> lk(clock_write_mu);
    params p = read_params();
    int64_t h = host_ns();
    write_params(h, emu_at(p, h), scale);
  }
  detail::wake_sleepers_for_clock();
  detail::irq_clock_changed();
}

void clock_reset() {
  {
    std::lock_guard<std::mutex> lk(clock_write_mu);
    write_params(host_ns(), 0, 1.0);
    // Whole milliseconds, so that the coarse clock reads whole ticks.
    wall_base.store(host_wall_ns() / NSEC_PER_MSEC * NSEC_PER_MSEC, std::memory_order_relaxed);
  }
  detail::wake_sleepers_for_clock();
  detail::irq_clock_changed();
}

std::chrono::steady_clock::time_point detail::host_deadline(int64_t emu_ns) {
  params p = read_params();
  int64_t d = emu_ns - p.emu;
  int64_t h;
  if (p.scale == 1.0)
    h = p.host + d;
  else
    h = p.host + (int64_t)std::ceil((double)d / p.scale);
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(h));
}

int64_t detail::jiffies_to_clock_ns(unsigned long j) {
  return (int64_t)(j - INITIAL_JIFFIES) * NSEC_PER_MSEC;
}

}  // namespace emu

unsigned long emu_jiffies(void) { return INITIAL_JIFFIES + (unsigned long)(emu::clock_ns() / NSEC_PER_MSEC); }

ktime_t ktime_get(void) { return emu::clock_ns(); }
EXPORT_SYMBOL_GPL(ktime_get);
ktime_t ktime_get_boottime(void) { return emu::clock_ns(); }
ktime_t ktime_get_real(void) { return emu::clock_real_ns(); }

// The coarse clocks stand still between ticks.
ktime_t ktime_get_coarse(void) { return emu::clock_ns() / NSEC_PER_MSEC * NSEC_PER_MSEC; }

ktime_t ktime_get_coarse_real(void) {
  int64_t w = wall_base.load(std::memory_order_relaxed);
  if (w == 0)
    return host_wall_ns() / NSEC_PER_MSEC * NSEC_PER_MSEC;
  return w + ktime_get_coarse();
}

void ktime_get_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get()); }
void ktime_get_real_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_real()); }
void ktime_get_coarse_real_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_coarse_real()); }
void ktime_get_coarse_ts64(struct timespec64 *ts) { *ts = ns_to_timespec64(ktime_get_coarse()); }
time64_t ktime_get_seconds(void) { return ktime_get() / NSEC_PER_SEC; }
time64_t ktime_get_real_seconds(void) { return ktime_get_real() / NSEC_PER_SEC; }

// Busy-waits (never sleeps in the kernel's sense): the host thread naps for
// the long stretches of the wait.
void emu_ndelay(unsigned long nsecs) {
  int64_t target = emu::clock_ns() + (int64_t)nsecs;
  for (;;) {
    int64_t now = emu::clock_ns();
    if (now >= target)
      return;
    double left_host = (double)(target - now) / emu::time_scale();
    if (left_host > 100000.0)
      std::this_thread::sleep_for(std::chrono::nanoseconds((int64_t)(left_host - 50000.0)));
    else
      std::this_thread::yield();
  }
}
