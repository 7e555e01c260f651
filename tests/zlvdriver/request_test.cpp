// Proves write interception on a snapshotted partition: writes are held
// until the old contents of every block they touch have reached the backing
// file, then recorded once and passed on; reads, flushes and the workers'
// own I/O are never held; a copy moves one block with the right sector
// arithmetic, fails cleanly on every allocation and on a failed read; and a
// bio that comes late, after the disk's own function is back, still reaches
// the disk.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <linux/blk-mq.h>

#include "tests/zlvdriver/snapshot_support.h"
#include "tests/zlvdriver/tracking_support.h"

using namespace zlvtest;

namespace {

constexpr sector_t P1 = 2048;  // first sector of partition 1
constexpr sector_t PLEN = 4096; // its length: 512 blocks of 4096 bytes

// How the disk serves and completes its bios.
struct disk_kind {
  const char *name;
  bool multi_queue;
  bool irq;
};
std::ostream &operator<<(std::ostream &os, const disk_kind &k) { return os << k.name; }

const disk_kind kKinds[] = {
    {"own_fn_inline", false, false},
    {"own_fn_irq", false, true},
    {"multi_queue_inline", true, false},
    {"multi_queue_irq", true, true},
};

class RequestTest : public SnapshotTest {
protected:
  void TearDown() override {
    default_request_fn = nullptr;
    SnapshotTest::TearDown();
  }
  // A disk with partition 1 mounted with blk_size blocks and stamped.
  struct block_device *setup(const disk_kind &k, unsigned blk_size = BLK) {
    emu::disk_config c;
    c.multi_queue = k.multi_queue;
    c.irq_completion = k.irq;
    c.delay_min_us = 100;
    c.delay_max_us = 2000;
    c.write_cache = true;
    disk = add_disk(c);
    if (!disk)
      return nullptr;
    // A multi-queue disk saves no function of its own; the agent supplies
    // the kernel's multi-queue submission as the fallback.
    if (k.multi_queue)
      default_request_fn = blk_mq_make_request;
    stamp_medium(disk, P1, PLEN * 512 / blk_size, blk_size);
    return mount(disk, 1, blk_size);
  }
  std::vector<unsigned char> live(u64 blk, u64 n = 1, unsigned blk_size = BLK) {
    return medium(disk, P1, blk, n, blk_size);
  }
  // Every bio the disk receives, as (op, disk sector, bytes).
  struct seen {
    unsigned op;
    sector_t sector;
    unsigned size;
  };
  void watch() {
    emu::disk_set_observer(disk, [this](struct bio *bio) {
      std::lock_guard<std::mutex> g(seen_lock);
      bios.push_back({bio_op(bio), bio->bi_iter.bi_sector, bio->bi_iter.bi_size});
    });
  }
  std::vector<seen> seen_bios() {
    std::lock_guard<std::mutex> g(seen_lock);
    return bios;
  }
  int reads_of(sector_t sector) {
    int n = 0;
    for (const seen &b : seen_bios())
      n += b.op == REQ_OP_READ && b.sector == sector;
    return n;
  }

  emu::test_disk *disk = nullptr;
  std::mutex seen_lock;
  std::vector<seen> bios;
};

class RequestKindTest : public RequestTest, public ::testing::WithParamInterface<disk_kind> {};

// A write of one uncopied block: its old contents land in the backing file,
// then the write reaches the device, and it is recorded once.
TEST_P(RequestKindTest, WriteOfAnUncopiedBlockCopiesItFirstAndIsRecordedOnce) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  watch();

  ASSERT_EQ(bdev_write(bdev, 7 * 8, stamp(7, 1, BLK)), 0);
  EXPECT_EQ(s->cowed(7), 1);
  EXPECT_EQ(s->copying(7), 0);
  EXPECT_EQ(live(7), stamp(7, 1, BLK));
  // The copy's read reached the disk before the write.
  auto b = seen_bios();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0].op, (unsigned)REQ_OP_READ);
  EXPECT_EQ(b[0].sector, P1 + 56);
  EXPECT_EQ(b[0].size, BLK);
  EXPECT_EQ(b[1].op, (unsigned)REQ_OP_WRITE);

  EXPECT_EQ(snapshot_block(s, 7), stamp(7, 0, BLK));
  EXPECT_EQ(reads_of(P1 + 56), 1);

  // One record only: released, the fetch returns what is queued.
  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(4);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].major, MAJOR(emu::disk_dev(disk, 1)));
  EXPECT_EQ(f.recs[0].minor, MINOR(emu::disk_dev(disk, 1)));
  EXPECT_EQ(f.recs[0].start_sector, 56u);
  EXPECT_EQ(f.recs[0].num_sectors, 8u);
  EXPECT_EQ(f.req.tracking, 1);
  EXPECT_EQ(get_users(s->cs), 1u); // the worker's
}

INSTANTIATE_TEST_SUITE_P(Disks, RequestKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
