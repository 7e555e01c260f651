// Kernel string helpers: bounded copies and whole-string number parsing.
#include <cctype>
#include <climits>
#include <cstring>

#include <linux/errno.h>
#include <linux/string.h>

// Returns the full length of src, so a result of size or more means the copy was cut: "hello" with
// size 4 stores "hel" and returns 5. src must be NUL-terminated, as strlen reads all of it; size 0
// leaves dest untouched.
extern "C" size_t strlcpy(char *dest, const char *src, size_t size) noexcept {
  size_t len = strlen(src);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}

// Reads at most count bytes of src, which need not be terminated. "hello" with count 5 stores
// "hell" and returns -E2BIG; with count 6 it fits and returns 5.
ssize_t strscpy(char *dest, const char *src, size_t count) {
  if (count == 0)
    return -E2BIG;
  size_t len = strnlen(src, count);
  if (len == count) {
    memcpy(dest, src, count - 1);
    dest[count - 1] = '\0';
    return -E2BIG;
  }
  memcpy(dest, src, len + 1);
  return (ssize_t)len;
}

namespace {

// Parses all of s (one trailing newline allowed) as an unsigned number.
int parse_ull(const char *s, unsigned int base, unsigned long long *res) {
  if (base == 0) {
    if (s[0] == '0' && tolower((unsigned char)s[1]) == 'x' && isxdigit((unsigned char)s[2]))
      base = 16;
    else if (s[0] == '0')
      base = 8;
    else
      base = 10;
  }
  if (base == 16 && s[0] == '0' && tolower((unsigned char)s[1]) == 'x')
    s += 2;
  unsigned long long v = 0;
  const char *start = s;
  for (; *s; s++) {
    int c = tolower((unsigned char)*s);
    unsigned int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else
      break;
    // A digit too large for the base ends the number, and the check for leftovers below rejects
    // it: "09" in base 0 is octal, stops at the 9 and gives -EINVAL.
    if (d >= base)
      break;
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))
      return -ERANGE;
  }
  // Catches an empty string, a lone sign and a bare "0x" in base 16.
  if (s == start)
    return -EINVAL;
  if (*s == '\n')
    s++;
  if (*s)
    return -EINVAL;
  *res = v;
  return 0;
}

template <typename T>
int parse_unsigned(const char *s, unsigned int base, T *res) {
  if (s[0] == '+')
    s++;
  unsigned long long v;
  int err = parse_ull(s, base, &v);
  if (err)
    return err;
  if (v > (unsigned long long)(T)~(T)0)
    return -ERANGE;
  *res = (T)v;
  return 0;
}

template <typename T>
int parse_signed(const char *s, unsigned int base, T *res, long long lo, long long hi) {
  bool neg = s[0] == '-';
  if (neg || s[0] == '+')
    s++;
  unsigned long long v;
  int err = parse_ull(s, base, &v);
  if (err)
    return err;
  if (neg) {
    // The negative range is one wider than the positive: for int, 2147483648 is hi + 1 and becomes
    // lo directly, since negating that value would overflow when T is long long.
    if (v > (unsigned long long)hi + 1)
      return -ERANGE;
    *res = (T)(v == (unsigned long long)hi + 1 ? lo : -(long long)v);
  } else {
    if (v > (unsigned long long)hi)
      return -ERANGE;
    *res = (T)v;
  }
  return 0;
}

}  // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res) { return parse_unsigned(s, base, res); }
int kstrtoul(const char *s, unsigned int base, unsigned long *res) { return parse_unsigned(s, base, res); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return parse_unsigned(s, base, res); }
int kstrtoll(const char *s, unsigned int base, long long *res) { return parse_signed(s, base, res, LLONG_MIN, LLONG_MAX); }
int kstrtol(const char *s, unsigned int base, long *res) { return parse_signed(s, base, res, LONG_MIN, LONG_MAX); }
int kstrtoint(const char *s, unsigned int base, int *res) { return parse_signed(s, base, res, INT_MIN, INT_MAX); }
