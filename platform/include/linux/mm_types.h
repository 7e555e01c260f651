// struct page: one per 4096-byte page handed out by the page allocator.
#pragma once
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/types.h>

typedef unsigned long pgoff_t;

struct address_space;

// Fields are the owner's to use between alloc_pages and the final put,
// except _refcount (get_page/put_page) and virt (fixed for the page's life).
struct page {
  unsigned long flags;
  atomic_t _refcount;
  // The kernel's page->private ('private' is a C++ keyword): use
  // page_private()/set_page_private(). 0 when the page is handed out.
  unsigned long private_;
  struct address_space *mapping;
  pgoff_t index;
  struct list_head lru;
  void *virt;  // kernel address of the page's memory (page_address)
};
