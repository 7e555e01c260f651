// Proves the execution model: boot binds the caller to init, processes and
// their tasks carry the kernel's identities and shared state, task
// attributes (comm, nice, flags) behave as 4.18's, and pending signals are
// set, ignored and flushed as the interruptible waits expect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/fixture.h"

#include <emu/boot.h>
#include <emu/irq.h>
#include <emu/task.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>

namespace {

class TaskTest : public PlatformTest {};

TEST_F(TaskTest, BootBindsCallerToInit) {
  EXPECT_EQ(current->pid, 1);
  EXPECT_EQ(current->tgid, 1);
  EXPECT_STREQ(current->comm, "init");
  EXPECT_EQ(current, emu::init_task());
  EXPECT_EQ(current->group_leader, current);
  ASSERT_NE(current->parent, nullptr);
  EXPECT_EQ(current->parent->pid, 0);
  EXPECT_EQ(current->real_parent, current->parent);
  EXPECT_STREQ(emu::idle_task()->comm, "swapper/0");
  EXPECT_TRUE(emu::idle_task()->flags & PF_KTHREAD);
  EXPECT_EQ(task_nice(current), 0);
  EXPECT_EQ(current->static_prio, 120);
  EXPECT_FALSE(in_interrupt());
  EXPECT_FALSE(in_atomic());
  EXPECT_FALSE(irqs_disabled());
  EXPECT_EQ(current->bio_list, nullptr);
  EXPECT_NE(current->mm, nullptr);
  EXPECT_NE(current->files, nullptr);
}

TEST_F(TaskTest, BootAgainAfterShutdown) {
  task_struct *p = emu::create_process("first");
  EXPECT_EQ(p->pid, 2);
  emu::shutdown();
  EXPECT_FALSE(emu::booted());
  EXPECT_EQ(emu::current_or_null(), nullptr);
  emu::boot();
  EXPECT_TRUE(emu::booted());
  EXPECT_EQ(current->pid, 1);
  // Pids start over with the new boot.
  EXPECT_EQ(emu::create_process("second")->pid, 2);
}

TEST_F(TaskTest, ProcessIsItsOwnThreadGroup) {
  task_struct *p = emu::create_process("wyr-agent");
  EXPECT_EQ(p->tgid, p->pid);
  EXPECT_EQ(p->group_leader, p);
  EXPECT_EQ(p->parent, current);
  EXPECT_EQ(p->real_parent, current);
  EXPECT_STREQ(p->comm, "wyr-agent");
  EXPECT_NE(p->sighand, current->sighand);
  EXPECT_EQ(emu::find_task(p->pid), p);
  // Its own address space and descriptor table, not init's nor none.
  ASSERT_NE(p->mm, nullptr);
  EXPECT_NE(p->mm, current->mm);
  EXPECT_EQ(p->active_mm, p->mm);
  ASSERT_NE(p->files, nullptr);
  EXPECT_NE(p->files, current->files);
}

TEST_F(TaskTest, TasksShareTheirProcessState) {
  task_struct *p = emu::create_process("agent");
  task_struct *seen = nullptr;
  emu::run_in_process(p, [&] {
    seen = current;
    EXPECT_NE(current->pid, p->pid);
    EXPECT_EQ(current->tgid, p->pid);
    EXPECT_EQ(current->group_leader, p);
    EXPECT_EQ(current->mm, p->mm);
    EXPECT_EQ(current->files, p->files);
    EXPECT_EQ(current->sighand, p->sighand);
    EXPECT_EQ(current->parent, p->parent);
    EXPECT_STREQ(current->comm, "agent");
    EXPECT_EQ(emu::find_task(current->pid), current);
  });
  ASSERT_NE(seen, nullptr);
  // A task whose thread ended is no longer found, but its record stays
  // readable until its process exits.
  EXPECT_EQ(emu::find_task(seen->pid), nullptr);
  EXPECT_EQ(seen->tgid, p->pid);
}

TEST_F(TaskTest, StartTaskNamesTheTask) {
  task_struct *p = emu::create_process("agent");
  emu::task_thread t = emu::start_task(p, [] { EXPECT_STREQ(current->comm, "worker"); }, "worker");
  EXPECT_GT(t.pid(), p->pid);
  t.join();
}

TEST_F(TaskTest, ChildOfATaskHasThatTaskAsParent) {
  task_struct *owner = emu::create_process("owner");
  task_struct *child = nullptr;
  emu::run_in_process(owner, [&] {
    child = emu::create_process("child");
    EXPECT_EQ(child->parent, current);
    EXPECT_EQ(child->real_parent, current);
    // Grandchild: parent chain child task -> this task -> init.
    emu::run_in_process(child, [&] {
      task_struct *grandchild = emu::create_process("grandchild");
      EXPECT_EQ(grandchild->parent, current);
      EXPECT_EQ(grandchild->parent->group_leader, child);
      EXPECT_EQ(grandchild->parent->parent, current->group_leader->parent);
    });
  });
}

// When the task that made a child ends, the child goes to a live thread of
// that process (its leader stands for the first thread), not to a dead task
// nor to init: an ancestry walk still finds the process.
TEST_F(TaskTest, ThreadEndReparentsChildrenWithinTheProcess) {
  task_struct *owner = emu::create_process("owner");
  task_struct *child = nullptr;
  task_struct *maker = nullptr;
  emu::run_in_process(owner, [&] {
    maker = current;
    child = emu::create_process("child");
  });
  EXPECT_NE(child->parent, maker) << "a task whose thread ended";
  EXPECT_EQ(child->parent, owner);
  EXPECT_EQ(child->real_parent, owner);
  // The children's own threads are not reparented among themselves.
  task_struct *child_task = nullptr;
  emu::task_thread t = emu::start_task(child, [&] { child_task = current; });
  t.join();
  EXPECT_EQ(child_task->parent, owner) << "a thread's parent is its leader's";
}

// wait_exited returns once the function has returned and the task's exit
// is recorded (its children reparented), before anyone joins the thread.
TEST_F(TaskTest, WaitExitedSeesTheExitBeforeTheJoin) {
  task_struct *owner = emu::create_process("owner");
  task_struct *child = nullptr;
  std::atomic<bool> returned{false};
  emu::task_thread t = emu::start_task(owner, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child = emu::create_process("child");
    returned = true;
  });
  t.wait_exited();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(child->parent, owner) << "the ended task's children are its leader's";
  EXPECT_TRUE(t.joinable());
  t.wait_exited();   // again: at once
  t.join();
  emu::task_thread none;
  none.wait_exited();   // no task: at once
}

TEST_F(TaskTest, ExitReparentsChildrenToInit) {
  task_struct *parent = emu::create_process("parent");
  task_struct *child = nullptr;
  emu::run_in_process(parent, [&] { child = emu::create_process("child"); });
  pid_t parent_pid = parent->pid;
  emu::exit_process(parent);
  EXPECT_EQ(emu::find_task(parent_pid), nullptr);
  EXPECT_EQ(child->parent, emu::init_task());
  EXPECT_EQ(child->real_parent, emu::init_task());
}

TEST_F(TaskTest, ShutdownEndsProcessesLeftRunning) {
  // Processes and ended tasks left at the end of a test are freed by
  // shutdown (ASan reports a leak otherwise).
  task_struct *p = emu::create_process("left");
  emu::run_in_process(p, [] {});
  emu::create_process("also-left", p);
}

TEST_F(TaskTest, SetTaskCommTruncatesTo15Bytes) {
  set_task_comm(current, "zlv_io/12345/67890");
  EXPECT_EQ(std::string(current->comm), "zlv_io/12345/67");
  EXPECT_EQ(strlen(current->comm), 15u);
  EXPECT_EQ(current->comm[15], '\0');
  char buf[TASK_COMM_LEN];
  memset(buf, 'x', sizeof(buf));
  get_task_comm(buf, current);
  EXPECT_STREQ(buf, "zlv_io/12345/67");
  set_task_comm(current, "ab");
  EXPECT_STREQ(current->comm, "ab");
  // The rest of comm is cleared.
  for (int i = 2; i < TASK_COMM_LEN; i++)
    EXPECT_EQ(current->comm[i], '\0') << i;
}

TEST_F(TaskTest, CreateProcessTruncatesComm) {
  task_struct *p = emu::create_process("a-very-long-process-name");
  EXPECT_STREQ(p->comm, "a-very-long-pro");
}

struct nice_case {
  const char *name;
  long nice;
  int want_static_prio;
};

void PrintTo(const nice_case &c, std::ostream *os) { *os << c.name; }

class SetUserNice : public TaskTest, public ::testing::WithParamInterface<nice_case> {};

TEST_P(SetUserNice, SetsStaticPrioOrIgnores) {
  const nice_case &c = GetParam();
  set_user_nice(current, -5);   // a known value first
  ASSERT_EQ(current->static_prio, 115);
  set_user_nice(current, c.nice);
  EXPECT_EQ(current->static_prio, c.want_static_prio);
  EXPECT_EQ(task_nice(current), c.want_static_prio - 120);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SetUserNice,
                         ::testing::Values(nice_case{"min", -20, 100}, nice_case{"max", 19, 139},
                                           nice_case{"zero", 0, 120}, nice_case{"worker", -19, 101},
                                           nice_case{"below_min", -21, 115}, nice_case{"above_max", 20, 115},
                                           nice_case{"far_below", -1000, 115}),
                         [](const ::testing::TestParamInfo<nice_case> &i) { return std::string(i.param.name); });

TEST_F(TaskTest, FlagValuesAreThe418Ones) {
  EXPECT_EQ(PF_NOFREEZE, 0x00008000);
  EXPECT_EQ(PF_LESS_THROTTLE, 0x00100000);
  EXPECT_EQ(PF_KTHREAD, 0x00200000);
  EXPECT_EQ(PF_MEMALLOC_NOIO, 0x00080000);
  task_lock(current);
  current->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
  task_unlock(current);
  EXPECT_EQ(current->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), (unsigned)(PF_NOFREEZE | PF_LESS_THROTTLE));
}

TEST_F(TaskTest, TaskLockRaisesPreemptCount) {
  task_lock(current);
  EXPECT_TRUE(in_atomic());
  task_unlock(current);
  EXPECT_FALSE(in_atomic());
}

TEST_F(TaskTest, RaisedSignalIsPendingUntilFlushed) {
  EXPECT_FALSE(signal_pending(current));
  emu::raise_signal(current, SIGUSR1);
  EXPECT_TRUE(signal_pending(current));
  EXPECT_FALSE(fatal_signal_pending(current));
  flush_signals(current);
  EXPECT_FALSE(signal_pending(current));
}

TEST_F(TaskTest, SigkillIsFatal) {
  emu::raise_signal(current, SIGKILL);
  EXPECT_TRUE(signal_pending(current));
  EXPECT_TRUE(fatal_signal_pending(current));
  EXPECT_TRUE(signal_pending_state(TASK_KILLABLE, current));
  EXPECT_FALSE(signal_pending_state(TASK_UNINTERRUPTIBLE, current));
  flush_signals(current);
  EXPECT_FALSE(fatal_signal_pending(current));
}

TEST_F(TaskTest, ClearingTifSigpendingHidesPendingSignals) {
  emu::raise_signal(current, SIGTERM);
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  EXPECT_FALSE(signal_pending(current));
  recalc_sigpending();
  EXPECT_TRUE(signal_pending(current));
  flush_signals(current);
}

TEST_F(TaskTest, IgnoredSignalsAreDiscarded) {
  task_struct *p = emu::create_process("wyr");
  emu::run_in_process(p, [] {
    // As adjust_thread_properites does: every action of the shared table
    // set to SIG_IGN.
    spin_lock_irq(&current->sighand->siglock);
    for (int i = 0; i < _NSIG; i++)
      current->sighand->action[i].sa.sa_handler = SIG_IGN;
    spin_unlock_irq(&current->sighand->siglock);
  });
  // The leader shares the table, so the whole process ignores signals now.
  emu::raise_signal(p, SIGTERM);
  EXPECT_FALSE(signal_pending(p));
  // SIGKILL cannot be ignored.
  emu::raise_signal(p, SIGKILL);
  EXPECT_TRUE(fatal_signal_pending(p));
}

TEST_F(TaskTest, DefaultIgnoredSignalsAreDiscarded) {
  emu::raise_signal(current, SIGCHLD);
  EXPECT_FALSE(signal_pending(current));
  emu::raise_signal(current, SIGWINCH);
  EXPECT_FALSE(signal_pending(current));
}

TEST_F(TaskTest, SignalsOfOneTaskDoNotReachAnother) {
  task_struct *p = emu::create_process("agent");
  emu::raise_signal(p, SIGUSR1);
  EXPECT_TRUE(signal_pending(p));
  EXPECT_FALSE(signal_pending(current));
}

TEST_F(TaskTest, SendSigRejectsBadNumbers) {
  EXPECT_EQ(send_sig(0, current, 0), -EINVAL);
  EXPECT_EQ(send_sig(65, current, 0), -EINVAL);
  EXPECT_EQ(send_sig(64, current, 0), 0);
  EXPECT_TRUE(signal_pending(current));
  flush_signals(current);
}

TEST_F(TaskTest, UnboundThreadHasNoCurrentButMayUseSpinlocks) {
  DEFINE_SPINLOCK(lock);
  bool had_task = true;
  bool atomic_inside = false;
  std::thread th([&] {
    had_task = emu::current_or_null() != nullptr;
    spin_lock(&lock);
    atomic_inside = in_atomic();
    spin_unlock(&lock);
  });
  th.join();
  EXPECT_FALSE(had_task);
  EXPECT_TRUE(atomic_inside);
}

class TaskDeathTest : public TaskTest {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TaskTest::SetUp();
  }
};

TEST_F(TaskDeathTest, CurrentOnAnUnboundThreadIsABug) {
  EXPECT_DEATH(
      {
        std::thread th([] { (void)current->pid; });
        th.join();
      },
      "not bound to a task");
}

TEST_F(TaskDeathTest, SetTaskCommUnderTaskLockIsRecursion) {
  EXPECT_DEATH(
      {
        task_lock(current);
        set_task_comm(current, "x");
      },
      "BUG: spinlock recursion");
}

}  // namespace
