// kmalloc and slab caches. Every object is accounted (emu/mem.h); sleeping
// flags (gfpflags_allow_blocking) make an allocation call might_sleep().
#pragma once
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <linux/types.h>

typedef unsigned int slab_flags_t;

#define SLAB_CONSISTENCY_CHECKS ((slab_flags_t)0x00000100U)
#define SLAB_RED_ZONE ((slab_flags_t)0x00000400U)
#define SLAB_POISON ((slab_flags_t)0x00000800U)
#define SLAB_HWCACHE_ALIGN ((slab_flags_t)0x00002000U)
#define SLAB_CACHE_DMA ((slab_flags_t)0x00004000U)
#define SLAB_STORE_USER ((slab_flags_t)0x00010000U)
#define SLAB_RECLAIM_ACCOUNT ((slab_flags_t)0x00020000U)
#define SLAB_PANIC ((slab_flags_t)0x00040000U)
#define SLAB_TYPESAFE_BY_RCU ((slab_flags_t)0x00080000U)
#define SLAB_MEM_SPREAD ((slab_flags_t)0x00100000U)
#define SLAB_TRACE ((slab_flags_t)0x00200000U)
#define SLAB_DEBUG_OBJECTS ((slab_flags_t)0x00400000U)
#define SLAB_NOLEAKTRACE ((slab_flags_t)0x00800000U)
#define SLAB_FAILSLAB ((slab_flags_t)0x02000000U)
#define SLAB_ACCOUNT ((slab_flags_t)0x04000000U)

// Largest kmalloc: 4 MiB (order MAX_ORDER - 1).
#define KMALLOC_SHIFT_MAX (MAX_ORDER + PAGE_SHIFT - 1)
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_MAX)
// Hardware cache line.
#define L1_CACHE_BYTES 64
#define ARCH_SLAB_MINALIGN 8

// kmalloc(0) returns this; kfree ignores it.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// A cache of equal-sized objects. Fields are fixed at creation; readable.
struct kmem_cache {
  const char *name;         // copy of the name given
  unsigned int object_size; // size asked for
  unsigned int size;        // object_size rounded up to align
  unsigned int align;       // alignment of every object
  slab_flags_t flags;
  void (*ctor)(void *);
};

// NULL on failure (no name, size below 8 or above KMALLOC_MAX_SIZE, an
// unknown flag, no memory), with a warning in the log. SLAB_HWCACHE_ALIGN
// aligns to the cache line, halved while the object fits in half of it.
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                                     void (*ctor)(void *));
#define KMEM_CACHE(__struct, __flags) \
  kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), nullptr)
// A cache that still has objects is reported and left alive (objects and
// cache stay accounted as outstanding). NULL does nothing.
void kmem_cache_destroy(struct kmem_cache *cache);
// New objects are poisoned unless zeroed (__GFP_ZERO) or constructed (ctor).
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags);
// NULL does nothing; an object of another cache is a BUG.
void kmem_cache_free(struct kmem_cache *cache, void *obj);

// Not zeroed without __GFP_ZERO. 0 bytes give ZERO_SIZE_PTR; more than
// KMALLOC_MAX_SIZE give NULL (with a warning unless __GFP_NOWARN).
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
// NULL when n * size overflows.
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
// Keeps the old block when the new size fits it; the old block stays valid
// when the new allocation fails. new_size 0 frees and returns ZERO_SIZE_PTR.
void *krealloc(const void *p, size_t new_size, gfp_t flags);
// kmalloc and slab objects; NULL and ZERO_SIZE_PTR do nothing; anything
// else is a BUG.
void kfree(const void *p);
void kzfree(const void *p);
