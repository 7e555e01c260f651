// Proves that the allocators keep the kernel's contracts (ZERO_SIZE_PTR, the
// 4 MiB kmalloc limit, page refcount and private, slab alignment, kvmalloc's
// fallback and kvfree by address), account every allocation by kind, fail
// on injected faults, report leaks by cache name, and turn misuse
// (double free, wrong allocator, sleeping allocation in atomic context)
// into BUG reports.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <emu/boot.h>
#include <emu/irq.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/preempt.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/vmstat.h>

#include "tests/support/fixture.h"

namespace {

using emu::mem_kind;

// Starts each test with empty accounting and an empty log, and ends it by checking that nothing is
// outstanding. A test that leaks on purpose has to call mem_reset itself.
class MemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process of a death test starts the test binary afresh and runs the
    // test up to the death statement, instead of carrying on from a fork that may have other
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    emu::mem_reset();
    emu::log_clear();
  }
  void TearDown() override {
    emu::clear_alloc_faults();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }
};

// True when n is zero, since there is no byte to differ.
bool all_bytes(const void *p, size_t n, unsigned char v) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++)
    if (b[i] != v)
      return false;
  return true;
}

// ---- fault injection, one kind at a time ----

struct kind_case {
  // Serves both as the suffix of the test name and as what PrintTo prints, so it has to be unique
  // and made of letters, digits or underscores.
  const char *name;
  mem_kind kind;
  // Returns void * for pages and caches too, so that one test body can drive every kind. The free
  // function of the same row must undo exactly this call, including the page order.
  std::function<void *()> alloc;
  std::function<void(void *)> free;
};
// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

class FaultByKind : public MemTest, public ::testing::WithParamInterface<kind_case> {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    // This cache is itself an outstanding allocation of the cache kind, which the test allows for
    // in its expected count.
    cache = kmem_cache_create("fault_cache", 48, 0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
  }
  void TearDown() override {
    // Has to come before the base TearDown, which would otherwise report the cache as a leak.
    kmem_cache_destroy(cache);
    MemTest::TearDown();
  }
  struct kmem_cache *cache = nullptr;
};

// The table is built before any fixture exists, so its lambdas read this pointer when called. A
// test must set it before running a slab row.
struct kmem_cache *g_cache;  // the fixture's cache, for the table's lambdas

const kind_case kind_cases[] = {
    {"kmalloc", mem_kind::kmalloc, [] { return kmalloc(100, GFP_KERNEL); }, [](void *p) { kfree(p); }},
    {"vmalloc", mem_kind::vmalloc, [] { return vmalloc(3 * PAGE_SIZE); }, [](void *p) { vfree(p); }},
    {"slab", mem_kind::slab, [] { return kmem_cache_alloc(g_cache, GFP_NOIO); },
     [](void *p) { kmem_cache_free(g_cache, p); }},
    {"page", mem_kind::page, [] { return (void *)alloc_pages(GFP_NOFS, 1); },
     [](void *p) { __free_pages((struct page *)p, 1); }},
    {"cache", mem_kind::cache, [] { return (void *)kmem_cache_create("other_cache", 16, 0, 0, nullptr); },
     [](void *p) { kmem_cache_destroy((struct kmem_cache *)p); }},
};

TEST_P(FaultByKind, NthAllocationOfTheKindFailsOnce) {
  const kind_case &c = GetParam();
  g_cache = cache;
  // Taken after SetUp, so the fixture's own cache does not enter the difference checked below.
  unsigned long before = emu::alloc_count(c.kind);
  emu::fail_nth_alloc(2, c.kind);
  // An allocation of another kind does not move the count.
  void *foreign = c.kind == mem_kind::kmalloc ? (void *)alloc_page(GFP_KERNEL) : kmalloc(8, GFP_KERNEL);
  ASSERT_NE(foreign, nullptr);
  // The second of these three calls is the one that fails; the third shows that the fault does not
  // repeat.
  void *a = c.alloc();
  void *b = c.alloc();
  void *d = c.alloc();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_FALSE(emu::alloc_fault_armed());
  EXPECT_EQ(emu::alloc_faults_injected(), 1u);
  // Three attempts are counted although only two succeeded.
  EXPECT_EQ(emu::alloc_count(c.kind) - before, 3u);
  // For the cache kind the fixture's cache is outstanding beside a and d, giving 3; for the others
  // only a and d are.
  EXPECT_EQ(emu::mem_outstanding(c.kind), c.kind == mem_kind::cache ? 3u : 2u);
  c.free(a);
  c.free(d);
  if (c.kind == mem_kind::kmalloc)
    __free_page((struct page *)foreign);
  else
    kfree(foreign);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultByKind, ::testing::ValuesIn(kind_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MemTest, NthAllocationOfAnyKindCountsEveryAllocator) {
  // Without a kind, calls of different allocators share one count: kmalloc is the first, the page
  // the second and fails, vmalloc the third.
  emu::fail_nth_alloc(2);
  void *a = kmalloc(16, GFP_KERNEL);
  struct page *p = alloc_page(GFP_KERNEL);
  void *v = vmalloc(100);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(v, nullptr);
  kfree(a);
  vfree(v);
}

// A seeded schedule fails the same allocations each time, about its share,
// only of its kind, until cleared.
TEST_F(MemTest, SeededAllocationScheduleReplays) {
  // Returns one character per kmalloc, 'x' for a failure. Arming again with a seed starts its
  // schedule from the beginning, so two runs with the same seed can be compared as strings.
  auto pattern = [](unsigned long long seed) {
    emu::fail_allocs_at_rate({0.2, seed}, emu::mem_kind::kmalloc);
    std::string out;
    for (int i = 0; i < 300; i++) {
      void *a = kmalloc(32, GFP_KERNEL);
      // Interleaving pages shows that a schedule for kmalloc neither fails them nor is shifted by
      // them.
      struct page *p = alloc_page(GFP_KERNEL);
      EXPECT_NE(p, nullptr) << "pages are not of the kind";
      out += a ? '.' : 'x';
      kfree(a);
      if (p)
        __free_page(p);
    }
    emu::clear_alloc_faults();
    return out;
  };
  // Clearing the faults does not reset this counter, so the total of the three runs is measured
  // from here.
  unsigned long before = emu::alloc_faults_injected();
  std::string a = pattern(11), again = pattern(11), other = pattern(12);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  long failed = std::count(a.begin(), a.end(), 'x');
  // At a rate of 0.2 about 60 of the 300 calls fail. The bounds of 30 and 150 are wide enough for
  // a seed that strays from that.
  EXPECT_GT(failed, 300 / 10);
  EXPECT_LT(failed, 300 / 2);
  EXPECT_EQ(emu::alloc_faults_injected() - before,
            (unsigned long)(failed + std::count(other.begin(), other.end(), 'x') +
                            std::count(again.begin(), again.end(), 'x')));
  void *after = kmalloc(32, GFP_KERNEL);
  EXPECT_NE(after, nullptr) << "cleared";
  kfree(after);
}

TEST_F(MemTest, GfpFaultsMatchMaskAndExclusion) {
  // GFP_NOIO: may reclaim, no I/O. GFP_NOFS and GFP_KERNEL add __GFP_IO.
  emu::fail_allocs_with_gfp(__GFP_DIRECT_RECLAIM, __GFP_IO);
  // These three have direct reclaim without I/O, so both halves of the rule match, whichever
  // allocator is used.
  EXPECT_EQ(kmalloc(8, GFP_NOIO), nullptr);
  EXPECT_EQ(kzalloc(8, GFP_NOIO), nullptr);
  EXPECT_EQ(alloc_page(GFP_NOIO | __GFP_NOWARN), nullptr);
  void *nofs = kmalloc(8, GFP_NOFS);
  void *kernel = kmalloc(8, GFP_KERNEL);
  // GFP_ATOMIC lacks direct reclaim, so it passes on the first half of the rule, while the two
  // above pass because they carry __GFP_IO.
  void *atomic = kmalloc(8, GFP_ATOMIC);
  EXPECT_NE(nofs, nullptr);
  EXPECT_NE(kernel, nullptr);
  EXPECT_NE(atomic, nullptr);
  EXPECT_EQ(emu::alloc_faults_injected(), 3u);

  emu::fail_allocs_with_gfp(GFP_ATOMIC);
  EXPECT_EQ(kmalloc(8, GFP_ATOMIC), nullptr);
  // GFP_KERNEL shares the kswapd reclaim bit with GFP_ATOMIC and still succeeds: all bits of the
  // mask must be present, not just one.
  void *still = kmalloc(8, GFP_KERNEL);
  EXPECT_NE(still, nullptr);
  // __GFP_NOFAIL is never failed, nor counted.
  unsigned long counted = emu::alloc_count();
  void *nofail = kmalloc(8, GFP_ATOMIC | __GFP_NOFAIL);
  EXPECT_NE(nofail, nullptr);
  // As such calls are left out of the count, adding one to a test does not shift which allocation
  // an nth fault hits.
  EXPECT_EQ(emu::alloc_count(), counted);

  emu::clear_alloc_faults();
  void *again = kmalloc(8, GFP_ATOMIC);
  EXPECT_NE(again, nullptr);
  for (void *p : {nofs, kernel, atomic, still, nofail, again})
    kfree(p);
}

// A three-step set-up that unwinds on failure, as driver code does.
struct three_steps {
  void *buffer = nullptr;
  struct kmem_cache *cache = nullptr;
  void *object = nullptr;
  // Stays 0 unless a step fails, then holds its number from 1 to 3.
  int failed_step = 0;

  // Returns true with all three resources held, which the caller must then tear down. On false
  // everything has already been released, so the caller must not call teardown again.
  bool setup() {
    buffer = kmalloc(64, GFP_KERNEL);
    if (!buffer)
      return fail(1);
    cache = kmem_cache_create("sweep_cache", 32, 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cache)
      return fail(2);
    object = kmem_cache_alloc(cache, GFP_NOIO);
    if (!object)
      return fail(3);
    return true;
  }
  bool fail(int step) {
    failed_step = step;
    teardown();
    return false;
  }
  // Also runs on a partly built object, where the members not reached are still null and the free
  // calls must accept that. The object goes before its cache, since a cache with live objects is
  // not destroyed.
  void teardown() {
    kmem_cache_free(cache, object);
    kmem_cache_destroy(cache);
    kfree(buffer);
  }
};

// The sweep repeats the body, failing allocation n in run n, until a run meets no fault. Three
// allocations give failures at steps 1, 2 and 3 and then a clean fourth run, yet the returned
// number is 3.
TEST_F(MemTest, FailureSweepFailsEachAllocationInTurn) {
  std::vector<int> failed;
  unsigned long runs = emu::alloc_failure_sweep([&](unsigned long n) {
    three_steps s;
    if (s.setup()) {
      s.teardown();
      failed.push_back(0);
    } else {
      failed.push_back(s.failed_step);
    }
    // Checked inside each run, so that a leak is blamed on the failure point that caused it.
    EXPECT_EQ(emu::mem_outstanding(), 0u) << "run " << n << "\n" << emu::mem_report();
  });
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(failed, (std::vector<int>{1, 2, 3, 0}));
}

// ---- leak reporting ----

TEST_F(MemTest, DestroyingACacheWithObjectsKeepsThemAccountedByName) {
  struct kmem_cache *c = kmem_cache_create("wyr_record_cache", 40, 0, SLAB_HWCACHE_ALIGN, nullptr);
  ASSERT_NE(c, nullptr);
  void *a = kmem_cache_alloc(c, GFP_ATOMIC);
  void *b = kmem_cache_alloc(c, GFP_ATOMIC);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Only b stays behind, so the reports below should name one object and not two.
  kmem_cache_free(c, a);
  void *k = kmalloc(24, GFP_KERNEL);
  ASSERT_NE(k, nullptr);

  // With b still live this only reports the problem. The cache stays valid and accounted, which is
  // why c can be used again further down.
  kmem_cache_destroy(c);
  EXPECT_TRUE(emu::log_find(3, "kmem_cache_destroy wyr_record_cache: Slab cache still has objects"))
      << emu::log_dump();
  EXPECT_EQ(emu::mem_outstanding(mem_kind::slab), 1u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::cache), 1u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), 1u);
  // One slab object, one cache and one kmalloc block.
  EXPECT_EQ(emu::mem_outstanding(), 3u);
  EXPECT_EQ(emu::mem_outstanding_in_cache("wyr_record_cache"), 1u);
  // Bytes are counted by the requested object size of 40, not by the size padded for cache line
  // alignment.
  EXPECT_EQ(emu::mem_outstanding_bytes(mem_kind::slab), 40u);
  std::string report = emu::mem_report();
  EXPECT_NE(report.find("cache wyr_record_cache: 1 objects"), std::string::npos) << report;
  EXPECT_NE(report.find("slab wyr_record_cache 40 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("kmalloc 24 bytes"), std::string::npos) << report;

  // The cache survived: its object can still go back, then it can go.
  kmem_cache_free(c, b);
  kmem_cache_destroy(c);
  kfree(k);
}

TEST_F(MemTest, ResetReleasesDeliberateLeaks) {
  struct kmem_cache *c = kmem_cache_create("reset_cache", 16, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  // The pointers are dropped on purpose here and in the next lines, so only mem_reset can release
  // the memory.
  ASSERT_NE(kmem_cache_alloc(c, GFP_KERNEL), nullptr);
  ASSERT_NE(alloc_pages(GFP_KERNEL, 3), nullptr);
  ASSERT_NE(vmalloc(10), nullptr);
  // Only arms a fault for the reset to remove; no allocation follows that could use it up.
  emu::fail_nth_alloc(5);
  // The cache, its object, the order 3 block and the vmalloc area count once each, whatever their
  // size.
  EXPECT_EQ(emu::mem_outstanding(), 4u);
  emu::mem_reset();
  EXPECT_EQ(emu::mem_outstanding(), 0u);
  EXPECT_EQ(emu::mem_outstanding_bytes(), 0u);
  EXPECT_EQ(emu::alloc_count(), 0u);
  EXPECT_FALSE(emu::alloc_fault_armed());
}

// ---- kmalloc contracts ----

TEST_F(MemTest, ZeroSizeGivesZeroSizePtrAndFreesAreNoOps) {
  unsigned long counted = emu::alloc_count();
  // ZERO_SIZE_PTR is not null, so a null check does not take an empty request for a failure. It
  // must not be dereferenced either.
  EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  EXPECT_EQ(kzalloc(0, GFP_ATOMIC), ZERO_SIZE_PTR);
  EXPECT_EQ(kvmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  kfree(ZERO_SIZE_PTR);
  kfree(nullptr);
  kvfree(ZERO_SIZE_PTR);
  kvfree(nullptr);
  vfree(nullptr);
  kmem_cache_destroy(nullptr);
  // Empty requests are not counted, so they cannot use up an nth fault.
  EXPECT_EQ(emu::alloc_count(), counted);
  EXPECT_EQ(emu::mem_outstanding(), 0u);
}

TEST_F(MemTest, SizesAboveFourMiBFailCleanly) {
  unsigned long counted = emu::alloc_count();
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
  EXPECT_TRUE(emu::log_contains_substr("kmalloc: size above KMALLOC_MAX_SIZE")) << emu::log_dump();
  // Declares the one warning provoked above, so that TearDown's check for unexpected warnings does
  // not trip over it.
  expect_warnings(1, "kmalloc: size above KMALLOC_MAX_SIZE");
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(kmalloc(1UL << 40, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(kzalloc(~0UL, GFP_NOIO | __GFP_NOWARN), nullptr);
  // 2^62 * 8 is 2^65, which wraps to 0 in 64 bits. Without the overflow check the call would look
  // like an empty request and return ZERO_SIZE_PTR instead of null.
  EXPECT_EQ(kmalloc_array(1UL << 62, 8, GFP_KERNEL), nullptr);
  EXPECT_EQ(kcalloc(~0UL, 2, GFP_KERNEL), nullptr);
  // The two array calls carry no __GFP_NOWARN and are silent all the same: an overflowing product
  // is refused without the size warning.
  EXPECT_TRUE(emu::log_since(mark).empty());
  EXPECT_EQ(emu::alloc_count(), counted);

  // The limit itself is allowed. Writing the first and last byte shows that the whole block is
  // usable.
  char *big = (char *)kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  ASSERT_NE(big, nullptr);
  big[0] = 1;
  big[KMALLOC_MAX_SIZE - 1] = 2;
  EXPECT_EQ(emu::mem_outstanding_bytes(mem_kind::kmalloc), KMALLOC_MAX_SIZE);
  kfree(big);
}

TEST_F(MemTest, OnlyZeroingCallsGiveZeroedMemory) {
  void *k = kmalloc(200, GFP_KERNEL);
  void *z = kzalloc(200, GFP_KERNEL);
  void *c = kcalloc(25, 8, GFP_KERNEL);
  void *v = vmalloc(5000);
  void *vz = vzalloc(5000);
  ASSERT_TRUE(k && z && c && v && vz);
  // Memory that was not asked to be zeroed must hold something else, so that code relying on
  // accidental zeros fails under test.
  EXPECT_FALSE(all_bytes(k, 200, 0));
  EXPECT_FALSE(all_bytes(v, 5000, 0));
  EXPECT_TRUE(all_bytes(z, 200, 0));
  EXPECT_TRUE(all_bytes(c, 200, 0));
  EXPECT_TRUE(all_bytes(vz, 5000, 0));
  // vmalloc memory starts on a page boundary even though 5000 bytes is not a whole number of
  // pages.
  EXPECT_EQ((uintptr_t)v % PAGE_SIZE, 0u);
  for (void *p : {k, z, c})
    kfree(p);
  vfree(v);
  vfree(vz);
}

TEST_F(MemTest, DupsAndReallocAreAccountedKmalloc) {
  char *s = kstrdup("wyr_record_cache", GFP_KERNEL);
  // Copies at most three characters and adds the terminator, giving "abc".
  char *n = kstrndup("abcdef", 3, GFP_KERNEL);
  int data[3] = {1, 2, 3};
  int *m = (int *)kmemdup(data, sizeof(data), GFP_KERNEL);
  ASSERT_TRUE(s && n && m);
  EXPECT_STREQ(s, "wyr_record_cache");
  EXPECT_STREQ(n, "abc");
  EXPECT_EQ(m[2], 3);
  EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), 3u);

  // On success krealloc has taken over m, so only grown may be used or freed from here on. The
  // count stays at three because the old block is not left behind.
  int *grown = (int *)krealloc(m, 100 * sizeof(int), GFP_KERNEL);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[1], 2);
  emu::fail_nth_alloc(1);
  EXPECT_EQ(krealloc(grown, 1000 * sizeof(int), GFP_KERNEL), nullptr);
  EXPECT_EQ(grown[2], 3);  // the old block survives a failed krealloc
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), 3u);
  // Resizing to zero frees the block, so grown is not freed again below.
  EXPECT_EQ(krealloc(grown, 0, GFP_KERNEL), ZERO_SIZE_PTR);
  kfree(s);
  kfree(n);
}

// ---- kvmalloc ----

TEST_F(MemTest, KvmallocFallsBackToVmallocOnlyWithFullGfpKernel) {
  // Small: kmalloc, never vmalloc.
  void *small = kvmalloc(PAGE_SIZE, GFP_KERNEL);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(is_vmalloc_addr(small));

  // Above a page with kmalloc failing: vmalloc, without a warning.
  uint64_t mark = emu::log_mark();
  // Only the kmalloc attempt inside the next call fails; the vmalloc that follows is of another
  // kind and goes through.
  emu::fail_nth_alloc(1, mem_kind::kmalloc);
  char *fallback = (char *)kvzalloc(3 * PAGE_SIZE, GFP_KERNEL);
  ASSERT_NE(fallback, nullptr);
  EXPECT_TRUE(is_vmalloc_addr(fallback));
  // Any address inside the area is recognised, not only its start.
  EXPECT_TRUE(is_vmalloc_addr(fallback + 2 * PAGE_SIZE + 7));
  // Zeroing has to survive the switch from kmalloc to vmalloc.
  EXPECT_TRUE(all_bytes(fallback, 3 * PAGE_SIZE, 0));
  EXPECT_TRUE(emu::log_since(mark).empty());

  // Beyond kmalloc's limit: straight to vmalloc.
  void *huge = kvmalloc_array(2, KMALLOC_MAX_SIZE, GFP_KERNEL);
  ASSERT_NE(huge, nullptr);
  EXPECT_TRUE(is_vmalloc_addr(huge));

  // Without all of GFP_KERNEL it is plain kmalloc: no fallback.
  emu::fail_nth_alloc(1, mem_kind::kmalloc);
  EXPECT_EQ(kvmalloc(3 * PAGE_SIZE, GFP_NOFS), nullptr);
  // At 8 MiB this is beyond what kmalloc can give, and with GFP_NOIO there is no vmalloc to turn
  // to.
  EXPECT_EQ(kvmalloc(2 * KMALLOC_MAX_SIZE, GFP_NOIO | __GFP_NOWARN), nullptr);
  // These are fallback and huge; the single kmalloc block is small.
  EXPECT_EQ(emu::mem_outstanding(mem_kind::vmalloc), 2u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), 1u);

  // The same call frees all three, because it tells kmalloc from vmalloc memory by the address.
  kvfree(small);
  kvfree(fallback);
  kvfree(huge);
}

// ---- slab caches ----

struct align_case {
  const char *name;
  unsigned int size;
  unsigned int align;
  slab_flags_t flags;
  // The alignment that the cache must end up with, given the requested one, the flags and the
  // object size.
  unsigned int expected;
};
void PrintTo(const align_case &c, std::ostream *os) { *os << c.name; }

class SlabAlignment : public MemTest, public ::testing::WithParamInterface<align_case> {};

TEST_P(SlabAlignment, EveryObjectIsAligned) {
  const align_case &c = GetParam();
  struct kmem_cache *cache = kmem_cache_create(c.name, c.size, c.align, c.flags, nullptr);
  ASSERT_NE(cache, nullptr);
  EXPECT_STREQ(cache->name, c.name);
  EXPECT_EQ(cache->object_size, c.size);
  EXPECT_EQ(cache->flags, c.flags);
  EXPECT_EQ(cache->align, c.expected);
  // object_size is what the caller asked for, while size is the padded one. It must be a multiple
  // of the alignment, or the objects packed after the first would lose it.
  EXPECT_EQ(cache->size % c.expected, 0u);
  // Sixteen objects are held at once, so later positions are tested as well as the first.
  void *objs[16];
  for (void *&o : objs) {
    o = kmem_cache_alloc(cache, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ((uintptr_t)o % c.expected, 0u);
    memset(o, 0xab, c.size);
  }
  for (void *o : objs)
    kmem_cache_free(cache, o);
  kmem_cache_destroy(cache);
}

// With SLAB_HWCACHE_ALIGN the 64-byte line is halved while the object still fits in half: 24 bytes
// gives 32, 8 bytes gives 8, but 40 stays at 64. A larger explicit alignment wins, as with 256,
// and without either the result is 8.
INSTANTIATE_TEST_SUITE_P(Caches, SlabAlignment,
                         ::testing::Values(align_case{"hw_line", 40, 0, SLAB_HWCACHE_ALIGN, 64},
                                           align_case{"hw_two_lines", 72, 0, SLAB_HWCACHE_ALIGN, 64},
                                           align_case{"hw_half_line", 24, 0, SLAB_HWCACHE_ALIGN, 32},
                                           align_case{"hw_small", 8, 0, SLAB_HWCACHE_ALIGN, 8},
                                           align_case{"reclaim", 40, 0, SLAB_RECLAIM_ACCOUNT, 8},
                                           align_case{"explicit", 16, 128, 0, 128},
                                           align_case{"hw_and_explicit", 40, 256, SLAB_HWCACHE_ALIGN, 256}),
                         [](const auto &info) { return std::string(info.param.name); });

int ctor_calls;
// Writes 32 bytes, so it may only be given to a cache with objects of at least that size.
void count_ctor(void *obj) {
  ctor_calls++;
  memset(obj, 0x11, 32);
}

TEST_F(MemTest, CacheObjectsAreConstructedOrZeroedOrPoisoned) {
  ctor_calls = 0;
  struct kmem_cache *with_ctor = kmem_cache_create("ctor_cache", 32, 0, 0, count_ctor);
  struct kmem_cache *plain = kmem_cache_create("plain_cache", 32, 0, 0, nullptr);
  ASSERT_TRUE(with_ctor && plain);
  void *a = kmem_cache_alloc(with_ctor, GFP_KERNEL);
  void *z = kmem_cache_zalloc(plain, GFP_KERNEL);
  void *p = kmem_cache_alloc(plain, GFP_KERNEL);
  ASSERT_TRUE(a && z && p);
  // One object was taken from the cache with a constructor, so one call is expected; the plain
  // cache adds none.
  EXPECT_EQ(ctor_calls, 1);
  EXPECT_TRUE(all_bytes(a, 32, 0x11));
  EXPECT_TRUE(all_bytes(z, 32, 0));
  // A plain allocation carries a non-zero fill, as kmalloc memory does.
  EXPECT_FALSE(all_bytes(p, 32, 0));
  kmem_cache_free(with_ctor, a);
  kmem_cache_free(plain, z);
  // kfree of a slab object gives it back to its cache, as SLUB does.
  kfree(p);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::slab), 0u);
  kmem_cache_destroy(with_ctor);
  kmem_cache_destroy(plain);
}

TEST_F(MemTest, CacheCreationFailuresAreReported) {
  // Four bytes is less than a pointer and is refused as -22 (EINVAL); the alignment table above
  // shows that 8 bytes is accepted.
  EXPECT_EQ(kmem_cache_create("tiny", 4, 0, 0, nullptr), nullptr);
  EXPECT_TRUE(emu::log_find(4, "kmem_cache_create(tiny) failed with error -22")) << emu::log_dump();
  EXPECT_EQ(kmem_cache_create("weird_flags", 64, 0, 0x1, nullptr), nullptr);
  EXPECT_EQ(kmem_cache_create(nullptr, 64, 0, 0, nullptr), nullptr);
  // Here the arguments are valid and memory is what runs out, so the log must say -12 (ENOMEM) and
  // not -22.
  emu::fail_nth_alloc(1, mem_kind::cache);
  EXPECT_EQ(kmem_cache_create("zn_extent_node", 48, 0, SLAB_RECLAIM_ACCOUNT, nullptr), nullptr);
  EXPECT_TRUE(emu::log_find(4, "kmem_cache_create(zn_extent_node) failed with error -12")) << emu::log_dump();
}

// ---- pages ----

TEST_F(MemTest, PagesStartWithOneReferenceAndNoPrivate) {
  // Order 2 means 2^2 = 4 contiguous pages, tracked as one allocation through the first struct
  // page.
  struct page *p = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(page_private(p), 0u);
  char *addr = (char *)page_address(p);
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
  // The struct pages and the data advance together. The extra 123 bytes check that an address
  // within a page still maps to that page.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(page_address(p + i), addr + i * PAGE_SIZE);
    EXPECT_EQ(virt_to_page(addr + i * PAGE_SIZE + 123), p + i);
  }
  memset(addr, 0, 4 * PAGE_SIZE);
  EXPECT_EQ(emu::mem_outstanding_bytes(mem_kind::page), 4 * PAGE_SIZE);
  // Leaves a value behind so that the new page at the end can show that it does not inherit one.
  set_page_private(p, 0xabc);
  EXPECT_EQ(page_private(p), 0xabcu);

  get_page(p);
  EXPECT_EQ(page_count(p), 2);
  // Freeing only drops a reference: the count goes from 2 to 1 and the pages stay allocated until
  // put_page drops the last.
  __free_pages(p, 2);  // the allocation's reference; ours remains
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
  EXPECT_EQ(page_count(p), 1);
  put_page(p);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 0u);

  struct page *again = alloc_page(GFP_NOIO);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(page_private(again), 0u);
  __free_page(again);
}

TEST_F(MemTest, PageOrderLimitAndAddressBasedCalls) {
  // MAX_ORDER is an exclusive bound here: MAX_ORDER - 1 is the largest order that succeeds.
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
  struct page *largest = alloc_pages(GFP_KERNEL, MAX_ORDER - 1);
  ASSERT_NE(largest, nullptr);
  __free_pages(largest, MAX_ORDER - 1);

  // These calls hand out an address as unsigned long and report failure as 0, which free_page
  // accepts in turn.
  unsigned long zeroed = get_zeroed_page(GFP_KERNEL);
  ASSERT_NE(zeroed, 0u);
  EXPECT_TRUE(all_bytes((void *)zeroed, PAGE_SIZE, 0));
  unsigned long two = __get_free_pages(GFP_ATOMIC, 1);
  ASSERT_NE(two, 0u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 2u);
  free_page(zeroed);
  free_pages(two, 1);
  free_page(0);
}

TEST_F(MemTest, HighmemHelpersMapAndZero) {
  struct page *p = alloc_page(GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  char *a = (char *)kmap_atomic(p);
  // The mapping is simply the page's own address, which is why a can still be read after
  // kunmap_atomic. What the pair does change is the preempt count, so code in between must not
  // sleep.
  EXPECT_EQ(a, page_address(p));
  EXPECT_EQ(preempt_count(), 1);
  memset(a, 0x77, PAGE_SIZE);
  kunmap_atomic(a);
  EXPECT_EQ(preempt_count(), 0);
  // Clears bytes 100 to 149; the checks on both sides catch a range that starts early or ends
  // late.
  zero_user(p, 100, 50);
  EXPECT_TRUE(all_bytes(a + 100, 50, 0));
  EXPECT_TRUE(all_bytes(a, 100, 0x77));
  EXPECT_TRUE(all_bytes(a + 150, PAGE_SIZE - 150, 0x77));
  clear_highpage(p);
  EXPECT_TRUE(all_bytes(a, PAGE_SIZE, 0));
  __free_page(p);
}

TEST_F(MemTest, NodeDirtyCounterFollowsIncAndDec) {
  struct page *p = alloc_page(GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  inc_node_page_state(p, NR_FILE_DIRTY);
  inc_node_page_state(p, NR_FILE_DIRTY);
  dec_node_page_state(p, NR_FILE_DIRTY);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 1);
  EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), 1u);
  // The other counter must not move with the dirty one.
  EXPECT_EQ(emu::node_page_state(NR_WRITEBACK), 0);
  // From 1, two decrements lead to -1.
  dec_node_page_state(p, NR_FILE_DIRTY);
  dec_node_page_state(p, NR_FILE_DIRTY);
  // An unbalanced dec shows as negative to tests; the kernel reader clamps.
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), -1);
  EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), 0u);
  __free_page(p);
}

// ---- misuse is a BUG ----

using MemDeathTest = MemTest;

// Each statement dies in a child process, so the blocks it leaves allocated do not reach this
// process's accounting. The patterns name the call and the reason, so that a crash for some other
// cause does not pass.
TEST_F(MemDeathTest, DoubleFreesAndWrongAllocatorsAreBugs) {
  EXPECT_DEATH(
      {
        void *p = kmalloc(8, GFP_KERNEL);
        kfree(p);
        kfree(p);
      },
      "kernel BUG.*kfree: .* is not a live allocation");
  EXPECT_DEATH(kfree(vmalloc(64)), "kernel BUG.*kfree: .* is vmalloc memory");
  EXPECT_DEATH(kfree(page_address(alloc_page(GFP_KERNEL))), "kernel BUG.*kfree: .* is page memory");
  // Two pages freed as one would strand the second, so the order is compared with the one recorded
  // at allocation.
  EXPECT_DEATH(__free_pages(alloc_pages(GFP_KERNEL, 1), 0), "kernel BUG.*freed with order 0 but allocated with order 1");
  EXPECT_DEATH(
      {
        struct kmem_cache *a = kmem_cache_create("cache_a", 16, 0, 0, nullptr);
        struct kmem_cache *b = kmem_cache_create("cache_b", 16, 0, 0, nullptr);
        kmem_cache_free(b, kmem_cache_alloc(a, GFP_KERNEL));
      },
      "kernel BUG.*kmem_cache_free\\(cache_b\\): .* belongs to cache cache_a");
  EXPECT_DEATH(
      {
        struct page *p = alloc_page(GFP_KERNEL);
        __free_page(p);
        __free_page(p);
      },
      "kernel BUG.*__free_pages: .* is not the first page of a live page allocation");
  // Only page-allocator memory has a struct page here, so a kmalloc address is refused rather than
  // mapped to a wrong one.
  EXPECT_DEATH(virt_to_page(kmalloc(64, GFP_KERNEL)), "kernel BUG.*virt_to_page: .* is not page-allocator memory");
}

struct sleeping_case {
  const char *name;
  // Allocates with the given flags and frees at once, so a row leaves nothing behind and needs no
  // other state than g_cache.
  std::function<void(gfp_t)> alloc_and_free;
};
void PrintTo(const sleeping_case &c, std::ostream *os) { *os << c.name; }

const sleeping_case sleeping_cases[] = {
    {"kmalloc", [](gfp_t gfp) { kfree(kmalloc(32, gfp)); }},
    {"kvmalloc", [](gfp_t gfp) { kvfree(kvmalloc(32, gfp)); }},
    {"slab", [](gfp_t gfp) { kmem_cache_free(g_cache, kmem_cache_alloc(g_cache, gfp)); }},
    {"pages", [](gfp_t gfp) { __free_pages(alloc_pages(gfp, 0), 0); }},
};

class SleepingAllocation : public MemTest, public ::testing::WithParamInterface<sleeping_case> {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    // Set directly and for every row, although only the slab one reads it. It is created before
    // preemption is disabled.
    g_cache = kmem_cache_create("atomic_ctx_cache", 32, 0, 0, nullptr);
    ASSERT_NE(g_cache, nullptr);
  }
  void TearDown() override {
    kmem_cache_destroy(g_cache);
    MemTest::TearDown();
  }
};

// The two death statements disable preemption in the child only, so the count here is still
// balanced when the atomic part begins.
TEST_P(SleepingAllocation, BlockingFlagsInAtomicContextAreABug) {
  const sleeping_case &c = GetParam();
  EXPECT_DEATH(
      {
        preempt_disable();
        c.alloc_and_free(GFP_KERNEL);
      },
      "sleeping function called from invalid context");
  EXPECT_DEATH(
      {
        preempt_disable();
        c.alloc_and_free(GFP_NOIO);
      },
      "sleeping function called from invalid context");
  // Atomic flags never sleep.
  preempt_disable();
  c.alloc_and_free(GFP_ATOMIC);
  // GFP_NOWAIT lacks direct reclaim just as GFP_ATOMIC does, which is what makes both usable here.
  c.alloc_and_free(GFP_NOWAIT);
  preempt_enable();
  EXPECT_EQ(emu::mem_outstanding(mem_kind::slab), 0u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), 0u);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 0u);
}

INSTANTIATE_TEST_SUITE_P(Allocators, SleepingAllocation, ::testing::ValuesIn(sleeping_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MemDeathTest, SleepingAllocationInInterruptContextIsABug) {
  emu::boot();
  void *atomic = nullptr;
  struct page *page = nullptr;
  // The results are kept in outer variables and checked after the handler returns, outside
  // interrupt context.
  emu::run_in_irq([&] {
    atomic = kmalloc(64, GFP_ATOMIC);
    page = alloc_page(GFP_NOWAIT);
  });
  EXPECT_NE(atomic, nullptr);
  EXPECT_NE(page, nullptr);
  // Freeing takes no flags and is allowed in interrupt context for both kinds.
  emu::run_in_irq([&] {
    kfree(atomic);
    __free_page(page);
  });
  // The child runs the test from its start, so it has booted too by the time it gets here.
  EXPECT_DEATH(emu::run_in_irq([] { kfree(kmalloc(64, GFP_KERNEL)); }),
               "sleeping function called from invalid context");
  emu::shutdown();
}

// vmalloc takes no gfp flags, so a caller cannot ask it not to sleep, and even 16 bytes are
// refused in atomic context.
TEST_F(MemDeathTest, VmallocAlwaysSleeps) {
  EXPECT_DEATH(
      {
        preempt_disable();
        vfree(vmalloc(16));
      },
      "sleeping function called from invalid context");
}

}  // namespace
