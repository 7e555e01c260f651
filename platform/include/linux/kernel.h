// Common kernel helpers and the checks every sleeping primitive makes.
#pragma once
#include <linux/compiler.h>
#include <linux/types.h>
#include <linux/err.h>
#include <linux/printk.h>
#include <linux/sprintf.h>
#include <linux/string.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define container_of(ptr, type, member) \
  ((type *)((char *)(ptr) - offsetof(type, member)))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)

// Functions, not macros, so that host headers (numeric_limits::min) still
// compile after this one.
template <typename A, typename B> static inline auto min(A a, B b) -> decltype(a + b) {
  return a < b ? a : b;
}
template <typename A, typename B> static inline auto max(A a, B b) -> decltype(a + b) {
  return a > b ? a : b;
}
#define min_t(type, a, b) ::min<type, type>((type)(a), (type)(b))
#define max_t(type, a, b) ::max<type, type>((type)(a), (type)(b))

#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define U64_MAX ((u64)~0ULL)
#define LONG_MAX __LONG_MAX__

// Reports a kernel BUG (file, line, text) to the log and stderr and aborts.
[[noreturn]] void emu_bug(const char *file, int line, const char *what);
// Reports a WARN (with a stack-free trace line) and returns.
void emu_warn(const char *file, int line, const char *what);

#define BUG() emu_bug(__FILE__, __LINE__, "BUG()")
#define BUG_ON(cond) do { if (unlikely(cond)) emu_bug(__FILE__, __LINE__, "BUG_ON(" #cond ")"); } while (0)
#define WARN_ON(cond) ({ bool __w = !!(cond); if (unlikely(__w)) emu_warn(__FILE__, __LINE__, "WARN_ON(" #cond ")"); __w; })
#define WARN_ON_ONCE(cond) WARN_ON(cond)

// Aborts with a BUG report when called in interrupt context or with a
// spinlock held (preempt count non-zero); every primitive that may sleep
// calls it.
void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)
