// Proves emu::kill_process: every task of the process, whatever it sleeps
// in and whatever its process ignores, sees SIGKILL as a kill of the whole
// process would deliver it; a task started afterwards begins dying; other
// processes are untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/fixture.h"

#include <emu/task.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>
#include <linux/wait.h>

namespace {

class KillProcessTest : public PlatformTest {};

// A task that waits in `kind` until woken; the result its wait returned.
struct sleeper {
  const char *kind;
  long result = 1;
  std::atomic<bool> asleep{false};
};

TEST_F(KillProcessTest, WakesEveryTaskFromInterruptibleAndKillableSleeps) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  struct semaphore sem;
  sema_init(&sem, 0);
  task_struct *agent = emu::create_process("wyr-agent");
  std::vector<sleeper> sleepers(3);
  sleepers[0].kind = "interruptible";
  sleepers[1].kind = "killable";
  sleepers[2].kind = "down_interruptible";
  std::vector<emu::task_thread> threads;
  for (sleeper &s : sleepers) {
    threads.push_back(emu::start_task(agent, [&s, &wq, &sem] {
      s.asleep = true;
      if (s.kind[0] == 'i')
        s.result = wait_event_interruptible(wq, false);
      else if (s.kind[0] == 'k')
        s.result = wait_event_killable(wq, false);
      else
        s.result = down_interruptible(&sem);
      EXPECT_TRUE(fatal_signal_pending(current)) << s.kind;
    }));
  }
  for (sleeper &s : sleepers)
    while (!s.asleep)
      std::this_thread::yield();
  ASSERT_EQ(emu::kill_process(agent, SIGKILL), 0);
  for (emu::task_thread &t : threads)
    t.join();
  EXPECT_EQ(sleepers[0].result, -ERESTARTSYS);
  EXPECT_EQ(sleepers[1].result, -ERESTARTSYS);
  EXPECT_EQ(sleepers[2].result, -EINTR);
  emu::exit_process(agent);
}

TEST_F(KillProcessTest, IgnoredSignalsDoNotShieldFromSigkill) {
  task_struct *agent = emu::create_process("wyr-agent");
  std::atomic<bool> ready{false};
  DECLARE_WAIT_QUEUE_HEAD(wq);
  long result = 0;
  emu::task_thread t = emu::start_task(agent, [&] {
    // As a donated worker leaves its process: every action SIG_IGN.
    for (int sig = 1; sig <= _NSIG; sig++)
      disallow_signal(sig);
    ready = true;
    result = wait_event_interruptible(wq, false);
  });
  while (!ready)
    std::this_thread::yield();
  EXPECT_EQ(emu::kill_process(agent, SIGTERM), 0);   // ignored: nobody wakes
  EXPECT_EQ(emu::kill_process(agent, SIGKILL), 0);
  t.join();
  EXPECT_EQ(result, -ERESTARTSYS);
  emu::exit_process(agent);
}

TEST_F(KillProcessTest, TasksStartedAfterTheKillAreDyingAndOthersAreSpared) {
  task_struct *agent = emu::create_process("wyr-agent");
  task_struct *other = emu::create_process("app");
  ASSERT_EQ(emu::kill_process(agent, SIGKILL), 0);
  bool late_dying = false, other_dying = true;
  emu::run_in_process(agent, [&] { late_dying = fatal_signal_pending(current); });
  emu::run_in_process(other, [&] { other_dying = signal_pending(current); });
  EXPECT_TRUE(late_dying);
  EXPECT_FALSE(other_dying);
  EXPECT_EQ(emu::kill_process(agent, 0), -EINVAL);
  EXPECT_EQ(emu::kill_process(agent, _NSIG + 1), -EINVAL);
  emu::exit_process(agent);
  emu::exit_process(other);
}

}  // namespace
