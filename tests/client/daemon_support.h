// A zlvd of the test's own, in a state directory under a temporary one, for
// the tests that run agents against it: started with a small disk of its
// own (an ext4 partition it mounts), stopped by SIGTERM, and checked to have left
// no mount and no loop device behind. Skips where the machine lacks root,
// /dev/fuse or loop devices.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "client/zlvclient.h"
#include "host/takedown.h"
#include "tests/client/shim_support.h"

namespace shimtest {

// What this machine lacks for a daemon with a mounted disk, or "".
inline std::string missing_for_daemon() {
#ifndef ZLVD_BINARY
  return "zlvd, which this build does not make";
#endif
  if (geteuid() != 0)
    return "root";
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    return "/dev/fuse";
  if (access("/dev/loop-control", R_OK | W_OK) != 0)
    return "loop devices";
  return "";
}

inline bool wait_for(const std::function<bool()> &cond, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Lines of /proc/self/mountinfo naming a path under dir.
inline std::string mounts_under(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(" " + dir) != std::string::npos)
      found += line + "\n";
  return found;
}

inline std::string loops_over(const std::string &dir) {
  ran r = run({"losetup", "-a"}, {}, 30);
  std::istringstream in(r.out);
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(dir) != std::string::npos)
      found += line + "\n";
  return found;
}

class DaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string missing = missing_for_daemon();
    if (!missing.empty())
      GTEST_SKIP() << "zlvd with a mounted disk needs " << missing << " on this machine";
    // The reaper of the test's directory before this process leaves the
    // host's mount namespace: seen from there, what the daemon mounted
    // under the directory holds nothing that stops its removal.
    zlvhost::takedown::start_reaper();
    // Mounts the daemon leaves if it dies go with this namespace.
    if (unshare(CLONE_NEWNS) == 0)
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    tmp_ = std::make_unique<zlvhost::temp_dir>("zlv-daemon-", "/tmp");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
    state_ = dir_ + "/state";
    setenv("ZLV_STATE", state_.c_str(), 1);
    start_daemon();
  }

  void TearDown() override {
    if (dir_.empty())
      return;
    if (pid_ > 0) {
      EXPECT_EQ(stop_daemon(), 0) << daemon_log();
    }
    EXPECT_EQ(mounts_under(dir_), "") << "mounts left behind";
    EXPECT_EQ(loops_over(dir_), "") << "loop devices left behind";
    // A directory with a mount left in it stays as it is.
    if (!mounts_under(dir_).empty())
      tmp_->keep();
    tmp_.reset();
    unsetenv("ZLV_STATE");
  }

  // A 64 MiB disk of the test's own (the default one is 256 MiB), ext4 on
  // its partition, mounted as the default one is.
  void start_daemon() {
    std::string log = dir_ + "/zlvd.log", image = dir_ + "/disk.img", mount = "sdb1:" + state_ + "/mnt";
    int img = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(img, 0);
    ASSERT_EQ(ftruncate(img, 64 << 20), 0);
    ::close(img);
    pid_ = fork();
    if (pid_ == 0) {
      // A test killed at its time limit takes its daemon down with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
#ifdef ZLVD_BINARY
      execl(ZLVD_BINARY, "zlvd", "--state", state_.c_str(), "--disk", image.c_str(), "--mount", mount.c_str(),
            "--mkfs", (char *)nullptr);
#endif
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    bool up = wait_for(
        [&] {
          char *json = nullptr;
          if (zlvc_status(state_.c_str(), &json) != 0)
            return false;
          free(json);
          return !partition().empty() && !mount_point().empty();
        },
        60);
    ASSERT_TRUE(up) << "zlvd did not come up with its disk mounted:\n" << daemon_log();
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop_daemon() {
    if (pid_ <= 0)
      return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    bool done = wait_for([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 120);
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string daemon_log() const {
    std::ifstream in(dir_ + "/zlvd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The daemon's partition: the first device file whose name ends in a digit.
  std::string partition() const {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(state_ + "/dev", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("zlv", 0) != 0 && !n.empty() && isdigit((unsigned char)n.back()))
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : names.front();
  }

  // Where the daemon mounted the partition's ext4.
  std::string mount_point() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string id, parent, devno, root, point, rest;
      f >> id >> parent >> devno >> root >> point;
      if (point.rfind(state_, 0) == 0 && line.find(" - ext4 ") != std::string::npos)
        return point;
    }
    return "";
  }

  std::vector<std::string> shim_env() const {
    return {std::string("LD_PRELOAD=") + ZLV_SHIM, "ZLV_STATE=" + state_};
  }

  // The driver's kernel log so far.
  std::string kernel_log() const {
    char *text = nullptr;
    unsigned long long next = 0;
    if (zlvc_log(state_.c_str(), 0, &text, &next) != 0)
      return "";
    std::string s = text;
    free(text);
    return s;
  }

  // Sessions as the driver lists them, through a control device of our own.
  std::vector<session_list> sessions() {
    zlvagent::control ctl;
    std::vector<session_list> out;
    if (ctl.open_daemon(state_.c_str()) == 0)
      ctl.list_sessions(&out);
    ctl.close();
    return out;
  }

  // e2fsck -fn of an image: its output, empty when it checks clean.
  static std::string fsck_problems(const std::string &image) {
    ran r = run({"e2fsck", "-fn", image}, {}, 300);
    return r.status == 0 ? "" : r.out;
  }

  // The files of an ext4 image, read with debugfs (no mount).
  std::string extract(const std::string &image, const std::string &name) {
    std::string out = dir_ + "/" + name;
    std::filesystem::create_directories(out);
    ran r = run({"debugfs", "-R", "rdump / " + out, image}, {}, 300);
    return r.status == 0 ? out : "";
  }

  std::unique_ptr<zlvhost::temp_dir> tmp_;
  std::string dir_, state_;
  pid_t pid_ = -1;
};

} // namespace shimtest
