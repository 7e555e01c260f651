// Bio allocation, reference counting, chaining, splitting, segments and
// completion.
//
// A bio from a bio_set is one kmalloc of front_pad + bio + its vecs; when
// that fails the set's reserve (BIO_POOL_SIZE elements of host memory, made
// on first use, like the preallocated elements of a mempool) serves it, and
// an allocation that may block waits for a reserve element to come back,
// retrying the allocator every 5 s: a sleeping allocation from a bio_set
// never fails. Without a bio_set a bio is a plain kmalloc that may fail.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <emu/disk.h>

#include "block_internal.h"

struct bio_set fs_bio_set = {0, BIO_POOL_SIZE, nullptr};

struct bio_set_pool {
  std::mutex lock;
  std::condition_variable returned;
  size_t elem_size = 0;
  std::vector<void *> all;   // every reserve element
  std::vector<void *> idle;  // those not handed out
};

namespace {

std::mutex pool_setup_lock;
std::atomic<unsigned long> bioset_fail_countdown{0};

// The armed test fault of emu::fail_nth_bioset_alloc fires on this call.
bool bioset_fault_fires() {
  unsigned long c = bioset_fail_countdown.load();
  while (c && !bioset_fail_countdown.compare_exchange_weak(c, c - 1)) {
  }
  return c == 1;
}

size_t bioset_elem_size(const struct bio_set *bs, unsigned int nr_vecs) {
  return bs->front_pad + sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec);
}

struct bio_set_pool *bioset_pool(struct bio_set *bs) {
  std::lock_guard<std::mutex> guard(pool_setup_lock);
  if (!bs->pool) {
    auto *pool = new bio_set_pool;
    pool->elem_size = bioset_elem_size(bs, BIO_MAX_PAGES);
    for (unsigned int i = 0; i < bs->pool_size; i++) {
      void *elem = ::operator new(pool->elem_size);
      pool->all.push_back(elem);
      pool->idle.push_back(elem);
    }
    bs->pool = pool;
  }
  return bs->pool;
}

bool pool_owns(struct bio_set_pool *pool, void *mem) {
  for (void *elem : pool->all)
    if (elem == mem) return true;
  return false;
}

// mempool_alloc: the allocator without reclaim, the reserve, the allocator
// with the caller's flags, then (if it may block) a wait and again.
void *pool_alloc(struct bio_set *bs, gfp_t gfp, size_t size) {
  struct bio_set_pool *pool = bioset_pool(bs);
  gfp_t first = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NORETRY | __GFP_NOWARN;
  if (gfpflags_allow_blocking(gfp)) might_sleep();
  for (;;) {
    if (void *mem = kmalloc(size, first)) return mem;
    {
      std::lock_guard<std::mutex> guard(pool->lock);
      if (!pool->idle.empty()) {
        void *mem = pool->idle.back();
        pool->idle.pop_back();
        return mem;
      }
    }
    if (first != gfp) {
      first = gfp;
      continue;
    }
    if (!gfpflags_allow_blocking(gfp)) return nullptr;
    std::unique_lock<std::mutex> guard(pool->lock);
    pool->returned.wait_for(guard, std::chrono::seconds(5), [&] { return !pool->idle.empty(); });
  }
}

void pool_free(struct bio_set *bs, void *mem) {
  struct bio_set_pool *pool = bs->pool;
  if (pool && pool_owns(pool, mem)) {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->idle.push_back(mem);
    pool->returned.notify_one();
    return;
  }
  kfree(mem);
}

void bio_free(struct bio *bio) {
  struct bio_set *bs = bio->bi_pool;
  bio_uninit(bio);
  if (bs)
    pool_free(bs, (char *)bio - bs->front_pad);
  else
    kfree(bio);
}

// The parent of a chained child, with the child's first error, once the
// child is put.
struct bio *chain_parent(struct bio *bio) {
  struct bio *parent = (struct bio *)bio->bi_private;
  // Children of one parent may end at once on several CPUs: the first
  // error is kept with one compare-and-swap from OK.
  blk_status_t ok = BLK_STS_OK;
  if (bio->bi_status)
    __atomic_compare_exchange_n(&parent->bi_status, &ok, bio->bi_status, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  bio_put(bio);
  return parent;
}

// False while a chained bio still owes completions.
bool remaining_done(struct bio *bio) {
  if (!bio_flagged(bio, BIO_CHAIN)) return true;
  BUG_ON(atomic_read(&bio->__bi_remaining) <= 0);
  if (atomic_dec_and_test(&bio->__bi_remaining)) {
    bio_clear_flag(bio, BIO_CHAIN);
    return true;
  }
  return false;
}

}  // namespace

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int) {
  bs->front_pad = front_pad;
  bs->pool_size = pool_size;
  bs->pool = nullptr;
  return 0;
}

void bioset_exit(struct bio_set *bs) {
  struct bio_set_pool *pool = bs->pool;
  if (!pool) return;
  WARN_ON(pool->idle.size() != pool->all.size());
  for (void *elem : pool->all) ::operator delete(elem);
  delete pool;
  bs->pool = nullptr;
}

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs) {
  memset((void *)bio, 0, sizeof(*bio));
  atomic_set(&bio->__bi_remaining, 1);
  atomic_set(&bio->__bi_cnt, 1);
  bio->bi_io_vec = table;
  bio->bi_max_vecs = max_vecs;
}

void bio_uninit(struct bio *bio) { bio->bi_blkg = nullptr; }

// Everything up to bi_max_vecs is cleared, every flag included; the
// segment table, its size, the pool and the reference count stay.
void bio_reset(struct bio *bio) {
  struct bio_vec *vecs = bio->bi_io_vec;
  unsigned short max_vecs = bio->bi_max_vecs;
  struct bio_set *pool = bio->bi_pool;
  int refs = atomic_read(&bio->__bi_cnt);
  bio_uninit(bio);
  bio_init(bio, vecs, max_vecs);
  bio->bi_pool = pool;
  atomic_set(&bio->__bi_cnt, refs);
}

struct bio *bio_alloc_bioset(gfp_t gfp, unsigned int nr_iovecs, struct bio_set *bs) {
  struct bio *bio;
  if (!bs) {
    if (nr_iovecs > BIO_KMALLOC_MAX_VECS) return nullptr;
    void *mem = kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp);
    if (!mem) return nullptr;
    bio = (struct bio *)mem;
    bio_init(bio, nr_iovecs ? bio->bi_inline_vecs : nullptr, (unsigned short)nr_iovecs);
    return bio;
  }
  if (nr_iovecs > BIO_MAX_PAGES) return nullptr;
  if (bioset_fault_fires()) return nullptr;
  void *mem = pool_alloc(bs, gfp, bioset_elem_size(bs, nr_iovecs));
  if (!mem) return nullptr;
  bio = (struct bio *)((char *)mem + bs->front_pad);
  bio_init(bio, nr_iovecs ? bio->bi_inline_vecs : nullptr, (unsigned short)nr_iovecs);
  bio->bi_pool = bs;
  return bio;
}

void bio_put(struct bio *bio) {
  if (!bio_flagged(bio, BIO_REFFED)) {
    bio_free(bio);
    return;
  }
  BUG_ON(atomic_read(&bio->__bi_cnt) <= 0);
  if (atomic_dec_and_test(&bio->__bi_cnt)) bio_free(bio);
}

void bio_endio(struct bio *bio) {
  for (;;) {
    if (!remaining_done(bio)) return;
    if (bio->bi_end_io != bio_chain_endio) break;
    bio = chain_parent(bio);
  }
  if (bio->bi_end_io) bio->bi_end_io(bio);
}

void bio_chain_endio(struct bio *bio) { bio_endio(chain_parent(bio)); }

void bio_chain(struct bio *bio, struct bio *parent) {
  BUG_ON(bio->bi_private || bio->bi_end_io);
  bio->bi_private = parent;
  bio->bi_end_io = bio_chain_endio;
  bio_inc_remaining(parent);
}

void bio_advance(struct bio *bio, unsigned int bytes) { bio_advance_iter(bio, &bio->bi_iter, bytes); }

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs) {
  struct bio *clone = bio_alloc_bioset(gfp, 0, bs);
  if (!clone) return nullptr;
  clone->bi_disk = bio->bi_disk;
  clone->bi_partno = bio->bi_partno;
  bio_set_flag(clone, BIO_CLONED);
  if (bio_flagged(bio, BIO_THROTTLED)) bio_set_flag(clone, BIO_THROTTLED);
  clone->bi_opf = bio->bi_opf;
  clone->bi_ioprio = bio->bi_ioprio;
  clone->bi_write_hint = bio->bi_write_hint;
  clone->bi_iter = bio->bi_iter;
  clone->bi_io_vec = bio->bi_io_vec;
  clone->bi_blkg = bio->bi_blkg;
  return clone;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs) {
  BUG_ON(sectors <= 0);
  BUG_ON((unsigned int)sectors >= bio_sectors(bio));
  struct bio *split = bio_clone_fast(bio, gfp, bs);
  if (!split) return nullptr;
  split->bi_iter.bi_size = (unsigned int)sectors << 9;
  bio_advance(bio, split->bi_iter.bi_size);
  if (bio_flagged(bio, BIO_TRACE_COMPLETION)) bio_set_flag(split, BIO_TRACE_COMPLETION);
  return split;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset) {
  if (WARN_ON(bio_flagged(bio, BIO_CLONED))) return 0;
  if (bio->bi_vcnt > 0) {
    struct bio_vec *last = &bio->bi_io_vec[bio->bi_vcnt - 1];
    if (page == last->bv_page && offset == last->bv_offset + last->bv_len) {
      last->bv_len += len;
      bio->bi_iter.bi_size += len;
      return (int)len;
    }
  }
  if (bio->bi_vcnt >= bio->bi_max_vecs) return 0;
  struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
  bv->bv_page = page;
  bv->bv_len = len;
  bv->bv_offset = offset;
  bio->bi_vcnt++;
  bio->bi_iter.bi_size += len;
  return (int)len;
}

void zero_fill_bio(struct bio *bio) {
  struct bio_vec bv;
  struct bvec_iter iter;
  bio_for_each_segment(bv, bio, iter) memset((char *)page_address(bv.bv_page) + bv.bv_offset, 0, bv.bv_len);
}

void bio_set_dev(struct bio *bio, struct block_device *bdev) {
  if (bio->bi_disk != bdev->bd_disk) bio_clear_flag(bio, BIO_THROTTLED);
  bio->bi_disk = bdev->bd_disk;
  bio->bi_partno = bdev->bd_partno;
}

const char *bio_devname(struct bio *bio, char *buffer) {
  if (!bio->bi_disk) {
    strcpy(buffer, "(null)");
    return buffer;
  }
  return disk_name(bio->bi_disk, bio->bi_partno, buffer);
}

namespace {

struct status_errno {
  int err;
  const char *name;
};
// Indexed by blk_status_t.
const status_errno status_table[] = {
    {0, ""},
    {-EOPNOTSUPP, "operation not supported"},
    {-ETIMEDOUT, "timeout"},
    {-ENOSPC, "critical space allocation"},
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "critical nexus"},
    {-ENODATA, "critical medium"},
    {-EILSEQ, "protection"},
    {-ENOMEM, "kernel resource"},
    {-EIO, "I/O"},
    {-EREMCHG, "dm internal retry"},
    {-EAGAIN, "nonblocking retry"},
    {-EBUSY, "device resource"},
};

}  // namespace

int blk_status_to_errno(blk_status_t status) {
  if (WARN_ON(status >= ARRAY_SIZE(status_table))) return -EIO;
  return status_table[status].err;
}

blk_status_t errno_to_blk_status(int errno_value) {
  for (size_t i = 0; i < ARRAY_SIZE(status_table); i++)
    if (status_table[i].err == errno_value) return (blk_status_t)i;
  return BLK_STS_IOERR;
}

void emu::fail_nth_bioset_alloc(unsigned long n) { bioset_fail_countdown = n; }

blk_qc_t submit_bio(struct bio *bio) { return generic_make_request(bio); }

namespace {
void submit_bio_wait_endio(struct bio *bio) { complete((struct completion *)bio->bi_private); }
}  // namespace

int submit_bio_wait(struct bio *bio) {
  struct completion done;
  init_completion(&done);
  bio->bi_private = &done;
  bio->bi_end_io = submit_bio_wait_endio;
  bio->bi_opf |= REQ_SYNC;
  submit_bio(bio);
  wait_for_completion_io(&done);
  return blk_status_to_errno(bio->bi_status);
}
