// Every block device of the platform as a file of one FUSE export: files
// that come and go with the devices, of the devices' sizes and modes;
// opens, I/O and releases of host programs run in the platform tasks that
// stand for their host threads (the runner), as bios of those tasks. All
// host I/O on the export runs in child processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <emu/disk.h>
#include <emu/task.h>
#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/sched.h>

#include "host/fuse_export.h"
#include "tests/realfs/realfs_support.h"
#include "tests/support/watchdog.h"

extern char **environ;

namespace {

class DeviceFilesTest : public RealFsTest {
 protected:
  void SetUp() override {
    RealFsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sdb_ = Disk("sdb", 32768, {{2048, 16384}, {18432, 8192}});
    ASSERT_NE(sdb_, nullptr);
    dir_ = WorkDir() + "/dev";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDownHost() override {
    for (pid_t p : holders_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (export_) export_->stop();
    export_.reset();
    for (emu::test_disk *d : disks_) emu::destroy_disk(d);
    for (auto &[tid, p] : callers_) emu::exit_process(p);
    if (fusectl_hidden_) umount2(kFusectl, MNT_DETACH);
  }
  emu::test_disk *Disk(const char *name, sector_t sectors, std::vector<emu::disk_partition> parts) {
    emu::disk_config c;
    c.name = name;
    c.sectors = sectors;
    c.write_cache = true;
    c.irq_completion = true;
    c.delay_max_us = 100;
    c.partitions = parts;
    emu::test_disk *d = emu::create_disk(c);
    if (d) disks_.push_back(d);
    return d;
  }
  void Export(bool with_runner) {
    zlvhost::export_config c;
    c.mount_dir = dir_;
    c.all_devices = true;
    c.comm = "dev-export";
    if (with_runner)
      c.run_as_caller = [this](pid_t tid, const std::function<void()> &fn) -> int {
        task_struct *p;
        {
          std::lock_guard<std::mutex> guard(lock_);
          if (refuse_) return -EIO;
          calls_.push_back(tid);
          auto it = callers_.find(tid);
          if (it == callers_.end()) it = callers_.emplace(tid, emu::create_process(("host-" + std::to_string(tid)).c_str())).first;
          p = it->second;
        }
        emu::run_in_process(p, fn);
        return 0;
      };
    std::string error;
    export_ = zlvhost::block_export::start(c, &error);
    ASSERT_NE(export_, nullptr) << error;
  }
  zlvhost::command_result Sh(const std::string &script) { return zlvhost::run_command({"sh", "-c", script}, 60); }
  std::string Out(const std::string &script) {
    zlvhost::command_result r = Sh(script);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.output;
    return r.output;
  }
  void WriteHostFile(const std::string &path, const std::vector<char> &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), (std::streamsize)data.size());
  }
  static std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (char)(seed * 131 + i * 7 + (i >> 9));
    return v;
  }
  // Hides fusectl behind an empty file system, in the test's own mount
  // namespace; false where the test has none and the host mounted it.
  bool HideFusectl() {
    auto ns = [](const char *pid) {
      char buf[64] = {};
      return readlink(("/proc/" + std::string(pid) + "/ns/mnt").c_str(), buf, sizeof buf - 1) > 0 ? std::string(buf) : "";
    };
    if (ns("self") != ns("1")) {
      EXPECT_EQ(mount("none", kFusectl, "tmpfs", MS_RDONLY, "size=4k"), 0) << strerror(errno);
      fusectl_hidden_ = true;
      return true;
    }
    bool empty = true;
    if (DIR *d = opendir(kFusectl)) {
      while (struct dirent *e = readdir(d)) empty = empty && e->d_name[0] == '.';
      closedir(d);
    }
    return empty;
  }
  // A host process that holds path open as its descriptor 3 and, once a
  // line comes on *go, reads the file through it to the end. Nothing but
  // the shell's own builtins until then: every close of a copy of the
  // descriptor (a child's exit) would be a request to the export.
  pid_t Holder(const std::string &path, int *go) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    std::string script = "exec 3<" + path + "; read line; exec cat <&3";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
    pid_t p = 0;
    EXPECT_EQ(posix_spawnp(&p, "sh", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (p <= 0) {
      close(fds[1]);
      return 0;
    }
    *go = fds[1];
    holders_.push_back(p);
    std::string fd3 = "/proc/" + std::to_string(p) + "/fd/3";
    zlvtest::await(
        [&] {
          char buf[4096];
          ssize_t n = readlink(fd3.c_str(), buf, sizeof buf);
          return n > 0 && std::string(buf, (size_t)n) == path;
        },
        "the holder to open " + path, 60);
    return p;
  }

  static constexpr const char *kFusectl = "/sys/fs/fuse/connections";

  emu::test_disk *sdb_ = nullptr;
  bool fusectl_hidden_ = false;
  std::vector<emu::test_disk *> disks_;
  std::string dir_;
  std::unique_ptr<zlvhost::block_export> export_;
  std::mutex lock_;
  bool refuse_ = false;
  std::vector<pid_t> calls_;
  std::map<pid_t, task_struct *> callers_;
  std::vector<pid_t> holders_;
};

TEST_F(DeviceFilesTest, EachDeviceIsAFileOfItsSizeFromItsAdditionToItsRemoval) {
  Export(false);
  EXPECT_EQ(Out("ls -1 " + dir_), "sdb\nsdb1\nsdb2\n");
  EXPECT_EQ(Out("stat -c '%n %s %a' " + dir_ + "/sdb " + dir_ + "/sdb1 " + dir_ + "/sdb2"),
            dir_ + "/sdb 16777216 644\n" + dir_ + "/sdb1 8388608 644\n" + dir_ + "/sdb2 4194304 644\n");

  emu::test_disk *sdc = Disk("sdc", 8192, {});
  ASSERT_NE(sdc, nullptr);
  EXPECT_EQ(Out("ls -1 " + dir_), "sdb\nsdb1\nsdb2\nsdc\n") << "a device added later appears";
  set_disk_ro(emu::disk_gendisk(sdc), 1);
  EXPECT_EQ(Out("stat -c %a " + dir_ + "/sdc"), "444\n");
  EXPECT_NE(Sh("dd if=/dev/zero of=" + dir_ + "/sdc bs=512 count=1 conv=notrunc").status, 0)
      << "a read-only device refuses writers";
  EXPECT_EQ(Out("dd if=" + dir_ + "/sdc bs=4096 count=1 status=none | wc -c"), "4096\n");

  std::erase(disks_, sdc);
  emu::destroy_disk(sdc);
  EXPECT_EQ(Out("ls -1 " + dir_), "sdb\nsdb1\nsdb2\n") << "a removed device vanishes";
  EXPECT_NE(Sh("test -e " + dir_ + "/sdc").status, 0);
  EXPECT_NE(Sh("test -e " + dir_ + "/nosuch").status, 0);
}

TEST_F(DeviceFilesTest, HostIoRunsInTheCallersTasksAndReachesTheRightDevice) {
  Export(true);
  std::mutex lock;
  std::set<std::string> submitters;
  emu::disk_set_observer(sdb_, [&](struct bio *) {
    std::lock_guard<std::mutex> guard(lock);
    submitters.insert(current->comm);
  });
  std::vector<char> data = Pattern(3 * 4096 + 1000, 5);
  WriteHostFile(WorkDir() + "/src", data);
  Out("dd if=" + WorkDir() + "/src of=" + dir_ + "/sdb2 bs=4096 seek=3 conv=notrunc,fsync status=none");
  std::vector<char> raw(data.size());
  emu::disk_read_raw(sdb_, 18432 + 3 * 8, raw.data(), raw.size());
  EXPECT_TRUE(raw == data) << "partition 2's medium holds the write";
  std::vector<char> other = Pattern(8192, 6);
  emu::disk_write_raw(sdb_, 2048 + 16, other.data(), other.size());
  Out("dd if=" + dir_ + "/sdb1 of=" + WorkDir() + "/back bs=4096 skip=2 count=2 status=none");
  std::ifstream in(WorkDir() + "/back", std::ios::binary);
  std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == other) << "partition 1's medium is what the host reads";
  emu::disk_set_observer(sdb_, nullptr);

  std::set<std::string> callers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ASSERT_FALSE(calls_.empty());
    for (pid_t t : calls_) {
      EXPECT_NE(t, gettid()) << "the test itself does no I/O on the export";
      callers.insert("host-" + std::to_string(t));
    }
  }
  ASSERT_FALSE(submitters.empty());
  for (const std::string &s : submitters) EXPECT_TRUE(callers.count(s.substr(0, 15))) << s << " is no caller's task";

  // An open whose caller has no task to run in fails, and nothing is held.
  {
    std::lock_guard<std::mutex> guard(lock_);
    refuse_ = true;
  }
  EXPECT_NE(Sh("dd if=" + dir_ + "/sdb1 of=/dev/null bs=4096 count=1 status=none").status, 0);
  {
    std::lock_guard<std::mutex> guard(lock_);
    refuse_ = false;
  }
  EXPECT_EQ(emu::disk_get_stats(sdb_).opens, emu::disk_get_stats(sdb_).releases) << "every open was released";
}

TEST_F(DeviceFilesTest, FilesStillOpenWhenTheExportStopsAreReleased) {
  Export(true);
  emu::test_disk *sdc = Disk("sdc", 8192, {});
  ASSERT_NE(sdc, nullptr);
  for (const char *name : {"sdb1", "sdc"}) {
    pid_t p;
    std::string script = std::string("exec 3<") + dir_ + "/" + name + "; exec sleep 600";
    char *argv[] = {(char *)"sh", (char *)"-c", script.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&p, "sh", nullptr, nullptr, argv, environ), 0);
    holders_.push_back(p);
  }
  auto t0 = std::chrono::steady_clock::now();
  while (emu::disk_get_stats(sdc).opens < 2 && zlvhost::seconds_since(t0) < 30) usleep(10000);
  EXPECT_GE(emu::disk_get_stats(sdc).opens, 2u) << "the holder's open reached the device (scan + open)";
  // The device goes while it is held: its file goes from the listing.
  std::erase(disks_, sdc);
  emu::destroy_disk(sdc);
  EXPECT_EQ(Out("ls -1 " + dir_), "sdb\nsdb1\nsdb2\n");
  export_->stop();
  export_.reset();
  EXPECT_EQ(emu::disk_get_stats(sdb_).opens, emu::disk_get_stats(sdb_).releases);
}

// Many hosts do not mount fusectl: the export still ends its connection
// when a host process holds a file through the stop (else the loop's
// threads wait in their reads for ever), and I/O on the held file fails.
TEST_F(DeviceFilesTest, StopEndsTheConnectionOfAHeldFileWhereTheHostHasNoFusectl) {
  if (!HideFusectl()) GTEST_SKIP() << "no mount namespace of the test's own to hide the host's fusectl in";
  Export(false);
  int go = -1;
  pid_t holder = Holder(dir_ + "/sdb2", &go);
  ASSERT_GT(holder, 0);
  {
    zlvtest::watchdog w("the stop with a file held", 60);
    export_->stop(4);
  }
  export_.reset();
  EXPECT_EQ(MountsUnder(dir_), "");
  EXPECT_EQ(write(go, "\n", 1), 1);
  close(go);
  int status = -1;
  ASSERT_TRUE(zlvtest::await([&] { return waitpid(holder, &status, WNOHANG) == holder; }, "the holder's read", 60));
  std::erase(holders_, holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the read of the held file fails: " << status;
  EXPECT_EQ(emu::disk_get_stats(sdb_).opens, emu::disk_get_stats(sdb_).releases);
}

// A stop refused as busy waits for this: a host close() returns before
// its release reaches the export.
TEST_F(DeviceFilesTest, WaitClosedLastsUntilTheHostsFileIsReleased) {
  Export(false);
  int go = -1;
  pid_t holder = Holder(dir_ + "/sdb2", &go);
  ASSERT_GT(holder, 0);
  EXPECT_FALSE(export_->wait_closed("sdb2", 0.2)) << "the holder has it open";
  EXPECT_TRUE(export_->wait_closed("sdb1", 0.2)) << "nobody opened sdb1";
  EXPECT_EQ(write(go, "\n", 1), 1);
  close(go);
  int status = -1;
  ASSERT_TRUE(zlvtest::await([&] { return waitpid(holder, &status, WNOHANG) == holder; }, "the holder's read", 60));
  std::erase(holders_, holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(export_->wait_closed("sdb2", 60));
  EXPECT_EQ(emu::disk_get_stats(sdb_).opens, emu::disk_get_stats(sdb_).releases);
}

}  // namespace
