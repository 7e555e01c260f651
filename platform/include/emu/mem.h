// Allocation accounting and fault injection for tests (thread-safe).
//
// Every allocation is accounted by kind until it is freed. Fault injection
// lives in the allocators: an allocation that fault injection may fail is
// "counted" (alloc_count); counted are all allocations except kmalloc(0),
// requests refused for their size, and __GFP_NOFAIL ones. kvmalloc counts
// its kmalloc and, if it falls back, its vmalloc; kmem_cache_create counts
// one allocation of kind cache.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include <emu/faults.h>
#include <linux/mmzone.h>
#include <linux/types.h>

namespace emu {

enum class mem_kind {
  any,
  kmalloc,  // kmalloc family, kstrdup, kmemdup, kvmalloc's kmalloc
  vmalloc,  // vmalloc, vzalloc, kvmalloc's fallback
  slab,     // objects of kmem_cache_alloc
  page,     // alloc_pages blocks (one per call, whatever the order)
  cache,    // kmem_cache descriptors themselves
};

const char *mem_kind_name(mem_kind kind);

// Outstanding allocations (count, and bytes asked for) of a kind.
size_t mem_outstanding(mem_kind kind = mem_kind::any);
size_t mem_outstanding_bytes(mem_kind kind = mem_kind::any);
// Outstanding objects of the caches with this name.
size_t mem_outstanding_in_cache(const char *cache_name);
// What is outstanding: totals per kind and per cache, then the oldest
// allocations one per line (kind, size, cache name, address, gfp, caller).
std::string mem_report();
// Releases everything outstanding (for tests that leak on purpose) and
// clears the counters, the faults and the node page counters.
void mem_reset();

// The n-th counted allocation of this kind from now (1-based) fails, once;
// n = 0 disarms. Replaces an earlier request of this kind.
void fail_nth_alloc(unsigned long n, mem_kind kind = mem_kind::any);
// Until cleared, every counted allocation whose flags hold all bits of
// mask and none of exclude fails. For example (GFP_ATOMIC) fails atomic
// allocations; (__GFP_DIRECT_RECLAIM, __GFP_IO) fails GFP_NOIO ones but
// not GFP_NOFS or GFP_KERNEL. vmalloc counts as GFP_KERNEL. mask 0 disarms.
void fail_allocs_with_gfp(gfp_t mask, gfp_t exclude = 0);
// Until cleared, each counted allocation of the kind fails by chance
// rate.rate, drawn from rate.seed and its number among those counted since
// this call: the same seed fails the same allocations of a run that makes
// them in the same order. Rate 0 disarms.
void fail_allocs_at_rate(const fault_rate &rate, mem_kind kind = mem_kind::any);
void clear_alloc_faults();
// True while a fail_nth_alloc request has not fired yet.
bool alloc_fault_armed();
// Allocations failed by injection since the last mem_reset.
unsigned long alloc_faults_injected();
// Counted allocations since the last mem_reset; the difference of two
// readings is the number a scenario made.
unsigned long alloc_count(mem_kind kind = mem_kind::any);

// Failure sweep: runs scenario(n) with the n-th counted allocation of the
// kind failing, for n = 1, 2, ..., until a run in which the fault did not
// fire (the scenario made fewer than n allocations). Returns the number of
// runs in which it fired. Faults are cleared after each run.
unsigned long alloc_failure_sweep(const std::function<void(unsigned long n)> &scenario,
                                  mem_kind kind = mem_kind::any);

// How many bytes from addr (of n) come before the first byte of a live
// allocation of the platform's allocators (kmalloc, vmalloc, slab objects,
// page blocks): n when the range holds none. User copies refuse such memory,
// as the kernel's refuse addresses above the user limit.
size_t kernel_memory_at(const void *addr, size_t n);

// Node page counter (inc_node_page_state and friends), unclamped.
long node_page_state(enum node_stat_item item);

}  // namespace emu
