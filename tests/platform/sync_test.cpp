// Proves the lock primitives' single-task results (trylocks, counts, the
// preempt and irq accounting of spinlocks) and that the faults the kernel
// would hang or corrupt on are reported as BUGs: sleeping under a spinlock
// or in interrupt context, spinlock recursion, recursive mutexes.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <emu/boot.h>
#include <emu/irq.h>
#include <emu/log.h>
#include <emu/task.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/hardirq.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

namespace {

// Adds nothing to PlatformTest. The tests expect to start in a task with a preempt count of 0 and
// interrupts enabled, and those that raise a signal flush it before they end.
class SyncTest : public PlatformTest {};

// These file-scope objects get no init call, so they test the static initialisers alone. They
// outlive the test, which therefore releases whatever it takes.
DEFINE_SPINLOCK(static_lock);
DEFINE_SEMAPHORE(static_sem);
DEFINE_MUTEX(static_mutex);
DECLARE_RWSEM(static_rwsem);
DECLARE_WAIT_QUEUE_HEAD(static_wq);
DECLARE_COMPLETION(static_done);

TEST_F(SyncTest, StaticInitialisersGiveUnlockedObjects) {
  spin_lock(&static_lock);
  spin_unlock(&static_lock);
  // down_trylock returns 0 on success and 1 on failure, the reverse of the mutex, spinlock and
  // rwsem trylocks. The semaphore starts at 1, so the first call takes it to 0 and the second
  // fails.
  EXPECT_EQ(down_trylock(&static_sem), 0);
  EXPECT_EQ(down_trylock(&static_sem), 1);
  up(&static_sem);
  EXPECT_FALSE(mutex_is_locked(&static_mutex));
  EXPECT_EQ(down_write_trylock(&static_rwsem), 1);
  up_write(&static_rwsem);
  EXPECT_FALSE(waitqueue_active(&static_wq));
  EXPECT_FALSE(completion_done(&static_done));
}

TEST_F(SyncTest, SpinLockRaisesPreemptCount) {
  spinlock_t lock;
  spin_lock_init(&lock);
  EXPECT_EQ(preempt_count(), 0);
  spin_lock(&lock);
  EXPECT_EQ(preempt_count(), 1);
  EXPECT_TRUE(in_atomic());
  // A held spinlock counts as atomic but not as interrupt context, and plain spin_lock leaves
  // interrupts enabled.
  EXPECT_FALSE(in_interrupt());
  EXPECT_FALSE(irqs_disabled());
  assert_spin_locked(&lock);
  spin_unlock(&lock);
  EXPECT_EQ(preempt_count(), 0);
}

TEST_F(SyncTest, IrqsaveDisablesAndRestores) {
  DEFINE_SPINLOCK(a);
  DEFINE_SPINLOCK(b);
  unsigned long fa, fb;
  // The macro stores the previous interrupt state in its second argument, so no address is passed.
  // fa records "enabled" and fb "disabled", hence the release in reverse order: restoring fa first
  // would enable interrupts with b still held.
  spin_lock_irqsave(&a, fa);
  EXPECT_TRUE(irqs_disabled());
  spin_lock_irqsave(&b, fb);   // a different lock nests fine
  EXPECT_EQ(preempt_count(), 2);
  spin_unlock_irqrestore(&b, fb);
  EXPECT_TRUE(irqs_disabled());   // restored to the state a left
  spin_unlock_irqrestore(&a, fa);
  EXPECT_FALSE(irqs_disabled());
  EXPECT_EQ(preempt_count(), 0);
  // The _irq variant saves no state and its unlock simply enables interrupts, so it fits only
  // where they are known to be enabled, as was just checked.
  spin_lock_irq(&a);
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irq(&a);
  EXPECT_FALSE(irqs_disabled());
  unsigned long f;
  local_irq_save(f);
  EXPECT_TRUE(irqs_disabled());
  local_irq_restore(f);
  EXPECT_FALSE(irqs_disabled());
}

TEST_F(SyncTest, SpinTrylock) {
  DEFINE_SPINLOCK(lock);
  EXPECT_EQ(spin_trylock(&lock), 1);
  EXPECT_TRUE(spin_is_locked(&lock));
  EXPECT_EQ(spin_trylock(&lock), 0);   // held (by us): fails, no BUG
  // The failed attempt must leave no count behind: still 1 from the first trylock, not 2.
  EXPECT_EQ(preempt_count(), 1);
  spin_unlock(&lock);
  EXPECT_FALSE(spin_is_locked(&lock));
  unsigned long flags;
  EXPECT_TRUE(spin_trylock_irqsave(&lock, flags));
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irqrestore(&lock, flags);
  EXPECT_FALSE(irqs_disabled());
}

TEST_F(SyncTest, RwlockReadersShare) {
  DEFINE_RWLOCK(lock);
  read_lock(&lock);
  // Readers do not exclude each other, yet each one adds to the preempt count. Both must unlock
  // before write_lock below, which would otherwise spin on this task's own read hold.
  read_lock(&lock);
  EXPECT_EQ(preempt_count(), 2);
  read_unlock(&lock);
  read_unlock(&lock);
  write_lock(&lock);
  write_unlock(&lock);
  unsigned long flags;
  write_lock_irqsave(&lock, flags);
  EXPECT_TRUE(irqs_disabled());
  write_unlock_irqrestore(&lock, flags);
  EXPECT_EQ(preempt_count(), 0);
}

TEST_F(SyncTest, SemaphoreCounts) {
  struct semaphore sem;
  // The count runs 2, 1 (trylock), 0 (down), a refused trylock, 1 (up), 0 (down_killable), then 1
  // and 2 after the last two ups.
  sema_init(&sem, 2);
  EXPECT_EQ(down_trylock(&sem), 0);
  down(&sem);
  EXPECT_EQ(down_trylock(&sem), 1);
  up(&sem);
  EXPECT_EQ(down_killable(&sem), 0);
  up(&sem);
  up(&sem);
  EXPECT_EQ(sem.count, 2u);
}

TEST_F(SyncTest, DownInterruptibleWithSignalPendingReturnsEintr) {
  struct semaphore sem;
  sema_init(&sem, 0);
  // Raised before the call because no other task will ever call up: with a count of 0, only the
  // pending signal keeps down_interruptible from sleeping for good.
  emu::raise_signal(current, SIGUSR1);
  EXPECT_EQ(down_interruptible(&sem), -EINTR);
  // A free count is taken even with a signal pending.
  up(&sem);
  EXPECT_EQ(down_interruptible(&sem), 0);
  // The successful down used the single count that up added, so nothing is left.
  EXPECT_EQ(down_trylock(&sem), 1);
  flush_signals(current);
}

TEST_F(SyncTest, DownTimeoutGivesEtime) {
  struct semaphore sem;
  sema_init(&sem, 0);
  unsigned long start = jiffies;
  EXPECT_EQ(down_timeout(&sem, 20), -ETIME);
  // The timeout is in jiffies and must not end early. time_after_eq compares correctly even if
  // jiffies wraps between the two reads.
  EXPECT_TRUE(time_after_eq(jiffies, start + 20));
  up(&sem);
  EXPECT_EQ(down_timeout(&sem, 20), 0);
}

TEST_F(SyncTest, UpFromInterruptContext) {
  struct semaphore sem;
  sema_init(&sem, 0);
  // up never sleeps, so a handler may call it, unlike down. The count it leaves is then taken from
  // task context.
  emu::run_in_irq([&] { up(&sem); });
  EXPECT_EQ(down_trylock(&sem), 0);
}

TEST_F(SyncTest, MutexTrylockAndIsLocked) {
  struct mutex m;
  mutex_init(&m);
  EXPECT_FALSE(mutex_is_locked(&m));
  EXPECT_EQ(mutex_trylock(&m), 1);
  EXPECT_TRUE(mutex_is_locked(&m));
  // A trylock by the owner just fails, whereas a second mutex_lock by the owner is a BUG (see
  // RecursiveMutexIsABug).
  EXPECT_EQ(mutex_trylock(&m), 0);
  mutex_unlock(&m);
  EXPECT_FALSE(mutex_is_locked(&m));
  mutex_lock(&m);
  EXPECT_TRUE(mutex_is_locked(&m));
  mutex_unlock(&m);
  EXPECT_EQ(mutex_lock_interruptible(&m), 0);
  mutex_unlock(&m);
}

TEST_F(SyncTest, MutexLockInterruptibleFreeMutexWithSignalSucceeds) {
  DEFINE_MUTEX(m);
  emu::raise_signal(current, SIGUSR1);
  // A free mutex is taken without sleeping, so the pending signal does not turn the result into
  // -EINTR.
  EXPECT_EQ(mutex_lock_interruptible(&m), 0);
  mutex_unlock(&m);
  flush_signals(current);
}

TEST_F(SyncTest, RwsemTrylocks) {
  struct rw_semaphore sem;
  init_rwsem(&sem);
  EXPECT_EQ(down_read_trylock(&sem), 1);
  EXPECT_EQ(down_read_trylock(&sem), 1);
  EXPECT_EQ(down_write_trylock(&sem), 0);
  EXPECT_TRUE(rwsem_is_locked(&sem));
  up_read(&sem);
  up_read(&sem);
  EXPECT_FALSE(rwsem_is_locked(&sem));
  down_write(&sem);
  EXPECT_EQ(down_read_trylock(&sem), 0);
  EXPECT_EQ(down_write_trylock(&sem), 0);
  // Turns the write hold into a read hold without letting go in between. The trylock then adds a
  // second reader, which is why two up_read calls follow.
  downgrade_write(&sem);
  EXPECT_EQ(down_read_trylock(&sem), 1);
  up_read(&sem);
  up_read(&sem);
  down_read(&sem);
  up_read(&sem);
  EXPECT_FALSE(rwsem_is_locked(&sem));
}

TEST_F(SyncTest, InterruptContextFlags) {
  // Each start value is the opposite of what is expected, or -1 for the pid, so a handler that
  // never ran would fail the checks.
  bool irq = false, intr = false, atomic = false, disabled = false;
  pid_t pid = -1;
  emu::run_in_irq([&] {
    irq = in_irq();
    intr = in_interrupt();
    atomic = in_atomic();
    disabled = irqs_disabled();
    pid = current->pid;
  });
  EXPECT_TRUE(irq);
  EXPECT_TRUE(intr);
  EXPECT_TRUE(atomic);
  EXPECT_TRUE(disabled);
  // Inside the handler, current is the idle task with pid 0, not the init task that called
  // run_in_irq.
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(in_interrupt());
}

TEST_F(SyncTest, SpinlockInInterruptContext) {
  DEFINE_SPINLOCK(lock);
  unsigned long flags;
  emu::run_in_irq([&] {
    spin_lock_irqsave(&lock, flags);
    spin_unlock_irqrestore(&lock, flags);
  });
  (void)flags;
  // Taking the same lock from the task proves the handler left it free; a lock still held would be
  // reported or spin here.
  spin_lock_irqsave(&lock, flags);
  spin_unlock_irqrestore(&lock, flags);
}

TEST_F(SyncTest, CompleteFromInterruptContext) {
  struct completion done;
  init_completion(&done);
  emu::run_in_irq([&] { complete(&done); });
  // completion_done only looks. The first try_wait_for_completion consumes the single complete, so
  // the second finds nothing.
  EXPECT_TRUE(completion_done(&done));
  EXPECT_TRUE(try_wait_for_completion(&done));
  EXPECT_FALSE(try_wait_for_completion(&done));
}

// --- WARNINGs (logged, execution goes on) ---

TEST_F(SyncTest, WarnOnLogsAWarningAndGoesOn) {
  // WARN_ON yields the truth value of its condition. The log carries the condition as spelled
  // here, so the strings searched for below must change along with it.
  bool fired = WARN_ON(2 > 1);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(WARN_ON(false));
  bool found = false;
  for (const emu::log_line &l : emu::log_lines())
    if (l.level == 4 && l.text.find("WARNING: ") == 0 && l.text.find("WARN_ON(2 > 1)") != std::string::npos)
      found = true;
  EXPECT_TRUE(found);
  expect_warnings(1, "WARN_ON(2 > 1)");
}

TEST_F(SyncTest, BlockingCallWhileNotRunningWarns) {
  DEFINE_MUTEX(m);
  set_current_state(TASK_INTERRUPTIBLE);
  // The mutex is free, so the warning comes from the check of the task state and not from a real
  // sleep.
  mutex_lock(&m);   // as a blocking call inside a wait condition would
  __set_current_state(TASK_RUNNING);
  mutex_unlock(&m);
  EXPECT_TRUE(emu::log_contains_substr("do not call blocking ops when !TASK_RUNNING"));
  expect_warnings(1, "do not call blocking ops when !TASK_RUNNING");
}

// --- BUG reports ---

class SyncDeathTest : public SyncTest {
protected:
  // In the threadsafe style the child runs the test again from its start instead of continuing
  // from a bare fork, which would carry over only the calling thread. The flag must be set before
  // any EXPECT_DEATH runs.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SyncTest::SetUp();
  }
};

TEST_F(SyncDeathTest, SleepUnderSpinlockIsABug) {
  DEFINE_SPINLOCK(lock);
  // The statement runs in a child process, so the lock taken there is never held in the parent and
  // needs no unlock.
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        msleep(1);
      },
      "BUG: sleeping function called from invalid context at .*\n"
      "in_atomic\\(\\): 1, irqs_disabled\\(\\): 0, .*pid: 1, name: init");
}

TEST_F(SyncDeathTest, DownUnderSpinlockIrqsaveIsABug) {
  DEFINE_SPINLOCK(lock);
  struct semaphore sem;
  // With a count of 1, down would not have to wait. It is reported all the same: the context is
  // wrong whether or not the call would sleep.
  sema_init(&sem, 1);
  EXPECT_DEATH(
      {
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        (void)flags;
        down(&sem);
      },
      "BUG: sleeping function called from invalid context.*\n"
      "in_atomic\\(\\): 1, irqs_disabled\\(\\): 1");
}

TEST_F(SyncDeathTest, SleepWithInterruptsDisabledIsABug) {
  DEFINE_MUTEX(m);
  // No spinlock is held here; disabled interrupts alone are enough for the report.
  EXPECT_DEATH(
      {
        local_irq_disable();
        mutex_lock(&m);
      },
      "BUG: sleeping function called from invalid context");
}

TEST_F(SyncDeathTest, SleepInInterruptContextIsABug) {
  EXPECT_DEATH(emu::run_in_irq([] { msleep(1); }), "BUG: sleeping function called from invalid context");
}

TEST_F(SyncDeathTest, WaitForCompletionInInterruptContextIsABug) {
  struct completion done;
  init_completion(&done);
  // The second line of the report names swapper/0 because the idle task is current in a handler.
  EXPECT_DEATH(emu::run_in_irq([&] { wait_for_completion(&done); }),
               "BUG: sleeping function called from invalid context.*\n.*pid: 0, name: swapper/0");
}

TEST_F(SyncDeathTest, MutexInInterruptContextIsABug) {
  DEFINE_MUTEX(m);
  EXPECT_DEATH(emu::run_in_irq([&] { mutex_lock(&m); }), "BUG: sleeping function called from invalid context");
}

TEST_F(SyncDeathTest, IoScheduleUnderSpinlockIsABug) {
  DEFINE_SPINLOCK(lock);
  // io_schedule reports through the scheduler's own message, which gives the name, the pid and the
  // preempt count in hex: one spinlock makes 0x00000001.
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        io_schedule();
      },
      "BUG: scheduling while atomic: init/1/0x00000001");
}

TEST_F(SyncDeathTest, CondReschedUnderSpinlockIsABug) {
  DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        cond_resched();
      },
      "BUG: sleeping function called from invalid context");
}

TEST_F(SyncDeathTest, SpinlockRecursionIsABug) {
  DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        spin_lock(&lock);
      },
      "BUG: spinlock recursion on CPU#[0-9]+, init/1");
}

TEST_F(SyncDeathTest, SpinlockIrqsaveRecursionIsABug) {
  DEFINE_SPINLOCK(lock);
  // The second line must name this test's source file, so the report has to carry the place of the
  // caller, not that of the lock code.
  EXPECT_DEATH(
      {
        unsigned long f1;
        unsigned long f2;
        spin_lock_irqsave(&lock, f1);
        spin_lock_irqsave(&lock, f2);
        (void)f1;
        (void)f2;
      },
      "BUG: spinlock recursion.*\nkernel BUG at .*sync_test.cpp:[0-9]+: spinlock recursion");
}

TEST_F(SyncDeathTest, UnlockingAFreeSpinlockIsABug) {
  DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(spin_unlock(&lock), "BUG: spinlock already unlocked");
}

TEST_F(SyncDeathTest, RecursiveMutexIsABug) {
  DEFINE_MUTEX(m);
  EXPECT_DEATH(
      {
        mutex_lock(&m);
        mutex_lock(&m);
      },
      "BUG: recursive mutex_lock");
}

TEST_F(SyncDeathTest, DownReadUnderOwnWriteIsABug) {
  DECLARE_RWSEM(sem);
  // The reader would wait for a writer that is the task itself, so the wait could never end.
  EXPECT_DEATH(
      {
        down_write(&sem);
        down_read(&sem);
      },
      "BUG: down_read while holding the write side");
}

TEST_F(SyncDeathTest, InterruptHandlerLeavingALockHeldIsABug) {
  DEFINE_SPINLOCK(lock);
  // The handler itself returns normally. The fault shows only afterwards, when the preempt count
  // is still one higher because of the lock.
  EXPECT_DEATH(emu::run_in_irq([&] { spin_lock(&lock); }), "interrupt handler returned with preempt count");
}

TEST_F(SyncDeathTest, BugOnReportsFileAndLine) {
  // The pattern is a regular expression, so the parentheses and the plus of the quoted condition
  // are escaped. The line number is left open so that edits above do not break the test.
  EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at .*sync_test.cpp:[0-9]+: BUG_ON\\(1 \\+ 1 == 2\\)");
}

}  // namespace
