// The kernel's vsnprintf rules: flags - + space # 0, width and precision
// (also from *), qualifiers hh h l ll L z Z t, conversions c s p % d i o u
// x X. Where they differ from C: zero padding stays with a precision, %#x
// of 0 is "0x0", a negative precision from * counts as 0, strings below
// PAGE_SIZE print "(null)", %p prints a hashed id unless extended (%px raw,
// %ps/%pS/%pf/%pF/%pB symbols) and every letter after %p is consumed, and an
// unsupported conversion (%n, floats) ends the output there.
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/sprintf.h>

namespace {

// The first five come from the flag characters, LEFT also from a negative * width. SMALL and SIGN
// are set by the conversion letter.
enum : unsigned {
  LEFT = 1u << 0,
  PLUS = 1u << 1,
  SPACE = 1u << 2,
  SPECIAL = 1u << 3,
  ZEROPAD = 1u << 4,
  SMALL = 1u << 5,
  SIGN = 1u << 6,
};

// -1 means "not given" and differs from 0: a precision of 0 prints an empty string, while -1
// prints all of it.
struct conversion {
  unsigned flags = 0;
  int width = -1;
  int precision = -1;
  unsigned base = 10;
};

// Stores what fits (keeping room for the terminator) and counts it all.
class sink {
 public:
  sink(char *buf, size_t size) : buf_(buf), size_(size) {}
  void put(char c) {
    // With size 4, "hello" stores "hel", finish() puts the terminator at index 3 and length() is
    // 5. With size 0 the buffer is not touched, so it may be null.
    if (pos_ + 1 < size_)
      buf_[pos_] = c;
    pos_++;
  }
  void repeat(char c, int n) {
    while (n-- > 0)
      put(c);
  }
  void finish() {
    if (size_)
      buf_[pos_ < size_ ? pos_ : size_ - 1] = '\0';
  }
  size_t length() const { return pos_; }

 private:
  char *buf_;
  size_t size_;
  size_t pos_ = 0;
};

// Takes the magnitude and the sign apart. The field is built in the order blanks, sign, prefix,
// zeros, digits, trailing blanks, and width holds the fill still to be placed.
void put_number(sink &out, unsigned long long num, bool negative, conversion cv) {
  const char *digits = (cv.flags & SMALL) ? "0123456789abcdef" : "0123456789ABCDEF";
  // The longest case is a 64-bit value in octal, 22 digits. They are produced lowest first and
  // printed backwards.
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = digits[num % cv.base];
    num /= cv.base;
  } while (num);
  bool is_zero = n == 1 && tmp[0] == '0';

  char sign = 0;
  if (cv.flags & SIGN) {
    if (negative)
      sign = '-';
    else if (cv.flags & PLUS)
      sign = '+';
    else if (cv.flags & SPACE)
      sign = ' ';
  }
  if (cv.flags & LEFT)
    cv.flags &= ~ZEROPAD;
  bool prefix = (cv.flags & SPECIAL) && cv.base != 10;
  int width = cv.width;
  // From here precision is the digit count including leading zeros. For %8.3d of 5 it is 3, which
  // leaves a width of 5 blanks before "005". A negative remainder is harmless, as repeat() then
  // prints nothing.
  int precision = cv.precision < n ? n : cv.precision;
  width -= precision + (sign ? 1 : 0);
  // Hex takes two characters for its prefix; octal takes one, or none for 0, whose only digit is
  // already the "0".
  if (prefix)
    width -= cv.base == 16 ? 2 : (is_zero ? 0 : 1);

  if (!(cv.flags & (ZEROPAD | LEFT))) {
    out.repeat(' ', width);
    width = 0;
  }
  if (sign)
    out.put(sign);
  if (prefix) {
    if (cv.base == 16 || !is_zero)
      out.put('0');
    if (cv.base == 16)
      out.put((cv.flags & SMALL) ? 'x' : 'X');
  }
  // Only zero fill is left at this point, and it must follow sign and prefix: %05d of -42 gives
  // "-0042" and %#06x of 0x1f gives "0x001f". With LEFT, width is kept for the trailing blanks.
  if (!(cv.flags & LEFT)) {
    out.repeat((cv.flags & ZEROPAD) ? '0' : ' ', width);
    width = 0;
  }
  out.repeat('0', precision - n);
  while (n)
    out.put(tmp[--n]);
  out.repeat(' ', width);
}

void put_string(sink &out, const char *s, const conversion &cv) {
  if ((unsigned long)s < 4096)
    s = "(null)";
  // With a precision, no more than that many bytes are read, so the string need not be terminated
  // within them. The "(null)" text is cut the same way: %.3s gives "(nu".
  size_t len = cv.precision < 0 ? strlen(s) : strnlen(s, (size_t)cv.precision);
  int pad = cv.width - (int)len;
  if (!(cv.flags & LEFT))
    out.repeat(' ', pad);
  for (size_t i = 0; i < len; i++)
    out.put(s[i]);
  if (cv.flags & LEFT)
    out.repeat(' ', pad);
}

// %p without an extension: a stable 32-bit id, never the address itself.
unsigned long pointer_id(const void *ptr) {
  unsigned long long z = (unsigned long long)ptr + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return (unsigned long)(z & 0xffffffffUL);
}

void put_hex_pointer(sink &out, unsigned long value, conversion cv) {
  cv.base = 16;
  cv.flags |= SMALL;
  cv.flags &= ~SIGN;
  // Without a width the value is zero-filled to the full pointer size, 16 digits on a 64-bit
  // build. A given width pads with blanks unless the 0 flag is set.
  if (cv.width == -1) {
    cv.width = 2 * sizeof(void *);
    cv.flags |= ZEROPAD;
  }
  put_number(out, value, false, cv);
}

void put_pointer(sink &out, char ext, const void *ptr, conversion cv) {
  // Null prints as text in a pointer-wide field so that columns stay aligned; %px prints it as
  // zeros instead.
  if (!ptr && ext != 'K' && ext != 'x') {
    if (cv.width == -1)
      cv.width = 2 * sizeof(void *);
    put_string(out, "(null)", cv);
    return;
  }
  char sym[KSYM_SYMBOL_LEN];
  switch (ext) {
  case 's':
  case 'f':
    sprint_symbol_no_offset(sym, (unsigned long)ptr);
    put_string(out, sym, cv);
    return;
  case 'S':
  case 'F':
  case 'B':
    sprint_symbol(sym, (unsigned long)ptr);
    put_string(out, sym, cv);
    return;
  case 'x':
    put_hex_pointer(out, (unsigned long)ptr, cv);
    return;
  default:  // plain %p, %pK and unknown extensions
    put_hex_pointer(out, pointer_id(ptr), cv);
    return;
  }
}

// Moves *fmt past the digits. With no digit it returns 0, so a lone "." means precision 0.
int read_digits(const char **fmt) {
  int v = 0;
  while (**fmt >= '0' && **fmt <= '9')
    v = v * 10 + (*(*fmt)++ - '0');
  return v;
}

std::atomic<bool> warned_unsupported{false};

}  // namespace

int emu_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  sink out(buf, size);
  while (*fmt) {
    if (*fmt != '%') {
      out.put(*fmt++);
      continue;
    }
    fmt++;
    conversion cv;
    // Leading zeros are taken here as flags, so in "%08x" the 0 sets ZEROPAD and the width read
    // next is 8.
    for (;; fmt++) {
      if (*fmt == '-')
        cv.flags |= LEFT;
      else if (*fmt == '+')
        cv.flags |= PLUS;
      else if (*fmt == ' ')
        cv.flags |= SPACE;
      else if (*fmt == '#')
        cv.flags |= SPECIAL;
      else if (*fmt == '0')
        cv.flags |= ZEROPAD;
      else
        break;
    }
    if (*fmt == '*') {
      fmt++;
      cv.width = va_arg(args, int);
      if (cv.width < 0) {
        cv.width = -cv.width;
        cv.flags |= LEFT;
      }
    } else if (*fmt >= '0' && *fmt <= '9') {
      cv.width = read_digits(&fmt);
    }
    if (*fmt == '.') {
      fmt++;
      if (*fmt == '*') {
        fmt++;
        cv.precision = va_arg(args, int);
      } else {
        cv.precision = read_digits(&fmt);
      }
      if (cv.precision < 0)
        cv.precision = 0;
    }
    char qual = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
      qual = *fmt++;
      if (qual == 'h' && *fmt == 'h') {
        // 'H' stands for hh, and 'L' serves both ll and L, so one character is enough for the
        // switches below.
        qual = 'H';
        fmt++;
      } else if (qual == 'l' && *fmt == 'l') {
        qual = 'L';
        fmt++;
      }
    }

    char conv = *fmt;
    switch (conv) {
    case '%':
      out.put('%');
      fmt++;
      continue;
    case 'c': {
      char c = (char)va_arg(args, int);
      if (!(cv.flags & LEFT))
        out.repeat(' ', cv.width - 1);
      out.put(c);
      if (cv.flags & LEFT)
        out.repeat(' ', cv.width - 1);
      fmt++;
      continue;
    }
    case 's':
      put_string(out, va_arg(args, const char *), cv);
      fmt++;
      continue;
    case 'p': {
      const void *ptr = va_arg(args, const void *);
      fmt++;
      // The character after p is passed on whatever it is; one that put_pointer does not know
      // gives the hashed form. The loop below then skips letters and digits, so in "%pid=" the
      // text "id" is lost and output resumes at "=".
      put_pointer(out, *fmt, ptr, cv);
      while ((*fmt >= 'a' && *fmt <= 'z') || (*fmt >= 'A' && *fmt <= 'Z') || (*fmt >= '0' && *fmt <= '9'))
        fmt++;
      continue;
    }
    case 'o':
      cv.base = 8;
      break;
    case 'x':
      cv.flags |= SMALL;
      cv.base = 16;
      break;
    case 'X':
      cv.base = 16;
      break;
    case 'd':
    case 'i':
      cv.flags |= SIGN;
      break;
    case 'u':
      break;
    default:
      // No safe way to go on: the arguments would be out of step.
      if (!warned_unsupported.exchange(true)) {
        char what[80];
        scnprintf(what, sizeof(what), "Please remove unsupported %%%c in format string", conv ? conv : '?');
        emu_warn(__FILE__, __LINE__, what);
      }
      out.finish();
      return (int)out.length();
    }
    fmt++;

    unsigned long long num;
    bool negative = false;
    if (cv.flags & SIGN) {
      long long v;
      switch (qual) {
      // Variadic calls promote char and short to int, so an int is read and then narrowed: %hhd of
      // 200 prints -56.
      case 'H': v = (signed char)va_arg(args, int); break;
      case 'h': v = (short)va_arg(args, int); break;
      case 'l': v = va_arg(args, long); break;
      case 'L': v = va_arg(args, long long); break;
      case 'z':
      case 'Z': v = va_arg(args, ssize_t); break;
      case 't': v = va_arg(args, ptrdiff_t); break;
      default: v = va_arg(args, int); break;
      }
      negative = v < 0;
      // Negating in unsigned arithmetic also covers the smallest long long, whose magnitude does
      // not fit the signed type.
      num = negative ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    } else {
      switch (qual) {
      case 'H': num = (unsigned char)va_arg(args, unsigned int); break;
      case 'h': num = (unsigned short)va_arg(args, unsigned int); break;
      case 'l': num = va_arg(args, unsigned long); break;
      case 'L': num = va_arg(args, unsigned long long); break;
      case 'z':
      case 'Z': num = va_arg(args, size_t); break;
      case 't': num = (unsigned long long)va_arg(args, ptrdiff_t); break;
      default: num = va_arg(args, unsigned int); break;
      }
    }
    put_number(out, num, negative, cv);
  }
  out.finish();
  // The length the full text would need, not what was stored; kvasprintf sizes its buffer from it.
  return (int)out.length();
}

int emu_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emu_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// No real bound applies, so the caller must supply a buffer large enough for the whole text.
int emu_vsprintf(char *buf, const char *fmt, va_list args) { return emu_vsnprintf(buf, INT_MAX, fmt, args); }

int emu_sprintf(char *buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = emu_vsprintf(buf, fmt, ap);
  va_end(ap);
  return n;
}

// Returns what was stored, without the terminator: a 15-character text in a buffer of 10 gives 9,
// and size 0 gives 0.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int n = emu_vsnprintf(buf, size, fmt, args);
  if ((size_t)n < size)
    return n;
  return size ? (int)size - 1 : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vscnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Formats twice, first to measure and then to fill. The measuring pass uses up its va_list, hence
// the copy. Returns null if the allocation fails; otherwise the caller owns the string and
// releases it with kfree.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int len = emu_vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  char *p = (char *)kmalloc((size_t)len + 1, gfp);
  if (p)
    emu_vsnprintf(p, (size_t)len + 1, fmt, args);
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}
