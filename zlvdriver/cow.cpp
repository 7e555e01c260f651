// Control device "zlvdriver" (char major 120): file operations, ioctl
// dispatch, the change record queue, the block-to-file mapping, the donated
// I/O workers, and the module's load and unload.
//
// The dispatcher takes no lock and keeps no state: commands from several
// threads run at once and each handler takes the locks it needs. Lock order:
// workLock, then session_list_lock, then the leaf spinlocks (record_list_lock,
// io_threads_lock, cow_thread_lock), each taken with interrupts saved and
// never nested in another. Contexts: agent threads in process context (every
// command may sleep; RunIOThread keeps its thread until the session ends),
// and the request paths of every writer, which only record and queue.
#include "zlvdriver/cow.h"

#include <linux/bio.h>
#include <linux/errno.h>
#include <linux/falloc.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/poll.h>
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
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

atomic_t users = ATOMIC_INIT(0);

static const struct file_operations cow_fops = {
    .owner = THIS_MODULE,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

/* ---- file operations ---- */

int cow_open(struct inode *inode, struct file *file) {
  (void)inode;
  (void)file;
  atomic_inc(&users);
  return 0;
}

ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos) {
  (void)file;
  (void)buf;
  (void)len;
  (void)pos;
  return 0;
}

ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos) {
  (void)file;
  (void)buf;
  (void)len;
  (void)pos;
  return 0;
}

__poll_t cow_poll(struct file *file, struct poll_table_struct *wait) {
  (void)file;
  (void)wait;
  return 0;
}

int cow_mmap(struct file *file, struct vm_area_struct *vma) {
  (void)file;
  (void)vma;
  return 0;
}

// Last close: tracking of every registered session's device is marked
// broken and the queue is discarded, releasing waiting fetches.
int cow_release(struct inode *inode, struct file *file) {
  (void)inode;
  (void)file;
  if (atomic_dec_and_test(&users)) {
    clear_all_cts();
    safe_flush_changed_records();
  }
  return 0;
}

/* ---- version and retired commands ---- */

void ioctl_get_version(struct version_info *vi) {
  vi->major = ZLV_VERSION_MAJOR;
  vi->minor = ZLV_VERSION_MINOR;
  vi->maint = ZLV_VERSION_MAINT;
  vi->build = ZLV_VERSION_BUILD;
}

// The code's size field says 8; the whole 32-byte record is written.
int handle_ioctlGetVersion(void __user *arg) {
  struct version_info vi;

  ioctl_get_version(&vi);
  if (copy_to_user(arg, &vi, sizeof(vi))) {
    printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", DRIVER_NAME);
    return -1;
  }
  return 0;
}

int handle_ioctlStartZV(void) {
  printk(KERN_ERR "%s: ERROR: The zelvo or wyr-agent making this snapshot request is out of date. "
                  "Please update to the latest version.\n",
         DRIVER_NAME);
  return -255;
}

/* ---- change record queue ---- */
//
// record_list_lock (spinlock, irqsave) guards record_list; it nests inside
// session_list_lock and never with another spinlock. record_change runs in
// the request path of every writer and never sleeps; fetches, the unblock
// and the discards run in process context.

LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght = ATOMIC_INIT(0);
atomic_t record_list_unblock = ATOMIC_INIT(0);
atomic_t record_list_waiting = ATOMIC_INIT(0);
wait_queue_head_t record_list_wait_queue;
kmem_cache_zn *record_cache;

kmem_cache_zn *kmem_cache_create_zn(const char *name, size_t size) {
  return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
}

// Request path: non-sleeping, one retry before it counts as failed.
struct change_record *alloc_change_record(void) {
  struct change_record *cr;

  if (record_cache) {
    cr = (struct change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
    if (!cr)
      cr = (struct change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
  } else {
    cr = (struct change_record *)kmalloc(sizeof(*cr), GFP_ATOMIC);
    if (!cr)
      cr = (struct change_record *)kmalloc(sizeof(*cr), GFP_ATOMIC);
  }
  return cr;
}

void put_change_record(struct change_record *cr) {
  if (record_cache)
    kmem_cache_free(record_cache, cr);
  else
    kfree(cr);
}

void put_change_records(struct list_head *taken) {
  struct change_record *cr, *next;

  list_for_each_entry_safe(cr, next, taken, list) {
    list_del(&cr->list);
    put_change_record(cr);
  }
}

// Called from the request path of every writer: one non-sleeping allocation,
// a constant-time append, one wake-up. A record that cannot be had breaks
// the device's tracking instead of holding the write.
void record_change(struct ct_session *cts, struct bio *bio, int virt) {
  struct change_record *cr;
  unsigned long flags;

  if (!cts)
    return;
  if (atomic_read(&cts->missed_write)) {
    printk(KERN_ERR "%s: ERROR: %s Error!\n", DRIVER_NAME, "record_change");
    return;
  }
  cr = alloc_change_record();
  if (!cr) {
    printk(KERN_ERR "%s: ERROR: %s Error!\n", DRIVER_NAME, "record_change");
    cts_set_error(cts);
    return;
  }
  memset(cr, 0, sizeof(*cr));
  cr->num_sectors = bio->bi_iter.bi_size / 512 + (bio->bi_iter.bi_size % 512 ? 1 : 0);
  if (virt) {
    cr->major = (u64)bio->bi_disk->major;
    cr->minor = (u64)bio->bi_disk->first_minor;
    cr->start_sector = bio->bi_iter.bi_sector;
  } else {
    // The device as the agent named it, sectors from the partition's start.
    cr->major = MAJOR(cts->dev);
    cr->minor = MINOR(cts->dev);
    cr->start_sector = bio->bi_iter.bi_sector - cts->start_sect;
  }
  cr->cts = cts;

  spin_lock_irqsave(&record_list_lock, flags);
  list_add_tail(&cr->list, &record_list);
  atomic_inc(&record_list_lenght);
  wake_up_interruptible(&record_list_wait_queue);
  spin_unlock_irqrestore(&record_list_lock, flags);
}

static void fill_record_usr(struct change_record_usr *u, const struct change_record *cr) {
  u->major = (u16)cr->major;
  u->minor = (u16)cr->minor;
  u->start_sector = cr->start_sector;
  u->num_sectors = cr->num_sectors;
}

static void fill_record_usr(struct change_record_usr_v2 *u, const struct change_record *cr) {
  u->major = cr->major;
  u->minor = cr->minor;
  u->start_sector = cr->start_sector;
  u->num_sectors = cr->num_sectors;
}

// Waits until crr->size records are queued or a release arrives (a signal
// counts as one), then moves up to crr->size records from the head into cru.
// The records taken go to `taken` when it is given, for the caller to free
// once the agent has them; else they are freed here. Returns their number.
template <typename Req, typename Rec>
static int get_changed_records(Req *crr, Rec *cru, struct list_head *taken) {
  struct change_record *cr;
  unsigned long flags;
  int n = 0;

  wait_event_interruptible(record_list_wait_queue, crr->size <= atomic_read(&record_list_lenght) ||
                                                       atomic_read(&record_list_unblock) != 0);
  atomic_set(&record_list_unblock, 0);
  crr->tracking = any_cts_has_error() ? 0 : 1;

  spin_lock_irqsave(&record_list_lock, flags);
  while (!list_empty(&record_list) && n < crr->size) {
    cr = list_first_entry(&record_list, struct change_record, list);
    list_del(&cr->list);
    if (cr->cts && atomic_read(&cr->cts->missed_write) == 1)
      crr->tracking = 0;
    fill_record_usr(&cru[n], cr);
    if (taken)
      list_add_tail(&cr->list, taken);
    else
      put_change_record(cr);
    atomic_dec(&record_list_lenght);
    n++;
  }
  crr->inqueue = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  return n;
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru,
                              struct list_head *taken) {
  return get_changed_records(crr, cru, taken);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru,
                                 struct list_head *taken) {
  return get_changed_records(crr, cru, taken);
}

// Caller holds session_list_lock.
static int __cts_listed(struct ct_session *cts) {
  struct ct_session *pos;

  list_for_each_entry(pos, &ct_list_head, list) {
    if (pos == cts)
      return 1;
  }
  return 0;
}

// Records that left the queue but never reached the agent are changes an
// incremental would miss: their devices' tracking is marked broken, so the
// next fetch reports tracking 0. Only sessions still listed are touched (at
// unload they may be gone already).
static void lose_change_records(struct list_head *taken) {
  struct change_record *cr;

  down(&session_list_lock);
  list_for_each_entry(cr, taken, list) {
    if (cr->cts && __cts_listed(cr->cts))
      atomic_set(&cr->cts->missed_write, 1);
  }
  up(&session_list_lock);
  put_change_records(taken);
}

template <typename Req, typename Rec>
static int handle_get_changed_records(void __user *arg, int (*fetch)(Req *, Rec *, struct list_head *)) {
  Req crr;
  Rec *cru;
  size_t bytes;
  int n;
  LIST_HEAD(taken);

  if (copy_from_user(&crr, arg, sizeof(crr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", DRIVER_NAME);
    return -1;
  }
  // size is signed: a negative one asks for an impossible amount.
  bytes = (size_t)(long)crr.size * sizeof(Rec);
  cru = (Rec *)kzalloc(bytes, GFP_KERNEL);
  if (!cru) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", DRIVER_NAME);
    return -1;
  }
  n = fetch(&crr, cru, &taken);
  if (copy_to_user(arg, &crr, sizeof(crr))) {
    printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
           DRIVER_NAME);
    goto lost;
  }
  if (bytes && copy_to_user((void __user *)crr.cru, cru, bytes)) {
    printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
           DRIVER_NAME);
    goto lost;
  }
  put_change_records(&taken);
  kfree(cru);
  return n;

lost:
  lose_change_records(&taken);
  kfree(cru);
  return -1;
}

int handle_ioctlGetChangedRecords(void __user *arg) {
  return handle_get_changed_records(arg, ioctl_get_changed_records);
}

int handle_ioctlGetChangedRecordsV2(void __user *arg) {
  return handle_get_changed_records(arg, ioctl_get_changed_records_v2);
}

int handle_ioctlUnblockChangeRecords(void __user *arg) {
  (void)arg;
  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);
  return 0;
}

// Last close of the control device: every discarded record's device is
// marked broken; records are freed outside the lock.
void safe_flush_changed_records(void) {
  struct change_record *cr, *next;
  unsigned long flags;
  LIST_HEAD(flushed);

  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry_safe(cr, next, &record_list, list) {
    if (cr->cts)
      atomic_set(&cr->cts->missed_write, 1);
    list_move_tail(&cr->list, &flushed);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);

  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);
  put_change_records(&flushed);
}

// Unload, after stop_all_cts: the records' sessions are gone and not read.
void shutdown_flush_changed_recores(void) {
  struct change_record *cr, *next;
  unsigned long flags;

  atomic_inc(&record_list_unblock);
  wake_up_interruptible(&record_list_wait_queue);

  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry_safe(cr, next, &record_list, list) {
    list_del(&cr->list);
    put_change_record(cr);
    atomic_dec(&record_list_lenght);
  }
  spin_unlock_irqrestore(&record_list_lock, flags);
}

// Before cts is freed at unload: queued records stop naming it.
void detach_cts_records(struct ct_session *cts) {
  struct change_record *cr;
  unsigned long flags;

  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry(cr, &record_list, list) {
    if (cr->cts == cts)
      cr->cts = nullptr;
  }
  spin_unlock_irqrestore(&record_list_lock, flags);
}

/* ---- block-to-file mapping ---- */
//
// The backing file is a row of slots of chunk_len blocks, one per chunk of
// the partition, in the order the chunks were first written; the worker's
// extent map (chunk -> slot) is the only record of where a chunk is. Run
// only by a session's worker, one bio at a time, in process context; no
// lock of its own (the extent map's spinlock is never contended).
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

void bio_endIO(struct bio *bio, blk_status_t status) {
  bio->bi_status = status;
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
  if (!zero_slot(cs, ubread, ubwrite, file, node->value)) {
    printk(KERN_ERR "%s: ERROR: %s: Failed to zero out extent %llu -> %llu\n", DRIVER_NAME,
           by_sector ? "processSectors" : "processBlocks", (unsigned long long)chunk,
           (unsigned long long)node->value);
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

void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio) {
  u64 rw = bio->bi_opf & 1;
  struct bvec_iter iter;
  struct bio_vec bvec;
  u64 done = 0;

  if (!is_valid_session(cs)) {
    bio_endIO(bio, BLK_STS_IOERR);
    return;
  }

  bio_for_each_segment(bvec, bio, iter) {
    if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, bio->bi_iter.bi_sector + done / 512,
                    &bvec) != bvec.bv_len) {
      printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", DRIVER_NAME);
      invalidate_session(cs, "FILE IO ERROR");
      bio_endIO(bio, BLK_STS_IOERR);
      return;
    }
    done += bvec.bv_len;
  }
  bio_endio(bio);
}

/* ---- I/O worker threads ---- */
//
// A session's worker is an agent thread donated through RunIOThread; it
// serves the session's queue until stop or failure. Producers (block copies,
// snapshot-device I/O) append under io_threads_lock (irqsave, innermost) from
// request paths and completion callbacks; only the worker removes.
// workLock is held only around the session lookup; session_work_lock only
// around the worker's final emptiness check. cow_thread_lock (irqsave, leaf)
// guards cow_pids_list, which the request path reads for every write.

LIST_HEAD(cow_pids_list);
DEFINE_SPINLOCK(cow_thread_lock);

// The worker wakes queue_wait while fewer bios than this remain queued.
constexpr int IO_QUEUE_LOW = 256;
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
  list_add_tail(&tracker->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return 0;
}

void remove_cow_thread(void) {
  struct cow_pid_tracker *it, *tmp;
  unsigned long flags;
  LIST_HEAD(gone);
  pid_t pid = current->pid;

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry_safe(it, tmp, &cow_pids_list, list) {
    if (it->pid == pid)
      list_move_tail(&it->list, &gone);
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  list_for_each_entry_safe(it, tmp, &gone, list) {
    list_del(&it->list);
    kfree(it);
  }
}

int is_cow_thread(void) {
  struct cow_pid_tracker *it;
  unsigned long flags;
  pid_t pid = current->pid;
  int found = 0;

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(it, &cow_pids_list, list) {
    if (it->pid == pid) {
      found = 1;
      break;
    }
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return found;
}

void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio) {
  unsigned long flags;

  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  bio->bi_next = nullptr;
  bio_list_add(&iot->bio_list, bio);
  atomic_inc(&iot->bio_list_count);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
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

static int io_thread_ending(struct cow_session *cs) {
  return atomic_read(&cs->thread_info->io_threads_stop) != 0 || is_error(cs);
}

// Serves iot until the session stops or fails and the queue is empty.
// Returns with session_work_lock held.
static void io_thread_loop(struct cow_session *cs, struct io_thread *iot, u64 *pos,
                           struct user_buffer *ubread, struct user_buffer *ubwrite,
                           struct extent_map *em, struct file *file) {
  struct io_thread_info *ti = cs->thread_info;
  unsigned long flags;
  struct bio *bio;

  for (;;) {
    cond_resched();
    // A timeout or a signal is no error: the flags are looked at again.
    wait_event_interruptible_timeout(iot->io_wait, io_thread_has_work(cs, iot), IO_WAIT_JIFFIES);

    spin_lock_irqsave(&ti->io_threads_lock, flags);
    bio = bio_list_pop(&iot->bio_list);
    if (bio) {
      bio->bi_next = nullptr;
      if (atomic_dec_return(&iot->bio_list_count) < IO_QUEUE_LOW)
        wake_up_all(&iot->queue_wait);
    }
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);

    if (bio) {
      int ending = io_thread_ending(cs);

      dec_bio_page_state(bio);
      if (!ending)
        processBIO(cs, pos, ubread, ubwrite, em, file, bio);
      else
        bio_endIO(bio, BLK_STS_IOERR);
      cond_resched();
    }

    if (!io_thread_ending(cs))
      continue;
    down(&session_work_lock);
    if (atomic_read(&iot->bio_list_count) == 0)
      return;
    up(&session_work_lock);
  }
}

// The donated buffer is one block of read window and the rest write
// window; anything that cannot hold a block in each is refused.
static int io_buffer_usable(const struct zn_thread_info *zti, const struct cow_session *cs) {
  return zti->user_addr != 0 && zti->buffer_size > 0 &&
         (u64)zti->buffer_size >= 2 * (u64)cs->blk_size;
}

int runIOThread(struct zn_thread_info zti) {
  struct user_buffer ubread = {}, ubwrite = {};
  struct extent_map *em = nullptr;
  struct file *file = nullptr;
  struct cow_session *cs;
  struct io_thread *iot;
  unsigned long flags;
  int started, thread_id;
  u32 blk_size;
  u64 pos = 0;
  int ret = 0;

  if (!init_extent_map(&em)) {
    printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", DRIVER_NAME);
    goto out;
  }
  if (add_cow_thread()) {
    printk(KERN_ERR "%s: ERROR: could not add thread!\n", DRIVER_NAME);
    goto free_em;
  }

  down(&workLock);
  cs = get_cow_session_by_id(zti.session_id);
  if (!cs) {
    up(&workLock);
    printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n",
           DRIVER_NAME);
    goto free_em;
  }
  if (!io_buffer_usable(&zti, cs)) {
    // Without a user held, a stop may free cs once workLock is released.
    blk_size = cs->blk_size;
    up(&workLock);
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) was given an unusable buffer %p + %d: it must "
                    "hold two blocks of %u bytes.\n",
           DRIVER_NAME, zti.id, (void *)(unsigned long)zti.user_addr, zti.buffer_size,
           blk_size);
    ret = -EINVAL;
    goto free_em;
  }
  inc_users(cs);
  up(&workLock);

  spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
  started = atomic_add_return(1, &cs->thread_info->io_threads_started);
  thread_id = started - 1;
  if (started > 1) {
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    complete(&cs->thread_info->io_thread_done);
    dec_users(cs);
    goto free_em;
  }
  iot = cs->thread_info->io_threads[thread_id];
  atomic_inc(&iot->started);
  spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);

  ubread.addr = (unsigned long)zti.user_addr;
  ubread.size = (int)cs->blk_size;
  ubwrite.addr = (unsigned long)zti.user_addr + cs->blk_size;
  ubwrite.size = zti.buffer_size - (int)cs->blk_size;

  file = fget((unsigned int)zti.file_fd);
  if (!file) {
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handle.\n", DRIVER_NAME,
           zti.id);
    printk(KERN_ERR "%s: ERROR: Disabling ZLV session (%d) due to file error.\n", DRIVER_NAME,
           cs->clone_id);
    invalidate_session(cs, "FILE ERROR");
  }

  adjust_thread_properites(cs->clone_id, thread_id);
  complete(&cs->thread_info->io_thread_done);
  printk(KERN_INFO "%s: INFO: zlv_io: Thread(%d) with user space address %p + %d\n", DRIVER_NAME,
         thread_id, (void *)(unsigned long)zti.user_addr, zti.buffer_size);

  io_thread_loop(cs, iot, &pos, &ubread, &ubwrite, em, file);
  up(&session_work_lock);
  // What the write window still holds means nothing without em.
  kernel_close_file(file);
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

/* ---- dispatch ---- */

// Codes are compared whole; their fields are never taken apart.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg) {
  void __user *uarg = (void __user *)arg;

  (void)inode;
  (void)file;
  switch (cmd) {
  case StartZV:
    return handle_ioctlStartZV();
  case StopZV:
    return handle_ioctlStopZV(uarg);
  case GetZVList:
    return handle_ioctlGetZVList(uarg);
  case GetZVDev:
    return handle_ioctlGetZVDev(uarg);
  case GetDevPath:
    return handle_ioctlGetDevPath(uarg);
  case GetBackingFile:
    return handle_ioctlGetBackingFile(uarg);
  case GetSessionError:
    return handle_ioctlGetSessionError(uarg);
  case GetChangedRecords:
    return handle_ioctlGetChangedRecords(uarg);
  case UnblockChangeRecords:
    return handle_ioctlUnblockChangeRecords(uarg);
  case ListLokcs:
    ioctl_list_locks();
    return 0;
  case GetVersion:
    return handle_ioctlGetVersion(uarg);
  case GetZVList2:
    return handle_ioctlGetZVList2(uarg);
  case GetZVListCount:
    return handle_ioctlGetZVListCount(uarg);
  case Unload:
    return handle_ioctlUnload(uarg);
  case ErrorCTS:
    error_all_cts();
    return 0;
  case SetCowFile:
    return handle_SetCowFile(uarg);
  case StartZV2:
    return handle_ioctlStartZV2(uarg);
  case RunIOThread:
    return handel_RunIOThread(uarg);
  case ThreadWaitTimeout:
    return handle_ioctlThreadWaitTimeout(uarg);
  case NoThreadShutdown:
    return handle_ioctlNoThreadShutdown(uarg);
  case GetChangedRecordsV2:
    return handle_ioctlGetChangedRecordsV2(uarg);
  case SetDefaultRequestFn:
    return handle_ioctlSetDefaultRequestFn(uarg);
  default:
    printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", DRIVER_NAME);
    return -1;
  }
}

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg) {
  return (long)cow_ioctl(nullptr, file, cmd, arg);
}

/* ---- load and unload ---- */

// Raised by zlv_unload and never lowered: no new session from then on.
atomic_t shutdown_requested = ATOMIC_INIT(0);
// 1 while loading and from the start of exit; nothing reads it.
atomic_t global_shutdown = ATOMIC_INIT(1);
atomic_t total_cow_pages = ATOMIC_INIT(0);

// A reload maps no fresh data here: every global is set as a first load
// has it.
static void reset_driver_state(void) {
  INIT_LIST_HEAD(&session_list_head);
  INIT_LIST_HEAD(&ct_list_head);
  INIT_LIST_HEAD(&record_list);
  INIT_LIST_HEAD(&cow_pids_list);
  session_count = 0;
  atomic_set(&request_path_calls, 0);
  WRITE_ONCE(default_request_fn, nullptr);
  record_cache = nullptr;
}

// Subsystems come up in this order; the control device last, so that no
// command can arrive before the rest exists.
int zlv_init(void) {
  reset_driver_state();
  if (!extent_init_slabs()) {
    printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", DRIVER_NAME);
    return -1;
  }

  sema_init(&session_list_lock, 1);
  sema_init(&session_work_lock, 1);
  sema_init(&workLock, 1);

  atomic_set(&global_shutdown, 1);
  atomic_set(&shutdown_requested, 0);
  atomic_set(&users, 0);
  spin_lock_init(&cow_thread_lock);
  atomic_set(&total_cow_pages, 0);
  spin_lock_init(&record_list_lock);
  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_waiting, 0);
  atomic_set(&record_list_unblock, 0);
  init_waitqueue_head(&record_list_wait_queue);

  if (!init_mrf_hash()) {
    printk(KERN_ERR "%s: ERROR: Could not initialize mrf hash!\n", DRIVER_NAME);
    goto cleanup;
  }

  record_cache = nullptr;
  record_cache = kmem_cache_create_zn("wyr_record_cache", sizeof(struct change_record));
  if (!record_cache)
    printk(KERN_ERR "%s: ERROR: Could not create wyr record cache.\n", DRIVER_NAME);

  if (__register_chrdev(ZLV_CHAR_MAJOR, 0, ZLV_CHAR_MINORS, ZLV_CHAR_NAME, &cow_fops) < 0) {
    printk(KERN_ERR "%s: ERROR: Could not register char device.\n", DRIVER_NAME);
    goto cleanup;
  }

  printk(KERN_INFO "%s: INFO: zlv driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME,
         (int)ZLV_VERSION_MAJOR, (int)ZLV_VERSION_MINOR, (int)ZLV_VERSION_MAINT,
         (int)ZLV_VERSION_BUILD, ZLV_NR_CPUS);
  atomic_set(&global_shutdown, 0);
  return 0;

cleanup:
  if (record_cache) {
    kmem_cache_destroy(record_cache);
    record_cache = nullptr;
  }
  // A failed load leaves nothing allocated behind.
  free_mrf_hash();
  extent_destory_slabs();
  printk(KERN_ERR "%s: ERROR: %s: something failed!\n", DRIVER_NAME, "zlv_init");
  return -1;
}

// Every release step finds nothing the second time, so unload may run from
// the command and again at exit. It never succeeds while a disk queue may
// still carry the interposed request function.
int zlv_unload(void) {
  down(&workLock);
  atomic_set(&shutdown_requested, 1);
  if (stop_all_zlv_sessions()) {
    printk(KERN_ERR "%s: ERROR: could not stop all zlv sessions!\n", DRIVER_NAME);
    up(&workLock);
    return 1;
  }
  // A disk whose own function cannot be given back would call into a
  // removed module: that refuses the unload as a running session does.
  if (stop_all_cts() || unset_all_mrf()) {
    printk(KERN_ERR "%s: ERROR: could not stop all zlv sessions!\n", DRIVER_NAME);
    up(&workLock);
    return 1;
  }
  wait_request_path_idle();
  shutdown_flush_changed_recores();
  free_mrf_hash();
  extent_destory_slabs();
  printk(KERN_INFO "%s: INFO: zlv driver has been shutdown.\n", DRIVER_NAME);
  up(&workLock);
  return 0;
}

int handle_ioctlUnload(void __user *arg) {
  (void)arg;
  return zlv_unload() ? -1 : 0;
}

void zlv_exit(void) {
  atomic_set(&global_shutdown, 1);
  zlv_unload();
  __unregister_chrdev(ZLV_CHAR_MAJOR, 0, ZLV_CHAR_MINORS, ZLV_CHAR_NAME);
  if (record_cache) {
    kmem_cache_destroy(record_cache);
    record_cache = nullptr;
  }
  printk(KERN_INFO "%s: INFO: driver unloaded.\n", DRIVER_NAME);
}

module_init(zlv_init);
module_exit(zlv_exit);
MODULE_LICENSE("Proprietary");
MODULE_VERSION("4.18.414 build 269");
MODULE_DESCRIPTION("Linux Zelvo Driver");
