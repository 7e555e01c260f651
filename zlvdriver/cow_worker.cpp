// The donated I/O workers (RunIOThread, the worker registry, the session's
// bio queue) and the block-to-file mapping each worker runs, with the page
// and bio helpers of common.h.
//
// Locks: workLock only around the worker's session lookup; io_threads_lock
// (irqsave, innermost) around attach, every queue and the worker's final
// emptiness check; cow_thread_lock (irqsave, leaf)
// around changes of cow_pids_list, which the request path reads under RCU. Contexts: the worker is an agent thread in process
// context that stays in RunIOThread for the life of its session; producers
// queue from request paths and completion callbacks and never wait.
#include "zlvdriver/cow.h"

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/falloc.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/rculist.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmstat.h>
#include <linux/wait.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/kfc.h"
#include "zlvdriver/session.h"

/* ---- block-to-file mapping ---- */
//
// The backing file is a row of slots of chunk_len blocks, one per chunk of
// the partition, in the order the chunks were first written; the worker's
// extent map (chunk -> slot) is the only record of where a chunk is. Slots
// are zeroed before use, most of them in extents ahead of the next. Run
// only by a session's worker, one bio at a time (adjacent whole blocks of a
// bio as one run), in process context; no lock of its own (the extent
// map's spinlock is never contended).
//
// The read window never holds bytes older than the file or the write
// window: a write into the write window forgets the read window where they
// overlap, and before the read window is filled a dirty write window that
// overlaps the range about to be read is flushed.

struct page *alloc_one_page(void) {
  struct page *page;

  page = alloc_pages(GFP_NOFS | __GFP_NOWARN, 0);
  if (!page)
    page = alloc_pages(GFP_NOFS | __GFP_NOWARN | __GFP_HIGH | __GFP_ATOMIC, 0);
  return page;
}

void inc_bio_page_state(struct bio *bio) {
  unsigned short i;

  for (i = 0; i < bio->bi_vcnt; i++)
    inc_node_page_state(bio->bi_io_vec[i].bv_page, NR_FILE_DIRTY);
}

void dec_bio_page_state(struct bio *bio) {
  unsigned short i;

  for (i = 0; i < bio->bi_vcnt; i++)
    dec_node_page_state(bio->bi_io_vec[i].bv_page, NR_FILE_DIRTY);
}

// A parent ended here may still have chained pieces completing on other
// CPUs, which store their error into the same word.
void bio_endIO(struct bio *bio, blk_status_t status) {
  WRITE_ONCE(bio->bi_status, status);
  bio_endio(bio);
}

static loff_t slot_to_pos(struct cow_session *cs, u64 slot) {
  return (loff_t)(slot * cs->chunk_len * cs->blk_size);
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int blk_size, int count) {
  struct bio_vec bvec;
  struct page *page;
  long err;
  s64 done;
  int i;

  if (file && file->f_op->fallocate) {
    err = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, (loff_t)blk_size * count);
    if (err == 0)
      return 1;
    if (err != -EOPNOTSUPP)
      printk(KERN_ERR "%s: ERROR: zeroBlock: fallocate failed: %d\n", DRIVER_NAME, (int)err);
  }

  page = alloc_one_page();
  if (!page) {
    printk(KERN_ERR "%s: ERROR: zeroBlock: Failed to allocate page!\n", DRIVER_NAME);
    return 0;
  }
  memset(page_address(page), 0, (size_t)blk_size);
  bvec.bv_page = page;
  bvec.bv_len = (unsigned int)blk_size;
  bvec.bv_offset = 0;
  for (i = 0; i < count; i++) {
    done = bvec_to_file_f_op(1, file, ub, &bvec, pos);
    if (done != blk_size)
      goto fail_write;
    pos += done;
  }
  __free_pages(page, 0);
  return 1;

fail_write:
  __free_pages(page, 0);
  return 0;
}

struct user_buffer *pickUB(struct cow_session *cs, u64 rw, loff_t fpos, s64 len,
                           struct user_buffer *ubread, struct user_buffer *ubwrite) {
  (void)cs;
  if (rw)
    return ubwrite;
  if (ubwrite->pos != 0 && ubwrite->file_pos - ubwrite->pos <= fpos &&
      fpos + len <= ubwrite->file_pos)
    return ubwrite;
  return ubread;
}

// ubread is about to be filled from fpos with up to its capacity: the file
// must first get whatever the write window holds newer in that range.
// 0, or -1 when that flush failed.
static int sync_for_fill(struct file *file, struct user_buffer *ubread,
                         struct user_buffer *ubwrite, loff_t fpos, s64 len) {
  loff_t wstart = ubwrite->file_pos - ubwrite->pos;

  if (ub_holds(ubread, fpos, len) || !ubwrite->dirty || ubwrite->pos == 0)
    return 0;
  if (fpos >= ubwrite->file_pos || fpos + ubread->size <= wstart)
    return 0;
  return flush_ub(file, ubwrite, 0) < 0 ? -1 : 0;
}

// One segment through the window that serves it. Bytes moved, 0 on failure.
static s64 transfer_segment(struct cow_session *cs, struct user_buffer *ubread,
                            struct user_buffer *ubwrite, struct file *file, u64 rw,
                            struct bio_vec *bvec, loff_t fpos) {
  struct user_buffer *ub;

  ub = pickUB(cs, rw, fpos, bvec->bv_len, ubread, ubwrite);
  if (rw)
    ub_forget(ubread, fpos, bvec->bv_len);
  else if (ub == ubread && sync_for_fill(file, ubread, ubwrite, fpos, bvec->bv_len))
    return 0;
  return bvec_to_file_f_op(rw, file, ub, bvec, fpos);
}

// Zeroes the slot just given to a chunk, through ubwrite when the file
// cannot zero a range itself.
static int zero_slot(struct cow_session *cs, struct user_buffer *ubread,
                     struct user_buffer *ubwrite, struct file *file, u64 slot) {
  loff_t start = slot_to_pos(cs, slot);

  ub_forget(ubread, start, (s64)cs->chunk_len * cs->blk_size);
  return zeroBlocks(file, ubwrite, start, (int)cs->blk_size, (int)cs->chunk_len);
}

// Most slots zeroed ahead by one call: the file grows by as many slots as
// it has (a file at most twice what it holds), up to 8 MiB a call.
constexpr u64 ZERO_AHEAD_SLOTS = 64;

// A slot just given is zeroed unless an earlier extent covered it. Slots
// are given in order, so the extent ahead is never written before it is
// zeroed. A file that cannot zero a large range (no room, no support) has
// the one slot zeroed as before, with its messages.
static int zero_new_slot(struct cow_session *cs, struct user_buffer *ubread, struct user_buffer *ubwrite,
                         struct extent_map *em, struct file *file, u64 slot) {
  u64 n = slot < ZERO_AHEAD_SLOTS ? slot : ZERO_AHEAD_SLOTS;
  s64 len = (s64)cs->chunk_len * cs->blk_size;
  loff_t start = slot_to_pos(cs, slot);

  if (slot < em->zeroed)
    return 1;
  if (n > 1 && file && file->f_op->fallocate &&
      file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, start, (loff_t)(n * len)) == 0) {
    ub_forget(ubread, start, (s64)n * len);
    em->zeroed = slot + n;
    return 1;
  }
  if (!zero_slot(cs, ubread, ubwrite, file, slot))
    return 0;
  em->zeroed = slot + 1;
  return 1;
}

// The slot of blk's chunk, given one (and zeroed) on the chunk's first
// write; null after a read before any write or a failure, with the message
// of the calling path (by_sector: processSectors, else processBlocks).
static struct extent_node *chunk_slot(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                                      struct user_buffer *ubwrite, struct extent_map *em,
                                      struct file *file, u64 rw, u64 blk, bool by_sector) {
  u64 chunk = blk / cs->chunk_len;
  struct extent_node *node;

  node = extent_search(em, chunk);
  if (node)
    return node;
  if (!rw) {
    printk(KERN_ERR "%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", DRIVER_NAME,
           (unsigned long long)blk, (unsigned long long)rw, (long long)*pos);
    return nullptr;
  }
  node = extent_add(em, chunk, *pos);
  if (!node) {
    if (by_sector)
      printk(KERN_ERR "%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)*pos);
    else
      printk(KERN_ERR "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)*pos);
    return nullptr;
  }
  (*pos)++;
  if (!zero_new_slot(cs, ubread, ubwrite, em, file, node->value)) {
    if (by_sector)
      printk(KERN_ERR "%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)node->value);
    else
      printk(KERN_ERR "%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME,
             (unsigned long long)chunk, (unsigned long long)node->value);
    return nullptr;
  }
  return node;
}

u32 processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                 u64 blk, struct bio_vec *bvec) {
  struct extent_node *node;

  node = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, false);
  if (!node)
    return (u32)-1;
  return (u32)transfer_segment(cs, ubread, ubwrite, file, rw, bvec,
                               slot_to_pos(cs, node->value) + (loff_t)(blk % cs->chunk_len * cs->blk_size));
}

u32 processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                  sector_t sector, struct bio_vec *bvec) {
  u64 blk = sector * 512 / cs->blk_size;
  u32 ret;

  ret = processBlock(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec);
  if (ret != cs->blk_size) {
    printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n",
           DRIVER_NAME, (int)ret, (int)bvec->bv_len);
    return 0;
  }
  return cs->blk_size;
}

u32 processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                   struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                   sector_t sector, struct bio_vec *bvec) {
  u64 spb = cs->blk_size / 512;
  sector_t end = sector + bvec->bv_len / 512;
  struct extent_node *node;
  struct bio_vec one;
  u32 done = 0;
  sector_t x;
  u64 blk;
  s64 ret;

  for (x = sector; x < end; x++) {
    blk = x * 512 / cs->blk_size;
    node = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, true);
    if (!node)
      return (u32)-1;
    one.bv_page = bvec->bv_page;
    one.bv_offset = bvec->bv_offset + done;
    one.bv_len = 512;
    ret = transfer_segment(cs, ubread, ubwrite, file, rw, &one,
                           slot_to_pos(cs, node->value) +
                               (loff_t)((blk % cs->chunk_len) * cs->blk_size + (x % spb) * 512));
    if (ret != 512) {
      printk(KERN_ERR "%s: ERROR: Failed to do IO on sector, return value %d\n", DRIVER_NAME,
             (int)ret);
      return done;
    }
    done += 512;
  }
  return done;
}

u32 processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file, u64 rw,
                sector_t sector, struct bio_vec *bvec) {
  if ((sector * 512) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
    return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
  return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

/* ---- blocks in runs ---- */
//
// Whole blocks of a bio that lie back to back in the backing file are
// gathered into a run and moved through one window at once, with one user
// copy between the window and the worker's bounce and a copy between the
// bounce and each page: a read fills its window once at most, a write
// lands in the write window as the blocks one by one would. A chunk's
// first write gives its slot in the same order as block by block. A run
// that cannot be served so goes segment by segment as any other bio, with
// the same messages; a failure of the run itself (a flush or a fill) is
// reported as that of its first block.

constexpr int RUN_SEGS = 16;

struct block_run {
  struct bio_vec segs[RUN_SEGS];
  sector_t sectors[RUN_SEGS];
  int n;
  loff_t fpos; // file position of the first segment
  s64 len;
};

static void run_to_bounce(struct block_run *run, char *dst) {
  s64 off = 0;
  int i;

  for (i = 0; i < run->n; i++) {
    memcpy(dst + off, (const char *)page_address(run->segs[i].bv_page) + run->segs[i].bv_offset,
           run->segs[i].bv_len);
    off += run->segs[i].bv_len;
  }
}

static void bounce_to_run(struct block_run *run, const char *src) {
  s64 off = 0;
  int i;

  for (i = 0; i < run->n; i++) {
    memcpy((char *)page_address(run->segs[i].bv_page) + run->segs[i].bv_offset, src + off,
           run->segs[i].bv_len);
    off += run->segs[i].bv_len;
  }
}

// 1 when the run was served; 0 when it must go segment by segment (nothing
// changed that the segments would see); -1 when it failed (logged).
static int read_run_serve(struct cow_session *cs, struct user_buffer *ubread, struct user_buffer *ubwrite,
                          struct file *file, struct block_run *run) {
  struct user_buffer *ub;

  ub = pickUB(cs, 0, run->fpos, run->len, ubread, ubwrite);
  if (ub == ubread && !ub_holds(ubread, run->fpos, run->len)) {
    if (sync_for_fill(file, ubread, ubwrite, run->fpos, run->len) ||
        populate_ub(file, ubread, run->fpos, run->segs[0].bv_len) < 0) {
      printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", DRIVER_NAME);
      return -1;
    }
    // A file that ends inside the run: the segments take what there is.
    if (!ub_holds(ubread, run->fpos, run->len))
      return 0;
  }
  if (copy_from_user(ubread->bounce,
                     (const void __user *)(ub->addr + (unsigned long)(run->fpos - (ub->file_pos - ub->pos))),
                     (unsigned long)run->len))
    return 0;
  bounce_to_run(run, (const char *)ubread->bounce);
  return 1;
}

// The run lands in the write window where its blocks one by one would: at
// its place when the window covers where it starts and has room for all
// of it, else in a window begun afresh (the old one written back first).
static int write_run_serve(struct user_buffer *ubread, struct user_buffer *ubwrite, struct file *file,
                           struct block_run *run) {
  struct user_buffer *ub = ubwrite;
  loff_t start = ub->file_pos - ub->pos;
  loff_t fpos = run->fpos;
  unsigned long uaddr;
  loff_t file_diff;

  ub_forget(ubread, fpos, run->len);
  if (ub->pos != 0 && start <= fpos && fpos <= ub->file_pos && fpos + run->len <= start + ub->size) {
    uaddr = ub->addr + (unsigned long)(fpos - start);
    file_diff = ub->file_pos - fpos;
  } else {
    if (ub->dirty) {
      if (flush_ub(file, ub, 1) < 0)
        goto failed;
    } else {
      ub->pos = 0;
      ub->file_pos = 0;
    }
    uaddr = ub->addr;
    file_diff = 0;
  }
  run_to_bounce(run, (char *)ubread->bounce);
  if (copy_to_user((void __user *)uaddr, ubread->bounce, (unsigned long)run->len))
    return 0;
  ub->used = 1;
  ub->dirty = 1;
  if (fpos + run->len > ub->file_pos) {
    ub->file_pos = fpos + run->len;
    ub->pos = (int)(ub->pos + run->len - file_diff);
  }
  if (ub->pos == ub->size && flush_ub(file, ub, 0) < 0)
    goto failed;
  return 1;

failed:
  printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", DRIVER_NAME);
  return -1;
}

// Serves what the run holds and empties it: 0, or -1 when a block failed.
static int run_flush(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
                     struct extent_map *em, struct file *file, u64 rw, struct block_run *run) {
  int ret = 0, i;

  if (run->n == 0)
    return 0;
  if (run->n > 1)
    ret = rw ? write_run_serve(ubread, ubwrite, file, run) : read_run_serve(cs, ubread, ubwrite, file, run);
  if (ret < 0)
    printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n", DRIVER_NAME, 0,
           (int)run->segs[0].bv_len);
  for (i = 0; ret == 0 && i < run->n; i++) {
    if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, run->sectors[i], &run->segs[i]) != run->segs[i].bv_len)
      ret = -1;
  }
  run->n = 0;
  run->len = 0;
  return ret < 0 ? -1 : 0;
}

// Adds the segment at sector to the run when it continues it; otherwise
// serves the run first. A write that gives its chunk a slot serves the run
// before, so that slots are given and zeroed in the order block by block
// gives them. 0, or -1 when a block failed.
static int run_add(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
                   struct extent_map *em, struct file *file, u64 rw, struct block_run *run, sector_t sector,
                   struct bio_vec *bvec) {
  s64 window = rw ? ubwrite->size : ubread->size;
  s64 cap = ubread->bounce_size < window ? ubread->bounce_size : window;
  int whole = (sector * 512) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size;
  u64 blk = sector * 512 / cs->blk_size;
  struct extent_node *node = whole ? extent_search(em, blk / cs->chunk_len) : nullptr;
  loff_t fpos = node ? slot_to_pos(cs, node->value) + (loff_t)(blk % cs->chunk_len * cs->blk_size) : -1;

  if (fpos < 0 || run->n == RUN_SEGS || fpos != run->fpos + run->len || run->len + bvec->bv_len > cap) {
    if (run_flush(cs, pos, ubread, ubwrite, em, file, rw, run))
      return -1;
  }
  if (fpos < 0 && whole && rw) {
    node = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, false);
    if (!node) {
      printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n", DRIVER_NAME, -1,
             (int)bvec->bv_len);
      return -1;
    }
    fpos = slot_to_pos(cs, node->value) + (loff_t)(blk % cs->chunk_len * cs->blk_size);
  }
  if (fpos < 0)
    return processBVEC(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec) == bvec->bv_len ? 0 : -1;
  if (run->n == 0)
    run->fpos = fpos;
  run->segs[run->n] = *bvec;
  run->sectors[run->n] = sector;
  run->n++;
  run->len += bvec->bv_len;
  return 0;
}

static void processBIO_failed(struct cow_session *cs, struct bio *bio) {
  printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", DRIVER_NAME);
  invalidate_session(cs, "FILE IO ERROR");
  bio_endIO(bio, BLK_STS_IOERR);
}

void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio) {
  u64 rw = bio->bi_opf & 1;
  struct block_run run;
  struct bvec_iter iter;
  int runs;
  struct bio_vec bvec;
  u64 done = 0;

  if (!is_valid_session(cs)) {
    bio_endIO(bio, BLK_STS_IOERR);
    return;
  }

  // A bio of one block has no run to gather.
  runs = ubread->bounce && bio->bi_iter.bi_size > cs->blk_size;
  run.n = 0;
  run.len = 0;
  run.fpos = 0;
  bio_for_each_segment(bvec, bio, iter) {
    sector_t sector = bio->bi_iter.bi_sector + done / 512;

    if (runs) {
      if (run_add(cs, pos, ubread, ubwrite, em, file, rw, &run, sector, &bvec)) {
        processBIO_failed(cs, bio);
        return;
      }
    } else if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, sector, &bvec) != bvec.bv_len) {
      processBIO_failed(cs, bio);
      return;
    }
    done += bvec.bv_len;
  }
  if (run_flush(cs, pos, ubread, ubwrite, em, file, rw, &run)) {
    processBIO_failed(cs, bio);
    return;
  }
  bio_endio(bio);
}

/* ---- I/O worker threads ---- */
//
// A session's worker is an agent thread donated through RunIOThread; it
// serves the session's queue until stop or failure. Producers (block copies,
// snapshot-device I/O) append; only the worker removes. cow_pids_list names
// every worker, and the request path reads it for every write: in an RCU
// read side, so that a write's look takes no shared lock; an entry is freed
// a grace period after its unlink.

LIST_HEAD(cow_pids_list);
DEFINE_SPINLOCK(cow_thread_lock);

// Longest sleep of the worker between two looks at its flags, in jiffies.
constexpr long IO_WAIT_JIFFIES = 5000;
constexpr long IO_THREAD_NICE = -19;

int add_cow_thread(void) {
  struct cow_pid_tracker *tracker, *it;
  unsigned long flags;

  tracker = (struct cow_pid_tracker *)kmalloc(sizeof(*tracker), GFP_KERNEL);
  if (!tracker)
    return 1;
  tracker->pid = current->pid;

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(it, &cow_pids_list, list) {
    if (it->pid == tracker->pid) {
      spin_unlock_irqrestore(&cow_thread_lock, flags);
      kfree(tracker);
      return 0;
    }
  }
  list_add_tail_rcu(&tracker->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return 0;
}

// Every entry of the calling thread goes (add_cow_thread makes one; a
// stray second would go too), each freed once no reader can be on it.
void remove_cow_thread(void) {
  struct cow_pid_tracker *it, *found;
  unsigned long flags;
  pid_t pid = current->pid;

  for (;;) {
    found = nullptr;
    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry(it, &cow_pids_list, list) {
      if (it->pid == pid) {
        found = it;
        break;
      }
    }
    if (found)
      list_del_rcu(&found->list);
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    if (!found)
      return;
    synchronize_rcu();
    kfree(found);
  }
}

int is_cow_thread(void) {
  struct cow_pid_tracker *it;
  pid_t pid = current->pid;
  int found = 0;

  rcu_read_lock();
  list_for_each_entry_rcu(it, &cow_pids_list, list) {
    if (it->pid == pid) {
      found = 1;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

// A bio that comes after its worker has left (the session failed between
// the submitter's check and here) ends with the I/O-error status: queued,
// it would wait for a stop that its own submitter may be the one to ask.
void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio) {
  unsigned long flags;
  int closed;

  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  closed = iot->closed;
  if (!closed) {
    bio->bi_next = nullptr;
    bio_list_add(&iot->bio_list, bio);
    atomic_inc(&iot->bio_list_count);
  }
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
  if (closed) {
    dec_bio_page_state(bio);
    bio_endIO(bio, BLK_STS_IOERR);
    return;
  }
  wake_up(&iot->io_wait);
}

// Nothing can queue once stop has seen the session without users, but a
// bio queued after the worker's last look, or with no worker at all, would
// still be on the queue: end each with the I/O-error status.
void end_queued_bios(struct cow_session *cs) {
  struct bio_list left;
  unsigned long flags;
  struct bio *bio;
  int i;

  if (!cs->thread_info)
    return;
  for (i = 0; i < ZLV_IO_THREADS; i++) {
    struct io_thread *iot = cs->thread_info->io_threads[i];

    if (!iot)
      continue;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    left = iot->bio_list;
    bio_list_init(&iot->bio_list);
    atomic_set(&iot->bio_list_count, 0);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);

    while ((bio = bio_list_pop(&left))) {
      dec_bio_page_state(bio);
      bio_endIO(bio, BLK_STS_IOERR);
    }
  }
}

void adjust_thread_properites(int id, int thread_id) {
  struct task_struct *tsk = current;
  unsigned long flags;
  int sig;

  task_lock(tsk);
  tsk->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
  smp_wmb();
  scnprintf(tsk->comm, sizeof(tsk->comm), "zlv_io/%d/%d", id, thread_id);
  task_unlock(tsk);

  set_user_nice(tsk, IO_THREAD_NICE);

  // The table is the whole agent process's; it is never restored.
  spin_lock_irqsave(&tsk->sighand->siglock, flags);
  for (sig = 0; sig < _NSIG; sig++)
    tsk->sighand->action[sig].sa.sa_handler = SIG_IGN;
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
  clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

static int io_thread_has_work(struct cow_session *cs, struct io_thread *iot) {
  return atomic_read(&iot->bio_list_count) > 0 ||
         atomic_read(&cs->thread_info->io_threads_stop) > 0 || is_error(cs) || close_files(cs);
}

// After a batch the worker looks at its queue a few times more before it
// sleeps, giving the CPU away between looks: a snapshot reader's next
// request, or the next copies, mostly come within that, and a sleep and
// its wake-up cost more than the looks.
constexpr int IO_POLL_LOOKS = 64;

static void io_thread_poll(struct cow_session *cs, struct io_thread *iot) {
  int i;

  for (i = 0; i < IO_POLL_LOOKS && !io_thread_has_work(cs, iot); i++)
    cond_resched();
}

static int io_thread_ending(struct cow_session *cs) {
  return atomic_read(&cs->thread_info->io_threads_stop) != 0 || is_error(cs);
}

// Every queued bio at once, in queue order, or null: one hold of the lock
// and one wake-up of the worker per batch however many producers queued.
// Producers held back by a full queue are woken: it is empty now.
static struct bio *io_thread_take(struct io_thread_info *ti, struct io_thread *iot) {
  unsigned long flags;
  struct bio *bio;

  spin_lock_irqsave(&ti->io_threads_lock, flags);
  bio = bio_list_get(&iot->bio_list);
  if (bio) {
    atomic_set(&iot->bio_list_count, 0);
    wake_up_all(&iot->queue_wait);
  }
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);
  return bio;
}

// The worker's last look: 1 when nothing is queued, and then the queue is
// closed in the same hold of the lock that submit takes, so no bio can slip
// in behind the look.
static int io_thread_drained(struct io_thread_info *ti, struct io_thread *iot) {
  unsigned long flags;
  int drained;

  spin_lock_irqsave(&ti->io_threads_lock, flags);
  drained = atomic_read(&iot->bio_list_count) == 0;
  if (drained)
    iot->closed = 1;
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);
  return drained;
}

// SIGKILL is not ignored: the agent is going away, and with it the buffer
// and the file. Every later wait would return at once.
static void io_thread_check_killed(struct cow_session *cs, int id) {
  if (fatal_signal_pending(current) && !io_thread_ending(cs)) {
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) killed, disabling ZLV session (%d).\n", DRIVER_NAME, id,
           cs->clone_id);
    invalidate_session(cs, "FILE IO ERROR");
  }
}

// Serves iot until the session stops or fails and the queue is empty. Once
// the session is ending, what is still queued ends with the I/O-error status.
static void io_thread_loop(struct cow_session *cs, struct io_thread *iot, u64 *pos,
                           struct user_buffer *ubread, struct user_buffer *ubwrite,
                           struct extent_map *em, struct file *file, int id) {
  struct bio *batch;
  int served = 0;

  for (;;) {
    cond_resched();
    if (served)
      io_thread_poll(cs, iot);
    // A timeout or a signal is no error: the flags are looked at again.
    wait_event_interruptible_timeout(iot->io_wait, io_thread_has_work(cs, iot), IO_WAIT_JIFFIES);
    io_thread_check_killed(cs, id);

    batch = io_thread_take(cs->thread_info, iot);
    served = batch != nullptr;
    while (batch) {
      struct bio *bio = batch;
      int ending;

      batch = bio->bi_next;
      bio->bi_next = nullptr;
      // A kill in the middle of a batch ends what is left of it.
      io_thread_check_killed(cs, id);
      ending = io_thread_ending(cs);
      dec_bio_page_state(bio);
      if (!ending)
        processBIO(cs, pos, ubread, ubwrite, em, file, bio);
      else
        bio_endIO(bio, BLK_STS_IOERR);
      cond_resched();
    }

    if (io_thread_ending(cs) && io_thread_drained(cs->thread_info, iot))
      return;
  }
}

// The donated buffer is a read window of at least one block and the rest
// write window; anything that cannot hold a block in each is refused.
static int io_buffer_usable(const struct zn_thread_info *zti, const struct cow_session *cs) {
  return zti->user_addr != 0 && zti->buffer_size > 0 &&
         (u64)zti->buffer_size >= 2 * (u64)cs->blk_size;
}

// The session zti names, with one user held for the worker; null (logged)
// when there is none.
static struct cow_session *io_thread_get_session(const struct zn_thread_info *zti) {
  struct cow_session *cs;

  down(&workLock);
  cs = get_cow_session_by_id(zti->session_id);
  if (!cs) {
    up(&workLock);
    printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n",
           DRIVER_NAME);
    return nullptr;
  }
  inc_users(cs);
  up(&workLock);
  return cs;
}

// A thread that cannot even look for its session still ends a wait for it;
// the waiter finds no worker attached and answers so.
static void io_thread_give_up(const struct zn_thread_info *zti) {
  struct cow_session *cs;

  down(&workLock);
  cs = get_cow_session_by_id(zti->session_id);
  if (cs)
    complete(&cs->thread_info->io_thread_done);
  up(&workLock);
}

// The first donated thread takes the session's queue; a later one is
// turned away (null, *ret 0), counted as an attempt as the first was. A
// first thread whose buffer cannot serve is refused (null, *ret -EINVAL)
// without being counted, so that another may still come. *thread_id counts
// the attempts from 0.
static struct io_thread *io_thread_attach(struct cow_session *cs, const struct zn_thread_info *zti,
                                          int *thread_id, int *ret) {
  struct io_thread_info *ti = cs->thread_info;
  struct io_thread *iot = nullptr;
  unsigned long flags;
  int started;

  spin_lock_irqsave(&ti->io_threads_lock, flags);
  if (atomic_read(&ti->io_threads_started) == 0 && !io_buffer_usable(zti, cs)) {
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) was given an unusable buffer %p + %d: it must "
                    "hold two blocks of %u bytes.\n",
           DRIVER_NAME, zti->id, (void *)(unsigned long)zti->user_addr, zti->buffer_size,
           cs->blk_size);
    *ret = -EINVAL;
    return nullptr;
  }
  started = atomic_add_return(1, &ti->io_threads_started);
  *thread_id = started - 1;
  if (started == 1) {
    iot = ti->io_threads[*thread_id];
    atomic_inc(&iot->started);
  }
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);
  return iot;
}

// A copied run of a snapshot read (up to 64 KiB) is read from the file in
// one call where the buffer is large enough to spare that much of it: at
// least four times it, so the write window keeps three quarters. Smaller
// buffers keep a read window of one block.
constexpr u64 READ_WINDOW_MAX = 65536;

static int read_window_size(const struct zn_thread_info *zti, const struct cow_session *cs) {
  u64 want = READ_WINDOW_MAX - READ_WINDOW_MAX % cs->blk_size;

  if (want <= cs->blk_size || (u64)zti->buffer_size < 4 * want)
    return (int)cs->blk_size;
  return (int)want;
}

// The two windows over the donated buffer and the worker's own reference on
// the backing file. Without the file the session fails; the worker still
// serves its queue, ending every bio with an error.
static struct file *io_thread_open(struct cow_session *cs, const struct zn_thread_info *zti,
                                   struct user_buffer *ubread, struct user_buffer *ubwrite) {
  struct file *file;

  int rsize = read_window_size(zti, cs);

  ubread->addr = (unsigned long)zti->user_addr;
  ubread->size = rsize;
  ubwrite->addr = (unsigned long)zti->user_addr + (unsigned long)rsize;
  ubwrite->size = zti->buffer_size - rsize;
  // Runs need a read window of more than a block; without the memory every
  // read goes block by block.
  if ((u64)rsize > cs->blk_size) {
    ubread->bounce = kvmalloc((size_t)rsize, GFP_KERNEL | __GFP_NOWARN);
    ubread->bounce_size = ubread->bounce ? rsize : 0;
  }

  file = fget((unsigned int)zti->file_fd);
  if (!file) {
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handle.\n", DRIVER_NAME,
           zti->id);
    printk(KERN_ERR "%s: ERROR: Disabling ZLV session (%d) due to file error.\n", DRIVER_NAME,
           cs->clone_id);
    invalidate_session(cs, "FILE ERROR");
  }
  return file;
}

int runIOThread(struct zn_thread_info zti) {
  struct user_buffer ubread = {}, ubwrite = {};
  struct extent_map *em = nullptr;
  struct cow_session *cs;
  struct io_thread *iot;
  struct file *file;
  int thread_id;
  u64 pos = 0;
  int ret = 0;

  if (!init_extent_map(&em)) {
    printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", DRIVER_NAME);
    io_thread_give_up(&zti);
    goto out;
  }
  if (add_cow_thread()) {
    printk(KERN_ERR "%s: ERROR: could not add thread!\n", DRIVER_NAME);
    io_thread_give_up(&zti);
    goto free_em;
  }
  cs = io_thread_get_session(&zti);
  if (!cs)
    goto free_em;
  iot = io_thread_attach(cs, &zti, &thread_id, &ret);
  if (!iot) {
    // Turned away or refused: a wait for this thread still ends, and
    // answers by whether the session has its worker.
    complete(&cs->thread_info->io_thread_done);
    dec_users(cs);
    goto free_em;
  }

  file = io_thread_open(cs, &zti, &ubread, &ubwrite);
  adjust_thread_properites(cs->clone_id, thread_id);
  // Logged before the waiters go: what the agent does next comes after it
  // in the log.
  printk(KERN_INFO "%s: INFO: zlv_io: Thread(%d) with user space address %p + %d\n", DRIVER_NAME,
         thread_id, (void *)(unsigned long)zti.user_addr, zti.buffer_size);
  // Attached for good: every wait from now on answers at once.
  complete_all(&cs->thread_info->io_thread_done);

  io_thread_loop(cs, iot, &pos, &ubread, &ubwrite, em, file, zti.id);
  // What the write window still holds means nothing without em. The worker
  // lets go of its own items before its user, which stop waits for.
  kernel_close_file(file);
  kvfree(ubread.bounce);
  free_extent_map(em);
  dec_users(cs);
  goto out;

free_em:
  free_extent_map(em);
out:
  remove_cow_thread();
  return ret;
}

int handel_RunIOThread(void __user *arg) {
  struct zn_thread_info zti;

  if (copy_from_user(&zti, arg, sizeof(zti))) {
    printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", DRIVER_NAME);
    return 1;
  }
  return runIOThread(zti);
}
