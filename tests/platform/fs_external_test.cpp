// Proves that a mount whose file system lives elsewhere takes part in the
// device's freeze: freeze_bdev runs its sync and freeze steps with the write
// gate closed, thaw_bdev its unfreeze step, and a failing step leaves the
// freeze state as the kernel's freeze_super/thaw_super do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/mount.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>

#include "tests/support/fixture.h"

namespace {

// Mounts a disk of its own and installs callbacks that log their names in steps_ and return an
// error chosen by the test. The tests then call freeze_bdev, thaw_bdev and fsync_bdev on bdev_ and
// compare the log, the freeze level and the nesting count with what the outcome should leave. The
// callbacks capture the fixture and read the error fields when they run, so a test can change an
// error between two calls. A test has to end thawed, because TearDown expects the unmount to
// succeed.
class ExternalFsTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    emu::disk_config c;
    c.sectors = 8192;
    c.write_cache = true;
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
    bdev_ = bdget(emu::disk_dev(disk_));
    ASSERT_NE(bdev_, nullptr);
    sb_ = emu::mount(emu::disk_dev(disk_), 4096);
    ASSERT_FALSE(IS_ERR(sb_));
    emu::fs_operations ops;
    ops.sync_fs = [this](struct super_block *) { return step("sync", sync_error_); };
    ops.freeze_fs = [this](struct super_block *sb) {
      // Logged ahead of the step's own name, so one full freeze gives three entries: "sync", "gate
      // closed", "freeze". The comparison is >= because the later freeze levels keep the gate
      // closed too.
      steps_.push_back(emu::fs_frozen(sb) >= SB_FREEZE_WRITE ? "gate closed" : "gate open");
      return step("freeze", freeze_error_);
    };
    ops.unfreeze_fs = [this](struct super_block *) { return step("unfreeze", unfreeze_error_); };
    emu::set_fs_operations(sb_, ops);
  }
  void TearDown() override {
    EXPECT_EQ(emu::umount(sb_), 0);
    bdput(bdev_);
    emu::destroy_disk(disk_);
    PlatformTest::TearDown();
  }
  // Logs the name before returning the error, so a failing step still appears, as the last entry.
  int step(const char *name, int error) {
    steps_.push_back(name);
    return error;
  }

  emu::test_disk *disk_ = nullptr;
  struct block_device *bdev_ = nullptr;
  struct super_block *sb_ = nullptr;
  std::vector<std::string> steps_;
  int sync_error_ = 0, freeze_error_ = 0, unfreeze_error_ = 0;
};

TEST_F(ExternalFsTest, FreezeAndThawRunTheFileSystemsOwnStepsInOrder) {
  struct super_block *got = freeze_bdev(bdev_);
  ASSERT_EQ(got, sb_);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_FREEZE_COMPLETE);
  EXPECT_EQ(steps_, (std::vector<std::string>{"sync", "gate closed", "freeze"}));
  EXPECT_GE(emu::disk_get_stats(disk_).flushes, 1u) << "the sync ends with a cache flush";

  // A nested freeze and its thaw leave the file system alone.
  EXPECT_EQ(freeze_bdev(bdev_), sb_);
  EXPECT_EQ(thaw_bdev(bdev_, sb_), 0);
  EXPECT_EQ(steps_.size(), 3u);

  EXPECT_EQ(thaw_bdev(bdev_, sb_), 0);
  EXPECT_EQ(steps_.back(), "unfreeze");
  EXPECT_EQ(emu::fs_frozen(sb_), SB_UNFROZEN);
}

// The expected steps stop at the one that fails: with a sync error the freeze callback is not
// reached, so its gate entry is missing as well.
struct FailCase {
  const char *name;
  int sync_error, freeze_error;
  std::vector<std::string> steps;
};

class ExternalFsFreezeFailure : public ExternalFsTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ExternalFsFreezeFailure, FailsTheFreezeAndReopensTheGate) {
  sync_error_ = GetParam().sync_error;
  freeze_error_ = GetParam().freeze_error;
  struct super_block *got = freeze_bdev(bdev_);
  ASSERT_TRUE(IS_ERR(got));
  EXPECT_EQ(PTR_ERR(got), -EIO);
  EXPECT_EQ(steps_, GetParam().steps);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_UNFROZEN) << "writers may go on";
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 0);
  // Once the file system recovers, the device freezes normally.
  sync_error_ = freeze_error_ = 0;
  // This runs a real freeze only because the failed one put the count back to 0; with a count of 1
  // it would pass as nested.
  ASSERT_EQ(freeze_bdev(bdev_), sb_);
  EXPECT_EQ(thaw_bdev(bdev_, sb_), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, ExternalFsFreezeFailure,
                         ::testing::Values(FailCase{"sync", -EIO, 0, {"sync"}},
                                           FailCase{"freeze", 0, -EIO, {"sync", "gate closed", "freeze"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExternalFsTest, FailedUnfreezeLeavesItFrozenUntilAThawSucceeds) {
  ASSERT_EQ(freeze_bdev(bdev_), sb_);
  unfreeze_error_ = -EIO;
  EXPECT_EQ(thaw_bdev(bdev_, sb_), -EIO);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_FREEZE_COMPLETE);
  EXPECT_EQ(bdev_->bd_fsfreeze_count, 1) << "the count is restored for a retry";
  unfreeze_error_ = 0;
  EXPECT_EQ(thaw_bdev(bdev_, sb_), 0);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_UNFROZEN);
}

TEST_F(ExternalFsTest, FsyncOfTheDeviceSyncsTheFileSystem) {
  EXPECT_EQ(fsync_bdev(bdev_), 0);
  EXPECT_EQ(steps_, (std::vector<std::string>{"sync"}));
  sync_error_ = -EIO;
  // The error is still set at teardown, where umount must return 0 all the same.
  EXPECT_EQ(fsync_bdev(bdev_), -EIO);
}

}  // namespace
