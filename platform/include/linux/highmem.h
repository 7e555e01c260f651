// Kernel mappings of pages. Every page is mapped (64-bit, no highmem), so
// kmap is page_address; kmap_atomic also disables preemption until
// kunmap_atomic, so sleeping in between is reported.
#pragma once
#include <cstring>
#include <linux/mm.h>
#include <linux/preempt.h>

static inline void *kmap(struct page *page) {
  might_sleep();
  return page_address(page);
}
static inline void kunmap(struct page *) {}

static inline void *kmap_atomic(struct page *page) {
  preempt_disable();
  return page_address(page);
}
static inline void __kunmap_atomic(void *) { preempt_enable(); }
#define kunmap_atomic(addr) __kunmap_atomic(addr)

static inline void clear_highpage(struct page *page) { memset(page_address(page), 0, PAGE_SIZE); }

// Zeroes [start1, end1) and [start2, end2) of the page.
static inline void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
                                      unsigned int end2) {
  char *addr = (char *)page_address(page);
  if (end1 > start1)
    memset(addr + start1, 0, end1 - start1);
  if (end2 > start2)
    memset(addr + start2, 0, end2 - start2);
}
static inline void zero_user_segment(struct page *page, unsigned int start, unsigned int end) {
  zero_user_segments(page, start, end, 0, 0);
}
static inline void zero_user(struct page *page, unsigned int start, unsigned int size) {
  zero_user_segments(page, start, start + size, 0, 0);
}
