// Proves the lock validator across tasks: orders seen by different tasks
// close a cycle and the report names the task of the earlier chain; an
// inverse order that would deadlock is reported before the tasks hang; a
// semaphore released by another task leaves its holder's stack; and many
// tasks taking locks in one order at once give no report (and no data race
// in the validator, under ThreadSanitizer).
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <emu/lockdep.h>
#include <emu/task.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>

namespace {

class LockdepMtTest : public PlatformTest {};

void wait_until_sleeping(task_struct *t) {
  while ((emu_get_task_state(t) & TASK_NORMAL) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

TEST_F(LockdepMtTest, ChainsOfTwoTasksCloseACycle) {
  DEFINE_MUTEX(first);
  DEFINE_MUTEX(second);
  emu::task_thread t = emu::start_task(emu::create_process("early"), [&] {
    mutex_lock(&first);
    mutex_lock(&second);
    mutex_unlock(&second);
    mutex_unlock(&first);
  });
  t.join();
  EXPECT_TRUE(emu::lock_reports().empty());
  emu::task_thread u = emu::start_task(emu::create_process("late"), [&] {
    mutex_lock(&second);
    mutex_lock(&first);
    mutex_unlock(&first);
    mutex_unlock(&second);
  });
  u.join();
  std::vector<std::string> r = expect_lock_reports(1, "possible circular locking dependency detected");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("late/"), std::string::npos) << r[0];    // who is trying now
  EXPECT_NE(r[0].find("by early/"), std::string::npos) << r[0];  // who took the existing chain
}

TEST_F(LockdepMtTest, DeadlockIsReportedBeforeTheTasksHang) {
  // A real inverse order: each task holds one semaphore and waits for the
  // other. The first wait to time out ends the deadlock (the other may then
  // get its lock); the report was made when the second order was
  // attempted, before anyone slept.
  struct semaphore a, b;
  sema_init(&a, 1);
  sema_init(&b, 1);
  std::atomic<int> holding{0};
  int ra = 0, rb = 0;
  task_struct *p = emu::create_process("abba");
  emu::task_thread t1 = emu::start_task(p, [&] {
    down(&a);
    holding++;
    while (holding.load() < 2)
      std::this_thread::yield();
    ra = down_timeout(&b, 200);
    if (ra == 0)
      up(&b);
    up(&a);
  });
  emu::task_thread t2 = emu::start_task(p, [&] {
    down(&b);
    holding++;
    while (holding.load() < 2)
      std::this_thread::yield();
    rb = down_timeout(&a, 200);
    if (rb == 0)
      up(&a);
    up(&b);
  });
  t1.join();
  t2.join();
  EXPECT_TRUE(ra == -ETIME || rb == -ETIME) << ra << " " << rb;
  expect_lock_reports(1, "possible circular locking dependency detected");
}

TEST_F(LockdepMtTest, SemaphoreReleasedByAnotherTaskLeavesTheHolder) {
  DEFINE_SEMAPHORE(handed);
  DEFINE_MUTEX(after);
  std::atomic<bool> taken{false}, released{false};
  emu::task_thread holder = emu::start_task(emu::create_process("holder"), [&] {
    down(&handed);
    taken = true;
    while (!released.load())
      std::this_thread::yield();
    mutex_lock(&after);   // handed is no longer held: no handed -> after
    mutex_unlock(&after);
  });
  while (!taken.load())
    std::this_thread::yield();
  up(&handed);   // released by another task than the one that took it
  released = true;
  holder.join();
  mutex_lock(&after);
  down(&handed);   // after -> handed: a cycle only if the holder's entry stayed
  up(&handed);
  mutex_unlock(&after);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

TEST_F(LockdepMtTest, GivingUpAWaitLeavesTheLockUntaken) {
  DEFINE_MUTEX(busy);
  DEFINE_MUTEX(later);
  std::atomic<bool> held{false}, done{false};
  task_struct *p = emu::create_process("waiters");
  emu::task_thread owner = emu::start_task(p, [&] {
    mutex_lock(&busy);
    held = true;
    while (!done.load())
      std::this_thread::yield();
    mutex_unlock(&busy);
  });
  while (!held.load())
    std::this_thread::yield();
  emu::task_thread waiter = emu::start_task(p, [&] {
    EXPECT_EQ(mutex_lock_interruptible(&busy), -EINTR);
    mutex_lock(&later);   // busy is not held here: no busy -> later
    mutex_unlock(&later);
  });
  wait_until_sleeping(waiter.task());
  emu::raise_signal(waiter.task(), SIGINT);
  waiter.join();
  done = true;
  owner.join();
  mutex_lock(&later);
  mutex_lock(&busy);   // later -> busy: a cycle only if the given-up wait stayed
  mutex_unlock(&busy);
  mutex_unlock(&later);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

struct threads_case {
  const char *name;
  int threads;
  int rounds;
};

void PrintTo(const threads_case &c, std::ostream *os) { *os << c.name; }

class LockdepMt : public LockdepMtTest, public ::testing::WithParamInterface<threads_case> {};

TEST_P(LockdepMt, ManyTasksInOneOrderGiveNoReport) {
  const threads_case &c = GetParam();
  struct shared {
    struct semaphore outer;
    struct rw_semaphore table;
    spinlock_t leaf;
    long counter;   // guarded by leaf
  } s;
  sema_init(&s.outer, 1);
  init_rwsem(&s.table);
  spin_lock_init(&s.leaf);
  s.counter = 0;
  task_struct *p = emu::create_process("orderly");
  std::vector<emu::task_thread> ts;
  for (int i = 0; i < c.threads; i++)
    ts.push_back(emu::start_task(p, [&s, &c, i] {
      for (int r = 0; r < c.rounds; r++) {
        unsigned long f;
        if ((r + i) % 3 == 0) {
          down(&s.outer);
          down_write(&s.table);
        } else {
          down_read(&s.table);
        }
        spin_lock_irqsave(&s.leaf, f);
        s.counter++;
        spin_unlock_irqrestore(&s.leaf, f);
        if ((r + i) % 3 == 0) {
          up_write(&s.table);
          up(&s.outer);
        } else {
          up_read(&s.table);
        }
      }
    }));
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(s.counter, (long)c.threads * c.rounds);
  EXPECT_TRUE(emu::take_lock_reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, LockdepMt,
                         ::testing::Values(threads_case{"Two", 2, 2000}, threads_case{"Eight", 8, 500}),
                         [](const ::testing::TestParamInfo<threads_case> &i) { return std::string(i.param.name); });

}  // namespace
