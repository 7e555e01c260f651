// Host programs as children: how they ended, what they wrote, what they
// were fed; a time limit that takes down the child with its helpers even
// when it ignores SIGTERM; a missing program; no descriptor of ours in the
// child and none left open in this process, also with several threads
// starting children at once; a take-down that stops a running child.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/subprocess.h"
#include "host/takedown.h"
#include "tests/support/watchdog.h"

namespace {

using zlvhost::process_options;
using zlvhost::process_result;
using zlvhost::run_process;
using sink = process_options::sink;

std::set<int> open_fds(pid_t pid = 0) {
  std::set<int> fds;
  std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  DIR *d = opendir(dir.c_str());
  if (!d) return fds;
  int own = dirfd(d);
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(atoi(e->d_name));
  closedir(d);
  return fds;
}

std::set<int> numbers(const std::string &text) {
  std::set<int> n;
  std::istringstream in(text);
  int v;
  while (in >> v) n.insert(v);
  return n;
}

// Whether pid is a live process (a zombie waiting for its new parent has
// ended).
bool alive(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char state = 0;
  int got = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return got == 1 && state != 'Z' && state != 'X';
}

// Every test leaves this process with the descriptors and take-down steps
// it began with.
class Subprocess : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = open_fds(); }
  void TearDown() override {
    EXPECT_EQ(open_fds(), fds_) << "descriptors left open";
    EXPECT_EQ(zlvhost::takedown::count(), 0u);
  }
  std::set<int> fds_;
};

process_result sh(const std::string &script, process_options o = {}) {
  return run_process({"sh", "-c", script}, o);
}

struct ending_case {
  const char *name;
  const char *script;
  bool exited;
  int status;
  int signal;
};

class SubprocessEnding : public Subprocess, public ::testing::WithParamInterface<ending_case> {};

TEST_P(SubprocessEnding, ReportsHowTheChildEnded) {
  const ending_case &c = GetParam();
  process_result r = sh(c.script);
  ASSERT_TRUE(r.started) << r.describe();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exited, c.exited) << r.describe();
  EXPECT_EQ(r.exit_status, c.status) << r.describe();
  EXPECT_EQ(r.signal, c.signal) << r.describe();
  EXPECT_EQ(r.success(), c.exited && c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubprocessEnding,
                         ::testing::Values(ending_case{"ExitZero", "exit 0", true, 0, 0},
                                           ending_case{"ExitThree", "exit 3", true, 3, 0},
                                           ending_case{"ExitMax", "exit 255", true, 255, 0},
                                           ending_case{"KilledByKill", "kill -KILL $$", false, -1, SIGKILL},
                                           ending_case{"KilledByTerm", "kill -TERM $$", false, -1, SIGTERM},
                                           ending_case{"KilledByUsr1", "kill -USR1 $$", false, -1, SIGUSR1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Subprocess, DescribesEachEnding) {
  EXPECT_EQ(sh("exit 4").describe(), "exit status 4");
  EXPECT_EQ(sh("kill -KILL $$").describe(), "killed by signal 9 (Killed)");
  process_options o;
  o.timeout_s = 0.2;
  EXPECT_EQ(sh("exec sleep 600", o).describe(), "timed out");
  EXPECT_EQ(run_process({"zlv-no-such-program"}).describe(), "did not start: No such file or directory");
}

// The child starts with every signal at its default and none blocked,
// whatever this thread blocks or this process ignores.
TEST_F(Subprocess, SignalsStartAtTheirDefaults) {
  struct sigaction ign = {}, old_int = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  process_result by_int = sh("kill -INT $$; sleep 5");
  process_result by_term = sh("kill -TERM $$; sleep 5");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(by_int.signal, SIGINT) << by_int.describe();
  EXPECT_EQ(by_term.signal, SIGTERM) << by_term.describe();
}

TEST_F(Subprocess, CapturesStdoutAndStderrApartOrTogether) {
  const char *script = "echo one; echo two >&2; echo three";
  process_result together = sh(script);
  EXPECT_EQ(together.out, "one\ntwo\nthree\n");
  EXPECT_EQ(together.err, "");
  process_options apart;
  apart.err = sink::capture;
  process_result r = sh(script, apart);
  EXPECT_EQ(r.out, "one\nthree\n");
  EXPECT_EQ(r.err, "two\n");
  process_options none;
  none.out = sink::discard;
  none.err = sink::discard;
  r = sh(script, none);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out + r.err, "");
}

// More than a pipe holds, both streams at once: neither side waits on the
// other; past max_capture the rest is read and dropped, and the child is
// not held up.
TEST_F(Subprocess, LargeOutputNeitherBlocksNorGrowsPastItsLimit) {
  process_options o;
  o.err = sink::capture;
  process_result r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2", o);
  EXPECT_TRUE(r.success()) << r.describe();
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.err.size(), 1u << 20);
  o.max_capture = 8u << 20;
  r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2", o);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

TEST_F(Subprocess, FeedsStdinAndClosesIt) {
  process_options o;
  o.input = std::string(3000000, 'x') + "end";
  process_result r = run_process({"wc", "-c"}, o);
  EXPECT_TRUE(r.success()) << r.describe();
  EXPECT_EQ(numbers(r.out), (std::set<int>{3000003}));
  // Without input, stdin is /dev/null: cat ends at once.
  r = run_process({"cat"});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");
}

// A child that reads none of its input: its ending is not ours (no SIGPIPE
// reaches this process), and it is reported as it ended.
TEST_F(Subprocess, ChildThatStopsReadingEndsTheFeed) {
  process_options o;
  o.input = std::string(8u << 20, 'x');
  process_result r = sh("head -c 10 >/dev/null; exit 7", o);
  EXPECT_EQ(r.exit_status, 7) << r.describe();
  r = sh("exec 0<&-; sleep 0.2; exit 0", o);
  EXPECT_TRUE(r.success()) << r.describe();
}

// The time limit kills the child although it ignores SIGTERM, and the
// helpers it started (in its process group) with it.
TEST_F(Subprocess, TimeLimitKillsTheChildAndItsGroup) {
  zlvtest::watchdog dog("a timed-out child to be killed");
  process_options o;
  o.timeout_s = zlvtest::scaled_seconds(2);
  process_result r = sh("trap '' TERM INT HUP; sleep 600 & echo $!; sleep 600 & echo $!; wait; wait", o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.left_running);
  std::set<int> helpers = numbers(r.out);
  ASSERT_EQ(helpers.size(), 2u) << "the helpers did not start in time: " << r.out;
  for (int pid : helpers)
    EXPECT_TRUE(zlvtest::await([pid] { return !alive(pid); }, "helper " + std::to_string(pid) + " to die"));
}

// A child that ends of itself while a helper still holds its output: the
// run ends with the child (not at the time limit), and the helper goes.
TEST_F(Subprocess, HelperHoldingTheOutputDoesNotHoldTheRun) {
  zlvtest::watchdog dog("a child whose helper holds its output");
  process_options o;
  o.timeout_s = 3600;
  process_result r = sh("sleep 600 & echo $!", o);
  EXPECT_TRUE(r.success()) << r.describe();
  EXPECT_FALSE(r.timed_out);
  std::set<int> helpers = numbers(r.out);
  ASSERT_EQ(helpers.size(), 1u) << r.out;
  int pid = *helpers.begin();
  EXPECT_TRUE(zlvtest::await([pid] { return !alive(pid); }, "the helper to die with its group"));
}

TEST_F(Subprocess, MissingProgramDoesNotStart) {
  process_result r = run_process({"zlv-no-such-program", "x"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, ENOENT);
  r = run_process({"/nonexistent/zlv-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, ENOENT);
  r = run_process({"/"});  // there, but not a program
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, EACCES);
  r = run_process({});
  EXPECT_FALSE(r.started);
  // run_command's caller sees the program and the reason.
  zlvhost::command_result c = zlvhost::run_command({"zlv-no-such-program"}, 10);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.describe({"zlv-no-such-program"}),
            "zlv-no-such-program: did not run\nzlv-no-such-program: No such file or directory");
  EXPECT_FALSE(zlvhost::have_program("zlv-no-such-program"));
  EXPECT_TRUE(zlvhost::have_program("sh"));
}

// What the child holds is its three standard descriptors, whatever this
// process has open without O_CLOEXEC and whatever the child is fed.
TEST_F(Subprocess, ChildHoldsOnlyItsStandardDescriptors) {
  int loose = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(loose, 0);
  int high = dup2(loose, 200);
  ASSERT_EQ(high, 200);
  const char *list = "ls /proc/$$/fd; true";
  EXPECT_EQ(numbers(sh(list).out), (std::set<int>{0, 1, 2}));
  process_options fed;
  fed.input = "x";
  fed.err = sink::capture;
  EXPECT_EQ(numbers(sh(list, fed).out), (std::set<int>{0, 1, 2}));
  process_options inherit;
  inherit.err = sink::inherit;
  EXPECT_EQ(numbers(sh(list, inherit).out), (std::set<int>{0, 1, 2}));
  close(high);
  close(loose);
}

// Runs that end every way leave no descriptor of theirs in this process
// (the fixture checks).
TEST_F(Subprocess, NoDescriptorLeftOpenOnAnyEnding) {
  process_options o;
  o.timeout_s = 0.2;
  o.input = "abc";
  o.err = sink::capture;
  for (int i = 0; i < 3; i++) {
    sh("exit 1", o);
    sh("kill -KILL $$", o);
    sh("exec sleep 600", o);
    run_process({"zlv-no-such-program"}, o);
  }
}

// Children started from several threads at once: each has its own output
// and none holds a pipe of another (a leak would show as a fourth
// descriptor, or as a run that waits for another's child to end).
TEST_F(Subprocess, ThreadsStartingChildrenAtOnceShareNothing) {
  constexpr int kThreads = 8, kRuns = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; i++) {
        process_options o;
        o.input = std::to_string(t * 1000 + i);
        o.timeout_s = 600;
        process_result r = sh("read n; echo $n; ls /proc/$$/fd; true", o);
        if (!r.success() || r.out != std::to_string(t * 1000 + i) + "\n0\n1\n2\n") wrong++;
      }
    });
  zlvtest::join_all(threads, "the threads' children");
  EXPECT_EQ(wrong.load(), 0);
}

// A take-down (a signal's, or a test watchdog's) stops a child that is
// running, so that what it runs on can go next.
TEST_F(Subprocess, TakeDownStopsARunningChild) {
  zlvtest::watchdog dog("the take-down to stop the child");
  std::atomic<bool> done{false};
  process_result r;
  std::thread runner([&] {
    process_options o;
    o.timeout_s = 3600;
    r = sh("trap '' TERM; echo started; exec sleep 600", o);
    done = true;
  });
  ASSERT_TRUE(zlvtest::await([] { return zlvhost::takedown::count() == 1; }, "the child's step"));
  zlvhost::takedown::run_all();
  runner.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL) << r.describe();
}

}  // namespace
