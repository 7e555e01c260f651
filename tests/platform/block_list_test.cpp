// The listing of the platform's block devices and the watch that reports
// each one appearing and vanishing: what a host-side export of every device
// builds on (names as the /dev nodes, numbers, sizes, read-only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/files.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>

#include "tests/support/fixture.h"

namespace {

// Creates and removes disks and partitions, then compares the device listing and the recorded
// watch events with exact expected values. The watch callback turns each report into one of these
// records, and the defaulted comparison covers all four fields, so comparing two vectors checks
// both content and order. The fixture tracks the disks it must destroy and a single watch id,
// where 0 means no watch.
struct event {
  std::string name;
  dev_t dev;
  unsigned long long bytes;
  bool added;
  bool operator==(const event &) const = default;
};

// Lets a failed vector comparison print readable events, for example "+zlv7(240:0, 1048576)" for
// 2048 sectors appearing.
std::ostream &operator<<(std::ostream &o, const event &e) {
  return o << (e.added ? "+" : "-") << e.name << "(" << MAJOR(e.dev) << ":" << MINOR(e.dev) << ", " << e.bytes << ")";
}

class BlockListTest : public PlatformTest {
 protected:
  // The watch ends before the disks go: its callback appends to this fixture, and destroying a
  // disk reports removals.
  void TearDown() override {
    if (watch_) emu::unwatch_block_devices(watch_);
    for (emu::test_disk *d : disks_) emu::destroy_disk(d);
    PlatformTest::TearDown();
  }
  // Only a disk that was really created is tracked; a null result goes back to the caller, which
  // asserts it.
  emu::test_disk *add(const char *name, sector_t sectors, std::vector<emu::disk_partition> parts) {
    emu::disk_config c;
    c.name = name;
    c.sectors = sectors;
    c.partitions = parts;
    emu::test_disk *d = emu::create_disk(c);
    if (d) disks_.push_back(d);
    return d;
  }
  // Drops the disk from the tracked list so that TearDown does not destroy it a second time.
  void destroy(emu::test_disk *d) {
    std::erase(disks_, d);
    emu::destroy_disk(d);
  }
  // The id is overwritten on each call, so a test should hold at most one watch made this way.
  void watch() {
    watch_ = emu::watch_block_devices([this](const emu::block_device_info &i, bool added) {
      events_.push_back({i.name, i.dev, i.bytes, added});
    });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto &d : emu::block_devices()) out.push_back(d.name);
    return out;
  }
  std::vector<emu::test_disk *> disks_;
  std::vector<event> events_;
  int watch_ = 0;
};

TEST_F(BlockListTest, ListsEveryAddedDiskAndPartitionWithNumberSizeAndMode) {
  EXPECT_TRUE(emu::block_devices().empty());
  emu::test_disk *a = add("sdb", 16384, {{2048, 4096}, {8192, 2048}});
  emu::test_disk *b = add("nvme0n1", 8192, {{2048, 1024}});
  ASSERT_TRUE(a && b);
  std::vector<emu::block_device_info> list = emu::block_devices();
  // Checking the five names first also guards the loop below, which uses positions in the listing
  // as indexes into wants.
  ASSERT_EQ(names(), (std::vector<std::string>{"sdb", "sdb1", "sdb2", "nvme0n1", "nvme0n1p1"}));
  struct want {
    emu::test_disk *disk;
    int partno;
    unsigned long long bytes;
  } wants[] = {{a, 0, 16384 * 512ULL}, {a, 1, 4096 * 512ULL}, {a, 2, 2048 * 512ULL}, {b, 0, 8192 * 512ULL},
               {b, 1, 1024 * 512ULL}};
  for (size_t i = 0; i < list.size(); i++) {
    SCOPED_TRACE(list[i].name);
    EXPECT_EQ("/dev/" + list[i].name, emu::disk_path(wants[i].disk, wants[i].partno));
    EXPECT_EQ(list[i].dev, emu::disk_dev(wants[i].disk, wants[i].partno));
    EXPECT_EQ(list[i].bytes, wants[i].bytes);
    EXPECT_EQ(list[i].partno, wants[i].partno);
    EXPECT_FALSE(list[i].read_only);
  }
  // The flag is set on the whole disk, and its partition must report it too, while a partition of
  // the other disk stays writable.
  set_disk_ro(emu::disk_gendisk(b), 1);
  emu::block_device_info info;
  ASSERT_TRUE(emu::find_block_device("nvme0n1p1", &info));
  EXPECT_TRUE(info.read_only);
  ASSERT_TRUE(emu::find_block_device("sdb2", &info));
  EXPECT_FALSE(info.read_only);
  EXPECT_FALSE(emu::find_block_device("sdb3", nullptr));

  destroy(a);
  EXPECT_EQ(names(), (std::vector<std::string>{"nvme0n1", "nvme0n1p1"}));
}

TEST_F(BlockListTest, DiskNotYetAddedOrAlreadyDeletedIsNotListed) {
  struct gendisk *disk = alloc_disk(1);
  ASSERT_NE(disk, nullptr);
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  disk->major = 240;
  disk->queue = q;
  snprintf(disk->disk_name, sizeof disk->disk_name, "zlv7");
  set_capacity(disk, 2048);
  // Watching starts before add_disk so that both the appearance and the removal are recorded.
  watch();
  EXPECT_TRUE(emu::block_devices().empty()) << "allocated, not added";
  add_disk(disk);
  EXPECT_EQ(names(), std::vector<std::string>{"zlv7"});
  del_gendisk(disk);
  EXPECT_TRUE(emu::block_devices().empty());
  // The vanishing device keeps the size it was added with (del_gendisk
  // zeroes the capacity first).
  EXPECT_EQ(events_, (std::vector<event>{{"zlv7", MKDEV(240, 0), 2048 * 512, true},
                                         {"zlv7", MKDEV(240, 0), 2048 * 512, false}}));
  // del_gendisk only unregistered the disk; the reference from alloc_disk is dropped here.
  put_disk(disk);
  blk_cleanup_queue(q);
}

TEST_F(BlockListTest, WatchSeesDevicesAppearAndVanishInOrderUntilUnwatched) {
  watch();
  emu::test_disk *d = add("sdc", 16384, {{2048, 4096}});
  ASSERT_NE(d, nullptr);
  // Saved while the disk exists, because the removal events are compared after it has been
  // destroyed.
  dev_t d0 = emu::disk_dev(d, 0), d1 = emu::disk_dev(d, 1);
  std::vector<event> want = {{"sdc", d0, 16384 * 512, true}, {"sdc1", d1, 4096 * 512, true}};
  EXPECT_EQ(events_, want);
  // Every event's device is already (or still) what the listing says.
  int checks = 0;
  // The lookup happens inside the callback: a device being added must already be found, and one
  // being removed must already be gone.
  int second = emu::watch_block_devices([&checks](const emu::block_device_info &i, bool added) {
    EXPECT_EQ(emu::find_block_device(i.name, nullptr), added) << i.name;
    checks++;
  });
  ASSERT_EQ(add_partition(emu::disk_gendisk(d), 2, 8192, 1024), 0);
  want.push_back({"sdc2", emu::disk_dev(d, 2), 1024 * 512, true});
  EXPECT_EQ(events_, want);
  delete_partition(emu::disk_gendisk(d), 2);
  want.push_back({"sdc2", emu::disk_dev(d, 2), 1024 * 512, false});
  EXPECT_EQ(events_, want);
  destroy(d);
  // Removal runs opposite to creation: the partition is reported before the disk that holds it.
  want.push_back({"sdc1", d1, 4096 * 512, false});
  want.push_back({"sdc", d0, 16384 * 512, false});
  EXPECT_EQ(events_, want);
  // The second watcher came after sdc and sdc1 appeared, so it saw sdc2 come and go, then sdc1 and
  // sdc vanish.
  EXPECT_EQ(checks, 4);

  emu::unwatch_block_devices(second);
  emu::unwatch_block_devices(watch_);
  // Keeps TearDown from unwatching the same id again.
  watch_ = 0;
  ASSERT_NE(add("sdd", 4096, {}), nullptr);
  EXPECT_EQ(events_, want) << "no call after unwatch";
  EXPECT_EQ(checks, 4);
  emu::unwatch_block_devices(12345);  // unknown: nothing happens
}

}  // namespace
