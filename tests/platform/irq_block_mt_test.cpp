// Proves the interrupt work a task runs on its way to sleep: a function
// already due runs in the same interrupt context as on an interrupt thread
// (in_irq, interrupts off, nothing may sleep), on the task that was about to
// block, so that the completion it waits for needs no hand-off; one not yet
// due is left for its time; the lock validator keeps the handler's locks
// apart from what the task holds and still learns their interrupt use; and
// drains, completions and bios from several tasks and interrupt threads with
// random delays each still happen exactly once.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/irq.h>
#include <emu/lockdep.h>
#include <emu/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/hardirq.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

namespace {

class IrqOnBlockTest : public PlatformTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    emu::set_irq_threads(GetParam());
    PlatformTest::SetUp();
  }
  void TearDown() override {
    release_threads();
    emu::set_irq_work_on_block(true);
    PlatformTest::TearDown();
  }

  // Keeps every interrupt thread inside a function of its own until
  // release_threads, so that only a task can run what is queued meanwhile.
  void occupy_threads() {
    release_ = false;
    for (int i = 0; i < GetParam(); i++)
      emu::irq_after(0, [this] {
        inside_++;
        while (!release_.load())
          std::this_thread::yield();
        inside_--;
      });
    // A host wait: a task's sleep here could take one of them itself.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inside_.load() < GetParam() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(inside_.load(), GetParam()) << "the interrupt threads never all took their function";
  }
  void release_threads() { release_ = true; }

  std::atomic<int> inside_{0};
  std::atomic<bool> release_{true};
};

struct seen {
  std::atomic<bool> ran{false};
  bool in_irq = false, in_interrupt = false, irqs_off = false;
  task_struct *task = nullptr;
};

TEST_P(IrqOnBlockTest, ATaskAboutToSleepRunsItsDueCompletionInInterruptContext) {
  occupy_threads();
  struct completion done;
  init_completion(&done);
  seen s;
  emu::irq_after(0, [&] {
    s.in_irq = in_irq();
    s.in_interrupt = in_interrupt();
    s.irqs_off = irqs_disabled();
    s.task = current;
    s.ran = true;
    complete(&done);
  });
  task_struct *me = current;
  // Every interrupt thread is held: only this task can end its own wait.
  wait_for_completion(&done);
  EXPECT_TRUE(s.ran.load());
  EXPECT_TRUE(s.in_irq);
  EXPECT_TRUE(s.in_interrupt);
  EXPECT_TRUE(s.irqs_off);
  EXPECT_EQ(s.task, me);
  // And back in task context.
  EXPECT_FALSE(in_interrupt());
  EXPECT_FALSE(irqs_disabled());
  EXPECT_EQ(preempt_count(), 0);
  release_threads();
  emu::irq_drain();
}

TEST_P(IrqOnBlockTest, SwitchedOffOnlyTheInterruptThreadsRunIt) {
  emu::set_irq_work_on_block(false);
  occupy_threads();
  struct completion done;
  init_completion(&done);
  seen s;
  emu::irq_after(0, [&] {
    s.task = current;
    s.in_irq = in_irq();
    complete(&done);
  });
  // Released from a host thread once this task has had time to block.
  std::thread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release_threads();
  });
  wait_for_completion(&done);
  releaser.join();
  EXPECT_TRUE(s.in_irq);
  EXPECT_NE(s.task, current);
  ASSERT_NE(s.task, nullptr);
  EXPECT_EQ(s.task->pid, 0);   // an interrupt thread's idle task
  emu::irq_drain();
}

TEST_P(IrqOnBlockTest, WorkNotYetDueIsLeftForItsTime) {
  occupy_threads();
  std::atomic<bool> ran{false};
  std::atomic<int64_t> ran_at{0};
  int64_t queued_at = emu::clock_ns();
  emu::irq_after(200000, [&] {   // 200 ms on the platform clock
    ran_at = emu::clock_ns();
    ran = true;
  });
  // Sleeps of this task meanwhile may not run it early.
  for (int i = 0; i < 5; i++)
    schedule_timeout_uninterruptible(msecs_to_jiffies(10));
  if (emu::clock_ns() - queued_at < 200000000) {
    EXPECT_FALSE(ran.load());
  }
  release_threads();
  emu::irq_drain();
  EXPECT_TRUE(ran.load());
  EXPECT_GE(ran_at.load() - queued_at, 200000000);
}

TEST_P(IrqOnBlockTest, TheHandlersLocksAreValidatedApartFromTheTasks) {
  struct mutex on_block_held;
  spinlock_t on_block_irq_lock;
  mutex_init(&on_block_held);
  spin_lock_init(&on_block_irq_lock);
  occupy_threads();
  struct completion done;
  init_completion(&done);
  mutex_lock(&on_block_held);
  emu::irq_after(0, [&] {
    unsigned long flags;
    spin_lock_irqsave(&on_block_irq_lock, flags);
    spin_unlock_irqrestore(&on_block_irq_lock, flags);
    complete(&done);
  });
  wait_for_completion(&done);
  mutex_unlock(&on_block_held);
  release_threads();
  emu::irq_drain();
  // An interrupt does not nest its locks in the interrupted task's.
  for (const emu::lock_dependency &d : emu::lock_dependencies())
    EXPECT_FALSE(d.held.find("on_block_held") != std::string::npos &&
                 d.taken.find("on_block_irq_lock") != std::string::npos)
        << d.held << " -> " << d.taken;
  EXPECT_TRUE(emu::lock_reports().empty());
  // The lock was still seen taken in interrupt context: taking it with
  // interrupts enabled now is the inconsistency the validator reports.
  spin_lock(&on_block_irq_lock);
  spin_unlock(&on_block_irq_lock);
  expect_lock_reports(1, "inconsistent lock state");
}

TEST_P(IrqOnBlockTest, DrainWaitsForAHandlerThatATaskRuns) {
  occupy_threads();
  std::atomic<bool> started{false}, finished{false};
  struct completion done;
  init_completion(&done);
  emu::irq_after(0, [&] {
    started = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    finished = true;
    complete(&done);
  });
  std::atomic<bool> drained_early{false};
  std::thread drainer([&] {
    while (!started.load())
      std::this_thread::yield();
    release_threads();   // the drain waits for the others' ending too
    emu::irq_drain();
    drained_early = !finished.load();
  });
  wait_for_completion(&done);
  drainer.join();
  EXPECT_FALSE(drained_early.load());
}

// Tasks reading and writing a disk whose bios complete after random
// delays: whichever of them or the interrupt threads ends a bio, each ends
// exactly once, in interrupt context, with its data.
TEST_P(IrqOnBlockTest, BiosOfManyTasksEachCompleteOnceWithTheirData) {
  emu::disk_config c;
  c.name = "onblk";
  c.sectors = 8192;
  c.irq_completion = true;
  c.delay_min_us = 0;
  c.delay_max_us = 60;
  c.seed = 5;
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  struct block_device *bdev = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(bdev));
  constexpr int kTasks = 6;
  constexpr int kRounds = 150;
  std::atomic<int> ends{0}, outside_irq{0}, wrong{0};
  task_struct *proc = emu::create_process("onblk");
  std::vector<emu::task_thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.push_back(emu::start_task(proc, [&, t] {
      std::mt19937 rng(31 + t);
      struct page *page = alloc_page(GFP_KERNEL);
      ASSERT_NE(page, nullptr);
      for (int i = 0; i < kRounds; i++) {
        // Each task owns its own sectors: 8 per task and round slot.
        sector_t sector = (sector_t)(t * 1024 + (rng() % 128) * 8);
        unsigned char mark = (unsigned char)(t * 40 + i);
        for (int write = 1; write >= 0; write--) {
          memset(page_address(page), write ? mark : 0, PAGE_SIZE);
          struct bio *bio = bio_alloc(GFP_KERNEL, 1);
          ASSERT_NE(bio, nullptr);
          bio_set_dev(bio, bdev);
          bio->bi_iter.bi_sector = sector;
          bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
          bio_add_page(bio, page, PAGE_SIZE, 0);
          struct completion done;
          init_completion(&done);
          struct ctx {
            struct completion *done;
            std::atomic<int> *ends, *outside;
          } x{&done, &ends, &outside_irq};
          bio->bi_private = &x;
          bio->bi_end_io = [](struct bio *b) {
            auto *x = (ctx *)b->bi_private;
            if (!in_interrupt())
              (*x->outside)++;
            (*x->ends)++;
            complete(x->done);
          };
          submit_bio(bio);
          wait_for_completion(&done);
          if (bio->bi_status != BLK_STS_OK)
            wrong++;
          bio_put(bio);
        }
        const unsigned char *b = (const unsigned char *)page_address(page);
        if (b[0] != mark || b[PAGE_SIZE - 1] != mark)
          wrong++;
      }
      __free_page(page);
    }));
  }
  // Meanwhile the interrupt threads are asked for, and drained, from here.
  for (int i = 0; i < 50; i++) {
    std::atomic<bool> ran{false};
    emu::run_in_irq([&] { ran = in_irq(); });
    EXPECT_TRUE(ran.load());
  }
  for (auto &t : tasks)
    t.join();
  emu::irq_drain();
  EXPECT_EQ(ends.load(), kTasks * kRounds * 2);
  EXPECT_EQ(outside_irq.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  emu::destroy_disk(d);
  emu::exit_process(proc);
}

INSTANTIATE_TEST_SUITE_P(Threads, IrqOnBlockTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int> &p) { return std::to_string(p.param) + "irq"; });

}  // namespace
