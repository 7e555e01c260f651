// Integer base-2 logarithms and powers of two.
#pragma once
#include <linux/types.h>

// Floor of log2(n); -1 for 0 (the kernel leaves that undefined).
static constexpr inline int ilog2(u64 n) { return n ? 63 - __builtin_clzll(n) : -1; }

static constexpr inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// Smallest power of two >= n; n must be 1..2^63 (0 gives 1).
static constexpr inline unsigned long roundup_pow_of_two(unsigned long n) {
  return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}

// Largest power of two <= n; n must be non-zero.
static constexpr inline unsigned long rounddown_pow_of_two(unsigned long n) {
  return n ? 1UL << (63 - __builtin_clzl(n)) : 0UL;
}

// Ceiling of log2(n); 0 for n <= 1.
static constexpr inline int order_base_2(unsigned long n) { return n <= 1 ? 0 : ilog2(n - 1) + 1; }
