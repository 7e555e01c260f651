// Watchdogs for tests that wait on other threads: a lost wake-up or a
// missing lock then fails the test within seconds, saying what it was
// waiting for, instead of hanging until ctest's time-out.
//
//   zlvtest::join_all(threads, "the writers to finish");
//   ASSERT_TRUE(zlvtest::await([&] { return done.load(); }, "the worker to attach"));
//   { zlvtest::waiting_for w("the fetch to return"); ... a blocking call ... }
//
// Every PlatformTest (tests/support/fixture.h) also runs under a test-wide
// watchdog (kTestLimitSeconds) that names the innermost wait in progress.
// A watchdog also ends the test as soon as the platform reports a hung task,
// with the report (what the task waits on, its call trace).
// Limits are in host seconds, scaled for slow machines: by the machine's
// load per core (1 to 2; the larger of the load when the process began and
// the load when a limit runs out, so that a load that rises during a wait
// lengthens it), by ZLV_TIMEOUT_SCALE (default 1), times 4 under
// ThreadSanitizer and 2 under AddressSanitizer, times 10 with
// ZLV_LONG_TESTS=1.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <emu/log.h>

#include "host/takedown.h"

namespace zlvtest {

constexpr double kTestLimitSeconds = 60;
constexpr double kWaitLimitSeconds = 20;

// How much slower than an idle machine this one runs now: the load
// average per core, from 1 to 2. Limits catch hangs, not a busy machine's
// slowness.
inline double load_factor_now() {
  double load = 0;
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1)
      load = 0;
    fclose(f);
  }
  double cores = (double)std::thread::hardware_concurrency();
  double per_core = cores > 0 ? load / cores : 1;
  return per_core < 1 ? 1.0 : per_core > 2 ? 2.0 : per_core;
}

// The factor at the first call.
inline double load_factor() {
  static const double factor = load_factor_now();
  return factor;
}

inline double timeout_scale(double load) {
  double scale = load;
  if (const char *s = getenv("ZLV_TIMEOUT_SCALE"))
    scale = atof(s) > 0 ? atof(s) : 1;
#if defined(__SANITIZE_THREAD__)
  scale *= 4;
#elif defined(__SANITIZE_ADDRESS__)
  scale *= 2;
#endif
  if (const char *l = getenv("ZLV_LONG_TESTS"); l != nullptr && l[0] == '1')
    scale *= 10;
  return scale;
}

inline double timeout_scale() { return timeout_scale(load_factor()); }

// Seconds of host time after scaling.
inline double scaled_seconds(double seconds) { return seconds * timeout_scale(); }

// The same at the load of now, if that is higher: what a limit that ran
// out is lengthened to.
inline double scaled_seconds_now(double seconds) {
  double now = load_factor_now();
  return seconds * timeout_scale(now > load_factor() ? now : load_factor());
}

namespace detail {

// The waits in progress, innermost last (any thread may label one).
struct wait_labels {
  std::mutex mu;
  std::vector<std::string> labels;
};
inline wait_labels &labels() {
  static wait_labels *l = new wait_labels;  // never destroyed
  return *l;
}

inline std::string current_test_name() {
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  return t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "(no test)";
}

// The first hung-task report among the warnings so far, or "".
inline std::string hung_task_report() {
  for (const std::string &w : emu::warnings())
    if (w.find(" blocked for more than ") != std::string::npos)
      return w;
  return "";
}

// Ends the process: a hung wait cannot be failed in any gentler way.
[[noreturn]] inline void expire(const std::string &what, double seconds) {
  std::string waits;
  {
    std::lock_guard<std::mutex> g(labels().mu);
    for (const std::string &l : labels().labels)
      waits += "\n  waiting for " + l;
  }
  std::vector<emu::log_line> log = emu::log_lines();
  std::string tail;
  for (size_t i = log.size() > 20 ? log.size() - 20 : 0; i < log.size(); i++)
    tail += "\n  <" + std::to_string(log[i].level) + ">" + log[i].text;
  fprintf(stderr, "\nwatchdog: %s: still waiting for %s after %.0f s%s\nlast kernel log lines:%s\n",
          current_test_name().c_str(), what.c_str(), seconds, waits.c_str(), tail.c_str());
  fflush(stderr);
  // What the test made on the host (directories, mounts, devices) goes
  // with it.
  zlvhost::takedown::take_down_and_exit(3);
}

}  // namespace detail

// Names a wait in progress for the watchdogs' reports while it lives.
class waiting_for {
public:
  explicit waiting_for(std::string what) : what_(std::move(what)) {
    std::lock_guard<std::mutex> g(detail::labels().mu);
    detail::labels().labels.push_back(what_);
  }
  ~waiting_for() {
    std::lock_guard<std::mutex> g(detail::labels().mu);
    auto &v = detail::labels().labels;
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (*it == what_) {
        v.erase(std::next(it).base());
        break;
      }
  }
  waiting_for(const waiting_for &) = delete;
  waiting_for &operator=(const waiting_for &) = delete;

private:
  std::string what_;
};

// Ends the test process with a report naming `what` unless destroyed within
// `seconds` (scaled).
class watchdog {
public:
  explicit watchdog(std::string what, double seconds = kWaitLimitSeconds)
      : what_(std::move(what)), seconds_(seconds) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lk(mu_);
      auto start = std::chrono::steady_clock::now();
      double limit = scaled_seconds(seconds_);
      // A task the platform reports hung ends the wait at once: it names
      // what the task is blocked on, and nothing will wake it.
      while (!cv_.wait_for(lk, std::chrono::seconds(1), [this] { return done_; })) {
        std::string hung = detail::hung_task_report();
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!hung.empty())
          detail::expire(what_ + "; a task hung:\n" + hung, waited);
        if (waited >= limit) {
          limit = scaled_seconds_now(seconds_);
          if (waited >= limit)
            detail::expire(what_, waited);
        }
      }
    });
  }
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  watchdog(const watchdog &) = delete;
  watchdog &operator=(const watchdog &) = delete;

private:
  std::string what_;
  double seconds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Polls cond until it holds: true; after `seconds` (scaled) a test failure
// naming what was awaited, and false.
inline bool await(const std::function<bool()> &cond, const std::string &what,
                  double seconds = kWaitLimitSeconds) {
  waiting_for label(what);
  auto start = std::chrono::steady_clock::now();
  double limit = scaled_seconds(seconds);
  while (!cond()) {
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited >= limit) {
      limit = scaled_seconds_now(seconds);
      if (waited >= limit) {
        ADD_FAILURE() << "timed out after " << limit << " s waiting for " << what;
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Joins under a watchdog naming what the threads do (anything with join()).
template <typename Thread> void join(Thread &t, const std::string &what, double seconds = kWaitLimitSeconds) {
  waiting_for label(what);
  watchdog w(what, seconds);
  t.join();
}

template <typename Threads>
void join_all(Threads &threads, const std::string &what, double seconds = kWaitLimitSeconds) {
  waiting_for label(what);
  watchdog w(what, seconds);
  for (auto &t : threads)
    t.join();
}

}  // namespace zlvtest
