// String helpers of the kernel, over the host's <cstring>.
#pragma once
#include <cstring>
#include <linux/types.h>

// Copies at most size - 1 bytes and terminates (size > 0); returns
// strlen(src). Declared as the C library may also declare it.
extern "C" size_t strlcpy(char *dest, const char *src, size_t size) noexcept;
// Copies and terminates; the length copied, or -E2BIG when src did not fit
// (dest then holds the truncated, terminated string) or count is 0.
ssize_t strscpy(char *dest, const char *src, size_t count);

// Accounted kmalloc copies; NULL for a NULL source or no memory.
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);

// Whole-string number parsing: base 0 detects 0x / 0 prefixes; one
// trailing newline is allowed. 0, -EINVAL (not a number) or -ERANGE.
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
