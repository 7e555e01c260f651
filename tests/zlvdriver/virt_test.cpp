// The snapshot device shows its partition as it was at the start of the
// session: untouched blocks are read from the live device (live writes held
// meanwhile), copied ones from the backing file; bios are cut into one-block
// pieces whose parent completes once with the first error; snapshot writes
// land in the backing file, after the old block when partial; every failure
// ends the bio with an I/O error; and /dev/zlv1 serves a process's copy loop.
#include <gtest/gtest.h>

#include <thread>

#include <emu/mem.h>
#include <linux/vmstat.h>

#include "tests/zlvdriver/clone_support.h"
#include "tests/zlvdriver/tracking_support.h"
#include "tests/zlvdriver/virt_support.h"

using namespace zlvtest;

namespace {

class VirtTest : public VirtFixture, public ::testing::WithParamInterface<disk_kind> {};
// Disks that complete from the interrupt thread, so a read can be in flight.
class VirtInFlightTest : public VirtTest {};

// Partition at 2048, blocks of 4096: a read at snapshot sector 16 goes to
// disk sector 2064 with block 2's reading bit set, and the reader gets the
// live device's data and status.
TEST_P(VirtTest, UntouchedReadIsForwardedToTheLiveDisk) {
  ASSERT_TRUE(setup(GetParam()));
  watch();
  EXPECT_EQ(zread(16, BLK), original(2));
  auto r = reads_seen();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].sector, P1 + 16);
  EXPECT_EQ(r[0].size, BLK);
  EXPECT_EQ(r[0].reading, 1);
  EXPECT_EQ(s->reading(2), 0);
  EXPECT_EQ(s->cowed(2), 0);
  EXPECT_EQ(get_users(s->cs), 1u); // the worker's

  emu::disk_add_fault(disk, {.start = P1 + 16, .sectors = 8, .ops = emu::op_bit(REQ_OP_READ),
                             .status = BLK_STS_MEDIUM});
  int rc = 0;
  zread(16, BLK, &rc);
  EXPECT_EQ(rc, blk_status_to_errno(BLK_STS_MEDIUM));
  EXPECT_EQ(s->reading(2), 0);
  EXPECT_EQ(get_users(s->cs), 1u);
}

// Once a live write has copied block 2, the snapshot's block comes from the
// backing file, not the live disk.
TEST_P(VirtTest, CopiedReadComesFromTheBackingFile) {
  ASSERT_TRUE(setup(GetParam()));
  ASSERT_EQ(bdev_write(live_bdev, 16, stamp(2, 1, BLK)), 0);
  ASSERT_EQ(s->cowed(2), 1);
  watch();
  EXPECT_EQ(zread(16, BLK), original(2));
  EXPECT_TRUE(reads_seen().empty());
  EXPECT_EQ(live(2), stamp(2, 1, BLK));
}

// A read queued to the worker counts its page as a dirty file page until
// the worker takes it (here no worker is attached: teardown's ending of
// queued bios takes it).
TEST_P(VirtTest, QueuedReadCountsItsPagesDirty) {
  ASSERT_TRUE(setup(GetParam(), {.worker = false}));
  spbm_set_bit(s->cs->cowed, 2);
  long dirty = emu::node_page_state(NR_FILE_DIRTY);
  auto rd = zbio(REQ_OP_READ, 16, {BLK});
  generic_make_request(rd->get());
  EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 1);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty + 1);
  EXPECT_EQ(rd->ends(), 0);
  end_queued_bios(s->cs);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty);
  EXPECT_EQ(rd->ends(), 1);
  EXPECT_EQ(rd->status(), BLK_STS_IOERR);
}

// With no worker nothing else ends what waits on the queue: the stop does,
// so that whoever keeps the session until such a bio ends (here a user
// that the queued read's completion gives back, as a split read's chain
// once kept one) lets go, and the stop returns.
TEST_P(VirtTest, StopWithoutAWorkerEndsTheQueuedBiosItWaitsBehind) {
  ASSERT_TRUE(setup(GetParam(), {.worker = false}));
  cow_session *cs = s->cs;
  spbm_set_bit(cs->cowed, 2);
  auto rd = zbio(REQ_OP_READ, 16, {BLK});
  inc_users(cs);
  rd->result.on_end = [cs](struct bio *) { dec_users(cs); };
  generic_make_request(rd->get());
  ASSERT_EQ(atomic_read(&s->queue()->bio_list_count), 1);
  ASSERT_EQ(rd->ends(), 0);

  task_runner admin(emu::create_process("admin"));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    admin.run([&] { stop(s); });
    stopped = true;
  });
  bool returned = wait_until([&] { return stopped.load(); }, "the stop to end the read queued without a worker");
  if (!returned)
    end_queued_bios(cs);   // lets the stop return, so that the test can end
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(rd->ends(), 1);
  EXPECT_EQ(rd->status(), BLK_STS_IOERR);
  EXPECT_EQ(get_users(cs), 0u);
}

// While block 3 is being copied a snapshot read of it keeps coming back; it
// goes to the worker once the copy has landed, and never to the live disk.
TEST_P(VirtTest, ReadWaitsForACopyInFlight) {
  ASSERT_TRUE(setup(GetParam()));
  watch();
  spbm_set_bit(s->cs->copying, 3);
  task_runner reader(emu::create_process("reader"));
  auto rd = zbio(REQ_OP_READ, 24, {BLK});
  std::thread submit([&] { reader.run([&] { generic_make_request(rd->get()); }); });
  msleep(20);
  EXPECT_EQ(rd->ends(), 0);

  // What a copy's completion does: the old block onto the worker queue,
  // then cowed, then copying cleared.
  test_bio copy(REQ_OP_WRITE, 24, {BLK});
  copy.fill(original(3));
  produce(s->cs, copy.get());
  spbm_set_bit(s->cs->cowed, 3);
  spbm_unset_bit(s->cs->copying, 3);
  submit.join();
  ASSERT_TRUE(wait_until([&] { return rd->ends() == 1; }));
  EXPECT_EQ(rd->status(), 0);
  EXPECT_EQ(rd->data(), original(3));
  EXPECT_TRUE(reads_seen().empty());
}

// A second read of a block being read from the live disk is sent only after
// the first has completed on the disk. (Its reading bit is let go as the
// first's completion begins, so the second may reach the disk before the
// first reader's own completion has run: what is waited for is the disk.)
TEST_P(VirtInFlightTest, SecondReadWaitsForTheFirst) {
  ASSERT_TRUE(setup(GetParam(), {}, 50000, 50000));
  std::atomic<int> reads_sent{0};
  std::atomic<long long> read_bytes_when_second_sent{-1};
  auto first = zbio(REQ_OP_READ, 40, {BLK});
  auto second = zbio(REQ_OP_READ, 40, {BLK});
  emu::disk_reset_stats(disk);
  emu::disk_set_observer(disk, [&](struct bio *bio) {
    if (bio_op(bio) == REQ_OP_READ && reads_sent.fetch_add(1) == 1)
      read_bytes_when_second_sent.store((long long)emu::disk_get_stats(disk).read_bytes);
  });
  task_runner a(emu::create_process("a")), b(emu::create_process("b"));
  a.run([&] { generic_make_request(first->get()); });
  EXPECT_EQ(s->reading(5), 1);
  b.run([&] { generic_make_request(second->get()); });
  ASSERT_TRUE(wait_until([&] { return first->ends() == 1 && second->ends() == 1; }));
  EXPECT_EQ(reads_sent.load(), 2);
  EXPECT_EQ(read_bytes_when_second_sent.load(), (long long)BLK) << "the first read had moved its data";
  EXPECT_EQ(first->data(), original(5));
  EXPECT_EQ(second->data(), original(5));
  EXPECT_EQ(s->reading(5), 0);
}

// 16384 bytes at sector 0 with block 1 copied go by runs of one kind: block
// 0 from the live disk, block 1 from the backing file, blocks 2-3 from the
// live disk as one read; the reader's completion runs once, after every
// run, with the first error of any.
TEST_P(VirtTest, LargeReadGoesByRunsOfOneKind) {
  ASSERT_TRUE(setup(GetParam()));
  ASSERT_EQ(bdev_write(live_bdev, 8, stamp(1, 1, BLK)), 0); // block 1 from the backing file
  watch();
  auto rd = zbio(REQ_OP_READ, 0, {BLK, BLK, BLK, BLK});
  std::atomic<int> pieces_done_at_end{-1};
  rd->result.on_end = [&](struct bio *) { pieces_done_at_end.store((int)reads_seen().size()); };
  task_runner t(emu::create_process("reader"));
  t.run([&] { generic_make_request(rd->get()); });
  ASSERT_TRUE(wait_until([&] { return rd->ends() >= 1; }));
  emu::irq_drain();
  EXPECT_EQ(rd->ends(), 1);
  EXPECT_EQ(rd->status(), 0);
  EXPECT_EQ(rd->data(), original(0, 4));
  auto r = reads_seen();
  std::vector<std::pair<sector_t, unsigned>> got;
  for (const seen &x : r)
    got.push_back({x.sector, x.size});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<sector_t, unsigned>>{{P1, BLK}, {P1 + 16, 2 * BLK}}));
  EXPECT_EQ(pieces_done_at_end.load(), 2);

  // A failing block, in the first run (a chained piece) or in the last (the
  // bio itself): its run's error reaches the reader, the other runs land.
  for (u64 bad : {u64(0), u64(3)}) {
    int fault = emu::disk_add_fault(disk, {.start = P1 + bad * 8, .sectors = 8, .ops = emu::op_bit(REQ_OP_READ),
                                           .status = BLK_STS_MEDIUM});
    int rc = 0;
    auto data = zread(0, 4 * BLK, &rc);
    EXPECT_EQ(rc, blk_status_to_errno(BLK_STS_MEDIUM)) << "failing block " << bad;
    for (u64 b = 0; b < 4; b++) {
      bool same_run = b == bad || (b >= 2 && bad >= 2);
      if (!same_run) {
        EXPECT_EQ(slice(data, b * BLK, BLK), original(b)) << b;
      }
      EXPECT_EQ(s->reading(b), 0) << b;
    }
    emu::disk_remove_fault(disk, fault);
  }
  EXPECT_EQ(get_users(s->cs), 1u);
}

// With no worker, a copied block's piece of a read waits on the queue until
// the session ends it. The untouched run after it is read from the live
// disk meanwhile, and lets go of its reading bits as soon as the live disk
// is done, not when the whole read ends: a live write of it goes on, and
// the reader still gets the old contents. The run is the rest of the bio
// itself, cut from a longer read or left as one block.
TEST_P(VirtTest, LiveRunLetsGoWhileACopiedRunWaitsOnTheQueue) {
  ASSERT_TRUE(setup(GetParam(), {.worker = false}));
  struct read_case {
    u64 copied, blocks;
  };
  for (read_case c : {read_case{2, 2}, read_case{5, 3}}) {
    SCOPED_TRACE("blocks " + std::to_string(c.copied) + " + " + std::to_string(c.blocks - 1));
    ASSERT_EQ(bdev_write(live_bdev, c.copied * 8, stamp(c.copied, 1, BLK)), 0);
    ASSERT_EQ(s->cowed(c.copied), 1);
    emu::disk_drain(disk);
    emu::irq_drain();
    int queued = atomic_read(&s->queue()->bio_list_count);
    bios.clear();
    watch();
    auto rd = zbio(REQ_OP_READ, c.copied * 8, std::vector<unsigned>(c.blocks, BLK));
    task_runner reader(emu::create_process("reader"));
    reader.run([&] { generic_make_request(rd->get()); });
    ASSERT_TRUE(wait_until([&] { return reads_seen().size() == 1; }, "the untouched run to reach the live disk"));
    emu::disk_drain(disk);
    emu::irq_drain();
    EXPECT_EQ(reads_seen()[0].sector, P1 + (c.copied + 1) * 8);
    EXPECT_EQ(reads_seen()[0].size, (c.blocks - 1) * BLK);
    EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), queued + 1) << "the copied run waits for a worker";
    for (u64 b = c.copied + 1; b < c.copied + c.blocks; b++)
      ASSERT_EQ(s->reading(b), 0) << "block " << b << " still holds live writes back";
    EXPECT_EQ(rd->ends(), 0);

    u64 last = c.copied + c.blocks - 1;
    ASSERT_EQ(bdev_write(live_bdev, last * 8, stamp(last, 1, BLK)), 0);
    EXPECT_EQ(live(last), stamp(last, 1, BLK));
    EXPECT_EQ(s->cowed(last), 1);
    EXPECT_EQ(slice(rd->data(), BLK, (c.blocks - 1) * BLK), original(c.copied + 1, c.blocks - 1));

    // The stop's ending of what is queued ends the reader, once.
    end_queued_bios(s->cs);
    ASSERT_TRUE(wait_until([&] { return rd->ends() == 1; }, "the read to end with its queued piece"));
    EXPECT_EQ(rd->ends(), 1);
    EXPECT_EQ(rd->status(), BLK_STS_IOERR);
    EXPECT_EQ(get_users(s->cs), 0u);
    emu::disk_set_observer(disk, nullptr);
  }
}

// The clone that serves such a run cannot be had: its reading bits go back,
// the session stays valid, and the reader ends once, with an error, when
// its queued piece does.
TEST_P(VirtTest, LiveRunOfAChainedReadWithoutAClone) {
  ASSERT_TRUE(setup(GetParam(), {.worker = false}));
  ASSERT_EQ(bdev_write(live_bdev, 16, stamp(2, 1, BLK)), 0);
  emu::disk_drain(disk);
  emu::irq_drain();
  watch();
  auto rd = zbio(REQ_OP_READ, 16, {BLK, BLK});
  emu::fail_nth_alloc(2, emu::mem_kind::kmalloc);  // the cut of block 2, then the clone
  generic_make_request(rd->get());
  EXPECT_FALSE(emu::alloc_fault_armed());
  emu::clear_alloc_faults();
  EXPECT_TRUE(emu::log_find(3, err("VIRT_REQUEST_READ: Failed to clone bio."))) << emu::log_dump();
  EXPECT_TRUE(reads_seen().empty());
  EXPECT_EQ(s->reading(3), 0);
  EXPECT_EQ(s->error(), "");
  EXPECT_EQ(rd->ends(), 0);
  end_queued_bios(s->cs);
  EXPECT_EQ(rd->ends(), 1);
  EXPECT_EQ(rd->status(), BLK_STS_IOERR);
  EXPECT_EQ(get_users(s->cs), 0u);
  ASSERT_EQ(bdev_write(live_bdev, 24, stamp(3, 1, BLK)), 0);
  EXPECT_EQ(s->cowed(3), 1);
}

// Runs across every kind of boundary, unaligned at both ends: each read
// equals the point-in-time image, every reading bit is released, and an
// untouched stretch reaches the live disk as one read.
struct run_case {
  const char *name;
  std::vector<u64> copied;  // blocks copied before the read
  sector_t sector;          // first sector read
  unsigned bytes;
  std::vector<std::pair<sector_t, unsigned>> live;  // reads the live disk sees (partition sectors)
};
void PrintTo(const run_case &c, std::ostream *os) { *os << c.name; }

class VirtRunTest : public VirtFixture, public ::testing::WithParamInterface<run_case> {};

TEST_P(VirtRunTest, ReadByRunsEqualsThePointInTimeImage) {
  const run_case &c = GetParam();
  ASSERT_TRUE(setup(kDiskKinds[1]));
  for (u64 b : c.copied)
    ASSERT_EQ(bdev_write(live_bdev, b * 8, stamp(b, 1, BLK)), 0);
  watch();
  EXPECT_EQ(zread(c.sector, c.bytes), slice(original(0, 16), c.sector * 512, c.bytes));
  std::vector<std::pair<sector_t, unsigned>> got;
  for (const seen &x : reads_seen())
    got.push_back({x.sector - P1, x.size});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, c.live);
  for (u64 b = 0; b < 16; b++)
    EXPECT_EQ(s->reading(b), 0) << b;
  EXPECT_EQ(get_users(s->cs), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, VirtRunTest,
    ::testing::Values(
        run_case{"AllUntouched", {}, 0, 8 * BLK, {{0, 8 * BLK}}},
        run_case{"AllCopied", {0, 1, 2, 3}, 0, 4 * BLK, {}},
        run_case{"Mixed", {2, 3, 6}, 0, 8 * BLK, {{0, 2 * BLK}, {32, 2 * BLK}, {56, BLK}}},
        run_case{"UnalignedBothEnds", {4}, 3, 6 * BLK, {{3, 2560}, {8, 3 * BLK}, {40, BLK}, {48, 1536}}},
        run_case{"CopiedThenUntouchedTail", {0, 1}, 0, 4 * BLK + 1024, {{16, 2 * BLK}, {32, 1024}}}),
    [](const ::testing::TestParamInfo<run_case> &i) { return std::string(i.param.name); });

// A block's worth at sector 6 is cut at the block boundary: sectors 6-7 and
// 8-13.
TEST_P(VirtTest, StraddlingReadIsCutAtTheBoundary) {
  ASSERT_TRUE(setup(GetParam()));
  watch();
  EXPECT_EQ(zread(6, BLK), slice(original(0, 2), 6 * 512, BLK));
  auto r = reads_seen();
  ASSERT_EQ(r.size(), 2u);
  std::vector<std::pair<sector_t, unsigned>> got;
  for (const seen &x : r)
    got.push_back({x.sector, x.size});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<sector_t, unsigned>>{{P1 + 6, 1024}, {P1 + 8, 3072}}));
}

// A whole-block write replaces the block: no copy, cowed set, copying clear,
// one change record of the snapshot device.
TEST_P(VirtTest, WholeBlockWriteIsQueuedWithoutACopy) {
  ASSERT_TRUE(setup(GetParam(), {.tracking = true}));
  watch();
  ASSERT_EQ(zwrite(24, stamp(3, 7, BLK)), 0);
  EXPECT_TRUE(seen_bios().empty());
  EXPECT_EQ(s->cowed(3), 1);
  EXPECT_EQ(s->copying(3), 0);
  EXPECT_EQ(zread(24, BLK), stamp(3, 7, BLK));
  EXPECT_EQ(live(3), original(3));

  handle_ioctlUnblockChangeRecords(nullptr);
  fetch_v2 f = fetch_records_v2(4);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].major, 121u);
  EXPECT_EQ(f.recs[0].minor, 1u);
  EXPECT_EQ(f.recs[0].start_sector, 24u);
  EXPECT_EQ(f.recs[0].num_sectors, 8u);
}

// 512 bytes into block 5: the old block is read from the live disk first and
// the write is laid over it in the backing file.
TEST_P(VirtTest, PartialWriteCopiesTheBlockFirst) {
  ASSERT_TRUE(setup(GetParam()));
  watch();
  auto part = stamp(99, 3, 512);
  ASSERT_EQ(zwrite(41, part), 0);
  auto r = reads_seen();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].sector, P1 + 40);
  EXPECT_EQ(r[0].size, BLK);
  EXPECT_EQ(s->cowed(5), 1);
  EXPECT_EQ(s->copying(5), 0);
  auto want = original(5);
  std::copy(part.begin(), part.end(), want.begin() + 512);
  EXPECT_EQ(zread(40, BLK), want);
  EXPECT_EQ(live(5), original(5));
}

// A snapshot write to a block a live write is copying waits for the copy,
// and is recorded on every pass.
TEST_P(VirtTest, WriteWaitsForALiveCopy) {
  ASSERT_TRUE(setup(GetParam(), {.tracking = true}));
  spbm_set_bit(s->cs->copying, 6);
  task_runner writer(emu::create_process("writer"));
  auto wr = zbio(REQ_OP_WRITE, 48, {BLK});
  wr->fill(stamp(6, 5, BLK));
  std::thread submit([&] { writer.run([&] { generic_make_request(wr->get()); }); });
  ASSERT_TRUE(wait_until([&] { return atomic_read(&record_list_lenght) >= 3; }));
  EXPECT_EQ(wr->ends(), 0);

  test_bio copy(REQ_OP_WRITE, 48, {BLK});
  copy.fill(original(6));
  produce(s->cs, copy.get());
  spbm_set_bit(s->cs->cowed, 6);
  spbm_unset_bit(s->cs->copying, 6);
  submit.join();
  ASSERT_TRUE(wait_until([&] { return wr->ends() == 1; }));
  EXPECT_EQ(wr->status(), 0);
  EXPECT_EQ(zread(48, BLK), stamp(6, 5, BLK));
  EXPECT_GE(atomic_read(&record_list_lenght), 4);
}

// A cache flush at sector 0 is a partial write of block 0: the block is
// copied first and the flush follows it to the worker.
TEST_P(VirtTest, FlushCopiesBlockZeroFirst) {
  ASSERT_TRUE(setup(GetParam()));
  blk_queue_write_cache(zdisk->queue, true, false); // let flushes through to the device
  watch();
  std::vector<unsigned char> none;
  ASSERT_EQ(zio(REQ_OP_WRITE | REQ_PREFLUSH, 0, none), 0);
  auto r = reads_seen();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].sector, P1);
  EXPECT_EQ(s->cowed(0), 1);
  EXPECT_EQ(s->copying(0), 0);
  EXPECT_EQ(zread(0, BLK), original(0));
}

TEST_P(VirtTest, FailedSessionEndsEveryBioQuietly) {
  ASSERT_TRUE(setup(GetParam()));
  invalidate_session(s->cs, "FILE IO ERROR");
  uint64_t mark = emu::log_mark();
  int rc = 0;
  zread(0, 4 * BLK, &rc);
  EXPECT_EQ(rc, -EIO);
  EXPECT_EQ(zwrite(8, stamp(1, 1, BLK)), -EIO);
  EXPECT_EQ(zwrite(9, stamp(1, 1, 512)), -EIO);
  EXPECT_TRUE(emu::log_texts_since(mark).empty()) << emu::log_dump();
  EXPECT_EQ(s->cowed(1), 0);
  EXPECT_EQ(s->copying(1), 0);
}

// Shielding a forwarded read (block 4): a snapshot write of the block waits
// until the read is back, so a live write that follows it cannot reach the
// medium before the read has taken the old contents.
TEST_P(VirtInFlightTest, SnapshotWriteWaitsForAReadOnTheLiveDisk) {
  ASSERT_TRUE(setup(GetParam(), {}, 100000, 100000));
  task_runner reader(emu::create_process("reader")), writer(emu::create_process("writer")),
      app(emu::create_process("app"));
  auto rd = zbio(REQ_OP_READ, 32, {BLK});
  reader.run([&] { generic_make_request(rd->get()); });
  ASSERT_EQ(s->reading(4), 1);

  auto wr = zbio(REQ_OP_WRITE, 32, {BLK});
  wr->fill(stamp(4, 9, BLK));
  std::thread w([&] { writer.run([&] { generic_make_request(wr->get()); }); });
  // From now on the live disk completes at once: a live write that got
  // through would land before the read in flight completes.
  emu::disk_set_completion(disk, false);
  std::thread l([&] { app.run([&] { EXPECT_EQ(bdev_write(live_bdev, 32, stamp(4, 1, BLK)), 0); }); });

  ASSERT_TRUE(wait_until([&] { return rd->ends() == 1; }));
  w.join();
  l.join();
  ASSERT_TRUE(wait_until([&] { return wr->ends() == 1; }));
  EXPECT_EQ(rd->status(), 0);
  EXPECT_EQ(rd->data(), original(4));
  EXPECT_EQ(wr->status(), 0);
  EXPECT_EQ(zread(32, BLK), stamp(4, 9, BLK));
  EXPECT_EQ(live(4), stamp(4, 1, BLK));
}

// Only reads and data writes are served: every other operation ends with an
// I/O error and touches no bit; the block layer already refuses them for a
// queue that advertises none.
TEST_P(VirtTest, OtherOperationsAreRefused) {
  ASSERT_TRUE(setup(GetParam()));
  watch();
  for (unsigned op : {REQ_OP_DISCARD, REQ_OP_SECURE_ERASE, REQ_OP_WRITE_SAME, REQ_OP_WRITE_ZEROES}) {
    auto b = zbio(op, 8, {BLK});
    generic_make_request(b->get());
    EXPECT_EQ(b->ends(), 1) << op;
    EXPECT_EQ(b->status(), BLK_STS_NOTSUPP) << op;
  }
  for (unsigned op : {REQ_OP_FLUSH, REQ_OP_DISCARD, REQ_OP_SECURE_ERASE, REQ_OP_ZONE_RESET, REQ_OP_WRITE_SAME,
                      REQ_OP_WRITE_ZEROES}) {
    auto b = zbio(op, 8, {BLK});
    emu::log_clear();
    EXPECT_EQ(virt_request(zdisk->queue, b->get()), BLK_QC_T_NONE);
    EXPECT_EQ(b->ends(), 1) << op;
    EXPECT_EQ(b->status(), BLK_STS_IOERR) << op;
    char line[64];
    snprintf(line, sizeof(line), "unsupported operation %u on zlv1", op);
    EXPECT_TRUE(emu::log_find(3, err(line))) << emu::log_dump();
  }
  EXPECT_EQ(s->cowed(1), 0);
  EXPECT_EQ(s->copying(1), 0);
  EXPECT_EQ(atomic_read(&s->queue()->bio_list_count), 0);
  EXPECT_TRUE(seen_bios().empty());
  EXPECT_EQ(s->error(), "");
}

INSTANTIATE_TEST_SUITE_P(Disks, VirtTest, ::testing::ValuesIn(kDiskKinds),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Disks, VirtInFlightTest, ::testing::Values(kDiskKinds[1], kDiskKinds[3]),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- failures ---- */

class VirtFailTest : public VirtFixture {
protected:
  void SetUp() override {
    VirtFixture::SetUp();
    ASSERT_TRUE(setup(kDiskKinds[1]));
  }
  // One bio through the snapshot device, with the n-th allocation of kind
  // failing; its status.
  int fail_io(unsigned op, sector_t sector, std::vector<unsigned> segs, unsigned long n, emu::mem_kind kind) {
    auto b = zbio(op, sector, segs);
    emu::fail_nth_alloc(n, kind);
    generic_make_request(b->get());
    EXPECT_TRUE(wait_until([&] { return b->ends() == 1; }));
    emu::clear_alloc_faults();
    emu::irq_drain();
    return b->status();
  }
};

TEST_F(VirtFailTest, NoRecordNoBdevNoLiveDisk) {
  gendisk *stranger = alloc_disk(1);
  stranger->first_minor = 9;
  auto b = zbio(REQ_OP_READ, 0, {BLK});
  b->get()->bi_disk = stranger;
  virt_request(zdisk->queue, b->get());
  EXPECT_EQ(b->status(), BLK_STS_IOERR);
  EXPECT_TRUE(emu::log_find(3, err("IO on virtual device without clone!")));
  put_disk(stranger);

  blkdev_replica *r = get_blkdev_replica(1);
  block_device *keep = r->bdev;
  r->bdev = nullptr;
  auto c = zbio(REQ_OP_READ, 0, {BLK});
  virt_request(zdisk->queue, c->get());
  EXPECT_EQ(c->status(), BLK_STS_IOERR);
  EXPECT_TRUE(emu::log_find(3, err("clone with no bdev!")));

  block_device closed{};
  r->bdev = &closed;
  auto d = zbio(REQ_OP_READ, 0, {BLK});
  virt_request(zdisk->queue, d->get());
  EXPECT_EQ(d->status(), BLK_STS_IOERR);
  EXPECT_TRUE(emu::log_find(3, err("could not get target queue for read.")));
  r->bdev = keep;
  EXPECT_EQ(s->error(), "");
}

// A read that must be cut (block 1 copied, so block 0 is a run of its own)
// and whose first cut fails: the run's claim is let go.
TEST_F(VirtFailTest, FirstSplitFails) {
  ASSERT_EQ(bdev_write(live_bdev, 8, stamp(1, 1, BLK)), 0);
  EXPECT_EQ(fail_io(REQ_OP_READ, 0, {BLK, BLK, BLK, BLK}, 1, emu::mem_kind::kmalloc), BLK_STS_IOERR);
  EXPECT_EQ(s->error(), "VIRT FILE SPLIT");
  EXPECT_EQ(s->reading(0), 0);
}

// A snapshot write is cut into blocks; the second cut fails: the piece
// already cut still ends (with the failed session's error), and the
// writer's completion runs once, after it.
TEST_F(VirtFailTest, LaterSplitFails) {
  watch();
  auto b = zbio(REQ_OP_WRITE, 0, {BLK, BLK, BLK, BLK});
  emu::fail_nth_alloc(2, emu::mem_kind::kmalloc);
  generic_make_request(b->get());
  emu::clear_alloc_faults();
  EXPECT_TRUE(wait_until([&] { return b->ends() == 1; }));
  emu::irq_drain();
  EXPECT_EQ(b->ends(), 1);
  EXPECT_EQ(b->status(), BLK_STS_IOERR);
  EXPECT_EQ(s->error(), "VIRT FILE SPLIT");
  EXPECT_TRUE(reads_seen().empty());
  EXPECT_EQ(s->copying(1), 0);
  EXPECT_LE(get_users(s->cs), 1u); // the worker's, unless it saw the failure and left
}

// A read whose second cut fails (blocks 0 and 2 copied: runs 0 | 1 | 2 |
// 3): the first run has already gone to the worker and still ends, the
// claim of the run being cut is let go.
TEST_F(VirtFailTest, LaterReadSplitFails) {
  ASSERT_EQ(bdev_write(live_bdev, 0, stamp(0, 1, BLK)), 0);
  ASSERT_EQ(bdev_write(live_bdev, 16, stamp(2, 1, BLK)), 0);
  watch();
  auto b = zbio(REQ_OP_READ, 0, {BLK, BLK, BLK, BLK});
  emu::fail_nth_alloc(2, emu::mem_kind::kmalloc);  // split 0 | 1-3, then split 1 | 2-3
  generic_make_request(b->get());
  EXPECT_TRUE(wait_until([&] { return b->ends() == 1; }));
  emu::clear_alloc_faults();
  emu::irq_drain();
  EXPECT_EQ(b->status(), BLK_STS_IOERR);
  EXPECT_EQ(s->error(), "VIRT FILE SPLIT");
  for (u64 blk = 0; blk < 4; blk++)
    EXPECT_EQ(s->reading(blk), 0) << blk;
  EXPECT_TRUE(reads_seen().empty()) << "nothing reached the live disk";
  EXPECT_LE(get_users(s->cs), 1u);
}

TEST_F(VirtFailTest, NoForwardInfo) {
  EXPECT_EQ(fail_io(REQ_OP_READ, 16, {BLK}, 1, emu::mem_kind::kmalloc), BLK_STS_IOERR);
  EXPECT_TRUE(emu::log_find(3, err("VIRT_REQUEST_READ: Failed to allocate fi."))) << emu::log_dump();
  EXPECT_EQ(s->reading(2), 0);
  EXPECT_EQ(s->error(), "");
  EXPECT_EQ(get_users(s->cs), 1u);
  EXPECT_EQ(zread(16, BLK), original(2)); // nothing left behind
}

struct bit_case {
  const char *name;
  unsigned op;
  sector_t sector;
  unsigned size;
  unsigned long nth_page; // the bitmap page allocation that fails
  const char *message;
  const char *error;
};

class VirtBitFailTest : public VirtFailTest, public ::testing::WithParamInterface<bit_case> {};

// A bitmap page that cannot be had fails the session with the path's text.
TEST_P(VirtBitFailTest, FailsTheSession) {
  const bit_case &c = GetParam();
  int status = fail_io(c.op, c.sector, {c.size}, c.nth_page, emu::mem_kind::page);
  EXPECT_TRUE(emu::log_find(3, err(c.message))) << emu::log_dump();
  EXPECT_EQ(s->error(), c.error);
  u64 blk = c.sector / 8;
  EXPECT_EQ(s->reading(blk), 0);
  if (std::string(c.error) == "VIRT SUBMIT COPY BIT") {
    // Already queued: the worker ended it (fail_io waited for that).
    (void)status;
    EXPECT_EQ(s->copying(blk), 0);
  } else {
    EXPECT_EQ(status, BLK_STS_IOERR);
    EXPECT_EQ(s->cowed(blk), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bits, VirtBitFailTest,
    ::testing::Values(bit_case{"Reading", REQ_OP_READ, 16, BLK, 1, "Read failed to set reading bit 2", "VIRT READ BIT"},
                      bit_case{"WholeWriteCopying", REQ_OP_WRITE, 24, BLK, 1, "Write failed to set copying bit 3",
                               "VIRT FWC COPY BIT"},
                      bit_case{"PartialWriteCopying", REQ_OP_WRITE, 25, 512, 1, "Write failed to set copying bit 3",
                               "VIRT COPYING BIT"},
                      bit_case{"WholeWriteCowed", REQ_OP_WRITE, 24, BLK, 2, "Failed to set cowed bit on endIO!",
                               "VIRT SUBMIT COPY BIT"}),
    [](const ::testing::TestParamInfo<bit_case> &i) { return std::string(i.param.name); });

// The copy of a partial write cannot be started: the write fails, the claim
// stays with the failed session.
TEST_F(VirtFailTest, CopyCannotStart) {
  // The copy's allocations come after the claim; fail them in turn, each on
  // a fresh block, until one fails the write.
  u64 blk = 3;
  int status = 0;
  for (unsigned long n = 1; n < 8 && s->error().empty(); n++) {
    blk = 2 + n;
    status = fail_io(REQ_OP_WRITE, blk * 8 + 1, {512}, n, emu::mem_kind::kmalloc);
  }
  EXPECT_EQ(status, BLK_STS_IOERR);
  EXPECT_TRUE(emu::log_find(3, err("COPY_BIO: Failed to allocate cbi."))) << emu::log_dump();
  char line[64];
  snprintf(line, sizeof(line), "Write failed to copy block %llu", (unsigned long long)blk);
  EXPECT_TRUE(emu::log_find(3, err(line))) << emu::log_dump();
  EXPECT_EQ(s->error(), "VIRT WRITE COW");
  EXPECT_EQ(s->copying(blk), 1);
  EXPECT_EQ(s->cowed(blk), 0);
  EXPECT_LE(get_users(s->cs), 1u); // the worker's, unless it saw the failure and left
}

// Live I/O while every GFP_NOIO allocation fails. The request path's
// lookup allocates nothing, so reads, flushes and writes of copied blocks
// go on and leave the session as it was. A data write of an uncopied block
// cannot have its copy (no record for the read): the session fails, the write
// lands, and the snapshot device refuses the block instead of showing the
// new data.
struct node_case {
  const char *name;
  unsigned op;
  size_t len;   // bytes at block 5
  bool precopy; // block 5 copied before the node fails
  bool fails;
};

class VirtLiveNoIoTest : public VirtFixture, public ::testing::WithParamInterface<node_case> {};

TEST_P(VirtLiveNoIoTest, FailsTheSessionOnlyForAWriteThatNeedsACopy) {
  const node_case &c = GetParam();
  ASSERT_TRUE(setup(kDiskKinds[1]));
  if (c.precopy) {
    ASSERT_EQ(bdev_write(live_bdev, 5 * 8, stamp(5, 2, BLK)), 0);
    ASSERT_EQ(s->cowed(5), 1);
  }
  watch();
  // A bio of the whole disk inside the partition: a flush of no data that
  // came through the partition would carry sector 0.
  std::vector<unsigned> segs;
  if (c.len)
    segs.push_back((unsigned)c.len);
  test_bio b(c.op, P1 + 5 * 8, segs);
  std::vector<unsigned char> data = stamp(5, 1, BLK);
  data.resize(c.len);
  if (c.len)
    b.fill(op_is_write(c.op) ? data : std::vector<unsigned char>(c.len, 0xEE));
  b.get()->bi_disk = emu::disk_gendisk(disk);

  // Every GFP_NOIO allocation fails (the bio pool still gives its bio).
  emu::fail_allocs_with_gfp(__GFP_DIRECT_RECLAIM, __GFP_IO);
  generic_make_request(b.get());
  emu::clear_alloc_faults();
  ASSERT_TRUE(wait_until([&] { return b.ends() == 1; }, "the live bio to end"));
  emu::irq_drain();
  EXPECT_EQ(b.status(), 0);
  EXPECT_EQ(emu::log_count(err("Could not allocate session node!")), 0u) << emu::log_dump();
  EXPECT_EQ(emu::log_count(err("COPY_BIO: Failed to allocate cbi.")), c.fails ? 1u : 0u) << emu::log_dump();
  // A claim whose copy did not start stays with the failed session.
  EXPECT_EQ(s->copying(5), c.fails ? 1 : 0);
  EXPECT_EQ(s->cowed(5), c.precopy ? 1 : 0);
  // The worker's; a worker that saw the session fail may already have left.
  if (c.fails)
    EXPECT_LE(get_users(s->cs), 1u);
  else
    EXPECT_EQ(get_users(s->cs), 1u);
  // No copy was read for the bio: it went straight on.
  auto seen = seen_bios();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, c.op & REQ_OP_MASK);

  std::vector<unsigned char> now = live(5);
  if (c.fails) {
    EXPECT_EQ(s->error(), "COW_REQ COWED SET BIT");
    EXPECT_EQ(slice(now, 0, c.len), data); // the live write landed
    int zrc = 0;
    zread(5 * 8, BLK, &zrc);
    EXPECT_EQ(zrc, -EIO);
  } else {
    EXPECT_EQ(s->error(), "");
    if (op_is_write(c.op))
      EXPECT_EQ(slice(now, 0, c.len), data);
    else
      EXPECT_EQ(b.data(), original(5));
    EXPECT_EQ(zread(5 * 8, BLK), original(5));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ops, VirtLiveNoIoTest,
    ::testing::Values(node_case{"DataWrite", REQ_OP_WRITE, BLK, false, true},
                      node_case{"PartialWrite", REQ_OP_WRITE, 512, false, true},
                      node_case{"WriteOfACopiedBlock", REQ_OP_WRITE, BLK, true, false},
                      node_case{"Read", REQ_OP_READ, BLK, false, false},
                      node_case{"Flush", REQ_OP_WRITE | REQ_PREFLUSH, 0, false, false}),
    [](const ::testing::TestParamInfo<node_case> &i) { return std::string(i.param.name); });

/* ---- the device node ---- */

class VirtNodeTest : public VirtFixture, public ::testing::WithParamInterface<disk_kind> {};

// A process reads the whole snapshot device through /dev/zlv1 in 64 KiB
// steps while the live partition is rewritten, then writes to it; the
// snapshot shows the start of the session plus its own writes, the live
// disk its own writes.
TEST_P(VirtNodeTest, CopyLoopThroughTheNode) {
  ASSERT_TRUE(setup(GetParam()));
  for (u64 b = 0; b < PBLOCKS; b += 7)
    ASSERT_EQ(bdev_write(live_bdev, b * 8, stamp(b, 1, BLK)), 0);

  task_runner agent(emu::create_process("wyr-copy"));
  long fd = agent.open("/dev/zlv1", O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> image(PBLOCKS * BLK);
  agent.run([&] {
    for (size_t at = 0; at < image.size(); at += 65536)
      ASSERT_EQ(sys_read((unsigned)fd, (char *)image.data() + at, 65536), 65536);
    EXPECT_EQ(sys_read((unsigned)fd, (char *)image.data(), 4096), 0);
  });
  EXPECT_EQ(image, original(0, PBLOCKS));

  auto mine = stamp(500, 2, 6000);
  agent.run([&] { EXPECT_EQ(sys_pwrite((unsigned)fd, (const char *)mine.data(), mine.size(), 7 * BLK + 100), 6000); });
  std::vector<unsigned char> back(3 * BLK);
  agent.run([&] { EXPECT_EQ(sys_pread((unsigned)fd, (char *)back.data(), back.size(), 7 * BLK), (ssize_t)back.size()); });
  auto want = original(7, 3);
  std::copy(mine.begin(), mine.end(), want.begin() + 100);
  EXPECT_EQ(back, want);
  EXPECT_EQ(live(7), stamp(7, 1, BLK));
  EXPECT_EQ(live(8), original(8));
  EXPECT_EQ(agent.close(fd), 0);
  EXPECT_EQ(s->error(), "");
}

INSTANTIATE_TEST_SUITE_P(Disks, VirtNodeTest, ::testing::ValuesIn(kDiskKinds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
