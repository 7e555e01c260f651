// Proves that host processes meet the platform as processes of their own:
// one platform process per host process with its name, parented to the
// task of its host parent's main thread (so an owner's forked child is its
// descendant), one task per host thread whose calls run side by side with
// other threads' calls, and a host process that dies is a killed process
// whose waits see SIGKILL and which leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/processes.h"
#include "tests/support/fixture.h"

#include <emu/task.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/wait.h>

namespace {

using namespace std::chrono_literals;

// A forked host process named `name` that waits until its pipe closes; with
// `grandchild`, it first forks one more such process and reports its pid.
class host_child {
 public:
  explicit host_child(const char *name, bool grandchild = false) {
    int hold[2], report[2];
    if (pipe(hold) != 0 || pipe(report) != 0)
      abort();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name);
      close(hold[1]);
      pid_t g = 0;
      if (grandchild) {
        g = fork();
        if (g == 0) {
          // Reported once named, so that the daemon sees it as it is.
          prctl(PR_SET_NAME, "dd");
          pid_t self = getpid();
          if (write(report[1], &self, sizeof(self)) != sizeof(self))
            _exit(1);
          char c;
          while (read(hold[0], &c, 1) > 0) {
          }
          _exit(0);
        }
      } else if (write(report[1], &g, sizeof(g)) != sizeof(g)) {
        _exit(1);
      }
      char c;
      while (read(hold[0], &c, 1) > 0) {
      }
      if (g > 0)
        waitpid(g, nullptr, 0);
      _exit(0);
    }
    close(hold[0]);
    close(report[1]);
    hold_ = hold[1];
    if (read(report[0], &grandchild_, sizeof(grandchild_)) != sizeof(grandchild_))
      grandchild_ = -1;
    close(report[0]);
  }
  ~host_child() {
    order_before_end();
    if (hold_ >= 0)
      close(hold_);
    reap();
  }
  void kill9() {
    order_before_end();
    ::kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }
  pid_t grandchild() const { return grandchild_; }

 private:
  // The process's end reaches the daemon through the host kernel, which
  // ThreadSanitizer cannot see: one pass through the registry's lock orders
  // this thread's reads of the process's records before their release.
  static void order_before_end() { (void)zlvd::host_pid_of(nullptr); }
  void reap() {
    if (pid_ > 0 && !reaped_)
      waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  pid_t pid_ = -1, grandchild_ = 0;
  int hold_ = -1;
  bool reaped_ = false;
};

class HostProcessesTest : public PlatformTest {
 protected:
  void TearDown() override {
    zlvd::processes_stop();
    PlatformTest::TearDown();
  }
};

// The platform task that runs host thread (pid, tid)'s calls.
task_struct *task_of(pid_t pid, pid_t tid) {
  task_struct *t = nullptr;
  EXPECT_EQ(zlvd::run_in_host_thread(pid, tid, [&t] { t = current; }), 0);
  return t;
}

TEST_F(HostProcessesTest, AProcessHasItsHostNameAndItsForkedChildDescendsFromIt) {
  host_child agent("wyr-agent", true);
  ASSERT_GT(agent.grandchild(), 0);
  task_struct *p = zlvd::host_process(agent.pid());
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->comm, "wyr-agent");
  EXPECT_EQ(zlvd::host_process(agent.pid()), p);   // once per host process
  EXPECT_EQ(zlvd::host_pid_of(p), agent.pid());
  // The test process is unknown to it: the agent hangs below the host's stand-in.
  ASSERT_NE(p->parent, nullptr);
  EXPECT_STREQ(p->parent->comm, "host");

  task_struct *main_task = task_of(agent.pid(), 0);
  ASSERT_NE(main_task, nullptr);
  EXPECT_EQ(main_task->group_leader, p);
  EXPECT_STREQ(main_task->comm, "wyr-agent");
  EXPECT_EQ(task_of(agent.pid(), agent.pid()), main_task);

  // The open policy's walk from the child's task reaches the agent's task.
  task_struct *child = zlvd::host_process(agent.grandchild());
  ASSERT_NE(child, nullptr);
  EXPECT_STREQ(child->comm, "dd");
  EXPECT_EQ(child->parent, main_task);
  task_struct *child_task = task_of(agent.grandchild(), 0);
  ASSERT_NE(child_task, nullptr);
  EXPECT_EQ(child_task->parent, main_task);
}

TEST_F(HostProcessesTest, NoProcessOrThreadGivesNothing) {
  EXPECT_EQ(zlvd::host_process(0), nullptr);
  EXPECT_EQ(zlvd::host_process(-5), nullptr);
  host_child gone("gone");
  pid_t pid = gone.pid();
  gone.kill9();
  EXPECT_EQ(zlvd::host_process(pid), nullptr);
  bool ran = false;
  EXPECT_EQ(zlvd::run_in_host_thread(pid, 0, [&ran] { ran = true; }), -ESRCH);
  // A live process, a thread id that is not one of its threads.
  host_child live("live");
  EXPECT_EQ(zlvd::run_in_host_thread(live.pid(), getpid(), [&ran] { ran = true; }), -ESRCH);
  EXPECT_FALSE(ran);
  EXPECT_EQ(zlvd::host_thread_group(getpid()), getpid());
  EXPECT_EQ(zlvd::host_thread_group(pid), -1);
}

TEST_F(HostProcessesTest, EachHostThreadIsATaskAndTheirCallsRunSideBySide) {
  // This test process is a host process too: two of its threads call at once.
  std::atomic<bool> first_in{false}, second_done{false};
  task_struct *first = nullptr, *second = nullptr;
  pid_t first_tid = 0;
  std::thread a([&] {
    pthread_setname_np(pthread_self(), "wyr-worker");
    first_tid = gettid();
    EXPECT_EQ(zlvd::run_in_host_thread(getpid(), gettid(), [&] {
      first = current;
      first_in = true;
      // Blocks its own host thread until the other thread's call has run.
      while (!second_done)
        std::this_thread::sleep_for(1ms);
    }), 0);
  });
  while (!first_in)
    std::this_thread::yield();
  std::thread b([&] {
    EXPECT_EQ(zlvd::run_in_host_thread(getpid(), gettid(), [&] { second = current; }), 0);
    second_done = true;
  });
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->tgid, second->tgid);
  EXPECT_STREQ(first->comm, "wyr-worker");
  pid_t first_pid = first->pid;
  // The threads ended: their tasks end with them (the watch looks every second).
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (emu::find_task(first_pid) != nullptr && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(emu::find_task(first_pid), nullptr);
  EXPECT_EQ(zlvd::run_in_host_thread(getpid(), first_tid, [] {}), -ESRCH);
}

TEST_F(HostProcessesTest, AKilledHostProcessIsAKilledProcess) {
  host_child agent("wyr-agent");
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> waiting{false};
  long interruptible = 0, killable = 0;
  bool fatal = false;
  pid_t leader_pid = zlvd::host_process(agent.pid())->pid;
  // Two calls of the agent wait in the driver, each in its own thread's task.
  std::thread call([&] {
    EXPECT_EQ(zlvd::run_in_host_thread(agent.pid(), 0, [&] {
      waiting = true;
      interruptible = wait_event_interruptible(wq, false);
      killable = wait_event_killable(wq, false);   // already dying: returns at once
      fatal = fatal_signal_pending(current);
    }), 0);
  });
  while (!waiting)
    std::this_thread::yield();
  agent.kill9();
  call.join();
  EXPECT_EQ(interruptible, -ERESTARTSYS);
  EXPECT_EQ(killable, -ERESTARTSYS);
  EXPECT_TRUE(fatal);
  // The platform process goes with it.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (emu::find_task(leader_pid) != nullptr && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(emu::find_task(leader_pid), nullptr);
  EXPECT_EQ(zlvd::host_process(agent.pid()), nullptr);
}

TEST_F(HostProcessesTest, StopEndsProcessesWithCallsInProgress) {
  host_child agent("wyr-agent");
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<bool> waiting{false};
  long result = 0;
  std::thread call([&] {
    zlvd::run_in_host_thread(agent.pid(), 0, [&] {
      waiting = true;
      result = wait_event_killable(wq, false);
    });
  });
  while (!waiting)
    std::this_thread::yield();
  zlvd::processes_stop();
  call.join();
  EXPECT_EQ(result, -ERESTARTSYS);
  // After a stop the registry serves again.
  EXPECT_NE(zlvd::host_process(agent.pid()), nullptr);
}

}  // namespace
