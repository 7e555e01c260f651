// Snapshot sessions (records, worker queues, registry, user counts, per-bio
// matching, invalidation, teardown) and change-tracking sessions (list,
// lookups, the listed check, error state, ErrorCTS, removal at unload).
//
// Owns session_list_head, ct_list_head, the three registry semaphores and
// registry_srcu. Both lists are changed under session_list_lock (with
// workLock held) and read by the request path inside a read side of
// registry_srcu, with no lock: an unlinked session or change-tracking
// session is freed only after a grace period. Lock order: workLock ->
// session_list_lock, or a grace period (never nested with it) -> users_lock
// / record_list_lock (irqsave spinlocks, never nested). Callers: the session
// commands (process context, workLock held), the request path (a read side;
// may sleep) and completion callbacks, which only drop users and wake held
// writes.
#include "zlvdriver/common.h"
#include "zlvdriver/session.h"

#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/rculist.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>
#include <linux/timekeeping.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/clone.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/zlvdriver.h"

LIST_HEAD(session_list_head);
int session_count;
struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
LIST_HEAD(ct_list_head);
DEFINE_STATIC_SRCU(registry_srcu);

/* ---- snapshot sessions: allocation and teardown ---- */

struct cow_session *alloc_cow_session(void) {
  struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);

  unsigned int i;

  if (!cs)
    return nullptr;
  for (i = 0; i < CLAIM_WAIT_HEADS; i++) {
    wait_queue_head_t *claim_wait = &cs->claim_wait[i];

    init_waitqueue_head(claim_wait);
  }
  return cs;
}

// A change-tracking session that was made for this session and never
// started is on no list and known to nobody else: it goes with the session,
// with its reference on the saved record.
static void put_unstarted_cts(struct cow_session *cs) {
  struct ct_session *cts = cs->cts;

  if (!cts || atomic_read(&cts->started))
    return;
  cs->cts = nullptr;
  put_smrf(cts->smrf);
  kfree(cts);
}

// Releases exactly the items that exist, so a creation that stopped half-way
// can come here. Never unlinks cs; of cs->cts it frees only one that was
// never started.
void put_cow_session(struct cow_session *cs) {
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: %s: cs == NULL!\n", DRIVER_NAME, "put_cow_session");
    return;
  }
  put_unstarted_cts(cs);
  if (cs->thread_info) {
    // No bio may stay on a queue that is freed; their completions may still
    // read the session, error text included, so they end first.
    end_queued_bios(cs);
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
  }
  kfree(cs->errorMsg);
  kfree(cs->snap_info);
  kfree(cs->other_info);
  if (cs->smrf)
    put_smrf(cs->smrf);
  if (cs->copying)
    free_spbm(cs->copying);
  if (cs->cowed)
    free_spbm(cs->cowed);
  if (cs->reading)
    free_spbm(cs->reading);
  if (cs->em)
    free_extent_map(cs->em);
  if (cs->bdev)
    bdput(cs->bdev);
  kfree(cs);
}

/* ---- worker queues ---- */

// Every slot gets an empty queue, or none does.
int new_io_threads(struct io_thread **io_threads) {
  struct io_thread *iot;
  int i;

  for (i = 0; i < ZLV_IO_THREADS; i++) {
    iot = (struct io_thread *)kzalloc(sizeof(*iot), GFP_KERNEL);
    if (!iot) {
      printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", DRIVER_NAME, i);
      free_io_threads(io_threads);
      return 0;
    }
    atomic_set(&iot->started, 0);
    atomic_set(&iot->bio_list_count, 0);
    init_waitqueue_head(&iot->io_wait);
    init_waitqueue_head(&iot->queue_wait);
    spin_lock_init(&iot->bio_list_lock);
    bio_list_init(&iot->bio_list);
    iot->thread_pos = 0;
    io_threads[i] = iot;
  }
  return 1;
}

void free_io_threads(struct io_thread **io_threads) {
  int i;

  for (i = 0; i < ZLV_IO_THREADS; i++) {
    kfree(io_threads[i]);
    io_threads[i] = nullptr;
  }
}

/* ---- reference count ---- */

void inc_users(struct cow_session *cs) {
  unsigned long flags;

  spin_lock_irqsave(&cs->users_lock, flags);
  cs->cs_users++;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs) {
  unsigned long flags;

  spin_lock_irqsave(&cs->users_lock, flags);
  if (cs->cs_users > 0)
    cs->cs_users--;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs) {
  unsigned long flags;
  u64 n;

  spin_lock_irqsave(&cs->users_lock, flags);
  n = cs->cs_users;
  spin_unlock_irqrestore(&cs->users_lock, flags);
  return n;
}

/* ---- state flags ---- */

void set_close_files(struct cow_session *cs) { atomic_inc(&cs->close_files); }

int close_files(struct cow_session *cs) { return atomic_read(&cs->close_files) != 0; }

int is_error(struct cow_session *cs) { return atomic_read(&cs->error) != 0; }

int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) != 0; }

int is_valid_session(struct cow_session *cs) {
  return atomic_read(&cs->sd) == 0 && atomic_read(&cs->error) == 0;
}

// The first failure's text stands. Only the invalidation that raised the
// flag from 0 writes the text, so two racing ones cannot tear it; users_lock
// keeps the agent's GetSessionError from reading it half written.
void invalidate_session(struct cow_session *cs, const char *msg) {
  unsigned long flags;

  if (!cs || atomic_read(&cs->error))
    return;
  if (atomic_inc_return(&cs->error) != 1)
    return;
  if (cs->errorMsg) {
    spin_lock_irqsave(&cs->users_lock, flags);
    strscpy(cs->errorMsg, msg, ZLV_ERROR_MSG_LEN);
    spin_unlock_irqrestore(&cs->users_lock, flags);
  }
  // A failed session holds no write any more.
  wake_held_writes(cs);
}

void wake_held_writes(struct cow_session *cs) {
  unsigned int i;

  for (i = 0; i < CLAIM_WAIT_HEADS; i++) {
    if (wq_has_sleeper(&cs->claim_wait[i]))
      wake_up_all(&cs->claim_wait[i]);
  }
}

wait_queue_head_t *claim_wait_of(struct cow_session *cs, u64 blk) {
  return &cs->claim_wait[blk % CLAIM_WAIT_HEADS];
}

void wake_held_block(struct cow_session *cs, u64 blk) {
  wait_queue_head_t *wq = claim_wait_of(cs, blk);

  if (wq_has_sleeper(wq))
    wake_up_all(wq);
}

void unclaim_block(struct cow_session *cs, struct sp_bitmap *bm, u64 blk) {
  spbm_unset_bit(bm, blk);
  wake_held_block(cs, blk);
}

// Exactly the first three bytes of the command name count.
int is_wyr_process(void) {
  char comm[TASK_COMM_LEN];

  read_task_comm(comm, current);
  return memcmp(comm, "wyr", 3) == 0;
}

/* ---- lookups ---- */

struct cow_session *get_cow_session_by_id(int id) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == id)
      return cs;
  }
  return nullptr;
}

// Only the bio's first sector counts; the end of the partition is exclusive.
// Bios carry the whole disk: the session's disk numbers, not the device
// number the agent named, whose major differs for partitions numbered past
// the disk's own minors.
static int session_matches_bio(struct cow_session *cs, struct bio *bio) {
  sector_t sector = bio->bi_iter.bi_sector;

  return bio->bi_disk->major == cs->major && bio->bi_disk->first_minor == cs->first_minor &&
         sector >= cs->part.start_sect && sector < cs->part.start_sect + cs->part.nr_sects;
}

struct cow_session *get_cow_session(struct bio *bio) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) {
    if (session_matches_bio(cs, bio) && !is_error(cs))
      return cs;
  }
  return nullptr;
}

// Request path: GFP_NOIO, one retry. Null means no user was taken.
struct session_node *get_session_node(struct cow_session *cs) {
  struct session_node *sn;

  sn = (struct session_node *)kmalloc(sizeof(*sn), GFP_NOIO);
  if (!sn)
    sn = (struct session_node *)kmalloc(sizeof(*sn), GFP_NOIO);
  if (!sn)
    return nullptr;
  inc_users(cs);
  sn->cs = cs;
  INIT_LIST_HEAD(&sn->list);
  return sn;
}

void put_session_node(struct session_node *sn) {
  dec_users(sn->cs);
  kfree(sn);
}

// One node for cs at the tail of list: 1, or 0 (with the message) when no
// node could be had.
static u64 add_session_node(struct cow_session *cs, struct list_head *list) {
  struct session_node *sn;

  sn = get_session_node(cs);
  if (!sn) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", DRIVER_NAME);
    return 0;
  }
  list_add_tail(&sn->list, list);
  return 1;
}

// Whether a session left out of this bio's list misses a copy: reads,
// writes of no data and the workers' own writes are never copied, nor are
// blocks already copied (a block outside the bitmap counts as copied, as
// in the request path). Caller holds session_list_lock.
static int bio_needs_copy(struct cow_session *cs, struct bio *bio) {
  u64 sectors = DIV_ROUND_UP((u64)bio->bi_iter.bi_size, 512);
  u64 first, blk, last;

  if (!op_is_write(bio->bi_opf) || !sectors || is_cow_thread())
    return 0;
  first = bio->bi_iter.bi_sector - cs->part.start_sect;
  last = (first + sectors - 1) * 512 / cs->blk_size;
  for (blk = first * 512 / cs->blk_size; blk <= last; blk++) {
    if (!spbm_check_bit(cs->cowed, blk))
      return 1;
  }
  return 0;
}

// Caller holds session_list_lock. A session whose node cannot be had is
// left out of this bio's list; a write would then reach the device
// uncopied, so the session fails (its snapshot device then fails I/O
// rather than show the new data).
u64 get_cow_sessions(struct bio *bio, struct list_head *list) {
  struct cow_session *cs;
  u64 n = 0;

  list_for_each_entry(cs, &session_list_head, list) {
    if (!session_matches_bio(cs, bio) || !is_valid_session(cs))
      continue;
    if (add_session_node(cs, list))
      n++;
    else if (bio_needs_copy(cs, bio))
      invalidate_session(cs, "COW_REQ SESSION NODE");
  }
  return n;
}

// The request path's form: the live sessions a bio hits, in registry order,
// without a node or a user each (the read side keeps them allocated). A
// session past max is left out as one whose node cannot be had is.
int collect_cow_sessions(struct bio *bio, struct cow_session **out, int max) {
  struct cow_session *cs;
  int n = 0;

  list_for_each_entry_rcu(cs, &session_list_head, list) {
    if (!session_matches_bio(cs, bio) || !is_valid_session(cs))
      continue;
    if (n < max)
      out[n++] = cs;
    else if (bio_needs_copy(cs, bio))
      invalidate_session(cs, "COW_REQ SESSION NODE");
  }
  return n;
}

u64 get_all_sessions(struct list_head *list) {
  struct cow_session *cs;
  u64 n = 0;

  list_for_each_entry(cs, &session_list_head, list) {
    n += add_session_node(cs, list);
  }
  return n;
}

void put_cow_sessions(struct list_head *list) {
  struct session_node *sn, *next;

  list_for_each_entry_safe(sn, next, list, list) {
    list_del(&sn->list);
    put_session_node(sn);
  }
}

/* ---- change-tracking sessions ---- */

struct ct_session *alloc_cts_session(void) {
  return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts) {
  if (!cs || !cts)
    return;
  cts->dev = cs->dev;
  cts->major = cs->major;
  cts->first_minor = cs->first_minor;
  cts->start_sect = cs->part.start_sect;
  cts->nr_sects = cs->part.nr_sects;
  atomic_set(&cts->missed_write, 0);
  atomic_set(&cts->started, 0);
  atomic_set(&cts->reset, 0);
}

// Caller holds workLock, which excludes every change of ct_list_head.
struct ct_session *get_cts_session_cs(struct cow_session *cs) {
  struct ct_session *cts;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started) && cts->major == cs->major && cts->first_minor == cs->first_minor &&
        cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
      return cts;
  }
  return nullptr;
}

// Caller holds session_list_lock or is in a read side of registry_srcu.
// The first session whose range holds the bio's first sector decides: a broken one yields null, later ones are not
// looked at.
struct ct_session *get_cts_session_bio(struct bio *bio) {
  struct ct_session *cts;
  sector_t sector = bio->bi_iter.bi_sector;

  list_for_each_entry_rcu(cts, &ct_list_head, list) {
    if (bio->bi_disk->major != cts->major || bio->bi_disk->first_minor != cts->first_minor)
      continue;
    if (sector < cts->start_sect || sector >= cts->start_sect + cts->nr_sects)
      continue;
    return atomic_read(&cts->missed_write) ? nullptr : cts;
  }
  return nullptr;
}

// Called from the request path too: logs and stores, never sleeps.
void cts_set_error(struct ct_session *cts) {
  if (!cts)
    return;
  printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", DRIVER_NAME, cts->major,
         cts->first_minor, (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
  atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session *cts) {
  if (!cts)
    return;
  atomic_set(&cts->missed_write, 0);
}

// Caller holds session_list_lock (and workLock). Links a session at most once.
void start_cts(struct ct_session *cts) {
  if (atomic_read(&cts->started))
    return;
  list_add_tail_rcu(&cts->list, &ct_list_head);
  atomic_set(&cts->started, 1);
}

// Caller holds session_list_lock. For records whose session may have been
// removed at unload: only a listed session may be followed.
int __cts_listed(struct ct_session *cts) {
  struct ct_session *pos;

  list_for_each_entry(pos, &ct_list_head, list) {
    if (pos == cts)
      return 1;
  }
  return 0;
}

int any_cts_has_error(void) {
  struct ct_session *cts;
  int err = 0;

  down(&session_list_lock);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->missed_write)) {
      err = 1;
      break;
    }
  }
  up(&session_list_lock);
  return err;
}

void error_all_cts(void) {
  struct ct_session *cts;

  down(&session_list_lock);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started))
      cts_set_error(cts);
  }
  up(&session_list_lock);
}

// Last close of the control device: the devices of registered sessions are
// marked broken without a message.
void clear_all_cts(void) {
  struct cow_session *cs;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->cts)
      atomic_set(&cs->cts->missed_write, 1);
  }
  up(&session_list_lock);
}

void wait_request_path_idle(void) { synchronize_srcu(&registry_srcu); }

// Unload only, with workLock held and every snapshot session stopped. The
// interposition goes first on every disk; then every session is unlinked in
// one hold of session_list_lock, before a grace period of the request path:
// a late bio that read cow_request from its queue before the restore may
// enter only after it, and must find nothing that is freed below.
// Queued records that name a session are detached from it first, so that a
// fetch or discard still running never follows them. When a disk's own
// function cannot be given back, nothing is freed: that disk may still call
// in; the disks that were given back no longer reach record_change, so
// their tracking is marked broken.
int stop_all_cts(void) {
  struct list_head *first, *pos, *next;
  struct ct_session *cts;
  int failed = 0;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (!cts->smrf || !atomic_read(&cts->mapped))
      continue;
    if (unset_mrf(cts->smrf)) {
      printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", DRIVER_NAME,
             cts->smrf->major, cts->smrf->minor);
      // Still held: a later unload tries again.
      atomic_inc(&cts->smrf->mapped);
      failed = 1;
      continue;
    }
    atomic_set(&cts->mapped, 0);
  }
  if (failed) {
    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) {
      // The disk's own function is back once its record is unlinked.
      if (!atomic_read(&cts->mapped) && !search_mrf(cts->major, cts->first_minor))
        cts_set_error(cts);
    }
    up(&session_list_lock);
    return 1;
  }

  // All unlinked under one hold, then one grace period: a late bio that
  // enters afterwards finds none of them. Unlinked entries keep their
  // ->next (a reader may stand on one), so they still chain from the first
  // to the head.
  down(&session_list_lock);
  first = ct_list_head.next;
  while (!list_empty(&ct_list_head))
    list_del_rcu(ct_list_head.next);
  up(&session_list_lock);
  wait_request_path_idle();
  for (pos = first; pos != &ct_list_head; pos = next) {
    next = pos->next;
    cts = list_entry(pos, struct ct_session, list);
    detach_cts_records(cts);
    put_smrf(cts->smrf);
    kfree(cts);
  }
  return 0;
}

int handle_ioctlErrorCTS(void __user *arg) {
  (void)arg;
  error_all_cts();
  return 0;
}

/* ---- creation, start and stop ---- */
//
// Run by the session commands with workLock held, one at a time. Between
// freeze and thaw only the request-function switch, the registration and
// the change-tracking start happen: no allocation and no I/O.

void lock_bdev(struct block_device *bdev) { mutex_lock(&bdev->bd_fsfreeze_mutex); }

void unlock_bdev(struct block_device *bdev) { mutex_unlock(&bdev->bd_fsfreeze_mutex); }

void calcTimeDiff(struct timespec64 *start, struct timespec64 *end, struct timespec64 *diff) {
  memset(diff, 0, sizeof(*diff));
  diff->tv_sec = end->tv_sec - start->tv_sec;
  diff->tv_nsec = end->tv_nsec - start->tv_nsec;
  if (diff->tv_nsec < 0) {
    diff->tv_nsec += NSEC_PER_SEC;
    diff->tv_sec -= 1;
  }
}

// A request string may fill its array without a terminator: it is cut to
// the capacity less one byte.
static void copy_request_string(char *dst, const char *src, size_t cap) {
  size_t len = strnlen(src, cap - 1);

  memcpy(dst, src, len);
  dst[len] = '\0';
}

// The file system's block size, with the freeze mutex held so that no
// freeze or thaw runs meanwhile; 0 when nothing is mounted on bdev.
static unsigned long mounted_block_size(struct block_device *bdev) {
  struct super_block *sb;
  unsigned long blocksize = 0;

  lock_bdev(bdev);
  sb = get_super(bdev);
  if (sb) {
    blocksize = sb->s_blocksize;
    drop_super(sb);
  }
  unlock_bdev(bdev);
  return blocksize;
}

// Finds or makes the device's change-tracking session. Null only when a new
// one cannot be allocated.
static struct ct_session *find_or_make_cts(struct cow_session *cs) {
  struct ct_session *cts;

  cts = get_cts_session_cs(cs);
  if (!cts) {
    cts = alloc_cts_session();
    if (!cts)
      return nullptr;
    populate_cts_cs(cs, cts);
    cts->smrf = cs->smrf;
    grab_smrf(cts->smrf);
    atomic_set(&cts->mapped, 0);
    INIT_LIST_HEAD(&cts->list);
    return cts;
  }
  if (cts->smrf == cs->smrf)
    return cts;

  // The disk's record was dropped and made anew since cts took it: the old
  // mapping goes, and the next start maps the new record.
  printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n", DRIVER_NAME);
  printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", DRIVER_NAME);
  if (atomic_read(&cts->mapped))
    unset_mrf(cts->smrf);
  put_smrf(cts->smrf);
  atomic_set(&cts->mapped, 0);
  cts_set_error(cts);
  cts->smrf = cs->smrf;
  grab_smrf(cts->smrf);
  return cts;
}

struct cow_session *new_cow_session(struct snap_shot_request *req) {
  struct cow_session *cs;
  struct block_device *bdev;
  struct hd_struct *part;
  unsigned long blocksize;
  int replica;
  dev_t dev;
  u64 bits;

  replica = next_replica();
  dev = ((dev_t)req->major << 20) | (dev_t)req->minor;
  if (MAJOR(dev) == ZLV_CLONE_MAJOR) {
    printk(KERN_ERR "%s: ERROR: Can not take snapshot of Zelvo Device!\n", DRIVER_NAME);
    return nullptr;
  }

  bdev = bdget(dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME, req->major,
           req->minor);
    return nullptr;
  }
  blocksize = mounted_block_size(bdev);
  if (!blocksize) {
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME, req->major,
           req->minor);
    bdput(bdev);
    return nullptr;
  }

  cs = alloc_cow_session();
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    bdput(bdev);
    return nullptr;
  }
  // From here teardown gives the device reference back with the rest.
  cs->bdev = bdev;
  spin_lock_init(&cs->users_lock);

  cs->errorMsg = (char *)kmalloc(ZLV_ERROR_MSG_LEN, GFP_KERNEL);
  if (!cs->errorMsg) {
    printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", DRIVER_NAME);
    goto fail;
  }
  cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
  if (!cs->thread_info) {
    printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", DRIVER_NAME,
           req->major, req->minor);
    goto fail;
  }
  // Teardown ends bios on the queues under this lock.
  spin_lock_init(&cs->thread_info->io_threads_lock);
  cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
  if (!cs->snap_info) {
    printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", DRIVER_NAME,
           req->major, req->minor);
    goto fail;
  }
  cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
  if (!cs->other_info) {
    printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n", DRIVER_NAME,
           req->major, req->minor);
    goto fail;
  }

  part = bdev->bd_part;
  if (!part && bdev->bd_disk)
    part = &bdev->bd_disk->part0;
  if (!part || !bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", DRIVER_NAME,
           req->major, req->minor);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME, req->major,
           req->minor);
    goto fail;
  }
  cs->part = *part;

  cs->dev = dev;
  cs->major = bdev->bd_disk->major;
  cs->first_minor = bdev->bd_disk->first_minor;
  cs->blk_size = (u32)blocksize;
  cs->chunk_len = ZLV_CHUNK_BYTES / cs->blk_size;

  cs->smrf = get_smrf(bdev->bd_disk);
  if (!cs->smrf) {
    printk(KERN_ERR "%s: ERROR: Could not get smrf for device!\n", DRIVER_NAME);
    goto fail;
  }
  if (bdev->bd_disk->queue)
    cs->hw_sector_size = queue_physical_block_size(bdev->bd_disk->queue);

  copy_request_string(cs->other_info->device_name, req->device_name, sizeof(cs->other_info->device_name));
  copy_request_string(cs->other_info->device_path, req->device_path, sizeof(cs->other_info->device_path));
  copy_request_string(cs->other_info->backing_device, req->backing_dev,
                      sizeof(cs->other_info->backing_device));
  scnprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "%.*s.cow_zlv%d",
           (int)strnlen(req->backing_file, sizeof(req->backing_file) - 1), req->backing_file, replica);

  sema_init(&cs->em_lock, 1);
  if (!init_extent_map(&cs->em)) {
    printk(KERN_ERR "%s: ERROR: could not create em for (%d,%d).\n", DRIVER_NAME, req->major, req->minor);
    goto fail;
  }

  bits = (cs->part.nr_sects * 512) / cs->blk_size + 1;
  if (init_spbm(&cs->copying, bits)) {
    printk(KERN_ERR "%s: ERROR: could not create copying spbm for (%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    goto fail;
  }
  if (init_spbm(&cs->cowed, bits)) {
    printk(KERN_ERR "%s: ERROR: could not create cowed spbm for (%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    goto fail;
  }
  if (init_spbm(&cs->reading, bits)) {
    printk(KERN_ERR "%s: ERROR: could not create reading spbm for (%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    goto fail;
  }

  if (!new_io_threads(cs->thread_info->io_threads)) {
    printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", DRIVER_NAME, req->major,
           req->minor);
    goto fail;
  }
  atomic_set(&cs->thread_info->io_threads_started, 0);
  atomic_set(&cs->thread_info->io_threads_stop, 0);
  init_completion(&cs->thread_info->io_thread_done);

  atomic_set(&cs->sd, 0);
  cs->bfree = req->bfree;
  cs->cs_users = 0;
  atomic_set(&cs->error, 0);
  memset(cs->errorMsg, 0, ZLV_ERROR_MSG_LEN);

  cs->mode = req->mode;
  cs->cts = nullptr;
  if (cs->mode & MODE_CHANGE_TRACKING) {
    cs->cts = find_or_make_cts(cs);
    if (!cs->cts) {
      printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
             DRIVER_NAME, req->major, req->minor);
      goto fail;
    }
  }
  cs->set_mrf = 0;
  return cs;

fail:
  put_cow_session(cs);
  return nullptr;
}

// Linked when its links are set and not poisoned by an unlink (sessions
// start zeroed, or pointing at themselves).
static int session_linked(struct cow_session *cs) {
  struct list_head *prev = cs->list.prev;

  return prev && prev != LIST_POISON2 && prev != &cs->list;
}

// The links stay readable for a request path still on cs.
void __unlink_session(struct cow_session *cs) {
  if (session_linked(cs))
    list_del_rcu(&cs->list);
}

void unlink_session(struct cow_session *cs) {
  down(&session_list_lock);
  __unlink_session(cs);
  up(&session_list_lock);
}

int start_cow_session(struct cow_session *cs) {
  struct timespec64 t0, t1, t2, d;
  struct super_block *sb;
  struct ct_session *cts = cs->cts;
  int major = (int)MAJOR(cs->dev), minor = (int)MINOR(cs->dev);

  if (!cs->bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", DRIVER_NAME, major, minor);
    return 1;
  }
  if (!cs->smrf) {
    printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n", DRIVER_NAME, major, minor);
    return 1;
  }

  fsync_bdev(cs->bdev);
  fsync_bdev(cs->bdev);
  fsync_bdev(cs->bdev);

  ktime_get_coarse_real_ts64(&t0);
  sb = freeze_bdev(cs->bdev);
  if (IS_ERR_OR_NULL(sb)) {
    // A null super block still counts as one freeze of the device.
    if (!sb)
      thaw_bdev(cs->bdev, sb);
    printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", DRIVER_NAME, major, minor);
    return 1;
  }
  ktime_get_coarse_real_ts64(&t1);
  cs->snap_info->snap_time = (u64)t1.tv_sec;

  if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
    printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n", DRIVER_NAME, major,
           minor);
    thaw_bdev(cs->bdev, sb);
    return 1;
  }
  cs->set_mrf = 1;

  down(&session_list_lock);
  list_add_tail_rcu(&cs->list, &session_list_head);
  if (cts) {
    if (atomic_read(&cts->mapped) == 0) {
      atomic_inc(&cts->mapped);
      inc_mapped(cts->smrf);
    }
    cts_clear_error(cts);
    start_cts(cts);
  }
  up(&session_list_lock);

  thaw_bdev(cs->bdev, sb);
  ktime_get_coarse_real_ts64(&t2);

  if (!(cs->mode & USER_SPACE_FILE)) {
    printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", DRIVER_NAME);
    unlink_session(cs);
    return 1;
  }

  cs->clone_id = blkdev_clone(cs->dev, cs, virt_request);
  if (cs->clone_id < 1) {
    unlink_session(cs);
    printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", DRIVER_NAME, major, minor);
    return 1;
  }

  calcTimeDiff(&t0, &t1, &d);
  cs->snap_info->sec_get_freez = (u64)d.tv_sec;
  cs->snap_info->nsec_get_freez = (u64)d.tv_nsec;
  calcTimeDiff(&t0, &t2, &d);
  cs->snap_info->sec_froze = (u64)d.tv_sec;
  cs->snap_info->nsec_froze = (u64)d.tv_nsec;

  WRITE_ONCE(session_count, session_count + 1);
  return 0;
}

int stop_cow_session(struct cow_session *cs) {
  struct io_thread *iot;
  int repeated, ret = 0, i;

  repeated = atomic_inc_return(&cs->sd) > 1;
  if (!repeated) {
    blkdev_unclone(cs->clone_id);
    if (cs->set_mrf == 1 && unset_mrf(cs->smrf)) {
      printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", DRIVER_NAME,
             (int)MAJOR(cs->dev), (int)MINOR(cs->dev));
      ret = 1;
    }
  }

  // Held writes let go of a stopped session.
  wake_held_writes(cs);
  // Every request-path call that could still see the session as live (and
  // start a copy, which takes a user) has returned after this; later ones
  // skip it.
  synchronize_srcu(&registry_srcu);

  atomic_inc(&cs->thread_info->io_threads_stop);
  for (i = 0; i < ZLV_IO_THREADS; i++) {
    iot = cs->thread_info->io_threads[i];
    if (iot && atomic_read(&iot->started) > 0)
      wake_up(&iot->io_wait);
  }

  // With no worker, nobody ends what is queued: a snapshot read waiting
  // there keeps its chain, and with it a user, for ever. Once stop is
  // raised a worker would end each queued bio unserved; do it for it.
  while (get_users(cs)) {
    if (atomic_read(&cs->thread_info->io_threads_started) <= 0)
      end_queued_bios(cs);
    yield();
  }

  if (!repeated && cs->clone_id >= 1)
    WRITE_ONCE(session_count, session_count - 1);
  return ret;
}

int get_cow_session_count(void) {
  struct cow_session *cs;
  int n = 0;

  list_for_each_entry(cs, &session_list_head, list) n++;
  return n;
}

void stop_all_cow_sessions(void) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) stop_cow_session(cs);
}

void put_all_cow_sessions(void) {
  struct cow_session *cs, *next;

  list_for_each_entry_safe(cs, next, &session_list_head, list) put_cow_session(cs);
}
