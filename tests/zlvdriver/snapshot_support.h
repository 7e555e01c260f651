// Snapshot sessions for tests, made and started by the driver's own
// creation and start (the session with its bitmaps and worker queue, the
// disk's saved request-function record, an optional change-tracking
// session, the freeze, cow_request interposed on the disk, registration,
// the snapshot device) and stopped the way the stop command stops them; a
// session under a device number that no block device has is built by hand
// the same way. Plus a donated worker on a host backing file, block
// contents that name their block, and reads of the snapshot's copies back
// through the worker.
//
// SnapshotTest owns disks, mounts and snapshots; at teardown it stops what
// is still running, unloads the driver (which removes change-tracking
// sessions and restores the disks' functions), unmounts and destroys the
// disks, and runs the leak check.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <linux/rculist.h>
#include <emu/irq.h>
#include <emu/mount.h>
#include <emu/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/kdev_t.h>

#include "tests/support/watchdog.h"
#include "tests/zlvdriver/backing_support.h"
#include "zlvdriver/chunk.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

namespace zlvtest {

struct snapshot_options {
  bool tracking = false;   // the device gets a change-tracking session (mode value 1)
  bool worker = true;      // a donated worker serves the queue into a host backing file
  int clone_id = 1;        // the session id of a session built by hand (named_dev)
  dev_t named_dev = 0;     // the device as the agent names it; 0: its own number
  int buffer_size = 65536; // the worker's staging buffer
};

// One running snapshot session of one partition.
struct snapshot {
  cow_session *cs = nullptr;
  ct_session *cts = nullptr; // not owned: lives until the driver unloads
  emu::test_disk *disk = nullptr;
  int partno = 0;
  HostBackingFile backing;
  task_struct *agent = nullptr; // the agent process that donated the worker
  long backing_fd = -1, ctl_fd = -1;
  staging buffer{65536};
  emu::task_thread worker;
  std::atomic<long> worker_result{-1};
  bool stopped = false;

  io_thread *queue() const { return cs->thread_info->io_threads[0]; }
  int cowed(u64 blk) const { return spbm_check_bit(cs->cowed, blk); }
  int copying(u64 blk) const { return spbm_check_bit(cs->copying, blk); }
  int reading(u64 blk) const { return spbm_check_bit(cs->reading, blk); }
  std::string error() const { return cs->errorMsg ? std::string(cs->errorMsg) : std::string(); }
};

/* ---- building and stopping by hand ---- */

// What creation makes: the session of the mounted partition, its bitmaps
// and worker queue and the disk's saved record (one reference), and with
// tracking a change-tracking session of the device. Null (nothing left
// allocated) when the partition is not mounted.
inline cow_session *build_cow_session(emu::test_disk *disk, int partno, const snapshot_options &o) {
  dev_t dev = emu::disk_dev(disk, partno);
  struct block_device *bdev = bdget(dev);
  if (!bdev)
    return nullptr;
  struct super_block *sb = get_super(bdev);
  if (!sb || !bdev->bd_disk) {
    if (sb)
      drop_super(sb);
    bdput(bdev);
    return nullptr;
  }
  u32 blk_size = (u32)sb->s_blocksize;
  drop_super(sb);

  cow_session *cs = alloc_cow_session();
  spin_lock_init(&cs->users_lock);
  cs->errorMsg = (char *)kzalloc(ZLV_ERROR_MSG_LEN, GFP_KERNEL);
  cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
  cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
  cs->dev = o.named_dev ? o.named_dev : dev;
  cs->bdev = bdev;
  cs->major = bdev->bd_disk->major;
  cs->first_minor = bdev->bd_disk->first_minor;
  cs->part = bdev->bd_part ? *bdev->bd_part : bdev->bd_disk->part0;
  cs->blk_size = blk_size;
  cs->chunk_len = 131072 / blk_size;
  cs->smrf = get_smrf(bdev->bd_disk);
  sema_init(&cs->em_lock, 1);
  init_extent_map(&cs->em);
  u64 bits = cs->part.nr_sects * 512 / blk_size + 1;
  init_spbm(&cs->copying, bits);
  init_spbm(&cs->cowed, bits);
  init_spbm(&cs->reading, bits);
  cs->thread_info = (io_thread_info *)kzalloc(sizeof(io_thread_info), GFP_KERNEL);
  new_io_threads(cs->thread_info->io_threads);
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);
  cs->mode = 4 | (o.tracking ? 1 : 0);

  if (o.tracking) {
    ct_session *cts = get_cts_session_cs(cs);
    if (!cts) {
      cts = alloc_cts_session();
      populate_cts_cs(cs, cts);
      cts->smrf = cs->smrf;
      grab_smrf(cts->smrf);
    }
    cs->cts = cts;
  }
  return cs;
}

// What start does once the file system is frozen: interposes cow_request
// on the disk, registers the session and starts its change tracking. 0, or
// set_mrf's 1.
inline int start_cow_session_by_hand(cow_session *cs, int clone_id) {
  if (set_mrf(cs->smrf, cs->bdev, cow_request))
    return 1;
  cs->set_mrf = 1;
  down(&session_list_lock);
  list_add_tail_rcu(&cs->list, &session_list_head);
  if (cs->cts) {
    if (atomic_read(&cs->cts->mapped) == 0) {
      atomic_inc(&cs->cts->mapped);
      inc_mapped(cs->cts->smrf);
    }
    cts_clear_error(cs->cts);
    start_cts(cs->cts);
  }
  up(&session_list_lock);
  cs->clone_id = clone_id;
  session_count++;
  return 0;
}

// What the stop command does: unlink, then stop (shut down, remove the
// snapshot device, give the interposition back, stop the worker and wait
// until no user remains). The session is not freed (put_cow_session), so
// that tests can still look at it.
inline void stop_cow_session_by_hand(cow_session *cs) {
  down(&workLock);
  unlink_session(cs);
  stop_cow_session(cs);
  up(&workLock);
}

// Creation and start as the start command runs them, for a partition under
// its own device number: the session, or null (nothing left behind).
inline cow_session *start_cow_session_for(emu::test_disk *disk, int partno, const snapshot_options &o) {
  snap_shot_request req;
  memset(&req, 0, sizeof(req));
  dev_t dev = emu::disk_dev(disk, partno);
  req.major = (int)MAJOR(dev);
  req.minor = (int)MINOR(dev);
  req.mode = USER_SPACE_FILE | (o.tracking ? MODE_CHANGE_TRACKING : 0);
  strcpy(req.backing_file, "/backup/snapshot");
  down(&workLock);
  cow_session *cs = new_cow_session(&req);
  if (cs && start_cow_session(cs)) {
    stop_cow_session(cs);
    put_cow_session(cs);
    cs = nullptr;
  }
  up(&workLock);
  return cs;
}

/* ---- block contents that name their block ---- */

constexpr u64 STAMP_MAGIC = 0x7a6c7673746d70ULL; // never all zeros

// blk_size bytes: magic, block number and generation, then bytes that
// depend on all three.
inline std::vector<unsigned char> stamp(u64 blk, u64 gen, unsigned blk_size) {
  std::vector<unsigned char> out(blk_size);
  u64 head[3] = {STAMP_MAGIC, blk, gen};
  memcpy(out.data(), head, sizeof(head));
  for (size_t i = sizeof(head); i < blk_size; i++)
    out[i] = (unsigned char)(blk * 131 + gen * 17 + i * 7);
  return out;
}

/* ---- I/O on the live device ---- */

// Synchronous I/O of len bytes (whole sectors) at partition or disk sector
// `sector` of bdev, in pages of the test's own; the status as an errno.
inline int bdev_io(struct block_device *bdev, unsigned op, sector_t sector, std::vector<unsigned char> &data) {
  unsigned pages = (unsigned)((data.size() + PAGE_SIZE - 1) / PAGE_SIZE);
  struct bio *bio = bio_alloc(GFP_NOIO, pages);
  std::vector<struct page *> owned;
  bio_set_dev(bio, bdev);
  bio->bi_opf = op;
  bio->bi_iter.bi_sector = sector;
  for (size_t done = 0; done < data.size(); done += PAGE_SIZE) {
    struct page *pg = alloc_page(GFP_KERNEL);
    size_t len = std::min(data.size() - done, (size_t)PAGE_SIZE);
    memcpy(page_address(pg), data.data() + done, len);
    bio_add_page(bio, pg, (unsigned)len, 0);
    owned.push_back(pg);
  }
  int err = submit_bio_wait(bio);
  for (size_t i = 0; i < owned.size(); i++) {
    size_t len = std::min(data.size() - i * PAGE_SIZE, (size_t)PAGE_SIZE);
    memcpy(data.data() + i * PAGE_SIZE, page_address(owned[i]), len);
    __free_page(owned[i]);
  }
  bio_put(bio);
  return err;
}

inline int bdev_write(struct block_device *bdev, sector_t sector, std::vector<unsigned char> data) {
  return bdev_io(bdev, REQ_OP_WRITE, sector, data);
}

// A cache flush (a write of no data with the pre-flush flag).
inline int bdev_flush(struct block_device *bdev) {
  std::vector<unsigned char> none;
  return bdev_io(bdev, REQ_OP_WRITE | REQ_PREFLUSH, 0, none);
}

// The medium's bytes of partition blocks [blk, blk + n) of size blk_size.
inline std::vector<unsigned char> medium(emu::test_disk *d, sector_t part_start, u64 blk, u64 n, unsigned blk_size) {
  std::vector<unsigned char> out(n * blk_size);
  emu::disk_read_raw(d, part_start + blk * blk_size / 512, out.data(), out.size());
  return out;
}

// Stamps partition blocks [0, n) with generation 0 on the medium itself.
inline void stamp_medium(emu::test_disk *d, sector_t part_start, u64 n, unsigned blk_size) {
  for (u64 b = 0; b < n; b++) {
    auto data = stamp(b, 0, blk_size);
    emu::disk_write_raw(d, part_start + b * blk_size / 512, data.data(), data.size());
  }
}

/* ---- the fixture ---- */

// Polls until cond holds; past the wait limit the test fails naming what
// it waited for. Nothing about speed is asserted.
template <typename F> bool wait_until(F cond, const std::string &what = "a condition of the test") {
  return zlvtest::await(cond, what);
}

class SnapshotTest : public DriverPlatformTest {
protected:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    ASSERT_EQ(emu::insmod("zlvdriver"), 0);
    int r = emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
    ASSERT_TRUE(r == 0 || r == -EEXIST) << r;
  }
  void TearDown() override {
    for (auto &s : snaps_)
      stop(s.get());
    for (auto &s : snaps_)
      release(s.get());
    EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    snaps_.clear();
    for (struct super_block *sb : mounts_)
      EXPECT_EQ(emu::umount(sb), 0);
    for (emu::test_disk *d : disks_)
      emu::destroy_disk(d);
    DriverPlatformTest::TearDown();
  }

  // A disk of 16384 sectors with the given partitions ({2048, 4096} by
  // default): the first partition is partno 1.
  emu::test_disk *add_disk(emu::disk_config c = {}) {
    if (c.partitions.empty())
      c.partitions = {{2048, 4096}};
    if (c.sectors == emu::disk_config{}.sectors)
      c.sectors = 16384;
    emu::test_disk *d = emu::create_disk(c);
    if (d)
      disks_.push_back(d);
    return d;
  }
  // Mounts the partition with a file system of blk_size blocks; its block
  // device, or null.
  struct block_device *mount(emu::test_disk *d, int partno, unsigned blk_size = BLK) {
    struct super_block *sb = emu::mount(emu::disk_dev(d, partno), blk_size);
    if (IS_ERR(sb))
      return nullptr;
    mounts_.push_back(sb);
    return sb->s_bdev;
  }

  // A running snapshot of a mounted partition, with its worker attached
  // when o.worker. Null when it could not be built.
  snapshot *start(emu::test_disk *d, int partno, const snapshot_options &o = {}) {
    auto s = std::make_unique<snapshot>();
    s->disk = d;
    s->partno = partno;
    s->buffer.mem.assign((size_t)o.buffer_size, 0);
    if (!o.named_dev) {
      s->cs = start_cow_session_for(d, partno, o);
      if (!s->cs)
        return nullptr;
      // The disk's counters start after the snapshot's own flushes.
      emu::disk_reset_stats(d);
    } else {
      // No block device has the named number: built and started by hand.
      s->cs = build_cow_session(d, partno, o);
      if (!s->cs)
        return nullptr;
      down(&workLock);
      int rc = start_cow_session_by_hand(s->cs, o.clone_id);
      up(&workLock);
      if (rc) {
        put_cow_session(s->cs);
        return nullptr;
      }
    }
    s->cts = s->cs->cts;
    snapshot *p = s.get();
    snaps_.push_back(std::move(s)); // stopped and freed at teardown from here on
    if (o.worker && !donate(p, p->cs->clone_id))
      return nullptr;
    return p;
  }

  // Stops the session (as the stop command does) and lets the worker end.
  void stop(snapshot *s) {
    if (s->stopped || !s->cs)
      return;
    s->stopped = true;
    stop_cow_session_by_hand(s->cs);
    if (s->worker.joinable())
      zlvtest::join(s->worker, "the stopped session's worker to return");
  }

  // Waits until every bio the worker was given so far is served: the
  // disks' and the interrupt thread's work is done and a marker queued
  // behind them has come through.
  void settle(snapshot *s) {
    emu::disk_drain(s->disk);
    emu::irq_drain();
    test_bio marker(REQ_OP_WRITE, 0, {});
    produce(s->cs, marker.get());
    ASSERT_TRUE(wait_until([&] { return marker.ends() == 1; }, "the worker to serve a marker"));
  }

  // The snapshot's copy of block blk as the worker reads it back (from the
  // backing file or its write window), queued behind every copy so far.
  // Only for copied blocks: the worker fails the session on a read of a
  // chunk it never wrote.
  std::vector<unsigned char> snapshot_block(snapshot *s, u64 blk) {
    unsigned bs = s->cs->blk_size;
    test_bio rd(REQ_OP_READ, (sector_t)(blk * bs / 512), {bs});
    rd.fill(std::vector<unsigned char>(bs, 0xEE));
    produce(s->cs, rd.get());
    EXPECT_TRUE(wait_until([&] { return rd.ends() == 1; }, "the worker to read a copy back"));
    EXPECT_EQ(rd.status(), 0) << "block " << blk;
    return rd.data();
  }

  std::vector<emu::test_disk *> disks_;
  std::vector<struct super_block *> mounts_;
  std::vector<std::unique_ptr<snapshot>> snaps_;

  // Frees the stopped session and ends the agent (its descriptors close).
  void release(snapshot *s) {
    if (s->cs) {
      put_cow_session(s->cs);
      s->cs = nullptr;
    }
    if (s->agent) {
      emu::exit_process(s->agent);
      s->agent = nullptr;
      s->backing.forget();
    }
  }

private:
  bool donate(snapshot *s, int clone_id) {
    s->agent = emu::create_process("wyr-agent");
    emu::run_in_process(s->agent, [&] {
      s->backing_fd = s->backing.open();
      s->ctl_fd = sys_open("/dev/zlvdriver", O_RDWR, 0);
    });
    if (s->backing_fd < 0 || s->ctl_fd < 0)
      return false;
    zn_thread_info zti{1, clone_id, (int32_t)s->backing_fd, (int32_t)s->buffer.mem.size(), s->buffer.addr()};
    s->worker = emu::start_task(s->agent, [s, zti] {
      zn_thread_info rec = zti;
      s->worker_result.store(sys_ioctl((unsigned)s->ctl_fd, RunIOThread, (unsigned long)&rec));
    });
    return wait_for_completion_timeout(&s->cs->thread_info->io_thread_done, msecs_to_jiffies(30000)) > 0;
  }
};

} // namespace zlvtest
