// kmalloc, vmalloc, slab caches, and the accounting and fault injection
// behind every allocator. Each object is its own host allocation, so the
// host's sanitizers see every overrun and use after free; the registry
// turns double frees and frees through the wrong call into BUG reports.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "mm_internal.h"

#include <emu/mem.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

namespace emu::mm {

// The fields of the registry are shared by all threads, so code that touches them directly takes
// mu first.
registry &reg() {
  // Never destroyed: allocations may be freed during static destruction.
  static registry *r = new registry;
  return *r;
}

// Counts an attempt and decides whether it may go ahead. Callers ask before they go to the host
// allocator and insert a record only once they have memory, so a refused attempt leaves nothing to
// undo. __GFP_NOFAIL requests return at once: they are not counted and do not use up a countdown.
bool registry::admit(mem_kind kind, gfp_t gfp) {
  if (gfp & __GFP_NOFAIL)
    return true;
  std::lock_guard<registry_lock> g(mu);
  attempts[kind_index(mem_kind::any)]++;
  attempts[kind_index(kind)]++;
  bool fail = false;
  for (int slot : {kind_index(mem_kind::any), kind_index(kind)}) {
    // Both countdowns run on each counted attempt, even when the first has just fired. A slot set
    // to 3 lets two attempts pass, fails the third and then rests at 0, which means disarmed.
    if (nth_left[slot] != 0 && --nth_left[slot] == 0)
      fail = true;
  }
  // A request matches when it has all bits of fault_mask and none of fault_exclude. A zero mask
  // would match everything, so it stands for off.
  if (fault_mask != 0 && (gfp & fault_mask) == fault_mask && (gfp & fault_exclude) == 0)
    fail = true;
  // rate_seen advances only for attempts the rate applies to, so allocations of other kinds do not
  // shift the pattern of failures.
  if (rate.rate > 0 && (rate_kind == kind_index(mem_kind::any) || rate_kind == kind_index(kind)) &&
      fault_rate_fires(rate, (unsigned)rate_kind, rate_seen++))
    fail = true;
  if (fail)
    injected++;
  return !fail;
}

// The map nodes are made and freed outside the lock, so that its holds
// are only the map links and the counters.
void registry::insert(const void *addr, alloc_rec rec) {
  std::map<uintptr_t, alloc_rec> made;
  made.emplace((uintptr_t)addr, rec);
  auto node = made.extract(made.begin());
  decltype(page_blocks)::node_type page_node;
  if (rec.kind == mem_kind::page) {
    decltype(page_blocks) page_made;
    page_made.emplace(rec.pages, (uintptr_t)addr);
    page_node = page_made.extract(page_made.begin());
  }
  std::lock_guard<registry_lock> g(mu);
  // The number is given under the lock, so seq follows the order in which records enter live;
  // mem_report sorts by it.
  node.mapped().seq = next_seq++;
  count[kind_index(mem_kind::any)]++;
  count[kind_index(rec.kind)]++;
  bytes[kind_index(mem_kind::any)] += rec.size;
  bytes[kind_index(rec.kind)] += rec.size;
  if (rec.kind == mem_kind::slab)
    objects_of[rec.cache]++;
  if (rec.kind == mem_kind::page)
    page_blocks.insert(std::move(page_node));
  live.insert(std::move(node));
}

bool registry::remove(const void *addr, alloc_rec *out) {
  // Both handles are declared before the guard, so they are destroyed after it and the nodes are
  // freed with mu already released.
  decltype(live)::node_type node;
  decltype(page_blocks)::node_type page_node;
  std::lock_guard<registry_lock> g(mu);
  auto it = live.find((uintptr_t)addr);
  if (it == live.end())
    return false;
  *out = it->second;
  node = live.extract(it);
  count[kind_index(mem_kind::any)]--;
  count[kind_index(out->kind)]--;
  bytes[kind_index(mem_kind::any)] -= out->size;
  bytes[kind_index(out->kind)] -= out->size;
  // The entry goes with the cache's last object, so a cache without objects has no key left in
  // objects_of when it is destroyed.
  if (out->kind == mem_kind::slab && --objects_of[out->cache] == 0)
    objects_of.erase(out->cache);
  if (out->kind == mem_kind::page)
    page_node = page_blocks.extract(out->pages);
  return true;
}

// Copies the record out, so the caller can use it after the lock is dropped.
bool registry::find(const void *addr, alloc_rec *out) {
  std::lock_guard<registry_lock> g(mu);
  auto it = live.find((uintptr_t)addr);
  if (it == live.end())
    return false;
  *out = it->second;
  return true;
}

// Accepts pointers into the middle of a block. upper_bound gives the first record past addr, so
// the one before it is the only candidate: with a 100-byte record at 1000 and another at 2000,
// address 1050 finds the first and 1100 finds none.
bool registry::find_containing(const void *addr, alloc_rec *out, uintptr_t *start) {
  std::lock_guard<registry_lock> g(mu);
  auto it = live.upper_bound((uintptr_t)addr);
  if (it == live.begin())
    return false;
  --it;
  // A record of size 0 still covers its own first byte.
  uintptr_t end = it->first + (std::max<size_t>)(it->second.size, 1);
  if ((uintptr_t)addr >= end)
    return false;
  *out = it->second;
  *start = it->first;
  return true;
}

// insert and remove keep page_blocks and live in step, so a block found here also has a record; at
// would throw if the two ever drifted apart.
bool registry::find_page_block(const struct page *head, uintptr_t *start, alloc_rec *out) {
  std::lock_guard<registry_lock> g(mu);
  auto it = page_blocks.find(head);
  if (it == page_blocks.end())
    return false;
  *start = it->second;
  *out = live.at(it->second);
  return true;
}

size_t registry::cache_objects(const struct kmem_cache *cache) {
  std::lock_guard<registry_lock> g(mu);
  auto it = objects_of.find(cache);
  return it == objects_of.end() ? 0 : it->second;
}

// posix_memalign wants a power of two that is a multiple of the pointer size, hence the floor on
// align. Size 0 becomes 1, so a successful call has a real block behind its pointer.
void *host_alloc(size_t align, size_t size) {
  void *p = nullptr;
  if (posix_memalign(&p, (std::max)(align, sizeof(void *)), size ? size : 1) != 0)
    return nullptr;
  return p;
}

void host_free(const void *p) { free(const_cast<void *>(p)); }

// Frees what a record stands for. The record must be out of the registry first, or the host could
// hand the address out again while it is still listed. A page block also owns its array of page
// structs, and a cache owns its name.
void release(uintptr_t start, const alloc_rec &rec) {
  switch (rec.kind) {
  case mem_kind::page:
    delete[] rec.pages;
    host_free((void *)start);
    break;
  case mem_kind::cache:
    host_free(rec.cache->name);
    delete rec.cache;
    break;
  default:
    host_free((void *)start);
    break;
  }
}

// Formats with the kernel's vscnprintf rather than the host's, so messages can use %px; text past
// 511 characters is cut.
void mm_bug(const char *file, int line, const char *fmt, ...) {
  char what[512];
  va_list ap;
  va_start(ap, fmt);
  vscnprintf(what, sizeof(what), fmt, ap);
  va_end(ap);
  emu_bug(file, line, what);
}

}  // namespace emu::mm

using emu::mem_kind;
using namespace emu::mm;

namespace {

// Natural alignment up to a page, as the kmalloc size classes give.
size_t kmalloc_align(size_t size) {
  // With 4096-byte pages, 24 gives 32, 100 gives 128, and 5000 stops at 4096.
  size_t a = 16;
  while (a < size && a < PAGE_SIZE)
    a <<= 1;
  return a;
}

// Without __GFP_ZERO the block gets a fixed pattern, so code that reads it before writing sees the
// same bytes on each run instead of leftovers.
void fill_new(void *p, size_t size, gfp_t gfp) {
  memset(p, (gfp & __GFP_ZERO) ? 0 : kPoisonInUse, size);
}

// Zero-size requests get ZERO_SIZE_PTR before admit is asked, so they are neither counted nor
// failed by injection. caller comes from the public function, because a return address taken here
// would name that wrapper instead of its user.
void *do_kmalloc(size_t size, gfp_t gfp, const void *caller) {
  if (size == 0)
    return ZERO_SIZE_PTR;
  if (size > KMALLOC_MAX_SIZE) {
    if (!(gfp & __GFP_NOWARN))
      emu_warn(__FILE__, __LINE__, "kmalloc: size above KMALLOC_MAX_SIZE");
    return nullptr;
  }
  // Checked before admit, so the sleeping rule is tested even on attempts that are then refused.
  if (gfpflags_allow_blocking(gfp))
    might_sleep();
  if (!reg().admit(mem_kind::kmalloc, gfp))
    return nullptr;
  void *p = host_alloc(kmalloc_align(size), size);
  if (!p)
    return nullptr;
  fill_new(p, size, gfp);
  reg().insert(p, alloc_rec{mem_kind::kmalloc, size, gfp, nullptr, nullptr, 0, caller, 0});
  return p;
}

// The host's RAM bounds a vmalloc, as the kernel's total RAM does.
unsigned long total_ram_bytes() {
  static const unsigned long bytes = (unsigned long)sysconf(_SC_PHYS_PAGES) * PAGE_SIZE;
  return bytes;
}

void *do_vmalloc(size_t size, gfp_t gfp, const void *caller) {
  if (size == 0 || size > total_ram_bytes()) {
    if (!(gfp & __GFP_NOWARN))
      printk(KERN_WARNING "vmalloc: allocation failure: %zu bytes, mode:%#x\n", size, gfp);
    return nullptr;
  }
  might_sleep();
  if (!reg().admit(mem_kind::vmalloc, gfp))
    return nullptr;
  // Whole pages are allocated, but the fill and the record use the requested size, so the byte
  // counts show what was asked for.
  void *p = host_alloc(PAGE_SIZE, PAGE_ALIGN(size));
  if (!p)
    return nullptr;
  fill_new(p, size, gfp);
  reg().insert(p, alloc_rec{mem_kind::vmalloc, size, gfp, nullptr, nullptr, 0, caller, 0});
  return p;
}

void do_kfree(const void *p, const char *fn) {
  if (ZERO_OR_NULL_PTR(p))
    return;
  alloc_rec rec;
  // Look-up and removal are one step under the lock, so of two frees of the same pointer just one
  // gets the record.
  if (!reg().remove(p, &rec))
    MM_BUG("%s: %px is not a live allocation (double free or bad pointer)", fn, p);
  if (rec.kind != mem_kind::kmalloc && rec.kind != mem_kind::slab) {
    // The record goes back so that memory passed to the wrong call stays tracked and can still be
    // freed by the right one.
    reg().insert(p, rec);
    MM_BUG("%s: %px is %s memory", fn, p, emu::mem_kind_name(rec.kind));
  }
  release((uintptr_t)p, rec);
}

bool mul_overflows(size_t n, size_t size, size_t *bytes) { return __builtin_mul_overflow(n, size, bytes); }

void *do_kvmalloc(size_t size, gfp_t flags, const void *caller) {
  // The vmalloc fallback may sleep, so flags without all of GFP_KERNEL, such as GFP_ATOMIC, get
  // the kmalloc attempt alone.
  if ((flags & GFP_KERNEL) != GFP_KERNEL)
    return do_kmalloc(size, flags, caller);
  gfp_t kflags = flags;
  if (size > PAGE_SIZE) {
    // The kmalloc attempt may fail quietly: vmalloc is the fallback.
    kflags |= __GFP_NOWARN;
    if (!(kflags & __GFP_RETRY_MAYFAIL))
      kflags |= __GFP_NORETRY;
  }
  void *p = do_kmalloc(size, kflags, caller);
  // For a page or less a failure is final. Size 0 also ends here, since ZERO_SIZE_PTR is not null.
  if (p || size <= PAGE_SIZE)
    return p;
  // Uses the caller's own flags, so this last attempt may warn. It is a separate attempt for
  // admit, so failing the kmalloc alone does not make a large kvmalloc fail.
  return do_vmalloc(size, flags, caller);
}

// Cache-line alignment narrows for small objects: two 24-byte objects may
// share a 64-byte line, each on its own 32-byte half.
unsigned int slab_alignment(slab_flags_t flags, unsigned int align, unsigned int size) {
  if (flags & SLAB_HWCACHE_ALIGN) {
    unsigned int line = L1_CACHE_BYTES;
    // A size of 0 would never leave this loop; kmem_cache_create turns away sizes smaller than a
    // pointer before it calls here.
    while (size <= line / 2)
      line /= 2;
    align = (std::max)(align, line);
  }
  align = std::max<unsigned int>(align, ARCH_SLAB_MINALIGN);
  // host_alloc needs a power of two, so a requested alignment that is not one is rounded up, 48 to
  // 64 for example.
  unsigned int pow2 = ARCH_SLAB_MINALIGN;
  while (pow2 < align)
    pow2 <<= 1;
  return pow2;
}

constexpr slab_flags_t kSlabFlagsPermitted =
    SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_STORE_USER |
    SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_MEM_SPREAD | SLAB_TRACE | SLAB_DEBUG_OBJECTS |
    SLAB_NOLEAKTRACE | SLAB_FAILSLAB | SLAB_ACCOUNT;

}  // namespace

void *kmalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags, __builtin_return_address(0)); }

void *kzalloc(size_t size, gfp_t flags) { return do_kmalloc(size, flags | __GFP_ZERO, __builtin_return_address(0)); }

void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  // A wrapped product would give a small block for a large array, so the request ends here, before
  // it counts as an attempt.
  if (mul_overflows(n, size, &bytes))
    return nullptr;
  return do_kmalloc(bytes, flags, __builtin_return_address(0));
}

void *kcalloc(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (mul_overflows(n, size, &bytes))
    return nullptr;
  return do_kmalloc(bytes, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (new_size == 0) {
    do_kfree(p, "krealloc");
    return ZERO_SIZE_PTR;
  }
  if (ZERO_OR_NULL_PTR(p))
    return do_kmalloc(new_size, flags, __builtin_return_address(0));
  alloc_rec rec;
  if (!reg().find(p, &rec) || rec.kind != mem_kind::kmalloc)
    MM_BUG("krealloc: %px is not a live kmalloc allocation", p);
  // Shrinking keeps both the block and its recorded size, so a 100-byte block cut to 40 can grow
  // back to 100 without moving.
  if (new_size <= rec.size)
    return const_cast<void *>(p);
  void *n = do_kmalloc(new_size, flags, __builtin_return_address(0));
  // On failure the old block is still live and still belongs to the caller.
  if (!n)
    return nullptr;
  // new_size is larger than rec.size here, so the copy takes the whole old block and fits in the
  // new one.
  memcpy(n, p, rec.size);
  do_kfree(p, "krealloc");
  return n;
}

void kfree(const void *p) { do_kfree(p, "kfree"); }

void kzfree(const void *p) {
  if (ZERO_OR_NULL_PTR(p))
    return;
  alloc_rec rec;
  // The recorded size tells how much to wipe. A pointer without a record is not written to;
  // do_kfree then reports it.
  if (reg().find(p, &rec))
    memset(const_cast<void *>(p), 0, rec.size);
  do_kfree(p, "kzfree");
}

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strlen(s) + 1;
  char *p = (char *)do_kmalloc(len, gfp, __builtin_return_address(0));
  if (p)
    memcpy(p, s, len);
  return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s)
    return nullptr;
  // strnlen stops at max, so s needs no terminator within that range. "hello" with max 3 gives a
  // 4-byte block holding "hel".
  size_t len = strnlen(s, max);
  char *p = (char *)do_kmalloc(len + 1, gfp, __builtin_return_address(0));
  if (p) {
    memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = do_kmalloc(len, gfp, __builtin_return_address(0));
  // A len of 0 yields ZERO_SIZE_PTR, which is not null but has no memory behind it.
  if (!ZERO_OR_NULL_PTR(p))
    memcpy(p, src, len);
  return p;
}

void *vmalloc(unsigned long size) { return do_vmalloc(size, GFP_KERNEL, __builtin_return_address(0)); }

void *vzalloc(unsigned long size) {
  return do_vmalloc(size, GFP_KERNEL | __GFP_ZERO, __builtin_return_address(0));
}

void vfree(const void *addr) {
  if (!addr)
    return;
  alloc_rec rec;
  // A bad pointer gives a warning and a return here, where do_kfree raises a BUG. The kind is
  // checked before removal, so a record of another kind stays as it was.
  if (!reg().find(addr, &rec) || rec.kind != mem_kind::vmalloc) {
    char what[96];
    scnprintf(what, sizeof(what), "Trying to vfree() nonexistent vm area (%px)", addr);
    emu_warn(__FILE__, __LINE__, what);
    return;
  }
  reg().remove(addr, &rec);
  release((uintptr_t)addr, rec);
}

// Addresses inside a vmalloc block count too, not just its start.
bool is_vmalloc_addr(const void *addr) {
  alloc_rec rec;
  uintptr_t start;
  return reg().find_containing(addr, &rec, &start) && rec.kind == mem_kind::vmalloc;
}

void *kvmalloc(size_t size, gfp_t flags) { return do_kvmalloc(size, flags, __builtin_return_address(0)); }

void *kvzalloc(size_t size, gfp_t flags) {
  return do_kvmalloc(size, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *kvmalloc_array(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (mul_overflows(n, size, &bytes))
    return nullptr;
  return do_kvmalloc(bytes, flags, __builtin_return_address(0));
}

void *kvcalloc(size_t n, size_t size, gfp_t flags) {
  size_t bytes;
  if (mul_overflows(n, size, &bytes))
    return nullptr;
  return do_kvmalloc(bytes, flags | __GFP_ZERO, __builtin_return_address(0));
}

// The registry, not the size, decides which allocator gets the block back. Null lies in no record,
// so it falls through to do_kfree, which ignores it.
void kvfree(const void *addr) {
  if (is_vmalloc_addr(addr))
    vfree(addr);
  else
    do_kfree(addr, "kvfree");
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                                     void (*ctor)(void *)) {
  might_sleep();
  int err = 0;
  struct kmem_cache *cache = nullptr;
  char *copy = nullptr;
  // Bad arguments are refused before admit, so they do not use up an armed failure.
  if (!name || size < sizeof(void *) || size > KMALLOC_MAX_SIZE || (flags & ~kSlabFlagsPermitted)) {
    err = -EINVAL;
  } else if (!reg().admit(mem_kind::cache, GFP_KERNEL) || !(copy = strdup(name)) ||
             !(cache = new (std::nothrow) kmem_cache)) {
    // copy is set only when the name was duplicated but the struct could not be made; otherwise it
    // is null, which free accepts.
    host_free(copy);
    err = -ENOMEM;
  }
  if (err) {
    printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d\n", name ? name : "(null)", err);
    return nullptr;
  }
  cache->name = copy;
  cache->object_size = size;
  cache->align = slab_alignment(flags, align, size);
  // Objects are allocated at this rounded size while their records keep object_size: 20 bytes at
  // alignment 16 take 32.
  cache->size = ALIGN(size, cache->align);
  cache->flags = flags;
  cache->ctor = ctor;
  // The cache is registered under its own address, which lets kmem_cache_destroy recognise a live
  // one and makes an undestroyed cache show up in mem_report.
  reg().insert(cache, alloc_rec{mem_kind::cache, sizeof(*cache), GFP_KERNEL, cache, nullptr, 0,
                                __builtin_return_address(0), 0});
  return cache;
}

void kmem_cache_destroy(struct kmem_cache *cache) {
  if (!cache)
    return;
  might_sleep();
  alloc_rec rec;
  if (!reg().find(cache, &rec) || rec.kind != mem_kind::cache)
    MM_BUG("kmem_cache_destroy: %px is not a live cache", cache);
  if (reg().cache_objects(cache) != 0) {
    // As the kernel does: the cache is kept (and leaks) with its objects.
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", cache->name);
    return;
  }
  reg().remove(cache, &rec);
  release((uintptr_t)cache, rec);
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags) {
  if (!cache)
    MM_BUG("kmem_cache_alloc: NULL cache");
  if (gfpflags_allow_blocking(flags))
    might_sleep();
  if (!reg().admit(mem_kind::slab, flags))
    return nullptr;
  void *p = host_alloc(cache->align, cache->size);
  if (!p)
    return nullptr;
  // Each object is a fresh host block, so the constructor runs on each allocation that is not
  // zeroed, and before the object enters the registry.
  if (flags & __GFP_ZERO)
    memset(p, 0, cache->size);
  else if (cache->ctor)
    cache->ctor(p);
  else
    memset(p, kPoisonInUse, cache->size);
  reg().insert(p, alloc_rec{mem_kind::slab, cache->object_size, flags, cache, nullptr, 0,
                            __builtin_return_address(0), 0});
  return p;
}

void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags) {
  // Not through kmem_cache_alloc, so that the caller recorded is ours.
  if (!cache)
    MM_BUG("kmem_cache_zalloc: NULL cache");
  if (gfpflags_allow_blocking(flags))
    might_sleep();
  if (!reg().admit(mem_kind::slab, flags | __GFP_ZERO))
    return nullptr;
  void *p = host_alloc(cache->align, cache->size);
  if (!p)
    return nullptr;
  memset(p, 0, cache->size);
  reg().insert(p, alloc_rec{mem_kind::slab, cache->object_size, flags | __GFP_ZERO, cache, nullptr, 0,
                            __builtin_return_address(0), 0});
  return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj) {
  if (!obj)
    return;
  alloc_rec rec;
  if (!reg().remove(obj, &rec))
    MM_BUG("kmem_cache_free(%s): %px is not a live object (double free or bad pointer)",
           cache ? cache->name : "(null)", obj);
  // Caches are compared by pointer, so an object must go back to the very cache it came from, even
  // if another has the same name.
  if (rec.kind != mem_kind::slab || rec.cache != cache) {
    reg().insert(obj, rec);
    MM_BUG("kmem_cache_free(%s): %px belongs to %s%s", cache ? cache->name : "(null)", obj,
           rec.kind == mem_kind::slab ? "cache " : emu::mem_kind_name(rec.kind),
           rec.kind == mem_kind::slab ? rec.cache->name : "");
  }
  release((uintptr_t)obj, rec);
}

namespace emu {

const char *mem_kind_name(mem_kind kind) {
  switch (kind) {
  case mem_kind::any: return "any";
  case mem_kind::kmalloc: return "kmalloc";
  case mem_kind::vmalloc: return "vmalloc";
  case mem_kind::slab: return "slab";
  case mem_kind::page: return "page";
  case mem_kind::cache: return "cache";
  }
  return "?";
}

// Tells how many bytes from addr on, at most n, come before the first live record. With a 100-byte
// record at 1040, asking for 100 bytes at 1000 gives 40, at 1050 gives 0 and at 900 gives 100.
size_t kernel_memory_at(const void *addr, size_t n) {
  uintptr_t a = (uintptr_t)addr;
  if (n == 0)
    return 0;
  // A range that would run past the top of the address space is cut there instead of wrapping to a
  // low end.
  uintptr_t end = a + n < a ? UINTPTR_MAX : a + n;
  registry &r = reg();
  std::lock_guard<registry_lock> g(r.mu);
  // The record starting at or before a may reach into the range; else the
  // first one starting inside it.
  auto it = r.live.upper_bound(a);
  if (it != r.live.begin()) {
    auto prev = std::prev(it);
    if (prev->first + (std::max<size_t>)(prev->second.size, 1) > a)
      return 0;
  }
  if (it != r.live.end() && it->first < end)
    return it->first - a;
  return n;
}

size_t mem_outstanding(mem_kind kind) {
  std::lock_guard<registry_lock> g(reg().mu);
  return reg().count[kind_index(kind)];
}

size_t mem_outstanding_bytes(mem_kind kind) {
  std::lock_guard<registry_lock> g(reg().mu);
  return reg().bytes[kind_index(kind)];
}

// Names need not be unique, so the objects of each cache with this name are added up.
size_t mem_outstanding_in_cache(const char *cache_name) {
  std::lock_guard<registry_lock> g(reg().mu);
  size_t n = 0;
  for (const auto &[cache, objects] : reg().objects_of)
    if (strcmp(cache->name, cache_name) == 0)
      n += objects;
  return n;
}

std::string mem_report() {
  constexpr size_t kMaxListed = 64;
  std::vector<std::pair<uintptr_t, alloc_rec>> recs;
  std::vector<std::pair<std::string, size_t>> caches;
  size_t count[mm::kKinds], bytes[mm::kKinds];
  {
    // Counters and records are copied under one hold of the lock, so the totals in the first line
    // agree with the list below them; sorting and formatting then work on the copies.
    std::lock_guard<registry_lock> g(reg().mu);
    recs.assign(reg().live.begin(), reg().live.end());
    for (const auto &[cache, objects] : reg().objects_of)
      caches.emplace_back(cache->name, objects);
    std::copy(std::begin(reg().count), std::end(reg().count), count);
    std::copy(std::begin(reg().bytes), std::end(reg().bytes), bytes);
  }
  std::sort(recs.begin(), recs.end(), [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
  std::sort(caches.begin(), caches.end());

  std::string out;
  char line[512];
  scnprintf(line, sizeof(line), "%zu allocations outstanding, %zu bytes (kmalloc %zu, vmalloc %zu, slab %zu, "
            "page %zu, cache %zu)\n", count[0], bytes[0], count[kind_index(mem_kind::kmalloc)],
            count[kind_index(mem_kind::vmalloc)], count[kind_index(mem_kind::slab)],
            count[kind_index(mem_kind::page)], count[kind_index(mem_kind::cache)]);
  out += line;
  for (const auto &[name, objects] : caches) {
    scnprintf(line, sizeof(line), "  cache %s: %zu objects\n", name.c_str(), objects);
    out += line;
  }
  size_t listed = 0;
  for (const auto &[addr, rec] : recs) {
    // With 70 records, 64 are listed and the closing line reports 6 more.
    if (listed++ == kMaxListed) {
      scnprintf(line, sizeof(line), "  ... and %zu more\n", recs.size() - kMaxListed);
      out += line;
      break;
    }
    const char *cache = rec.kind == mem_kind::slab || rec.kind == mem_kind::cache ? rec.cache->name : "";
    scnprintf(line, sizeof(line), "  %s%s%s %zu bytes at %px gfp %#x by %pS\n", mem_kind_name(rec.kind),
              *cache ? " " : "", cache, rec.size, (void *)addr, rec.gfp, rec.caller);
    out += line;
  }
  return out;
}

// Frees every tracked block, so pointers obtained earlier are dead afterwards. It also disarms the
// injected faults and clears their counters.
void mem_reset() {
  std::map<uintptr_t, mm::alloc_rec> live;
  {
    std::lock_guard<registry_lock> g(reg().mu);
    // Swapping the map out lets the blocks be freed below without holding mu.
    live.swap(reg().live);
    reg().page_blocks.clear();
    reg().objects_of.clear();
    std::fill(std::begin(reg().count), std::end(reg().count), 0);
    std::fill(std::begin(reg().bytes), std::end(reg().bytes), 0);
    std::fill(std::begin(reg().attempts), std::end(reg().attempts), 0);
    std::fill(std::begin(reg().nth_left), std::end(reg().nth_left), 0);
    reg().fault_mask = reg().fault_exclude = 0;
    reg().rate = {};
    reg().injected = 0;
  }
  // Caches last: the report of an object names its cache.
  for (const auto &[addr, rec] : live)
    if (rec.kind != mem_kind::cache)
      release(addr, rec);
  for (const auto &[addr, rec] : live)
    if (rec.kind == mem_kind::cache)
      release(addr, rec);
  mm::reset_node_counters();
}

// n counts from the next attempt, so 1 fails the very next one; 0 disarms the slot. A new call
// replaces the countdown of the same kind.
void fail_nth_alloc(unsigned long n, mem_kind kind) {
  std::lock_guard<registry_lock> g(reg().mu);
  reg().nth_left[kind_index(kind)] = n;
}

// A zero mask turns this rule off and drops the exclusion with it.
void fail_allocs_with_gfp(gfp_t mask, gfp_t exclude) {
  std::lock_guard<registry_lock> g(reg().mu);
  reg().fault_mask = mask;
  reg().fault_exclude = mask ? exclude : 0;
}

void fail_allocs_at_rate(const fault_rate &rate, mem_kind kind) {
  std::lock_guard<registry_lock> g(reg().mu);
  reg().rate = rate;
  reg().rate_kind = kind_index(kind);
  // Restarting the count makes the same rate settings begin their pattern from the first attempt
  // again.
  reg().rate_seen = 0;
}

// attempts and injected are kept, so a test can still read them once the faults are off.
void clear_alloc_faults() {
  std::lock_guard<registry_lock> g(reg().mu);
  std::fill(std::begin(reg().nth_left), std::end(reg().nth_left), 0);
  reg().fault_mask = reg().fault_exclude = 0;
  reg().rate = {};
}

// Looks at the countdowns of fail_nth_alloc; a gfp mask or a rate does not count as armed here.
bool alloc_fault_armed() {
  std::lock_guard<registry_lock> g(reg().mu);
  return std::any_of(std::begin(reg().nth_left), std::end(reg().nth_left), [](unsigned long n) { return n != 0; });
}

unsigned long alloc_faults_injected() {
  std::lock_guard<registry_lock> g(reg().mu);
  return reg().injected;
}

// Includes refused attempts, but not __GFP_NOFAIL ones, which admit lets through uncounted.
unsigned long alloc_count(mem_kind kind) {
  std::lock_guard<registry_lock> g(reg().mu);
  return reg().attempts[kind_index(kind)];
}

// Runs scenario with its first allocation failing, then its second, and so on until a run ends
// before the countdown does. If it makes 3 attempts each time, runs 1 to 3 fire, run 4 leaves the
// slot at 1, and the result is 3. The scenario must not clear the faults or call mem_reset, since
// a zeroed slot looks fired and the loop would go on.
unsigned long alloc_failure_sweep(const std::function<void(unsigned long n)> &scenario, mem_kind kind) {
  for (unsigned long n = 1;; ++n) {
    fail_nth_alloc(n, kind);
    scenario(n);
    bool fired;
    {
      std::lock_guard<registry_lock> g(reg().mu);
      // Read before clear_alloc_faults, which zeroes the slot whether or not it fired.
      fired = reg().nth_left[kind_index(kind)] == 0;
    }
    clear_alloc_faults();
    if (!fired)
      return n - 1;
  }
}

}  // namespace emu
