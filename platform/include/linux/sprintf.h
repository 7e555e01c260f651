// Formatting by the kernel's vsnprintf rules, including %p extensions
// (%ps/%pS/%pf/%pF/%pB symbols, %px raw, %p/%pK hashed).
//
// Kernel code that includes this header (all kernel code does, through
// linux/kernel.h) gets the kernel's snprintf, sprintf, vsnprintf and
// vsprintf: the names are function-like macros for the emu_ functions, so a
// handler written the kernel's way (snprintf(buf, n, "%ps", fn)) names the
// symbol. The C library's declarations are read first; host code after this
// header reaches the C library's functions as (snprintf)(...) or by address
// (&vsnprintf), not as std::snprintf(...).
#pragma once
#include <cstdarg>
#include <cstdio>
#include <stdio.h>
#include <linux/types.h>

// As the kernel's vsnprintf/snprintf: the length the whole result would
// have; at most size - 1 characters are stored, always terminated (size > 0).
int emu_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int emu_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// As the kernel's vsprintf/sprintf: unbounded; the length stored.
int emu_vsprintf(char *buf, const char *fmt, va_list args);
int emu_sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// As above but return the number of characters stored (0 when size is 0).
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A kmalloc'd formatted string (free with kfree), NULL on failure.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Kernel code only (built with __KERNEL__, as the kernel's own is): user
// code that reaches these headers through emu/*.h keeps the C library's
// names, %f included.
#ifdef __KERNEL__
#define snprintf(...) emu_snprintf(__VA_ARGS__)
#define vsnprintf(...) emu_vsnprintf(__VA_ARGS__)
#define sprintf(...) emu_sprintf(__VA_ARGS__)
#define vsprintf(...) emu_vsprintf(__VA_ARGS__)
#endif
