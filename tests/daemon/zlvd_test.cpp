// zlvd as users run it: the program in the foreground, plain host programs
// (zlv-hostio, linked with libc alone) reading and writing the device files
// it serves and the ext4 it mounts, and every way it stops leaving the host
// as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"

extern char **environ;

namespace {

constexpr double kReadyTimeout = 180;  // a loaded machine makes mkfs slow
constexpr unsigned long long MiB = 1ull << 20;

// zlv-hostio's pattern.
unsigned char pattern(uint64_t pos, uint64_t seed) {
  uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
  x ^= x >> 29;
  return (unsigned char)(x >> 7);
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZlvdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = zlvhost::missing_prerequisite();
    if (!missing.empty()) GTEST_SKIP() << "zlvd's tests need " << missing << " on this machine";
    work_ = std::make_unique<zlvhost::temp_dir>("zlvd-test-");
    ASSERT_TRUE(work_->ok());
    state_ = work_->path() + "/state";
  }
  void TearDown() override {
    if (!work_) return;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap(60);
    }
    for (pid_t p : holders_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    // Whatever a failed test left: taken down, then the check of a clean
    // host holds for the test that passed.
    bool clean = Mounts().empty() && Loops().empty();
    if (!clean) Zlvd({"--cleanup"});
    EXPECT_TRUE(clean) << "left on the host:\n" << Mounts() << Loops() << Log();
    work_->remove();
  }

  // Starts zlvd with args (and --state) and waits for "ready"; false when
  // it exited first (its status in exit_).
  bool Start(std::vector<std::string> args) {
    args.insert(args.begin(), ZLVD_BINARY);
    args.push_back("--state");
    args.push_back(state_);
    log_ = work_->path() + "/zlvd." + std::to_string(++runs_) + ".log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
      pid_ = 0;
      ADD_FAILURE() << "cannot start zlvd: " << strerror(err);
      return false;
    }
    auto t0 = std::chrono::steady_clock::now();
    while (zlvhost::seconds_since(t0) < kReadyTimeout) {
      if (Log().find("zlvd: ready") != std::string::npos) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "zlvd not ready after " << kReadyTimeout << " s:\n" << Log();
    return false;
  }
  // Sends sig and waits for the exit: the exit status, -1 for a death by
  // signal or no exit in time.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    return Reap(120);
  }
  int Reap(double timeout_s) {
    auto t0 = std::chrono::steady_clock::now();
    while (zlvhost::seconds_since(t0) < timeout_s) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Log() const { return log_.empty() ? "" : read_all(log_); }

  // A zlvd run to its end (--cleanup, a second daemon).
  zlvhost::command_result Zlvd(std::vector<std::string> args) {
    args.insert(args.begin(), ZLVD_BINARY);
    args.push_back("--state");
    args.push_back(state_);
    return zlvhost::run_command(args, 120);
  }
  zlvhost::command_result Host(const std::vector<std::string> &argv) { return zlvhost::run_command(argv, 120); }
  int HostIo(const std::string &op, const std::string &file, uint64_t off, uint64_t len, uint64_t seed) {
    zlvhost::command_result r =
        Host({ZLV_HOSTIO, op, file, std::to_string(off), std::to_string(len), std::to_string(seed)});
    if (r.status != 0) std::cerr << r.output;
    return r.status;
  }
  std::string MakeImage(const char *name, unsigned long long bytes) {
    std::string path = work_->path() + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, (off_t)bytes), 0);
    close(fd);
    return path;
  }
  // Mounts and loop devices of this test's directory.
  std::string Mounts() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line))
      if (line.find(" " + work_->path()) != std::string::npos) found += line + "\n";
    return found;
  }
  std::string Loops() {
    std::string found;
    for (int i = 0; i < 1024; i++) {
      std::ifstream in("/sys/block/loop" + std::to_string(i) + "/loop/backing_file");
      std::string backing;
      if (in && std::getline(in, backing) && backing.find(work_->path()) != std::string::npos)
        found += "loop" + std::to_string(i) + " " + backing + "\n";
    }
    return found;
  }
  std::set<std::string> DevFiles() {
    std::set<std::string> names;
    zlvhost::command_result r = Host({"ls", "-1", state_ + "/dev"});
    std::istringstream in(r.output);
    std::string n;
    while (std::getline(in, n))
      if (!n.empty()) names.insert(n);
    return names;
  }
  unsigned long long FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned long long)st.st_size : 0;
  }

  std::unique_ptr<zlvhost::temp_dir> work_;
  std::string state_, log_;
  pid_t pid_ = 0;
  int exit_ = -1, runs_ = 0;
  std::vector<pid_t> holders_;
};

// Partitions laid out as zlvd does: 1 MiB on, the second an eighth.
constexpr unsigned long long kDisk = 64 * MiB, kPart2 = 8 * MiB, kPart1 = kDisk - MiB - kPart2;

TEST_F(ZlvdTest, DeviceFilesAreThePlatformsDevicesAndOneHostProgramReadsWhatAnotherWrote) {
  std::string image = MakeImage("disk.img", kDisk);
  ASSERT_TRUE(Start({"--disk", image, "--partitions", "2"})) << Log();
  EXPECT_EQ(DevFiles(), (std::set<std::string>{"sdb", "sdb1", "sdb2"}));
  std::string dev = state_ + "/dev/";
  EXPECT_EQ(FileSize(dev + "sdb"), kDisk);
  EXPECT_EQ(FileSize(dev + "sdb1"), kPart1);
  EXPECT_EQ(FileSize(dev + "sdb2"), kPart2);

  struct piece {
    const char *file;
    unsigned long long start;  // of the partition on the disk
    uint64_t off, len, seed;
  } pieces[] = {
      {"sdb2", MiB + kPart1, 0, MiB, 1},                        // aligned, at the start
      {"sdb2", MiB + kPart1, 2 * MiB + 100, 200001, 2},         // unaligned both ends
      {"sdb2", MiB + kPart1, kPart2 - 5000, 4900, 3},           // near the partition's end
      {"sdb1", MiB, 12345, 777777, 4},                          // the other partition
      {"sdb", 0, 512 * 7, 1000, 5},                             // the whole disk, before partition 1
  };
  for (auto &p : pieces) {
    SCOPED_TRACE(std::string(p.file) + " at " + std::to_string(p.off));
    // One host process writes, another reads back.
    ASSERT_EQ(HostIo("write", dev + p.file, p.off, p.len, p.seed), 0);
    EXPECT_EQ(HostIo("check", dev + p.file, p.off, p.len, p.seed), 0);
  }
  // Past the partition's end the write fails; the bytes that fit landed.
  EXPECT_NE(HostIo("write", dev + "sdb2", kPart2 - 100, 300, 6), 0);
  EXPECT_EQ(HostIo("check", dev + "sdb2", kPart2 - 100, 100, 6), 0);
  EXPECT_NE(HostIo("check", dev + "sdb2", kPart2 - 100, 300, 6), 0) << "the file ends with the partition";

  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_NE(Log().find("zlvd: stopped"), std::string::npos) << Log();
  // The medium holds every piece where its partition puts it.
  std::string medium = read_all(image);
  ASSERT_EQ(medium.size(), kDisk);
  for (auto &p : pieces) {
    SCOPED_TRACE(std::string(p.file) + " at " + std::to_string(p.off));
    size_t bad = 0;
    for (uint64_t i = 0; i < p.len; i++)
      bad += (unsigned char)medium[p.start + p.off + i] != pattern(p.off + i, p.seed);
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(ZlvdTest, FilesOnTheMountedExt4AndAByteForByteCopyOfThePartitionAgree) {
  std::string image = MakeImage("disk.img", 128 * MiB);
  std::string mnt = work_->path() + "/mnt";
  ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + mnt, "--mkfs"})) << Log();
  ASSERT_NE(Mounts().find(" " + mnt + " "), std::string::npos) << Mounts();
  struct file {
    const char *name;
    uint64_t len, seed;
  } files[] = {{"a", 3 * MiB + 17, 11}, {"b", 100001, 12}, {"c", 4096, 13}};
  for (auto &f : files) ASSERT_EQ(HostIo("write", mnt + "/" + f.name, 0, f.len, f.seed), 0) << f.name;
  for (auto &f : files) EXPECT_EQ(HostIo("check", mnt + "/" + f.name, 0, f.len, f.seed), 0) << f.name;

  // Frozen, the partition's file is what the medium holds, byte for byte.
  std::string copy = work_->path() + "/copy.img";
  ASSERT_EQ(Host({"fsfreeze", "--freeze", mnt}).status, 0);
  zlvhost::command_result c = Host({ZLV_HOSTIO, "copy", state_ + "/dev/sdb1", copy});
  std::string medium = read_all(image);  // before the thaw writes the super block again
  ASSERT_EQ(Host({"fsfreeze", "--unfreeze", mnt}).status, 0);
  ASSERT_EQ(c.status, 0) << c.output;
  std::string got = read_all(copy);
  ASSERT_EQ(got.size(), 127 * MiB);
  EXPECT_TRUE(got == medium.substr(MiB, got.size())) << "the copy differs from the medium";
  zlvhost::command_result fsck = Host({"e2fsck", "-fn", copy});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  for (auto &f : files) {
    std::string out = work_->path() + "/" + f.name + ".out";
    zlvhost::command_result d = Host({"debugfs", "-R", std::string("dump /") + f.name + " " + out, copy});
    EXPECT_EQ(HostIo("check", out, 0, f.len, f.seed), 0) << f.name << ": " << d.output;
    EXPECT_EQ(FileSize(out), f.len) << f.name;
  }
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(ZlvdTest, TheDefaultDiskIsMadeOnceMountedAndKeptAcrossRestarts) {
  ASSERT_TRUE(Start({})) << Log();
  EXPECT_EQ(FileSize(state_ + "/disk.img"), 256 * MiB);
  EXPECT_EQ(DevFiles(), (std::set<std::string>{"sdb", "sdb1"}));
  EXPECT_NE(Mounts().find(" " + state_ + "/mnt "), std::string::npos) << Mounts();
  EXPECT_NE(Log().find("new ext4"), std::string::npos) << Log();
  ASSERT_EQ(HostIo("write", state_ + "/mnt/kept", 0, 2 * MiB + 3, 21), 0);
  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_EQ(Mounts(), "");

  ASSERT_TRUE(Start({})) << Log();
  EXPECT_EQ(Log().find("new ext4"), std::string::npos) << "made again:\n" << Log();
  EXPECT_EQ(HostIo("check", state_ + "/mnt/kept", 0, 2 * MiB + 3, 21), 0);
  EXPECT_EQ(Stop(SIGINT), 0) << Log();
}

TEST_F(ZlvdTest, ASecondDaemonOnTheStateDirectoryNamesTheHolderAndExitsWithStatus2) {
  std::string image = MakeImage("disk.img", kDisk);
  ASSERT_TRUE(Start({"--disk", image, "--partitions", "0"})) << Log();
  EXPECT_EQ(DevFiles(), std::set<std::string>{"sdb"});
  zlvhost::command_result second = Zlvd({"--disk", image});
  EXPECT_EQ(second.status, 2) << second.output;
  EXPECT_NE(second.output.find("is served by zlvd pid " + std::to_string(pid_)), std::string::npos) << second.output;
  zlvhost::command_result clean = Zlvd({"--cleanup"});
  EXPECT_EQ(clean.status, 2) << "a live daemon's objects stay: " << clean.output;
  EXPECT_EQ(DevFiles(), std::set<std::string>{"sdb"}) << "the first one serves on";
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(ZlvdTest, BadOptionsAndMissingDevicesGetAMessageAndStatus2Or1) {
  struct bad {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{"--mount", "sdb1"}, 2, "expected PART:DIR"},
      {{"--partitions", "9"}, 2, "--partitions"},
      {{"--no-such-option"}, 2, "no-such-option"},
      {{"--disk", "/nonexistent/disk.img"}, 1, "not an image file or a block device"},
      {{"--disk", "IMAGE", "--mount", "sdc1:/tmp/x"}, 1, "sdc1:/tmp/x: no such device"},
  };
  std::string image = MakeImage("disk.img", kDisk);
  for (auto &c : cases) {
    std::vector<std::string> args;
    for (auto &a : c.args) args.push_back(a == "IMAGE" ? image : a);
    SCOPED_TRACE(args.front());
    zlvhost::command_result r = Zlvd(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST_F(ZlvdTest, AKilledDaemonsLeftoversAreClearedByCleanupAndByARestart) {
  std::string image = MakeImage("disk.img", kDisk);
  std::string mnt = work_->path() + "/mnt";
  for (bool by_cleanup : {true, false}) {
    SCOPED_TRACE(by_cleanup ? "zlvd --cleanup" : "a restart");
    ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + mnt, "--mkfs"})) << Log();
    EXPECT_EQ(Stop(SIGKILL), -1);
    ASSERT_NE(Mounts(), "") << "a killed daemon leaves its mounts";
    if (by_cleanup) {
      zlvhost::command_result r = Zlvd({"--cleanup"});
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(Mounts(), "");
      EXPECT_EQ(Loops(), "");
    } else {
      ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + mnt})) << Log();
      EXPECT_EQ(HostIo("write", mnt + "/after", 0, 10000, 31), 0);
      EXPECT_EQ(Stop(), 0) << Log();
    }
  }
}

// A daemon killed inside a freeze (a snapshot's FIFREEZE of its mount,
// here the host's own) leaves the ext4 frozen; a detached frozen file system
// would stay, holding its loop device, so the clean-up thaws it first.
TEST_F(ZlvdTest, ADaemonKilledWhileItsExt4IsFrozenLeavesNothingAfterCleanup) {
  std::string image = MakeImage("disk.img", kDisk);
  std::string mnt = work_->path() + "/mnt";
  ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + mnt, "--mkfs"})) << Log();
  ASSERT_EQ(HostIo("write", mnt + "/f", 0, MiB, 51), 0);
  ASSERT_EQ(Host({"fsfreeze", "--freeze", mnt}).status, 0);
  EXPECT_EQ(Stop(SIGKILL), -1);
  zlvhost::command_result r = Zlvd({"--cleanup"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Mounts(), "");
  EXPECT_EQ(Loops(), "");
  // The restart finds the file system whole.
  ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + mnt})) << Log();
  EXPECT_EQ(HostIo("check", mnt + "/f", 0, MiB, 51), 0);
  EXPECT_EQ(Stop(), 0) << Log();
}

TEST_F(ZlvdTest, SigtermWithADeviceFileHeldOpenAndTheMountBusyTakesEverythingDown) {
  std::string image = MakeImage("disk.img", kDisk);
  std::string mnt = work_->path() + "/mnt";
  ASSERT_TRUE(Start({"--disk", image, "--partitions", "2", "--mount", "sdb1:" + mnt, "--mkfs"})) << Log();
  ASSERT_EQ(HostIo("write", mnt + "/f", 0, MiB, 41), 0);
  // Host processes that hold a device file and a file of the mount open.
  for (std::string held : {state_ + "/dev/sdb2", mnt + "/f"}) {
    pid_t p;
    std::string script = "exec 3<" + held + "; exec sleep 600";
    char *argv[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&p, "sh", nullptr, nullptr, argv, environ), 0);
    holders_.push_back(p);
  }
  // Both hold their file (descriptor 3 names it) before the stop.
  for (size_t i = 0; i < holders_.size(); i++) {
    std::string want = i == 0 ? state_ + "/dev/sdb2" : mnt + "/f";
    auto t0 = std::chrono::steady_clock::now();
    std::string got;
    while (zlvhost::seconds_since(t0) < 60) {
      char buf[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(holders_[i]) + "/fd/3").c_str(), buf, sizeof buf);
      got = n > 0 ? std::string(buf, (size_t)n) : "";
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(got, want);
  }
  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_NE(Log().find("was busy: detached"), std::string::npos) << Log();
  // Gone from the namespace at once; the rest goes with the last file.
  EXPECT_EQ(Mounts().find(" " + mnt + " "), std::string::npos) << Mounts();
  for (pid_t p : holders_) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  holders_.clear();
  auto t0 = std::chrono::steady_clock::now();
  while ((!Mounts().empty() || !Loops().empty()) && zlvhost::seconds_since(t0) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Mounts(), "");
  EXPECT_EQ(Loops(), "");
}

// A host agent (libzlvagent over the daemon) holds a session with its
// worker donated while the live partition is mounted and written: the
// snapshot device's file is there for it and its forked child, refused to
// an unrelated host process with the driver's message; SIGTERM stops the
// session and takes everything down.
TEST_F(ZlvdTest, SigtermWithASessionRunningAndTheDeviceMountedTakesEverythingDown) {
  std::string image = MakeImage("disk.img", kDisk);
  std::string mnt = work_->path() + "/mnt";
  ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + mnt, "--mkfs"})) << Log();
  zlvhost::command_result st = Host({"env", "ZLV_STATE=" + state_, ZLV_BINARY, "status", "--json"});
  ASSERT_EQ(st.status, 0) << st.output;
  nlohmann::json status = nlohmann::json::parse(st.output, nullptr, false);
  ASSERT_TRUE(status.is_object()) << st.output;
  int major = -1, minor = -1;
  for (auto &d : status["devices"])
    if (d["name"] == "sdb1") major = d["major"], minor = d["minor"];
  ASSERT_GE(major, 0) << st.output;
  EXPECT_EQ(status["mounts"].size(), 1u) << st.output;

  std::string out = work_->path() + "/agent.out";
  pid_t agent;
  std::vector<std::string> args = {ZLVAGENT_PROBE, "hold", state_, std::to_string(major), std::to_string(minor),
                                   work_->path() + "/backing.cow"};
  std::string script = "exec";
  for (auto &a : args) script += " '" + a + "'";
  script += " >" + out + " 2>&1";
  char *argv[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
  ASSERT_EQ(posix_spawnp(&agent, "sh", nullptr, nullptr, argv, environ), 0);
  holders_.push_back(agent);
  auto t0 = std::chrono::steady_clock::now();
  while (read_all(out).find("running") == std::string::npos && zlvhost::seconds_since(t0) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string said = read_all(out);
  ASSERT_NE(said.find("running 1"), std::string::npos) << said << Log();
  EXPECT_NE(said.find("read 4096"), std::string::npos) << "the agent reads its snapshot device's file:\n" << said;
  EXPECT_NE(said.find("child read ok"), std::string::npos) << "and so does its child:\n" << said;
  EXPECT_TRUE(DevFiles().count("zlv1")) << "the snapshot device's file is there while its session runs";
  EXPECT_NE(Host({"dd", "if=" + state_ + "/dev/zlv1", "of=/dev/null", "count=1", "status=none"}).status, 0)
      << "an unrelated host process is refused";
  EXPECT_NE(Log().find("denying open on pid"), std::string::npos) << Log();
  ASSERT_EQ(HostIo("write", mnt + "/during", 0, 3 * MiB, 51), 0) << "the live file system is written meanwhile";

  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_NE(Log().find("session zlv1 stopped"), std::string::npos) << Log();
  EXPECT_EQ(Mounts(), "");
  EXPECT_EQ(Loops(), "");
  EXPECT_NE(access((state_ + "/zlvd.sock").c_str(), F_OK), 0) << "the socket is gone";
}

// A host close() of a FUSE file returns before its release reaches
// zlvd: a stop right after the last close of zlvN is not refused for it,
// and a file still held when the release does not come in time is.
TEST_F(ZlvdTest, AStopRightAfterTheLastCloseOfTheSnapshotFileSucceeds) {
  std::string image = MakeImage("disk.img", kDisk);
  ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + work_->path() + "/mnt", "--mkfs"})) << Log();
  zlvhost::command_result st = Host({"env", "ZLV_STATE=" + state_, ZLV_BINARY, "status", "--json"});
  nlohmann::json status = nlohmann::json::parse(st.output, nullptr, false);
  ASSERT_TRUE(status.is_object()) << st.output;
  int major = -1, minor = -1;
  for (auto &d : status["devices"])
    if (d["name"] == "sdb1") major = d["major"], minor = d["minor"];
  ASSERT_GE(major, 0) << st.output;
  struct late_close {
    const char *held_ms;  // how long after this process's close a child still holds the file
    const char *said;
  };
  for (late_close c : {late_close{"1000", "stop 0\njoined 0\n"}, late_close{"60000", "stop -1\n"}}) {
    zlvhost::command_result r = Host({ZLVAGENT_PROBE, "late-close", state_, std::to_string(major),
                                      std::to_string(minor), work_->path() + "/backing.cow", c.held_ms});
    EXPECT_EQ(r.status, 0) << r.output << Log();
    EXPECT_NE(r.output.find("read 4096\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << "held " << c.held_ms << " ms:\n" << r.output << Log();
  }
  EXPECT_EQ(Stop(), 0) << Log();
  EXPECT_EQ(Mounts(), "");
  EXPECT_EQ(Loops(), "");
}

TEST_F(ZlvdTest, TwoSignalsInARowStillLeaveTheHostClean) {
  std::string image = MakeImage("disk.img", kDisk);
  ASSERT_TRUE(Start({"--disk", image, "--mount", "sdb1:" + work_->path() + "/mnt", "--mkfs"})) << Log();
  kill(pid_, SIGTERM);
  kill(pid_, SIGTERM);
  int status = Reap(120);
  EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << Log();
  EXPECT_EQ(Mounts(), "") << Log();
  EXPECT_EQ(Loops(), "");
}

}  // namespace
