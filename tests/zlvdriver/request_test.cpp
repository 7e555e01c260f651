// Proves write interception on a snapshotted partition: writes are held
// until the old contents of every block they touch have reached the backing
// file, then recorded once and passed on; reads, flushes and the workers'
// own I/O are never held; a copy moves one block with the right sector
// arithmetic, fails cleanly on every allocation and on a failed read; and a
// bio that comes late, after the disk's own function is back, still reaches
// the disk.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <linux/blk-mq.h>

#include "tests/zlvdriver/snapshot_support.h"
#include "zlvdriver/clone.h"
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
  // Only the worker's user may remain (it leaves once it sees the failure).
  EXPECT_LE(get_users(s->cs), 1u);
}


// Block size 4096: 8192 bytes from partition sector 4 touch blocks 0, 1 and
// 2; all three are copied before the write goes on.
TEST_P(RequestKindTest, UnalignedWriteClaimsAndCopiesEveryBlockItTouches) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  watch();

  auto data = pattern(8192, 9);
  ASSERT_EQ(bdev_write(bdev, 4, data), 0);
  // The three adjacent blocks are one read.
  auto b = seen_bios();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].op, (unsigned)REQ_OP_READ);
  EXPECT_EQ(b[0].sector, P1);
  EXPECT_EQ(b[0].size, 3 * BLK);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s->cowed(i), 1) << i;
    EXPECT_EQ(s->copying(i), 0) << i;
  }
  EXPECT_EQ(b[1].op, (unsigned)REQ_OP_WRITE);
  EXPECT_EQ(b[1].sector, P1 + 4);
  EXPECT_EQ(s->cowed(3), 0);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(snapshot_block(s, i), stamp(i, 0, BLK)) << i;
  auto now = live(0, 3);
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 2048, stamp(0, 0, BLK).begin()));
  EXPECT_TRUE(std::equal(now.begin() + 2048, now.begin() + 2048 + 8192, data.begin()));

  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(4);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 4u);
  EXPECT_EQ(f.recs[0].num_sectors, 16u);
}

// A failed read of the live device must not become the block's snapshot
// contents: the session fails, the claim and everything the copy held are
// released, and the write goes on.
TEST_P(RequestKindTest, FailedCopyReadFailsTheSessionAndLetsTheWriteGoOn) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  watch();
  emu::disk_add_fault(disk, {.start = P1 + 72, .sectors = 8, .ops = emu::op_bit(REQ_OP_READ), .count = 1});
  uint64_t mark = emu::log_mark();

  ASSERT_EQ(bdev_write(bdev, 9 * 8, stamp(9, 1, BLK)), 0);
  // The write goes on once the session has failed, which the read's
  // completion does first; the rest of its release may still be running.
  emu::irq_drain();
  EXPECT_EQ(live(9), stamp(9, 1, BLK));
  EXPECT_EQ(s->error(), "COPY BLOCK ENDIO READ ERROR");
  EXPECT_EQ(s->cowed(9), 0);
  EXPECT_EQ(s->copying(9), 0);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Failed to read block 9 for copy on endIO, status 10!"))
      << emu::log_dump();
  // The copy gave its user back; the worker's may still be held.
  EXPECT_LE(get_users(s->cs), 1u);
  EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 0);

  // Later writes are no longer held for the failed session.
  ASSERT_EQ(bdev_write(bdev, 10 * 8, stamp(10, 1, BLK)), 0);
  EXPECT_EQ(reads_of(P1 + 80), 0);
  EXPECT_EQ(s->copying(10), 0);
  size_t errors = 0;
  for (const emu::log_line &l : emu::log_since(mark))
    errors += l.level == 3;
  EXPECT_EQ(errors, 1u) << emu::log_dump();
}

// A run's copy is one read: when its n-th block cannot be read, the session
// fails as for a copy of one block (the same text), every claim of the run
// is released and the write goes on.
TEST_P(RequestKindTest, FailedReadInTheMiddleOfACopiedRunFailsTheSessionAsForOneBlock) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  watch();
  emu::disk_add_fault(disk, {.start = P1 + 45 * 8, .sectors = 8, .ops = emu::op_bit(REQ_OP_READ), .count = 1});
  uint64_t mark = emu::log_mark();

  std::vector<unsigned char> data;
  for (u64 b = 40; b < 56; b++) {
    auto one = stamp(b, 1, BLK);
    data.insert(data.end(), one.begin(), one.end());
  }
  ASSERT_EQ(bdev_write(bdev, 40 * 8, data), 0);
  emu::irq_drain();
  EXPECT_EQ(live(40, 16), data);
  EXPECT_EQ(s->error(), "COPY BLOCK ENDIO READ ERROR");
  for (u64 b = 40; b < 56; b++) {
    EXPECT_EQ(s->cowed(b), 0) << b;
    EXPECT_EQ(s->copying(b), 0) << b;
  }
  EXPECT_EQ(reads_of(P1 + 40 * 8), 1);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Failed to read block 40 for copy on endIO, status 10!"))
      << emu::log_dump();
  EXPECT_LE(get_users(s->cs), 1u);
  EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 0);
  size_t errors = 0;
  for (const emu::log_line &l : emu::log_since(mark))
    errors += l.level == 3;
  EXPECT_EQ(errors, 1u) << emu::log_dump();
}

// A worker's own I/O is never held nor recorded; from any other thread the
// same write is copied first.
TEST_P(RequestKindTest, WorkerThreadIoIsHandedOnUntouched) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  watch();
  struct gendisk *gd = emu::disk_gendisk(disk);

  task_struct *proc = emu::create_process("wyr-agent");
  int wrote = -1, read = -1;
  blk_qc_t cookie = 0;
  emu::run_in_process(proc, [&] {
    ASSERT_EQ(add_cow_thread(), 0);
    wrote = bdev_write(bdev, 20 * 8, stamp(20, 1, BLK));
    std::vector<unsigned char> back(BLK);
    read = bdev_io(bdev, REQ_OP_READ, 20 * 8, back);
    EXPECT_EQ(back, stamp(20, 1, BLK));
    // Called as the queue calls it: the device function's cookie comes back.
    test_bio direct(REQ_OP_WRITE, P1 + 21 * 8, {BLK});
    direct.fill(stamp(21, 1, BLK));
    direct.get()->bi_disk = gd;
    cookie = cow_request(gd->queue, direct.get());
    EXPECT_TRUE(wait_until([&] { return direct.ends() == 1; }));
    remove_cow_thread();
  });
  emu::exit_process(proc);
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(read, 0);
  if (GetParam().multi_queue)
    EXPECT_NE(cookie, BLK_QC_T_NONE);
  else
    EXPECT_EQ(cookie, BLK_QC_T_NONE);
  EXPECT_EQ(live(21), stamp(21, 1, BLK));
  EXPECT_EQ(s->cowed(20), 0);
  EXPECT_EQ(s->copying(20), 0);
  EXPECT_EQ(reads_of(P1 + 160), 1); // the read back, no copy
  EXPECT_EQ(reads_of(P1 + 168), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);

  ASSERT_EQ(bdev_write(bdev, 20 * 8, stamp(20, 2, BLK)), 0);
  EXPECT_EQ(s->cowed(20), 1);
  EXPECT_EQ(snapshot_block(s, 20), stamp(20, 1, BLK)); // as it was when copied
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

// A bio that read cow_request from the queue just before the disk's own
// function came back finds no record once the interposition is gone (and,
// later, once the record is freed); it must still reach the disk, and the
// disk's function must stay in place.
TEST_P(RequestKindTest, LateBioAfterTheRestoreReachesTheDisk) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  make_request_fn *own = gd->queue->make_request_fn;
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(gd->queue->make_request_fn, cow_request);
  stop(s);
  ASSERT_EQ(gd->queue->make_request_fn, own);
  ASSERT_EQ(search_mrf(gd->major, gd->first_minor), nullptr);

  uint64_t mark = emu::log_mark();
  for (int round = 0; round < 2; round++) {
    if (round == 1)
      release(s); // the record itself is freed now
    u64 blk = 30 + round;
    test_bio late(REQ_OP_WRITE, P1 + blk * 8, {BLK});
    late.fill(stamp(blk, 1, BLK));
    late.get()->bi_disk = gd;
    blk_qc_t cookie = cow_request(gd->queue, late.get());
    ASSERT_TRUE(wait_until([&] { return late.ends() == 1; }));
    EXPECT_EQ(late.status(), 0);
    EXPECT_EQ(live(blk), stamp(blk, 1, BLK));
    EXPECT_EQ(gd->queue->make_request_fn, own);
    if (GetParam().multi_queue) {
      EXPECT_NE(cookie, BLK_QC_T_NONE);
    }
  }
  EXPECT_TRUE(emu::log_since(mark).empty()) << emu::log_dump();
  // And the disk keeps working for everyone.
  ASSERT_EQ(bdev_write(bdev, 32 * 8, stamp(32, 1, BLK)), 0);
  EXPECT_EQ(live(32), stamp(32, 1, BLK));
}

// Returns of writes to the interposed function, counted by a wrapper the
// queue calls instead.
std::atomic<int> interposed_calls{0};
blk_qc_t counting_cow_request(struct request_queue *q, struct bio *bio) {
  if (op_is_write(bio->bi_opf))
    interposed_calls++;
  return cow_request(q, bio);
}

// A held write yields the processor only when its task has no other write
// waiting behind it. Two writes reach the disk from one task's pending
// lists (a launcher disk's request function submits both): the first is
// held by a snapshot read of its block and must not yield while the second
// waits; a write held on its own does.
TEST_P(RequestKindTest, HeldWriteYieldsOnlyWhenItsTaskHasNoOtherWritePending) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  emu::disk_config lc;
  lc.name = "sdl";
  emu::test_disk *launcher = add_disk(lc);
  ASSERT_NE(launcher, nullptr);
  down(&session_list_lock);
  ASSERT_EQ(spbm_set_bit(s->cs->reading, 5), 1);
  up(&session_list_lock);

  test_bio held(REQ_OP_WRITE, P1 + 5 * 8, {BLK});
  held.fill(stamp(5, 1, BLK));
  held.get()->bi_disk = gd;
  test_bio other(REQ_OP_WRITE, P1 + 6 * 8, {BLK});
  other.fill(stamp(6, 1, BLK));
  other.get()->bi_disk = gd;
  std::atomic<int> launched{0};
  emu::disk_set_observer(launcher, [&](struct bio *) {
    if (launched++)
      return;
    generic_make_request(held.get());
    generic_make_request(other.get());
  });

  task_struct *proc = emu::create_process("writer");
  test_bio go(REQ_OP_READ, 0, {512});
  go.get()->bi_disk = emu::disk_gendisk(launcher);
  // Let the held write come back many times before the snapshot read lets
  // it go.
  interposed_calls = 0;
  gd->queue->make_request_fn = counting_cow_request;
  emu::task_thread t = emu::start_task(proc, [&] { generic_make_request(go.get()); });
  ASSERT_TRUE(wait_until([&] { return interposed_calls.load() >= 50; }, "the held write to come back"));
  EXPECT_EQ(emu::task_io_waits(t.task()), 0u);
  EXPECT_EQ(held.ends(), 0);
  EXPECT_EQ(other.ends(), 0);
  spbm_unset_bit(s->cs->reading, 5);
  zlvtest::join(t, "the writer's pending lists to drain");
  gd->queue->make_request_fn = cow_request;
  ASSERT_TRUE(wait_until([&] { return held.ends() == 1 && other.ends() == 1 && go.ends() == 1; }));
  emu::disk_set_observer(launcher, nullptr);
  EXPECT_EQ(held.status(), 0);
  EXPECT_EQ(other.status(), 0);
  EXPECT_EQ(live(5), stamp(5, 1, BLK));
  EXPECT_EQ(live(6), stamp(6, 1, BLK));
  EXPECT_EQ(snapshot_block(s, 5), stamp(5, 0, BLK));
  EXPECT_EQ(snapshot_block(s, 6), stamp(6, 0, BLK));

  // Alone on its task's lists, a held write yields while it waits.
  down(&session_list_lock);
  ASSERT_EQ(spbm_set_bit(s->cs->reading, 7), 1);
  up(&session_list_lock);
  emu::task_thread alone = emu::start_task(proc, [&] { EXPECT_EQ(bdev_write(bdev, 7 * 8, stamp(7, 1, BLK)), 0); });
  EXPECT_TRUE(wait_until([&] { return emu::task_io_waits(alone.task()) > 0; }, "the lone held write to yield"));
  spbm_unset_bit(s->cs->reading, 7);
  zlvtest::join(alone, "the lone write to go on");
  EXPECT_EQ(live(7), stamp(7, 1, BLK));
  emu::exit_process(proc);
}

// Unload waits for the request-path calls in flight only once the tracking
// sessions it frees can no longer be found: a bio that read cow_request
// from its queue before the restore but enters after that wait must find
// no session to record into. A call held in flight by the test keeps the
// unload in its wait meanwhile.
TEST_P(RequestKindTest, LateBioDuringUnloadFindsNoTrackingSession) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  make_request_fn *own = gd->queue->make_request_fn;
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  stop(s);
  release(s);
  ASSERT_EQ(gd->queue->make_request_fn, cow_request);

  // A call held in flight: a read side of the request path that stays open.
  std::atomic<int> in_flight{0};
  task_struct *caller = emu::create_process("in-flight");
  emu::task_thread held_call = emu::start_task(caller, [&] {
    int idx = srcu_read_lock(&registry_srcu);
    in_flight = 1;
    while (in_flight.load() == 1)
      msleep(1);
    srcu_read_unlock(&registry_srcu, idx);
  });
  ASSERT_TRUE(wait_until([&] { return in_flight.load() == 1; }, "the call to be in flight"));
  task_struct *agent = emu::create_process("wyr-agent");
  std::atomic<int> rc{-2};
  emu::task_thread u = emu::start_task(agent, [&] { rc = zlv_unload(); });
  bool unlinked = wait_until(
      [&] {
        down(&session_list_lock);
        bool none = list_empty(&ct_list_head);
        up(&session_list_lock);
        return none && gd->queue->make_request_fn == own;
      },
      "unload to unlink the tracking sessions before it waits");
  EXPECT_TRUE(unlinked);
  if (unlinked) {
    task_struct *p = emu::create_process("late");
    emu::run_in_process(p, [&] {
      test_bio late(REQ_OP_WRITE, P1 + 40 * 8, {BLK});
      late.fill(stamp(40, 1, BLK));
      late.get()->bi_disk = gd;
      cow_request(gd->queue, late.get());
      EXPECT_TRUE(wait_until([&] { return late.ends() == 1; }));
      EXPECT_EQ(late.status(), 0);
    });
    emu::exit_process(p);
    EXPECT_EQ(live(40), stamp(40, 1, BLK));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(rc.load(), -2); // still waiting for the call held in flight
  }
  in_flight = 2;
  zlvtest::join(held_call, "the call in flight to end");
  emu::exit_process(caller);
  zlvtest::join(u, "the unload to end");
  EXPECT_EQ(rc.load(), 0);
  emu::exit_process(agent);
}

// A write over more separate uncopied runs than a pass keeps at once claims
// them all on its first return (each block tested once), not a share of
// them per return with the whole bio tested again each time.
TEST_P(RequestKindTest, WriteOverManySeparateRunsClaimsThemAllOnItsFirstReturn) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  for (u64 b = 0; b < 80; b += 2)
    ASSERT_EQ(bdev_write(bdev, b * 8, stamp(b, 1, BLK)), 0);
  std::vector<int> calls_at_read;
  emu::disk_set_observer(disk, [&](struct bio *bio) {
    std::lock_guard<std::mutex> g(seen_lock);
    if (bio_op(bio) == REQ_OP_READ)
      calls_at_read.push_back(interposed_calls.load());
  });
  struct request_queue *q = emu::disk_gendisk(disk)->queue;
  interposed_calls = 0;
  q->make_request_fn = counting_cow_request;

  // Blocks 1, 3, ..., 79: forty runs of one block.
  std::vector<unsigned char> data;
  for (u64 b = 0; b < 80; b++) {
    auto one = stamp(b, 2, BLK);
    data.insert(data.end(), one.begin(), one.end());
  }
  EXPECT_EQ(bdev_write(bdev, 0, data), 0);
  q->make_request_fn = cow_request;
  emu::disk_set_observer(disk, nullptr);

  std::lock_guard<std::mutex> g(seen_lock);
  EXPECT_EQ(calls_at_read, std::vector<int>(40, 1));
  for (u64 b = 1; b < 80; b += 2)
    EXPECT_EQ(snapshot_block(s, b), stamp(b, 0, BLK)) << b;
  EXPECT_EQ(live(0, 80), data);
  EXPECT_EQ(atomic_read(&record_list_lenght), 41);
}

INSTANTIATE_TEST_SUITE_P(Disks, RequestKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

const disk_kind kOwnInline = kKinds[0];
const disk_kind kOwnIrq = kKinds[1];
const disk_kind kMqInline = kKinds[2];

// A writer task of its own, so that a held write can be watched from the
// test's thread.
struct async_write {
  async_write(struct block_device *bdev, sector_t sector, std::vector<unsigned char> data) {
    proc = emu::create_process("writer");
    thread = emu::start_task(proc, [this, bdev, sector, data] { rc = bdev_write(bdev, sector, data); });
  }
  ~async_write() {
    if (thread.joinable())
      thread.join();
    emu::exit_process(proc);
  }
  int wait() {
    thread.join();
    return rc.load();
  }
  task_struct *proc;
  emu::task_thread thread;
  std::atomic<int> rc{-1};
};

// A flush touches no block: it is never held (not even by a block that
// would hold any write), and is recorded with 0 sectors. (Sent to the
// whole disk at the partition's first sector: the block layer does not
// remap a partition's empty bio, whose sector 0 then lies on no partition.)
TEST_F(RequestTest, FlushIsNeverHeldAndIsRecordedWithNoSectors) {
  ASSERT_NE(setup(kOwnInline), nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  watch();
  ASSERT_EQ(spbm_set_bit(s->cs->reading, 0), 1);
  struct block_device *whole = blkdev_get_by_dev(emu::disk_dev(disk, 0), FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(whole));

  std::vector<unsigned char> none;
  EXPECT_EQ(bdev_io(whole, REQ_OP_WRITE | REQ_PREFLUSH, P1, none), 0);
  blkdev_put(whole, FMODE_WRITE);
  EXPECT_EQ(emu::disk_get_stats(disk).flushes, 1u);
  EXPECT_EQ(reads_of(P1), 0);
  EXPECT_EQ(s->copying(0), 0);
  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(2);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 0u);
  EXPECT_EQ(f.recs[0].num_sectors, 0u);
  spbm_unset_bit(s->cs->reading, 0);
}

// While a snapshot read of a block is served from the live device, a write
// to it is held; once the read is done the block is copied first.
TEST_F(RequestTest, ReadingBitHoldsTheWriteUntilItClears) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  watch();
  down(&session_list_lock);
  ASSERT_EQ(spbm_set_bit(s->cs->reading, 5), 1);
  up(&session_list_lock);

  async_write w(bdev, 5 * 8, stamp(5, 1, BLK));
  // However long it waits, nothing of block 5 moves.
  msleep(50);
  EXPECT_TRUE(seen_bios().empty());
  EXPECT_EQ(s->copying(5), 0);
  EXPECT_EQ(live(5), stamp(5, 0, BLK));

  spbm_unset_bit(s->cs->reading, 5);
  ASSERT_EQ(w.wait(), 0);
  auto b = seen_bios();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].op, (unsigned)REQ_OP_READ);
  EXPECT_EQ(b[1].op, (unsigned)REQ_OP_WRITE);
  EXPECT_EQ(snapshot_block(s, 5), stamp(5, 0, BLK));
  EXPECT_EQ(live(5), stamp(5, 1, BLK));
}

// A worker far behind (1024 bios queued): a write that needs a copy is held
// and claims nothing until the queue runs low; a rewrite of a copied block
// needs no copy and is not held.
TEST_F(RequestTest, AWorkerFarBehindHoldsNewCopiesBack) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.worker = false});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(bdev_write(bdev, 3 * 8, stamp(3, 1, BLK)), 0);
  ASSERT_EQ(s->cowed(3), 1);
  std::vector<std::unique_ptr<test_bio>> backlog;
  while (atomic_read(&s->queue()->bio_list_count) < 1024) {
    backlog.push_back(std::make_unique<test_bio>(REQ_OP_WRITE, 0, std::vector<unsigned>{}));
    produce(s->cs, backlog.back()->get());
  }

  EXPECT_EQ(bdev_write(bdev, 3 * 8, stamp(3, 2, BLK)), 0);
  async_write w(bdev, 7 * 8, stamp(7, 1, BLK));
  msleep(50);
  EXPECT_EQ(s->copying(7), 0);
  EXPECT_EQ(live(7), stamp(7, 0, BLK));

  end_queued_bios(s->cs); // the queue runs dry
  ASSERT_EQ(w.wait(), 0);
  emu::irq_drain();
  EXPECT_EQ(s->cowed(7), 1);
  EXPECT_EQ(live(7), stamp(7, 1, BLK));
  EXPECT_EQ(live(3), stamp(3, 2, BLK));
  for (auto &b : backlog)
    EXPECT_EQ(b->ends(), 1);
  EXPECT_EQ(s->error(), "");
}

// A second writer of a block whose copy is in flight is held and never
// copies it again.
TEST_F(RequestTest, TwoWritersOfOneBlockMakeOneCopy) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  watch();
  // The copy's read stays in flight long enough for the second writer to
  // arrive while it does.
  emu::disk_set_completion(disk, true, 200000, 200000);

  async_write first(bdev, 6 * 8, stamp(6, 1, BLK));
  ASSERT_TRUE(wait_until([&] { return reads_of(P1 + 48) == 1; }));
  async_write second(bdev, 6 * 8, stamp(6, 2, BLK));
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(second.wait(), 0);

  EXPECT_EQ(reads_of(P1 + 48), 1);
  EXPECT_EQ(emu::disk_get_stats(disk).writes, 2u);
  EXPECT_EQ(snapshot_block(s, 6), stamp(6, 0, BLK));
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
}

// Both sessions of one partition get the block before the write goes on;
// the write is recorded once, against the first session's tracking.
TEST_F(RequestTest, TwoSessionsOfOnePartitionBothCopy) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *a = start(disk, 1, {.tracking = true, .clone_id = 1});
  ASSERT_NE(a, nullptr);
  snapshot *b = start(disk, 1, {.tracking = true, .clone_id = 2});
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->cts, b->cts);
  watch();

  ASSERT_EQ(bdev_write(bdev, 3 * 8, stamp(3, 1, BLK)), 0);
  EXPECT_EQ(reads_of(P1 + 24), 2);
  EXPECT_EQ(a->cowed(3), 1);
  EXPECT_EQ(b->cowed(3), 1);
  EXPECT_EQ(snapshot_block(a, 3), stamp(3, 0, BLK));
  EXPECT_EQ(snapshot_block(b, 3), stamp(3, 0, BLK));
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);

  // Stopping one keeps the interposition for the other.
  stop(a);
  ASSERT_EQ(bdev_write(bdev, 4 * 8, stamp(4, 1, BLK)), 0);
  EXPECT_EQ(b->cowed(4), 1);
  EXPECT_EQ(a->cowed(4), 0);
  EXPECT_EQ(snapshot_block(b, 4), stamp(4, 0, BLK));
}

// Once the snapshot is stopped, the device's change tracking keeps the
// disk interposed: writes are recorded against it and copied for no one.
TEST_F(RequestTest, TrackingAloneRecordsWritesAfterTheSnapshotStops) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  stop(s);
  ASSERT_EQ(emu::disk_gendisk(disk)->queue->make_request_fn, cow_request);
  watch();

  ASSERT_EQ(bdev_write(bdev, 12 * 8, stamp(12, 1, BLK)), 0);
  EXPECT_EQ(reads_of(P1 + 96), 0);
  EXPECT_EQ(live(12), stamp(12, 1, BLK));
  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(2);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 96u);
  EXPECT_EQ(f.recs[0].num_sectors, 8u);
}

// A write over more separate uncopied runs than one pass keeps track of is
// held until a later pass has claimed the rest; every block is copied once
// and the write goes on once.
TEST_F(RequestTest, WriteOverManySeparateRunsCopiesThemAllBeforeItGoesOn) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  for (u64 b = 0; b < 80; b += 2)
    ASSERT_EQ(bdev_write(bdev, b * 8, stamp(b, 1, BLK)), 0);
  watch();

  // Blocks 1, 3, ..., 79: forty runs of one block.
  std::vector<unsigned char> data;
  for (u64 b = 0; b < 80; b++) {
    auto one = stamp(b, 2, BLK);
    data.insert(data.end(), one.begin(), one.end());
  }
  ASSERT_EQ(bdev_write(bdev, 0, data), 0);
  auto seen = seen_bios();
  ASSERT_EQ(seen.size(), 41u);
  for (u64 b = 1; b < 80; b += 2) {
    EXPECT_EQ(reads_of(P1 + b * 8), 1) << b;
    EXPECT_EQ(snapshot_block(s, b), stamp(b, 0, BLK)) << b;
  }
  EXPECT_EQ(seen.back().op, (unsigned)REQ_OP_WRITE);
  EXPECT_EQ(seen.back().size, 80 * BLK);
  EXPECT_EQ(live(0, 80), data);
  EXPECT_EQ(atomic_read(&record_list_lenght), 41);
}

// Copies made in runs (one read and one queued write for up to sixteen
// blocks) leave the backing file as copies of one block at a time do: the
// same slots in the same order and the same bytes, over runs that cross a
// chunk's end, leave gaps, come back to earlier chunks and partly cover
// blocks copied already.
TEST_F(RequestTest, CopiesInRunsLeaveTheBackingFileAsCopiesOfOneBlockAtATime) {
  struct block_device *runs_bdev = setup(kOwnIrq);
  ASSERT_NE(runs_bdev, nullptr);
  emu::test_disk *runs_disk = disk;
  struct block_device *one_bdev = setup(kOwnIrq);
  ASSERT_NE(one_bdev, nullptr);
  emu::test_disk *one_disk = disk;
  snapshot *runs = start(runs_disk, 1);
  ASSERT_NE(runs, nullptr);
  snapshot *one = start(one_disk, 1);
  ASSERT_NE(one, nullptr);
  emu::disk_reset_stats(runs_disk);

  // {first block, blocks}; a chunk is 32 blocks.
  const std::pair<u64, u64> writes[] = {{28, 16}, {50, 3}, {100, 1}, {230, 16}, {60, 7},
                                        {5, 20},  {44, 10}, {0, 3},  {200, 40}};
  std::set<u64> written;
  for (auto [first, n] : writes) {
    std::vector<unsigned char> data;
    for (u64 b = first; b < first + n; b++) {
      auto blk = stamp(b, 1, BLK);
      data.insert(data.end(), blk.begin(), blk.end());
      written.insert(b);
    }
    ASSERT_EQ(bdev_write(runs_bdev, first * 8, data), 0);
    for (u64 b = first; b < first + n; b++)
      ASSERT_EQ(bdev_write(one_bdev, b * 8, stamp(b, 1, BLK)), 0);
  }
  // Fewer reads than blocks: the runs were read whole.
  EXPECT_LT(emu::disk_get_stats(runs_disk).reads, written.size() / 4);
  settle(runs);
  settle(one);
  for (u64 b : written) {
    EXPECT_EQ(snapshot_block(runs, b), stamp(b, 0, BLK)) << b;
    EXPECT_EQ(snapshot_block(one, b), stamp(b, 0, BLK)) << b;
  }
  EXPECT_EQ(runs->error(), "");
  EXPECT_EQ(one->error(), "");
  loff_t size = one->backing.size();
  ASSERT_GT(size, 0);
  EXPECT_EQ(runs->backing.size(), size);
  EXPECT_TRUE(runs->backing.contents(0, (size_t)size) == one->backing.contents(0, (size_t)size));
}

// A session that fails while it holds a write no longer holds it.
TEST_F(RequestTest, SessionThatFailsStopsHoldingTheWrite) {
  struct block_device *bdev = setup(kOwnIrq);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  watch();
  ASSERT_EQ(spbm_set_bit(s->cs->reading, 4), 1);

  async_write w(bdev, 4 * 8, stamp(4, 1, BLK));
  msleep(20);
  EXPECT_TRUE(seen_bios().empty());
  invalidate_session(s->cs, "FILE IO ERROR");
  ASSERT_EQ(w.wait(), 0);
  EXPECT_EQ(reads_of(P1 + 32), 0);
  EXPECT_EQ(s->copying(4), 0);
  EXPECT_EQ(live(4), stamp(4, 1, BLK));
  spbm_unset_bit(s->cs->reading, 4);
}

// A live write whose block cannot be claimed, or whose copy cannot be
// started: the session fails with the place's text and no longer holds the
// write, which lands on the disk.
struct live_fault_case {
  const char *name;
  void (*arm)();
  std::vector<std::string> messages;
  const char *error;
  int copying_after; // a claim whose copy did not start stays with the failed session
};
std::ostream &operator<<(std::ostream &os, const live_fault_case &c) { return os << c.name; }

class LiveFaultTest : public RequestTest, public ::testing::WithParamInterface<live_fault_case> {};

TEST_P(LiveFaultTest, FailsTheSessionAndTheWriteGoesOn) {
  const live_fault_case &c = GetParam();
  ASSERT_NE(setup(kOwnInline), nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  watch();
  test_bio wr(REQ_OP_WRITE, P1 + 6 * 8, {BLK});
  wr.fill(stamp(6, 1, BLK));
  wr.get()->bi_disk = emu::disk_gendisk(disk);
  uint64_t mark = emu::log_mark();

  c.arm();
  generic_make_request(wr.get());
  emu::clear_alloc_faults();
  ASSERT_TRUE(wait_until([&] { return wr.ends() == 1; }, "the live write to end"));
  EXPECT_EQ(wr.status(), 0);
  std::vector<std::string> want;
  for (const std::string &m : c.messages)
    want.push_back("zlv: ERROR: " + m);
  EXPECT_EQ(emu::log_texts_since(mark), want);
  EXPECT_EQ(s->error(), c.error);
  EXPECT_EQ(reads_of(P1 + 48), 0);
  EXPECT_EQ(s->copying(6), c.copying_after);
  EXPECT_EQ(s->cowed(6), 0);
  EXPECT_EQ(live(6), stamp(6, 1, BLK));
  // Only the worker's user may remain (it leaves once it sees the failure).
  EXPECT_LE(get_users(s->cs), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LiveFaultTest,
    ::testing::Values(
        // The copying bitmap's first page.
        live_fault_case{"claim", [] { emu::fail_nth_alloc(1, emu::mem_kind::page); },
                        {"SET BIT ALLOC PAGE FAILURE", "Failed to set cow bit!"}, "COW_REQ COPYING SET BIT", 0},
        // After the copy's bio: its info record.
        live_fault_case{"copy", [] { emu::fail_nth_alloc(2, emu::mem_kind::kmalloc); },
                        {"COPY_BIO: Failed to allocate cbi."}, "COW_REQ COWED SET BIT", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A partition numbered past its disk's minors has a device number whose
// major is not the disk's: its writes must still be copied, and recorded
// under the number the agent named.
TEST_F(RequestTest, PartitionWithAnExtendedDeviceNumberIsCopiedAndTracked) {
  struct block_device *bdev = setup(kOwnInline);
  ASSERT_NE(bdev, nullptr);
  const dev_t named = MKDEV(259, 7);
  snapshot *s = start(disk, 1, {.tracking = true, .named_dev = named});
  ASSERT_NE(s, nullptr);
  watch();

  ASSERT_EQ(bdev_write(bdev, 11 * 8, stamp(11, 1, BLK)), 0);
  EXPECT_EQ(reads_of(P1 + 88), 1);
  EXPECT_EQ(s->cowed(11), 1);
  EXPECT_EQ(snapshot_block(s, 11), stamp(11, 0, BLK));
  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(2);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].major, 259u);
  EXPECT_EQ(f.recs[0].minor, 7u);
  EXPECT_EQ(f.recs[0].start_sector, 88u);
}

// The queue still carries cow_request but the disk has no record: both
// messages, the interposition goes, and the bio is still served.
TEST_F(RequestTest, DiskWithoutARecordLosesTheInterpositionButServesTheBio) {
  ASSERT_NE(setup(kMqInline), nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  gd->queue->make_request_fn = cow_request;
  uint64_t mark = emu::log_mark();

  test_bio wr(REQ_OP_WRITE, P1 + 8, {BLK});
  wr.fill(stamp(1, 1, BLK));
  wr.get()->bi_disk = gd;
  cow_request(gd->queue, wr.get());
  ASSERT_TRUE(wait_until([&] { return wr.ends() == 1; }));
  EXPECT_EQ(wr.status(), 0);
  EXPECT_EQ(live(1), stamp(1, 1, BLK));
  EXPECT_EQ(gd->queue->make_request_fn, nullptr);
  char missing[96];
  snprintf(missing, sizeof(missing), "zlv: ERROR: Could not find mrf for device (%d,%d)", gd->major,
           gd->first_minor);
  EXPECT_EQ(emu::log_texts_since(mark),
            (std::vector<std::string>{missing, "zlv: ERROR: failed to get default request fn for device, "
                                               "incrementals would fail"}));
}

// A multi-queue disk saves no function; without a fallback the bio goes to
// the multi-queue path and the disk is no longer interposed.
TEST_F(RequestTest, NoSavedFunctionAndNoFallbackRemovesTheInterposition) {
  struct block_device *bdev = setup(kMqInline);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  default_request_fn = nullptr;
  struct gendisk *gd = emu::disk_gendisk(disk);
  uint64_t mark = emu::log_mark();

  // A read passes the copy decision and is handed on at once.
  std::vector<unsigned char> back(BLK);
  ASSERT_EQ(bdev_io(bdev, REQ_OP_READ, 2 * 8, back), 0);
  EXPECT_EQ(back, stamp(2, 0, BLK));
  EXPECT_EQ(gd->queue->make_request_fn, nullptr);
  EXPECT_EQ(emu::log_texts_since(mark),
            (std::vector<std::string>{"zlv: ERROR: failed to get default request fn for device, "
                                      "incrementals would fail"}));
  // From now on writes are neither copied nor held.
  ASSERT_EQ(bdev_write(bdev, 2 * 8, stamp(2, 1, BLK)), 0);
  EXPECT_EQ(s->cowed(2), 0);
  EXPECT_EQ(live(2), stamp(2, 1, BLK));
}

// Once the interposition is dropped, later writes of the disk are neither
// copied nor recorded: its snapshot fails (its device fails reads) and its
// change tracking is reported broken, instead of a snapshot that shows new
// data and tracking that says it is complete.
class DroppedInterpositionTest : public RequestTest, public ::testing::WithParamInterface<disk_kind> {};

TEST_P(DroppedInterpositionTest, FailsTheDisksSnapshotAndBreaksItsTracking) {
  struct block_device *bdev = setup(GetParam());
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  default_request_fn = nullptr;
  struct gendisk *gd = emu::disk_gendisk(disk);

  ASSERT_EQ(bdev_write(bdev, 2 * 8, stamp(2, 1, BLK)), 0);
  EXPECT_EQ(gd->queue->make_request_fn, nullptr);
  EXPECT_EQ(live(2), stamp(2, 1, BLK));
  EXPECT_EQ(s->error(), "COW_REQ NO MRF");

  blkdev_replica *clone = get_blkdev_replica(s->cs->clone_id);
  ASSERT_NE(clone, nullptr);
  test_bio rd(REQ_OP_READ, 2 * 8, {BLK});
  rd.get()->bi_disk = clone->disk;
  generic_make_request(rd.get());
  ASSERT_TRUE(wait_until([&] { return rd.ends() == 1; }, "the snapshot read to end"));
  EXPECT_EQ(rd.status(), BLK_STS_IOERR);

  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(4);
  EXPECT_GE(f.rc, 0);
  EXPECT_EQ(f.req.tracking, 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, DroppedInterpositionTest, ::testing::Values(kKinds[2], kKinds[3]),
                         [](const auto &info) { return std::string(info.param.name); });

// The last holder puts the disk's function back, flushes, and only then
// unlinks the record: a bio that arrives late, during the flush, still finds
// its record and reaches the disk.
TEST_F(RequestTest, LateBioDuringTheRestoreFlushStillFindsItsRecord) {
  struct block_device *bdev = setup(kOwnInline);
  ASSERT_NE(bdev, nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  make_request_fn *own = gd->queue->make_request_fn;
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);

  std::atomic<int> flushes{0}, late_status{-1};
  std::atomic<bool> linked{false}, restored{false};
  emu::disk_set_observer(disk, [&](struct bio *bio) {
    if (!(bio->bi_opf & REQ_PREFLUSH) || flushes++)
      return;
    linked = search_mrf(gd->major, gd->first_minor) != nullptr;
    restored = gd->queue->make_request_fn == own;
    // The late bio, from another task that read cow_request earlier.
    task_struct *p = emu::create_process("late");
    emu::run_in_process(p, [&] {
      test_bio late(REQ_OP_READ, P1 + 8, {BLK});
      late.get()->bi_disk = gd;
      cow_request(gd->queue, late.get());
      EXPECT_TRUE(wait_until([&] { return late.ends() == 1; }));
      late_status = late.status();
      EXPECT_EQ(late.data(), stamp(1, 0, BLK));
    });
    emu::exit_process(p);
  });
  uint64_t mark = emu::log_mark();
  stop(s);
  emu::disk_set_observer(disk, nullptr);
  EXPECT_GE(flushes.load(), 1);
  EXPECT_TRUE(linked.load());
  EXPECT_TRUE(restored.load());
  EXPECT_EQ(late_status.load(), 0);
  EXPECT_EQ(search_mrf(gd->major, gd->first_minor), nullptr);
  for (const emu::log_line &l : emu::log_since(mark))
    EXPECT_NE(l.level, 3) << l.text;
}

/* ---- the block copy on its own ---- */

struct copy_case {
  const char *name;
  unsigned blk_size;
  u64 blk;
  sector_t read_sector; // on the whole disk
  unsigned bytes;
  sector_t write_sector; // in the partition
  u64 blks;              // the run copied from blk
};
std::ostream &operator<<(std::ostream &os, const copy_case &c) { return os << c.name; }

class CopyTest : public RequestTest {
protected:
  snapshot *setup_copy(unsigned blk_size = BLK) {
    if (!setup(kOwnInline, blk_size))
      return nullptr;
    snapshot *s = start(disk, 1, {.worker = false});
    if (s)
      watch();
    return s;
  }
  // The caller's claim, as cow_request makes it.
  void claim(snapshot *s, u64 blk) {
    down(&session_list_lock);
    EXPECT_EQ(spbm_set_bit(s->cs->copying, blk), 1);
    up(&session_list_lock);
  }
};

class CopyArithmeticTest : public CopyTest, public ::testing::WithParamInterface<copy_case> {};

TEST_P(CopyArithmeticTest, ReadsTheRunAndQueuesItAsOneWriteOfPartitionSectors) {
  const copy_case &c = GetParam();
  snapshot *s = setup_copy(c.blk_size);
  ASSERT_NE(s, nullptr);
  for (u64 i = 0; i < c.blks; i++)
    claim(s, c.blk + i);
  long dirty = emu::node_page_state(NR_FILE_DIRTY);

  ASSERT_EQ(c.blks == 1 ? cow_block(s->cs, c.blk, emu::disk_gendisk(disk))
                        : cow_blocks(s->cs, c.blk, c.blks, emu::disk_gendisk(disk)),
            1);
  auto b = seen_bios();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].op, (unsigned)REQ_OP_READ);
  EXPECT_EQ(b[0].sector, c.read_sector);
  EXPECT_EQ(b[0].size, c.bytes);

  for (u64 i = 0; i < c.blks; i++) {
    EXPECT_EQ(s->cowed(c.blk + i), 1) << i;
    EXPECT_EQ(s->copying(c.blk + i), 0) << i;
  }
  EXPECT_EQ(s->cowed(c.blk + c.blks), 0);
  EXPECT_EQ(get_users(s->cs), 0u);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty + (long)c.blks);
  io_thread *q = s->queue();
  ASSERT_EQ(atomic_read(&q->bio_list_count), 1);
  struct bio *w = q->bio_list.head;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->bi_next, nullptr);
  EXPECT_EQ(w->bi_opf, (unsigned)REQ_OP_WRITE);
  EXPECT_EQ(w->bi_iter.bi_sector, c.write_sector);
  EXPECT_EQ(w->bi_iter.bi_size, c.blk_size * c.blks);
  EXPECT_EQ(w->bi_iter.bi_idx, 0u);
  EXPECT_EQ(w->bi_iter.bi_bvec_done, 0u);
  EXPECT_EQ(w->bi_end_io, write_block_endIO);
  EXPECT_EQ(w->bi_private, nullptr);
  EXPECT_EQ(w->bi_status, BLK_STS_OK);
  EXPECT_EQ(w->bi_disk, emu::disk_gendisk(disk));
  ASSERT_EQ(w->bi_vcnt, c.blks);
  for (u64 i = 0; i < c.blks; i++) {
    EXPECT_EQ(w->bi_io_vec[i].bv_offset, 0u) << i;
    EXPECT_EQ(w->bi_io_vec[i].bv_len, c.blk_size) << i;
    const unsigned char *data = (const unsigned char *)page_address(w->bi_io_vec[i].bv_page);
    EXPECT_EQ(std::vector<unsigned char>(data, data + c.blk_size), stamp(c.blk + i, 0, c.blk_size)) << i;
  }
  // Left on the queue: teardown ends it, and its completion frees the pages
  // and the bio (the leak check sees to that).
}

const copy_case kCopyCases[] = {
    {"blk4096_block10", 4096, 10, P1 + 80, 4096, 80, 1},
    {"blk1024_block3", 1024, 3, P1 + 6, 1024, 6, 1},
    {"blk4096_run_of16_from20", 4096, 20, P1 + 160, 16 * 4096, 160, 16},
    {"blk1024_run_of5_from7", 1024, 7, P1 + 14, 5 * 1024, 14, 5},
};
INSTANTIATE_TEST_SUITE_P(Sizes, CopyArithmeticTest, ::testing::ValuesIn(kCopyCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct alloc_fault_case {
  const char *name;
  void (*arm)();
  int rc;
  const char *message; // logged, or null
};
std::ostream &operator<<(std::ostream &os, const alloc_fault_case &c) { return os << c.name; }

class CopyAllocationTest : public CopyTest, public ::testing::WithParamInterface<alloc_fault_case> {};

// Each failure returns 0 with nothing allocated, nothing submitted, the
// bitmaps and the user count untouched; a retry that succeeds copies.
TEST_P(CopyAllocationTest, FailureLeavesNothingBehind) {
  const alloc_fault_case &c = GetParam();
  snapshot *s = setup_copy();
  ASSERT_NE(s, nullptr);
  claim(s, 12);
  size_t before = emu::mem_outstanding();
  uint64_t mark = emu::log_mark();

  c.arm();
  int rc = cow_block(s->cs, 12, emu::disk_gendisk(disk));
  emu::clear_alloc_faults();
  emu::fail_nth_bioset_alloc(0);
  EXPECT_EQ(rc, c.rc);
  if (c.message)
    EXPECT_EQ(emu::log_texts_since(mark), std::vector<std::string>{std::string("zlv: ERROR: ") + c.message});
  else
    EXPECT_TRUE(emu::log_since(mark).empty()) << emu::log_dump();
  EXPECT_EQ(get_users(s->cs), 0u);
  if (rc == 0) {
    EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
    EXPECT_TRUE(seen_bios().empty());
    EXPECT_EQ(s->copying(12), 1);
    EXPECT_EQ(s->cowed(12), 0);
    EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 0);
  } else {
    EXPECT_EQ(s->copying(12), 0);
    EXPECT_EQ(s->cowed(12), 1);
    EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 1);
  }
}

const alloc_fault_case kAllocFaults[] = {
    {"bio_pool_dry_once_then_retry", [] { emu::fail_nth_bioset_alloc(1); }, 1, nullptr},
    // GFP_NOIO without __GFP_IO: the info record only.
    {"info_record", [] { emu::fail_allocs_with_gfp(__GFP_DIRECT_RECLAIM, __GFP_IO); }, 0,
     "COPY_BIO: Failed to allocate cbi."},
    {"page_first_attempt_then_reserves", [] { emu::fail_nth_alloc(1, emu::mem_kind::page); }, 1, nullptr},
    // Both page attempts (the bio pool's first try lacks __GFP_IO).
    {"page_both_attempts", [] { emu::fail_allocs_with_gfp(__GFP_NOWARN | __GFP_IO); }, 0,
     "COPY_BIO: Failed to allocate page!"},
};
INSTANTIATE_TEST_SUITE_P(Faults, CopyAllocationTest, ::testing::ValuesIn(kAllocFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// Whichever allocation fails, a copy either did not start (and left nothing
// behind) or ran to its end: its claim settled and its user given back.
TEST_F(CopyTest, EveryAllocationFailureLeavesACopyWholeOrNotAtAll) {
  snapshot *s = setup_copy();
  ASSERT_NE(s, nullptr);
  claim(s, 200); // the bitmap pages exist before the sweep
  unsigned long fired = emu::alloc_failure_sweep([&](unsigned long n) {
    u64 blk = 200 + n;
    // The claim is the caller's and may allocate (a spare bitmap page):
    // the fault is armed for cow_block alone.
    emu::clear_alloc_faults();
    claim(s, blk);
    emu::fail_nth_alloc(n);
    size_t before = emu::mem_outstanding();
    int queued = atomic_read(&s->queue()->bio_list_count);
    int rc = cow_block(s->cs, blk, emu::disk_gendisk(disk));
    EXPECT_EQ(get_users(s->cs), 0u) << n;
    if (rc == 0) {
      EXPECT_EQ(emu::mem_outstanding(), before) << n << emu::mem_report();
      EXPECT_EQ(s->copying(blk), 1) << n;
      EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), queued) << n;
    } else {
      EXPECT_EQ(s->copying(blk), 0) << n;
      EXPECT_TRUE(s->cowed(blk) == 1 || is_error(s->cs)) << n;
    }
  });
  EXPECT_GE(fired, 2u);
}

// The same for a run: a page that cannot be had in the middle of it
// leaves none of the run's pages behind and no block of it changed.
TEST_F(CopyTest, EveryAllocationFailureLeavesARunCopyWholeOrNotAtAll) {
  constexpr u64 RUN = 4;
  snapshot *s = setup_copy();
  ASSERT_NE(s, nullptr);
  claim(s, 300); // the bitmap pages exist before the sweep
  unsigned long fired = emu::alloc_failure_sweep([&](unsigned long n) {
    u64 blk = 300 + n * RUN;
    emu::clear_alloc_faults();
    for (u64 i = 0; i < RUN; i++)
      claim(s, blk + i);
    emu::fail_nth_alloc(n);
    size_t before = emu::mem_outstanding();
    int queued = atomic_read(&s->queue()->bio_list_count);
    int rc = cow_blocks(s->cs, blk, RUN, emu::disk_gendisk(disk));
    EXPECT_EQ(get_users(s->cs), 0u) << n;
    if (rc == 0) {
      EXPECT_EQ(emu::mem_outstanding(), before) << n << emu::mem_report();
      EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), queued) << n;
    }
    for (u64 i = 0; i < RUN; i++) {
      if (rc == 0) {
        EXPECT_EQ(s->copying(blk + i), 1) << n << " " << i;
        EXPECT_EQ(s->cowed(blk + i), 0) << n << " " << i;
      } else {
        EXPECT_EQ(s->copying(blk + i), 0) << n << " " << i;
        EXPECT_TRUE(s->cowed(blk + i) == 1 || is_error(s->cs)) << n << " " << i;
      }
    }
  });
  // The bio, the info record and each of the run's pages.
  EXPECT_GE(fired, 2 + RUN);
}

// The block cannot be marked copied in the completion (no bitmap page):
// the session fails, the claim is still cleared, the data still queued.
TEST_F(CopyTest, CowedBitThatCannotBeSetFailsTheSession) {
  snapshot *s = setup_copy();
  ASSERT_NE(s, nullptr);
  claim(s, 13);
  // The read's completion is the next thing to allocate a bitmap page.
  emu::disk_set_observer(disk, [](struct bio *) { emu::fail_allocs_with_gfp(__GFP_NOWARN); });
  uint64_t mark = emu::log_mark();
  ASSERT_EQ(cow_block(s->cs, 13, emu::disk_gendisk(disk)), 1);
  emu::clear_alloc_faults();
  emu::disk_set_observer(disk, nullptr);

  EXPECT_EQ(s->error(), "COPY BLOCK ENDIO COWED SET BIT");
  EXPECT_EQ(s->cowed(13), 0);
  EXPECT_EQ(s->copying(13), 0);
  EXPECT_EQ(get_users(s->cs), 0u);
  EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 1);
  EXPECT_EQ(emu::log_texts_since(mark),
            (std::vector<std::string>{"zlv: ERROR: SET BIT ALLOC PAGE FAILURE",
                                      "zlv: ERROR: Failed to set cowed bit on endIO!"}));
}

// Writes waiting on either of the task's pending lists are counted (during a
// request function's call the first holds what it submitted, the second the
// rest of the task's bios); reads are not.
TEST(OutstandingWrites, CountsWritesOnBothPendingLists) {
  emu::boot();
  EXPECT_EQ(current_outstanding_writes(), 0);
  struct bio_list lists[2];
  bio_list_init(&lists[0]);
  bio_list_init(&lists[1]);
  struct bio b[4] = {};
  b[0].bi_opf = REQ_OP_WRITE;
  b[1].bi_opf = REQ_OP_READ;
  b[2].bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
  b[3].bi_opf = REQ_OP_WRITE;
  for (int i = 0; i < 3; i++)
    bio_list_add(&lists[0], &b[i]);
  bio_list_add(&lists[1], &b[3]);
  current->bio_list = lists;
  EXPECT_EQ(current_outstanding_writes(), 3);
  bio_list_init(&lists[0]);
  EXPECT_EQ(current_outstanding_writes(), 1);
  bio_list_init(&lists[1]);
  EXPECT_EQ(current_outstanding_writes(), 0);
  current->bio_list = nullptr;
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u);
}


} // namespace
