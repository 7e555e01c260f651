// Pages and the page allocator, and the kvmalloc family.
#pragma once
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/mm_types.h>
#include <linux/mmzone.h>
#include <linux/types.h>
#include <linux/vmalloc.h>
#include <linux/vmstat.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
// Orders 0 .. MAX_ORDER - 1 can be allocated.
#define MAX_ORDER 11

// 2^order contiguous pages: the first with refcount 1, private 0; NULL on
// failure (a warning for order >= MAX_ORDER unless __GFP_NOWARN). Memory is
// not zeroed without __GFP_ZERO.
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
#define alloc_page(gfp_mask) alloc_pages((gfp_mask), 0)
// Drops the reference alloc_pages gave; the pages go back at refcount 0.
// order must be the one they were allocated with.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
unsigned long get_zeroed_page(gfp_t gfp_mask);
// 0 does nothing.
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)

// The page holding a page-allocator address (a BUG for any other address).
struct page *emu_virt_to_page(const void *addr);
#define virt_to_page(kaddr) emu_virt_to_page((const void *)(unsigned long)(kaddr))

static inline void *page_address(const struct page *page) { return page->virt; }
static inline int page_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long priv) { page->private_ = priv; }

// A BUG on a page that holds no reference.
void get_page(struct page *page);
// Frees the allocation the page heads when this was the last reference.
void put_page(struct page *page);

// kmalloc; with all of GFP_KERNEL and more than a page, vmalloc when
// kmalloc cannot. Free with kvfree.
void *kvmalloc(size_t size, gfp_t flags);
void *kvzalloc(size_t size, gfp_t flags);
void *kvmalloc_array(size_t n, size_t size, gfp_t flags);
void *kvcalloc(size_t n, size_t size, gfp_t flags);
// vfree or kfree, chosen by the address.
void kvfree(const void *addr);
