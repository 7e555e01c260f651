// Block maps: sp_bitmap (per-block bits in pages that exist only while one of
// their bits is set) and extent_map (chunk number -> backing-file slot), plus
// the module-wide extent_node cache.
//
// Locks: sp_bitmap.lock and extent_map.lock, each a leaf spinlock taken with
// interrupts saved; no other lock is taken under them, and nothing is
// allocated or freed while one is held.
//
// Contexts: bits are set, cleared and tested from request paths and set and
// cleared from bio completions, possibly in interrupt context. The extent
// map is used by the I/O worker and by session set-up and teardown. Creating
// and freeing either map, and the cache calls, happen in process context.
#include "zlvdriver/chunk.h"

#include <linux/gfp.h>
#include <linux/hardirq.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/string.h>

#include "zlvdriver/common.h"

struct kmem_cache *extent_node_slab = nullptr;

// ---- sparse paged bitmap --------------------------------------------------

// A copy completion may set a bit in interrupt context, where the page has
// to come without sleeping; elsewhere it may sleep but must not recurse into
// the file system.
static gfp_t spbm_page_gfp(void) {
  if (in_interrupt() || irqs_disabled())
    return GFP_ATOMIC | __GFP_NOWARN;
  return GFP_NOFS | __GFP_NOWARN;
}

int init_spbm(struct sp_bitmap **bm, u64 bits) {
  struct sp_bitmap *b;
  u32 pages;

  b = (struct sp_bitmap *)kmalloc(sizeof(*b), GFP_KERNEL);
  if (!b)
    goto fail_record;

  // A table past 2^32 entries (32 GiB of pointers) could never be had,
  // and its count would wrap.
  if ((bits >> SPBM_PAGE_SHIFT) >= U32_MAX)
    goto fail_table;
  pages = (u32)(bits >> SPBM_PAGE_SHIFT) + 1;
  b->pt = (struct page **)kvmalloc(sizeof(struct page *) * (size_t)pages, GFP_KERNEL);
  if (!b->pt)
    goto fail_table;
  memset(b->pt, 0, sizeof(struct page *) * (size_t)pages);

  spin_lock_init(&b->lock);
  b->bits = bits;
  b->pages = pages;
  b->div = SPBM_PAGE_BITS;
  b->cache = nullptr;
  *bm = b;
  return 0;

fail_table:
  kfree(b);
fail_record:
  return 1;
}

void free_spbm(struct sp_bitmap *bm) {
  u32 i;

  for (i = 0; i < bm->pages; i++)
    if (bm->pt[i])
      __free_pages(bm->pt[i], 0);
  if (bm->cache)
    __free_pages(bm->cache, 0);
  kvfree(bm->pt);
  kfree(bm);
}

// Caller holds bm->lock.
int __spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit, struct page **page) {
  struct page *pg;
  u8 *addr;
  u64 index;
  u32 p, byte, shift;
  u8 val, old;

  if (bit >= bm->bits) {
    printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", DRIVER_NAME,
           (unsigned long long)bit, (unsigned long long)bm->bits);
    return -1;
  }

  index = bit / bm->div;
  p = (u32)(bit % bm->div);
  byte = p >> 3;
  shift = p & 7;

  pg = bm->pt[index];
  if (!pg) {
    if (!set)
      return 1;
    // The caller always brings a page when setting.
    pg = *page;
    *page = nullptr;
    bm->pt[index] = pg;
    addr = (u8 *)page_address(pg);
    if (addr)
      memset(addr, 0, PAGE_SIZE);
  }

  addr = (u8 *)page_address(pg);
  if (!addr) {
    printk(KERN_ERR "%s: ERROR: page_address has failed us!\n", DRIVER_NAME);
    printk(KERN_ERR "%s: ERROR: SET BIT HAD ERROR!\n", DRIVER_NAME);
    return 0;
  }

  val = addr[byte];
  old = (val >> shift) & 1;
  if (set) {
    addr[byte] = val | (u8)(1u << shift);
    if (!old)
      set_page_private(pg, page_private(pg) + 1);
    return 1;
  }
  addr[byte] = val & (u8) ~(1u << shift);
  if (old)
    set_page_private(pg, page_private(pg) - 1);

  if (page_private(pg) != 0)
    return 1;

  // Last set bit gone: keep one spare, hand any other back to be freed
  // once the lock is released.
  if (!bm->cache)
    bm->cache = pg;
  else
    *page = pg;
  bm->pt[index] = nullptr;
  return 1;
}

// A page for a set, with bm->lock held: the spare, else one allocated
// with the lock dropped and taken again (someone may install the page or
// fill the spare meanwhile, so it may turn out unneeded). Null, with the
// lock no longer held, when the allocation fails.
static struct page *spbm_take_page(struct sp_bitmap *bm, unsigned long *flags) {
  struct page *page = bm->cache;

  if (page) {
    bm->cache = nullptr;
    return page;
  }
  spin_unlock_irqrestore(&bm->lock, *flags);
  page = alloc_pages(spbm_page_gfp(), 0);
  if (!page) {
    printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", DRIVER_NAME);
    return nullptr;
  }
  spin_lock_irqsave(&bm->lock, *flags);
  return page;
}

// Releases bm->lock, keeping an unused page as the spare when there is
// none, else freeing it once unlocked.
static void spbm_unlock_keep(struct sp_bitmap *bm, struct page *page, unsigned long flags) {
  if (!bm->cache) {
    bm->cache = page;
    page = nullptr;
  }
  spin_unlock_irqrestore(&bm->lock, flags);
  if (page)
    __free_pages(page, 0);
}

int _spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit) {
  struct page *page = nullptr;
  unsigned long flags;
  int ret;

  spin_lock_irqsave(&bm->lock, flags);
  if (set) {
    page = spbm_take_page(bm, &flags);
    if (!page)
      return 0;
  }
  ret = __spbm_set_bit(bm, set, bit, &page);
  spbm_unlock_keep(bm, page, flags);
  return ret;
}

// Caller holds bm->lock; bit is in range.
static int __spbm_test_bit(struct sp_bitmap *bm, u64 bit) {
  struct page *pg = bm->pt[bit / bm->div];
  u32 p = (u32)(bit % bm->div);
  u8 *addr;

  if (!pg)
    return 0;
  addr = (u8 *)page_address(pg);
  return addr ? (addr[p >> 3] >> (p & 7)) & 1 : 0;
}

// The test and the set under one hold of the lock: of several callers for
// one clear bit, exactly one finds it clear.
int spbm_test_and_set_bit(struct sp_bitmap *bm, u64 bit, int *was_set) {
  struct page *page = nullptr;
  unsigned long flags;
  int ret;

  *was_set = 0;
  if (bit >= bm->bits)
    return __spbm_set_bit(bm, 1, bit, &page);
  spin_lock_irqsave(&bm->lock, flags);
  if (__spbm_test_bit(bm, bit)) {
    spin_unlock_irqrestore(&bm->lock, flags);
    *was_set = 1;
    return 1;
  }
  if (!bm->pt[bit / bm->div]) {
    page = spbm_take_page(bm, &flags);
    if (!page)
      return 0;
    // The lock may have been dropped: the bit is looked at again.
    if (__spbm_test_bit(bm, bit)) {
      *was_set = 1;
      spbm_unlock_keep(bm, page, flags);
      return 1;
    }
  }
  ret = __spbm_set_bit(bm, 1, bit, &page);
  spbm_unlock_keep(bm, page, flags);
  return ret;
}

int spbm_set_bit(struct sp_bitmap *bm, u64 bit) {
  return _spbm_set_bit(bm, 1, bit);
}

int spbm_unset_bit(struct sp_bitmap *bm, u64 bit) {
  return _spbm_set_bit(bm, 0, bit);
}

int spbm_check_bit(struct sp_bitmap *bm, u64 bit) {
  unsigned long flags;
  struct page *pg;
  u8 *addr;
  u64 index;
  u32 p, byte, shift;
  int ret;

  // bits never changes, so the range test needs no lock.
  if (bit >= bm->bits) {
    printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", DRIVER_NAME,
           (unsigned long long)bit, (unsigned long long)bm->bits);
    return -1;
  }

  index = bit / bm->div;
  p = (u32)(bit % bm->div);
  byte = p >> 3;
  shift = p & 7;

  spin_lock_irqsave(&bm->lock, flags);
  pg = bm->pt[index];
  if (!pg) {
    ret = 0;
  } else {
    addr = (u8 *)page_address(pg);
    if (!addr) {
      printk(KERN_ERR "%s: ERROR: FAILED TO GET PAGE PTR!\n", DRIVER_NAME);
      ret = 0;
    } else {
      ret = (addr[byte] >> shift) & 1;
    }
  }
  spin_unlock_irqrestore(&bm->lock, flags);
  return ret;
}

// ---- extent map -----------------------------------------------------------

int extent_init_slabs(void) {
  extent_node_slab = kmem_cache_create("zn_extent_node", sizeof(struct extent_node), 0,
                                       SLAB_RECLAIM_ACCOUNT, nullptr);
  if (!extent_node_slab) {
    printk(KERN_ERR "%s: ERROR: Failed to create extent_node slab!\n", DRIVER_NAME);
    return 0;
  }
  return 1;
}

void extent_destory_slabs(void) {
  if (!extent_node_slab)
    return;
  kmem_cache_destroy(extent_node_slab);
  extent_node_slab = nullptr;
}

int init_extent_map(struct extent_map **map) {
  struct extent_map *m;

  m = (struct extent_map *)kmalloc(sizeof(*m), GFP_KERNEL);
  if (!m)
    return 0;
  spin_lock_init(&m->lock);
  m->root = RB_ROOT;
  m->zeroed = 0;
  *map = m;
  return 1;
}

void free_extent_map(struct extent_map *map) {
  struct rb_node *n;

  while ((n = rb_first(&map->root))) {
    rb_erase(n, &map->root);
    kmem_cache_free(extent_node_slab, rb_entry(n, struct extent_node, node));
  }
  kfree(map);
}

// Caller holds the map's lock.
int _extent_insert(struct rb_root *root, struct extent_node *node) {
  struct rb_node **link = &root->rb_node;
  struct rb_node *parent = nullptr;
  struct extent_node *cur;

  while (*link) {
    parent = *link;
    cur = rb_entry(parent, struct extent_node, node);
    if (node->key < cur->key)
      link = &parent->rb_left;
    else if (node->key > cur->key)
      link = &parent->rb_right;
    else
      return 0;
  }
  rb_link_node(&node->node, parent, link);
  rb_insert_color(&node->node, root);
  return 1;
}

// Caller holds the map's lock.
struct extent_node *_extent_search(struct rb_root *root, u64 key) {
  struct rb_node *n = root->rb_node;
  struct extent_node *cur;

  while (n) {
    cur = rb_entry(n, struct extent_node, node);
    if (key < cur->key)
      n = n->rb_left;
    else if (key > cur->key)
      n = n->rb_right;
    else
      return cur;
  }
  return nullptr;
}

int extent_insert(struct extent_map *map, struct extent_node *node) {
  unsigned long flags;
  int ret;

  spin_lock_irqsave(&map->lock, flags);
  ret = _extent_insert(&map->root, node);
  spin_unlock_irqrestore(&map->lock, flags);
  return ret;
}

struct extent_node *extent_search(struct extent_map *map, u64 key) {
  struct extent_node *found;
  unsigned long flags;

  spin_lock_irqsave(&map->lock, flags);
  found = _extent_search(&map->root, key);
  spin_unlock_irqrestore(&map->lock, flags);
  return found;
}

struct extent_node *extent_add(struct extent_map *map, u64 key, u64 value) {
  struct extent_node *node;

  node = (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_KERNEL);
  if (!node) {
    printk(KERN_ERR "%s: ERROR: Failed to allocate extent size: %ld\n", DRIVER_NAME,
           (long)sizeof(struct extent_node));
    return nullptr;
  }
  node->key = key;
  node->value = value;
  if (!extent_insert(map, node)) {
    kmem_cache_free(extent_node_slab, node);
    return nullptr;
  }
  return node;
}
