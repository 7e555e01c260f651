// Bit operations on arrays of unsigned long. set_bit, clear_bit, change_bit
// and the test_and_ forms are atomic; the __ forms are not.
#pragma once
#include <strings.h>  // ffs(int): 1-based, 0 for 0, as the kernel's
#include <linux/types.h>

#define BITS_PER_LONG 64
#define BITS_PER_LONG_LONG 64
#define BITS_PER_BYTE 8
#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#ifndef DECLARE_BITMAP
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
#endif

static inline bool test_bit(long nr, const volatile unsigned long *addr) {
  return (__atomic_load_n(&addr[BIT_WORD(nr)], __ATOMIC_RELAXED) >> (nr % BITS_PER_LONG)) & 1UL;
}

static inline void set_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void clear_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline void change_bit(long nr, volatile unsigned long *addr) {
  __atomic_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
}

static inline bool test_and_set_bit(long nr, volatile unsigned long *addr) {
  return (__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

static inline bool test_and_clear_bit(long nr, volatile unsigned long *addr) {
  return (__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

static inline void __set_bit(long nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr); }
static inline void __clear_bit(long nr, volatile unsigned long *addr) {
  addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}
static inline void __change_bit(long nr, volatile unsigned long *addr) {
  addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}

static inline bool __test_and_set_bit(long nr, volatile unsigned long *addr) {
  bool old = (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
  __set_bit(nr, addr);
  return old;
}

static inline bool __test_and_clear_bit(long nr, volatile unsigned long *addr) {
  bool old = (addr[BIT_WORD(nr)] & BIT_MASK(nr)) != 0;
  __clear_bit(nr, addr);
  return old;
}

static inline unsigned int hweight8(unsigned int w) { return __builtin_popcount(w & 0xffU); }
static inline unsigned int hweight16(unsigned int w) { return __builtin_popcount(w & 0xffffU); }
static inline unsigned int hweight32(unsigned int w) { return __builtin_popcount(w); }
static inline unsigned long hweight64(u64 w) { return __builtin_popcountll(w); }
static inline unsigned long hweight_long(unsigned long w) { return __builtin_popcountl(w); }

// Index of the lowest set bit; word must be non-zero.
static inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Index of the highest set bit; word must be non-zero.
static inline unsigned long __fls(unsigned long word) { return 63 - __builtin_clzl(word); }
// 1-based position of the highest set bit, 0 for 0.
static inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static inline int fls_long(unsigned long x) { return fls64(x); }
// Index of the lowest clear bit; word must not be all ones.
static inline unsigned long ffz(unsigned long word) { return __ffs(~word); }

// First set bit at or after offset, or size when there is none.
static inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  while (offset < size) {
    unsigned long word = addr[BIT_WORD(offset)] & (~0UL << (offset % BITS_PER_LONG));
    if (word) {
      unsigned long found = (offset & ~(BITS_PER_LONG - 1UL)) + __ffs(word);
      return found < size ? found : size;
    }
    offset = (offset | (BITS_PER_LONG - 1UL)) + 1;
  }
  return size;
}

// First clear bit at or after offset, or size when there is none.
static inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  while (offset < size) {
    unsigned long word = ~addr[BIT_WORD(offset)] & (~0UL << (offset % BITS_PER_LONG));
    if (word) {
      unsigned long found = (offset & ~(BITS_PER_LONG - 1UL)) + __ffs(word);
      return found < size ? found : size;
    }
    offset = (offset | (BITS_PER_LONG - 1UL)) + 1;
  }
  return size;
}

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}

static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}

#define for_each_set_bit(bit, addr, size) \
  for ((bit) = find_first_bit((addr), (size)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))
