// Proves request-function interposition: the swap on the whole disk's
// queue shared by its partitions, the restore by the last holder with the
// flush of every partition, the cases where the queue is not restored, the
// refusals of set_mrf and put_smrf, and that a record still linked in the
// table is never freed (bios find it there), on bio-based and multi-queue
// disks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/mount.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/hash.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include "tests/support/fixture.h"
#include "tests/support/page_io.h"
#include "zlvdriver/mrf.h"

namespace {

using strings = std::vector<std::string>;
using logged = std::vector<emu::log_line>;
// Kernel log levels. The level is checked apart from the text because the two can differ: some
// messages that say INFO are logged as warnings.
constexpr int kErr = 3, kWarn = 4, kInfo = 6;

// Both counters are reset by SetUp, so a test can compare them with plain numbers.
std::atomic<int> interposed_calls;
std::atomic<int> default_calls;
make_request_fn *disk_own_fn;  // the disk's function before any swap

// Stands in for the driver's interposed function: passes every bio on to
// the function its record saved, or the fallback.
blk_qc_t interposed_request(struct request_queue *q, struct bio *bio) {
  interposed_calls++;
  // The record is looked up by disk for each bio, which is why it must stay in the table as long
  // as a queue can call this function.
  struct saved_mrf *smrf = find_smrf(bio->bi_disk);
  make_request_fn *saved = smrf ? READ_ONCE(smrf->mrf) : nullptr;
  // A record without a saved function is normal for a multi-queue disk, whose own function is
  // null; the fallback then takes the bio. A missing record leaves fn null and the bio fails, so a
  // record unlinked too early shows up as an I/O error.
  make_request_fn *fn = smrf ? (saved ? saved : READ_ONCE(default_request_fn)) : nullptr;
  if (!fn) {
    bio_io_error(bio);
    return BLK_QC_T_NONE;
  }
  return fn(q, bio);
}

// Behaves like the first function but has another address, which is what set_mrf needs to see a
// changed mapping.
blk_qc_t second_interposed_request(struct request_queue *q, struct bio *bio) { return interposed_request(q, bio); }

// Another driver's function that took the queue over.
blk_qc_t other_driver_request(struct request_queue *, struct bio *bio) {
  // Ends the bio without handing it to the disk.
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// The fallback as SetDefaultRequestFn would install it: the multi-queue
// path, counted.
blk_qc_t counted_default(struct request_queue *q, struct bio *bio) {
  default_calls++;
  // A multi-queue disk has no own function to call, so the bio goes to blk_mq_make_request
  // directly.
  return disk_own_fn ? disk_own_fn(q, bio) : blk_mq_make_request(q, bio);
}

// A one-page write through bdev; the status errno.
int write_page(struct block_device *bdev, sector_t sector, char fill) {
  struct page *pg = alloc_page(GFP_KERNEL);
  memset(page_address(pg), fill, PAGE_SIZE);
  // The page is freed right after this call, so the I/O has to be over when one_page_io returns.
  int err = one_page_io(bdev, REQ_OP_WRITE, sector, pg);
  __free_page(pg);
  return err;
}

// The partitions lie next to each other, [2048, 6144) and [6144, 10240), inside a disk of 16384
// sectors.
constexpr sector_t kP1 = 2048, kP2 = 6144, kPLen = 4096;

// Keeps track of the disks, mounts and open devices a test makes and undoes them in TearDown, so a
// test can stop at a failed ASSERT at any point.
class MrfTest : public DriverPlatformTest {
 protected:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    ASSERT_EQ(init_mrf_hash(), 1);
    interposed_calls = 0;
    default_calls = 0;
  }
  void TearDown() override {
    // Mounts and opens are released before their disks are destroyed, since both hold block
    // devices of those disks.
    for (struct super_block *sb : mounts_) EXPECT_EQ(emu::umount(sb), 0);
    for (auto &[bdev, mode] : opens_) blkdev_put(bdev, mode);
    for (emu::test_disk *d : disks_) {
      // Some tests end with an interposed or foreign function in the queue. The disk gets its own
      // function back before it is destroyed and before the table with the records goes.
      WRITE_ONCE(emu::disk_gendisk(d)->queue->make_request_fn, own_[d]);
      emu::destroy_disk(d);
    }
    // Frees the records that are still linked, which several tests leave behind on purpose.
    free_mrf_hash();
    default_request_fn = nullptr;
    disk_own_fn = nullptr;
    DriverPlatformTest::TearDown();
  }
  // Completing from the interrupt thread, as driver-test disks do, unless
  // inline_completion.
  emu::test_disk *add_disk(const char *name, bool multi_queue, bool inline_completion = false) {
    emu::disk_config c;
    if (inline_completion)
      c.irq_completion = false;
    c.name = name;
    c.sectors = 16384;
    c.multi_queue = multi_queue;
    // In the Linux block layer a flush has an effect only on a queue with a write cache; the tests
    // count flushes at the disk.
    c.write_cache = true;
    c.partitions = {{kP1, kPLen}, {kP2, kPLen}};
    emu::test_disk *d = emu::create_disk(c);
    if (!d) return nullptr;
    disks_.push_back(d);
    // Saved before any swap; null for a multi-queue disk.
    own_[d] = emu::disk_gendisk(d)->queue->make_request_fn;
    return d;
  }
  struct block_device *mount(emu::test_disk *d, int partno) {
    struct super_block *sb = emu::mount(emu::disk_dev(d, partno), 4096);
    if (IS_ERR(sb)) return nullptr;
    // The superblock is remembered for TearDown; the caller gets just its block device and must
    // not release it.
    mounts_.push_back(sb);
    return sb->s_bdev;
  }
  struct block_device *open(emu::test_disk *d, int partno) {
    struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, partno), FMODE_READ, nullptr);
    if (IS_ERR(b)) return nullptr;
    // blkdev_put has to be given the mode of the matching open, so the two are stored together.
    opens_.push_back({b, FMODE_READ});
    return b;
  }
  void close_all() {
    for (auto &[bdev, mode] : opens_) blkdev_put(bdev, mode);
    // Emptying the list keeps TearDown from releasing the same devices a second time.
    opens_.clear();
  }
  struct request_queue *queue(emu::test_disk *d) { return emu::disk_gendisk(d)->queue; }
  // The driver's notation for a whole disk, for example (8,0) when the major number is 8.
  std::string dev(emu::test_disk *d) { return "(" + std::to_string(MAJOR(emu::disk_dev(d))) + ",0)"; }

  std::vector<emu::test_disk *> disks_;
  std::map<emu::test_disk *, make_request_fn *> own_;
  std::vector<struct super_block *> mounts_;
  std::vector<std::pair<struct block_device *, fmode_t>> opens_;
};

struct kind_case {
  const char *name;
  bool multi_queue;
  bool inline_completion;
};
void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

// Runs its tests on both kinds of disk, each with completion from the interrupt thread and inline.
class MrfKindTest : public MrfTest, public ::testing::WithParamInterface<kind_case> {
 protected:
  void SetUp() override {
    MrfTest::SetUp();
    d_ = add_disk("sdb", GetParam().multi_queue, GetParam().inline_completion);
    ASSERT_NE(d_, nullptr);
    disk_own_fn = own_[d_];
    // The agent names the multi-queue path for disks without a function.
    if (GetParam().multi_queue) default_request_fn = blk_mq_make_request;
  }
  emu::test_disk *d_ = nullptr;
};

TEST_P(MrfKindTest, TwoPartitionsShareOneRecordAndTheLastHolderRestores) {
  struct block_device *p1 = mount(d_, 1), *p2 = mount(d_, 2);
  ASSERT_TRUE(p1 && p2);
  struct gendisk *disk = emu::disk_gendisk(d_);
  // Taken after the mounts, so the differences below come from the record alone.
  size_t before = emu::mem_outstanding();

  struct saved_mrf *s = get_smrf(disk);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(atomic_read(&s->count), 1);
  EXPECT_EQ(find_smrf(disk), nullptr) << "a new record is not linked";
  uint64_t mark = emu::log_mark();
  // The caller passes a partition, but bios enter through the queue of the whole disk. That is why
  // one swap covers both partitions.
  ASSERT_EQ(set_mrf(s, p1, interposed_request), 0);
  EXPECT_EQ(emu::log_since(mark), (logged{{kInfo, "zlv: INFO: Using parent block device for mapping."},
                                          {kInfo, "zlv: INFO: Starting mapping."}}));
  EXPECT_EQ(queue(d_)->make_request_fn, interposed_request) << "the whole disk's queue is swapped";
  EXPECT_EQ(s->mrf, own_[d_]) << "null on a multi-queue disk";
  EXPECT_EQ(s->omrf, interposed_request);
  EXPECT_EQ(find_smrf(disk), s);
  struct list_head *bucket = &mrf_hash[hash_64(MKDEV(disk->major, disk->first_minor), MRF_HASH_BITS)];
  EXPECT_EQ(bucket->next, &s->list) << "linked at the head of its hash_64 bucket";

  // The lookup finds the linked record and takes a second reference, so each holder later owes one
  // put_smrf.
  ASSERT_EQ(get_smrf(disk), s) << "the second session finds the same record";
  mark = emu::log_mark();
  // The queue already has the function, so this call just raises mapped to 2. Saving the current
  // function again would store interposed_request as its own successor, and a bio would call it
  // without end.
  ASSERT_EQ(set_mrf(s, p2, interposed_request), 0);
  EXPECT_EQ(emu::log_since(mark), (logged{{kInfo, "zlv: INFO: Using parent block device for mapping."},
                                          {kInfo, "zlv: INFO: Mapping unchanged."}}));
  EXPECT_EQ(atomic_read(&s->mapped), 2);
  EXPECT_EQ(atomic_read(&s->count), 2);
  EXPECT_EQ(s->mrf, own_[d_]) << "the saved function is not overwritten";

  // Sector 8 of the second partition is sector 6144 + 8 = 6152 of the disk, where the raw read
  // below looks for it.
  EXPECT_EQ(write_page(p2, 8, 'w'), 0);
  EXPECT_EQ(interposed_calls, 1);
  EXPECT_EQ(default_calls, 0);
  char raw[8];
  emu::disk_read_raw(d_, kP2 + 8, raw, sizeof(raw));
  EXPECT_EQ(raw[0], 'w') << "handed on to the disk";

  mark = emu::log_mark();
  // Drops mapped from 2 to 1. The queue must stay interposed for the session that remains.
  EXPECT_EQ(unset_mrf(s), 0);
  EXPECT_TRUE(emu::log_texts_since(mark).empty()) << "another holder remains";
  EXPECT_EQ(queue(d_)->make_request_fn, &interposed_request);
  // Clears the flushes counted so far, so that the number below belongs to the restore.
  emu::disk_reset_stats(d_);
  // The last holder puts the saved function back, flushes the devices and unlinks the record, in
  // the order the log shows for the messages.
  EXPECT_EQ(unset_mrf(s), 0);
  std::string major = std::to_string(disk->major);
  EXPECT_EQ(emu::log_since(mark), (logged{{kInfo, "zlv: INFO: Stopping mapping (" + major + ",0)."},
                                          {kInfo, "zlv: INFO: Flushing devices (" + major + ",0)->(15)"},
                                          {kInfo, "zlv: INFO: Done flushing devices."}}));
  EXPECT_EQ(queue(d_)->make_request_fn, own_[d_]);
  EXPECT_EQ(emu::disk_get_stats(d_).flushes, 2u) << "both mounted partitions flushed";
  EXPECT_EQ(find_smrf(disk), nullptr);
  // Being unlinked does not free the record: one reference is left, and with it one allocation.
  put_smrf(s);
  EXPECT_EQ(emu::mem_outstanding(), before + 1);
  put_smrf(s);
  EXPECT_EQ(emu::mem_outstanding(), before) << "freed by the last reference";
}

TEST_P(MrfKindTest, RecordOfAQueueThatAlreadyHasTheFunctionKeepsNoSavedFunction) {
  struct block_device *p1 = mount(d_, 1);
  ASSERT_NE(p1, nullptr);
  default_request_fn = counted_default;
  // The queue already calls the function before a record exists, so there is no earlier function
  // that set_mrf could save.
  WRITE_ONCE(queue(d_)->make_request_fn, &interposed_request);
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(d_));
  uint64_t mark = emu::log_mark();
  ASSERT_EQ(set_mrf(s, p1, interposed_request), 0);
  EXPECT_EQ(emu::log_texts_since(mark),
            (strings{"zlv: INFO: Using parent block device for mapping.", "zlv: INFO: Mapping unchanged."}));
  // Had interposed_request been saved here, a bio would be passed back to it for ever. Null sends
  // it to the fallback instead.
  EXPECT_EQ(s->mrf, nullptr);
  EXPECT_EQ(atomic_read(&s->mapped), 1);
  EXPECT_EQ(find_smrf(emu::disk_gendisk(d_)), s);
  EXPECT_EQ(write_page(p1, 0, 'd'), 0);
  EXPECT_EQ(default_calls, 1) << "bios go to the fallback";
  unset_mrf(s);
  put_smrf(s);
}

TEST_P(MrfKindTest, AnotherDriversFunctionIsLeftInPlace) {
  struct block_device *p1 = mount(d_, 1);
  ASSERT_NE(p1, nullptr);
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(d_));
  ASSERT_EQ(set_mrf(s, p1, interposed_request), 0);
  // Someone else swaps the function after the driver did. Writing the saved one back would cut
  // that driver out, so unset_mrf compares before it restores.
  WRITE_ONCE(queue(d_)->make_request_fn, &other_driver_request);
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(unset_mrf(s), 0);
  EXPECT_TRUE(emu::log_find(6, "zlv: INFO: Not resetting mapping because mapping has changed on device " + dev(d_) +
                                   "!"));
  EXPECT_EQ(queue(d_)->make_request_fn, &other_driver_request);
  strings lines = emu::log_texts_since(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "zlv: INFO: Done flushing devices.") << "flushed all the same";
  // With the queue no longer pointing at the driver's function, the record can leave the table,
  // and the last put frees it.
  EXPECT_EQ(find_smrf(emu::disk_gendisk(d_)), nullptr) << "and unlinked";
  put_smrf(s);
}

TEST_P(MrfKindTest, PutWhileMappedIsRefusedAndTheRecordStays) {
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(d_));
  ASSERT_EQ(set_mrf(s, open(d_, 1), interposed_request), 0);
  size_t before = emu::mem_outstanding();
  // Takes the count from 1 to 0 while mapped is still 1. The queue still leads bios to this
  // record, so freeing it would leave them with a dangling pointer.
  put_smrf(s);
  EXPECT_TRUE(emu::log_find(kErr, "zlv: ERROR: Freeing of smrf while mapped, will not allow!"));
  EXPECT_EQ(emu::mem_outstanding(), before);
  EXPECT_EQ(atomic_read(&s->count), 0);
  EXPECT_EQ(find_smrf(emu::disk_gendisk(d_)), s) << "still in the table, still usable";
  EXPECT_EQ(s->mrf, own_[d_]);
  // Only a drop to exactly 0 leads to the attempt to free, so this put changes nothing but the
  // count.
  put_smrf(s);
  EXPECT_EQ(emu::mem_outstanding(), before) << "count is below 0 now: never freed by a put";
  EXPECT_EQ(atomic_read(&s->count), -1);
  // Linked: freed with the table.
}

INSTANTIATE_TEST_SUITE_P(Disks, MrfKindTest,
                         ::testing::Values(kind_case{"OwnRequestFunction", false, false},
                                           kind_case{"MultiQueue", true, false},
                                           kind_case{"OwnRequestFunctionInline", false, true},
                                           kind_case{"MultiQueueInline", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MrfTest, ReplacedFunctionIsSavedWhenTheMappingRestarts) {
  emu::test_disk *d = add_disk("sdb", false);
  struct block_device *p1 = open(d, 1);
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(d));
  ASSERT_EQ(set_mrf(s, p1, interposed_request), 0);
  // The queue now holds a function that is neither the saved one nor the new one, so the mapping
  // has to restart and save it.
  WRITE_ONCE(queue(d)->make_request_fn, &other_driver_request);
  uint64_t mark = emu::log_mark();
  ASSERT_EQ(set_mrf(s, p1, second_interposed_request), 0);
  strings lines = emu::log_texts_since(mark);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "zlv: INFO: New mapping differs from old!");
  EXPECT_TRUE(emu::log_find(4, lines[1]));
  EXPECT_EQ(lines[2], "zlv: INFO: Restarting mapping.");
  EXPECT_TRUE(emu::log_find(kInfo, lines[2]));
  // The function found in the queue replaces the disk's own as the saved one, so bios go on to the
  // driver that came in between.
  EXPECT_EQ(s->mrf, other_driver_request);
  EXPECT_EQ(s->omrf, second_interposed_request);
  EXPECT_EQ(atomic_read(&s->mapped), 2);
  put_smrf(s);  // refused: still mapped; freed with the table
}

TEST_F(MrfTest, PutWithUsersIsRefused) {
  emu::test_disk *d = add_disk("sdb", false);
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(d));
  // The record was never mapped and so is not in the table. When put_smrf refuses to free it, the
  // table will not do so either, and the test has to.
  atomic_set(&s->users, 1);
  put_smrf(s);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Freeing of smrf while users, will not allow!"));
  EXPECT_EQ(atomic_read(&s->count), 0);
  kfree(s);  // kept on purpose by put_smrf; nobody else holds it
}

// Closed by everyone, the disk still carries the interposed function: the
// last holder opens it for the restore, flushes it and unlinks the record.
TEST_F(MrfTest, ClosedDiskIsOpenedForTheRestore) {
  emu::test_disk *d = add_disk("sdb", false);
  struct gendisk *disk = emu::disk_gendisk(d);
  struct saved_mrf *s = get_smrf(disk);
  ASSERT_EQ(set_mrf(s, open(d, 1), interposed_request), 0);
  // The record outlives the opens: it is found by device number and does not depend on the block
  // device passed to set_mrf.
  close_all();
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(unset_mrf(s), 0);
  auto lines = emu::log_texts_since(mark);
  ASSERT_EQ(lines.size(), 3u) << emu::log_dump();
  EXPECT_EQ(lines[0], "zlv: INFO: Stopping mapping " + dev(d) + ".");
  EXPECT_EQ(lines[2], "zlv: INFO: Done flushing devices.");
  EXPECT_EQ(queue(d)->make_request_fn, own_[d]);
  EXPECT_EQ(find_smrf(disk), nullptr);
  size_t before = emu::mem_outstanding();
  put_smrf(s);
  // Exactly one allocation less, the record itself.
  EXPECT_EQ(emu::mem_outstanding(), before - 1) << "unlinked: freed with its last reference";
}

TEST_F(MrfTest, UnsetWithoutAQueueKeepsTheInterpositionAndTheLink) {
  emu::test_disk *d = add_disk("sdb", false);
  struct gendisk *disk = emu::disk_gendisk(d);
  struct saved_mrf *s = get_smrf(disk);
  ASSERT_EQ(set_mrf(s, open(d, 1), interposed_request), 0);
  struct request_queue *q = disk->queue;
  // Takes the queue away for the length of one call. The pointer is put back at once, because the
  // checks below and TearDown use it.
  disk->queue = nullptr;
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(unset_mrf(s), 1);
  disk->queue = q;
  EXPECT_EQ(emu::log_since(mark), (logged{{kInfo, "zlv: INFO: Stopping mapping " + dev(d) + "."},
                                          {kErr, "zlv: ERROR: Could not get device queue for " + dev(d) + "!"}}))
      << "no restore, no flush";
  EXPECT_EQ(atomic_read(&s->mapped), 0);
  EXPECT_EQ(q->make_request_fn, interposed_request);
  // The queue still calls interposed_request, which looks the record up, so it has to stay in the
  // table. The put below therefore does not free it, and the table does so in TearDown.
  EXPECT_EQ(find_smrf(disk), s) << "still linked";
  put_smrf(s);
}

TEST_F(MrfTest, ReleasedRecordRepeatsTheRestoreAndANewRecordIsMadeForTheDisk) {
  emu::test_disk *d = add_disk("sdb", false);
  struct gendisk *disk = emu::disk_gendisk(d);
  struct saved_mrf *s = get_smrf(disk);
  ASSERT_EQ(set_mrf(s, open(d, 1), interposed_request), 0);
  // Raises mapped without touching the queue, for a holder that joins a mapping already in place.
  inc_mapped(s);  // a change-tracking session joins
  EXPECT_EQ(atomic_read(&s->mapped), 2);
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(unset_mrf(s), 0);
  EXPECT_TRUE(emu::log_since(mark).empty());
  EXPECT_EQ(unset_mrf(s), 0);
  EXPECT_EQ(queue(d)->make_request_fn, own_[d]);
  EXPECT_EQ(find_smrf(disk), nullptr);

  mark = emu::log_mark();
  // One unset too many: mapped goes from 0 to -1, and a count that is not above 0 runs the last
  // holder's path again. The queue holds the disk's own function by then, so it is left alone.
  EXPECT_EQ(unset_mrf(s), 0);
  EXPECT_EQ(atomic_read(&s->mapped), -1);
  EXPECT_EQ(emu::log_since(mark),
            (logged{{kInfo, "zlv: INFO: Stopping mapping " + dev(d) + "."},
                    {kInfo, "zlv: INFO: Not resetting mapping because mapping has changed on device " + dev(d) + "!"},
                    {kInfo, "zlv: INFO: Flushing devices " + dev(d) + "->(15)"},
                    {kInfo, "zlv: INFO: Done flushing devices."}}));
  EXPECT_EQ(queue(d)->make_request_fn, own_[d]);

  // The old record is still allocated but no longer linked, so the lookup misses it and makes a
  // new one. Each has its own count and needs its own put.
  struct saved_mrf *fresh = get_smrf(disk);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, s) << "the released record is no longer in the table";
  EXPECT_EQ(atomic_read(&fresh->count), 1);
  EXPECT_EQ(atomic_read(&s->count), 1);
  put_smrf(fresh);
  put_smrf(s);
}

TEST_F(MrfTest, UnsetOfAVanishedDiskLeavesTheRecordLinked) {
  emu::test_disk *d = add_disk("sdb", false);
  struct gendisk *disk = emu::disk_gendisk(d);
  // Read now because the disk is gone by the time the number is needed.
  int major = disk->major;
  struct saved_mrf *s = get_smrf(disk);
  ASSERT_EQ(set_mrf(s, open(d, 1), interposed_request), 0);
  close_all();
  // TearDown will not see this disk any more, so the steps it would take are done here: the own
  // function goes back, then the disk is destroyed. Clearing the list prevents a second destroy.
  WRITE_ONCE(queue(d)->make_request_fn, own_[d]);
  disks_.clear();
  emu::destroy_disk(d);
  EXPECT_EQ(unset_mrf(s), 0);
  EXPECT_TRUE(emu::log_find(4, "zlv: INFO: Could not find (" + std::to_string(major) + ",0) for unmapping!"));
  // Searched by device number, since no disk is left to pass to find_smrf.
  EXPECT_EQ(search_mrf(major, 0), s);
  put_smrf(s);
  EXPECT_EQ(search_mrf(major, 0), s) << "kept until the table is freed";
}

TEST_F(MrfTest, MismatchedDeviceNumbersWarnAndGoOn) {
  emu::test_disk *a = add_disk("sdb", false);
  emu::test_disk *b = add_disk("sdc", false);
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(a));
  // The record belongs to disk a and the device to disk b. The queue that is swapped is the
  // device's, while the key in the table stays the record's.
  ASSERT_EQ(set_mrf(s, open(b, 0), interposed_request), 0);
  std::string text = "zlv: INFO: Starting mapping MRF with mismatched device numbers (" +
                     std::to_string(MAJOR(emu::disk_dev(b))) + ",0) -> (" +
                     std::to_string(MAJOR(emu::disk_dev(a))) + ",0).";
  EXPECT_TRUE(emu::log_find(4, text)) << emu::log_dump();
  EXPECT_EQ(queue(b)->make_request_fn, &interposed_request);
  EXPECT_EQ(queue(a)->make_request_fn, own_[a]);
  EXPECT_EQ(find_smrf(emu::disk_gendisk(a)), s) << "keyed by the record's numbers";
}

// Which argument set_mrf is missing.
struct refusal_case {
  // Also selects the argument to leave out, in the chain of the test below; an unknown name ends
  // in the last branch, the one without a queue.
  const char *name;
  const char *message;
};
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class MrfRefusalTest : public MrfTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(MrfRefusalTest, SetMrfRefusesAndChangesNothing) {
  emu::test_disk *d = add_disk("sdb", false);
  struct saved_mrf *s = get_smrf(emu::disk_gendisk(d));
  // bdget returns a reference to the device without opening it, so it has no disk attached yet.
  // The reference is given back with bdput.
  struct block_device *whole = bdget(emu::disk_dev(d, 0));
  // Static storage is zeroed, so this disk has a null queue. The device on it names itself as its
  // container, which makes it a whole device.
  static struct gendisk queueless;
  static struct block_device on_queueless;
  on_queueless.bd_disk = &queueless;
  on_queueless.bd_contains = &on_queueless;

  std::string name = GetParam().name;
  int r;
  if (name == "NoRecord")
    r = set_mrf(nullptr, open(d, 1), interposed_request);
  else if (name == "NoFunction")
    r = set_mrf(s, open(d, 1), nullptr);
  else if (name == "NoBlockDevice")
    r = set_mrf(s, nullptr, interposed_request);
  else if (name == "DeviceNotOpen")
    r = set_mrf(s, whole, interposed_request);
  else
    r = set_mrf(s, &on_queueless, interposed_request);
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(emu::log_find(3, GetParam().message)) << emu::log_dump();
  // A refused call must leave no trace: nothing counted, linked or swapped. The record is then
  // unlinked, and the put at the end frees it.
  EXPECT_EQ(atomic_read(&s->mapped), 0);
  EXPECT_EQ(find_smrf(emu::disk_gendisk(d)), nullptr);
  EXPECT_EQ(queue(d)->make_request_fn, own_[d]);
  bdput(whole);
  put_smrf(s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MrfRefusalTest,
    ::testing::Values(refusal_case{"NoRecord", "zlv: ERROR: Starting mapping with no smrf!"},
                      refusal_case{"NoFunction", "zlv: ERROR: Starting mappig to NULL!."},
                      refusal_case{"NoBlockDevice", "zlv: ERROR: Can not start mapping: No block device!"},
                      refusal_case{"DeviceNotOpen", "zlv: ERROR: Can not start mapping: No disk!"},
                      refusal_case{"NoQueue", "zlv: ERROR: Can not start mapping: No queue!"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MrfTest, SearchMatchesMajorAndMinorWithinABucket) {
  // Two keys of one bucket, linked by hand.
  int other = 0;
  u32 bucket = hash_64(MKDEV(8, 0), MRF_HASH_BITS);
  // Tries the minors up to the 20 bits a kernel device number has for them and stops at the first
  // that shares the bucket of (8,0).
  for (int minor = 1; minor < (1 << 20) && !other; minor++)
    if (hash_64(MKDEV(8, minor), MRF_HASH_BITS) == bucket) other = minor;
  ASSERT_NE(other, 0);
  struct saved_mrf a = {}, b = {};
  a.major = b.major = 8;
  b.minor = other;
  list_add(&a.list, &mrf_hash[bucket]);
  // Linked at the head and so in front of a: the search for minor 0 has to pass over b, which has
  // the same major.
  list_add(&b.list, &mrf_hash[bucket]);
  EXPECT_EQ(search_mrf(8, 0), &a);
  EXPECT_EQ(search_mrf(8, other), &b);
  EXPECT_EQ(search_mrf(9, other), nullptr);
  // These records are on the stack and must leave the table before TearDown frees whatever is
  // still linked.
  list_del(&a.list);
  list_del(&b.list);
}

TEST_F(MrfTest, LookupsWithoutADiskOrMemoryFail) {
  EXPECT_EQ(get_smrf(nullptr), nullptr);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: get_smrf: no disk!"));
  emu::test_disk *d = add_disk("sdb", false);
  // Armed after the disk was made, so the next allocation is the one for the record.
  emu::fail_nth_alloc(1);
  EXPECT_EQ(get_smrf(emu::disk_gendisk(d)), nullptr);
  EXPECT_TRUE(emu::log_find(
      3, "zlv: ERROR: Failed to allocate saved_mrf, size: " + std::to_string(sizeof(struct saved_mrf)) + "."));
  inc_mapped(nullptr);  // does nothing
}

TEST_F(MrfTest, TableSetUpFailsCleanlyWithoutMemory) {
  // Drops the table SetUp made, so that the set-up can be tried again without memory.
  free_mrf_hash();
  EXPECT_EQ(mrf_hash, nullptr);
  emu::fail_nth_alloc(1);
  EXPECT_EQ(init_mrf_hash(), 0);
  EXPECT_EQ(mrf_hash, nullptr);
  EXPECT_EQ(search_mrf(8, 0), nullptr) << "no table: nothing found";
  // Shows that a failed set-up can be repeated, and leaves a table for TearDown to free.
  EXPECT_EQ(init_mrf_hash(), 1);
}

}  // namespace
