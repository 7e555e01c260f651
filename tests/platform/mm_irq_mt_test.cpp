// Proves that memory freed in interrupt context by several interrupt
// threads at once, after random delays, while tasks go on allocating (the
// way completions free what submitters allocated), is accounted exactly,
// is never handed out twice, and leaves nothing behind.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <emu/irq.h>
#include <emu/mem.h>
#include <linux/gfp.h>
#include <linux/hardirq.h>
#include <linux/mm.h>
#include <linux/slab.h>

namespace {

using emu::mem_kind;

class MemIrqMtTest : public PlatformTest, public ::testing::WithParamInterface<int> {
 protected:
  // The test parameter is the number of interrupt threads, and it is set before the base fixture's
  // own set-up runs.
  void SetUp() override {
    emu::set_irq_threads(GetParam());
    PlatformTest::SetUp();
  }
};

// One allocation, copied by value into the callback that frees it. For a page, p is the struct
// page and not its memory; size is the count of bytes filled and checked, which can be less than
// was allocated.
struct object {
  mem_kind kind;
  void *p;
  size_t size;
  unsigned char pattern;
};

void *memory_of(const object &o) { return o.kind == mem_kind::page ? page_address((struct page *)o.p) : o.p; }

TEST_P(MemIrqMtTest, FreesInInterruptsWhileTasksAllocateAreAccountedExactly) {
  struct kmem_cache *cache = kmem_cache_create("irq_free_cache", 40, 0, 0, nullptr);
  ASSERT_NE(cache, nullptr);
  constexpr int kAllocators = 6;
  const int per_thread = 1500;
  std::atomic<int> freed{0}, bad{0}, outside_irq{0};
  std::atomic<bool> done{false};

  // A reader walks the registry meanwhile, as the leak report does.
  std::thread reader([&] {
    while (!done.load())
      (void)emu::mem_outstanding_bytes(mem_kind::page);
  });
  std::vector<std::thread> allocators;
  for (int t = 0; t < kAllocators; t++) {
    allocators.emplace_back([&, t] {
      std::mt19937 rng(77 + t);
      for (int i = 0; i < per_thread; i++) {
        object o;
        // Each thread has its own 32 values, so objects of two threads never share a pattern:
        // thread 5 at i = 31 gives 191, which still fits a byte.
        o.pattern = (unsigned char)(t * 32 + i % 32);
        switch (rng() % 3) {
        case 0:
          // The random length is not kept, so size is 1 and just the first byte is written and
          // checked.
          o = {mem_kind::kmalloc, kmalloc(1 + rng() % 300, GFP_NOIO), 1, o.pattern};
          break;
        case 1:
          o = {mem_kind::slab, kmem_cache_alloc(cache, GFP_ATOMIC), 40, o.pattern};
          break;
        default:
          o = {mem_kind::page, alloc_page(GFP_KERNEL), PAGE_SIZE, o.pattern};
          break;
        }
        ASSERT_NE(o.p, nullptr);
        memset(memory_of(o), o.pattern, o.size);
        emu::irq_after(rng() % 40, [o, cache, &freed, &bad, &outside_irq] {
          if (!in_interrupt())
            outside_irq++;
          const unsigned char *b = (const unsigned char *)memory_of(o);
          // Checked before the free, while the object is still owned. The stride samples a page
          // sparsely and reads only byte 0 of a 40-byte slab object; bad counts mismatched bytes,
          // not objects.
          for (size_t k = 0; k < o.size; k += 97)
            if (b[k] != o.pattern)
              bad++;
          switch (o.kind) {
          case mem_kind::kmalloc: kfree(o.p); break;
          case mem_kind::slab: kmem_cache_free(cache, o.p); break;
          default: __free_page((struct page *)o.p); break;
          }
          freed++;
        });
      }
    });
  }
  for (auto &a : allocators)
    a.join();
  // The joins come first so that no new callback can be queued; the drain must then finish before
  // the counters are read and the cache, which callbacks still use, is destroyed.
  emu::irq_drain();
  done = true;
  reader.join();
  EXPECT_EQ(freed.load(), kAllocators * per_thread);
  EXPECT_EQ(bad.load(), 0) << "an object was handed out while another still held it";
  EXPECT_EQ(outside_irq.load(), 0);
  EXPECT_EQ(emu::mem_outstanding(mem_kind::kmalloc), 0u) << emu::mem_report();
  EXPECT_EQ(emu::mem_outstanding(mem_kind::page), 0u);
  EXPECT_EQ(emu::mem_outstanding_in_cache("irq_free_cache"), 0u);
  kmem_cache_destroy(cache);
}

INSTANTIATE_TEST_SUITE_P(Threads, MemIrqMtTest, ::testing::Values(1, 4, 8),
                         [](const ::testing::TestParamInfo<int> &p) { return std::to_string(p.param) + "irq"; });

}  // namespace
