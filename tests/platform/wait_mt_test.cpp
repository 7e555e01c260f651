// Proves the results of the wait_event* family and of completions as 4.18
// gives them (timeout, time left, -ERESTARTSYS, already-true cases), which
// sleepers each wake-up reaches, and that no wake-up is lost when waiters
// and wakers race on real threads (also run under ThreadSanitizer).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <ostream>
#include <chrono>
#include <thread>
#include <vector>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/irq.h>
#include <emu/task.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>

// Named in the host's symbol table, so a hung-task report can name them.
struct completion wait_test_never_done;
struct semaphore wait_test_closed_gate;
struct mutex wait_test_held_mutex;

namespace {

class WaitTest : public PlatformTest {};

// Waits (host time) until t sleeps in a state of `mask`.
void wait_until_sleeping(task_struct *t, long mask = TASK_NORMAL) {
  zlvtest::await([t, mask] { return (emu_get_task_state(t) & mask) != 0; },
                 "task " + std::to_string(t->pid) + " to sleep");
}

// Runs fn on a new task of a fresh process; the returned thread's task can
// be signalled.
emu::task_thread spawn(std::function<void()> fn) {
  return emu::start_task(emu::create_process("waiter"), std::move(fn));
}

// --- wait_event_interruptible_timeout ---

TEST_F(WaitTest, InterruptibleTimeoutReturnsZeroWhenTimeRunsOut) {
  emu::set_time_scale(20);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  unsigned long start = jiffies;
  long ret = wait_event_interruptible_timeout(wq, false, 200);
  EXPECT_EQ(ret, 0);
  EXPECT_TRUE(time_after_eq(jiffies, start + 200));
}

TEST_F(WaitTest, InterruptibleTimeoutAlreadyTrueReturnsFullTimeout) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, true, 5000), 5000);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, true, 0), 1);
  EXPECT_EQ(wait_event_timeout(wq, true, 5000), 5000);
  EXPECT_EQ(wait_event_timeout(wq, true, 0), 1);
  EXPECT_EQ(wait_event_interruptible(wq, true), 0);
  EXPECT_EQ(wait_event_killable(wq, true), 0);
  wait_event(wq, true);
}

TEST_F(WaitTest, ZeroTimeoutWithConditionFalseReturnsZero) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, false, 0), 0);
  EXPECT_EQ(wait_event_timeout(wq, false, 0), 0);
}

TEST_F(WaitTest, ConditionTrueAsTimeoutPassesReturnsOne) {
  // Nobody wakes the waiter: the condition is tested once more when the
  // timeout has passed, and by then it holds.
  emu::set_time_scale(20);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  unsigned long deadline = jiffies + 100;
  EXPECT_EQ(wait_event_interruptible_timeout(wq, time_after_eq(jiffies, deadline), 100), 1);
  deadline = jiffies + 100;
  EXPECT_EQ(wait_event_timeout(wq, time_after_eq(jiffies, deadline), 100), 1);
}

TEST_F(WaitTest, InterruptibleTimeoutReturnsTimeLeftWhenWoken) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> ready{false};
  long ret = -1;
  emu::task_thread t = spawn([&] { ret = wait_event_interruptible_timeout(wq, ready.load(), 30000); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  ready = true;
  wake_up_interruptible(&wq);
  t.join();
  EXPECT_GE(ret, 1);
  EXPECT_LE(ret, 30000);   // 30000 when woken within the same jiffy
}

TEST_F(WaitTest, InterruptibleTimeoutEndsOnSignal) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  long ret = 0;
  emu::task_thread t = spawn([&] { ret = wait_event_interruptible_timeout(wq, false, 30000); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  t.join();
  EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST_F(WaitTest, PendingSignalEndsWaitAtOnce) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  emu::raise_signal(current, SIGUSR1);
  EXPECT_EQ(wait_event_interruptible_timeout(wq, false, 30000), -ERESTARTSYS);
  EXPECT_EQ(wait_event_interruptible(wq, false), -ERESTARTSYS);
  // A true condition wins over the signal.
  EXPECT_EQ(wait_event_interruptible_timeout(wq, true, 7), 7);
  EXPECT_FALSE(waitqueue_active(&wq));
  flush_signals(current);
}

TEST_F(WaitTest, IgnoredSignalDoesNotEndTheWait) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  emu::set_time_scale(20);
  task_struct *p = emu::create_process("wyr");
  spin_lock_irq(&p->sighand->siglock);
  p->sighand->action[SIGUSR1 - 1].sa.sa_handler = SIG_IGN;
  spin_unlock_irq(&p->sighand->siglock);
  long ret = -1;
  emu::task_thread t = emu::start_task(p, [&] { ret = wait_event_interruptible_timeout(wq, false, 200); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  t.join();
  EXPECT_EQ(ret, 0);
}

// --- other forms ---

TEST_F(WaitTest, InterruptibleEndsOnSignal) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  int ret = 0;
  emu::task_thread t = spawn([&] { ret = wait_event_interruptible(wq, false); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGINT);
  t.join();
  EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST_F(WaitTest, KillableEndsOnlyOnSigkill) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> done{false};
  int ret = 0;
  emu::task_thread t = spawn([&] {
    ret = wait_event_killable(wq, false);
    done = true;
  });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  emu::raise_signal(t.task(), SIGKILL);
  t.join();
  EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST_F(WaitTest, UninterruptibleIgnoresSignals) {
  emu::set_time_scale(20);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  long ret = -1;
  std::atomic<bool> raised{false};
  // It sleeps again until the signal is in, so that a loaded machine cannot
  // let the whole 10 ms wait pass unseen; the wait after the signal must
  // still run to its timeout.
  emu::task_thread t = spawn([&] {
    do {
      ret = wait_event_timeout(wq, false, 200);
    } while (!raised.load() && ret == 0);
    if (ret == 0)
      ret = wait_event_timeout(wq, false, 200);
  });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGKILL);
  raised = true;
  t.join();
  EXPECT_EQ(ret, 0);
}

TEST_F(WaitTest, WakeUpInterruptibleLeavesUninterruptibleSleepers) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> ready{false};
  std::atomic<int> tests{0};
  std::atomic<bool> done{false};
  long ret = -1;
  emu::task_thread t = spawn([&] {
    ret = wait_event_timeout(wq, (tests++, ready.load()), 60000);
    done = true;
  });
  // After its first test the waiter only tests again when woken.
  while (tests.load() < 2)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  ready = true;
  wake_up_interruptible(&wq);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(tests.load(), 2);
  wake_up(&wq);
  t.join();
  EXPECT_GE(ret, 1);
  EXPECT_EQ(tests.load(), 3);
}

TEST_F(WaitTest, WakeUpWakesEveryNonExclusiveWaiter) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> ready{false};
  std::atomic<int> woke{0};
  std::vector<emu::task_thread> ts;
  for (int i = 0; i < 4; i++)
    ts.push_back(spawn([&] {
      wait_event(wq, ready.load());
      woke++;
    }));
  for (auto &t : ts)
    wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  ready = true;
  wake_up(&wq);
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_FALSE(waitqueue_active(&wq));
}

TEST_F(WaitTest, WakeUpFromInterruptContext) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> ready{false};
  long ret = -1;
  emu::task_thread t = spawn([&] { ret = wait_event_interruptible_timeout(wq, ready.load(), 30000); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::irq_after(1000, [&] {
    ready = true;
    wake_up(&wq);
  });
  t.join();
  EXPECT_GE(ret, 1);
}

TEST_F(WaitTest, ConditionIsRetestedAfterEachWakeUp) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<int> value{0};
  std::atomic<int> tests{0};
  emu::task_thread t = spawn([&] {
    wait_event(wq, (tests++, value.load() >= 3));
  });
  for (int i = 1; i <= 3; i++) {
    wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
    value = i;
    wake_up(&wq);
  }
  t.join();
  EXPECT_GE(tests.load(), 4);   // the first test, then one per wake-up
}

TEST_F(WaitTest, ScheduleTimeoutInterruptibleReturnsTimeLeftOnSignal) {
  long left = -1;
  emu::task_thread t = spawn([&] { left = schedule_timeout_interruptible(60000); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  t.join();
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 60000);
}

TEST_F(WaitTest, MsleepInterruptibleEndsOnSignal) {
  unsigned long left = 0;
  emu::task_thread t = spawn([&] { left = msleep_interruptible(60000); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  t.join();
  EXPECT_GT(left, 0u);
}

TEST_F(WaitTest, WakeUpProcessEndsSchedule) {
  emu::task_thread t = spawn([&] {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(wake_up_process(t.task()), 1);
  t.join();
  EXPECT_EQ(emu_get_task_state(t.task()), TASK_RUNNING);
}

// nvcsw counts the sleeps that really gave up the CPU: one that blocks
// counts once, however long it lasts; a schedule()
// whose wake-up came before it (the state already running) counts none.
TEST_F(WaitTest, OnlySleepsThatBlockCountAsSwitches) {
  std::atomic<bool> woken_early{false};
  emu::task_thread t = spawn([&] {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();  // until woken below, far past any spin
    unsigned long before = current->nvcsw.load();
    set_current_state(TASK_UNINTERRUPTIBLE);
    wake_up_process(current);
    schedule();  // already running: returns at once
    woken_early = current->nvcsw.load() == before;
  });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  zlvtest::await([&] { return t.task()->nvcsw.load() == 1; }, "the sleeper to block");
  EXPECT_EQ(wake_up_process(t.task()), 1);
  t.join();
  EXPECT_TRUE(woken_early.load());
  EXPECT_EQ(t.task()->nvcsw.load(), 1u);
}

TEST_F(WaitTest, ClockSpeedUpShortensARunningSleep) {
  auto start = std::chrono::steady_clock::now();
  emu::task_thread t = spawn([] { msleep(60000); });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  emu::set_time_scale(10000);   // 60 s become 6 ms
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// --- completions ---

TEST_F(WaitTest, CompletionTimeoutReturnsZero) {
  emu::set_time_scale(20);
  struct completion done;
  init_completion(&done);
  unsigned long start = jiffies;
  EXPECT_EQ(wait_for_completion_timeout(&done, 100), 0u);
  EXPECT_TRUE(time_after_eq(jiffies, start + 100));
}

TEST_F(WaitTest, CompletionAlreadyDoneReturnsFullTimeout) {
  struct completion done;
  init_completion(&done);
  complete(&done);
  EXPECT_EQ(wait_for_completion_timeout(&done, 30000), 30000u);
  complete(&done);
  EXPECT_EQ(wait_for_completion_timeout(&done, 0), 1u);   // done, no time given
  EXPECT_EQ(wait_for_completion_timeout(&done, 0), 0u);   // nothing left
}

TEST_F(WaitTest, CompletionTimeoutReturnsTimeLeftWhenCompleted) {
  struct completion done;
  init_completion(&done);
  unsigned long ret = 0;
  emu::task_thread t = spawn([&] { ret = wait_for_completion_timeout(&done, 30000); });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  complete(&done);
  t.join();
  EXPECT_GE(ret, 1u);
  EXPECT_LE(ret, 30000u);
  EXPECT_FALSE(completion_done(&done));   // the wait consumed it
}

TEST_F(WaitTest, CompletionTimeoutIsUninterruptible) {
  emu::set_time_scale(20);
  struct completion done;
  init_completion(&done);
  unsigned long ret = 1;
  emu::task_thread t = spawn([&] { ret = wait_for_completion_timeout(&done, 200); });
  wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGKILL);
  t.join();
  EXPECT_EQ(ret, 0u);
}

TEST_F(WaitTest, CompletionInterruptibleEndsOnSignal) {
  struct completion done;
  init_completion(&done);
  int ret = 0;
  emu::task_thread t = spawn([&] { ret = wait_for_completion_interruptible(&done); });
  wait_until_sleeping(t.task(), TASK_INTERRUPTIBLE);
  emu::raise_signal(t.task(), SIGUSR1);
  t.join();
  EXPECT_EQ(ret, -ERESTARTSYS);
  EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, 0), 0);
}

// Each waiting form of a completion: a complete() while it sleeps ends the
// wait with the form's success result and uses the completion up; the
// killable forms end early only on SIGKILL, the interruptible ones on any
// signal.
struct completion_wait_case {
  const char *name;
  long (*wait)(struct completion *);
  bool timed;          // success is the time left (>= 1), else exactly 0
  bool any_signal;     // SIGUSR1 ends it too
};
void PrintTo(const completion_wait_case &c, std::ostream *os) { *os << c.name; }

class CompletionWaitTest : public WaitTest, public ::testing::WithParamInterface<completion_wait_case> {};

TEST_P(CompletionWaitTest, CompleteEndsTheWaitWithSuccess) {
  struct completion done;
  init_completion(&done);
  long ret = -1;
  emu::task_thread t = spawn([&] { ret = GetParam().wait(&done); });
  wait_until_sleeping(t.task());
  complete(&done);
  zlvtest::join(t, "the waiter to see the completion");
  if (GetParam().timed) {
    EXPECT_GE(ret, 1);
    EXPECT_LE(ret, 60000);
  } else {
    EXPECT_EQ(ret, 0);
  }
  EXPECT_FALSE(try_wait_for_completion(&done)) << "the wait used the completion up";
}

TEST_P(CompletionWaitTest, SignalsEndItAsTheFormSays) {
  struct completion done;
  init_completion(&done);
  std::atomic<bool> ended{false};
  long ret = 0;
  emu::task_thread t = spawn([&] {
    ret = GetParam().wait(&done);
    ended = true;
  });
  wait_until_sleeping(t.task());
  emu::raise_signal(t.task(), SIGUSR1);
  if (!GetParam().any_signal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended.load()) << "a killable wait ended on SIGUSR1";
    emu::raise_signal(t.task(), SIGKILL);
  }
  zlvtest::join(t, "the waiter to see the signal");
  EXPECT_EQ(ret, -ERESTARTSYS);
  EXPECT_FALSE(try_wait_for_completion(&done));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CompletionWaitTest,
    ::testing::Values(
        completion_wait_case{"interruptible", [](struct completion *c) -> long {
                               return wait_for_completion_interruptible(c);
                             }, false, true},
        completion_wait_case{"interruptible_timeout", [](struct completion *c) -> long {
                               return wait_for_completion_interruptible_timeout(c, 60000);
                             }, true, true},
        completion_wait_case{"killable", [](struct completion *c) -> long {
                               return wait_for_completion_killable(c);
                             }, false, false},
        completion_wait_case{"killable_timeout", [](struct completion *c) -> long {
                               return wait_for_completion_killable_timeout(c, 60000);
                             }, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The watchdogs: a wait that never ends fails within its limit, naming
// what it waited for, instead of running into ctest's time-out.
TEST_F(WaitTest, AwaitFailsNamingWhatItWaitedFor) {
  EXPECT_NONFATAL_FAILURE(zlvtest::await([] { return false; }, "a wake-up that never comes", 0.01),
                          "waiting for a wake-up that never comes");
  EXPECT_TRUE(zlvtest::await([] { return true; }, "nothing", 0.01));
}

class WatchdogDeathTest : public WaitTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WaitTest::SetUp();
  }
};

TEST_F(WatchdogDeathTest, AHungJoinEndsTheTestSayingWhat) {
  EXPECT_EXIT(
      {
        struct completion never;
        init_completion(&never);
        emu::task_thread t = spawn([&] { wait_for_completion(&never); });
        zlvtest::join(t, "the waiter that nobody completes", 0.05);
      },
      ::testing::ExitedWithCode(3),
      "watchdog: WatchdogDeathTest.AHungJoinEndsTheTestSayingWhat: still waiting for the waiter that nobody "
      "completes after");
}

// A task asleep past the hung-task timeout is reported as the kernel does,
// then with what it waits on and where, and the test's watchdog ends the
// test at once with that report.
struct hung_wait_case {
  const char *name;
  void (*prepare)();   // on the test's task
  void (*wait)();      // on the task that hangs
  const char *report;  // what the report must hold after the kernel's line
};

class HungTaskDeathTest : public WatchdogDeathTest, public testing::WithParamInterface<hung_wait_case> {};

TEST_P(HungTaskDeathTest, TheReportNamesWhatTheTaskWaitsOnAndEndsTheTest) {
  EXPECT_EXIT(
      {
        emu::set_hung_task_timeout(1);
        GetParam().prepare();
        emu::task_thread t = spawn(GetParam().wait);
        zlvtest::join(t, "the hung waiter", 30);
      },
      ::testing::ExitedWithCode(3),
      // Either watchdog (the join's or the test-wide one) may be first.
      std::string("still waiting for [a-z ]+; a task hung:\n"
                  "INFO: task waiter:[0-9]+ blocked for more than 1 seconds\\.\n") +
          GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, HungTaskDeathTest,
    testing::Values(
        hung_wait_case{"completion", [] { init_completion(&wait_test_never_done); },
                       [] { wait_for_completion(&wait_test_never_done); },
                       "      waiting on completion wait_test_never_done\\+0x0/0x[0-9a-f]+\n"
                       "Call Trace:\n.*wait_for_completion\\+"},
        hung_wait_case{"semaphore", [] { sema_init(&wait_test_closed_gate, 0); },
                       [] { down(&wait_test_closed_gate); },
                       "      waiting on semaphore wait_test_closed_gate\\+0x0/.*\nCall Trace:\n.*down\\+"},
        hung_wait_case{"mutex",
                       [] {
                         mutex_init(&wait_test_held_mutex);
                         mutex_lock(&wait_test_held_mutex);
                       },
                       [] { mutex_lock(&wait_test_held_mutex); },
                       "      waiting on mutex wait_test_held_mutex\\+0x0/.*\nCall Trace:\n.*mutex_lock\\+"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WaitTest, CompleteWakesOneWaiterAndCompleteAllTheRest) {
  struct completion done;
  init_completion(&done);
  std::atomic<int> woke{0};
  std::vector<emu::task_thread> ts;
  for (int i = 0; i < 3; i++)
    ts.push_back(spawn([&] {
      wait_for_completion(&done);
      woke++;
    }));
  for (auto &t : ts)
    wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  complete(&done);
  while (woke.load() < 1)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 1);
  complete_all(&done);
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(woke.load(), 3);
  // complete_all keeps every later wait succeeding until reinit.
  EXPECT_TRUE(completion_done(&done));
  wait_for_completion(&done);
  EXPECT_TRUE(try_wait_for_completion(&done));
  reinit_completion(&done);
  EXPECT_FALSE(completion_done(&done));
}

TEST_F(WaitTest, CompleteFromDelayedInterrupt) {
  struct completion done;
  init_completion(&done);
  emu::irq_after(2000, [&] { complete(&done); });
  EXPECT_GE(wait_for_completion_timeout(&done, 30000), 1u);
}

// --- races ---

struct race_case {
  const char *name;
  int waiters;
  int rounds;
};

void PrintTo(const race_case &c, std::ostream *os) { *os << c.name; }

class WaitRace : public WaitTest, public ::testing::WithParamInterface<race_case> {};

// Every waiter waits for each round number in turn; the waker advances the
// round and wakes them. A lost wake-up hangs the test.
TEST_P(WaitRace, NoWakeUpIsLost) {
  const race_case &c = GetParam();
  DECLARE_WAIT_QUEUE_HEAD(wq);
  DECLARE_WAIT_QUEUE_HEAD(ack_wq);
  std::atomic<int> round{0};
  std::atomic<int> acks{0};
  std::vector<emu::task_thread> ts;
  task_struct *p = emu::create_process("race");
  for (int i = 0; i < c.waiters; i++)
    ts.push_back(emu::start_task(p, [&] {
      for (int r = 1; r <= c.rounds; r++) {
        wait_event(wq, round.load() >= r);
        acks++;
        wake_up(&ack_wq);
      }
    }));
  emu::task_thread waker = emu::start_task(p, [&] {
    for (int r = 1; r <= c.rounds; r++) {
      round = r;
      wake_up(&wq);
      wait_event(ack_wq, acks.load() >= r * c.waiters);
    }
  });
  waker.join();
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(acks.load(), c.waiters * c.rounds);
}

// Producers complete from tasks and from the interrupt thread; one consumer
// must see exactly as many completions as were made.
TEST_P(WaitRace, CompletionsAreCounted) {
  const race_case &c = GetParam();
  struct completion done;
  init_completion(&done);
  task_struct *p = emu::create_process("race");
  std::vector<emu::task_thread> ts;
  for (int i = 0; i < c.waiters; i++)
    ts.push_back(emu::start_task(p, [&, i] {
      for (int r = 0; r < c.rounds; r++) {
        if ((r + i) % 2)
          complete(&done);
        else
          emu::irq_after((unsigned long)(r % 7), [&] { complete(&done); });
      }
    }));
  int got = 0;
  emu::task_thread consumer = emu::start_task(p, [&] {
    for (int k = 0; k < c.waiters * c.rounds; k++) {
      wait_for_completion(&done);
      got++;
    }
  });
  consumer.join();
  for (auto &t : ts)
    t.join();
  emu::irq_drain();
  EXPECT_EQ(got, c.waiters * c.rounds);
  EXPECT_FALSE(try_wait_for_completion(&done));
}

INSTANTIATE_TEST_SUITE_P(Threads, WaitRace,
                         ::testing::Values(race_case{"one", 1, 2000}, race_case{"four", 4, 500},
                                           race_case{"sixteen", 16, 100}),
                         [](const ::testing::TestParamInfo<race_case> &i) { return std::string(i.param.name); });

// --- hand-offs between two tasks ---
//
// A sleeper watches its state for a moment before it blocks, so a wake-up
// may land while it spins or after it blocked. Two tasks pass a turn back
// and forth through each sleeping primitive, sometimes at once (the other
// side still spinning) and sometimes after a host pause (the other side
// blocked): every turn is seen exactly once, in order, by the right side.

enum class handoff_form { completion, completion_timeout, semaphore, wait_event, wait_event_timeout,
                          wait_event_interruptible };

struct handoff_case {
  const char *name;
  handoff_form form;
};

void PrintTo(const handoff_case &c, std::ostream *os) { *os << c.name; }

class HandoffTest : public WaitTest, public ::testing::WithParamInterface<handoff_case> {};

// One direction of the passing: the waiting side's wait, the other's
// release.
struct handoff_channel {
  handoff_form form;
  struct completion done;
  struct semaphore sem;
  wait_queue_head_t wq;
  std::atomic<int> posted{0};
  int taken = 0;  // the waiting side's own count

  explicit handoff_channel(handoff_form f) : form(f) {
    init_completion(&done);
    sema_init(&sem, 0);
    init_waitqueue_head(&wq);
  }
  // Takes the next post; false when a wait reported something else.
  bool take() {
    bool ok = true;
    switch (form) {
      case handoff_form::completion:
        wait_for_completion(&done);
        break;
      case handoff_form::completion_timeout:
        ok = wait_for_completion_timeout(&done, 600000) >= 1;
        break;
      case handoff_form::semaphore:
        down(&sem);
        break;
      case handoff_form::wait_event:
        wait_event(wq, posted.load() > taken);
        break;
      case handoff_form::wait_event_timeout:
        ok = wait_event_timeout(wq, posted.load() > taken, 600000) >= 1;
        break;
      case handoff_form::wait_event_interruptible:
        ok = wait_event_interruptible(wq, posted.load() > taken) == 0;
        break;
    }
    taken++;
    return ok;
  }
  void post() {
    posted++;
    switch (form) {
      case handoff_form::completion:
      case handoff_form::completion_timeout:
        complete(&done);
        break;
      case handoff_form::semaphore:
        up(&sem);
        break;
      default:
        wake_up(&wq);
        break;
    }
  }
};

TEST_P(HandoffTest, EveryTurnIsSeenOnceInOrder) {
  const handoff_form form = GetParam().form;
  constexpr int kTurns = 3000;
  handoff_channel to_b(form), to_a(form);
  std::atomic<int> turn{0};
  std::atomic<int> wrong{0};
  auto pause = [](int t) {
    if (t % 5 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200 + t % 300));
  };
  task_struct *p = emu::create_process("handoff");
  emu::task_thread b = emu::start_task(p, [&] {
    for (int t = 1; t <= kTurns; t++) {
      if (!to_b.take())
        wrong++;
      if (turn.load() != 2 * t - 1)
        wrong++;
      turn = 2 * t;
      pause(t);
      to_a.post();
    }
  });
  emu::task_thread a = emu::start_task(p, [&] {
    for (int t = 1; t <= kTurns; t++) {
      if (turn.load() != 2 * t - 2)
        wrong++;
      turn = 2 * t - 1;
      pause(t + 2);
      to_b.post();
      if (!to_a.take())
        wrong++;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(turn.load(), 2 * kTurns);
  EXPECT_EQ(to_a.taken, kTurns);
  EXPECT_EQ(to_b.taken, kTurns);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HandoffTest,
    ::testing::Values(handoff_case{"completion", handoff_form::completion},
                      handoff_case{"completion_timeout", handoff_form::completion_timeout},
                      handoff_case{"semaphore", handoff_form::semaphore},
                      handoff_case{"wait_event", handoff_form::wait_event},
                      handoff_case{"wait_event_timeout", handoff_form::wait_event_timeout},
                      handoff_case{"wait_event_interruptible", handoff_form::wait_event_interruptible}),
    [](const ::testing::TestParamInfo<handoff_case> &i) { return std::string(i.param.name); });

// Far more sleepers than may watch their state at once: those that find no
// room block, and one complete_all still ends every wait; a signal ends
// an interruptible sleep whether it arrives during the watch or after.
TEST_F(WaitTest, ManySleepersAllWakeAndSignalsEndWatchingSleeps) {
  const int n = 3 * (int)std::max(2u, std::thread::hardware_concurrency());
  struct completion done;
  init_completion(&done);
  std::atomic<int> woken{0};
  std::vector<emu::task_thread> ts;
  task_struct *p = emu::create_process("crowd");
  for (int i = 0; i < n; i++)
    ts.push_back(emu::start_task(p, [&] {
      wait_for_completion(&done);
      woken++;
    }));
  for (auto &t : ts)
    wait_until_sleeping(t.task(), TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(woken.load(), 0);
  complete_all(&done);
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(woken.load(), n);

  DECLARE_WAIT_QUEUE_HEAD(wq);
  for (int delay_us : {0, 5, 20, 100, 2000}) {
    std::atomic<bool> started{false};
    long ret = 1;
    emu::task_thread t = spawn([&] {
      started = true;
      ret = wait_event_interruptible(wq, false);
    });
    zlvtest::await([&] { return started.load(); }, "the sleeper to start");
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    emu::raise_signal(t.task(), SIGUSR1);
    t.join();
    EXPECT_EQ(ret, -ERESTARTSYS) << "signal after " << delay_us << " us";
  }
}

}  // namespace
