// Proves the request path's lock-free registry and claims under real
// concurrency: sixteen writers on a partition while snapshot sessions are
// started and stopped again and again and a snapshot reader reads, with
// completions over four interrupt threads after random delays, leave every
// block copied exactly once per session with its point-in-time contents,
// every write recorded and the live device holding what was written; and
// a stop never frees a session while a request-path call that may still
// use it is inside its read side (a held write asleep in the request path,
// and a lookup held open by hand).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <linux/sched.h>

#include "tests/zlvdriver/snapshot_support.h"
#include "tests/zlvdriver/tracking_support.h"
#include "zlvdriver/clone.h"

using namespace zlvtest;

namespace {

constexpr sector_t P1 = 2048;
constexpr sector_t PLEN = 4096;
constexpr u64 BLOCKS = PLEN * 512 / BLK; // 256
// Blocks [0, DET) are written only while a session runs, so that each
// session's point-in-time contents are known; blocks [DET, BLOCKS) are
// written without a pause, across every start and stop.
constexpr u64 DET = 128;
constexpr int MAX_CYCLES = 12;

bool long_run() { return getenv("ZLV_LONG_TESTS") != nullptr; }

class RegistryMtTest : public SnapshotTest {
protected:
  void SetUp() override {
    emu::set_irq_threads(4);
    SnapshotTest::SetUp();
  }

  // Reads block blk of the snapshot device, as a reader of zlvN does.
  int snapshot_read(int id, u64 blk, std::vector<unsigned char> &out) {
    struct gendisk *zd = READ_ONCE(replicas[id])->disk;
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    struct page *pg = alloc_page(GFP_KERNEL);
    bio->bi_disk = zd;
    bio->bi_opf = REQ_OP_READ;
    bio->bi_iter.bi_sector = blk * (BLK / 512);
    bio_add_page(bio, pg, BLK, 0);
    int err = submit_bio_wait(bio);
    out.assign((unsigned char *)page_address(pg), (unsigned char *)page_address(pg) + BLK);
    __free_page(pg);
    bio_put(bio);
    return err;
  }
};

// Copy reads per session and block: the observer names the session by the
// copy's context.
struct copy_counter {
  std::atomic<cow_session *> sessions[MAX_CYCLES] = {};
  std::atomic<int> reads[MAX_CYCLES][BLOCKS] = {};
  void count(struct bio *bio) {
    if (bio_op(bio) != REQ_OP_READ || bio->bi_end_io != copy_block_endIO || bio->bi_iter.bi_sector < P1)
      return;
    cow_session *cs = ((struct cow_block_info *)bio->bi_private)->cs;
    u64 first = (bio->bi_iter.bi_sector - P1) * 512 / BLK;
    // A copy may read a run of blocks.
    for (u64 blk = first; blk < first + bio->bi_iter.bi_size / BLK; blk++)
      for (int c = 0; c < MAX_CYCLES; c++)
        if (sessions[c].load() == cs && blk < BLOCKS)
          reads[c][blk]++;
  }
};

TEST_F(RegistryMtTest, SixteenWritersThroughStartStopCyclesWithASnapshotReader) {
  emu::disk_config dc;
  dc.irq_completion = true;
  dc.delay_min_us = 0;
  dc.delay_max_us = 300;
  dc.seed = 11;
  emu::test_disk *disk = add_disk(dc);
  ASSERT_NE(disk, nullptr);
  stamp_medium(disk, P1, BLOCKS, BLK);
  auto counter = std::make_unique<copy_counter>();
  emu::disk_set_observer(disk, [&](struct bio *bio) { counter->count(bio); });
  struct block_device *bdev = mount(disk, 1, BLK);
  ASSERT_NE(bdev, nullptr);

  const int cycles = long_run() ? MAX_CYCLES : 4;
  const int det_writers = 8, churn_writers = 8;
  std::vector<u64> gen(BLOCKS, 0); // the deterministic blocks' contents now
  std::atomic<int> failures{0}, read_failures{0}, read_mismatches{0}, reads_done{0};
  std::atomic<long> churn_writes{0};
  std::mutex plan_lock;
  std::map<u64, long> det_writes; // partition sector -> writes starting there
  long churn_records = 0;
  std::map<u64, long> det_records;

  // Fetches every record queued so far, sorting them by the block class.
  auto drain_records = [&] {
    handle_ioctlUnblockChangeRecords(nullptr);
    fetch_v2 f = fetch_records_v2(1 << 16);
    ASSERT_GE(f.rc, 0);
    EXPECT_EQ(f.req.tracking, 1);
    for (int i = 0; i < f.rc; i++) {
      if (f.recs[i].start_sector < DET * 8)
        det_records[f.recs[i].start_sector]++;
      else
        churn_records++;
    }
  };

  task_struct *proc = emu::create_process("writers");
  std::vector<emu::task_thread> churn;
  std::atomic<bool> halt{false};
  for (int cycle = 0; cycle < cycles; cycle++) {
    snapshot *s = start(disk, 1, {.tracking = true});
    ASSERT_NE(s, nullptr);
    counter->sessions[cycle] = s->cs;
    std::vector<u64> pit = gen;
    if (cycle == 0) {
      // From the first start on every write is tracked.
      for (int w = 0; w < churn_writers; w++) {
        churn.push_back(emu::start_task(proc, [&, w] {
          std::mt19937 rng(500 + w);
          for (u64 g = 1; !halt.load(); g++) {
            u64 blk = DET + rng() % (BLOCKS - DET);
            if (bdev_write(bdev, blk * 8, stamp(blk, 1000000 + g, BLK)) != 0)
              failures++;
            churn_writes++;
          }
        }));
      }
    }

    // Writers contend for random runs of the deterministic blocks, then
    // each writes its own blocks once more, so that the last contents are
    // known; a reader reads the snapshot device meanwhile.
    std::atomic<bool> writing{true};
    std::atomic<int> contended_done{0};
    std::vector<emu::task_thread> threads;
    for (int w = 0; w < det_writers; w++) {
      threads.push_back(emu::start_task(proc, [&, w] {
        std::mt19937 rng(100 * cycle + w);
        auto write = [&](u64 blk, u64 n, u64 g) {
          std::vector<unsigned char> data;
          for (u64 b = blk; b < blk + n; b++) {
            auto one = stamp(b, g, BLK);
            data.insert(data.end(), one.begin(), one.end());
          }
          if (bdev_write(bdev, blk * 8, data) != 0)
            failures++;
          std::lock_guard<std::mutex> g2(plan_lock);
          det_writes[blk * 8]++;
        };
        for (int r = 0; r < 30; r++) {
          u64 n = 1 + rng() % 3;
          write(rng() % (DET - n + 1), n, 10000 * (cycle + 1) + 100 * w + r + 7);
        }
        contended_done++;
        while (contended_done.load() < det_writers)
          msleep(1);
        for (u64 b = (u64)w; b < DET; b += det_writers)
          write(b, 1, 10000 * (cycle + 1));
      }));
    }
    int id = s->cs->clone_id;
    emu::task_thread reader = emu::start_task(s->agent, [&, id] {
      std::mt19937 rng(77 + cycle);
      std::vector<unsigned char> got;
      while (writing.load()) {
        u64 blk = rng() % DET;
        if (snapshot_read(id, blk, got) != 0)
          read_failures++;
        else if (got != stamp(blk, pit[blk], BLK))
          read_mismatches++;
        reads_done++;
      }
    });
    zlvtest::join_all(threads, "the writers of a cycle to finish");
    writing = false;
    zlvtest::join(reader, "the snapshot reader to finish");
    settle(s);

    for (u64 b = 0; b < DET; b++) {
      gen[b] = 10000 * (cycle + 1);
      EXPECT_EQ(counter->reads[cycle][b].load(), 1) << "cycle " << cycle << " block " << b;
      EXPECT_EQ(s->cowed(b), 1) << b;
      EXPECT_EQ(s->copying(b), 0) << b;
      EXPECT_EQ(s->reading(b), 0) << b;
      EXPECT_EQ(snapshot_block(s, b), stamp(b, pit[b], BLK)) << "cycle " << cycle << " block " << b;
      EXPECT_EQ(medium(disk, P1, b, 1, BLK), stamp(b, gen[b], BLK)) << b;
    }
    for (u64 b = DET; b < BLOCKS; b++)
      EXPECT_LE(counter->reads[cycle][b].load(), 1) << "cycle " << cycle << " block " << b;
    EXPECT_EQ(s->error(), "");
    drain_records();
    stop(s);
  }
  halt = true;
  zlvtest::join_all(churn, "the churning writers to finish");
  emu::exit_process(proc);
  drain_records();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_failures.load(), 0);
  EXPECT_EQ(read_mismatches.load(), 0);
  EXPECT_GT(reads_done.load(), 0);
  EXPECT_EQ(det_records, (std::map<u64, long>(det_writes.begin(), det_writes.end())));
  EXPECT_EQ(churn_records, churn_writes.load());
}

// A first write whose copy read takes long sleeps in the request path, in
// its read side, waiting for the block. A stop that runs meanwhile lets
// the write go (the session no longer holds it) and returns only after the
// request-path call has: the write has reached the disk by then.
TEST_F(RegistryMtTest, StopWaitsForAHeldWriteAsleepInTheRequestPath) {
  emu::disk_config dc;
  dc.irq_completion = true;
  emu::test_disk *disk = add_disk(dc);
  ASSERT_NE(disk, nullptr);
  struct block_device *bdev = mount(disk, 1, BLK);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  std::atomic<int> writes_seen{0};
  emu::disk_set_observer(disk, [&](struct bio *bio) {
    if (bio_op(bio) == REQ_OP_WRITE && bio->bi_iter.bi_sector == P1 + 40 * 8)
      writes_seen++;
  });
  emu::disk_set_completion(disk, true, 300000, 300000);

  std::atomic<int> result{-100};
  task_struct *proc = emu::create_process("writer");
  emu::task_thread w = emu::start_task(proc, [&] { result = bdev_write(bdev, 40 * 8, stamp(40, 5, BLK)); });
  task_struct *t = w.task();
  // Asleep in the request path: its copy read is in flight, nothing else of
  // its own is pending.
  ASSERT_TRUE(wait_until([&] { return s->copying(40) == 1 && (emu_get_task_state(t) & TASK_UNINTERRUPTIBLE); },
                         "the write to sleep for its block"));
  std::atomic<bool> stopped{false};
  emu::task_thread stopper = emu::start_task(proc, [&] {
    stop(s);
    stopped = true;
    // The request path let go before the stop returned.
    EXPECT_EQ(writes_seen.load(), 1);
  });
  zlvtest::join(stopper, "the stop to return");
  EXPECT_TRUE(stopped.load());
  zlvtest::join(w, "the write to return");
  emu::exit_process(proc);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(medium(disk, P1, 40, 1, BLK), stamp(40, 5, BLK));
  // Recorded by the change tracking that outlives the session.
  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(8);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 40u * 8);
}

// Held writes sleep on the head of their own block: two whose blocks share
// a head (40 and 40 + CLAIM_WAIT_HEADS) on one, a third (41) on another.
// Each copy's completion wakes its own block's writes; all three land, and
// the snapshot keeps each block's old contents.
TEST_F(RegistryMtTest, HeldWritesSleepOnTheirBlocksHeadAndTheirCopyWakesThem) {
  emu::disk_config dc;
  dc.irq_completion = true;
  emu::test_disk *disk = add_disk(dc);
  ASSERT_NE(disk, nullptr);
  stamp_medium(disk, P1, BLOCKS, BLK);
  struct block_device *bdev = mount(disk, 1, BLK);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);
  emu::disk_set_completion(disk, true, 300000, 300000);

  const u64 blks[] = {40, 40 + CLAIM_WAIT_HEADS, 41};
  std::atomic<int> results[3] = {{-100}, {-100}, {-100}};
  task_struct *proc = emu::create_process("writers");
  std::vector<emu::task_thread> ws;
  for (int i = 0; i < 3; i++)
    ws.push_back(emu::start_task(proc, [&, i] { results[i] = bdev_write(bdev, blks[i] * 8, stamp(blks[i], 9, BLK)); }));
  auto sleepers = [](wait_queue_head_t *wq) { return wq->emu_count.load(); };
  // Each sleeps for its copy at least once; they may wake and sleep again
  // on the recheck, always on the same head.
  std::atomic<int> seen_shared{0}, seen_other{0}, seen_elsewhere{0};
  ASSERT_TRUE(wait_until(
      [&] {
        int shared = sleepers(claim_wait_of(s->cs, 40)), other = sleepers(claim_wait_of(s->cs, 41));
        int elsewhere = 0;
        for (unsigned h = 0; h < CLAIM_WAIT_HEADS; h++)
          if (h != 40 % CLAIM_WAIT_HEADS && h != 41 % CLAIM_WAIT_HEADS)
            elsewhere += sleepers(&s->cs->claim_wait[h]);
        seen_shared = std::max(seen_shared.load(), shared);
        seen_other = std::max(seen_other.load(), other);
        seen_elsewhere += elsewhere;
        return (results[0] != -100 && results[1] != -100 && results[2] != -100) ||
               (seen_shared == 2 && seen_other == 1);
      },
      "the three writes to sleep on their heads"));
  for (emu::task_thread &w : ws)
    zlvtest::join(w, "a held write to return");
  emu::exit_process(proc);
  EXPECT_EQ(seen_shared.load(), 2);
  EXPECT_EQ(seen_other.load(), 1);
  EXPECT_EQ(seen_elsewhere.load(), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(results[i].load(), 0) << blks[i];
    EXPECT_EQ(medium(disk, P1, blks[i], 1, BLK), stamp(blks[i], 9, BLK)) << blks[i];
    std::vector<unsigned char> got;
    ASSERT_EQ(snapshot_read(s->cs->clone_id, blks[i], got), 0);
    EXPECT_EQ(got, stamp(blks[i], 0, BLK)) << blks[i];
  }
  EXPECT_EQ(s->error(), "");
  stop(s);
}

// A request-path call that found the session, held inside its read side
// while a stop runs: the stop does not return (and so nothing is freed)
// until the call leaves; the session is readable all along.
TEST_F(RegistryMtTest, StopWaitsForALookupInsideItsReadSide) {
  emu::test_disk *disk = add_disk();
  ASSERT_NE(disk, nullptr);
  struct block_device *bdev = mount(disk, 1, BLK);
  ASSERT_NE(bdev, nullptr);
  snapshot *s = start(disk, 1, {.tracking = true});
  ASSERT_NE(s, nullptr);

  test_bio probe(REQ_OP_WRITE, P1 + 8, {BLK});
  probe.get()->bi_disk = emu::disk_gendisk(disk);
  cow_session *found[4];
  int idx = srcu_read_lock(&registry_srcu);
  ASSERT_EQ(collect_cow_sessions(probe.get(), found, 4), 1);
  ASSERT_EQ(found[0], s->cs);

  std::atomic<bool> stopped{false};
  task_struct *proc = emu::create_process("stopper");
  emu::task_thread stopper = emu::start_task(proc, [&] {
    stop(s);
    stopped = true;
  });
  ASSERT_TRUE(wait_until([&] { return is_shutdown(found[0]) == 1; }, "the stop to begin"));
  for (int i = 0; i < 10; i++) {
    msleep(5);
    EXPECT_FALSE(stopped.load()) << "the stop returned under a reader";
    EXPECT_EQ(found[0]->blk_size, BLK); // still the live session's memory
  }
  srcu_read_unlock(&registry_srcu, idx);
  zlvtest::join(stopper, "the stop to return");
  EXPECT_TRUE(stopped.load());
  emu::exit_process(proc);
  // A call that begins now no longer finds it.
  idx = srcu_read_lock(&registry_srcu);
  EXPECT_EQ(collect_cow_sessions(probe.get(), found, 4), 0);
  srcu_read_unlock(&registry_srcu, idx);
}

} // namespace
