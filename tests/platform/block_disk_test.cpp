// Proves that majors, disks, partitions and block devices behave as the
// 4.18 interfaces the driver uses: registration results, /dev nodes, bdget
// finding only devices that exist, opens through the disk's methods that
// pin its owner and fill bd_disk/bd_part/bd_contains only while open,
// exclusive holders, node I/O becoming bios, queue limits, and the test
// disks' media, completion modes and injected faults.
#define KBUILD_MODNAME "blk_owner_mod"
#include <linux/module.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/files.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/syscalls.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/hardirq.h>
#include <linux/mm.h>

#include "host/takedown.h"
#include "tests/support/fixture.h"

// Drives the emulated block layer from registering a major down to the bytes on a test disk. Tests
// build a disk from a disk_config, open the whole device or a partition, send bios or node I/O,
// and compare the outcome with the raw medium and the disk's statistics. DiskTest lists
// descriptors and disks, which TearDown closes and destroys in that order; a test that destroys a
// listed disk itself must clear the list. The synchronous helpers keep their wait record on the
// stack and return after the end_io callback has completed it. The small module serves as a disk
// owner.
static int owner_init(void) { return 0; }
static void owner_exit(void) {}
// The name passed to insmod and rmmod below is KBUILD_MODNAME, which has to be defined before
// linux/module.h is included.
module_init(owner_init);
module_exit(owner_exit);

namespace {

// In 512-byte sectors. On the 16384-sector disk the first partition covers 2048 to 6143 and the
// second 8192 to 10239, so a bio sent without its partition offset lands outside both.
constexpr sector_t kPart1 = 2048, kPart1Len = 4096, kPart2 = 8192, kPart2Len = 2048;

emu::disk_config partitioned(const char *name = "sdb") {
  emu::disk_config c;
  c.name = name;
  c.sectors = 16384;
  c.partitions = {{kPart1, kPart1Len}, {kPart2, kPart2Len}};
  return c;
}

class DiskTest : public PlatformTest {
 protected:
  void TearDown() override {
    // Descriptors hold their devices open, so they are closed before the disks under them go away,
    // and both are gone before the platform itself is torn down.
    for (long fd : fds_) sys_close((unsigned)fd);
    for (emu::test_disk *d : disks_) emu::destroy_disk(d);
    PlatformTest::TearDown();
  }
  emu::test_disk *add(const emu::disk_config &c) {
    emu::test_disk *d = emu::create_disk(c);
    // A failed creation is returned to the test but not recorded, so TearDown never sees a null
    // disk.
    if (d) disks_.push_back(d);
    return d;
  }
  std::vector<emu::test_disk *> disks_;
  std::vector<long> fds_;
};

/* ---- majors ---- */

TEST_F(DiskTest, RegisterBlkdevFollowsTheKernelsResults) {
  // Major 0 asks for a free number, handed out from 254 downwards, and the number is the result. A
  // fixed major returns 0 instead, so the two kinds of success look different.
  EXPECT_EQ(register_blkdev(0, "dyn1"), 254);
  EXPECT_EQ(register_blkdev(0, "dyn2"), 253);
  EXPECT_EQ(register_blkdev(100, "fixed"), 0);
  EXPECT_EQ(register_blkdev(100, "again"), -EBUSY);
  // 511 is the highest major accepted, and 512 the first one refused.
  EXPECT_EQ(register_blkdev(511, "last"), 0);
  EXPECT_EQ(register_blkdev(512, "toolarge"), -EINVAL);
  unregister_blkdev(254, "dyn1");
  EXPECT_EQ(register_blkdev(0, "dyn3"), 254) << "a freed major is handed out again";
  for (auto [major, name] : {std::pair{253u, "dyn2"}, {100u, "fixed"}, {511u, "last"}, {254u, "dyn3"}})
    unregister_blkdev(major, name);
}

TEST_F(DiskTest, UnregisteringUnderAnotherNameOnlyWarns) {
  ASSERT_EQ(register_blkdev(120, "mine"), 0);
  uint64_t mark = emu::log_mark();
  unregister_blkdev(120, "other");
  bool warned = false;
  for (const std::string &line : emu::log_texts_since(mark)) warned |= line.find("WARNING") == 0;
  EXPECT_TRUE(warned);
  expect_warnings(1, "WARNING: ");
  // A mismatched name must leave the entry alone, so the major is still busy and the right name is
  // needed to free it.
  EXPECT_EQ(register_blkdev(120, "mine"), -EBUSY) << "still registered";
  unregister_blkdev(120, "mine");
}

/* ---- disks, nodes, bdget ---- */

TEST_F(DiskTest, AddDiskMakesNodesAndBdgetFindsOnlyExistingDevices) {
  emu::test_disk *d = add(partitioned());
  ASSERT_NE(d, nullptr);
  for (int partno : {0, 1, 2}) {
    umode_t mode = 0;
    dev_t dev = 0;
    ASSERT_EQ(emu::stat_node(emu::disk_path(d, partno).c_str(), &mode, &dev), 0) << partno;
    EXPECT_TRUE(S_ISBLK(mode));
    EXPECT_EQ(dev, emu::disk_dev(d, partno));
  }
  EXPECT_EQ(emu::disk_path(d, 1), "/dev/sdb1");
  EXPECT_EQ(bdget(emu::disk_dev(d, 3)), nullptr) << "no partition 3";
  EXPECT_EQ(bdget(MKDEV(MAJOR(emu::disk_dev(d)), 16)), nullptr) << "beyond the disk's minors";
  struct block_device *b1 = bdget(emu::disk_dev(d, 1));
  ASSERT_NE(b1, nullptr);
  // Finding the device again takes another reference on the same object, which is why there are
  // two bdput calls below.
  EXPECT_EQ(bdget(emu::disk_dev(d, 1)), b1) << "one block_device per number";
  EXPECT_EQ(b1->bd_dev, emu::disk_dev(d, 1));
  EXPECT_EQ(b1->bd_disk, nullptr) << "not open";
  bdput(b1);
  bdput(b1);
}

TEST_F(DiskTest, NameEndingInADigitGetsAPBeforeThePartition) {
  emu::test_disk *d = add(partitioned("nvme0n1"));
  ASSERT_NE(d, nullptr);
  // Without the separator, partition 1 of nvme0n1 would be called nvme0n11 and read as another
  // disk.
  EXPECT_EQ(emu::disk_path(d, 1), "/dev/nvme0n1p1");
  EXPECT_EQ(emu::stat_node("/dev/nvme0n1p1", nullptr, nullptr), 0);
}

TEST_F(DiskTest, DeletedDiskIsNotFoundButOpenDevicesStayUsable) {
  emu::test_disk *d = add(partitioned());
  dev_t dev1 = emu::disk_dev(d, 1);
  struct block_device *b1 = blkdev_get_by_dev(dev1, FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(b1));
  // Fetched now because d is gone after destroy_disk, while the gendisk lives on through the open
  // device.
  struct gendisk *disk = emu::disk_gendisk(d);
  // Takes the disk off the list so that TearDown does not destroy it a second time.
  disks_.clear();
  emu::destroy_disk(d);  // del_gendisk, blk_cleanup_queue, put_disk
  EXPECT_EQ(bdget(dev1), nullptr);
  EXPECT_NE(emu::stat_node("/dev/sdb1", nullptr, nullptr), 0);
  EXPECT_EQ(b1->bd_disk, disk) << "the open keeps its disk";
  // Deleting the disk sets its capacity to zero, although the gendisk itself is still there.
  EXPECT_EQ(get_capacity(disk), 0u);
  blkdev_put(b1, FMODE_READ);  // the last reference frees the disk
}

struct scan_case {
  const char *name;
  int minors;
  bool no_part_scan;
  sector_t sectors;
  // How often add_disk should call the disk's open method. The scan closes what it opens, so the
  // same number is expected for releases.
  unsigned long long opens;
};
void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }

class PartitionScanTest : public DiskTest, public ::testing::WithParamInterface<scan_case> {};

TEST_P(PartitionScanTest, AddDiskOpensOnceToScanUnlessTold) {
  emu::disk_config c;
  c.minors = GetParam().minors;
  c.no_part_scan = GetParam().no_part_scan;
  c.sectors = GetParam().sectors;
  emu::test_disk *d = add(c);
  ASSERT_NE(d, nullptr);
  // Nothing has opened the disk since its creation, so these counts belong to the scan alone.
  emu::disk_stats s = emu::disk_get_stats(d);
  EXPECT_EQ(s.opens, GetParam().opens);
  EXPECT_EQ(s.releases, GetParam().opens);
}

// A scan needs more than one minor, no flag against it and a capacity above zero. The first row
// meets these conditions and each other row breaks one of them.
INSTANTIATE_TEST_SUITE_P(Cases, PartitionScanTest,
                         ::testing::Values(scan_case{"Partitionable", 16, false, 1024, 1},
                                           scan_case{"NoPartScanFlag", 16, true, 1024, 0},
                                           scan_case{"OneMinor", 1, false, 1024, 0},
                                           scan_case{"NoCapacity", 16, false, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- opening ---- */

TEST_F(DiskTest, OpenFillsTheDeviceAndLastCloseClearsIt) {
  emu::test_disk *d = add(partitioned());
  struct gendisk *disk = emu::disk_gendisk(d);
  // Drops the open and release of the partition scan, so the counts below start at zero.
  emu::disk_reset_stats(d);
  struct block_device *whole = bdget(emu::disk_dev(d, 0));  // kept to look at after close
  // The first open of a partition opens the whole disk once on its behalf. That is the single open
  // the disk counts here, and the reason why whole has one opener.
  struct block_device *part = blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(part));
  EXPECT_EQ(part->bd_disk, disk);
  EXPECT_EQ(part->bd_queue, disk->queue);
  EXPECT_EQ(part->bd_partno, 1);
  ASSERT_NE(part->bd_part, nullptr);
  EXPECT_EQ(part->bd_part->start_sect, kPart1);
  EXPECT_EQ(part->bd_part->nr_sects, kPart1Len);
  EXPECT_EQ(part->bd_contains, whole) << "a partition's first open opens the whole disk";
  EXPECT_EQ(whole->bd_contains, whole);
  EXPECT_EQ(whole->bd_part, &disk->part0);
  EXPECT_EQ(whole->bd_openers, 1);
  EXPECT_EQ(emu::disk_get_stats(d).opens, 1u);

  // blkdev_get takes over a reference, and blkdev_put later drops it, so bdgrab supplies a fresh
  // one and the reference from before stays valid.
  ASSERT_EQ(blkdev_get(bdgrab(part), FMODE_READ, nullptr), 0);
  EXPECT_EQ(emu::disk_get_stats(d).opens, 1u) << "later partition opens do not reach the disk";
  ASSERT_EQ(blkdev_get(bdgrab(whole), FMODE_READ, nullptr), 0);
  EXPECT_EQ(emu::disk_get_stats(d).opens, 2u) << "every whole-disk open does";

  // The partition was opened twice. This close leaves one opener, so the whole disk stays open
  // beneath it and no release reaches the disk.
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(emu::disk_get_stats(d).releases, 0u);
  blkdev_put(whole, FMODE_READ);
  EXPECT_EQ(emu::disk_get_stats(d).releases, 1u);
  EXPECT_NE(whole->bd_disk, nullptr) << "the partition still holds the whole disk";
  // The last close also drops the reference that came with the open. This extra one keeps the
  // block_device alive so that its cleared fields can be read.
  struct block_device *kept = bdgrab(part);
  blkdev_put(part, FMODE_READ);
  // Closing the partition for the last time closes the whole disk it had opened, which is the
  // second release.
  EXPECT_EQ(emu::disk_get_stats(d).releases, 2u);
  for (struct block_device *b : {kept, whole}) {
    EXPECT_EQ(b->bd_disk, nullptr);
    EXPECT_EQ(b->bd_part, nullptr);
    EXPECT_EQ(b->bd_contains, nullptr);
    EXPECT_EQ(b->bd_openers, 0);
  }
  bdput(kept);
  bdput(whole);
}

TEST_F(DiskTest, OpenPinsTheOwnerModuleUntilTheLastClose) {
  // The module has to be loaded before opens can take a reference on it.
  ASSERT_EQ(emu::insmod("blk_owner_mod"), 0);
  emu::disk_config c = partitioned();
  c.owner = THIS_MODULE;
  emu::test_disk *d = add(c);
  ASSERT_NE(d, nullptr);
  // Having a disk does not pin its owner; an open device does. That is why rmmod succeeds further
  // down while the disk still exists.
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  struct block_device *part = blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(part));
  EXPECT_GT(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(emu::rmmod("blk_owner_mod"), -EBUSY);
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  ASSERT_EQ(emu::rmmod("blk_owner_mod"), 0);

  size_t before = emu::mem_outstanding();
  // The disk is still registered, but the open can no longer take a reference on its owner, so it
  // fails as if there were no device.
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ, nullptr)), -ENXIO)
      << "no open while the owner is not loaded";
  EXPECT_EQ(emu::mem_outstanding(), before) << "a failed open consumes the caller's reference";
}

TEST_F(DiskTest, ExclusiveHoldersExcludeEachOther) {
  emu::test_disk *d = add(partitioned());
  // A holder is identified by its address alone, so these variables need no value.
  int h1, h2, h3;
  fmode_t ex = FMODE_READ | FMODE_EXCL;
  struct block_device *p1 = blkdev_get_by_dev(emu::disk_dev(d, 1), ex, &h1);
  ASSERT_FALSE(IS_ERR(p1));
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(emu::disk_dev(d, 1), ex, &h2)), -EBUSY);
  struct block_device *p1again = blkdev_get_by_dev(emu::disk_dev(d, 1), ex, &h1);
  ASSERT_FALSE(IS_ERR(p1again)) << "the same holder may open again";
  // Claims on different partitions can coexist, but each one also marks the whole disk as held
  // through its partitions, so an exclusive open of the whole disk is refused next.
  struct block_device *p2 = blkdev_get_by_dev(emu::disk_dev(d, 2), ex, &h2);
  ASSERT_FALSE(IS_ERR(p2)) << "another partition of the disk";
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(emu::disk_dev(d, 0), ex, &h3)), -EBUSY) << "a partition is held";
  struct block_device *shared = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(shared)) << "non-exclusive opens are not refused";
  blkdev_put(shared, FMODE_READ);
  // An exclusive open must be closed with FMODE_EXCL too, or the claim would stay. h1 opened
  // twice, so it takes both closes to free the first partition.
  blkdev_put(p1again, ex);
  blkdev_put(p1, ex);
  blkdev_put(p2, ex);
  struct block_device *w = blkdev_get_by_dev(emu::disk_dev(d, 0), ex, &h3);
  ASSERT_FALSE(IS_ERR(w));
  // The rule also works the other way round: a holder of the whole disk keeps partition holders
  // out.
  EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(emu::disk_dev(d, 1), ex, &h1)), -EBUSY) << "the whole disk is held";
  blkdev_put(w, ex);
}

/* ---- a disk made through the kernel interfaces ---- */

int restart_opens;
int restarts_wanted;
// The counter is compared before it is raised. With restarts_wanted = 1 the first call sees 0 < 1
// and asks for a restart, the second sees 1 < 1 and agrees, leaving restart_opens at 2.
int restart_open(struct block_device *, fmode_t) { return restart_opens++ < restarts_wanted ? -ERESTARTSYS : 0; }
// Ends the bio at once with its status untouched and moves no data. Queues need a request
// function, but these tests do not look at what it does.
blk_qc_t null_request(struct request_queue *, struct bio *bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// A one-minor disk whose open method asks for restarts_wanted restarts.
struct restart_disk {
  // The gendisk keeps a pointer to this table, so it is a member and lives as long as the disk
  // does.
  struct block_device_operations fops = {};
  int major = 0;
  struct request_queue *q = nullptr;
  struct gendisk *disk = nullptr;
  restart_disk() {
    fops.open = restart_open;
    major = register_blkdev(0, "restart");
    q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(q, null_request);
    disk = alloc_disk(1);
    disk->major = major;
    disk->fops = &fops;
    disk->queue = q;
    strcpy(disk->disk_name, "rs0");
    set_capacity(disk, 64);
    add_disk(disk);  // one minor: no scan
    // Reset last, so that the count covers the test's own open and nothing from the setup.
    restart_opens = 0;
  }
  ~restart_disk() {
    // Undoes the constructor from the outside in: the disk stops being found, its queue is shut
    // down, the reference from alloc_disk is dropped, and the major is released once nothing uses
    // it.
    del_gendisk(disk);
    blk_cleanup_queue(q);
    put_disk(disk);
    unregister_blkdev(major, "restart");
  }
};

// 4.18 retries an open that asks for a restart until the disk lookup
// fails, however often it asks.
class RestartTest : public DiskTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestartTest, OpenIsRetriedUntilTheMethodAgrees) {
  restart_disk rd;
  restarts_wanted = GetParam();
  struct block_device *b = blkdev_get_by_dev(disk_devt(rd.disk), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(b)) << PTR_ERR(b);
  // The restarted calls plus the one that succeeded.
  EXPECT_EQ(restart_opens, GetParam() + 1);
  blkdev_put(b, FMODE_READ);
}

// 5000 is far beyond what a small retry limit would allow, so it shows that persistent but finite
// restarts still end in an open.
INSTANTIATE_TEST_SUITE_P(Restarts, RestartTest, ::testing::Values(1, 5000),
                         [](const auto &info) { return std::to_string(info.param); });

class RestartDeathTest : public DiskTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DiskTest::SetUp();
  }
};

// A method that never stops asking is a livelock: reported, not turned
// into an ordinary error.
TEST_F(RestartDeathTest, EndlessRestartsAreABug) {
  restart_disk rd;
  // The method would need over two billion calls before it agreed, so the open has to be stopped
  // by the BUG and not by the method.
  restarts_wanted = INT_MAX;
  EXPECT_DEATH((void)blkdev_get_by_dev(disk_devt(rd.disk), FMODE_READ, nullptr),
               "kernel BUG at .*: open of rs0 asked for a restart [0-9]+ times");
}

/* ---- node I/O ---- */

TEST_F(DiskTest, NodeIoBecomesBiosOnThePartition) {
  emu::test_disk *d = add(partitioned());
  // Covers the first 16 sectors of the partition with a known letter, so bytes the write must not
  // touch can be told apart from zeroes.
  std::vector<char> fill(8192, 'x');
  emu::disk_write_raw(d, kPart1, fill.data(), fill.size());
  long fd = sys_open("/dev/sdb1", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  emu::disk_reset_stats(d);
  // Bytes 510 to 514: two in sector 0 and three in sector 1. Neither sector is written whole, so
  // the old contents must be read in before the write.
  EXPECT_EQ(sys_pwrite(fd, "hello", 5, 510), 5);  // straddles sectors 0 and 1
  emu::disk_stats s = emu::disk_get_stats(d);
  EXPECT_EQ(s.reads, 1u) << "a partial block is read first";
  EXPECT_EQ(s.writes, 1u);
  char raw[1024];
  emu::disk_read_raw(d, kPart1, raw, sizeof(raw));
  // Starts five bytes before the write: x at 505 to 509, hello at 510 to 514, x at 515 to 519.
  EXPECT_EQ(std::string(raw + 505, 15), "xxxxxhelloxxxxx");
  char back[5];
  EXPECT_EQ(sys_pread(fd, back, 5, 510), 5);
  EXPECT_EQ(std::string(back, 5), "hello");

  // 4096 sectors, or 2097152 bytes. At this offset a read reports end of file with 0 while a write
  // fails, and a write that starts two bytes earlier is cut to those two bytes.
  loff_t end = (loff_t)kPart1Len << 9;
  EXPECT_EQ(sys_pread(fd, back, 5, end), 0);
  EXPECT_EQ(sys_pwrite(fd, "z", 1, end), -ENOSPC);
  EXPECT_EQ(sys_pwrite(fd, "abc", 3, end - 2), 2) << "cut at the end of the device";
  u64 size = 0;
  EXPECT_EQ(sys_ioctl(fd, BLKGETSIZE64, (unsigned long)&size), 0);
  EXPECT_EQ(size, (u64)end);
  EXPECT_EQ(sys_close(fd), 0);
}

/* ---- limits ---- */

TEST_F(DiskTest, MakeRequestResetsTheDefaultLimits) {
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  // A value that differs from the default, so the 255 read back below shows that
  // blk_queue_make_request rewrote the limits.
  q->limits.max_sectors = 1;
  blk_queue_make_request(q, null_request);
  EXPECT_EQ(q->make_request_fn, null_request);
  EXPECT_EQ(q->nr_requests, 128u);
  EXPECT_EQ(queue_dma_alignment(q), 511);
  EXPECT_EQ(queue_max_sectors(q), 255u);
  EXPECT_EQ(queue_max_hw_sectors(q), 255u);
  EXPECT_EQ(queue_max_segments(q), 128);
  EXPECT_EQ(queue_max_segment_size(q), 65536u);
  EXPECT_EQ(queue_segment_boundary(q), 0xFFFFFFFFUL);
  EXPECT_EQ(queue_virt_boundary(q), 0UL);
  EXPECT_EQ(queue_logical_block_size(q), 512);
  EXPECT_EQ(queue_physical_block_size(q), 512u);
  EXPECT_EQ(queue_io_min(q), 512u);
  blk_cleanup_queue(q);
}

struct limit_case {
  const char *name;
  void (*set)(struct request_queue *);
  // Widened to unsigned long so that one table can hold getters of different types; the lambdas
  // capture nothing and so convert to plain function pointers.
  unsigned long (*get)(struct request_queue *);
  unsigned long expected;
};
void PrintTo(const limit_case &c, std::ostream *os) { *os << c.name; }

class LimitTest : public DiskTest, public ::testing::WithParamInterface<limit_case> {};

TEST_P(LimitTest, SettersKeepTheKernelsFloors) {
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  // Must come before the setter, because it resets the limits and would wipe out what the setter
  // stored.
  blk_queue_make_request(q, null_request);
  GetParam().set(q);
  EXPECT_EQ(GetParam().get(q), GetParam().expected);
  blk_cleanup_queue(q);
}

// Limits below a page are raised: 1 sector becomes 8, since 8 * 512 = 4096, a segment size of 100
// becomes 4096 and a boundary mask of 100 becomes 4095. Asking for 8192 hardware sectors leaves
// max_sectors at its cap of 2560. The bounce limit is kept as a page frame number, hence the shift
// by 12. A logical block of 4096 pulls the physical size and io_min up with it.
INSTANTIATE_TEST_SUITE_P(
    Table, LimitTest,
    ::testing::Values(
        limit_case{"HwSectorsRaisedToAPage", [](struct request_queue *q) { blk_queue_max_hw_sectors(q, 1); },
                   [](struct request_queue *q) { return (unsigned long)queue_max_hw_sectors(q); }, 8},
        limit_case{"MaxSectorsCappedAt2560", [](struct request_queue *q) { blk_queue_max_hw_sectors(q, 8192); },
                   [](struct request_queue *q) { return (unsigned long)queue_max_sectors(q); }, 2560},
        limit_case{"MaxSectorsBelowDeviceLimit",
                   [](struct request_queue *q) {
                     // Set before the call, because max_sectors is worked out inside
                     // blk_queue_max_hw_sectors: the smaller of 100 and 50 is 50.
                     q->limits.max_dev_sectors = 50;
                     blk_queue_max_hw_sectors(q, 100);
                   },
                   [](struct request_queue *q) { return (unsigned long)queue_max_sectors(q); }, 50},
        limit_case{"SegmentSizeAtLeastAPage", [](struct request_queue *q) { blk_queue_max_segment_size(q, 100); },
                   [](struct request_queue *q) { return (unsigned long)queue_max_segment_size(q); }, 4096},
        limit_case{"AtLeastOneSegment", [](struct request_queue *q) { blk_queue_max_segments(q, 0); },
                   [](struct request_queue *q) { return (unsigned long)queue_max_segments(q); }, 1},
        limit_case{"BoundaryAtLeastAPage", [](struct request_queue *q) { blk_queue_segment_boundary(q, 100); },
                   [](struct request_queue *q) { return queue_segment_boundary(q); }, 4095},
        limit_case{"VirtBoundaryAsGiven", [](struct request_queue *q) { blk_queue_virt_boundary(q, 4095); },
                   [](struct request_queue *q) { return queue_virt_boundary(q); }, 4095},
        limit_case{"DmaAlignmentAsGiven", [](struct request_queue *q) { blk_queue_dma_alignment(q, 4095); },
                   [](struct request_queue *q) { return (unsigned long)queue_dma_alignment(q); }, 4095},
        limit_case{"BounceLimitKept", [](struct request_queue *q) { blk_queue_bounce_limit(q, BLK_BOUNCE_ANY); },
                   [](struct request_queue *q) { return q->limits.bounce_pfn; }, (unsigned long)(~0ULL >> 12)},
        limit_case{"LogicalRaisesPhysicalAndIoMin",
                   [](struct request_queue *q) { blk_queue_logical_block_size(q, 4096); },
                   [](struct request_queue *q) { return (unsigned long)queue_io_min(q); }, 4096}),
    [](const auto &info) { return std::string(info.param.name); });

/* ---- test disks ---- */

struct medium_case {
  const char *name;
  bool file, multi_queue, irq;
  bool early = false;  // transfer_on_submit
};
void PrintTo(const medium_case &c, std::ostream *os) { *os << c.name; }

class TestDiskMediumTest : public DiskTest, public ::testing::WithParamInterface<medium_case> {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    tmp_ = std::make_unique<zlvhost::temp_dir>("zlv-disk-");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
  }
  void TearDown() override {
    // Destroys the disks first, since a file-backed medium lives in the directory that goes next.
    DiskTest::TearDown();
    tmp_.reset();
  }
  std::unique_ptr<zlvhost::temp_dir> tmp_;
  std::string dir_;
};

struct io_wait {
  struct completion done;
  bool in_irq = false;
};

void io_end(struct bio *bio) {
  auto *w = (io_wait *)bio->bi_private;
  // Stored before complete(), because the waiter may wake at once, read the flag and return, and
  // its stack frame holds w.
  w->in_irq = in_interrupt();
  complete(&w->done);
}

// One synchronous bio of `bytes` at `sector` of bdev; the status errno.
int one_bio(struct block_device *bdev, unsigned op, sector_t sector, void *data, size_t bytes, bool *in_irq) {
  // The data travels in a single page, so bytes must not exceed PAGE_SIZE.
  struct page *pg = alloc_page(GFP_KERNEL);
  if (op == REQ_OP_WRITE) memcpy(page_address(pg), data, bytes);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  // The sector is relative to bdev; the partition's start is added on the way to the disk.
  bio_set_dev(bio, bdev);
  bio->bi_opf = op;
  bio->bi_iter.bi_sector = sector;
  bio_add_page(bio, pg, (unsigned)bytes, 0);
  io_wait w;
  init_completion(&w.done);
  bio->bi_private = &w;
  bio->bi_end_io = io_end;
  submit_bio(bio);
  wait_for_completion(&w.done);
  // io_end puts nothing, so the bio and its status are still valid here and the reference is
  // dropped below.
  int err = blk_status_to_errno(bio->bi_status);
  if (op == REQ_OP_READ) memcpy(data, page_address(pg), bytes);
  if (in_irq) *in_irq = w.in_irq;
  bio_put(bio);
  __free_page(pg);
  return err;
}

TEST_P(TestDiskMediumTest, BiosReachTheMediumThroughThePartition) {
  emu::disk_config c = partitioned();
  const medium_case &m = GetParam();
  if (m.file) c.backing_file = dir_ + "/medium";
  c.multi_queue = m.multi_queue;
  c.irq_completion = m.irq;
  c.transfer_on_submit = m.early;
  c.delay_min_us = 100;
  c.delay_max_us = 2000;
  emu::test_disk *d = add(c);
  ASSERT_NE(d, nullptr);
  // A multi-queue disk has no request function of its own, so the pointer tells which of the two
  // paths was built.
  EXPECT_EQ(emu::disk_gendisk(d)->queue->make_request_fn == nullptr, m.multi_queue);
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 2), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));

  char out[4096], in[4096];
  // Neighbouring bytes differ and the pattern repeats after 256 bytes, so data shifted by a few
  // bytes would not compare equal.
  for (size_t i = 0; i < sizeof(out); i++) out[i] = (char)(i * 7 + 3);
  // Starts as the opposite of what is expected, so the check fails if the completion does not
  // report its context.
  bool irq = !m.irq;
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 16, out, sizeof(out), &irq), 0);
  EXPECT_EQ(irq, m.irq) << "completion context";
  char raw[4096];
  // Sector 16 of the second partition is sector 8192 + 16 = 8208 of the disk. Raw reads bypass the
  // bio path and are not counted in the statistics.
  emu::disk_read_raw(d, kPart2 + 16, raw, sizeof(raw));
  EXPECT_EQ(memcmp(raw, out, sizeof(out)), 0) << "written at the partition's offset";
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 16, in, sizeof(in), nullptr), 0);
  EXPECT_EQ(memcmp(in, out, sizeof(out)), 0);
  if (m.file) {
    int fd = open(c.backing_file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Goes through the host's own pread and not the emulated call, at byte 8208 * 512 = 4202496 of
    // the backing file.
    ASSERT_EQ(pread(fd, raw, sizeof(raw), (off_t)((kPart2 + 16) << 9)), (ssize_t)sizeof(raw));
    close(fd);
    EXPECT_EQ(memcmp(raw, out, sizeof(out)), 0) << "the host file holds the data";
  }
  emu::disk_stats s = emu::disk_get_stats(d);
  EXPECT_EQ(s.writes, 1u);
  EXPECT_EQ(s.reads, 1u);
  EXPECT_EQ(s.write_bytes, 4096u);
  EXPECT_EQ(s.in_flight, 0u);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// Not a full cross product, but both media meet both queue kinds and both completion modes. Rows
// with four values leave early at false.
INSTANTIATE_TEST_SUITE_P(Kinds, TestDiskMediumTest,
                         ::testing::Values(medium_case{"MemoryOwnFnInline", false, false, false},
                                           medium_case{"MemoryMultiQueueIrq", false, true, true},
                                           medium_case{"FileOwnFnIrq", true, false, true},
                                           medium_case{"FileMultiQueueInline", true, true, false},
                                           medium_case{"FileOwnFnIrqEarly", true, false, true, true},
                                           medium_case{"MemoryMultiQueueIrqEarly", false, true, true, true},
                                           medium_case{"FileOwnFnInlineEarly", true, false, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DiskTest, InjectedFaultsFailMatchingBiosAndMoveNoData) {
  emu::test_disk *d = add(partitioned());
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  char data[512], raw[512];
  memset(data, 'A', sizeof(data));
  emu::disk_fault once;
  // Covers sectors 100 to 107. The bios below go to 104, so they are caught inside the range and
  // not just at its start.
  once.start = 100;
  once.sectors = 8;
  once.ops = emu::op_bit(REQ_OP_WRITE);
  once.status = BLK_STS_MEDIUM;
  once.count = 1;
  emu::disk_add_fault(d, once);
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 104, data, sizeof(data), nullptr), -ENODATA);
  emu::disk_read_raw(d, 104, raw, sizeof(raw));
  // The medium starts out zeroed, so a zero here means that no A arrived.
  EXPECT_EQ(raw[0], 0) << "a failed write stores nothing";
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 104, raw, sizeof(raw), nullptr), 0) << "reads are not in the fault";
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 104, data, sizeof(data), nullptr), 0) << "count 1: disarmed";

  emu::disk_fault reads;
  // Leaves status and count at their defaults, which give -EIO and keep the fault armed until it
  // is removed.
  reads.start = 200;
  reads.sectors = 1;
  reads.ops = emu::op_bit(REQ_OP_READ);
  int id = emu::disk_add_fault(d, reads);
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 200, raw, sizeof(raw), nullptr), -EIO);
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 200, raw, sizeof(raw), nullptr), -EIO) << "until removed";
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 201, raw, sizeof(raw), nullptr), 0) << "outside the range";
  emu::disk_remove_fault(d, id);
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 200, raw, sizeof(raw), nullptr), 0);
  // One write under the first fault and two reads under the second.
  EXPECT_EQ(emu::disk_get_stats(d).failed, 3u);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// A disk that moves the data as it takes the bio: by the time its
// interrupt completes the bio, the medium already holds a write and the
// pages a read, and the completion runs in interrupt context after the
// request function returned. A fault still fails the bio and moves nothing.
struct early_seen {
  struct completion done;
  emu::test_disk *disk = nullptr;
  bool in_irq = false;
  char medium[512] = {};
};

void early_end(struct bio *bio) {
  auto *w = (early_seen *)bio->bi_private;
  w->in_irq = in_interrupt();
  // Taken inside the completion, because a look after the wait could not tell whether the data
  // arrived before or after the interrupt. The bio was sent to the whole disk, so its sector is
  // also the medium's.
  emu::disk_read_raw(w->disk, bio->bi_iter.bi_sector, w->medium, sizeof(w->medium));
  // Last, since w sits on the submitter's stack and may be gone once the waiter wakes.
  complete(&w->done);
}

TEST_F(DiskTest, EarlyTransferMovesDataBeforeTheInterruptCompletes) {
  emu::disk_config c = partitioned();
  c.irq_completion = true;
  c.transfer_on_submit = true;
  c.delay_min_us = 200;
  c.delay_max_us = 200;
  emu::test_disk *d = add(c);
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  for (bool faulty : {false, true}) {
    SCOPED_TRACE(faulty ? "under a fault" : "healthy");
    // The faulty round uses a sector that the healthy round has not written; at 100 the E from
    // before would hide whether data moved.
    sector_t sector = faulty ? 300 : 100;
    int fault = -1;
    if (faulty) {
      emu::disk_fault f;
      f.start = sector;
      f.sectors = 1;
      f.ops = emu::op_bit(REQ_OP_WRITE);
      f.status = BLK_STS_MEDIUM;
      fault = emu::disk_add_fault(d, f);
    }
    struct page *pg = alloc_page(GFP_KERNEL);
    memset(page_address(pg), 'E', 512);
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    bio_set_dev(bio, b);
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_iter.bi_sector = sector;
    bio_add_page(bio, pg, 512, 0);
    early_seen w;
    init_completion(&w.done);
    w.disk = d;
    bio->bi_private = &w;
    bio->bi_end_io = early_end;
    submit_bio(bio);
    wait_for_completion(&w.done);
    EXPECT_TRUE(w.in_irq);
    EXPECT_EQ(w.medium[0], faulty ? 0 : 'E') << "what the medium held when the interrupt came";
    EXPECT_EQ(w.medium[511], faulty ? 0 : 'E');
    EXPECT_EQ(bio->bi_status, faulty ? BLK_STS_MEDIUM : BLK_STS_OK);
    bio_put(bio);
    __free_page(pg);
    if (fault >= 0) emu::disk_remove_fault(d, fault);
  }
  // Lets the disk finish with its bios, so that the counters are settled before they are read.
  emu::disk_drain(d);
  emu::disk_stats s = emu::disk_get_stats(d);
  // A failed write still counts as a write, but its bytes do not.
  EXPECT_EQ(s.writes, 2u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.write_bytes, 512u) << "only the healthy write is counted as moved";
  EXPECT_EQ(s.in_flight, 0u);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// An empty flush on the bdev; its errno, and whether it ended in interrupt
// context and before submit_bio returned.
int one_flush(struct block_device *bdev, bool *in_irq, bool *before_return) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio_set_dev(bio, bdev);
  // A write without data whose preflush flag asks the disk to flush its cache; with no pages added
  // its size stays zero.
  bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
  io_wait w;
  init_completion(&w.done);
  bio->bi_private = &w;
  bio->bi_end_io = io_end;
  submit_bio(bio);
  *before_return = completion_done(&w.done);
  // completion_done merely looks, so this wait is still needed when the interrupt has yet to come,
  // and it returns at once when the flush is already done.
  wait_for_completion(&w.done);
  *in_irq = w.in_irq;
  int err = blk_status_to_errno(bio->bi_status);
  bio_put(bio);
  return err;
}

// inline_flush: a memory disk's empty flushes end in the submitter, its
// data bios still from the interrupt; a host-file medium is not affected;
// a fault armed on flushes still fails them.
TEST_P(TestDiskMediumTest, InlineFlushEndsEmptyFlushesInTheSubmitter) {
  const medium_case &m = GetParam();
  if (!m.irq) GTEST_SKIP() << "inline already";
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "inline_flush" : "default");
    // Both disks stay alive until TearDown, so the two rounds need different names and, for file
    // media, different backing files.
    emu::disk_config c = partitioned(asked ? "sdf" : "sdg");
    if (m.file) c.backing_file = dir_ + (asked ? "/medium-f" : "/medium-g");
    c.multi_queue = m.multi_queue;
    c.irq_completion = true;
    c.transfer_on_submit = m.early;
    c.write_cache = true;
    c.delay_min_us = 100;
    c.delay_max_us = 200;
    c.inline_flush = asked;
    emu::test_disk *d = add(c);
    ASSERT_NE(d, nullptr);
    struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ | FMODE_WRITE, nullptr);
    ASSERT_FALSE(IS_ERR(b));
    bool inline_expected = asked && !m.file;
    // Starts as the opposite of the expected context, so a flag left unset is noticed.
    bool in_irq = !inline_expected, before = false;
    EXPECT_EQ(one_flush(b, &in_irq, &before), 0);
    EXPECT_EQ(in_irq, !inline_expected);
    // Nothing is asserted otherwise, because a flush that ends from the interrupt may do so before
    // or after submit_bio returns.
    if (inline_expected) {
      EXPECT_TRUE(before) << "ended before submit_bio returned";
    }
    char data[512] = {'F'};
    bool write_irq = false;
    EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 8, data, sizeof(data), &write_irq), 0);
    EXPECT_TRUE(write_irq) << "a bio with data still completes from the interrupt";
    emu::disk_fault f;
    // An empty flush is a REQ_OP_WRITE bio, so a write fault matches it. No range is set, and
    // count 1 spends the fault on this one flush.
    f.ops = emu::op_bit(REQ_OP_WRITE);
    f.count = 1;
    emu::disk_add_fault(d, f);
    EXPECT_EQ(one_flush(b, &in_irq, &before), -EIO) << "an armed fault fails the flush";
    EXPECT_EQ(in_irq, !inline_expected);
    emu::disk_drain(d);
    // The failed flush is counted too.
    EXPECT_EQ(emu::disk_get_stats(d).flushes, 2u);
    EXPECT_EQ(emu::disk_get_stats(d).in_flight, 0u);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
  }
}

// skip lets that many matching bios through, then fails the next ones.
TEST_F(DiskTest, FaultAfterSkippedBiosFailsTheNextOne) {
  emu::test_disk *d = add(partitioned());
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  char data[512];
  memset(data, 'A', sizeof(data));
  emu::disk_fault third;
  third.ops = emu::op_bit(REQ_OP_WRITE);
  // The writes to 10 and 11 use up the skips, and the read in between does not count. The write to
  // 12 fails and spends the count of 1, so the write to 13 passes.
  third.skip = 2;
  third.count = 1;
  emu::disk_add_fault(d, third);
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 10, data, sizeof(data), nullptr), 0);
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 10, data, sizeof(data), nullptr), 0) << "not a matching bio";
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 11, data, sizeof(data), nullptr), 0);
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 12, data, sizeof(data), nullptr), -EIO);
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 13, data, sizeof(data), nullptr), 0);
  EXPECT_EQ(emu::disk_get_stats(d).failed, 1u);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// Faults by direction: kReadOps fails reads alone, kWriteOps every bio
// that changes the medium or orders it.
TEST_F(DiskTest, FaultsByDirection) {
  emu::test_disk *d = add(partitioned());
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  char data[512];
  memset(data, 'A', sizeof(data));
  emu::disk_fault reads;
  reads.ops = emu::kReadOps;
  int id = emu::disk_add_fault(d, reads);
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 10, data, sizeof(data), nullptr), 0);
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 10, data, sizeof(data), nullptr), -EIO);
  // Removed before the write fault is armed, or the read below would still fail.
  emu::disk_remove_fault(d, id);
  emu::disk_fault writes;
  writes.ops = emu::kWriteOps;
  emu::disk_add_fault(d, writes);
  EXPECT_EQ(one_bio(b, REQ_OP_READ, 10, data, sizeof(data), nullptr), 0);
  EXPECT_EQ(data[0], 'A') << "the write before the fault reached the medium";
  EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 10, data, sizeof(data), nullptr), -EIO);
  EXPECT_EQ(emu::disk_get_stats(d).failed, 2u);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// A seeded schedule fails the same bios of a run each time, about its
// share of them, and no more than count.
TEST_F(DiskTest, SeededFaultScheduleReplays) {
  emu::test_disk *d = add(partitioned());
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  char data[512] = {};
  auto pattern = [&](unsigned long long seed, long count) {
    // Starts each run with no leftover fault, so the schedule begins afresh from its seed.
    emu::disk_clear_faults(d);
    emu::disk_fault f;
    f.ops = emu::kReadOps;
    f.rate = {0.3, seed};
    f.count = count;
    emu::disk_add_fault(d, f);
    std::string out;
    for (int i = 0; i < 200; i++) {
      // Alternates writes with the reads; they have to pass, and they leave no mark in the result
      // string.
      EXPECT_EQ(one_bio(b, REQ_OP_WRITE, 20, data, sizeof(data), nullptr), 0) << "writes do not match";
      out += one_bio(b, REQ_OP_READ, 20, data, sizeof(data), nullptr) == 0 ? '.' : 'x';
    }
    return out;
  };
  std::string a = pattern(3, -1), again = pattern(3, -1), other = pattern(4, -1), bounded = pattern(3, 5);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  long failed = std::count(a.begin(), a.end(), 'x');
  // At a rate of 0.3 about 60 of 200 reads fail. The bounds of 20 and 100 are wide, so the test
  // depends on the rate and not on the exact sequence.
  EXPECT_GT(failed, 200 / 10);
  EXPECT_LT(failed, 200 / 2);
  EXPECT_EQ(std::count(bounded.begin(), bounded.end(), 'x'), 5);
  // Compares what comes before the fifth and last failure. After it the bounded run has no more
  // failures, while the unlimited one goes on.
  EXPECT_EQ(bounded.substr(0, bounded.rfind('x')), a.substr(0, bounded.rfind('x'))) << "the same bios, up to count";
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// The driver tests' fixture makes disks complete from the interrupt thread
// unless a test asks for inline completion; the platform's default stays
// inline.
class DriverDiskDefaultsTest : public DriverPlatformTest {};

TEST_F(DriverDiskDefaultsTest, DisksCompleteInInterruptContextUnlessAskedInline) {
  for (bool ask_inline : {false, true}) {
    emu::disk_config c = partitioned(ask_inline ? "sdi" : "sdq");
    // Checked on a config on which the test has set neither field, so the value comes from the
    // fixture's defaults.
    EXPECT_TRUE(c.irq_completion);
    EXPECT_EQ(c.delay_max_us, kDriverDiskDelayMaxUs);
    if (ask_inline) c.irq_completion = false;
    emu::test_disk *d = emu::create_disk(c);
    ASSERT_NE(d, nullptr);
    struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ, nullptr);
    ASSERT_FALSE(IS_ERR(b));
    char buf[512];
    bool in_irq = ask_inline;
    EXPECT_EQ(one_bio(b, REQ_OP_READ, 0, buf, sizeof(buf), &in_irq), 0);
    EXPECT_EQ(in_irq, !ask_inline);
    blkdev_put(b, FMODE_READ);
    // This fixture has no list of disks to clean up, so the test destroys its own.
    emu::destroy_disk(d);
  }
}

TEST_F(DiskTest, PlatformTestsKeepInlineCompletionByDefault) {
  emu::disk_config c;
  EXPECT_FALSE(c.irq_completion);
}

// A chain's parent keeps the first error of a child even when the parent
// itself then completes successfully on the disk: a disk stores a status
// only on error, as 4.18 drivers do.
class ChainStatusTest : public DiskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChainStatusTest, ChildErrorSurvivesTheParentsOwnSuccess) {
  emu::disk_config c = partitioned();
  c.irq_completion = GetParam();
  c.delay_max_us = 500;
  emu::test_disk *d = add(c);
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 0), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  // No ops are given, yet the range alone separates the two bios: the child covers sectors 100 to
  // 107 and fails, the parent starts at 300 and succeeds.
  emu::disk_fault f;
  f.start = 100;
  f.sectors = 8;
  f.status = BLK_STS_MEDIUM;
  emu::disk_add_fault(d, f);

  struct page *pg = alloc_page(GFP_KERNEL);
  memset(page_address(pg), 'P', PAGE_SIZE);
  struct bio *parent = bio_alloc(GFP_KERNEL, 1);
  bio_set_dev(parent, b);
  parent->bi_opf = REQ_OP_WRITE;
  parent->bi_iter.bi_sector = 300;
  bio_add_page(parent, pg, PAGE_SIZE, 0);
  io_wait w;
  init_completion(&w.done);
  parent->bi_private = &w;
  parent->bi_end_io = io_end;
  struct bio *child = bio_alloc(GFP_KERNEL, 1);
  bio_set_dev(child, b);
  child->bi_opf = REQ_OP_WRITE;
  child->bi_iter.bi_sector = 100;
  bio_add_page(child, pg, PAGE_SIZE, 0);
  // Before either bio is submitted, as the parent must already owe the child when the child ends.
  // The parent's remaining count goes from 1 to 2.
  bio_chain(child, parent);

  submit_bio(child);
  // Makes sure the child has ended and passed on its error before the parent is submitted;
  // otherwise the parent's success might come first and the test would show nothing.
  emu::disk_drain(d);
  EXPECT_EQ(parent->bi_status, BLK_STS_MEDIUM) << "the child's error reached the parent";
  submit_bio(parent);
  wait_for_completion(&w.done);
  EXPECT_EQ(parent->bi_status, BLK_STS_MEDIUM) << "the parent's own success overwrote the error";
  // The child was put by its chained completion, so the parent is the one bio left to put.
  bio_put(parent);
  __free_page(pg);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

INSTANTIATE_TEST_SUITE_P(Completion, ChainStatusTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Irq" : "Inline"); });

// A descriptor open on a device whose disk is then deleted keeps the size
// it saw at open, and its I/O fails: a copy of a device being shut down
// sees an error, never a clean short image.
TEST_F(DiskTest, DeletedDiskKeepsTheOpenSizeAndFailsIo) {
  emu::test_disk *d = add(partitioned());
  for (int partno : {0, 1}) {
    long fd = sys_open(emu::disk_path(d, partno).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << partno;
    fds_.push_back(fd);
  }
  disks_.clear();
  emu::destroy_disk(d);
  // The whole disk has 8388608 bytes and the partition 2097152, listed in the order in which the
  // descriptors were opened.
  const loff_t sizes[] = {16384 << 9, kPart1Len << 9};
  for (int i = 0; i < 2; i++) {
    unsigned fd = (unsigned)fds_[i];
    u64 size = 0;
    EXPECT_EQ(sys_ioctl(fd, BLKGETSIZE64, (unsigned long)&size), 0);
    EXPECT_EQ(size, (u64)sizes[i]) << "partno " << i;
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_END), sizes[i]);
    char buf[512];
    // Returning 0 here would look like end of file, and a copy would take the device for an empty
    // one.
    EXPECT_EQ(sys_pread(fd, buf, sizeof(buf), 0), -EIO) << "partno " << i << ": reads as end of file";
  }
  for (long fd : fds_) sys_close((unsigned)fd);
  // Emptied so that TearDown does not close the same descriptor numbers again.
  fds_.clear();
}

// A bio without pages of `sectors` at `sector` of bdev; the status errno.
int empty_bio(struct block_device *bdev, unsigned opf, sector_t sector, unsigned sectors) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio_set_dev(bio, bdev);
  bio->bi_opf = opf;
  bio->bi_iter.bi_sector = sector;
  // With no pages to add up, the size is written directly. It gives the length of the range for a
  // discard or write-zeroes, and is 0 for a flush.
  bio->bi_iter.bi_size = sectors << 9;
  int err = submit_bio_wait(bio);
  bio_put(bio);
  return err;
}

TEST_F(DiskTest, DiscardAndWriteZeroesClearTheMediumAndFlushesOnlyCount) {
  emu::disk_config c = partitioned();
  c.discard = true;
  c.write_cache = true;
  emu::test_disk *d = add(c);
  ASSERT_NE(d, nullptr);
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  // 24 sectors: the discard clears 0 to 7, the write-zeroes 8 to 15, and 16 to 23 must keep their
  // x.
  std::vector<char> fill(24 * 512, 'x');
  emu::disk_write_raw(d, kPart1, fill.data(), fill.size());
  emu::disk_reset_stats(d);
  EXPECT_EQ(empty_bio(b, REQ_OP_DISCARD, 0, 8), 0);
  EXPECT_EQ(empty_bio(b, REQ_OP_WRITE_ZEROES, 8, 8), 0);
  EXPECT_EQ(empty_bio(b, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0), 0);
  std::vector<char> raw(fill.size());
  emu::disk_read_raw(d, kPart1, raw.data(), raw.size());
  EXPECT_EQ(std::string(raw.data(), 16 * 512), std::string(16 * 512, '\0'));
  EXPECT_EQ(std::string(raw.data() + 16 * 512, 8 * 512), std::string(8 * 512, 'x')) << "only the range";
  emu::disk_stats s = emu::disk_get_stats(d);
  // Write-zeroes is counted as a discard as well, so the two range bios make 2.
  EXPECT_EQ(s.discards, 2u);
  EXPECT_EQ(s.flushes, 1u);
  EXPECT_EQ(s.write_bytes, 0u) << "the flush moves no data";
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

TEST_F(DiskTest, CreationUnwindsOnEveryAllocationFailure) {
  unsigned long fired = emu::alloc_failure_sweep([&](unsigned long) {
    emu::test_disk *d = emu::create_disk(partitioned());
    // An injected failure may or may not stop the creation; either way nothing may be left
    // allocated afterwards.
    if (d) emu::destroy_disk(d);
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    // 254 is the first number given out for major 0, so a major left behind by the failed creation
    // would turn this result into 253.
    EXPECT_EQ(register_blkdev(0, "probe"), 254) << "the major was given back";
    unregister_blkdev(254, "probe");
  });
  // Guards against a sweep that hit next to nothing and so passed without testing the unwinding.
  EXPECT_GT(fired, 3u);
}

}  // namespace
