// Proves the unlock points: a point runs in the task that released its
// lock, after the release (the lock free, interrupts and preemption as the
// unlock left them), for each of the unlock forms and in interrupt context
// too, never for another lock nor for the releases it makes itself, until
// it is spent; one that holds its task stops that path at its place while
// other tasks take the lock and go on; and removal waits for a running
// point and ends it for good.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/watchdog.h"

#include <atomic>
#include <thread>

#include <emu/irq.h>
#include <emu/task.h>
#include <emu/unlock_points.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

namespace {

class UnlockPointTest : public PlatformTest {};

DEFINE_SPINLOCK(watched);
DEFINE_SPINLOCK(other);
DEFINE_SPINLOCK(irq_safe);  // taken in interrupt context too

TEST_F(UnlockPointTest, RunsAfterEachReleaseOfItsLockUntilSpent) {
  int runs = 0;
  bool free_at_run = true, preemptible = true, irqs_on = true;
  int id = emu::add_unlock_point(&watched, [&] {
    runs++;
    free_at_run = free_at_run && !spin_is_locked(&watched);
    preemptible = preemptible && preempt_count() == 0;
    irqs_on = irqs_on && !irqs_disabled();
    // Its own releases run no point.
    spin_lock(&watched);
    spin_unlock(&watched);
    return runs == 3;
  });
  spin_lock(&other);
  spin_unlock(&other);
  EXPECT_EQ(runs, 0);

  spin_lock(&watched);
  EXPECT_EQ(runs, 0);
  spin_unlock(&watched);
  EXPECT_EQ(runs, 1);
  spin_lock_irq(&watched);
  spin_unlock_irq(&watched);
  EXPECT_EQ(runs, 2);
  unsigned long flags;
  spin_lock_irqsave(&watched, flags);
  spin_unlock_irqrestore(&watched, flags);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(free_at_run);
  EXPECT_TRUE(preemptible);
  EXPECT_TRUE(irqs_on);

  // Spent.
  spin_lock(&watched);
  spin_unlock(&watched);
  EXPECT_EQ(runs, 3);
  emu::remove_unlock_point(id);
}

TEST_F(UnlockPointTest, RunsInTheReleasingTaskAndItsContext) {
  task_struct *proc = emu::create_process("releaser");
  std::atomic<task_struct *> ran_in{nullptr};
  std::atomic<int> in_irq_runs{0}, task_runs{0};
  int id = emu::add_unlock_point(&irq_safe, [&] {
    if (in_interrupt() && emu::on_irq_thread())
      in_irq_runs++;
    else
      task_runs++, ran_in = current;
    return false;
  });
  task_struct *releaser = nullptr;
  emu::task_thread t = emu::start_task(proc, [&] {
    releaser = current;
    unsigned long flags;
    spin_lock_irqsave(&irq_safe, flags);
    spin_unlock_irqrestore(&irq_safe, flags);
  });
  zlvtest::join(t, "the releasing task");
  EXPECT_EQ(task_runs.load(), 1);
  EXPECT_EQ(ran_in.load(), releaser);

  emu::run_in_irq([] {
    unsigned long flags;
    spin_lock_irqsave(&irq_safe, flags);
    spin_unlock_irqrestore(&irq_safe, flags);
  });
  EXPECT_EQ(in_irq_runs.load(), 1);
  emu::remove_unlock_point(id);
  emu::exit_process(proc);
}

// A point that holds its task stops that task just past its release; the
// lock is free meanwhile and other tasks take it without meeting the point
// (it runs in one task at a time). Removal waits for it and ends it.
TEST_F(UnlockPointTest, HoldsItsTaskWhileOthersTakeTheLock) {
  task_struct *proc = emu::create_process("holder");
  std::atomic<bool> entered{false}, go{false};
  std::atomic<int> runs{0};
  int state = 0;  // written under the lock
  int id = emu::add_unlock_point(&watched, [&] {
    if (runs++ == 0) {
      entered = true;
      zlvtest::await([&] { return go.load(); }, "the test to let the holder go");
    }
    return false;
  });
  emu::task_thread holder = emu::start_task(proc, [&] {
    spin_lock(&watched);
    state = 1;
    spin_unlock(&watched);
  });
  ASSERT_TRUE(zlvtest::await([&] { return entered.load(); }, "the holder to reach its point"));
  // The holder is stopped past its step: the step is done and the lock free.
  spin_lock(&watched);
  EXPECT_EQ(state, 1);
  state = 2;
  spin_unlock(&watched);
  EXPECT_EQ(runs.load(), 1);

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    emu::remove_unlock_point(id);
    removed = true;
  });
  go = true;
  zlvtest::join(holder, "the holder to leave its point");
  zlvtest::join(remover, "the point's removal");
  EXPECT_TRUE(removed.load());
  spin_lock(&watched);
  spin_unlock(&watched);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(state, 2);
  emu::exit_process(proc);
}

}  // namespace
