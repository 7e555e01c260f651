// Block maps: the sparse paged bitmap that holds one bit per block of a
// partition, with memory only for pages that hold a set bit, and the extent
// map from chunk number to backing-file slot. Each map has its own spinlock,
// taken with interrupts saved and never nested in another lock.
#pragma once

#include <linux/mm.h>
#include <linux/rbtree.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/types.h>

// Bits held by one page of an sp_bitmap: 4096 bytes of 8 bits.
constexpr u32 SPBM_PAGE_BITS = 32768;
constexpr unsigned int SPBM_PAGE_SHIFT = 15;
static_assert(1u << SPBM_PAGE_SHIFT == SPBM_PAGE_BITS);
static_assert(SPBM_PAGE_BITS / 8 == PAGE_SIZE);

// One bit per block. A page of bits exists only while one of its bits is set;
// the page's private word (page_private) counts its set bits. Pages are cleared when installed into
// pt, not when released, so the spare in cache may hold stale bytes.
struct sp_bitmap {
  spinlock_t lock;     // guards pt[], cache, every page's bytes and count
  struct page **pt;    // pages entries; null while none of its bits is set
  struct page *cache;  // at most one spare page (count 0), or null
  u32 pages;           // immutable: (bits >> 15) + 1
  u32 div;             // immutable: SPBM_PAGE_BITS
  u64 bits;            // immutable: valid bit numbers are 0 .. bits - 1
};

// 0 on success (*bm set); 1 when the record or table cannot be allocated.
int init_spbm(struct sp_bitmap **bm, u64 bits);
// Caller guarantees that nobody uses the bitmap any more.
void free_spbm(struct sp_bitmap *bm);
// 1 on success, 0 when a page was needed and none could be had, -1 when the
// bit is out of range. Safe from any context, interrupts included.
int spbm_set_bit(struct sp_bitmap *bm, u64 bit);
// As spbm_set_bit, and *was_set tells whether the bit was set before: 0
// for exactly one of several racing callers on a clear bit.
int spbm_test_and_set_bit(struct sp_bitmap *bm, u64 bit, int *was_set);
// 1 on success (also when already clear), -1 when out of range.
int spbm_unset_bit(struct sp_bitmap *bm, u64 bit);
// 1 if set, 0 if clear, -1 when out of range.
int spbm_check_bit(struct sp_bitmap *bm, u64 bit);
// spbm_check_bit as a yes or no for the claims: out of range (-1) counts as
// set, so a block outside the bitmap is never claimed.
static inline int spbm_bit_set(struct sp_bitmap *bm, u64 bit) { return spbm_check_bit(bm, bit) != 0; }
// The common set/clear operation behind the two above.
int _spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit);
// Caller holds bm->lock. *page passes a spare page in (it may be consumed)
// and a released page out, for the caller to free after unlocking.
int __spbm_set_bit(struct sp_bitmap *bm, int set, u64 bit, struct page **page);

// Ordered map of unique u64 keys to u64 values; grows until freed whole.
struct extent_map {
  spinlock_t lock;      // guards root
  struct rb_root root;  // extent_node by key ascending
  u64 zeroed;           // slots below this are zeroed in the file; the map
                        // owner's alone, no lock
};

// key and value never change after insertion; a node lives until
// free_extent_map.
struct extent_node {
  struct rb_node node;
  u64 key;
  u64 value;
};

// Module-wide cache of extent_node, from extent_init_slabs to
// extent_destory_slabs.
extern struct kmem_cache *extent_node_slab;

// 1 when the cache was created, 0 (logged) otherwise.
int extent_init_slabs(void);
// Destroys the cache if it exists; a second call does nothing.
void extent_destory_slabs(void);
// 1 on success (*map set); 0 when the record cannot be allocated.
int init_extent_map(struct extent_map **map);
// Caller guarantees that nobody uses the map any more.
void free_extent_map(struct extent_map *map);
// The new node, or null when the key is present or no node could be had.
struct extent_node *extent_add(struct extent_map *map, u64 key, u64 value);
// The node with that key, or null.
struct extent_node *extent_search(struct extent_map *map, u64 key);
// 1 if linked in; 0 if the key is already present (node not linked).
int extent_insert(struct extent_map *map, struct extent_node *node);
// Caller holds the map's lock.
int _extent_insert(struct rb_root *root, struct extent_node *node);
// Caller holds the map's lock.
struct extent_node *_extent_search(struct rb_root *root, u64 key);
