// Proves the results, messages, page accounting and allocation rules of the
// sparse paged bitmap and the extent map, including their failure paths and
// their use from interrupt context.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

#include <emu/irq.h>
#include <emu/log.h>
#include <emu/mem.h>

#include "zlvdriver/chunk.h"

namespace {

using emu::mem_kind;

constexpr int KERN_ERR_LEVEL = 3;

constexpr const char *kAllocFailure = "zlv: ERROR: SET BIT ALLOC PAGE FAILURE";

std::string out_of_range(u64 bit, u64 bits) {
  return "zlv: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) + " >=  " + std::to_string(bits);
}

// Byte `byte` of page `index`, which must be installed.
u8 page_byte(sp_bitmap *bm, u32 index, u32 byte) {
  return ((u8 *)page_address(bm->pt[index]))[byte];
}

// Number of installed pages, by walking the table.
u32 installed_pages(sp_bitmap *bm) {
  u32 n = 0;
  for (u32 i = 0; i < bm->pages; i++)
    n += bm->pt[i] != nullptr;
  return n;
}

// Each test reads only the log lines it caused.
class ChunkTest : public DriverPlatformTest {
 protected:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    emu::log_clear();
  }
};

class SpBitmapTest : public ChunkTest {
 protected:
  void TearDown() override {
    if (bm)
      free_spbm(bm);
    DriverPlatformTest::TearDown();
  }
  void make(u64 bits) {
    ASSERT_EQ(init_spbm(&bm, bits), 0);
    ASSERT_NE(bm, nullptr);
  }
  sp_bitmap *bm = nullptr;
};

// ---- table sizes and range ------------------------------------------------

struct size_case {
  const char *name;
  u64 bits;
  u32 pages;
};
void PrintTo(const size_case &c, std::ostream *os) { *os << c.name; }

class SpBitmapSize : public SpBitmapTest, public ::testing::WithParamInterface<size_case> {};

// Every valid bit reads 0 on a new bitmap; `bits` itself is out of range for
// set, clear and test alike, with the exact message.
TEST_P(SpBitmapSize, TableSizeAndRange) {
  const size_case &c = GetParam();
  make(c.bits);
  EXPECT_EQ(bm->pages, c.pages);
  EXPECT_EQ(bm->div, 32768u);
  EXPECT_EQ(bm->bits, c.bits);
  EXPECT_EQ(bm->cache, nullptr);
  for (u64 b = 0; b < c.bits; b++)
    ASSERT_EQ(spbm_check_bit(bm, b), 0) << b;
  EXPECT_EQ(installed_pages(bm), 0u);

  EXPECT_EQ(spbm_check_bit(bm, c.bits), -1);
  EXPECT_EQ(spbm_unset_bit(bm, c.bits), -1);
  EXPECT_EQ(spbm_set_bit(bm, c.bits), -1);
  EXPECT_TRUE(emu::log_find(KERN_ERR_LEVEL, out_of_range(c.bits, c.bits)));
  EXPECT_EQ(emu::log_count(out_of_range(c.bits, c.bits)), 3u);
  EXPECT_EQ(spbm_check_bit(bm, ~0ULL), -1);
  EXPECT_EQ(installed_pages(bm), 0u);
  if (c.bits > 0) {
    // The last valid bit is usable.
    EXPECT_EQ(spbm_set_bit(bm, c.bits - 1), 1);
    EXPECT_EQ(spbm_check_bit(bm, c.bits - 1), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SpBitmapSize,
    ::testing::Values(size_case{"zero", 0, 1}, size_case{"one", 1, 1},
                      size_case{"one_page_less_one", 32767, 1},
                      size_case{"one_page", 32768, 2}, size_case{"one_page_and_one", 32769, 2},
                      size_case{"two_pages", 65536, 3}),
    [](const ::testing::TestParamInfo<size_case> &info) { return std::string(info.param.name); });

// A set of an out-of-range bit obtains its page before the range test; that
// page must end up as the spare, not leak and not enter the table.
TEST_F(SpBitmapTest, OutOfRangeSetKeepsObtainedPageAsSpare) {
  make(100);
  EXPECT_EQ(spbm_set_bit(bm, 100), -1);
  EXPECT_EQ(installed_pages(bm), 0u);
  ASSERT_NE(bm->cache, nullptr);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
  // A second one finds the spare and gives it back again.
  EXPECT_EQ(spbm_set_bit(bm, 1000), -1);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
  EXPECT_NE(bm->cache, nullptr);
}

// ---- bit numbering ----------------------------------------------------------

// pt[0] holds bits 0..32767, pt[1] from 32768; inside a page bit p is byte
// p / 8, value 1 << (p % 8).
TEST_F(SpBitmapTest, BitNumberingAcrossPageBoundary) {
  make(3 * 32768);
  ASSERT_EQ(spbm_set_bit(bm, 0), 1);
  ASSERT_EQ(spbm_set_bit(bm, 32768), 1);
  ASSERT_NE(bm->pt[0], nullptr);
  ASSERT_NE(bm->pt[1], nullptr);
  EXPECT_EQ(bm->pt[2], nullptr);
  EXPECT_EQ(page_byte(bm, 1, 0), 0x01);
  EXPECT_EQ(page_byte(bm, 0, 0), 0x01);

  ASSERT_EQ(spbm_set_bit(bm, 9), 1);
  EXPECT_EQ(page_byte(bm, 0, 1), 0x02);
  ASSERT_EQ(spbm_set_bit(bm, 32767), 1);
  EXPECT_EQ(page_byte(bm, 0, 4095), 0x80);
  ASSERT_EQ(spbm_set_bit(bm, 2 * 32768 - 1), 1);
  EXPECT_EQ(page_byte(bm, 1, 4095), 0x80);

  EXPECT_EQ(page_private(bm->pt[0]), 3u);
  EXPECT_EQ(page_private(bm->pt[1]), 2u);
  for (u64 b : {0ULL, 9ULL, 32767ULL, 32768ULL, 65535ULL})
    EXPECT_EQ(spbm_check_bit(bm, b), 1) << b;
  for (u64 b : {1ULL, 8ULL, 10ULL, 32766ULL, 32769ULL, 65536ULL})
    EXPECT_EQ(spbm_check_bit(bm, b), 0) << b;
}

// ---- page life: install, count, release, spare ------------------------------

TEST_F(SpBitmapTest, SetTwiceCountsOnceAndOneClearReleases) {
  make(65536);
  ASSERT_EQ(spbm_set_bit(bm, 40000), 1);
  struct page *pg = bm->pt[1];
  ASSERT_NE(pg, nullptr);
  ASSERT_EQ(bm->cache, nullptr);
  // The second set takes a page it turns out not to need: the spare.
  ASSERT_EQ(spbm_set_bit(bm, 40000), 1);
  EXPECT_EQ(page_private(pg), 1u);
  struct page *spare = bm->cache;
  ASSERT_NE(spare, nullptr);

  // One clear releases the page; the spare slot is taken, so it is freed.
  ASSERT_EQ(spbm_unset_bit(bm, 40000), 1);
  EXPECT_EQ(bm->pt[1], nullptr);
  EXPECT_EQ(bm->cache, spare);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
  for (u64 b : {32768ULL, 40000ULL, 65535ULL})
    EXPECT_EQ(spbm_check_bit(bm, b), 0) << b;
  // A clear of an already clear bit is a success that changes nothing.
  EXPECT_EQ(spbm_unset_bit(bm, 40000), 1);
  EXPECT_EQ(bm->cache, spare);
}

// Clearing a bit that is already clear in an installed page must not lower
// the count, or the page would be released with bits still set.
TEST_F(SpBitmapTest, ClearOfClearBitKeepsCount) {
  make(32768);
  ASSERT_EQ(spbm_set_bit(bm, 1), 1);
  ASSERT_EQ(spbm_set_bit(bm, 2), 1);
  EXPECT_EQ(spbm_unset_bit(bm, 3), 1);
  EXPECT_EQ(page_private(bm->pt[0]), 2u);
  ASSERT_EQ(spbm_unset_bit(bm, 1), 1);
  ASSERT_NE(bm->pt[0], nullptr);
  EXPECT_EQ(page_private(bm->pt[0]), 1u);
  EXPECT_EQ(spbm_check_bit(bm, 2), 1);
}

// With the spare slot empty, the released page itself becomes the spare.
TEST_F(SpBitmapTest, ReleasedPageBecomesSpareWhenNoneHeld) {
  make(65536);
  ASSERT_EQ(spbm_set_bit(bm, 40000), 1);
  struct page *pg = bm->pt[1];
  ASSERT_EQ(bm->cache, nullptr);
  ASSERT_EQ(spbm_unset_bit(bm, 40000), 1);
  EXPECT_EQ(bm->pt[1], nullptr);
  EXPECT_EQ(bm->cache, pg);
  EXPECT_EQ(page_private(pg), 0u);
  EXPECT_EQ(spbm_check_bit(bm, 40000), 0);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
}

// Clearing a bit whose page is absent returns 1 and allocates nothing.
TEST_F(SpBitmapTest, ClearOfAbsentPageAllocatesNothing) {
  make(1 << 20);
  unsigned long before = emu::alloc_count();
  EXPECT_EQ(spbm_unset_bit(bm, 12345), 1);
  EXPECT_EQ(spbm_unset_bit(bm, (1 << 20) - 1), 1);
  EXPECT_EQ(emu::alloc_count(), before);
  EXPECT_EQ(bm->cache, nullptr);
  EXPECT_EQ(installed_pages(bm), 0u);
}

// The spare keeps whatever bytes it had; installing it must clear them, or
// bits set before the release (or junk) would read as set.
TEST_F(SpBitmapTest, ReinstalledSpareHasNoStaleBits) {
  make(2 * 32768);
  ASSERT_EQ(spbm_set_bit(bm, 5), 1);
  ASSERT_EQ(spbm_unset_bit(bm, 5), 1);
  struct page *spare = bm->cache;
  ASSERT_NE(spare, nullptr);
  memset(page_address(spare), 0xff, PAGE_SIZE);

  unsigned long before = emu::alloc_count();
  ASSERT_EQ(spbm_set_bit(bm, 32768 + 77), 1);
  EXPECT_EQ(emu::alloc_count(), before) << "the spare must be used";
  EXPECT_EQ(bm->pt[1], spare);
  EXPECT_EQ(bm->cache, nullptr);
  EXPECT_EQ(page_private(spare), 1u);
  for (u32 i = 0; i < PAGE_SIZE; i++)
    ASSERT_EQ(page_byte(bm, 1, i), i == 77 / 8 ? 1u << (77 % 8) : 0u) << "byte " << i;
}

// A fresh page from the allocator is not zero either (the platform poisons
// it): the first install must clear it too.
TEST_F(SpBitmapTest, FreshPageIsClearedOnInstall) {
  make(32768);
  ASSERT_EQ(spbm_set_bit(bm, 32767), 1);
  for (u64 b = 0; b < 32767; b++)
    ASSERT_EQ(spbm_check_bit(bm, b), 0) << b;
  EXPECT_EQ(page_private(bm->pt[0]), 1u);
}

// Releasing a page while a spare is held frees it: at most one spare, and
// setting/clearing inside a fresh page costs no allocation after the first.
TEST_F(SpBitmapTest, AtMostOneSpareIsKept) {
  make(4 * 32768);
  ASSERT_EQ(spbm_set_bit(bm, 0), 1);
  ASSERT_EQ(spbm_set_bit(bm, 32768), 1);
  ASSERT_EQ(spbm_set_bit(bm, 2 * 32768), 1);
  struct page *first = bm->pt[0];
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 3u);

  ASSERT_EQ(spbm_unset_bit(bm, 0), 1);
  EXPECT_EQ(bm->cache, first);
  ASSERT_EQ(spbm_unset_bit(bm, 32768), 1);
  EXPECT_EQ(bm->cache, first);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 2u);
  ASSERT_EQ(spbm_unset_bit(bm, 2 * 32768), 1);
  EXPECT_EQ(bm->cache, first);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
  EXPECT_EQ(installed_pages(bm), 0u);

  // The copying/reading pattern: set and clear in a fresh page repeatedly.
  unsigned long before = emu::alloc_count();
  for (u64 i = 0; i < 100; i++) {
    ASSERT_EQ(spbm_set_bit(bm, 3 * 32768 + i), 1);
    ASSERT_EQ(spbm_unset_bit(bm, 3 * 32768 + i), 1);
  }
  EXPECT_EQ(emu::alloc_count(), before);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
}

// With a bit already set in the page, a set still takes a page first; that
// page is not needed and must become the spare (or be freed), not leak.
TEST_F(SpBitmapTest, UnneededPageBecomesSpare) {
  make(32768);
  ASSERT_EQ(spbm_set_bit(bm, 1), 1);
  EXPECT_EQ(bm->cache, nullptr);
  ASSERT_EQ(spbm_set_bit(bm, 2), 1);  // allocates, then keeps it as the spare
  EXPECT_NE(bm->cache, nullptr);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 2u);
  ASSERT_EQ(spbm_set_bit(bm, 3), 1);  // takes the spare and puts it back
  EXPECT_NE(bm->cache, nullptr);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 2u);
  EXPECT_EQ(page_private(bm->pt[0]), 3u);
}

// ---- memory follows the set bits ---------------------------------------------

// 16 TiB of 4 KiB blocks: 2^32 bits cost the record and a table of
// (2^32 >> 15) + 1 pointers, and one page per run of 32768 bits in use.
TEST_F(SpBitmapTest, HugeBitmapCostsOnlyItsTableUntilBitsAreSet) {
  constexpr u64 bits = 1ULL << 32;
  constexpr u32 pages = (u32)(bits >> 15) + 1;
  size_t base = emu::mem_outstanding_bytes();
  make(bits);
  ASSERT_EQ(bm->pages, pages);
  const size_t table = sizeof(sp_bitmap) + pages * sizeof(struct page *);
  EXPECT_EQ(emu::mem_outstanding_bytes() - base, table);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 0u);

  ASSERT_EQ(spbm_set_bit(bm, bits - 1), 1);
  ASSERT_EQ(spbm_set_bit(bm, 0), 1);
  ASSERT_EQ(spbm_set_bit(bm, 1ULL << 31), 1);
  ASSERT_EQ(spbm_set_bit(bm, (1ULL << 31) + 32767), 1);  // same page as the last
  EXPECT_EQ(spbm_check_bit(bm, bits - 1), 1);
  EXPECT_EQ(spbm_check_bit(bm, bits - 2), 0);
  EXPECT_EQ(spbm_check_bit(bm, bits), -1);
  // Three pages installed, plus the spare the fourth set left behind.
  EXPECT_EQ(installed_pages(bm), 3u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 4u);
  EXPECT_EQ(emu::mem_outstanding_bytes() - base, table + 4 * PAGE_SIZE);

  for (u64 b : {(u64)bits - 1, (u64)0, (u64)1 << 31, ((u64)1 << 31) + 32767})
    ASSERT_EQ(spbm_unset_bit(bm, b), 1);
  EXPECT_EQ(installed_pages(bm), 0u);
  EXPECT_EQ(emu::mem_outstanding_bytes() - base, table + PAGE_SIZE);
}

// ---- failures ---------------------------------------------------------------

struct init_fault {
  const char *name;
  u64 bits;
  unsigned long nth_kmalloc;  // 0: none
  unsigned long nth_vmalloc;  // 0: none
  int result;
};
void PrintTo(const init_fault &c, std::ostream *os) { *os << c.name; }

class SpBitmapInitFault : public ChunkTest, public ::testing::WithParamInterface<init_fault> {};

// init_spbm returns 1 with nothing left and the out-argument untouched, or
// 0 when kvmalloc's fallback saves a large table.
TEST_P(SpBitmapInitFault, ResultAndNothingLeft) {
  const init_fault &c = GetParam();
  sp_bitmap *const sentinel = (sp_bitmap *)0x1234;
  sp_bitmap *bm = sentinel;
  if (c.nth_kmalloc)
    emu::fail_nth_alloc(c.nth_kmalloc, mem_kind::kmalloc);
  if (c.nth_vmalloc)
    emu::fail_nth_alloc(c.nth_vmalloc, mem_kind::vmalloc);
  EXPECT_EQ(init_spbm(&bm, c.bits), c.result);
  emu::clear_alloc_faults();
  if (c.result == 0) {
    ASSERT_NE(bm, sentinel);
    EXPECT_EQ(spbm_set_bit(bm, c.bits - 1), 1);
    free_spbm(bm);
  } else {
    EXPECT_EQ(bm, sentinel);
  }
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SpBitmapInitFault,
    ::testing::Values(init_fault{"record", 1000, 1, 0, 1}, init_fault{"small_table", 1000, 2, 0, 1},
                      // 2^32 bits: a 1 MiB table, which kvmalloc may take from vmalloc
                      init_fault{"large_table_kmalloc_only", 1ULL << 32, 2, 0, 0},
                      init_fault{"large_table_both", 1ULL << 32, 2, 1, 1},
                      // A table count that would wrap is never allocated.
                      init_fault{"table_count_wraps", ~0ULL, 0, 0, 1}),
    [](const ::testing::TestParamInfo<init_fault> &info) { return std::string(info.param.name); });

// Without a spare, a failed page allocation makes set return 0 with its
// message and changes nothing; clear and test still work, and a later set
// succeeds.
TEST_F(SpBitmapTest, PageAllocationFailureWhileSetting) {
  make(2 * 32768);
  ASSERT_EQ(spbm_set_bit(bm, 3), 1);
  ASSERT_EQ(bm->cache, nullptr);

  emu::fail_nth_alloc(1, mem_kind::page);
  EXPECT_EQ(spbm_set_bit(bm, 32768 + 3), 0);
  EXPECT_FALSE(emu::alloc_fault_armed());
  EXPECT_TRUE(emu::log_find(KERN_ERR_LEVEL, kAllocFailure));
  EXPECT_EQ(bm->pt[1], nullptr);
  EXPECT_EQ(spbm_check_bit(bm, 32768 + 3), 0);

  // A set in an existing page needs a page just the same and fails too.
  emu::fail_nth_alloc(1, mem_kind::page);
  EXPECT_EQ(spbm_set_bit(bm, 4), 0);
  EXPECT_EQ(spbm_check_bit(bm, 4), 0);
  EXPECT_EQ(page_private(bm->pt[0]), 1u);

  EXPECT_EQ(spbm_check_bit(bm, 3), 1);
  EXPECT_EQ(spbm_unset_bit(bm, 3), 1);
  EXPECT_EQ(spbm_check_bit(bm, 3), 0);
  EXPECT_EQ(bm->pt[0], nullptr);
  EXPECT_EQ(spbm_set_bit(bm, 32768 + 3), 1);
  EXPECT_EQ(spbm_check_bit(bm, 32768 + 3), 1);
}

// A held spare makes set independent of the allocator.
TEST_F(SpBitmapTest, SpareMakesSetImmuneToAllocationFailure) {
  make(32768);
  ASSERT_EQ(spbm_set_bit(bm, 0), 1);
  ASSERT_EQ(spbm_unset_bit(bm, 0), 1);
  ASSERT_NE(bm->cache, nullptr);
  emu::fail_nth_alloc(1, mem_kind::page);
  EXPECT_EQ(spbm_set_bit(bm, 100), 1);
  EXPECT_TRUE(emu::alloc_fault_armed());
  emu::clear_alloc_faults();
  EXPECT_FALSE(emu::log_find(KERN_ERR_LEVEL, kAllocFailure));
  EXPECT_EQ(spbm_check_bit(bm, 100), 1);
}

// ---- contexts and allocation flags --------------------------------------------

// In process context the page comes with a sleeping allocation that does not
// enter the file system: failing every __GFP_FS allocation changes nothing,
// failing every sleeping one fails the set.
TEST_F(SpBitmapTest, ProcessContextAllocatesWithNofs) {
  make(4 * 32768);
  emu::fail_allocs_with_gfp(__GFP_FS);
  EXPECT_EQ(spbm_set_bit(bm, 0), 1);
  emu::fail_allocs_with_gfp(__GFP_DIRECT_RECLAIM);
  EXPECT_EQ(spbm_set_bit(bm, 32768), 0);
  EXPECT_TRUE(emu::log_find(KERN_ERR_LEVEL, kAllocFailure));
  emu::clear_alloc_faults();
}

// From the interrupt thread the page must come without sleeping (a sleeping
// allocation there is a BUG that aborts the test): sleeping allocations are
// failed, and the set still succeeds; an atomic failure gives 0.
TEST_F(SpBitmapTest, InterruptContextAllocatesAtomically) {
  make(4 * 32768);
  ASSERT_EQ(bm->cache, nullptr);
  int set_ret = -2, check_ret = -2, unset_ret = -2;
  emu::fail_allocs_with_gfp(__GFP_DIRECT_RECLAIM);
  emu::run_in_irq([&] {
    set_ret = spbm_set_bit(bm, 32768 + 1);
    check_ret = spbm_check_bit(bm, 32768 + 1);
  });
  emu::clear_alloc_faults();
  EXPECT_EQ(set_ret, 1);
  EXPECT_EQ(check_ret, 1);

  // Install a second page in process context, so that no spare is left for
  // the next set from the interrupt thread.
  ASSERT_EQ(spbm_set_bit(bm, 2 * 32768), 1);
  ASSERT_EQ(bm->cache, nullptr);
  emu::fail_allocs_with_gfp(GFP_ATOMIC);
  emu::run_in_irq([&] {
    set_ret = spbm_set_bit(bm, 3 * 32768);
    unset_ret = spbm_unset_bit(bm, 32768 + 1);
  });
  emu::clear_alloc_faults();
  EXPECT_EQ(set_ret, 0);
  EXPECT_EQ(unset_ret, 1);
  EXPECT_TRUE(emu::log_find(KERN_ERR_LEVEL, kAllocFailure));
  EXPECT_EQ(spbm_check_bit(bm, 3 * 32768), 0);
  EXPECT_EQ(spbm_check_bit(bm, 32768 + 1), 0);
  EXPECT_EQ(bm->pt[1], nullptr);
  EXPECT_NE(bm->cache, nullptr);
  // Every use of the lock saved and disabled interrupts.
  EXPECT_FALSE(emu::log_contains_substr("inconsistent lock state"));
}

// ---- extent map -----------------------------------------------------------------

class ExtentMapTest : public ChunkTest {
 protected:
  void SetUp() override {
    ChunkTest::SetUp();
    ASSERT_EQ(extent_init_slabs(), 1);
    ASSERT_NE(extent_node_slab, nullptr);
    ASSERT_EQ(init_extent_map(&map), 1);
  }
  void TearDown() override {
    if (map)
      free_extent_map(map);
    extent_destory_slabs();
    DriverPlatformTest::TearDown();
  }
  extent_map *map = nullptr;
};

TEST_F(ExtentMapTest, CacheIsCreatedAsDesigned) {
  EXPECT_STREQ(extent_node_slab->name, "zn_extent_node");
  EXPECT_EQ(extent_node_slab->object_size, sizeof(extent_node));
  EXPECT_NE(extent_node_slab->flags & SLAB_RECLAIM_ACCOUNT, 0u);
  EXPECT_EQ(extent_node_slab->ctor, nullptr);
}

TEST_F(ExtentMapTest, SearchMissesOnEmptyAndAbsentKeys) {
  EXPECT_EQ(extent_search(map, 0), nullptr);
  EXPECT_EQ(extent_search(map, 5), nullptr);
  ASSERT_NE(extent_add(map, 4, 40), nullptr);
  ASSERT_NE(extent_add(map, 6, 60), nullptr);
  EXPECT_EQ(extent_search(map, 5), nullptr);
  EXPECT_EQ(extent_search(map, 3), nullptr);
  EXPECT_EQ(extent_search(map, 7), nullptr);
}

// The first add of a key wins; the second returns null, gives its node back
// and logs nothing.
TEST_F(ExtentMapTest, DuplicateKeyKeepsFirstValue) {
  extent_node *first = extent_add(map, 5, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->key, 5u);
  EXPECT_EQ(first->value, 0u);
  EXPECT_EQ(extent_add(map, 5, 9), nullptr);
  EXPECT_EQ(emu::mem_outstanding_in_cache("zn_extent_node"), 1u);
  EXPECT_FALSE(emu::log_contains_substr("zlv: ERROR"));
  extent_node *found = extent_search(map, 5);
  EXPECT_EQ(found, first);
  EXPECT_EQ(found->value, 0u);
}

// Keys compare unsigned: 0 and the largest key sit at the two ends.
TEST_F(ExtentMapTest, UnsignedKeyOrderAtBothEnds) {
  const u64 keys[] = {1ULL << 63, ~0ULL, 0, (1ULL << 63) - 1, 1};
  for (u64 k : keys)
    ASSERT_NE(extent_add(map, k, ~k), nullptr) << k;
  EXPECT_EQ(rb_entry(rb_first(&map->root), extent_node, node)->key, 0u);
  EXPECT_EQ(rb_entry(rb_last(&map->root), extent_node, node)->key, ~0ULL);
  u64 prev = 0;
  int n = 0;
  for (rb_node *r = rb_first(&map->root); r; r = rb_next(r), n++) {
    u64 k = rb_entry(r, extent_node, node)->key;
    if (n > 0) {
      EXPECT_GT(k, prev);
    }
    prev = k;
  }
  EXPECT_EQ(n, 5);
  for (u64 k : keys) {
    extent_node *e = extent_search(map, k);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->value, ~k);
  }
}

// extent_insert links a node the caller built, and refuses a second node
// with the same key without linking it.
TEST_F(ExtentMapTest, InsertRefusesDuplicateNode) {
  extent_node a{}, b{};
  a.key = b.key = 77;
  a.value = 1;
  b.value = 2;
  RB_CLEAR_NODE(&b.node);
  EXPECT_EQ(extent_insert(map, &a), 1);
  EXPECT_EQ(extent_insert(map, &b), 0);
  EXPECT_TRUE(RB_EMPTY_NODE(&b.node));
  EXPECT_EQ(extent_search(map, 77), &a);
  // The nodes are on the stack: unlink before the fixture frees the map.
  rb_erase(&a.node, &map->root);
  EXPECT_TRUE(RB_EMPTY_ROOT(&map->root));
}

// Many entries in random order: all found, walked in ascending order, and
// freeing the map gives every node and the record back.
TEST_F(ExtentMapTest, ManyEntriesFoundInOrderAndFreed) {
  std::mt19937_64 rng(7);
  std::set<u64> keys;
  while (keys.size() < 2000)
    keys.insert(rng());
  std::vector<u64> order(keys.begin(), keys.end());
  std::shuffle(order.begin(), order.end(), rng);
  for (u64 k : order)
    ASSERT_NE(extent_add(map, k, k ^ 0x5555), nullptr);
  EXPECT_EQ(emu::mem_outstanding_in_cache("zn_extent_node"), keys.size());
  auto it = keys.begin();
  for (rb_node *r = rb_first(&map->root); r; r = rb_next(r), ++it) {
    ASSERT_NE(it, keys.end());
    EXPECT_EQ(rb_entry(r, extent_node, node)->key, *it);
  }
  EXPECT_EQ(it, keys.end());
  for (u64 k : keys) {
    extent_node *e = extent_search(map, k);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->value, k ^ 0x5555);
  }
  size_t kmallocs = emu::mem_outstanding(mem_kind::kmalloc);
  free_extent_map(map);
  map = nullptr;
  EXPECT_EQ(emu::mem_outstanding_in_cache("zn_extent_node"), 0u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), kmallocs - 1);
}

TEST_F(ExtentMapTest, FreeingEmptyMapFreesOnlyTheRecord) {
  size_t kmallocs = emu::mem_outstanding(mem_kind::kmalloc);
  size_t objects = emu::mem_outstanding(mem_kind::slab);
  free_extent_map(map);
  map = nullptr;
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), kmallocs - 1);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::slab), objects);
}

TEST_F(ExtentMapTest, NodeAllocationFailureLeavesMapUnchanged) {
  ASSERT_NE(extent_add(map, 1, 10), nullptr);
  emu::fail_nth_alloc(1, mem_kind::slab);
  EXPECT_EQ(extent_add(map, 2, 20), nullptr);
  EXPECT_TRUE(emu::log_find(KERN_ERR_LEVEL, "zlv: ERROR: Failed to allocate extent size: " +
                                std::to_string(sizeof(extent_node))));
  EXPECT_EQ(extent_search(map, 2), nullptr);
  EXPECT_EQ(extent_search(map, 1)->value, 10u);
  EXPECT_EQ(emu::mem_outstanding_in_cache("zn_extent_node"), 1u);
  EXPECT_NE(extent_add(map, 2, 20), nullptr);
}

TEST_F(ExtentMapTest, MapRecordAllocationFailure) {
  extent_map *const sentinel = (extent_map *)0x1234;
  extent_map *other = sentinel;
  emu::fail_nth_alloc(1, mem_kind::kmalloc);
  EXPECT_EQ(init_extent_map(&other), 0);
  EXPECT_EQ(other, sentinel);
}

class ExtentSlabTest : public ChunkTest {};

TEST_F(ExtentSlabTest, CacheCreationFailureIsLogged) {
  emu::fail_nth_alloc(1, mem_kind::cache);
  EXPECT_EQ(extent_init_slabs(), 0);
  EXPECT_EQ(extent_node_slab, nullptr);
  EXPECT_TRUE(emu::log_find(KERN_ERR_LEVEL, "zlv: ERROR: Failed to create extent_node slab!"));
  extent_destory_slabs();  // nothing to destroy
  EXPECT_EQ(emu::mem_outstanding(mem_kind::cache), 0u);
}

// The unload step may run twice: the second teardown finds no cache.
TEST_F(ExtentSlabTest, TeardownTwiceDestroysOnce) {
  ASSERT_EQ(extent_init_slabs(), 1);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::cache), 1u);
  extent_destory_slabs();
  EXPECT_EQ(extent_node_slab, nullptr);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::cache), 0u);
  extent_destory_slabs();
  EXPECT_EQ(extent_node_slab, nullptr);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::cache), 0u);
}

}  // namespace
