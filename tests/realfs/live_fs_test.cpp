// Proves that ext4 made on an emulated device through FUSE and loop takes
// real application writes as bios of the device, that freeze_bdev of the
// device freezes the host file system so that a copy of the device taken at
// the frozen point checks clean and holds exactly the files seen there, and
// that a run whose device fails is still taken down without a mount or loop
// device left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <emu/disk.h>
#include <emu/mount.h>
#include <emu/task.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fs.h>

#include "tests/realfs/realfs_support.h"
#include "host/host_fs.h"
#include "host/file_workload.h"

namespace {

constexpr sector_t kStart = 2048, kLen = 262144;  // a 128 MiB partition

class LiveFsTest : public RealFsTest {
 protected:
  void SetUp() override {
    RealFsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    disk_ = MakeDisk("sdb", true);
    ASSERT_NE(disk_, nullptr);
  }
  void TearDownHost() override {
    if (workload_) workload_->stop();
    workload_.reset();
    if (snap_) {
      EXPECT_EQ(snap_->stop(), "");
    }
    snap_.reset();
    if (live_) live_->stop();
    live_.reset();
    for (auto *d : {copy_, disk_})
      if (d) emu::destroy_disk(d);
  }
  emu::test_disk *MakeDisk(const char *name, bool partitioned) {
    emu::disk_config c;
    c.name = name;
    c.write_cache = true;
    c.irq_completion = true;
    c.delay_max_us = 100;
    if (partitioned) {
      c.sectors = kStart + kLen;
      c.partitions = {{kStart, kLen}};
    } else {
      c.sectors = kLen;
      c.minors = 1;
    }
    return emu::create_disk(c);
  }
  zlvhost::fs_config Config(emu::test_disk *disk, int partno, const char *name) {
    zlvhost::fs_config c;
    c.device = emu::disk_path(disk, partno);
    c.dev = emu::disk_dev(disk, partno);
    c.work_dir = WorkDir();
    c.name = name;
    c.step_timeout_s = 60;
    return c;
  }
  void MakeLive() {
    std::string error;
    live_ = zlvhost::host_fs::make_live(Config(disk_, 1, "live"), &error);
    ASSERT_NE(live_, nullptr) << error;
  }
  void StartWorkload() {
    zlvhost::workload_config w;
    w.dir = live_->mount_point() + "/data";
    w.threads = 3;
    w.max_bytes = 24u << 20;
    w.max_file = 2u << 20;
    workload_ = std::make_unique<zlvhost::file_workload>(w);
    std::string error;
    ASSERT_TRUE(workload_->start(&error)) << error;
  }
  void WaitForOps(uint64_t n) {
    auto start = std::chrono::steady_clock::now();
    while (workload_->ops_done() < n && zlvhost::seconds_since(start) < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(workload_->ops_done(), n);
  }

  emu::test_disk *disk_ = nullptr, *copy_ = nullptr;
  std::unique_ptr<zlvhost::host_fs> live_, snap_;
  std::unique_ptr<zlvhost::file_workload> workload_;
};

TEST_F(LiveFsTest, FreezingTheDeviceGivesACopyThatChecksCleanWithTheFrozenFiles) {
  MakeLive();
  EXPECT_GT(emu::disk_get_stats(disk_).writes, 0u) << "mkfs wrote through the device";
  StartWorkload();
  WaitForOps(150);

  copy_ = MakeDisk("sdc", false);
  ASSERT_NE(copy_, nullptr);
  zlvhost::manifest frozen;
  std::string manifest_error;
  uint64_t ops_at_freeze = 0;
  std::vector<char> image(kLen * 512);
  live_->set_frozen_point([&] {
    ops_at_freeze = workload_->ops_done();
    zlvhost::take_manifest(live_->mount_point() + "/data", &frozen, &manifest_error);
  });

  // What the driver does at a snapshot's start, from a task of its own.
  struct block_device *bdev = bdget(emu::disk_dev(disk_, 1));
  ASSERT_NE(bdev, nullptr);
  struct super_block *sb = nullptr;
  uint64_t ops_while_frozen = 0;
  task_struct *proc = emu::create_process("freezer");
  emu::run_in_process(proc, [&] {
    sb = freeze_bdev(bdev);
    if (IS_ERR_OR_NULL(sb)) return;
    // Frozen: the medium is the point in time, and no application gets on.
    emu::disk_drain(disk_);
    emu::disk_read_raw(disk_, kStart, image.data(), image.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ops_while_frozen = workload_->ops_done() - ops_at_freeze;
    thaw_bdev(bdev, sb);
  });
  emu::exit_process(proc);
  bdput(bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  EXPECT_EQ(sb, live_->super());
  EXPECT_EQ(manifest_error, "");
  EXPECT_GT(frozen.size(), 3u);
  EXPECT_EQ(ops_while_frozen, 0u) << "writers are held back while frozen";
  zlvhost::freeze_times t = live_->freezes();
  EXPECT_EQ(t.count, 1u);
  EXPECT_GE(t.frozen_s, 0.3);

  // The applications go on after the thaw and change what was frozen.
  WaitForOps(ops_at_freeze + 150);
  workload_->stop();
  zlvhost::workload_stats ws = workload_->stats();
  EXPECT_EQ(ws.errors, 0u) << ws.first_error;
  EXPECT_GT(ws.renames, 0u);
  EXPECT_GT(ws.deletes, 0u);
  zlvhost::manifest after;
  std::string error;
  ASSERT_TRUE(zlvhost::take_manifest(live_->mount_point() + "/data", &after, &error)) << error;
  EXPECT_GT(zlvhost::count_changed(frozen, after), 0u);

  emu::disk_write_raw(copy_, 0, image.data(), image.size());
  zlvhost::fsck_result fsck;
  snap_ = zlvhost::host_fs::open_snapshot(Config(copy_, 0, "copy"), &error, &fsck);
  ASSERT_NE(snap_, nullptr) << error;
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  zlvhost::manifest got;
  ASSERT_TRUE(zlvhost::take_manifest(snap_->mount_point() + "/data", &got, &error)) << error;
  EXPECT_EQ(zlvhost::compare_manifests(frozen, got), std::vector<std::string>{});
  EXPECT_EQ(emu::disk_get_stats(copy_).writes, 0u) << "the copy was only read";

  // The live file system itself checks clean once taken down.
  EXPECT_EQ(live_->stop(), "");
  live_.reset();
  snap_->stop();
  snap_ = zlvhost::host_fs::open_snapshot(Config(disk_, 1, "final"), &error, &fsck, false);
  ASSERT_NE(snap_, nullptr) << error;
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(LiveFsTest, AFailingDeviceIsStillTakenDownCompletely) {
  MakeLive();
  StartWorkload();
  WaitForOps(50);
  emu::disk_fault f;
  f.ops = emu::op_bit(REQ_OP_WRITE);
  emu::disk_add_fault(disk_, f);
  // ext4 meets the errors at its next commit or fsync.
  auto start = std::chrono::steady_clock::now();
  while (zlvhost::seconds_since(start) < 30) {
    workload_->stop();
    if (workload_->stats().errors) break;
    workload_ = nullptr;
    StartWorkload();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(workload_, nullptr);
  EXPECT_GT(workload_->stats().errors, 0u);
  EXPECT_GT(live_->exporter()->stats().errors, 0u);
  live_->stop();
  live_.reset();
  EXPECT_EQ(MountsUnder(WorkDir()), "");
  EXPECT_EQ(LoopsOver(WorkDir()), "");
}

TEST_F(LiveFsTest, AHungDeviceDoesNotHangTheTeardown) {
  MakeLive();
  StartWorkload();
  WaitForOps(30);
  workload_->stop();
  // Every bio now takes longer than the steps may: the unmount's final
  // writes wait on the device, past the step's limit.
  emu::disk_set_completion(disk_, true, 3000000, 3000000);
  live_->set_step_timeout(1);
  auto start = std::chrono::steady_clock::now();
  live_->stop();
  live_.reset();
  // Bounded, not hung: the bios already in the device still take their
  // time, everything else is cut short.
  EXPECT_LT(zlvhost::seconds_since(start), 120);
  emu::disk_set_completion(disk_, true, 0, 100);
  EXPECT_EQ(MountsUnder(WorkDir()), "");
  EXPECT_EQ(LoopsOver(WorkDir()), "");
}

}  // namespace
