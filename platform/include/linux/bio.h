// Bios: allocation, reference counting, chaining, splitting, iteration and
// completion, with the 4.18 behaviour.
//
// Life of a bio, from allocation to free:
//  1. bio_alloc_bioset()/bio_alloc()/bio_kmalloc() hands out a zeroed bio with
//     __bi_remaining = 1 and __bi_cnt = 1; bio_add_page() fills its segments.
//  2. The submitter sets bi_disk (bio_set_dev), bi_iter.bi_sector, bi_opf,
//     bi_end_io and bi_private, and calls submit_bio()/generic_make_request().
//  3. generic_make_request() (linux/blkdev.h) checks it; a failed check ends
//     it at once with bio_endio(). Otherwise it is queued on the task's
//     pending list and later handed to the queue's request function.
//  4. The driver (or the multi-queue path) ends it with bio_endio(), maybe
//     from interrupt context, maybe after splitting or chaining it.
//  5. bio_endio() settles the chain: a bio with BIO_CHAIN set completes only
//     when its __bi_remaining reaches 0; a child ending in bio_chain_endio
//     passes its first error to the parent, is put, and the parent is ended
//     in turn. Then bi_end_io runs. bio_endio() never frees the bio.
//  6. Whoever owns the bio calls bio_put() (usually its bi_end_io): freed at
//     once unless bio_get() took references (BIO_REFFED), then at 0.
#pragma once
#include <linux/blk_types.h>
#include <linux/gfp.h>
#include <linux/kernel.h>

#define BIO_MAX_PAGES 256
#define BIO_POOL_SIZE 2
#define BIO_KMALLOC_MAX_VECS 1024

// Single-word atomics: a chain's parent gets its flag set again by each new
// child while earlier children complete on other CPUs and test it.
#define bio_flagged(bio, flag) ((__atomic_load_n(&(bio)->bi_flags, __ATOMIC_RELAXED) & (1U << (flag))) != 0)
#define bio_set_flag(bio, flag) \
  ((void)__atomic_fetch_or(&(bio)->bi_flags, (unsigned short)(1U << (flag)), __ATOMIC_RELAXED))
#define bio_clear_flag(bio, flag) \
  ((void)__atomic_fetch_and(&(bio)->bi_flags, (unsigned short)~(1U << (flag)), __ATOMIC_RELAXED))

#define bio_sectors(bio) ((bio)->bi_iter.bi_size >> 9)
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors((bio)))
#define bio_has_data(bio)                                                                          \
  ((bio) && (bio)->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD &&                           \
   bio_op(bio) != REQ_OP_SECURE_ERASE && bio_op(bio) != REQ_OP_WRITE_ZEROES)

#define bio_iter_iovec(bio, iter) bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_iovec(bio) bio_iter_iovec((bio), (bio)->bi_iter)

static inline void bio_set_op_attrs(struct bio *bio, unsigned int op, unsigned int flags) {
  bio->bi_opf = op | flags;
}

// Operations that carry no data pages: only bi_size shrinks as they advance.
static inline bool bio_no_advance_iter(const struct bio *bio) {
  return bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE ||
         bio_op(bio) == REQ_OP_WRITE_SAME || bio_op(bio) == REQ_OP_WRITE_ZEROES;
}

static inline void bio_advance_iter(struct bio *bio, struct bvec_iter *iter, unsigned int bytes) {
  iter->bi_sector += bytes >> 9;
  if (bio_no_advance_iter(bio))
    iter->bi_size -= bytes;
  else
    bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

// Walks the segments from bi_iter on a copy of it; the bio is unchanged.
#define __bio_for_each_segment(bvl, bio, iter, start)                                 \
  for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
       bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

// Walks bi_io_vec[0..bi_vcnt): the pages the bio owns (none on a clone).
#define bio_for_each_segment_all(bvl, bio, i) \
  for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

// A pool of bios that waits for a free element instead of failing when the
// allocation may block.
struct bio_set_pool;
struct bio_set {
  unsigned int front_pad;
  unsigned int pool_size;
  struct bio_set_pool *pool;  // reserve elements, made on first use
};
#define BIOSET_NEED_BVECS 1
#define BIOSET_NEED_RESCUER 2

extern struct bio_set fs_bio_set;

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs);
void bio_uninit(struct bio *bio);
void bio_reset(struct bio *bio);
struct bio *bio_alloc_bioset(gfp_t gfp, unsigned int nr_iovecs, struct bio_set *bs);
static inline struct bio *bio_alloc(gfp_t gfp, unsigned int nr_iovecs) {
  return bio_alloc_bioset(gfp, nr_iovecs, &fs_bio_set);
}
static inline struct bio *bio_kmalloc(gfp_t gfp, unsigned int nr_iovecs) {
  return bio_alloc_bioset(gfp, nr_iovecs, nullptr);
}
void bio_put(struct bio *bio);
static inline void bio_get(struct bio *bio) {
  bio_set_flag(bio, BIO_REFFED);
  atomic_inc(&bio->__bi_cnt);
}

void bio_endio(struct bio *bio);
void bio_chain_endio(struct bio *bio);
static inline void bio_io_error(struct bio *bio) {
  bio->bi_status = BLK_STS_IOERR;
  bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio) {
  bio->bi_status = BLK_STS_AGAIN;
  bio_endio(bio);
}
// One more completion owed before the bio ends.
static inline void bio_inc_remaining(struct bio *bio) {
  bio_set_flag(bio, BIO_CHAIN);
  smp_mb();
  atomic_inc(&bio->__bi_remaining);
}
void bio_chain(struct bio *bio, struct bio *parent);

void bio_advance(struct bio *bio, unsigned int bytes);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void zero_fill_bio(struct bio *bio);

void bio_set_dev(struct bio *bio, struct block_device *bdev);
#define bio_copy_dev(dst, src)              \
  do {                                      \
    (dst)->bi_disk = (src)->bi_disk;        \
    (dst)->bi_partno = (src)->bi_partno;    \
  } while (0)
// "sdb1": the name of the bio's disk and partition.
const char *bio_devname(struct bio *bio, char *buffer);

blk_qc_t submit_bio(struct bio *bio);
// Submits with REQ_SYNC and waits; the errno of the status. The caller
// still owns (and puts) the bio.
int submit_bio_wait(struct bio *bio);

int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);

// Singly linked list of bios through bi_next (a task's pending lists).
struct bio_list {
  struct bio *head;
  struct bio *tail;
};

static inline int bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
#define BIO_EMPTY_LIST {nullptr, nullptr}
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline unsigned bio_list_size(const struct bio_list *bl) {
  unsigned n = 0;
  for (struct bio *b = bl->head; b; b = b->bi_next) n++;
  return n;
}
static inline void bio_list_add(struct bio_list *bl, struct bio *bio) {
  bio->bi_next = nullptr;
  if (bl->tail)
    bl->tail->bi_next = bio;
  else
    bl->head = bio;
  bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio) {
  bio->bi_next = bl->head;
  bl->head = bio;
  if (!bl->tail) bl->tail = bio;
}
// Appends bl2 to bl; bl2 itself is left as it was.
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2) {
  if (!bl2->head) return;
  if (bl->tail)
    bl->tail->bi_next = bl2->head;
  else
    bl->head = bl2->head;
  bl->tail = bl2->tail;
}
static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2) {
  if (!bl2->head) return;
  if (bl->head)
    bl2->tail->bi_next = bl->head;
  else
    bl->tail = bl2->tail;
  bl->head = bl2->head;
}
static inline struct bio *bio_list_peek(struct bio_list *bl) { return bl->head; }
static inline struct bio *bio_list_pop(struct bio_list *bl) {
  struct bio *bio = bl->head;
  if (bio) {
    bl->head = bl->head->bi_next;
    if (!bl->head) bl->tail = nullptr;
    bio->bi_next = nullptr;
  }
  return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl) {
  struct bio *bio = bl->head;
  bl->head = bl->tail = nullptr;
  return bio;
}
