// The take-down of host objects: newest first, each once, with limits and
// aborts; temporary directories gone on every way out (a signal and a
// SIGKILL included), never crossing a symbolic link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/subprocess.h"
#include "host/takedown.h"
#include "tests/support/processes.h"
#include "tests/support/watchdog.h"

namespace {

namespace td = zlvhost::takedown;

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Whatever a test left registered is not for the next one.
class TakedownTest : public ::testing::Test {
protected:
  void TearDown() override {
    td::run_all();
    EXPECT_EQ(td::count(), 0u);
  }
};

TEST_F(TakedownTest, StepsRunNewestFirstAndOnce) {
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(n);
    };
  };
  uint64_t a = td::add("one", note(1));
  td::add("two", note(2));
  uint64_t c = td::add("three", note(3));
  td::add("four", note(4));
  td::forget(c);  // its owner took it down by other means
  EXPECT_TRUE(td::run(a));
  EXPECT_TRUE(td::run(a));  // run already: not again
  td::run_all();
  EXPECT_EQ(order, (std::vector<int>{1, 4, 2}));
  EXPECT_EQ(td::count(), 0u);
}

TEST_F(TakedownTest, HostObjectRunsOnceWhenTakenDownOrDestroyed) {
  int runs = 0;
  {
    zlvhost::host_object o("counted", [&] { runs++; });
    EXPECT_TRUE(o.armed());
    EXPECT_TRUE(o.take_down());
    EXPECT_FALSE(o.armed());
  }
  EXPECT_EQ(runs, 1);
  {
    zlvhost::host_object o("on destruction", [&] { runs++; });
    zlvhost::host_object moved = std::move(o);
  }
  EXPECT_EQ(runs, 2);
  {
    zlvhost::host_object o("released", [&] { runs++; });
    o.release();
  }
  EXPECT_EQ(runs, 2);
}

// A step stuck until its abort: the abort comes at the limit and the step
// ends; the steps before it in the registry still run afterwards.
TEST_F(TakedownTest, AStuckStepIsAbortedAtItsLimitAndTheRestGoOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool aborted = false, older_ran = false;
  td::add("older", [&] { older_ran = true; });
  td::add(
      "stuck until aborted",
      [&] {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return aborted; });
      },
      0.2,
      [&] {
        std::lock_guard<std::mutex> g(mu);
        aborted = true;
        cv.notify_all();
      });
  zlvtest::watchdog limit("the take-down of a stuck step", 30);
  td::run_all();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(older_ran);
}

// A step that ignores its abort is left behind: run says so, and the
// take-down does not wait for it forever.
TEST_F(TakedownTest, AStepThatIgnoresItsAbortIsLeftBehind) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> aborts{0};
  uint64_t id = td::add(
      "deaf", [release] {
        while (!release->load())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      0.1, [&] { aborts++; });
  zlvtest::watchdog limit("a step left behind", 60);
  EXPECT_FALSE(td::run(id));
  EXPECT_EQ(aborts.load(), 1);
  release->store(true);  // lets the left thread end before the process does
}

// The owner's run and a concurrent take-down of everything: each step runs
// exactly once, whoever gets it, and an owner's run returns only once its
// step has ended (the owner frees what the step uses).
TEST_F(TakedownTest, OwnersAndATakeDownRacingRunEachStepOnce) {
  constexpr int kSteps = 64;
  std::vector<std::atomic<int>> runs(kSteps), ended(kSteps);
  std::vector<uint64_t> ids;
  for (int i = 0; i < kSteps; i++)
    ids.push_back(td::add("step " + std::to_string(i), [&runs, &ended, i] {
      runs[i]++;
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
      ended[i]++;
    }));
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; t++)
    owners.emplace_back([&, t] {
      for (int i = t; i < kSteps; i += 4) {
        td::run(ids[(size_t)i]);
        EXPECT_EQ(ended[i].load(), 1) << "step " << i << " still running when its owner's run returned";
      }
    });
  std::thread all([] { td::run_all(); });
  zlvtest::join_all(owners, "the owners' take-downs");
  zlvtest::join(all, "the take-down of everything");
  for (int i = 0; i < kSteps; i++)
    EXPECT_EQ(runs[i].load(), 1) << "step " << i;
}

// An owner that takes its object down by other means forgets the step;
// if a signal's take-down is running that step just then, the owner is
// about to free what the step reaches: forget returns only once it ended.
TEST_F(TakedownTest, ForgetWaitsForTheTakeDownRunningTheStep) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  std::atomic<bool> ended{false};
  uint64_t id = td::add("held step", [&] {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    ended = true;
  });
  std::thread all([] { td::run_all(); });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return entered; }));
  }
  std::atomic<bool> forgotten{false};
  std::thread owner([&] {
    td::forget(id);
    forgotten = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(forgotten.load()) << "forget returned while the step was still running";
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
  }
  cv.notify_all();
  zlvtest::join(owner, "the owner's forget");
  EXPECT_TRUE(ended.load());
  zlvtest::join(all, "the take-down of everything");
}

// A step may forget itself from inside its own take-down.
TEST_F(TakedownTest, AStepForgettingItselfDoesNotWaitForItself) {
  uint64_t id = 0;
  std::atomic<bool> ran{false};
  id = td::add("self-forgetting step", [&] {
    td::forget(id);
    ran = true;
  });
  std::thread all([] { td::run_all(); });
  zlvtest::join(all, "the take-down of everything");
  EXPECT_TRUE(ran.load());
}

TEST_F(TakedownTest, TempDirIsRemovedWithWhatItHoldsUnlessKept) {
  std::string path, kept;
  {
    zlvhost::temp_dir d("zlv-takedown-");
    ASSERT_TRUE(d.ok());
    path = d.path();
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("zlv-takedown-", 0), 0u);
    std::filesystem::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/f") << "x";
    EXPECT_EQ(td::count(), 1u);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(td::count(), 0u);
  {
    zlvhost::temp_dir d("zlv-takedown-");
    kept = d.path();
    d.keep();
  }
  EXPECT_TRUE(exists(kept));
  zlvhost::remove_tree(kept);
  EXPECT_FALSE(exists(kept));
}

TEST_F(TakedownTest, RemovalNeverFollowsASymbolicLink) {
  zlvhost::temp_dir outside("zlv-outside-");
  std::ofstream(outside.path() + "/precious") << "keep me";
  std::string inner;
  {
    zlvhost::temp_dir d("zlv-takedown-");
    inner = d.path();
    ASSERT_EQ(symlink(outside.path().c_str(), (inner + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside.path() + "/precious").c_str(), (inner + "/file-link").c_str()), 0);
  }
  EXPECT_FALSE(exists(inner));
  EXPECT_TRUE(exists(outside.path() + "/precious"));
}

// Runs body in a child process; its exit status (or 128 + signal).
int in_child(const std::function<void()> &body, int *signo = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (signo)
    *signo = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Kills every process under pid, found as a test runner's time-out or
// interrupt finds them: by their parent in /proc.
void kill_descendants(pid_t pid) {
  for (pid_t c : zlvtest::children_of(pid)) {
    kill_descendants(c);
    kill(c, SIGKILL);
  }
}

// Each child tells its directory through a pipe and dies in its own way;
// the directory must be gone all the same.
struct death_case {
  const char *name;
  int how;  // 0: a normal exit without the destructor; else the signal sent
  bool tree = false;  // SIGKILL to the child and to every process under it
};

class TempDirDeathTest : public ::testing::TestWithParam<death_case> {};

TEST_P(TempDirDeathTest, IsGoneHoweverTheProcessEnds) {
  // This process has a reaper already, as any program that made a
  // directory before it forked has: the child's directory is the child's.
  zlvhost::temp_dir mine("zlv-death-parent-");
  ASSERT_TRUE(mine.ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int how = GetParam().how;
  int signo = 0;
  int status = in_child(
      [&] {
        close(fds[0]);
        if (how == SIGINT || how == SIGTERM)
          td::handle_signals("takedown-test");
        auto *d = new zlvhost::temp_dir("zlv-death-");  // never destroyed
        std::ofstream(d->path() + "/big") << std::string(1 << 20, 'x');
        std::string line = d->path() + "\n";
        if (write(fds[1], line.data(), line.size()) != (ssize_t)line.size())
          _exit(9);
        if (how == 0)
          _exit(0);
        if (GetParam().tree)
          kill_descendants(getpid());
        kill(getpid(), how);
        for (;;)
          pause();
      },
      &signo);
  close(fds[1]);
  char buf[4096] = {};
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  ASSERT_GT(n, 1);
  std::string path(buf, (size_t)n - 1);
  if (how == SIGKILL)
    EXPECT_EQ(signo, SIGKILL);
  else if (how != 0)
    EXPECT_EQ(status, 128 + how);  // the take-down's own exit status
  else
    EXPECT_EQ(status, 0);
  // The reaper removes it once the child is gone.
  EXPECT_TRUE(zlvtest::await([&] { return !exists(path); }, "the reaper to remove " + path));
}

INSTANTIATE_TEST_SUITE_P(Ends, TempDirDeathTest,
                         ::testing::Values(death_case{"Exit", 0}, death_case{"Sigint", SIGINT},
                                           death_case{"Sigterm", SIGTERM}, death_case{"Sigkill", SIGKILL},
                                           death_case{"SigkillWithEveryChild", SIGKILL, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A signal's take-down removes a temporary directory while a mount under
// it is still being taken down by its owner (newer steps that their owners
// run are passed over): the removal stops at the mount. Once the owner has
// unmounted, the directory's own removal takes what was left.
TEST(TempDirTest, WhatATakeDownLeftUnderAMountGoesWithTheDirectory) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = in_child([&] {
    close(fds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(8);
    auto *d = new zlvhost::temp_dir("zlv-mounted-");  // removed by hand below
    std::string m = d->path() + "/m";
    if (!d->ok() || mkdir(m.c_str(), 0755) != 0 || mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m") != 0)
      _exit(9);
    std::ofstream(d->path() + "/f") << "x";
    std::string line = d->path() + "\n";
    if (write(fds[1], line.data(), line.size()) != (ssize_t)line.size())
      _exit(10);
    td::run_all();  // as a signal's take-down: stops at the mount
    if (!exists(m))
      _exit(11);
    umount2(m.c_str(), 0);  // the mount's owner, later
    std::string path = d->path();
    d->remove();
    _exit(exists(path) ? 12 : 0);
  });
  close(fds[1]);
  char buf[4096] = {};
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  ASSERT_GT(n, 1) << "child status " << status;
  std::string path(buf, (size_t)n - 1);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(exists(path));
  if (exists(path))
    zlvhost::remove_tree(path);
}

// A signal: the program's own stop first, then every step newest first,
// one line, and 128 + the signal.
TEST(TakedownSignalTest, ASignalRunsTheStopThenEveryStepAndSaysInterrupted) {
  zlvhost::temp_dir scratch("zlv-signal-");
  std::string log = scratch.path() + "/order", err = scratch.path() + "/stderr";
  int status = in_child([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    auto note = [log](const char *what) {
      return [log, what] { std::ofstream(log, std::ios::app) << what << "\n"; };
    };
    td::handle_signals("takedown-test", note("stop"));
    td::add("older", note("older"));
    td::add("newer", note("newer"));
    kill(getpid(), SIGHUP);
    for (;;)
      pause();
  });
  EXPECT_EQ(status, 128 + SIGHUP);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "stop\nnewer\nolder\n");
  std::ifstream e(err);
  std::string said((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "takedown-test: interrupted\n");
}

// A second signal while a step hangs aborts it at once, well before its
// limit.
TEST(TakedownSignalTest, ASecondSignalAbortsTheStepInProgress) {
  zlvhost::temp_dir scratch("zlv-signal-");
  std::string log = scratch.path() + "/order";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int out = fds[1];
    auto gate = std::make_shared<std::atomic<bool>>(false);
    td::handle_signals("takedown-test");
    td::add(
        "hangs",
        [out, gate] {
          if (write(out, "h", 1) != 1)
            _exit(9);
          while (!gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        600, [gate, log] {
          std::ofstream(log) << "aborted\n";
          gate->store(true);
        });
    kill(getpid(), SIGTERM);
    for (;;)
      pause();
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);  // the step is under way
  close(fds[0]);
  auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int st = 0;
  {
    zlvtest::watchdog limit("the aborted take-down to end", 60);
    waitpid(pid, &st, 0);
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60.0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);  // the first signal's
  EXPECT_TRUE(exists(log));
}

// Once a signal's take-down has begun the program starts nothing new on
// the host (a command started after an unmount would write into the bare
// mount point): its own steps still run their commands, every other start
// is refused.
TEST(TakedownSignalTest, OnceATakeDownBeganOnlyItsStepsStartCommands) {
  zlvhost::temp_dir scratch("zlv-signal-");
  std::string log = scratch.path() + "/log";
  int status = in_child([&] {
    auto note = [log](const std::string &what, const zlvhost::process_result &r) {
      std::ofstream(log, std::ios::app) << what << ": "
                                        << (r.started ? r.describe() : std::string("refused, ") + strerror(r.start_error))
                                        << "\n";
    };
    int fds[2];
    if (pipe(fds) != 0)
      _exit(9);
    auto job_done = std::make_shared<std::atomic<bool>>(false);
    td::handle_signals("takedown-test");
    td::add("unmount", [note, out = fds[1], job_done] {
      note("step", zlvhost::run_process({"true"}));
      if (write(out, "s", 1) != 1)
        _exit(9);
      for (int i = 0; i < 30000 && !job_done->load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, 60);
    note("before", zlvhost::run_process({"true"}));
    // A job thread that goes on while the take-down runs.
    std::thread([note, in = fds[0], job_done] {
      char c;
      if (read(in, &c, 1) != 1)
        _exit(9);
      note("job", zlvhost::run_process({"true"}));
      job_done->store(true);
    }).detach();
    kill(getpid(), SIGTERM);
    for (;;)
      pause();
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "before: exit status 0\nstep: exit status 0\njob: refused, Operation canceled\n");
}

// A step runs in the mount namespace of the thread that registered it: a
// program whose runs have a namespace of their own (entered by one of its
// threads after its signal thread started) takes their mounts down there.
TEST(TakedownSignalTest, AStepRunsInTheMountNamespaceItWasRegisteredIn) {
  zlvhost::temp_dir scratch("zlv-signal-");
  std::string log = scratch.path() + "/log", mnt = scratch.path() + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  int status = in_child([&] {
    td::handle_signals("takedown-test");
    int fds[2];
    if (pipe(fds) != 0)
      _exit(9);
    std::thread([&, out = fds[1]] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        _exit(77);
      td::add("unmount " + mnt, [log, mnt] {
        zlvhost::command_result r = zlvhost::run_command({"umount", mnt}, 30);
        std::ofstream(log, std::ios::app) << "umount: " << r.status << "\n";
      });
      if (write(out, "m", 1) != 1)
        _exit(9);
      for (;;)
        pause();  // the namespace stays with this thread
    }).detach();
    char c;
    if (read(fds[0], &c, 1) != 1)
      _exit(9);
    kill(getpid(), SIGTERM);
    for (;;)
      pause();
  });
  if (status == 77)
    GTEST_SKIP() << "no mount namespace and tmpfs of its own here";
  EXPECT_EQ(status, 128 + SIGTERM);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "umount: 0\n") << "the step's umount ran where the mount is";
}

}  // namespace
