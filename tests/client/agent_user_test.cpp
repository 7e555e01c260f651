// The example agent, an unmodified C binary, under the shim against a zlvd of
// the test's own: full and incremental backups of the ext4 the daemon mounts
// while a workload writes into it (each image checks clean and every file
// in it is a whole version of itself); an agent killed mid-copy leaves a
// failed session and the next run succeeds; the snapshot device opens for
// the agent's own dd and for no unrelated process; the shim's answers for
// the driver's paths with a daemon there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include "tests/client/daemon_support.h"
#include "tests/client/fs_workload.h"

namespace shimtest {
namespace {

class ExampleAgent : public DaemonTest {
protected:
  // Starts argv in a process group of its own (the agent and its dd).
  pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto &e : env)
        putenv(const_cast<char *>(e.c_str()));
      std::vector<char *> args;
      for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  }
  static int wait_exit(pid_t pid, double seconds = 300) {
    int st = 0;
    if (!wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds)) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  static std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The id N of the first zlvN device file, 0 when there is none.
  int snapshot_id() const {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(state_ + "/dev", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("zlv", 0) == 0 && n.size() > 3)
        return atoi(n.c_str() + 3);
    }
    return 0;
  }
  std::map<std::string, uint64_t> check_image(const std::string &image, const std::string &name) {
    EXPECT_EQ(fsck_problems(image), "") << image;
    std::string root = extract(image, name);
    EXPECT_NE(root, "") << "debugfs could not read " << image;
    std::vector<std::string> problems;
    auto versions = check_files(root + "/data", &problems);
    EXPECT_TRUE(problems.empty()) << image << ": " << problems.size() << " problems, first: " << problems[0];
    return versions;
  }
};

TEST_F(ExampleAgent, FullAndIncrementalOfTheMountedExt4UnderAWorkload) {
  file_workload load(mount_point() + "/data");
  ASSERT_TRUE(load.start());
  wait_for([&] { return load.writes() > 50; }, 60);
  std::string full = dir_ + "/full.img", incr = dir_ + "/incr.img";
  uint64_t before = load.writes();
  ran r = run({ZLV_EXAMPLE_AGENT, "-i", "1", "/dev/" + partition(), full, incr}, shim_env(), 600);
  uint64_t during = load.writes() - before;
  load.stop();
  ASSERT_EQ(r.status, 0) << r.out << daemon_log();
  EXPECT_EQ(load.errors(), 0u);
  EXPECT_GT(during, 10u) << "the workload must write while the agent copies";
  EXPECT_NE(r.out.find("full: /dev/zlv"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("incremental: /dev/zlv"), std::string::npos) << r.out;

  auto v1 = check_image(full, "full");
  auto v2 = check_image(incr, "incr");
  // The incremental's frozen point is the later one: no file went back.
  for (const auto &[name, version] : v1) {
    if (v2.count(name)) {
      EXPECT_GE(v2[name], version) << name;
    }
  }
  EXPECT_TRUE(sessions().empty());
}

TEST_F(ExampleAgent, KilledMidCopyLeavesAFailedSessionAndTheNextRunSucceeds) {
  file_workload load(mount_point() + "/data");
  ASSERT_TRUE(load.start());
  std::string log = dir_ + "/agent1.log";
  pid_t agent = spawn({ZLV_EXAMPLE_AGENT, "/dev/" + partition(), dir_ + "/killed.img"}, shim_env(), log);
  // Mid-copy: the worker serves the session and the image is being written.
  ASSERT_TRUE(wait_for([&] { return slurp(log).find(": copied ") != std::string::npos; }, 120)) << slurp(log);
  kill(-agent, SIGKILL);
  EXPECT_EQ(wait_exit(agent), -SIGKILL);
  // The killed worker fails its session; the daemon takes it down.
  bool cleaned = wait_for(
      [&] {
        for (const auto &s : sessions())
          if (!s.error)
            return false;
        return true;
      },
      60);
  EXPECT_TRUE(cleaned) << "a session of the killed agent is still healthy";

  ran r = run({ZLV_EXAMPLE_AGENT, "/dev/" + partition(), dir_ + "/next.img"}, shim_env(), 600);
  load.stop();
  ASSERT_EQ(r.status, 0) << r.out << daemon_log();
  check_image(dir_ + "/next.img", "next");
}

TEST_F(ExampleAgent, TheAgentsDdReadsTheSnapshotAnUnrelatedProcessIsRefused) {
  std::string log = dir_ + "/agent.log";
  pid_t agent = spawn({ZLV_EXAMPLE_AGENT, "-d", "/dev/" + partition(), dir_ + "/dd.img"}, shim_env(), log);
  ASSERT_TRUE(wait_for([&] { return snapshot_id() > 0; }, 120)) << slurp(log);
  // Hold the agent and its dd while an unrelated process tries.
  kill(-agent, SIGSTOP);
  int id = snapshot_id();
  std::string file = state_ + "/dev/zlv" + std::to_string(id);
  int fd = ::open(file.c_str(), O_RDONLY);
  int err = errno;
  EXPECT_LT(fd, 0) << "an unrelated process opened " << file;
  EXPECT_EQ(err, EPERM);
  if (fd >= 0)
    ::close(fd);
  ran probe = run({ZLV_SHIM_PROBE, "open", "/dev/zlv" + std::to_string(id)}, shim_env());
  EXPECT_EQ(probe.out, "open -1 EPERM\n");
  kill(-agent, SIGCONT);
  EXPECT_EQ(wait_exit(agent), 0) << slurp(log) << daemon_log();
  EXPECT_NE(kernel_log().find("denying open on pid: "), std::string::npos);
  EXPECT_EQ(fsck_problems(dir_ + "/dd.img"), "");
}

TEST_F(ExampleAgent, TheShimAnswersForTheDriversPaths) {
  std::string part = "/dev/" + partition();
  zlvc_device info{};
  ASSERT_EQ(zlvc_device_info(nullptr, partition().c_str(), &info), 0);
  std::string numbers = std::to_string(info.major) + ":" + std::to_string(info.minor);
  ran r = run({ZLV_SHIM_PROBE, "stat", "/dev/zlvdriver", "fstat", "/dev/zlvdriver", "statx", "/dev/zlvdriver",
               "stat", part, "lstat", part, "fstatat", part, "statx", part, "fstat", part, "size", part, "open",
               "/dev/zlv9", "version", "fork-version", "threads", "signal", "noalloc", part, "kallsyms", "stat",
               "/dev/null"},
              shim_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stat chr 120:0\n"
                   "fstat chr 120:0\n"
                   "statx chr 120:0\n"
                   "stat blk " + numbers + "\n"
                   "lstat blk " + numbers + "\n"
                   "fstatat blk " + numbers + "\n"
                   "statx blk " + numbers + "\n"
                   "fstat blk " + numbers + "\n"
                   "size " + std::to_string(info.size) + "\n"
                   "open -1 ENOENT\n"
                   "version 4.18.414.269\n"
                   "child 4.18.414.269 4.18.414.269\n"
                   "parent 4.18.414.269\n"
                   "threads ok\n"
                   "signal ok\n"
                   "noalloc ok 0\n"
                   "kallsyms found\n"
                   "stat chr 1:3\n");
}

} // namespace
} // namespace shimtest
