// Proves the interrupt threads: handlers run in interrupt context on the
// idle task, one at a time with one thread, in order of due time (so later
// than, and out of, submission order when the delays say so), at once on
// several CPUs with several threads, and drain waits for everything,
// including work the handlers queue themselves; with several threads every
// function still runs once and never early, whether the threads poll, sleep
// or wait for a due time.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/irq.h>
#include <emu/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/hardirq.h>
#include <linux/preempt.h>
#include <linux/sched.h>

namespace {

class IrqTest : public PlatformTest {};

TEST_F(IrqTest, RunInIrqRunsInInterruptContextOnTheIdleTask) {
  bool on_irq = false, intr = false, hard = false, disabled = false;
  const char *comm = nullptr;
  pid_t pid = -1;
  emu::run_in_irq([&] {
    on_irq = emu::on_irq_thread();
    intr = in_interrupt();
    hard = in_irq();
    disabled = irqs_disabled();
    pid = current->pid;
    comm = current->comm;
  });
  EXPECT_TRUE(on_irq);
  EXPECT_TRUE(intr);
  EXPECT_TRUE(hard);
  EXPECT_TRUE(disabled);
  EXPECT_EQ(pid, 0);
  EXPECT_STREQ(comm, "swapper/0");
  EXPECT_FALSE(emu::on_irq_thread());
  EXPECT_FALSE(in_interrupt());
}

TEST_F(IrqTest, NestedRunInIrqRunsAtOnce) {
  int depth = 0;
  emu::run_in_irq([&] {
    emu::run_in_irq([&] { depth = in_irq() ? 2 : 0; });
  });
  EXPECT_EQ(depth, 2);
}

TEST_F(IrqTest, IrqAfterRunsInOrderOfDueTime) {
  std::mutex mu;
  std::vector<int> order;
  bool all_in_irq = true;
  auto note = [&](int id) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(id);
    all_in_irq = all_in_irq && in_interrupt();
  };
  emu::irq_after(30000, [&] { note(1); });
  emu::irq_after(10000, [&] { note(2); });
  emu::irq_after(20000, [&] { note(3); });
  emu::irq_after(10000, [&] { note(4); });   // same due time as 2: after it
  emu::irq_drain();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1}));
  EXPECT_TRUE(all_in_irq);
}

TEST_F(IrqTest, IrqAfterIsAsynchronous) {
  std::atomic<bool> ran{false};
  emu::irq_after(50000, [&] { ran = true; });
  EXPECT_FALSE(ran.load());   // 50 ms from now
  emu::irq_drain();
  EXPECT_TRUE(ran.load());
}

TEST_F(IrqTest, DelaysFollowTheClockScale) {
  emu::set_time_scale(1000);
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  emu::irq_after(10000000, [&] { ran = true; });   // 10 s emulated
  emu::irq_drain();
  EXPECT_TRUE(ran.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(IrqTest, DrainWaitsForWorkQueuedByHandlers) {
  std::atomic<int> ran{0};
  std::function<void(int)> chain = [&](int left) {
    ran++;
    if (left > 0)
      emu::irq_after(100, [&, left] { chain(left - 1); });
  };
  emu::irq_after(100, [&] { chain(5); });
  emu::irq_drain();
  EXPECT_EQ(ran.load(), 6);
}

TEST_F(IrqTest, HandlersNeverRunConcurrently) {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  long plain = 0;   // touched only by handlers: no lock needed
  task_struct *p = emu::create_process("submitters");
  std::vector<emu::task_thread> ts;
  for (int i = 0; i < 8; i++)
    ts.push_back(emu::start_task(p, [&, i] {
      for (int k = 0; k < 200; k++) {
        auto fn = [&] {
          if (running++ != 0)
            overlaps++;
          plain++;
          std::this_thread::yield();
          running--;
          ran++;
        };
        if ((k + i) % 3 == 0)
          emu::run_in_irq(fn);
        else
          emu::irq_after((unsigned long)((k * 7 + i) % 50), fn);
      }
    }));
  for (auto &t : ts)
    t.join();
  emu::irq_drain();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(ran.load(), 8 * 200);
  long seen = 0;
  emu::run_in_irq([&] { seen = plain; });
  EXPECT_EQ(seen, 8 * 200);
}

// Several interrupt threads: handlers run at once, each on its CPU's idle
// task, and disk completions spread over them.
class IrqThreadsTest : public PlatformTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    emu::set_irq_threads(GetParam());
    PlatformTest::SetUp();
  }
};

TEST_P(IrqThreadsTest, HandlersRunAtOnceOnEveryCpu) {
  const int n = GetParam();
  ASSERT_EQ(emu::irq_threads(), n);
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  std::mutex mu;
  std::vector<std::string> comms;
  std::vector<int> cpus;
  for (int i = 0; i < n; i++)
    emu::irq_after(0, [&] {
      // Each waits (a bounded time) until all n are inside together.
      inside++;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (inside.load() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      if (inside.load() == n)
        met++;
      std::lock_guard<std::mutex> g(mu);
      comms.push_back(current->comm);
      cpus.push_back(smp_processor_id());
      EXPECT_TRUE(in_irq());
      EXPECT_EQ(current->pid, 0);
    });
  emu::irq_drain();
  EXPECT_EQ(met.load(), n) << "the handlers never ran at once";
  std::sort(cpus.begin(), cpus.end());
  std::sort(comms.begin(), comms.end());
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(cpus[i], i);
    EXPECT_EQ(comms[i], "swapper/" + std::to_string(i));
  }
}

struct spread_state {
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  int n = 0;
  std::mutex mu;
  std::vector<int> cpus;
};

// Each completion waits (a bounded time) until all n are inside together.
void spread_end_io(struct bio *bio) {
  auto *st = (spread_state *)bio->bi_private;
  st->inside++;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (st->inside.load() < st->n && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  if (st->inside.load() == st->n)
    st->met++;
  std::lock_guard<std::mutex> g(st->mu);
  st->cpus.push_back(smp_processor_id());
}

TEST_P(IrqThreadsTest, CompletionsOfOneDiskSpreadOverTheThreads) {
  const int n = GetParam();
  emu::disk_config c;
  c.irq_completion = true;
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  spread_state st;
  st.n = n;
  std::vector<struct bio *> bios;
  for (int i = 0; i < n; i++) {
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    bio_set_dev(bio, b);
    bio->bi_opf = REQ_OP_READ;
    bio->bi_iter.bi_sector = (sector_t)i * 8;
    bio->bi_private = &st;
    bio->bi_end_io = spread_end_io;
    bios.push_back(bio);
    submit_bio(bio);
  }
  emu::disk_drain(d);
  emu::irq_drain();
  EXPECT_EQ(st.met.load(), n) << "the disk's completions never ran at once";
  std::sort(st.cpus.begin(), st.cpus.end());
  EXPECT_EQ(std::unique(st.cpus.begin(), st.cpus.end()) - st.cpus.begin(), n) << "one CPU each";
  for (struct bio *bio : bios)
    bio_put(bio);
  blkdev_put(b, FMODE_READ);
  emu::destroy_disk(d);
}

TEST_P(IrqThreadsTest, ShutdownGoesBackToOneThread) {
  emu::shutdown();
  EXPECT_EQ(emu::irq_threads(), 1);
  emu::boot();
  EXPECT_EQ(emu::irq_threads(), 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; i++)
    emu::irq_after(0, [&] {
      EXPECT_STREQ(current->comm, "swapper/0");
      ran++;
    });
  emu::irq_drain();
  EXPECT_EQ(ran.load(), 8);
}

// One run of EveryFunctionRunsOnceAndNeverEarly (below).
void every_function_runs_once_and_never_early() {
  constexpr int kProducers = 8;
  constexpr int kEach = 300;
  std::vector<std::atomic<int>> runs(kProducers * kEach * 2);
  std::atomic<int> early{0};
  std::atomic<int> outside{0};
  auto body = [&](int slot, int64_t due) {
    if (emu::clock_ns() < due)
      early++;
    if (!in_irq())
      outside++;
    runs[slot]++;
  };
  std::vector<emu::task_thread> ts;
  task_struct *p = emu::create_process("producer");
  for (int k = 0; k < kProducers; k++)
    ts.push_back(emu::start_task(p, [&, k] {
      std::mt19937 rng(k + 1);
      for (int i = 0; i < kEach; i++) {
        int slot = (k * kEach + i) * 2;
        unsigned long delay = rng() % 4 == 0 ? rng() % 3000 : 0;
        int64_t due = emu::clock_ns() + (int64_t)delay * 1000;
        emu::irq_after(delay, [&, slot, due] {
          body(slot, due);
          // A handler queues more work of its own.
          int64_t again = emu::clock_ns() + 50000;
          emu::irq_after(50, [&, slot, again] { body(slot + 1, again); });
        });
        // Now and then a pause long enough for idle threads to sleep.
        if (rng() % 16 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
      }
    }));
  for (auto &t : ts)
    t.join();
  emu::irq_drain();
  int wrong = 0;
  for (auto &r : runs)
    wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0) << "functions that did not run exactly once";
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(outside.load(), 0);
}

// Many producers, on tasks and on the interrupt threads themselves, queue
// functions with mixed delays while the threads poll, sleep idle or wait
// for a due time: every function runs exactly once, in interrupt context,
// and none before its due time.
TEST_P(IrqThreadsTest, EveryFunctionRunsOnceAndNeverEarly) {
  for (emu::wait_spin spin : {emu::wait_spin::always, emu::wait_spin::never}) {
    SCOPED_TRACE(spin == emu::wait_spin::always ? "idle threads poll" : "idle threads sleep at once");
    emu::set_wait_spin(spin);
    every_function_runs_once_and_never_early();
  }
}

// A sooner function queued while a thread waits for a later one's due time
// runs at once, long before that time; a faster clock then brings the
// later one forward (the waiting thread re-aims).
TEST_P(IrqThreadsTest, ASoonerFunctionOvertakesTheOneAwaited) {
  std::atomic<int> later_ran{0};
  int64_t later_due = emu::clock_ns() + 600LL * 1000000000;  // 10 minutes
  std::atomic<bool> later_early{false};
  emu::irq_after(600000000UL, [&] {
    later_early = emu::clock_ns() < later_due;
    later_ran++;
  });
  // The threads settle: one waits for the due time, the rest go idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<int> sooner_ran{0};
  std::atomic<bool> later_before{false};
  emu::irq_after(0, [&] {
    later_before = later_ran.load() != 0;
    sooner_ran++;
  });
  ASSERT_TRUE(zlvtest::await([&] { return sooner_ran.load() == 1; }, "the sooner function to run"));
  EXPECT_FALSE(later_before.load());
  EXPECT_EQ(later_ran.load(), 0);
  emu::set_time_scale(100000);  // 10 minutes become 6 ms
  emu::irq_drain();
  EXPECT_EQ(later_ran.load(), 1);
  EXPECT_FALSE(later_early.load());
}

INSTANTIATE_TEST_SUITE_P(Threads, IrqThreadsTest, ::testing::Values(1, 2, 4, 8),
                         [](const auto &info) { return std::to_string(info.param); });

// Work queued while an idle thread still polls, and work queued after it
// has gone to sleep, both run, in interrupt context and in order of due
// time: a thread that polls takes nothing out of turn.
TEST_F(IrqTest, WorkQueuedWhilePollingOrAfterSleepingRunsInOrder) {
  for (auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(200000)}) {
    SCOPED_TRACE(pause.count() ? "after the thread slept" : "while it polls");
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> in_irq{0};
    emu::run_in_irq([] {});  // the thread has just been busy
    std::this_thread::sleep_for(pause);
    for (int i = 0; i < 64; i++)
      emu::irq_after(0, [&, i] {
        in_irq += in_interrupt() ? 1 : 0;
        std::lock_guard<std::mutex> g(lock);
        order.push_back(i);
      });
    emu::irq_drain();
    ASSERT_EQ(order.size(), 64u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(in_irq.load(), 64);
  }
}

TEST_F(IrqTest, ShutdownDrainsPendingInterrupts) {
  std::atomic<bool> ran{false};
  emu::irq_after(20000, [&] { ran = true; });
  emu::shutdown();
  EXPECT_TRUE(ran.load());
  emu::boot();
}

}  // namespace
