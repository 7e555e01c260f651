// Proves that allocating and freeing from many threads at once, with
// faults armed and reports taken meanwhile, keeps the accounting exact and
// hands every thread memory of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <emu/mem.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/vmstat.h>

#include "tests/support/fixture.h"

namespace {

using emu::mem_kind;

// ZLV_LONG_TESTS=1 runs ten times the iterations.
int iterations(int base) { return getenv("ZLV_LONG_TESTS") ? base * 10 : base; }

// The parameter is the number of worker threads. Tests must hand back whatever they allocate,
// because TearDown expects an outstanding count of zero.
class MemMtTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { emu::mem_reset(); }
  void TearDown() override {
    // Some tests end with a rule still armed, such as the GFP_ATOMIC one, so it is dropped here
    // before it can reach later allocations.
    emu::clear_alloc_faults();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }
  zlvtest::watchdog test_limit_{"the test to end", zlvtest::kTestLimitSeconds};
  int threads() const { return GetParam(); }
};

// One live allocation with what is needed to check and free it. For the page kind p is the struct
// page, not the data, so reads and writes go through memory_of.
struct held {
  mem_kind kind;
  void *p;
  size_t size;
  unsigned char pattern;
};

// Shared by the workers without a lock: it is set before they start and destroyed after they are
// joined.
struct kmem_cache *mt_cache;

// Picks one of five allocation calls. The kvmalloc case is labelled vmalloc although kmalloc may
// have served it; that holds only because release frees this kind with kvfree, which goes by
// address. For the same reason the test does not compare a vmalloc count.
held allocate(std::mt19937 &rng, unsigned char pattern) {
  switch (rng() % 5) {
  case 0: {
    size_t n = 1 + rng() % 512;
    return {mem_kind::kmalloc, kmalloc(n, GFP_NOIO), n, pattern};
  }
  case 1:
    return {mem_kind::slab, kmem_cache_alloc(mt_cache, GFP_ATOMIC), 48, pattern};
  case 2: {
    struct page *pg = alloc_pages(GFP_NOFS, 1);
    return {mem_kind::page, pg, 2 * PAGE_SIZE, pattern};
  }
  case 3:
    return {mem_kind::vmalloc, kvmalloc(3 * PAGE_SIZE, GFP_KERNEL), 3 * PAGE_SIZE, pattern};
  default:
    return {mem_kind::vmalloc, vmalloc(100), 100, pattern};
  }
}

void *memory_of(const held &h) { return h.kind == mem_kind::page ? page_address((struct page *)h.p) : h.p; }

// Samples every 61st byte before freeing: a 100-byte block is checked at 0 and 61, a 48-byte slab
// object only at 0. A mismatch returns early and leaves the block allocated.
void release(const held &h) {
  const unsigned char *b = (const unsigned char *)memory_of(h);
  for (size_t i = 0; i < h.size; i += 61)
    ASSERT_EQ(b[i], h.pattern) << "memory shared with another allocation";
  switch (h.kind) {
  case mem_kind::kmalloc: kfree(h.p); break;
  case mem_kind::slab: kmem_cache_free(mt_cache, h.p); break;
  // The order must be the 1 that allocate passed to alloc_pages.
  case mem_kind::page: __free_pages((struct page *)h.p, 1); break;
  default: kvfree(h.p); break;
  }
}

TEST_P(MemMtTest, ConcurrentAllocationsAreAccountedExactly) {
  mt_cache = kmem_cache_create("mt_cache", 48, 0, SLAB_HWCACHE_ALIGN, nullptr);
  ASSERT_NE(mt_cache, nullptr);
  const int n = threads();
  const int rounds = iterations(400);
  std::vector<std::vector<held>> live(n);
  std::atomic<bool> done{false};
  // Counts the workers plus the main thread, which meet twice: once when the allocating is over,
  // and again when the main thread has finished counting.
  std::barrier sync(n + 1);

  // A reader takes reports while the allocators run.
  std::thread reader([&] {
    while (!done.load()) {
      std::string r = emu::mem_report();
      EXPECT_FALSE(r.empty());
      (void)emu::mem_outstanding(mem_kind::slab);
      (void)emu::mem_outstanding_bytes();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++) {
    workers.emplace_back([&, t] {
      // A fixed seed per thread repeats that thread's choices from run to run; only the
      // interleaving varies.
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < rounds; i++) {
        // Frees in about a third of the rounds, provided something is held. The entry is removed
        // by moving the last one into its slot, so the vector needs no shifting.
        if (!live[t].empty() && rng() % 3 == 0) {
          size_t k = rng() % live[t].size();
          release(live[t][k]);
          live[t][k] = live[t].back();
          live[t].pop_back();
          continue;
        }
        // The high four bits identify the thread and the low four the round. Thread 7 in round 399
        // writes 7 * 16 + 15 = 127, so two threads cannot share a pattern while there are at most
        // 16 of them.
        held h = allocate(rng, (unsigned char)(t * 16 + i % 16));
        ASSERT_NE(h.p, nullptr);
        memset(memory_of(h), h.pattern, h.size);
        live[t].push_back(h);
      }
      // Between the two waits no worker touches its vector, which lets the main thread read all of
      // them without a lock.
      sync.arrive_and_wait();  // the main thread counts what is held
      sync.arrive_and_wait();
      for (const held &h : live[t])
        release(h);
    });
  }
  sync.arrive_and_wait();
  size_t held_total = 0, held_slab = 0, held_pages = 0;
  for (const auto &v : live)
    for (const held &h : v) {
      held_total++;
      held_slab += h.kind == mem_kind::slab;
      held_pages += h.kind == mem_kind::page;
    }
  EXPECT_EQ(emu::mem_outstanding(), held_total + 1);  // + the cache
  EXPECT_EQ(emu::mem_outstanding(mem_kind::slab), held_slab);
  EXPECT_EQ(emu::mem_outstanding_in_cache("mt_cache"), held_slab);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), held_pages);
  // Each page entry is one order 1 allocation, hence two pages of bytes but a count of one.
  EXPECT_EQ(emu::mem_outstanding_bytes(mem_kind::page), held_pages * 2 * PAGE_SIZE);
  sync.arrive_and_wait();
  for (auto &w : workers)
    w.join();
  // The reader is stopped only after the workers are joined, so reports overlap the final frees as
  // well.
  done = true;
  reader.join();
  // Only the cache itself is left, and it is destroyed once its objects are gone.
  EXPECT_EQ(emu::mem_outstanding(), 1u);
  kmem_cache_destroy(mt_cache);
}

TEST_P(MemMtTest, NthFaultFiresExactlyOnceAcrossThreads) {
  const int n = threads();
  const int per_thread = iterations(300);
  std::atomic<int> failures{0};
  // Aims at the middle of the combined sequence: with 2 threads of 300 calls the 300th of 600
  // fails, whichever thread makes it.
  emu::fail_nth_alloc((unsigned long)(n * per_thread) / 2);
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++)
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; i++) {
        void *p = kmalloc(32, GFP_KERNEL);
        if (!p)
          failures++;
        // Also runs for the failed call, where p is null and kfree does nothing.
        kfree(p);
      }
    });
  for (auto &w : workers)
    w.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(emu::alloc_faults_injected(), 1u);
  EXPECT_FALSE(emu::alloc_fault_armed());
  // The failed attempt is counted too, so the total is the number of calls, not of successes.
  EXPECT_EQ(emu::alloc_count(mem_kind::kmalloc), (unsigned long)(n * per_thread));
}

TEST_P(MemMtTest, GfpFaultFailsOnlyMatchingAllocationsOnEveryThread) {
  const int n = threads();
  const int per_thread = iterations(300);
  std::atomic<int> atomic_ok{0}, kernel_failed{0};
  emu::fail_allocs_with_gfp(GFP_ATOMIC);
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++)
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; i++) {
        // Each round pairs a request that matches the rule with one that does not, so a rule that
        // leaked across flags or threads would show in either counter.
        struct page *a = alloc_page(GFP_ATOMIC);
        void *k = kmalloc(64, GFP_KERNEL);
        atomic_ok += a != nullptr;
        kernel_failed += k == nullptr;
        if (a)
          __free_page(a);
        kfree(k);
      }
    });
  for (auto &w : workers)
    w.join();
  EXPECT_EQ(atomic_ok.load(), 0);
  EXPECT_EQ(kernel_failed.load(), 0);
  EXPECT_EQ(emu::alloc_faults_injected(), (unsigned long)(n * per_thread));
}

TEST_P(MemMtTest, SharedPageReferencesAndNodeCountersStayExact) {
  struct page *shared = alloc_page(GFP_KERNEL);
  ASSERT_NE(shared, nullptr);
  const int n = threads();
  const int per_thread = iterations(2000);
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++)
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; i++) {
        // The allocation's own reference is held until the threads are joined, so no put_page here
        // can drop the last one and free the page.
        get_page(shared);
        inc_node_page_state(shared, NR_FILE_DIRTY);
        put_page(shared);
        if (i % 2)
          dec_node_page_state(shared, NR_FILE_DIRTY);
      }
    });
  for (auto &w : workers)
    w.join();
  EXPECT_EQ(page_count(shared), 1);
  // Each thread increments every round and decrements on odd ones: 2000 rounds leave 1000, so 2
  // threads leave 2000.
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), (long)n * (per_thread / 2));
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 1u);
  __free_page(shared);
  // Takes the surplus out in one step, leaving the counter at zero.
  mod_node_page_state(nullptr, NR_FILE_DIRTY, -(long)n * (per_thread / 2));
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, MemMtTest, ::testing::Values(2, 8),
                         [](const auto &info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
