// Proves write interception under real concurrency: many writers on a
// snapshotted partition, with completions arriving from the interrupt
// thread after random delays, leave every written block copied exactly once
// with its point-in-time contents, the live device holding what the writers
// wrote last and one change record per write; the worker queue stays
// whole while request paths and copy completions feed it at once; and, held
// open at their windows by unlock points, a failed copy's given-back claim
// never lets a second copy start, and a look that misses a new
// interposition looks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <emu/irq.h>
#include <emu/unlock_points.h>
#include <linux/blk-mq.h>

#include "tests/zlvdriver/snapshot_support.h"
#include "tests/zlvdriver/tracking_support.h"

using namespace zlvtest;

namespace {

constexpr sector_t P1 = 2048;
constexpr sector_t PLEN = 4096;
constexpr u64 BLOCKS = PLEN * 512 / BLK; // 256

bool long_run() { return getenv("ZLV_LONG_TESTS") != nullptr; }

struct mt_case {
  const char *name;
  int writers;
  bool multi_queue;
};
std::ostream &operator<<(std::ostream &os, const mt_case &c) { return os << c.name; }

// Completions spread over several interrupt threads, so that two of them
// run at once.
class ConcurrentSnapshotTest : public SnapshotTest {
protected:
  void SetUp() override {
    emu::set_irq_threads(4);
    SnapshotTest::SetUp();
  }
};

class RequestMtTest : public ConcurrentSnapshotTest, public ::testing::WithParamInterface<mt_case> {
protected:
  void TearDown() override {
    default_request_fn = nullptr;
    ConcurrentSnapshotTest::TearDown();
  }
  struct block_device *setup(bool multi_queue) {
    emu::disk_config c;
    c.multi_queue = multi_queue;
    c.irq_completion = true;
    c.delay_min_us = 0;
    c.delay_max_us = 500;
    c.seed = 7;
    disk = add_disk(c);
    if (!disk)
      return nullptr;
    if (multi_queue)
      default_request_fn = blk_mq_make_request;
    stamp_medium(disk, P1, BLOCKS, BLK);
    for (auto &r : copy_reads)
      r = 0;
    // Every read the disk sees is a copy (of a run of blocks): the writers
    // never read.
    emu::disk_set_observer(disk, [this](struct bio *bio) {
      if (bio_op(bio) != REQ_OP_READ || bio->bi_iter.bi_sector < P1)
        return;
      u64 first = (bio->bi_iter.bi_sector - P1) * 512 / BLK;
      for (u64 b = first; b < first + bio->bi_iter.bi_size / BLK && b < BLOCKS; b++)
        copy_reads[b]++;
    });
    return mount(disk, 1, BLK);
  }
  std::vector<unsigned char> live(u64 blk) { return medium(disk, P1, blk, 1, BLK); }

  emu::test_disk *disk = nullptr;
  std::atomic<int> copy_reads[BLOCKS];
};

// Writers first contend for random runs of blocks (several writers per
// block), then each writes its own blocks once more, so that the last
// contents of every block are known.
TEST_P(RequestMtTest, ManyWritersLeaveEveryBlockCopiedOnceWithItsPointInTimeContents) {
  const mt_case &c = GetParam();
  struct block_device *bdev = setup(c.multi_queue);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);

  const int rounds = long_run() ? 400 : 60;
  const u64 written = BLOCKS / 2; // blocks [0, written) are written, the rest never
  std::atomic<int> writes{0}, failures{0}, contended_done{0};
  std::mutex plan_lock;
  std::map<u64, int> records_per_start; // partition sector -> writes starting there

  task_struct *proc = emu::create_process("writers");
  std::vector<emu::task_thread> threads;
  for (int w = 0; w < c.writers; w++) {
    threads.push_back(emu::start_task(proc, [&, w] {
      std::mt19937 rng(1000 + w);
      auto write = [&](u64 blk, u64 n, u64 gen) {
        std::vector<unsigned char> data;
        for (u64 b = blk; b < blk + n; b++) {
          auto one = stamp(b, gen, BLK);
          data.insert(data.end(), one.begin(), one.end());
        }
        if (bdev_write(bdev, blk * 8, data) != 0)
          failures++;
        writes++;
        std::lock_guard<std::mutex> g(plan_lock);
        records_per_start[blk * 8]++;
      };
      for (int r = 0; r < rounds; r++) {
        u64 n = 1 + rng() % 3;
        u64 blk = rng() % (written - n + 1);
        write(blk, n, 1000 * (w + 1) + r);
      }
      contended_done++;
      while (contended_done.load() < c.writers)
        msleep(1);
      for (u64 b = (u64)w; b < written; b += (u64)c.writers)
        write(b, 1, 1);
    }));
  }
  zlvtest::join_all(threads, "the writers to finish");
  emu::exit_process(proc);
  ASSERT_EQ(failures.load(), 0);
  settle(s);

  for (u64 b = 0; b < BLOCKS; b++) {
    if (b < written) {
      EXPECT_EQ(copy_reads[b].load(), 1) << "block " << b;
      EXPECT_EQ(s->cowed(b), 1) << b;
      EXPECT_EQ(s->copying(b), 0) << b;
      EXPECT_EQ(live(b), stamp(b, 1, BLK)) << b;
    } else {
      EXPECT_EQ(copy_reads[b].load(), 0) << b;
      EXPECT_EQ(s->cowed(b), 0) << b;
      EXPECT_EQ(live(b), stamp(b, 0, BLK)) << b;
    }
  }
  for (u64 b = 0; b < written; b++)
    EXPECT_EQ(snapshot_block(s, b), stamp(b, 0, BLK)) << b;
  EXPECT_EQ(s->error(), "");

  // Each write recorded once, where it started.
  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(writes.load() + 1);
  ASSERT_EQ(f.rc, writes.load());
  EXPECT_EQ(f.req.tracking, 1);
  std::map<u64, int> seen;
  for (int i = 0; i < f.rc; i++)
    seen[f.recs[i].start_sector]++;
  EXPECT_EQ(seen, (std::map<u64, int>(records_per_start.begin(), records_per_start.end())));
  EXPECT_EQ(get_users(s->cs), 1u); // the worker's only
}

const mt_case kMtCases[] = {
    {"own_fn_4_writers", 4, false},
    {"own_fn_8_writers", 8, false},
    {"multi_queue_8_writers", 8, true},
};
INSTANTIATE_TEST_SUITE_P(Writers, RequestMtTest, ::testing::ValuesIn(kMtCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The worker queue is fed at once by request-path producers on several
// tasks and by copy completions on the interrupt thread: every bio arrives
// once and is served once.
TEST_F(ConcurrentSnapshotTest, WorkerQueueFedByManyProducersAtOnceLosesNothing) {
  emu::disk_config c;
  c.irq_completion = true;
  c.delay_min_us = 0;
  c.delay_max_us = 200;
  emu::test_disk *disk = add_disk(c);
  ASSERT_NE(disk, nullptr);
  stamp_medium(disk, P1, BLOCKS, BLK);
  struct block_device *bdev = mount(disk, 1, BLK);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);

  const int producers = 4, writers = 4;
  const int markers = long_run() ? 2000 : 300;
  std::vector<std::unique_ptr<test_bio>> bios;
  for (int i = 0; i < producers * markers; i++)
    bios.push_back(std::make_unique<test_bio>(REQ_OP_WRITE, 0, std::vector<unsigned>{}));

  task_struct *proc = emu::create_process("producers");
  std::vector<emu::task_thread> threads;
  std::atomic<int> failures{0};
  for (int p = 0; p < producers; p++) {
    threads.push_back(emu::start_task(proc, [&, p] {
      for (int i = 0; i < markers; i++)
        produce(s->cs, bios[p * markers + i]->get());
    }));
  }
  // Each writer copies blocks of its own: the copies' completions queue
  // from the interrupt thread while the producers run.
  for (int w = 0; w < writers; w++) {
    threads.push_back(emu::start_task(proc, [&, w] {
      for (u64 b = (u64)w; b < BLOCKS; b += writers)
        if (bdev_write(bdev, b * 8, stamp(b, 1, BLK)) != 0)
          failures++;
    }));
  }
  zlvtest::join_all(threads, "the producers and writers to finish");
  emu::exit_process(proc);
  ASSERT_EQ(failures.load(), 0);
  settle(s);

  for (auto &b : bios) {
    EXPECT_EQ(b->ends(), 1);
    EXPECT_EQ(b->status(), 0);
  }
  for (u64 b = 0; b < BLOCKS; b++) {
    EXPECT_EQ(s->cowed(b), 1) << b;
    EXPECT_EQ(snapshot_block(s, b), stamp(b, 0, BLK)) << b;
  }
  EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 0);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
}

// Late bios (tasks that read cow_request from the queue just before the
// disk's own function came back) race with the release and the freeing of
// the disk's record: none may read a freed record, and every one reaches
// the disk.
TEST_F(ConcurrentSnapshotTest, LateBiosNeverReadAFreedRecord) {
  emu::disk_config c;
  c.irq_completion = false;
  emu::test_disk *disk = add_disk(c);
  ASSERT_NE(disk, nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  struct block_device *bdev = blkdev_get_by_dev(emu::disk_dev(disk, 1), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(bdev));

  const int cycles = long_run() ? 5000 : 500;
  std::atomic<bool> done{false};
  std::atomic<int> failed{0}, served{0};
  task_struct *proc = emu::create_process("late");
  std::vector<emu::task_thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.push_back(emu::start_task(proc, [&] {
      while (!done.load()) {
        test_bio late(REQ_OP_READ, P1, {BLK});
        late.get()->bi_disk = gd;
        cow_request(gd->queue, late.get());
        if (late.ends() != 1 || late.status() != 0)
          failed++;
        served++;
      }
    }));
  }
  for (int i = 0; i < cycles; i++) {
    struct saved_mrf *smrf = get_smrf(gd);
    ASSERT_NE(smrf, nullptr);
    ASSERT_EQ(set_mrf(smrf, bdev, cow_request), 0);
    unset_mrf(smrf);
    put_smrf(smrf); // unlinked and unreferenced: freed
  }
  while (served.load() < 100)
    msleep(1);
  done = true;
  zlvtest::join_all(threads, "the late bios to stop");
  emu::exit_process(proc);
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(gd->queue->make_request_fn != cow_request, true);
  for (const emu::log_line &l : emu::log_lines())
    EXPECT_NE(l.level, 3) << l.text;
}

// The windows of two races, each held open by an unlock point so that the
// other side meets it on every run.
struct window_kind {
  const char *name;
  bool multi_queue;
};
std::ostream &operator<<(std::ostream &os, const window_kind &k) { return os << k.name; }

const window_kind kWindowKinds[] = {{"own_fn_irq", false}, {"multi_queue_irq", true}};

class RaceWindowTest : public ConcurrentSnapshotTest, public ::testing::WithParamInterface<window_kind> {
protected:
  void TearDown() override {
    default_request_fn = nullptr;
    ConcurrentSnapshotTest::TearDown();
  }
  struct block_device *setup() {
    emu::disk_config c;
    c.multi_queue = GetParam().multi_queue;
    c.irq_completion = true;
    c.delay_min_us = 100;
    c.delay_max_us = 1000;
    disk = add_disk(c);
    if (!disk)
      return nullptr;
    if (c.multi_queue)
      default_request_fn = blk_mq_make_request;
    stamp_medium(disk, P1, BLOCKS, BLK);
    return mount(disk, 1, BLK);
  }
  emu::test_disk *disk = nullptr;
};

// A failed copy read fails the session before it gives the block's claim
// back, so a write that finds the block unclaimed finds the session failed
// and starts no second copy: the completion is held just after it gave the
// claim back until a write of the block (the one held for the copy) has
// decided, and what the disk then receives is that write, not a second
// copy read.
TEST_P(RaceWindowTest, AWriteThatFindsAFailedCopyUnclaimedFindsTheSessionFailed) {
  struct block_device *bdev = setup();
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1);
  ASSERT_NE(s, nullptr);
  constexpr u64 kBlk = 9;
  constexpr sector_t kAt = P1 + kBlk * BLK / 512;
  std::mutex seen_lock;
  std::vector<unsigned> seen;  // ops of the bios of the block, in order of arrival
  emu::disk_set_observer(disk, [&](struct bio *bio) {
    sector_t first = bio->bi_iter.bi_sector, end = first + bio->bi_iter.bi_size / 512;
    if (first < kAt + BLK / 512 && kAt < end) {
      std::lock_guard<std::mutex> g(seen_lock);
      seen.push_back(bio_op(bio));
    }
  });
  auto seen_count = [&] {
    std::lock_guard<std::mutex> g(seen_lock);
    return seen.size();
  };
  emu::disk_add_fault(disk, {.start = kAt, .sectors = BLK / 512, .ops = emu::op_bit(REQ_OP_READ), .count = 1});

  std::atomic<int> held{0};
  struct sp_bitmap *copying = s->cs->copying;
  // The completion is held on an interrupt thread while the write decides:
  // the writer about to sleep must not run it itself.
  emu::set_irq_work_on_block(false);
  int point = emu::add_unlock_point(&copying->lock, [&] {
    if (!emu::on_irq_thread() || spbm_check_bit(copying, kBlk) != 0)
      return false;
    held++;
    zlvtest::await([&] { return seen_count() >= 2; }, "the held write of the block to decide");
    return true;
  });
  EXPECT_EQ(bdev_write(bdev, kBlk * BLK / 512, stamp(kBlk, 1, BLK)), 0);
  emu::irq_drain();
  emu::remove_unlock_point(point);
  emu::set_irq_work_on_block(true);

  EXPECT_EQ(held.load(), 1);
  {
    std::lock_guard<std::mutex> g(seen_lock);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], (unsigned)REQ_OP_READ);
    EXPECT_EQ(seen[1], (unsigned)REQ_OP_WRITE) << "a second copy of the block was started";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), (unsigned)REQ_OP_READ), 1);
  }
  EXPECT_EQ(s->error(), "COPY BLOCK ENDIO READ ERROR");
  EXPECT_EQ(s->cowed(kBlk), 0);
  EXPECT_EQ(s->copying(kBlk), 0);
  EXPECT_EQ(medium(disk, P1, kBlk, 1, BLK), stamp(kBlk, 1, BLK));
}

// A bio that came to cow_request through an interposition since taken off
// the disk misses the disk's record; a new interposition that links its
// record and sets cow_request on the queue right then is found by a second
// look, and keeps the disk (one look would take the new interposition off
// again). The new interposition is made at the bio's first look.
TEST_P(RaceWindowTest, ALookThatMissesANewInterpositionLooksAgain) {
  ASSERT_NE(setup(), nullptr);
  struct gendisk *gd = emu::disk_gendisk(disk);
  struct block_device *bdev = blkdev_get_by_dev(emu::disk_dev(disk, 1), FMODE_READ, nullptr);
  ASSERT_FALSE(IS_ERR(bdev));
  make_request_fn *own = gd->queue->make_request_fn;
  struct saved_mrf *smrf = get_smrf(gd);
  ASSERT_NE(smrf, nullptr);
  ASSERT_EQ(search_mrf(gd->major, gd->first_minor), nullptr);
  uint64_t mark = emu::log_mark();

  task_struct *late_task = current;
  std::atomic<int> interposed{0};
  int point = emu::add_unlock_point(&mrf_mapping_lock, [&] {
    if (current != late_task)
      return false;
    interposed++;
    EXPECT_EQ(set_mrf(smrf, bdev, cow_request), 0);
    return true;
  });
  test_bio late(REQ_OP_READ, P1, {BLK});
  late.get()->bi_disk = gd;
  cow_request(gd->queue, late.get());
  emu::remove_unlock_point(point);

  EXPECT_EQ(interposed.load(), 1);
  EXPECT_TRUE(wait_until([&] { return late.ends() == 1; }, "the late bio to end"));
  EXPECT_EQ(late.status(), 0);
  EXPECT_EQ(gd->queue->make_request_fn, cow_request);
  EXPECT_EQ(search_mrf(gd->major, gd->first_minor), smrf);
  EXPECT_EQ(smrf->mrf, GetParam().multi_queue ? nullptr : own);
  for (const emu::log_line &l : emu::log_since(mark))
    EXPECT_NE(l.level, 3) << l.text;

  unset_mrf(smrf);
  put_smrf(smrf);
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(gd->queue->make_request_fn, own);
}

INSTANTIATE_TEST_SUITE_P(Disks, RaceWindowTest, ::testing::ValuesIn(kWindowKinds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
