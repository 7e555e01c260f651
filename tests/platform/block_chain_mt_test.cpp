// Proves that a bio split into chained pieces while earlier pieces already
// end on other CPUs completes exactly once, after every piece, with the
// first piece error, and that a disk ending the parent itself without an
// error keeps that error.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <emu/disk.h>
#include <emu/irq.h>
#include <emu/mem.h>
#include <emu/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/mm.h>

#include "tests/support/fixture.h"

namespace {

struct parent_end {
  std::atomic<int> ends{0};
  std::atomic<int> status{-1};
};

void parent_end_io(struct bio *bio) {
  auto *p = (parent_end *)bio->bi_private;
  p->status.store(bio->bi_status);
  p->ends.fetch_add(1);
}

class BioChainMtTest : public PlatformTest, public ::testing::WithParamInterface<int> {};

// Pieces are cut one sector at a time from a 256-sector parent and handed to
// `enders` tasks that end them at once; one piece fails.
TEST_P(BioChainMtTest, ParentEndsOnceWithThePieceError) {
  const int enders = GetParam();
  constexpr int kPieces = 255;
  constexpr int kFailing = 97;
  parent_end result;
  std::vector<struct page *> pages;
  struct bio *parent = bio_kmalloc(GFP_KERNEL, (kPieces + 1) / 8);
  for (int i = 0; i < (kPieces + 1) / 8; i++) {
    pages.push_back(alloc_page(GFP_KERNEL));
    bio_add_page(parent, pages.back(), 4096, 0);
  }
  parent->bi_end_io = parent_end_io;
  parent->bi_private = &result;

  std::vector<std::atomic<struct bio *>> slots(kPieces);
  task_struct *proc = emu::create_process("enders");
  std::vector<emu::task_thread> tasks;
  for (int e = 0; e < enders; e++) {
    tasks.push_back(emu::start_task(proc, [&, e] {
      for (int i = e; i < kPieces; i += enders) {
        struct bio *piece;
        while (!(piece = slots[i].load()))
          std::this_thread::yield();
        if (i == kFailing)
          piece->bi_status = BLK_STS_MEDIUM;
        bio_endio(piece);
      }
    }));
  }
  for (int i = 0; i < kPieces; i++) {
    struct bio *piece = bio_split(parent, 1, GFP_KERNEL, nullptr);
    ASSERT_NE(piece, nullptr);
    bio_chain(piece, parent);
    slots[i].store(piece);
  }
  for (auto &t : tasks)
    t.join();
  EXPECT_EQ(result.ends.load(), 0); // the parent's own ending is still owed
  // The disk ends the parent without an error: the piece's error stays.
  bio_endio(parent);
  EXPECT_EQ(result.ends.load(), 1);
  EXPECT_EQ(result.status.load(), BLK_STS_MEDIUM);
  EXPECT_FALSE(bio_flagged(parent, BIO_CHAIN));
  bio_put(parent);
  for (struct page *p : pages)
    __free_page(p);
}

INSTANTIATE_TEST_SUITE_P(Enders, BioChainMtTest, ::testing::Values(1, 4, 8),
                         [](const auto &info) { return std::to_string(info.param) + "Enders"; });

// A disk that serves the parent last, successfully, from its interrupt
// path leaves the error a piece brought.
TEST(BioChainDiskTest, DiskSuccessKeepsAPieceError) {
  emu::boot();
  {
    emu::disk_config c;
    c.irq_completion = true;
    c.delay_min_us = 0;
    c.delay_max_us = 300;
    emu::test_disk *d = emu::create_disk(c);
    ASSERT_NE(d, nullptr);
    emu::disk_add_fault(d, {.start = 8, .sectors = 8, .ops = emu::op_bit(REQ_OP_READ), .status = BLK_STS_MEDIUM});
    struct page *pg[3];
    struct bio *bio = bio_kmalloc(GFP_KERNEL, 3);
    bio->bi_disk = emu::disk_gendisk(d);
    bio->bi_opf = REQ_OP_READ;
    for (struct page *&p : pg) {
      p = alloc_page(GFP_KERNEL);
      bio_add_page(bio, p, 4096, 0);
    }
    // Pieces at sectors 0-7 and 8-15 (this one fails) end first; the parent,
    // left with 16-23, is served last and succeeds.
    struct bio *first = bio_split(bio, 8, GFP_KERNEL, nullptr);
    bio_chain(first, bio);
    struct bio *second = bio_split(bio, 8, GFP_KERNEL, nullptr);
    bio_chain(second, bio);
    generic_make_request(first);
    generic_make_request(second);
    emu::disk_drain(d);
    EXPECT_EQ(submit_bio_wait(bio), blk_status_to_errno(BLK_STS_MEDIUM));
    bio_put(bio);
    for (struct page *p : pg)
      __free_page(p);
    emu::destroy_disk(d);
  }
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
}

} // namespace
