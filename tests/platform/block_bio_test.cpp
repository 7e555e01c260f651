// Proves that bios keep the 4.18 contracts: allocation from fs_bio_set and
// kmalloc, reference counting, reset, chained completion with the first
// error reaching the parent, splitting that shares the segment table and
// advances the parent, segment merging and iteration, and status/errno
// mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <linux/bio.h>
#include <linux/mm.h>

#include "tests/support/fixture.h"

namespace {

// Checks bios by building small ones by hand, then ending, splitting, advancing or resetting them
// and reading their fields back. Completion is seen through record_end, which reaches an end_log
// by way of bi_private. Frees are seen as differences in emu::mem_outstanding, so a test takes
// that count after its allocations and before the step it checks. The split test turns a bio into
// segments and then into bytes to compare contents. The fixture owns the pages handed out by
// page(), since bios merely point at them, and frees them in TearDown after the test has put its
// bios.
class BioTest : public PlatformTest {
 protected:
  void SetUp() override {
    // This style re-runs the test binary for a death assertion instead of just forking, so the
    // child does not inherit a process in which other threads have vanished. googletest restores
    // its flags after a test, hence the setting in SetUp.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlatformTest::SetUp();
  }
  void TearDown() override {
    // Comes first so that a fault left armed by a test that stopped early cannot hit an allocation
    // made during teardown.
    emu::clear_alloc_faults();
    for (struct page *p : pages_) __free_page(p);
    PlatformTest::TearDown();
  }
  struct page *page() {
    struct page *p = alloc_page(GFP_KERNEL);
    pages_.push_back(p);
    return p;
  }
  std::vector<struct page *> pages_;
};

struct end_log {
  int calls = 0;
  blk_status_t status = 0;
};

// Does not put the bio, so the test keeps its reference and can still read the bio afterwards. The
// log lives on the test's stack and must outlast the completion.
void record_end(struct bio *bio) {
  auto *log = (end_log *)bio->bi_private;
  log->calls++;
  log->status = bio->bi_status;
}

TEST_F(BioTest, AllocatesZeroedBiosWithOneRemainingAndOneReference) {
  struct bio *bio = bio_alloc(GFP_NOIO, 4);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(bio->bi_pool, &fs_bio_set);
  EXPECT_EQ(bio->bi_max_vecs, 4);
  EXPECT_EQ(bio->bi_vcnt, 0);
  EXPECT_EQ(bio->bi_iter.bi_size, 0u);
  EXPECT_EQ(bio->bi_flags, 0);
  // The one remaining count stands for the bio's own bio_endio; chaining a child adds one to it.
  // It is separate from __bi_cnt, which counts references and decides when the memory goes.
  EXPECT_EQ(atomic_read(&bio->__bi_remaining), 1);
  EXPECT_EQ(atomic_read(&bio->__bi_cnt), 1);
  EXPECT_EQ(bio->bi_end_io, nullptr);
  bio_put(bio);

  struct bio *plain = bio_kmalloc(GFP_KERNEL, 1024);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->bi_pool, nullptr);
  bio_put(plain);
}

TEST_F(BioTest, RefusesMoreVecsThanEachAllocatorHolds) {
  EXPECT_EQ(bio_alloc(GFP_KERNEL, BIO_MAX_PAGES + 1), nullptr);
  EXPECT_EQ(bio_kmalloc(GFP_KERNEL, BIO_KMALLOC_MAX_VECS + 1), nullptr);
}

TEST_F(BioTest, SleepingBiosetAllocationSurvivesAllocatorFailure) {
  emu::fail_nth_alloc(1);
  struct bio *bio = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(bio, nullptr) << "a mempool allocation that may sleep must not fail";
  // Shows that bio_alloc really ran into the fault. Without this check the non-null result could
  // mean that the fault was still waiting for a later allocation.
  EXPECT_FALSE(emu::alloc_fault_armed());
  bio_put(bio);

  emu::fail_nth_alloc(1);
  EXPECT_EQ(bio_kmalloc(GFP_NOIO, 1), nullptr) << "without a bio_set the allocation fails";
}

TEST_F(BioTest, AtomicBiosetAllocationFailsOnceTheReserveIsGone) {
  // Fails the allocator for atomic requests, so the bios below can come from nowhere but the
  // reserve of fs_bio_set, and BIO_POOL_SIZE of them use it up.
  emu::fail_allocs_with_gfp(__GFP_ATOMIC);
  std::vector<struct bio *> reserve;
  for (int i = 0; i < BIO_POOL_SIZE; i++) {
    reserve.push_back(bio_alloc(GFP_ATOMIC, 1));
    ASSERT_NE(reserve.back(), nullptr);
  }
  EXPECT_EQ(bio_alloc(GFP_ATOMIC, 1), nullptr);
  bio_put(reserve.back());  // back to the reserve
  reserve.pop_back();
  struct bio *again = bio_alloc(GFP_ATOMIC, 1);
  EXPECT_NE(again, nullptr);
  reserve.push_back(again);
  emu::clear_alloc_faults();
  for (struct bio *b : reserve) bio_put(b);
}

TEST_F(BioTest, TestFaultFailsOneBiosetAllocation) {
  // The request may sleep, so the mempool itself would not fail it; this fault makes bio_alloc
  // return null anyway. The third allocation shows that it fires once.
  emu::fail_nth_bioset_alloc(2);
  struct bio *first = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(bio_alloc(GFP_NOIO, 1), nullptr);
  struct bio *third = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(third, nullptr);
  bio_put(first);
  bio_put(third);
}

TEST_F(BioTest, ExtraReferencesDelayTheFree) {
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  // A bio without vecs is one allocation, so its free lowers this count by exactly one.
  size_t with_bio = emu::mem_outstanding();
  bio_get(bio);
  // Without this flag bio_put frees at once and ignores the count; bio_get sets it, so the first
  // put below merely goes from 2 to 1.
  EXPECT_TRUE(bio_flagged(bio, BIO_REFFED));
  EXPECT_EQ(atomic_read(&bio->__bi_cnt), 2);
  bio_put(bio);
  EXPECT_EQ(emu::mem_outstanding(), with_bio);
  bio_put(bio);
  EXPECT_EQ(emu::mem_outstanding(), with_bio - 1);
}

TEST_F(BioTest, ChainedParentEndsOnceAfterAllChildrenWithTheFirstError) {
  end_log log;
  struct bio *parent = bio_kmalloc(GFP_KERNEL, 0);
  parent->bi_end_io = record_end;
  parent->bi_private = &log;
  struct bio *a = bio_kmalloc(GFP_KERNEL, 0);
  struct bio *b = bio_kmalloc(GFP_KERNEL, 0);
  bio_chain(a, parent);
  bio_chain(b, parent);
  EXPECT_TRUE(bio_flagged(parent, BIO_CHAIN));
  // One for the parent itself and one for each of the two children. The three bio_endio calls
  // below take it from 3 to 2, 1 and 0, and record_end runs at 0 whichever bio ends last.
  EXPECT_EQ(atomic_read(&parent->__bi_remaining), 3);
  // A chained child uses bi_private for its parent, so it cannot carry private data of its own.
  EXPECT_EQ(a->bi_private, parent);

  size_t three = emu::mem_outstanding();
  bio_endio(parent);  // the parent's own completion counts as one
  EXPECT_EQ(log.calls, 0);
  a->bi_status = BLK_STS_MEDIUM;
  bio_endio(a);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(emu::mem_outstanding(), three - 1) << "a finished child is put";
  b->bi_status = BLK_STS_IOERR;
  bio_endio(b);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.status, BLK_STS_MEDIUM) << "the first error wins";
  EXPECT_FALSE(bio_flagged(parent, BIO_CHAIN));
  EXPECT_EQ(emu::mem_outstanding(), three - 2);
  bio_put(parent);
}

TEST_F(BioTest, ChainOfChainsSettlesFromTheBottomUp) {
  end_log log;
  struct bio *top = bio_kmalloc(GFP_KERNEL, 0);
  top->bi_end_io = record_end;
  top->bi_private = &log;
  struct bio *mid = bio_kmalloc(GFP_KERNEL, 0);
  struct bio *leaf = bio_kmalloc(GFP_KERNEL, 0);
  bio_chain(mid, top);
  bio_chain(leaf, mid);
  size_t three = emu::mem_outstanding();
  // Top and mid both start at 2 remaining. These two calls bring each to 1, so neither has ended.
  // The leaf then takes mid to 0, and mid, ending as a child, passes the status on and takes top
  // to 0.
  bio_endio(top);
  bio_endio(mid);  // still owes the leaf
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(emu::mem_outstanding(), three);
  leaf->bi_status = BLK_STS_TIMEOUT;
  bio_endio(leaf);  // ends mid, which ends top
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.status, BLK_STS_TIMEOUT) << "the error climbs both levels";
  EXPECT_EQ(emu::mem_outstanding(), three - 2) << "leaf and mid are put";
  bio_put(top);
}

TEST_F(BioTest, EndingABioCallsItsEndIoButNeverFreesIt) {
  end_log log;
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  bio->bi_end_io = record_end;
  bio->bi_private = &log;
  size_t before = emu::mem_outstanding();
  bio_io_error(bio);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.status, BLK_STS_IOERR);
  EXPECT_EQ(emu::mem_outstanding(), before);
  bio_put(bio);
}

TEST_F(BioTest, EndingAChainedBioTooOftenIsABug) {
  struct bio *parent = bio_kmalloc(GFP_KERNEL, 0);
  struct bio *child = bio_kmalloc(GFP_KERNEL, 0);
  bio_chain(child, parent);
  atomic_set(&parent->__bi_remaining, 0);
  EXPECT_DEATH(bio_endio(parent), "BUG");
  // The death ran in a child process, so this process still has both bios. The count goes back to
  // 2, one for the parent and one for its child, so that both can end and be freed.
  atomic_set(&parent->__bi_remaining, 2);
  bio_endio(child);
  bio_endio(parent);
  bio_put(parent);
}

TEST_F(BioTest, ResetClearsTheBioButKeepsItsTablePoolAndCount) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 2);
  bio_add_page(bio, page(), 4096, 0);
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_iter.bi_sector = 77;
  bio->bi_status = BLK_STS_IOERR;
  bio->bi_end_io = record_end;
  bio_get(bio);
  // Sets BIO_CHAIN and raises the remaining count to 2, just as bio_get set BIO_REFFED, so that
  // the reset has both flags and the count to undo.
  bio_inc_remaining(bio);
  struct bio_vec *table = bio->bi_io_vec;
  bio_reset(bio);
  EXPECT_EQ(bio->bi_opf, 0u);
  EXPECT_EQ(bio->bi_iter.bi_sector, 0u);
  EXPECT_EQ(bio->bi_iter.bi_size, 0u);
  EXPECT_EQ(bio->bi_vcnt, 0);
  EXPECT_EQ(bio->bi_status, 0);
  EXPECT_EQ(bio->bi_end_io, nullptr);
  EXPECT_EQ(bio->bi_flags, 0) << "REFFED and CHAIN too";
  EXPECT_EQ(atomic_read(&bio->__bi_remaining), 1);
  EXPECT_EQ(bio->bi_io_vec, table);
  EXPECT_EQ(bio->bi_max_vecs, 2);
  EXPECT_EQ(bio->bi_pool, &fs_bio_set);
  EXPECT_EQ(atomic_read(&bio->__bi_cnt), 2);
  bio_put(bio);  // REFFED is gone: freed at once
}

TEST_F(BioTest, AddPageMergesContiguousRangesAndStopsWhenFull) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 2);
  struct page *p = page(), *q = page(), *r = page();
  EXPECT_EQ(bio_add_page(bio, p, 512, 0), 512);
  EXPECT_EQ(bio_add_page(bio, p, 1024, 512), 1024);  // contiguous: same vec
  EXPECT_EQ(bio->bi_vcnt, 1);
  EXPECT_EQ(bio->bi_io_vec[0].bv_len, 1536u);
  EXPECT_EQ(bio_add_page(bio, q, 4096, 0), 4096);
  EXPECT_EQ(bio_add_page(bio, r, 4096, 0), 0) << "no vec left";
  // The table is full, so a range fits only by extending the last vec, which ends at byte 4096 of
  // q; offset 100 does not continue it. Refused adds leave bi_size alone, as the sum below shows.
  EXPECT_EQ(bio_add_page(bio, q, 100, 100), 0) << "not contiguous with the last vec";
  EXPECT_EQ(bio->bi_vcnt, 2);
  EXPECT_EQ(bio->bi_iter.bi_size, 1536u + 4096u);
  bio_put(bio);
}

// Segments as (page, offset, length) seen by bio_for_each_segment.
struct seg {
  struct page *page;
  unsigned offset, len;
  bool operator==(const seg &) const = default;
};

std::vector<seg> segments(struct bio *bio) {
  std::vector<seg> out;
  struct bio_vec bv;
  struct bvec_iter iter;
  // The macro walks a copy of bi_iter, so the bio is not consumed, and bv is already clipped to
  // what the iterator has left of the vec.
  bio_for_each_segment(bv, bio, iter) out.push_back({bv.bv_page, bv.bv_offset, bv.bv_len});
  return out;
}

// Flattens to one (page, byte) pair per byte, so that segment boundaries
// do not matter when comparing.
std::vector<std::pair<struct page *, unsigned>> bytes_of(const std::vector<seg> &segs) {
  // A cut inside a vec turns (p, 0, 4096) into (p, 0, 512) and (p, 512, 3584). As segments these
  // differ, but both flatten to the same 4096 pairs.
  std::vector<std::pair<struct page *, unsigned>> out;
  for (const seg &s : segs)
    for (unsigned i = 0; i < s.len; i++) out.push_back({s.page, s.offset + i});
  return out;
}

struct split_case {
  const char *name;
  int sectors;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would print the struct as raw bytes.
void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class BioSplitTest : public BioTest, public ::testing::WithParamInterface<split_case> {};

TEST_P(BioSplitTest, SplitSharesTheTableAndAdvancesTheParent) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 3);
  // The three vecs hold 8, 4 and 7 sectors, 19 in all or 9728 bytes. The second and third start at
  // different offsets into their pages, so an offset lost in the split would show.
  bio_add_page(bio, page(), 4096, 0);
  bio_add_page(bio, page(), 2048, 1024);
  bio_add_page(bio, page(), 3584, 512);
  bio->bi_iter.bi_sector = 1000;
  bio->bi_opf = REQ_OP_WRITE | REQ_SYNC;
  std::vector<seg> whole = segments(bio);
  unsigned size = bio->bi_iter.bi_size;

  int n = GetParam().sectors;
  // With no bio_set the split is allocated by kmalloc, which is why its bi_pool is null below.
  struct bio *split = bio_split(bio, n, GFP_KERNEL, nullptr);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->bi_io_vec, bio->bi_io_vec);
  EXPECT_TRUE(bio_flagged(split, BIO_CLONED));
  // The split borrows the table and owns no vecs, so its extent is given by bi_iter alone.
  EXPECT_EQ(split->bi_vcnt, 0);
  EXPECT_EQ(split->bi_opf, bio->bi_opf);
  EXPECT_EQ(split->bi_pool, nullptr);
  EXPECT_EQ(split->bi_iter.bi_sector, 1000u);
  // For n = 9 the split has 4608 bytes at sector 1000, and the parent keeps 9728 - 4608 = 5120
  // bytes from sector 1009.
  EXPECT_EQ(split->bi_iter.bi_size, (unsigned)n << 9);
  EXPECT_EQ(bio->bi_iter.bi_sector, 1000u + n);
  EXPECT_EQ(bio->bi_iter.bi_size, size - ((unsigned)n << 9));

  std::vector<seg> front = segments(split), back = segments(bio);
  std::vector<seg> joined = front;
  joined.insert(joined.end(), back.begin(), back.end());
  EXPECT_EQ(bytes_of(joined), bytes_of(whole));
  bio_put(split);
  bio_put(bio);
}

// The vecs end at sectors 8, 12 and 19. The points cut inside the first vec, exactly on the two
// inner boundaries, one sector past the first of them, and one sector before the end.
INSTANTIATE_TEST_SUITE_P(Points, BioSplitTest,
                         ::testing::Values(split_case{"OneSector", 1}, split_case{"FirstVecExactly", 8},
                                           split_case{"IntoSecondVec", 9}, split_case{"SecondVecEnd", 12},
                                           split_case{"LastSectorLeft", 18}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BioTest, SplittingAtOrBeyondTheEndIsABug) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio_add_page(bio, page(), 4096, 0);
  // The bio has 8 sectors, so 8 would leave the parent empty and 0 would make an empty split. The
  // valid range is 1 to 7.
  EXPECT_DEATH(bio_split(bio, 8, GFP_KERNEL, nullptr), "BUG");
  EXPECT_DEATH(bio_split(bio, 0, GFP_KERNEL, nullptr), "BUG");
  bio_put(bio);
}

TEST_F(BioTest, IterationStartsInsideAPartlyConsumedVec) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 2);
  struct page *p = page(), *q = page();
  bio_add_page(bio, p, 4096, 0);
  bio_add_page(bio, q, 4096, 0);
  // Moves 5632 bytes, or 11 sectors: the first vec is used up and 1536 bytes of the second are
  // gone, which leaves 4096 - 1536 = 2560.
  bio_advance(bio, 4096 + 1536);
  EXPECT_EQ(bio->bi_iter.bi_idx, 1u);
  EXPECT_EQ(bio->bi_iter.bi_bvec_done, 1536u);
  EXPECT_EQ(bio->bi_iter.bi_sector, 11u);
  EXPECT_EQ(segments(bio), (std::vector<seg>{{q, 1536, 2560}}));
  bio_put(bio);
}

TEST_F(BioTest, DiscardAdvancesItsSectorWithoutWalkingVecs) {
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  bio->bi_opf = REQ_OP_DISCARD;
  // A discard has a size but no pages, so bi_size is set by hand and there is no table that an
  // advance could walk.
  bio->bi_iter.bi_size = 64 << 9;
  bio_advance(bio, 16 << 9);
  EXPECT_EQ(bio->bi_iter.bi_sector, 16u);
  EXPECT_EQ(bio->bi_iter.bi_size, 48u << 9);
  EXPECT_EQ(bio->bi_iter.bi_idx, 0u);
  bio_put(bio);
}

TEST_F(BioTest, AdvancingPastTheEndWarnsAndEmptiesTheIterator) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio_add_page(bio, page(), 1024, 0);
  uint64_t mark = emu::log_mark();
  bio_advance(bio, 2048);
  EXPECT_EQ(bio->bi_iter.bi_size, 0u);
  bool warned = false;
  for (const std::string &line : emu::log_texts_since(mark)) warned |= line.find("WARNING") != std::string::npos;
  EXPECT_TRUE(warned);
  expect_warnings(1, "WARNING: ");
  bio_put(bio);
}

// A row is checked in both directions, so a status and an errno may appear in the table once only.
struct status_case {
  const char *name;
  blk_status_t status;
  int err;
};
void PrintTo(const status_case &c, std::ostream *os) { *os << c.name; }

class BioStatusTest : public BioTest, public ::testing::WithParamInterface<status_case> {};

TEST_P(BioStatusTest, StatusAndErrnoMapBothWays) {
  EXPECT_EQ(blk_status_to_errno(GetParam().status), GetParam().err);
  EXPECT_EQ(errno_to_blk_status(GetParam().err), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BioStatusTest,
    ::testing::Values(status_case{"Ok", BLK_STS_OK, 0}, status_case{"NotSupp", BLK_STS_NOTSUPP, -EOPNOTSUPP},
                      status_case{"Timeout", BLK_STS_TIMEOUT, -ETIMEDOUT}, status_case{"NoSpc", BLK_STS_NOSPC, -ENOSPC},
                      status_case{"Transport", BLK_STS_TRANSPORT, -ENOLINK},
                      status_case{"Target", BLK_STS_TARGET, -EREMOTEIO}, status_case{"Nexus", BLK_STS_NEXUS, -EBADE},
                      status_case{"Medium", BLK_STS_MEDIUM, -ENODATA},
                      status_case{"Protection", BLK_STS_PROTECTION, -EILSEQ},
                      status_case{"Resource", BLK_STS_RESOURCE, -ENOMEM}, status_case{"IoErr", BLK_STS_IOERR, -EIO},
                      status_case{"Again", BLK_STS_AGAIN, -EAGAIN},
                      status_case{"DevResource", BLK_STS_DEV_RESOURCE, -EBUSY}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BioTest, UnknownErrnoBecomesIoError) {
  // EPERM is a real errno without a row in the table, and 12345 is no errno at all; both take the
  // fallback.
  EXPECT_EQ(errno_to_blk_status(-EPERM), BLK_STS_IOERR);
  EXPECT_EQ(errno_to_blk_status(-12345), BLK_STS_IOERR);
}

}  // namespace
