// Segments of a bio and the iterator that walks them (single-page bvecs).
#pragma once
#include <linux/kernel.h>
#include <linux/types.h>

struct page;

// One segment: bv_len bytes at bv_offset in bv_page.
struct bio_vec {
  struct page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

// Position in a segment table: bi_size bytes left from sector bi_sector,
// starting bi_bvec_done bytes into segment bi_idx.
struct bvec_iter {
  sector_t bi_sector;
  unsigned int bi_size;
  unsigned int bi_idx;
  unsigned int bi_bvec_done;
};

#define __bvec_iter_bvec(bvec, iter) (&(bvec)[(iter).bi_idx])
#define bvec_iter_page(bvec, iter) (__bvec_iter_bvec((bvec), (iter))->bv_page)
#define bvec_iter_len(bvec, iter) \
  min_t(unsigned int, (iter).bi_size, __bvec_iter_bvec((bvec), (iter))->bv_len - (iter).bi_bvec_done)
#define bvec_iter_offset(bvec, iter) (__bvec_iter_bvec((bvec), (iter))->bv_offset + (iter).bi_bvec_done)
static inline struct bio_vec __bvec_iter_make(const struct bio_vec *bv, struct bvec_iter iter) {
  struct bio_vec seg = {bvec_iter_page(bv, iter), bvec_iter_len(bv, iter), bvec_iter_offset(bv, iter)};
  return seg;
}
#define bvec_iter_bvec(bvec, iter) __bvec_iter_make((bvec), (iter))

// Consumes bytes across segments; false (with a warning, and nothing left)
// when asked for more than the iterator holds.
static inline bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes) {
  if (WARN_ON(bytes > iter->bi_size)) {
    iter->bi_size = 0;
    return false;
  }
  while (bytes) {
    unsigned int len = min_t(unsigned int, bytes, bvec_iter_len(bv, *iter));
    bytes -= len;
    iter->bi_size -= len;
    iter->bi_bvec_done += len;
    if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
      iter->bi_bvec_done = 0;
      iter->bi_idx++;
    }
  }
  return true;
}

#define for_each_bvec(bvl, bio_vec, iter, start)                                          \
  for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio_vec), (iter))), 1); \
       bvec_iter_advance((bio_vec), &(iter), (bvl).bv_len))
