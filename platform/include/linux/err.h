// Error pointers: the top 4095 addresses carry a negative errno.
#pragma once
#include <linux/compiler.h>
#include <cstdint>

#define MAX_ERRNO 4095
// On 64-bit the bound is 0xfffffffffffff001, so -1 to -4095 match while null and -4096 do not.
#define IS_ERR_VALUE(x) unlikely((uintptr_t)(x) >= (uintptr_t)-MAX_ERRNO)

// ERR_PTR(0) is null, which IS_ERR does not report.
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((uintptr_t)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
