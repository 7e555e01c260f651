// Snapshot sessions (records, worker queues, registry, user counts, per-bio
// matching, invalidation, teardown) and change-tracking sessions (list,
// lookups, the listed check, error state, ErrorCTS, removal at unload).
//
// Owns session_list_head, ct_list_head and the three registry semaphores.
// Lock order: workLock -> session_list_lock -> users_lock / record_list_lock
// (irqsave spinlocks, never nested). Callers: the session commands (process
// context, workLock held), the request paths (session_list_lock held, may
// sleep but never wait for a copy) and completion callbacks, which only drop
// users (users_lock, irqsave).
#include "zlvdriver/common.h"
#include "zlvdriver/session.h"

#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"

LIST_HEAD(session_list_head);
int session_count;
struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
LIST_HEAD(ct_list_head);

/* ---- snapshot sessions: allocation and teardown ---- */

struct cow_session *alloc_cow_session(void) {
  return (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
}

// Releases exactly the items that exist, so a creation that stopped half-way
// can come here. Neither unlinks cs nor touches cs->cts.
void put_cow_session(struct cow_session *cs) {
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: %s: cs == NULL!\n", DRIVER_NAME, "put_cow_session");
    return;
  }
  kfree(cs->errorMsg);
  if (cs->thread_info) {
    // No bio may stay on a queue that is freed.
    end_queued_bios(cs);
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
  }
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
// flag from 0 writes the text, so two racing ones cannot tear it.
void invalidate_session(struct cow_session *cs, const char *msg) {
  if (!cs || atomic_read(&cs->error))
    return;
  if (atomic_inc_return(&cs->error) != 1)
    return;
  if (cs->errorMsg)
    strscpy(cs->errorMsg, msg, ZLV_ERROR_MSG_LEN);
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

// Caller holds session_list_lock. The first session whose range holds the
// bio's first sector decides: a broken one yields null, later ones are not
// looked at.
struct ct_session *get_cts_session_bio(struct bio *bio) {
  struct ct_session *cts;
  sector_t sector = bio->bi_iter.bi_sector;

  list_for_each_entry(cts, &ct_list_head, list) {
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
  list_add_tail(&cts->list, &ct_list_head);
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

// Unload only, with workLock held and every snapshot session stopped.
// Queued records that name a session are detached from it before it is
// freed, so that a fetch or discard still running never follows them.
void stop_all_cts(void) {
  struct ct_session *cts, *next;

  list_for_each_entry_safe(cts, next, &ct_list_head, list) {
    if (cts->smrf) {
      unset_mrf(cts->smrf);
      put_smrf(cts->smrf);
      cts->smrf = nullptr;
    }
    down(&session_list_lock);
    list_del(&cts->list);
    up(&session_list_lock);
    detach_cts_records(cts);
    kfree(cts);
  }
}

int handle_ioctlErrorCTS(void __user *arg) {
  (void)arg;
  error_all_cts();
  return 0;
}
