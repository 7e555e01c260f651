// The change record queue: one module-wide list of change records, oldest
// at the head, with its fetch (GetChangedRecords, GetChangedRecordsV2), the
// unblock and the discards at last close and at unload.
//
// record_list_lock (spinlock, irqsave) guards record_list and the list of
// waiting fetches; it nests inside session_list_lock and never with another
// spinlock. record_change runs in the request path of every writer and
// never sleeps; fetches, the unblock and the discards run in process
// context.
#include "zlvdriver/cow.h"

#include <linux/bio.h>
#include <linux/kernel.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "zlvdriver/session.h"

LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght = ATOMIC_INIT(0);
atomic_t record_list_unblock = ATOMIC_INIT(0);
atomic_t record_list_waiting = ATOMIC_INIT(0);
wait_queue_head_t record_list_wait_queue;
kmem_cache_zn *record_cache;

// A fetch asleep until `size` records are queued. Waking it for every record
// would cost a wake-up per record when it waits for thousands: a record
// wakes the fetches only once the queue holds what the smallest waiting
// fetch wants. Both guarded by record_list_lock.
struct record_waiter {
  struct list_head list;
  s32 size;
};
static LIST_HEAD(record_waiters);
static s32 record_wanted; // smallest size in record_waiters; 0 when none waits

// Caller holds record_list_lock.
static void __update_record_wanted(void) {
  struct record_waiter *w;
  s32 least = 0;

  list_for_each_entry(w, &record_waiters, list) {
    if (!least || w->size < least)
      least = w->size;
  }
  record_wanted = least;
}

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
// a constant-time append, and a wake-up once a waiting fetch can be served.
// A record that cannot be had breaks the device's tracking instead of
// holding the write.
void record_change(struct ct_session *cts, struct bio *bio, int virt) {
  struct change_record *cr;
  unsigned long flags;
  int len;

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
  len = atomic_inc_return(&record_list_lenght);
  if (record_wanted && len >= record_wanted)
    wake_up_interruptible(&record_list_wait_queue);
  spin_unlock_irqrestore(&record_list_lock, flags);
}

// Both request versions have this layout; only the element that cru points
// to differs (24 bytes in version 1, 32 in version 2).
static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2));
static_assert(offsetof(struct change_recrod_request, size) == offsetof(struct change_recrod_request_v2, size));
static_assert(offsetof(struct change_recrod_request, tracking) ==
              offsetof(struct change_recrod_request_v2, tracking));
static_assert(offsetof(struct change_recrod_request, inqueue) ==
              offsetof(struct change_recrod_request_v2, inqueue));
static_assert(offsetof(struct change_recrod_request, cru) == offsetof(struct change_recrod_request_v2, cru));

// Element n of a user-layout array of rec_size-byte records; version 1 keeps
// the low 16 bits of the device numbers.
static void fill_record_usr(void *cru, size_t rec_size, int n, const struct change_record *cr) {
  if (rec_size == sizeof(struct change_record_usr)) {
    struct change_record_usr *u = (struct change_record_usr *)cru + n;

    u->major = (u16)cr->major;
    u->minor = (u16)cr->minor;
    u->start_sector = cr->start_sector;
    u->num_sectors = cr->num_sectors;
  } else {
    struct change_record_usr_v2 *u = (struct change_record_usr_v2 *)cru + n;

    u->major = cr->major;
    u->minor = cr->minor;
    u->start_sector = cr->start_sector;
    u->num_sectors = cr->num_sectors;
  }
}

// Waits until size records are queued or a release arrives (a signal counts
// as one), then takes up to size records from the head of the queue,
// filling one element of cru (rec_size bytes each) per record. The records
// taken go onto taken, the caller's from then on; without taken they are
// freed here, once the lock is released. Returns their number; *tracking
// and *inqueue are the request's answers.
static int get_changed_records(s32 size, void *cru, size_t rec_size, s32 *tracking, s32 *inqueue,
                               struct list_head *taken) {
  struct change_record *cr;
  struct record_waiter waiter;
  unsigned long flags;
  bool waited = false;
  int n = 0;
  LIST_HEAD(freed);

  // Listed before the condition is tested again: a record queued after the
  // listing sees this size, one queued before it is counted by the test.
  if (!(size <= atomic_read(&record_list_lenght) || atomic_read(&record_list_unblock) != 0)) {
    waiter.size = size;
    spin_lock_irqsave(&record_list_lock, flags);
    list_add_tail(&waiter.list, &record_waiters);
    __update_record_wanted();
    spin_unlock_irqrestore(&record_list_lock, flags);
    waited = true;
    wait_event_interruptible(record_list_wait_queue, size <= atomic_read(&record_list_lenght) ||
                                                         atomic_read(&record_list_unblock) != 0);
  }
  atomic_set(&record_list_unblock, 0);
  *tracking = any_cts_has_error() ? 0 : 1;

  spin_lock_irqsave(&record_list_lock, flags);
  if (waited) {
    list_del(&waiter.list);
    __update_record_wanted();
  }
  while (!list_empty(&record_list) && n < size) {
    cr = list_first_entry(&record_list, struct change_record, list);
    if (cr->cts && atomic_read(&cr->cts->missed_write) == 1)
      *tracking = 0;
    fill_record_usr(cru, rec_size, n, cr);
    list_move_tail(&cr->list, taken ? taken : &freed);
    atomic_dec(&record_list_lenght);
    n++;
  }
  *inqueue = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  put_change_records(&freed);
  return n;
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru,
                              struct list_head *taken) {
  return get_changed_records(crr->size, cru, sizeof(*cru), &crr->tracking, &crr->inqueue, taken);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr, struct change_record_usr_v2 *cru,
                                 struct list_head *taken) {
  return get_changed_records(crr->size, cru, sizeof(*cru), &crr->tracking, &crr->inqueue, taken);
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

// The fetch command of either version, rec_size being its record's size.
// The records taken stay on the local list until the agent has them: then
// they are freed; if a copy out fails they are lost.
static int handle_get_changed_records(void __user *arg, size_t rec_size) {
  struct change_recrod_request_v2 crr; // the layout of both versions
  void *cru;
  size_t bytes;
  int n;
  LIST_HEAD(taken);

  if (copy_from_user(&crr, arg, sizeof(crr))) {
    printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", DRIVER_NAME);
    return -1;
  }
  // size is signed: a negative one asks for an impossible amount. A size
  // whose array would pass the allocator's cap is refused as a failed
  // allocation, before the allocator warns about it.
  bytes = (size_t)(long)crr.size * rec_size;
  cru = crr.size >= 0 && (size_t)crr.size <= KMALLOC_MAX_SIZE / rec_size ? kzalloc(bytes, GFP_KERNEL) : NULL;
  if (!cru) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", DRIVER_NAME);
    return -1;
  }
  n = get_changed_records(crr.size, cru, rec_size, &crr.tracking, &crr.inqueue, &taken);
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
  return handle_get_changed_records(arg, sizeof(struct change_record_usr));
}

int handle_ioctlGetChangedRecordsV2(void __user *arg) {
  return handle_get_changed_records(arg, sizeof(struct change_record_usr_v2));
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
