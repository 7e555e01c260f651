// iov_iter: walking iovec (user memory), kvec and bio_vec segment lists.
#include <linux/bvec.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include <cstring>

namespace {

// The current segment's unconsumed bytes: address (user or kernel) and length.
struct span {
  // For ITER_IOVEC this is a user address, so it goes only through copy_to_user and
  // copy_from_user; for the other types it is plain kernel memory.
  char *base;
  size_t len;
};

// Needs at least one segment left and an iov_offset no larger than that segment, or the unsigned
// length would wrap. walk checks nr_segs first.
span current_span(const struct iov_iter *i) {
  switch (iov_iter_type(i)) {
  case ITER_BVEC: {
    const struct bio_vec *bv = i->bvec;
    char *p = static_cast<char *>(page_address(bv->bv_page)) + bv->bv_offset;
    return {p + i->iov_offset, bv->bv_len - i->iov_offset};
  }
  case ITER_KVEC:
    return {static_cast<char *>(i->kvec->iov_base) + i->iov_offset, i->kvec->iov_len - i->iov_offset};
  default:
    return {static_cast<char *>(i->iov->iov_base) + i->iov_offset, i->iov->iov_len - i->iov_offset};
  }
}

void next_segment(struct iov_iter *i) {
  i->iov_offset = 0;
  i->nr_segs--;
  switch (iov_iter_type(i)) {
  case ITER_BVEC:
    i->bvec++;
    break;
  case ITER_KVEC:
    i->kvec++;
    break;
  default:
    i->iov++;
    break;
  }
}

// Moves up to bytes through the iterator's segments with move(seg, off, n),
// which returns how many of its n bytes it moved; a short move ends the walk.
template <typename Move> size_t walk(struct iov_iter *i, size_t bytes, Move move) {
  size_t done = 0;
  if (bytes > i->count)
    bytes = i->count;
  while (done < bytes && i->nr_segs > 0) {
    span s = current_span(i);
    if (s.len == 0) {
      next_segment(i);
      continue;
    }
    // Take 6 bytes over segments of 4 and 8: the first pass moves 4 and steps to the next segment,
    // the second moves 2 and leaves iov_offset at 2, and count has dropped by 6.
    size_t n = bytes - done < s.len ? bytes - done : s.len;
    size_t moved = move(s.base, done, n);
    done += moved;
    i->count -= moved;
    i->iov_offset += moved;
    if (moved == s.len)
      next_segment(i);
    // After a short move the iterator stays at the first byte not moved, so a caller can resume
    // from there.
    if (moved < n)
      break;
  }
  return done;
}

void init(struct iov_iter *i, int type, unsigned int direction, const void *segs,
          unsigned long nr_segs, size_t count) {
  i->type = type | static_cast<int>(direction & (READ | WRITE));
  i->iov_offset = 0;
  i->count = count;
  // One assignment serves all three types, because iov, kvec and bvec share storage in the
  // iterator; the type decides which is read back.
  i->iov = static_cast<const struct iovec *>(segs);
  i->nr_segs = nr_segs;
}

} // namespace

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count) {
  init(i, ITER_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count) {
  init(i, ITER_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
                   unsigned long nr_segs, size_t count) {
  init(i, ITER_BVEC, direction, bvec, nr_segs, count);
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
  const char *from = static_cast<const char *>(addr);
  bool user = iter_is_iovec(i);
  return walk(i, bytes, [&](char *seg, size_t off, size_t n) -> size_t {
    // copy_to_user returns the bytes it could not copy, so the difference is what arrived; a fault
    // midway thus becomes a short move that stops walk.
    if (user)
      return n - copy_to_user(seg, from + off, n);
    memcpy(seg, from + off, n);
    return n;
  });
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
  char *to = static_cast<char *>(addr);
  bool user = iter_is_iovec(i);
  return walk(i, bytes, [&](char *seg, size_t off, size_t n) -> size_t {
    if (user)
      return n - copy_from_user(to + off, seg, n);
    memcpy(to + off, seg, n);
    return n;
  });
}

// Consumes bytes without touching the memory; walk caps the step at count.
void iov_iter_advance(struct iov_iter *i, size_t bytes) {
  walk(i, bytes, [](char *, size_t, size_t n) { return n; });
}
