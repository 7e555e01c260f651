// Proves, with the driver loaded and used as a backup agent does, that a
// snapshot of a live ext4 taken through the real freeze is a file system
// that checks clean and keeps the old contents of every file changed after
// it (overwritten, deleted, renamed, appended to), and that a snapshot
// whose backing file fails comes back to the host as I/O errors, fails its
// check and is still taken down, while the live file system goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <emu/disk.h>
#include <emu/files.h>
#include <emu/module.h>
#include <emu/task.h>
#include <linux/kdev_t.h>

#include "agent/agent.h"
#include "agent/backup.h"
#include "tests/realfs/realfs_support.h"
#include "host/host_fs.h"
#include "host/file_workload.h"

namespace {

constexpr sector_t kStart = 2048, kLen = 262144;  // 128 MiB

class SnapshotFsTest : public RealFsTest {
 protected:
  void SetUp() override {
    RealFsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(emu::insmod("zlvdriver"), 0);
    loaded_ = true;
    emu::disk_config c;
    c.sectors = kStart + kLen;
    c.write_cache = true;
    c.irq_completion = true;
    c.delay_max_us = 100;
    c.partitions = {{kStart, kLen}};
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
    agent_ = emu::create_process(zlvagent::AGENT_COMM);
    InAgent([&] { ASSERT_EQ(ctl_.open(), 0); });
    InAgent([&] {
      std::string error;
      live_ = zlvhost::host_fs::make_live(Config(emu::disk_path(disk_, 1), emu::disk_dev(disk_, 1), "live"), &error);
      ASSERT_NE(live_, nullptr) << error;
    });
  }
  void TearDownHost() override {
    if (agent_) {
      InAgent([&] {
        snap_.reset();
        if (session_.running()) {
          EXPECT_EQ(session_.stop(&ctl_), 0);
        }
        if (ctl_.is_open()) ctl_.close();
      });
    }
    if (live_) {
      EXPECT_EQ(live_->stop(), "");
    }
    live_.reset();
    if (agent_) emu::exit_process(agent_);
    if (disk_) emu::destroy_disk(disk_);
    if (loaded_) {
      EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    }
  }
  void InAgent(const std::function<void()> &fn) { emu::run_in_process(agent_, fn); }
  zlvhost::fs_config Config(const std::string &device, dev_t dev, const char *name) {
    zlvhost::fs_config c;
    c.device = device;
    c.dev = dev;
    c.work_dir = WorkDir();
    c.name = name;
    c.parent = emu::current_or_null();
    return c;
  }
  // Starts a snapshot with change tracking from the calling agent task,
  // which alone (with its descendants) may open the snapshot device; the
  // manifest of the data directory is taken at its frozen point.
  void StartSnapshot() {
    live_->set_frozen_point([&] { zlvhost::take_manifest(Data(), &frozen_, &manifest_error_); });
    dev_t dev = emu::disk_dev(disk_, 1);
    zlvagent::target t{(int)MAJOR(dev), (int)MINOR(dev), "sdb1", emu::disk_path(disk_, 1)};
    ASSERT_EQ(session_.start(&ctl_, agent_, t, Backing(), MODE_CHANGE_TRACKING | USER_SPACE_FILE, 256 * 1024), 0)
        << session_.failed_step();
    live_->set_frozen_point(nullptr);
    EXPECT_EQ(manifest_error_, "");
  }
  void Body1();
  void Body2();
  std::string Data() const { return live_->mount_point() + "/data"; }
  // Every call on the live mount is a child's (this process serves its
  // device): a test killed outright then leaves nothing of its own waiting
  // on it.
  static void Run(const std::vector<std::string> &argv) {
    zlvhost::command_result r = zlvhost::run_command(argv, 120);
    ASSERT_EQ(r.status, 0) << r.describe(argv);
  }
  // Flushes the live file system alone: never every file system of the
  // host (sync), some of which this test does not own.
  void SyncLive() { Run({"sync", "-f", Data()}); }
  std::string Backing() const { return WorkDir() + "/snap.cow"; }
  // len new bytes (of no pattern: only manifests compare them), fsynced.
  static void WriteFile(const std::string &path, size_t len, bool append = false) {
    std::vector<std::string> dd = {"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=" + std::to_string(len),
                                   "iflag=count_bytes,fullblock", "status=none"};
    dd.push_back(append ? "conv=notrunc,fsync" : "conv=fsync");
    if (append) dd.push_back("oflag=append");
    Run(dd);
  }
  static void MakeDir(const std::string &path) { Run({"mkdir", path}); }

  bool loaded_ = false;
  emu::test_disk *disk_ = nullptr;
  task_struct *agent_ = nullptr;
  zlvagent::control ctl_;
  zlvagent::backup_session session_;
  std::unique_ptr<zlvhost::host_fs> live_, snap_;
  zlvhost::manifest frozen_;
  std::string manifest_error_;
};

TEST_F(SnapshotFsTest, FilesChangedAfterTheSnapshotKeepTheirOldContentsInIt) {
  MakeDir(Data());
  MakeDir(Data() + "/d");
  WriteFile(Data() + "/overwritten", 3 << 20);
  WriteFile(Data() + "/deleted", 300 << 10);
  WriteFile(Data() + "/renamed", 5000);
  WriteFile(Data() + "/d/appended", 70000);
  WriteFile(Data() + "/kept", 1 << 20);
  InAgent([&] { Body1(); });
}

void SnapshotFsTest::Body1() {
  StartSnapshot();
  ASSERT_EQ(frozen_.size(), 5u);

  WriteFile(Data() + "/overwritten", 3 << 20);
  Run({"rm", Data() + "/deleted"});
  Run({"mv", Data() + "/renamed", Data() + "/renamed2"});
  WriteFile(Data() + "/d/appended", 12345, true);
  WriteFile(Data() + "/new", 200000);
  SyncLive();
  zlvhost::manifest live;
  std::string error;
  ASSERT_TRUE(zlvhost::take_manifest(Data(), &live, &error)) << error;
  EXPECT_EQ(zlvhost::compare_manifests(frozen_, live).size(), 6u) << "five changes on the live side";

  zlvhost::fsck_result fsck;
  snap_ = zlvhost::host_fs::open_snapshot(Config(zlvagent::snapshot_path(session_.id()), 0, "snap"), &error, &fsck);
  ASSERT_NE(snap_, nullptr) << error;
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  zlvhost::manifest got;
  ASSERT_TRUE(zlvhost::take_manifest(snap_->mount_point() + "/data", &got, &error)) << error;
  EXPECT_EQ(zlvhost::compare_manifests(frozen_, got), std::vector<std::string>{});
  EXPECT_GT(std::filesystem::file_size(Backing()), (3u << 20) / 2) << "the overwritten blocks were copied first";
  std::string text;
  ASSERT_GE(ctl_.session_error(session_.id(), &text), 0);
  EXPECT_EQ(text, "");
}

TEST_F(SnapshotFsTest, AFailingBackingFileFailsTheSnapshotsCheckAndNotTheLiveFileSystem) {
  MakeDir(Data());
  for (int i = 0; i < 8; i++) WriteFile(Data() + "/f" + std::to_string(i), 1 << 20);
  emu::file_faults faults;
  faults.fail_write = 2;
  emu::set_path_faults(Backing().c_str(), faults);
  InAgent([&] { Body2(); });
}

void SnapshotFsTest::Body2() {
  StartSnapshot();
  // The live side overwrites everything: the copies meet the failing file.
  for (int i = 0; i < 8; i++) WriteFile(Data() + "/f" + std::to_string(i), 1 << 20);
  SyncLive();
  std::string text;
  for (int i = 0; i < 500 && text.empty(); i++) {
    ctl_.session_error(session_.id(), &text);
    if (text.empty()) usleep(10000);
  }
  EXPECT_EQ(text, "FILE IO ERROR");

  std::string error;
  zlvhost::fsck_result fsck;
  snap_ = zlvhost::host_fs::open_snapshot(Config(zlvagent::snapshot_path(session_.id()), 0, "snap"), &error, &fsck);
  EXPECT_EQ(snap_, nullptr) << "a failed snapshot does not check clean";
  EXPECT_NE(fsck.status, 0);
  EXPECT_EQ(MountsUnder(WorkDir() + "/snap"), "");
  emu::clear_path_faults(Backing().c_str());

  // The live file system went on and still holds what was written last.
  WriteFile(Data() + "/after", 4096);
  zlvhost::manifest live;
  ASSERT_TRUE(zlvhost::take_manifest(Data(), &live, &error)) << error;
  EXPECT_EQ(live.size(), 9u);
  zlvhost::export_stats st = live_->exporter()->stats();
  EXPECT_EQ(st.errors, 0u) << "no write of the live file system failed: " << st.first_error;
}

}  // namespace
