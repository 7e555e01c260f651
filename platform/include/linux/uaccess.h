// Copies between kernel memory and the current process's user memory. A
// copy never crashes on a bad address: it stops at the first byte that
// cannot be reached and reports how much was left. A range that is not
// user memory (access_ok false: above the user address limit, wrapping, or
// holding memory the platform's allocators handed out) copies nothing, as
// the kernel refuses a kernel address. A task without an mm
// (a kernel thread) reaches no user memory at all. Every copy may sleep on
// a page fault, so each is checked as might_sleep() checks: calling one in
// atomic or interrupt context is a BUG.
#pragma once
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/types.h>
#include <type_traits>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

// Bytes NOT copied (0 on success).
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
// Bytes NOT copied; the uncopied tail of to is zero-filled.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// Bytes NOT cleared.
unsigned long clear_user(void __user *to, unsigned long n);
// Length of the string copied (without its NUL), count when no NUL came
// within count bytes (dst is then not terminated), -EFAULT on a fault.
long strncpy_from_user(char *dst, const char __user *src, long count);

#define __copy_to_user copy_to_user
#define __copy_from_user copy_from_user
#define __clear_user clear_user

// Whether [addr, addr + size) may be user memory: below the user address
// limit, not wrapping, and no byte of it in a live kernel allocation. The
// copy itself still decides whether the memory is mapped.
bool emu_access_ok(unsigned long addr, unsigned long size);
// The 4.18 form (type, addr, size) and the later one (addr, size).
template <typename P, typename S> static inline bool access_ok(P addr, S size) {
  return emu_access_ok((unsigned long)addr, (unsigned long)size);
}
template <typename T, typename P, typename S> static inline bool access_ok(T, P addr, S size) {
  return emu_access_ok((unsigned long)addr, (unsigned long)size);
}

// 0, or -EFAULT with x set to 0.
#define get_user(x, ptr)                                                                 \
  ({                                                                                     \
    std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __gu_v;                  \
    int __gu_e = copy_from_user(&__gu_v, (ptr), sizeof(__gu_v)) ? -EFAULT : 0;           \
    (x) = __gu_e ? (decltype(__gu_v))0 : __gu_v;                                         \
    __gu_e;                                                                              \
  })
// 0, or -EFAULT.
#define put_user(x, ptr)                                                                 \
  ({                                                                                     \
    std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __pu_v = (x);            \
    copy_to_user((ptr), &__pu_v, sizeof(__pu_v)) ? -EFAULT : 0;                          \
  })
#define __get_user get_user
#define __put_user put_user
