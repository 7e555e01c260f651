// Shared pieces of the snapshot-device I/O tests: a running snapshot of a
// stamped partition with its snapshot device zlv1, bios aimed at that
// device, and a record of the bios the live disk receives.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <linux/blk-mq.h>

#include "tests/zlvdriver/snapshot_support.h"
#include "zlvdriver/clone.h"

namespace zlvtest {

constexpr sector_t P1 = 2048;   // first sector of partition 1
constexpr sector_t PLEN = 4096; // its length: 512 blocks of 4096 bytes
constexpr u64 PBLOCKS = PLEN * 512 / BLK;

// How the live disk serves and completes its bios.
struct disk_kind {
  const char *name;
  bool multi_queue;
  bool irq;
};
inline std::ostream &operator<<(std::ostream &os, const disk_kind &k) { return os << k.name; }

inline const disk_kind kDiskKinds[] = {
    {"own_fn_inline", false, false},
    {"own_fn_irq", false, true},
    {"multi_queue_inline", true, false},
    {"multi_queue_irq", true, true},
};

// The point-in-time contents of partition blocks [blk, blk + n).
inline std::vector<unsigned char> original(u64 blk, u64 n = 1) {
  std::vector<unsigned char> out;
  for (u64 b = blk; b < blk + n; b++) {
    auto one = stamp(b, 0, BLK);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Bytes [from, from + len) of an image that starts at partition block 0.
inline std::vector<unsigned char> slice(const std::vector<unsigned char> &v, size_t from, size_t len) {
  return std::vector<unsigned char>(v.begin() + (long)from, v.begin() + (long)(from + len));
}

class VirtFixture : public SnapshotTest {
protected:
  void TearDown() override {
    if (disk)
      emu::disk_set_observer(disk, nullptr);
    if (id > 0) {
      EXPECT_EQ(blkdev_shutdown(id), 0);
      blkdev_unclone(id);
    }
    default_request_fn = nullptr;
    SnapshotTest::TearDown();
  }

  // The stamped, mounted partition 1 of a new disk, its snapshot and the
  // snapshot device. False when something could not be made.
  bool setup(const disk_kind &k, const snapshot_options &o = {}, unsigned dmin = 100, unsigned dmax = 2000) {
    emu::disk_config c;
    c.multi_queue = k.multi_queue;
    c.irq_completion = k.irq;
    c.delay_min_us = dmin;
    c.delay_max_us = dmax;
    c.write_cache = true;
    disk = add_disk(c);
    if (!disk)
      return false;
    if (k.multi_queue)
      default_request_fn = blk_mq_make_request;
    stamp_medium(disk, P1, PBLOCKS, BLK);
    live_bdev = mount(disk, 1, BLK);
    if (!live_bdev)
      return false;
    s = start(disk, 1, o);
    if (!s)
      return false;
    // The start made the snapshot device.
    id = s->cs->clone_id;
    if (id != 1 || !get_blkdev_replica(id))
      return false;
    zdisk = get_blkdev_replica(id)->disk;
    return true;
  }

  std::vector<unsigned char> live(u64 blk, u64 n = 1) { return medium(disk, P1, blk, n, BLK); }

  // A bio of the test's own pages aimed at the snapshot device.
  std::unique_ptr<test_bio> zbio(unsigned op, sector_t sector, std::vector<unsigned> segs) {
    auto b = std::make_unique<test_bio>(op, sector, segs);
    b->get()->bi_disk = zdisk;
    b->get()->bi_partno = 0;
    return b;
  }
  // Synchronous I/O on the snapshot device in whole pages (the last one
  // may be shorter); the status as an errno.
  int zio(unsigned op, sector_t sector, std::vector<unsigned char> &data) {
    std::vector<unsigned> segs;
    for (size_t done = 0; done < data.size(); done += PAGE_SIZE)
      segs.push_back((unsigned)std::min(data.size() - done, (size_t)PAGE_SIZE));
    auto b = zbio(op, sector, segs);
    if (op_is_write(op))
      b->fill(data);
    b->get()->bi_end_io = nullptr;
    b->get()->bi_private = nullptr;
    int err = submit_bio_wait(b->get());
    if (!op_is_write(op))
      data = b->data();
    return err;
  }
  std::vector<unsigned char> zread(sector_t sector, size_t len, int *err = nullptr) {
    std::vector<unsigned char> data(len, 0xEE);
    int rc = zio(REQ_OP_READ, sector, data);
    if (err)
      *err = rc;
    else
      EXPECT_EQ(rc, 0) << "snapshot read at " << sector;
    return data;
  }
  int zwrite(sector_t sector, std::vector<unsigned char> data) { return zio(REQ_OP_WRITE, sector, data); }

  // Every bio the live disk receives, with the reading bit of its block at
  // that moment.
  struct seen {
    unsigned op;
    sector_t sector;
    unsigned size;
    int reading;
  };
  void watch() {
    emu::disk_set_observer(disk, [this](struct bio *bio) {
      u64 blk = (bio->bi_iter.bi_sector - P1) * 512 / BLK;
      int r = spbm_check_bit(s->cs->reading, blk);
      std::lock_guard<std::mutex> g(seen_lock);
      bios.push_back({bio_op(bio), bio->bi_iter.bi_sector, bio->bi_iter.bi_size, r});
    });
  }
  std::vector<seen> seen_bios() {
    std::lock_guard<std::mutex> g(seen_lock);
    return bios;
  }
  std::vector<seen> reads_seen() {
    std::vector<seen> out;
    for (const seen &b : seen_bios())
      if (b.op == REQ_OP_READ)
        out.push_back(b);
    return out;
  }

  emu::test_disk *disk = nullptr;
  struct block_device *live_bdev = nullptr;
  snapshot *s = nullptr;
  int id = 0;
  struct gendisk *zdisk = nullptr;
  std::mutex seen_lock;
  std::vector<seen> bios;
};

} // namespace zlvtest
