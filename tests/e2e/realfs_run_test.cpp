// `zlv run --real-fs` as users start it: ext4 on the live partition through
// FUSE and loop under a real workload, a snapshot taken at a real freeze,
// the snapshot device checked with e2fsck -fn and its files compared with
// the frozen point; and the clear refusal on a machine without what it
// needs. The program checks its own kernel memory at its end (reported as
// leaked_allocations).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "tests/support/processes.h"
#include "tests/support/watchdog.h"

namespace {

TEST(ZlvRunRealFs, SnapshotOfALiveExt4ChecksCleanAndHoldsTheFrozenFiles) {
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "a real file system needs " << missing << " on this machine";
  std::vector<std::string> argv = {ZLV_BINARY, "run", "--real-fs", "--json", "--duration", "0.5", "--seed", "7"};
  zlvhost::command_result r = zlvhost::run_command(argv, 240);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  // The report is the last line.
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::string last = out.substr(out.rfind('\n') + 1);
  nlohmann::json j = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.output;
  EXPECT_TRUE(j["ok"].get<bool>()) << j["error"];
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["mode"], "real-fs");
  EXPECT_EQ(j["verdict"].get<std::string>().rfind("verified: snapshot checks clean", 0), 0u) << j["verdict"];
  EXPECT_EQ(j["version"], "4.18.414 build 269");
  EXPECT_TRUE(j["e2fsck"]["ran"].get<bool>());
  EXPECT_EQ(j["e2fsck"]["status"], 0);
  EXPECT_TRUE(j["snapshot_checked"].get<bool>());
  EXPECT_TRUE(j["differences"].empty()) << j["differences"];
  EXPECT_GT(j["manifest"]["files"].get<int>(), 0);
  EXPECT_GT(j["manifest"]["changed_after"].get<int>(), 0) << "the live files moved on after the snapshot";
  for (const char *phase : {"no_driver", "cow", "tracking_only"}) {
    EXPECT_TRUE(j[phase]["measured"].get<bool>()) << phase;
    EXPECT_GT(j[phase]["bytes"].get<uint64_t>(), 0u) << phase;
  }
  EXPECT_GT(j["freeze"]["host_fifreeze_s"].get<double>(), 0);
  EXPECT_GT(j["change_records"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["workload"]["errors"], 0);
  EXPECT_GT(j["workload"]["renames"].get<uint64_t>(), 0u);
  EXPECT_GT(j["workload"]["deletes"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["leaked_allocations"], 0);
}

TEST(ZlvRunRealFs, WithoutRootItSaysSoAndExitsWithStatus2) {
  if (geteuid() != 0 || !zlvhost::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv to drop root";
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   ZLV_BINARY, "run", "--real-fs"};
  zlvhost::command_result r = zlvhost::run_command(argv, 60);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("zlv: --real-fs needs root on this machine"), std::string::npos) << r.output;
}

// zlv serves the FUSE files itself and leaves every call on the mounts to
// zlv-fswork: a zlv without it says so before it makes anything.
TEST(ZlvRunRealFs, WithoutItsFileHelperItSaysSoAndExitsWithStatus2) {
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "a real file system needs " << missing << " on this machine";
  zlvhost::temp_dir tmp("zlv-realfs-alone-");
  ASSERT_TRUE(tmp.ok());
  std::string alone = tmp.path() + "/zlv";
  std::filesystem::copy_file(ZLV_BINARY, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  zlvhost::command_result r = zlvhost::run_command({alone, "run", "--real-fs"}, 60);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("zlv: zlv-fswork is neither in " + tmp.path()), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("making ext4"), std::string::npos) << r.output;
}

}  // namespace

namespace {

bool has_entries(const std::string &dir) {
  std::error_code ec;
  return std::filesystem::directory_iterator(dir, ec) != std::filesystem::directory_iterator();
}

// Lines of this process's mountinfo naming a path under dir.
std::string MountsUnder(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(" " + dir) != std::string::npos) found += line + "\n";
  return found;
}

// Loop devices whose backing file lies under dir (only ours are looked at).
std::string loops_under(const std::string &dir) {
  zlvhost::command_result r = zlvhost::run_command({"losetup", "-a"}, 30);
  std::string mine;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    std::string line = r.output.substr(at, end - at);
    if (line.find(dir) != std::string::npos) mine += line + "\n";
    at = end + 1;
  }
  return mine;
}

// Processes whose parent is this one, but those in known.
std::set<pid_t> children_but(const std::set<pid_t> &known) {
  std::set<pid_t> found;
  for (pid_t pid : zlvtest::children_of(getpid()))
    if (!known.count(pid)) found.insert(pid);
  return found;
}

// "pid (comm) state wchan" of each, for a failure's message.
std::string describe(const std::set<pid_t> &pids) {
  std::string s;
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat"), wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string line, w;
    std::getline(stat, line);
    std::getline(wchan, w);
    s += line.substr(0, line.find(')') + 3) + " " + w + "\n";
  }
  return s;
}

// The FUSE connections of pid's mounts under dir (the device numbers' minor
// is the connection's number).
std::vector<unsigned> fuse_connections_under(pid_t pid, const std::string &dir) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/mountinfo");
  std::vector<unsigned> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    size_t sep = line.find(" - ");
    if (point.rfind(dir, 0) != 0 || sep == std::string::npos || line.compare(sep + 3, 4, "fuse") != 0) continue;
    found.push_back((unsigned)std::stoul(dev.substr(dev.find(':') + 1)));
  }
  return found;
}

// A connection's "waiting" file, opened while the number is surely the
// run's: other FUSE users on the machine may be given the number once the
// run's connection has gone, and the number's file is then another inode.
int open_connection(unsigned n) { return zlvhost::open_fuse_control_file(n, "waiting", O_RDONLY); }

bool connection_gone(unsigned n, int held) {
  struct stat was, now;
  if (held < 0 || fstat(held, &was) != 0) return true;
  int fd = open_connection(n);
  if (fd < 0) return true;
  bool other = fstat(fd, &now) != 0 || now.st_ino != was.st_ino;
  close(fd);
  return other;
}

// What is left under dir, for a failure's message.
std::string leftover_files(const std::string &dir) {
  std::string s;
  std::error_code ec;
  int shown = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && shown < 20; it.increment(ec), shown++)
    s += it->path().string() + "\n";
  return s;
}

// Tasks in D state (asleep where no signal reaches them) of pid's children.
int blocked_tasks_of_children(pid_t pid) {
  int blocked = 0;
  std::error_code ec;
  for (pid_t child : zlvtest::children_of(pid))
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      size_t close = stat.rfind(')');
      if (close != std::string::npos && stat.compare(close + 1, 3, " D ") == 0) blocked++;
    }
  return blocked;
}

// After a run's end: no process of it stays (none in D state, no zombie;
// its orphans come to this process, a subreaper), and no loop device, FUSE
// connection (conns: the numbers with their files, closed here), mount or
// file of it under dir.
void ExpectRunLeftNothing(const std::string &run, const std::set<pid_t> &before, const std::string &dir,
                          const std::vector<std::pair<unsigned, int>> &conns) {
  std::set<pid_t> left;
  bool all_ended = zlvtest::await([&] {
    left = children_but(before);
    for (pid_t p : left) waitpid(p, nullptr, WNOHANG);
    left = children_but(before);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return left.empty();
  }, run + "'s processes to end");
  EXPECT_TRUE(all_ended) << run << " left:\n" << describe(left);
  auto slowly = [](const std::function<bool()> &cond) {
    return [cond] {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    };
  };
  EXPECT_TRUE(zlvtest::await(slowly([&] { return loops_under(dir).empty(); }), run + "'s loop devices to go"))
      << loops_under(dir);
  for (auto [n, fd] : conns) {
    EXPECT_TRUE(zlvtest::await(slowly([n, fd] { return connection_gone(n, fd); }), run + "'s FUSE connection to go"))
        << "connection " << n;
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(MountsUnder(dir), "") << run;
  EXPECT_TRUE(zlvtest::await([&] { return !has_entries(dir); }, run + "'s files to go")) << leftover_files(dir);
}

// zlv run --real-fs on a 128 MiB disk with 0.3 s windows, its temporary
// files under dir, its stdout discarded, with extra options, environment
// entries and inherited descriptors; its pid.
pid_t start_real_fs_run(const std::string &dir, const std::vector<std::string> &extra = {},
                        const std::vector<std::string> &env = {}, const std::vector<int> &keep = {}) {
  std::vector<std::string> argv = {ZLV_BINARY, "run", "--real-fs", "--disk-size", "128", "--duration", "0.3"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<std::string> vars = {"TMPDIR=" + dir};
  vars.insert(vars.end(), env.begin(), env.end());
  return zlvtest::start_program(argv, vars, true, keep);
}

// Its wait status, within the watchdog's limit.
int wait_for_run(pid_t pid) {
  zlvtest::watchdog limit("zlv --real-fs to end", 240);
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

struct signal_case {
  const char *name;
  unsigned seed;
  std::vector<int> signals;  // one is picked for each run
};

// zlv --real-fs ended by SIGINT, SIGTERM, SIGHUP or SIGKILL at random
// moments of its whole run, ten times a case. A caught signal gives
// "zlv: interrupted" and 128 + its number (or the run has ended by itself);
// SIGKILL, which nothing catches, ends the process that serves the FUSE
// files at once, and whatever worked on them (its children, orphaned to
// this test) must end by itself instead of hanging. Either way no process
// of the run stays (none in D state, no zombie), and no loop device, FUSE
// connection or temporary file of it; the run after them passes. Mounts
// live in the run's own mount namespace and go with its last process.
class RealFsSignals : public ::testing::TestWithParam<signal_case> {};

TEST_P(RealFsSignals, SignalsAtRandomMomentsLeaveTheHostAsItWas) {
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "a real file system needs " << missing << " on this machine";
  zlvhost::temp_dir tmp("zlv-realfs-sig-");
  ASSERT_TRUE(tmp.ok());
  // The run's orphans come to this process, to be seen and reaped.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::set<pid_t> before = children_but({});
  std::mt19937 rng(GetParam().seed);
  const std::vector<int> &sigs = GetParam().signals;
  for (int i = 0; i < 10; i++) {
    std::string run = "run " + std::to_string(i);
    pid_t pid = start_real_fs_run(tmp.path());
    ASSERT_GT(pid, 0);
    int sig = sigs[rng() % sigs.size()];
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 12000));
    std::vector<std::pair<unsigned, int>> conns;
    for (unsigned n : fuse_connections_under(pid, tmp.path())) conns.emplace_back(n, open_connection(n));
    kill(pid, sig);
    int st = wait_for_run(pid);
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(st) ? WTERMSIG(st) == SIGKILL : WIFEXITED(st) && WEXITSTATUS(st) == 0) << run;
    } else {
      ASSERT_TRUE(WIFEXITED(st)) << run << " ended by signal " << WTERMSIG(st);
      if (WEXITSTATUS(st) != 0) {
        EXPECT_EQ(WEXITSTATUS(st), 128 + sig) << run;
      }
    }
    ExpectRunLeftNothing(run + " (signal " + std::to_string(sig) + ")", before, tmp.path(), conns);
    if (HasFailure()) break;  // the next runs would meet what this one left
  }
  int st = wait_for_run(start_real_fs_run(tmp.path()));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the run after the signals";
  EXPECT_FALSE(has_entries(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RealFsSignals,
    ::testing::Values(signal_case{"Half1", 1, {SIGINT, SIGTERM, SIGHUP, SIGKILL}},
                      signal_case{"Half2", 2, {SIGINT, SIGTERM, SIGHUP, SIGKILL}},
                      signal_case{"Kills", 3, {SIGKILL}}),
    [](const auto &info) { return std::string(info.param.name); });

struct frozen_case {
  const char *name;
  int signal;
};

// zlv --real-fs held inside its freeze window (FIFREEZE done, the
// workload's writers asleep on the frozen ext4, where neither their
// parent-death signal nor an ended FUSE connection reaches them) and then
// signalled there. A caught signal's take-down thaws the file system
// itself; after SIGKILL what keeps the run's mount namespace thaws it once
// the run is gone. Either way nothing of the run stays, and the next run
// passes.
class RealFsSignalWhileFrozen : public ::testing::TestWithParam<frozen_case> {};

TEST_P(RealFsSignalWhileFrozen, LeavesTheHostAsItWas) {
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "a real file system needs " << missing << " on this machine";
  zlvhost::temp_dir tmp("zlv-realfs-frozen-");
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::set<pid_t> before = children_but({});
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t pid = start_real_fs_run(tmp.path(), {}, {"ZLV_TEST_FREEZE_PAUSE_FD=" + std::to_string(sv[1])}, {sv[1]});
  ASSERT_GT(pid, 0);
  close(sv[1]);
  {
    zlvtest::watchdog limit("the run to say it is frozen", 240);
    char said[16] = {};
    ASSERT_EQ(read(sv[0], said, sizeof said - 1), 7) << said;
    ASSERT_STREQ(said, "frozen\n");
  }
  // The freeze bites: the writers wait on it.
  EXPECT_TRUE(zlvtest::await([&] { return blocked_tasks_of_children(pid) > 0; }, "a writer to wait on the freeze"));
  std::vector<std::pair<unsigned, int>> conns;
  for (unsigned n : fuse_connections_under(pid, tmp.path())) conns.emplace_back(n, open_connection(n));
  EXPECT_FALSE(conns.empty());
  const int sig = GetParam().signal;
  kill(pid, sig);
  int st = wait_for_run(pid);
  if (sig == SIGKILL)
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  else
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig) << st;
  ExpectRunLeftNothing(std::string("the run signalled (") + strsignal(sig) + ") while frozen", before, tmp.path(),
                       conns);
  close(sv[0]);
  if (HasFailure()) return;
  st = wait_for_run(start_real_fs_run(tmp.path()));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the run after it";
  EXPECT_FALSE(has_entries(tmp.path())) << leftover_files(tmp.path());
}

INSTANTIATE_TEST_SUITE_P(Signals, RealFsSignalWhileFrozen,
                         ::testing::Values(frozen_case{"Kill", SIGKILL}, frozen_case{"Term", SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

// Options a real file system run cannot honour are refused, not changed.
TEST(ZlvRunRealFs, OptionsItCannotHonourAreRefused) {
  for (std::vector<std::string> extra : std::vector<std::vector<std::string>>{
           {"--block-size", "1024"}, {"--disk-size", "64"}, {"--disk-kind", "mq"}, {"--duration", "0"},
           {"--delay-min-us", "5"}, {"--write-pause-us", "10"}}) {
    std::vector<std::string> argv = {ZLV_BINARY, "run", "--real-fs"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    zlvhost::command_result r = zlvhost::run_command(argv, 60);
    EXPECT_EQ(r.status, 2) << extra[0] << ": " << r.output;
    EXPECT_NE(r.output.find(extra[0]), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
  }
}

}  // namespace
