// The page allocator and the node page counters. A block of 2^order pages
// is one host allocation with its own array of struct page; the registry
// maps the memory to the block (virt_to_page) and the first page back to it.
#include <atomic>
#include <cstring>

#include "mm_internal.h"

#include <emu/mem.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/vmstat.h>

using emu::mem_kind;
using namespace emu::mm;

namespace {

// Signed, because a decrement may land before its matching increment and take an item below zero
// for a while. The atomics need no registry lock.
std::atomic<long> node_stat[NR_VM_NODE_STAT_ITEMS];

// The caller's address is a parameter because each public entry point must take its own return
// address; taken in this helper, it could name the entry point instead of the code that asked for
// memory.
struct page *do_alloc_pages(gfp_t gfp, unsigned int order, const void *caller) {
  if (order >= MAX_ORDER) {
    if (!(gfp & __GFP_NOWARN))
      emu_warn(__FILE__, __LINE__, "alloc_pages: order >= MAX_ORDER");
    return nullptr;
  }
  // Checked before admit, so a blocking request in atomic context is reported even when fault
  // injection would have failed it.
  if (gfpflags_allow_blocking(gfp))
    might_sleep();
  if (!reg().admit(mem_kind::page, gfp))
    return nullptr;
  size_t n = 1UL << order;
  void *mem = host_alloc(PAGE_SIZE, PAGE_SIZE << order);
  // With mem null no array is built either, so the one test below covers both failures.
  struct page *pages = mem ? new (std::nothrow) struct page[n] : nullptr;
  if (!pages) {
    host_free(mem);
    return nullptr;
  }
  for (size_t i = 0; i < n; i++) {
    struct page *p = &pages[i];
    p->flags = 0;
    // Only the first page carries the block's reference. Tail pages stay at 0, so get_page on one
    // ends in its BUG.
    atomic_set(&p->_refcount, i == 0 ? 1 : 0);
    p->private_ = 0;
    p->mapping = nullptr;
    p->index = 0;
    INIT_LIST_HEAD(&p->lru);
    p->virt = (char *)mem + i * PAGE_SIZE;
  }
  memset(mem, (gfp & __GFP_ZERO) ? 0 : kPoisonInUse, PAGE_SIZE << order);
  // Inserted last: once the record is in the registry, other threads can look the block up and
  // must find it complete.
  reg().insert(mem, alloc_rec{mem_kind::page, PAGE_SIZE << order, gfp, nullptr, pages, order, caller, 0});
  return pages;
}

// Drops one reference of the block headed by page; frees it at zero.
// order is checked against the allocation unless it is -1.
void drop_page_ref(struct page *page, int order, const char *fn) {
  uintptr_t start;
  alloc_rec rec;
  if (!page || !reg().find_page_block(page, &start, &rec))
    MM_BUG("%s: %px is not the first page of a live page allocation", fn, page);
  if (order >= 0 && (unsigned int)order != rec.order)
    MM_BUG("%s: page %px freed with order %d but allocated with order %u", fn, page, order, rec.order);
  // After alloc_pages (1) and get_page (2), __free_pages leaves 1 and the block lives on; the
  // put_page that reaches 0 frees it.
  int left = atomic_dec_return(&page->_refcount);
  if (left > 0)
    return;
  if (left < 0)
    MM_BUG("%s: page %px refcount below zero", fn, page);
  // The record goes before the memory. Released first, the same address could be handed to another
  // thread and registered while the old record was still there.
  reg().remove((void *)start, &rec);
  release(start, rec);
}

}  // namespace

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order) {
  return do_alloc_pages(gfp_mask, order, __builtin_return_address(0));
}

void __free_pages(struct page *page, unsigned int order) { drop_page_ref(page, (int)order, "__free_pages"); }

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
  struct page *page = do_alloc_pages(gfp_mask, order, __builtin_return_address(0));
  return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) {
  struct page *page = do_alloc_pages(gfp_mask | __GFP_ZERO, 0, __builtin_return_address(0));
  return page ? (unsigned long)page_address(page) : 0;
}

void free_pages(unsigned long addr, unsigned int order) {
  if (addr != 0)
    __free_pages(virt_to_page(addr), order);
}

struct page *emu_virt_to_page(const void *addr) {
  uintptr_t start;
  alloc_rec rec;
  if (!reg().find_containing(addr, &rec, &start) || rec.kind != mem_kind::page)
    MM_BUG("virt_to_page: %px is not page-allocator memory", addr);
  // With 4 KiB pages, an address 0x2010 past start gives index 2.
  return &rec.pages[((uintptr_t)addr - start) >> PAGE_SHIFT];
}

void get_page(struct page *page) {
  // A result of 1 means the count was 0 before, so nobody held the block.
  if (atomic_inc_return(&page->_refcount) <= 1)
    MM_BUG("get_page: page %px had no reference", page);
}

void put_page(struct page *page) { drop_page_ref(page, -1, "put_page"); }

void inc_node_page_state(struct page *, enum node_stat_item item) { node_stat[item].fetch_add(1); }

void dec_node_page_state(struct page *, enum node_stat_item item) { node_stat[item].fetch_sub(1); }

void mod_node_page_state(struct page *, enum node_stat_item item, long delta) { node_stat[item].fetch_add(delta); }

unsigned long global_node_page_state(enum node_stat_item item) {
  long v = node_stat[item].load();
  // Cast unclamped, a count of -1 would read as a huge number; emu::node_page_state returns the
  // signed value instead.
  return v < 0 ? 0 : (unsigned long)v;
}

namespace emu {

long node_page_state(enum node_stat_item item) { return node_stat[item].load(); }

namespace mm {
void reset_node_counters() {
  // Each item is cleared on its own, so an update running alongside may survive in some items.
  for (auto &c : node_stat)
    c.store(0);
}
}  // namespace mm

}  // namespace emu
