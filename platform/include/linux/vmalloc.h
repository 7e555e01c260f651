// Virtually contiguous allocations, page-granular; they may sleep.
#pragma once
#include <linux/types.h>

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
// NULL does nothing; an address vmalloc did not return only warns.
void vfree(const void *addr);
bool is_vmalloc_addr(const void *addr);
