// Segment lists and the iterator that walks them: user memory (iovec),
// kernel memory (kvec) or pages (bio_vec). Copies over user memory may come
// back short; every copy returns the bytes moved and advances by them.
#pragma once
#include <linux/compiler.h>
#include <linux/fs_types.h>
#include <linux/types.h>
#include <sys/uio.h> // struct iovec { void __user *iov_base; size_t iov_len; }


struct bio_vec;

struct kvec {
  void *iov_base;
  size_t iov_len;
};

// Kinds, or-ed with the direction (READ: the iterator's buffers are filled;
// WRITE: they are drained).
enum iter_type {
  ITER_IOVEC = 0,
  ITER_KVEC = 2,
  ITER_BVEC = 4,
};

struct iov_iter {
  int type;
  size_t iov_offset; // bytes of the current segment already consumed
  size_t count;      // bytes left
  union {
    const struct iovec *iov;
    const struct kvec *kvec;
    const struct bio_vec *bvec;
  };
  unsigned long nr_segs;
};

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & (READ | WRITE); }
static inline int iov_iter_type(const struct iov_iter *i) { return i->type & ~(READ | WRITE); }
static inline bool iter_is_iovec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_IOVEC; }

// direction: READ or WRITE (a kind bit, as 4.18 callers pass for kvec and
// bvec, is accepted and ignored).
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
                   unsigned long nr_segs, size_t count);

// Bytes copied; the iterator advances by them. Over user memory the copy
// stops at the first fault.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
