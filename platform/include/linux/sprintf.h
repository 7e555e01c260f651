// Formatting by the kernel's vsnprintf rules, including %p extensions
// (%ps/%pS/%pf/%pF/%pB symbols, %px raw, %p/%pK hashed). The C library's
// snprintf does not know them, so these carry their own names.
#pragma once
#include <cstdarg>
#include <linux/types.h>

// As the kernel's vsnprintf/snprintf: the length the whole result would
// have; at most size - 1 characters are stored, always terminated (size > 0).
int emu_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int emu_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// As above but return the number of characters stored (0 when size is 0).
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A kmalloc'd formatted string (free with kfree), NULL on failure.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
