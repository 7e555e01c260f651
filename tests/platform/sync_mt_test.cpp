// Proves the locks under real threads: mutual exclusion (plain data guarded
// by each lock, checked by ThreadSanitizer too), the semaphore count as a
// limit, sharing and exclusion of the rw_semaphore with its FIFO rule,
// hand-off to sleepers, and the interruptible forms ended by signals.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/irq.h>
#include <emu/task.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>

namespace {

// Puts spinlocks, rwlocks, semaphores, mutexes and rw_semaphores under contention and checks the
// outcome from the test's own task. The parameterised tests hand a body to run_all, which runs it
// on several tasks, and then compare plain counters, or a pair of variables that must stay equal,
// with what exclusion allows. The other tests go step by step: a task blocks on a lock,
// wait_until_sleeping confirms it, and only then does the test send a signal, release or
// downgrade. The order matters, because an earlier signal or release would meet a task that had
// not queued yet.
class SyncMtTest : public PlatformTest {};

// Polls until the task's state shares a bit with mask, so a caller can insist on one kind of
// sleep. There is no time limit: call it only for a task that is bound to block.
void wait_until_sleeping(task_struct *t, long mask = TASK_NORMAL) {
  while ((emu_get_task_state(t) & mask) == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// rounds counts per task, so a case does threads * rounds rounds in all: "two" gives 2 * 4000 =
// 8000, "thirtytwo" gives 32 * 200 = 6400.
struct threads_case {
  const char *name;
  int threads;
  int rounds;
};

void PrintTo(const threads_case &c, std::ostream *os) { *os << c.name; }

class SyncMt : public SyncMtTest, public ::testing::WithParamInterface<threads_case> {
protected:
  // Runs body(i) on `threads` tasks of one process and joins them.
  void run_all(const std::function<void(int)> &body) {
    task_struct *p = emu::create_process("lockers");
    std::vector<emu::task_thread> ts;
    for (int i = 0; i < GetParam().threads; i++)
      ts.push_back(emu::start_task(p, [&body, i] { body(i); }));
    // The tasks hold body by reference, so they must end before this returns. The joins also let a
    // test read its plain counters afterwards without the lock.
    for (auto &t : ts)
      t.join();
  }
};

TEST_P(SyncMt, SpinlockExcludesTasksAndInterrupts) {
  const threads_case &c = GetParam();
  DEFINE_SPINLOCK(lock);
  long counter = 0;   // plain: guarded by lock
  std::atomic<bool> stop{false};
  // Interrupts take the lock too, from the interrupt thread.
  std::thread irq_source([&] {
    while (!stop.load())
      emu::run_in_irq([&] {
        // The plain form is enough here, as this already runs as an interrupt; tasks must use the
        // irqsave form, or an interrupt could spin on a lock held by the task it interrupted.
        spin_lock(&lock);
        counter++;
        spin_unlock(&lock);
      });
  });
  run_all([&](int) {
    for (int r = 0; r < c.rounds; r++) {
      unsigned long flags;
      spin_lock_irqsave(&lock, flags);
      counter++;
      spin_unlock_irqrestore(&lock, flags);
    }
  });
  // Stopped only after the tasks are done, so interrupts compete for the lock throughout their
  // run.
  stop = true;
  irq_source.join();
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  long total = counter;
  spin_unlock_irqrestore(&lock, flags);
  // A lower bound, because the interrupt thread adds an unknown number of increments on top of the
  // tasks' own.
  EXPECT_GE(total, (long)c.threads * c.rounds);
}

TEST_P(SyncMt, RwlockExcludesWriters) {
  const threads_case &c = GetParam();
  DEFINE_RWLOCK(lock);
  long a = 0, b = 0;   // invariant a == b, guarded by lock
  std::atomic<int> bad{0};
  run_all([&](int i) {
    for (int r = 0; r < c.rounds; r++) {
      // One round in four writes, shifted by the task's index: task 0 writes in rounds 0, 4, 8 and
      // task 1 in rounds 3, 7, 11, so readers and writers mix.
      if ((r + i) % 4 == 0) {
        write_lock(&lock);
        a++;
        b++;
        write_unlock(&lock);
      } else {
        read_lock(&lock);
        // A reader let in between a writer's two increments would see a one ahead of b.
        if (a != b)
          bad++;
        read_unlock(&lock);
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a, b);
}

TEST_P(SyncMt, SemaphoreAsMutex) {
  const threads_case &c = GetParam();
  struct semaphore sem;
  sema_init(&sem, 1);
  long counter = 0;
  run_all([&](int) {
    for (int r = 0; r < c.rounds; r++) {
      down(&sem);
      counter++;
      up(&sem);
    }
  });
  EXPECT_EQ(counter, (long)c.threads * c.rounds);
  // Back at its initial value: each down was paired with an up and no count was lost or added.
  EXPECT_EQ(sem.count, 1u);
}

TEST_P(SyncMt, SemaphoreCountLimitsHolders) {
  const threads_case &c = GetParam();
  struct semaphore sem;
  sema_init(&sem, 3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  run_all([&](int) {
    for (int r = 0; r < c.rounds / 4 + 1; r++) {
      down(&sem);
      int now = ++inside;
      int m = most.load();
      // Raises most to now unless it is already as high. A failed exchange reloads m, so the loop
      // also ends when another task has stored a larger value.
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      std::this_thread::yield();
      // Must come before up: otherwise the next holder could enter while this one is still
      // counted, and inside would read 4 with only 3 holders.
      --inside;
      up(&sem);
    }
  });
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.count, 3u);
}

TEST_P(SyncMt, MutexExcludes) {
  const threads_case &c = GetParam();
  DEFINE_MUTEX(m);
  long counter = 0;
  run_all([&](int i) {
    for (int r = 0; r < c.rounds; r++) {
      // Rotates through three ways of taking the mutex, so trylock spinners, interruptible
      // sleepers and plain sleepers contend with each other.
      if ((r + i) % 3 == 0) {
        while (!mutex_trylock(&m))
          std::this_thread::yield();
      } else if ((r + i) % 3 == 1) {
        ASSERT_EQ(mutex_lock_interruptible(&m), 0);
      } else {
        mutex_lock(&m);
      }
      EXPECT_TRUE(mutex_is_locked(&m));
      counter++;
      mutex_unlock(&m);
    }
  });
  EXPECT_EQ(counter, (long)c.threads * c.rounds);
  EXPECT_FALSE(mutex_is_locked(&m));
}

TEST_P(SyncMt, RwsemReadersShareWritersExclude) {
  const threads_case &c = GetParam();
  DECLARE_RWSEM(sem);
  long a = 0, b = 0;
  std::atomic<int> bad{0};
  run_all([&](int i) {
    for (int r = 0; r < c.rounds / 2 + 1; r++) {
      // Remainders 3 and 4 fall to the default, a blocking read. The trylock cases skip their work
      // when refused, so the final value of a is not predictable and only its equality with b is
      // checked.
      switch ((r + i) % 5) {
      case 0:
        down_write(&sem);
        a++;
        b++;
        up_write(&sem);
        break;
      case 1:
        if (down_write_trylock(&sem)) {
          a++;
          b++;
          // Turns the write hold into a read hold with no gap, so no writer can get between the
          // increments and the check. The hold must then be dropped with up_read.
          downgrade_write(&sem);
          if (a != b)
            bad++;
          up_read(&sem);
        }
        break;
      case 2:
        if (down_read_trylock(&sem)) {
          if (a != b)
            bad++;
          up_read(&sem);
        }
        break;
      default:
        down_read(&sem);
        if (a != b)
          bad++;
        up_read(&sem);
      }
    }
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(rwsem_is_locked(&sem));
}

INSTANTIATE_TEST_SUITE_P(Threads, SyncMt,
                         ::testing::Values(threads_case{"two", 2, 4000}, threads_case{"eight", 8, 1000},
                                           threads_case{"thirtytwo", 32, 200}),
                         [](const ::testing::TestParamInfo<threads_case> &i) { return std::string(i.param.name); });

// --- sleeping, hand-off and signals ---

TEST_F(SyncMtTest, DownInterruptibleInterruptedBySignalReturnsEintr) {
  struct semaphore sem;
  sema_init(&sem, 0);
  int ret = 0;
  emu::task_thread t = emu::start_task(emu::create_process("sleeper"), [&] { ret = down_interruptible(&sem); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGINT);
  t.join();
  EXPECT_EQ(ret, -EINTR);
  // The interrupted sleeper took nothing and left the queue: an up is
  // kept as a count.
  up(&sem);
  EXPECT_EQ(sem.count, 1u);
  // Zero means success here, as down_trylock returns nonzero on failure; mutex_trylock and the
  // rwsem trylocks use the opposite sense.
  EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(SyncMtTest, DownIsNotInterruptedBySignals) {
  struct semaphore sem;
  sema_init(&sem, 0);
  std::atomic<bool> done{false};
  emu::task_thread t = emu::start_task(emu::create_process("sleeper"), [&] {
    down(&sem);
    done = true;
  });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGKILL);
  // Gives a wrongly woken sleeper time to set done before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  up(&sem);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(sem.count, 0u);   // handed to the sleeper
}

TEST_F(SyncMtTest, DownKillableEndsOnSigkill) {
  struct semaphore sem;
  sema_init(&sem, 0);
  int ret = 0;
  emu::task_thread t = emu::start_task(emu::create_process("sleeper"), [&] { ret = down_killable(&sem); });
  // A killable sleep carries the TASK_UNINTERRUPTIBLE bit as well, so this mask matches it.
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGKILL);
  t.join();
  EXPECT_EQ(ret, -EINTR);
}

TEST_F(SyncMtTest, DownTimeoutWokenByUp) {
  struct semaphore sem;
  sema_init(&sem, 0);
  // Starts nonzero, so the final 0 can only have come from down_timeout.
  int ret = -1;
  emu::task_thread t = emu::start_task(emu::create_process("sleeper"), [&] { ret = down_timeout(&sem, 60000); });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  // up never sleeps, so it may be called from interrupt context, unlike down.
  emu::run_in_irq([&] { up(&sem); });
  t.join();
  EXPECT_EQ(ret, 0);
}

TEST_F(SyncMtTest, UpHandsTheCountToSleepersInOrder) {
  struct semaphore sem;
  sema_init(&sem, 0);
  task_struct *p = emu::create_process("sleepers");
  std::vector<int> order;   // appended by the holder only
  std::vector<emu::task_thread> ts;
  for (int i = 0; i < 3; i++) {
    ts.push_back(emu::start_task(p, [&, i] {
      down(&sem);
      order.push_back(i);
      up(&sem);
    }));
    // Each task is asleep in the queue before the next one starts, which fixes the expected order
    // as 0, 1, 2.
    wait_until_sleeping(ts.back().task(), TASK_UNINTERRUPTIBLE);
  }
  // A single up serves all three: each task passes the count on with its own up, so only one at a
  // time touches order.
  up(&sem);
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(SyncMtTest, MutexLockInterruptibleInterruptedBySignal) {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  int ret = 0;
  emu::task_thread t = emu::start_task(emu::create_process("sleeper"), [&] { ret = mutex_lock_interruptible(&m); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  t.join();
  EXPECT_EQ(ret, -EINTR);
  // The interrupted attempt must leave ownership with the test's task, which still has to unlock.
  EXPECT_EQ(m.owner.load(), current);
  mutex_unlock(&m);
  EXPECT_FALSE(mutex_is_locked(&m));
}

TEST_F(SyncMtTest, MutexUnlockHandsOverToTheWaiter) {
  DEFINE_MUTEX(m);
  mutex_lock(&m);
  task_struct *got = nullptr;
  emu::task_thread t = emu::start_task(emu::create_process("sleeper"), [&] {
    mutex_lock(&m);
    got = m.owner.load();
    mutex_unlock(&m);
  });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  // Returns 0 for failure, since this task itself holds the mutex.
  EXPECT_EQ(mutex_trylock(&m), 0);
  mutex_unlock(&m);
  t.join();
  EXPECT_EQ(got, t.task());
}

TEST_F(SyncMtTest, WaitingWriterHoldsBackNewReaders) {
  DECLARE_RWSEM(sem);
  down_read(&sem);
  std::atomic<bool> wrote{false};
  emu::task_thread w = emu::start_task(emu::create_process("writer"), [&] {
    down_write(&sem);
    wrote = true;
    up_write(&sem);
  });
  wait_until_sleeping(w.task(), TASK_UNINTERRUPTIBLE);
  // A writer waits: a new reader may not jump the queue.
  EXPECT_EQ(down_read_trylock(&sem), 0);
  std::atomic<bool> read{false};
  emu::task_thread r = emu::start_task(emu::create_process("reader"), [&] {
    down_read(&sem);
    EXPECT_TRUE(wrote.load());   // the writer went first
    read = true;
    up_read(&sem);
  });
  // The reader has to be queued behind the writer before the read hold is dropped, or the order
  // would not be tested.
  wait_until_sleeping(r.task(), TASK_UNINTERRUPTIBLE);
  EXPECT_FALSE(wrote.load());
  // Drops the hold that blocks the writer; the writer's own up_write then admits the queued
  // reader.
  up_read(&sem);
  w.join();
  r.join();
  EXPECT_TRUE(read.load());
  EXPECT_FALSE(rwsem_is_locked(&sem));
}

TEST_F(SyncMtTest, DowngradeAdmitsWaitingReaders) {
  DECLARE_RWSEM(sem);
  down_write(&sem);
  std::vector<emu::task_thread> rs;
  std::atomic<int> readers{0};
  task_struct *p = emu::create_process("readers");
  for (int i = 0; i < 3; i++) {
    rs.push_back(emu::start_task(p, [&] {
      down_read(&sem);
      readers++;
      up_read(&sem);
    }));
    wait_until_sleeping(rs.back().task(), TASK_UNINTERRUPTIBLE);
  }
  // Must wake all three queued readers at once: the test drops its read hold only after joining
  // them, so a reader left waiting would hang the join.
  downgrade_write(&sem);
  for (auto &r : rs)
    r.join();   // all read while we still hold the read side
  EXPECT_EQ(readers.load(), 3);
  up_read(&sem);
}

TEST_F(SyncMtTest, DownWriteKillableEndsOnSigkill) {
  DECLARE_RWSEM(sem);
  down_read(&sem);
  int ret = 0;
  emu::task_thread w = emu::start_task(emu::create_process("writer"), [&] { ret = down_write_killable(&sem); });
  wait_until_sleeping(w.task(), TASK_UNINTERRUPTIBLE);
  emu::raise_signal(w.task(), SIGKILL);
  w.join();
  EXPECT_EQ(ret, -EINTR);
  // With the writer gone, readers are admitted again.
  EXPECT_EQ(down_read_trylock(&sem), 1);
  // Two releases for two holds: the trylock just above and the down_read at the start.
  up_read(&sem);
  up_read(&sem);
}

}  // namespace
