// Proves that mounts give super blocks that get_super finds, that
// freeze_bdev/thaw_bdev nest under bd_fsfreeze_count with the 4.18
// results, that fsync_bdev flushes a mounted device, and that writes
// through a mount go through the write gate in whole file-system blocks.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <linux/blkdev.h>
#include <linux/fs.h>

#include "tests/support/fixture.h"

namespace {

// Checks mounting, freezing, syncing and writing on the first of two adjacent partitions of one
// disk. The fixture holds its own reference to that partition but leaves mounting to the tests,
// since some look at the unmounted device first. Once sb_ is set, TearDown unmounts it and expects
// success, so a test must first thaw the file system and close files on it. Raw reads address the
// whole disk in 512-byte sectors, so a file-system offset is found at kStart plus offset / 512.
constexpr sector_t kStart = 2048, kLen = 8192;

class FsTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    emu::disk_config c;
    c.sectors = 16384;
    c.write_cache = true;
    // The second partition starts at sector 10240 and stays unmounted, for the cases that need a
    // device with no super block.
    c.partitions = {{kStart, kLen}, {kStart + kLen, 2048}};
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
    part_ = bdget(emu::disk_dev(disk_, 1));
    ASSERT_NE(part_, nullptr);
  }
  void TearDown() override {
    if (sb_) {
      EXPECT_EQ(emu::umount(sb_), 0);
    }
    bdput(part_);
    emu::destroy_disk(disk_);
    PlatformTest::TearDown();
  }
  // Hands its result over in sb_ because ASSERT_FALSE can only be used in a function returning
  // void.
  void mount(unsigned blocksize = 4096, const char *at = nullptr) {
    sb_ = emu::mount(emu::disk_dev(disk_, 1), blocksize, at);
    ASSERT_FALSE(IS_ERR(sb_)) << PTR_ERR(sb_);
  }
  emu::test_disk *disk_ = nullptr;
  struct block_device *part_ = nullptr;
  struct super_block *sb_ = nullptr;
};

TEST_F(FsTest, MountGivesASuperBlockThatGetSuperFinds) {
  EXPECT_EQ(get_super(part_), nullptr);
  mount(1024);
  EXPECT_EQ(sb_->s_blocksize, 1024u);
  EXPECT_EQ(sb_->s_blocksize_bits, 10);
  EXPECT_EQ(sb_->s_bdev, part_) << "the mount opened the same block device";
  EXPECT_EQ(part_->bd_super, sb_);
  EXPECT_NE(part_->bd_disk, nullptr);
  struct super_block *found = get_super(part_);
  ASSERT_EQ(found, sb_);
  // One reference belongs to the mount and one to get_super, which drop_super gives back.
  EXPECT_EQ(sb_->s_count, 2);
  drop_super(found);
  EXPECT_EQ(sb_->s_count, 1);
  struct block_device *whole = bdget(emu::disk_dev(disk_, 0));
  EXPECT_EQ(get_super(whole), nullptr) << "the whole disk is not mounted";
  bdput(whole);
}

TEST_F(FsTest, MountRefusals) {
  // 256 is below the 512-byte sector, 1000 is no power of two, and 8192 is larger than a 4096-byte
  // page.
  for (unsigned bad : {256u, 1000u, 8192u})
    EXPECT_EQ(PTR_ERR(emu::mount(emu::disk_dev(disk_, 1), bad)), -EINVAL) << bad;
  EXPECT_EQ(PTR_ERR(emu::mount(emu::disk_dev(disk_, 5), 4096)), -ENXIO);
  mount();
  EXPECT_EQ(PTR_ERR(emu::mount(emu::disk_dev(disk_, 1), 4096)), -EBUSY) << "mounted already";
  struct block_device *other = bdget(emu::disk_dev(disk_, 2));
  // Null is not an error here: the count still rises, so the freeze has to be paired with a thaw,
  // which is given a null super block.
  EXPECT_EQ(freeze_bdev(other), nullptr) << "nothing mounted: no super block";
  EXPECT_EQ(other->bd_fsfreeze_count, 1);
  EXPECT_EQ(PTR_ERR(emu::mount(emu::disk_dev(disk_, 2), 4096)), -EBUSY) << "no mount while frozen";
  EXPECT_EQ(thaw_bdev(other, nullptr), 0);
  EXPECT_EQ(other->bd_fsfreeze_count, 0);
  bdput(other);
}

TEST_F(FsTest, FreezesNestAndOnlyTheLastThawThaws) {
  mount();
  struct super_block *first = freeze_bdev(part_);
  EXPECT_EQ(first, sb_);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_FREEZE_COMPLETE);
  EXPECT_EQ(freeze_bdev(part_), sb_) << "nested: the super block, no new freeze";
  EXPECT_EQ(part_->bd_fsfreeze_count, 2);
  EXPECT_EQ(thaw_bdev(part_, sb_), 0);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_FREEZE_COMPLETE) << "one freeze still holds";
  EXPECT_EQ(thaw_bdev(part_, sb_), 0);
  EXPECT_EQ(emu::fs_frozen(sb_), SB_UNFROZEN);
  // The refused thaw must leave the count at 0 and not take it to -1.
  EXPECT_EQ(thaw_bdev(part_, sb_), -EINVAL) << "nothing to thaw";
  EXPECT_EQ(part_->bd_fsfreeze_count, 0);
}

TEST_F(FsTest, FreezeOfAnAlreadyFrozenFileSystemFailsAndRestoresTheCount) {
  mount();
  // Freezes the super block without raising bd_fsfreeze_count, so freeze_bdev sees a first freeze,
  // attempts it and gets -EBUSY.
  ASSERT_EQ(emu::fs_freeze(sb_), 0);  // FIFREEZE
  EXPECT_EQ(PTR_ERR(freeze_bdev(part_)), -EBUSY);
  EXPECT_EQ(part_->bd_fsfreeze_count, 0);
  EXPECT_EQ(emu::umount(sb_), -EBUSY) << "no unmount while frozen";
  EXPECT_EQ(emu::fs_thaw(sb_), 0);
  EXPECT_EQ(emu::fs_thaw(sb_), -EINVAL);
}

TEST_F(FsTest, ThawThatFailsKeepsTheCount) {
  mount();
  ASSERT_EQ(freeze_bdev(part_), sb_);
  ASSERT_EQ(emu::fs_thaw(sb_), 0);  // thawed behind the device's back
  EXPECT_EQ(thaw_bdev(part_, sb_), -EINVAL);
  EXPECT_EQ(part_->bd_fsfreeze_count, 1);
  // With no super block given there is nothing to unfreeze, so only the count drops, from 1 to 0.
  EXPECT_EQ(thaw_bdev(part_, nullptr), 0);
}

TEST_F(FsTest, FreezeHookRunsAtTheFrozenPoint) {
  mount();
  // -1 tells a hook that never ran from one that saw SB_UNFROZEN, which is 0.
  int frozen_seen = -1;
  emu::set_freeze_hook(sb_, [&](struct super_block *sb) { frozen_seen = emu::fs_frozen(sb); });
  ASSERT_EQ(freeze_bdev(part_), sb_);
  EXPECT_EQ(frozen_seen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(thaw_bdev(part_, sb_), 0);
}

TEST_F(FsTest, FsyncFlushesAMountedDeviceOnly) {
  // Starting from zero lets the totals below be exact: 0 while unmounted, 1 after the mounted
  // fsync, 2 after the freeze.
  emu::disk_reset_stats(disk_);
  EXPECT_EQ(fsync_bdev(part_), 0);
  EXPECT_EQ(emu::disk_get_stats(disk_).flushes, 0u) << "nothing mounted, nothing cached";
  mount();
  EXPECT_EQ(fsync_bdev(part_), 0);
  EXPECT_EQ(emu::disk_get_stats(disk_).flushes, 1u);
  ASSERT_EQ(freeze_bdev(part_), sb_);
  EXPECT_EQ(emu::disk_get_stats(disk_).flushes, 2u) << "freezing syncs the file system";
  EXPECT_EQ(thaw_bdev(part_, sb_), 0);
}

TEST_F(FsTest, WritesMoveWholeBlocksThroughTheGate) {
  mount(4096);
  std::vector<unsigned> sizes, ops;
  emu::disk_set_observer(disk_, [&](struct bio *bio) {
    sizes.push_back(bio->bi_iter.bi_size);
    ops.push_back(bio_op(bio));
  });
  ASSERT_EQ(emu::fs_write(sb_, 4096 + 10, "0123456789", 10), 10);
  EXPECT_EQ(sizes, (std::vector<unsigned>{4096, 4096}));
  EXPECT_EQ(ops, (std::vector<unsigned>{REQ_OP_READ, REQ_OP_WRITE})) << "read, patch, write back";
  char raw[20];
  // Byte 4096 of the partition is sector 8, so raw holds the first 20 bytes of that block and the
  // text begins at index 10.
  emu::disk_read_raw(disk_, kStart + 8, raw, sizeof(raw));
  EXPECT_EQ(std::string(raw + 10, 10), "0123456789");
  char back[10];
  EXPECT_EQ(emu::fs_read(sb_, 4096 + 10, back, sizeof(back)), 10);
  EXPECT_EQ(std::string(back, 10), "0123456789");
  EXPECT_EQ(emu::fs_writers(sb_), 0);
  // The observer refers to local vectors, so it must be gone before TearDown unmounts.
  emu::disk_set_observer(disk_, nullptr);
}

TEST_F(FsTest, FilesUnderTheMountPointWriteThroughTheFileSystem) {
  mount(4096, "/mnt/data");
  long fd = sys_open("/mnt/data/file", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_pwrite(fd, "abc", 3, 8192), 3);
  char raw[3];
  // File offset 8192 lands at the same offset of the partition, 8192 / 512 = 16 sectors in.
  emu::disk_read_raw(disk_, kStart + 16, raw, 3);
  EXPECT_EQ(std::string(raw, 3), "abc");
  EXPECT_EQ(emu::umount(sb_), -EBUSY) << "a file is open on it";
  EXPECT_EQ(sys_close(fd), 0);
}

}  // namespace
