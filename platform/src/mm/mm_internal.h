// The allocation registry shared by the allocators in mm_*.cpp.
//
// One lock guards the registry; it is held only for map updates and
// counters, never across a printk or a BUG report, so the allocators are
// safe to call from any thread and from irq context.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include <emu/mem.h>
#include <linux/slab.h>

#include "../lib/spin_then_block.h"

namespace emu::mm {

constexpr int kKinds = 6;  // mem_kind values
constexpr unsigned char kPoisonInUse = 0x5a;

constexpr int kind_index(mem_kind kind) { return static_cast<int>(kind); }

// One live allocation, keyed by its start address.
struct alloc_rec {
  mem_kind kind;
  size_t size;               // bytes asked for; pages: PAGE_SIZE << order
  gfp_t gfp;
  struct kmem_cache *cache;  // slab: the object's cache; cache: itself
  struct page *pages;        // page: the struct page array of the block
  unsigned int order;        // page: the order
  const void *caller;        // return address of the allocating call
  uint64_t seq;              // allocation order, for the report
};

// The registry's lock: a free in a completion must not put an allocating
// task to sleep (the kernel's allocators never sleep on each other).
using registry_lock = emu::detail::spin_then_block_lock;

class registry {
 public:
  // Counts an allocation attempt and decides whether fault injection
  // fails it. __GFP_NOFAIL requests are neither counted nor failed.
  bool admit(mem_kind kind, gfp_t gfp);
  void insert(const void *addr, alloc_rec rec);
  // Removes the record at addr into *out; false when addr starts none.
  bool remove(const void *addr, alloc_rec *out);
  // The live record at exactly addr; false when there is none.
  bool find(const void *addr, alloc_rec *out);
  // The live record whose range holds addr, and its start.
  bool find_containing(const void *addr, alloc_rec *out, uintptr_t *start);
  // The start address of the page block whose first struct page is head.
  bool find_page_block(const struct page *head, uintptr_t *start, alloc_rec *out);
  size_t cache_objects(const struct kmem_cache *cache);

  // Guards everything below.
  registry_lock mu;
  std::map<uintptr_t, alloc_rec> live;
  std::unordered_map<const struct page *, uintptr_t> page_blocks;
  std::unordered_map<const struct kmem_cache *, size_t> objects_of;
  size_t count[kKinds] = {};
  size_t bytes[kKinds] = {};
  unsigned long attempts[kKinds] = {};
  unsigned long nth_left[kKinds] = {};  // 0: no n-th fault armed
  gfp_t fault_mask = 0, fault_exclude = 0;
  // fail_allocs_at_rate: counted allocations of rate_kind since it was set.
  emu::fault_rate rate;
  int rate_kind = 0;
  unsigned long long rate_seen = 0;
  unsigned long injected = 0;
  uint64_t next_seq = 1;
};

registry &reg();

// Host memory of the given alignment (a power of two >= sizeof(void *)).
void *host_alloc(size_t align, size_t size);
void host_free(const void *p);
// Frees what a record owns (memory, struct pages, cache name).
void release(uintptr_t start, const alloc_rec &rec);

// A kernel BUG with a formatted reason.
[[noreturn]] void mm_bug(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define MM_BUG(...) ::emu::mm::mm_bug(__FILE__, __LINE__, __VA_ARGS__)

void reset_node_counters();

}  // namespace emu::mm
