// Saved request functions: the records (saved_mrf), their lookup table
// (mrf_hash), the swap of a disk queue's make_request_fn and its restore.
//
// Locks: mrf_mapping_lock guards every bucket; a queue's queue_lock guards
// the swap. Both are spinlocks taken with interrupts saved, never nested in
// one another or in any other lock of the module.
//
// Contexts: search_mrf/find_smrf run on every bio of an interposed disk
// (request path: no allocation, no sleeping). set_mrf, unset_mrf and the
// table set-up run in process context only (session commands with
// workLock held, and module unload); they may sleep (bdget, fsync_bdev).
//
// A record found in the table is used by bios without a reference, so a
// record is freed only once it is unlinked: put_smrf keeps a linked record
// at count 0 (a later get_smrf takes it up again), and free_mrf_hash frees
// the records still linked at unload.
#include "zlvdriver/mrf.h"

#include <linux/genhd.h>
#include <linux/hash.h>
#include <linux/kdev_t.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "zlvdriver/common.h"

struct list_head *mrf_hash = nullptr;
DEFINE_SPINLOCK(mrf_mapping_lock);
make_request_fn *default_request_fn = nullptr;

/* ---- the table ---- */

static u32 mrf_bucket(int major, int minor) {
  u32 key = ((u32)major << 20) | (u32)minor;
  return hash_64((u64)key, MRF_HASH_BITS);
}

int init_mrf_hash(void) {
  unsigned int i;
  struct list_head *table;

  table = (struct list_head *)kzalloc(MRF_HASH_SIZE * sizeof(struct list_head), GFP_KERNEL);
  if (!table)
    return 0;
  for (i = 0; i < MRF_HASH_SIZE; i++)
    INIT_LIST_HEAD(&table[i]);
  mrf_hash = table;
  return 1;
}

void free_mrf_hash(void) {
  unsigned int i;
  struct saved_mrf *smrf, *next;
  struct list_head *table;
  unsigned long flags;

  // search_mrf reads the pointer under the lock.
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  table = mrf_hash;
  mrf_hash = nullptr;
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  if (!table)
    return;
  for (i = 0; i < MRF_HASH_SIZE; i++) {
    list_for_each_entry_safe(smrf, next, &table[i], list) {
      list_del_init(&smrf->list);
      kfree(smrf);
    }
  }
  kfree(table);
}

// Caller holds mrf_mapping_lock.
static struct saved_mrf *__search_mrf(int major, int minor) {
  struct saved_mrf *smrf;

  if (!mrf_hash)
    return nullptr;
  list_for_each_entry(smrf, &mrf_hash[mrf_bucket(major, minor)], list) {
    if (smrf->major == major && smrf->minor == minor)
      return smrf;
  }
  return nullptr;
}

struct saved_mrf *search_mrf(int major, int minor) {
  struct saved_mrf *found;
  unsigned long flags;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  found = __search_mrf(major, minor);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return found;
}

// A record is freed only once unlinked, and unlinking takes this lock: the
// saved function read under it never comes from a freed record.
int find_smrf_fn(struct gendisk *disk, make_request_fn **fn) {
  struct saved_mrf *smrf;
  unsigned long flags;
  int found = 0;

  *fn = nullptr;
  spin_lock_irqsave(&mrf_mapping_lock, flags);
  smrf = __search_mrf(disk->major, disk->first_minor);
  if (smrf) {
    *fn = READ_ONCE(smrf->mrf);
    found = 1;
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return found;
}

// Links the record at the head of its bucket unless it is there already.
static void add_mrf_safe(struct saved_mrf *smrf) {
  struct saved_mrf *pos;
  struct list_head *bucket;
  unsigned long flags;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (mrf_hash) {
    bucket = &mrf_hash[mrf_bucket(smrf->major, smrf->minor)];
    list_for_each_entry(pos, bucket, list) {
      if (pos == smrf) {
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return;
      }
    }
    list_add(&smrf->list, bucket);
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

static void del_mrf_safe(struct saved_mrf *smrf) {
  unsigned long flags;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  if (!list_empty(&smrf->list))
    list_del_init(&smrf->list);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

static bool mrf_linked(struct saved_mrf *smrf) {
  unsigned long flags;
  bool linked;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  linked = !list_empty(&smrf->list);
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return linked;
}

/* ---- records ---- */

static struct saved_mrf *alloc_mrf(struct gendisk *disk) {
  struct saved_mrf *smrf;

  smrf = (struct saved_mrf *)kmalloc(sizeof(struct saved_mrf), GFP_KERNEL);
  if (!smrf) {
    printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n", DRIVER_NAME,
           (unsigned long)sizeof(struct saved_mrf));
    return nullptr;
  }
  memset((void *)smrf, 0, sizeof(*smrf));
  atomic_set(&smrf->users, 0);
  atomic_set(&smrf->mapped, 0);
  smrf->major = disk->major;
  smrf->minor = disk->first_minor;
  INIT_LIST_HEAD(&smrf->list);
  atomic_inc(&smrf->count);
  return smrf;
}

// Frees the record unless it has users or holders, or is still linked:
// bios of the disk find it there without a reference.
static void free_mrf(struct saved_mrf *smrf) {
  if (atomic_read(&smrf->users) > 0) {
    printk(KERN_ERR "%s: ERROR: Freeing of smrf while users, will not allow!\n", DRIVER_NAME);
    return;
  }
  if (atomic_read(&smrf->mapped) > 0) {
    printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n", DRIVER_NAME);
    return;
  }
  if (mrf_linked(smrf))
    return;
  kfree(smrf);
}

struct saved_mrf *find_smrf(struct gendisk *disk) {
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", DRIVER_NAME);
    return nullptr;
  }
  return search_mrf(disk->major, disk->first_minor);
}

struct saved_mrf *get_smrf(struct gendisk *disk) {
  struct saved_mrf *smrf;

  smrf = find_smrf(disk);
  if (smrf) {
    atomic_inc(&smrf->count);
    return smrf;
  }
  if (!disk)
    return nullptr;
  return alloc_mrf(disk);
}

void grab_smrf(struct saved_mrf *smrf) {
  if (smrf)
    atomic_inc(&smrf->count);
}

void put_smrf(struct saved_mrf *smrf) {
  if (!smrf)
    return;
  atomic_dec(&smrf->count);
  if (atomic_read(&smrf->count) != 0)
    return;
  free_mrf(smrf);
}

void inc_mapped(struct saved_mrf *smrf) {
  if (smrf)
    atomic_inc(&smrf->mapped);
}

/* ---- swap and restore ---- */

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF) {
  make_request_fn *now;
  struct gendisk *disk;
  struct request_queue *q;
  unsigned long flags;

  if (!smrf) {
    printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", DRIVER_NAME);
    return 1;
  }
  if (!newMRF) {
    printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", DRIVER_NAME);
    return 1;
  }
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n", DRIVER_NAME);
    return 1;
  }
  if (bdev->bd_contains && bdev->bd_contains != bdev) {
    printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n", DRIVER_NAME);
    bdev = bdev->bd_contains;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", DRIVER_NAME);
    return 1;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", DRIVER_NAME);
    return 1;
  }
  if (disk->major != smrf->major || disk->first_minor != smrf->minor)
    printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
           DRIVER_NAME, (unsigned long long)disk->major, (unsigned long long)disk->first_minor, smrf->major,
           smrf->minor);

  // Linked before the swap, as unset_mrf unlinks only after the restore:
  // a bio that finds newMRF on the queue always finds the record, never the
  // "no record" path that takes the interposition off the disk; and a bio
  // still in newMRF from an earlier mapping that finds it before the swap
  // finds the function the queue carries now. The swap saves it again.
  spin_lock_irqsave(q->queue_lock, flags);
  now = q->make_request_fn;
  spin_unlock_irqrestore(q->queue_lock, flags);
  if (now != newMRF)
    WRITE_ONCE(smrf->mrf, now);
  add_mrf_safe(smrf);

  spin_lock_irqsave(q->queue_lock, flags);
  if (q->make_request_fn == newMRF) {
    printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", DRIVER_NAME);
  } else {
    if (atomic_read(&smrf->mapped) != 0) {
      if (smrf->omrf != newMRF)
        printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", DRIVER_NAME);
      printk(KERN_INFO "%s: INFO: Restarting mapping.\n", DRIVER_NAME);
    } else {
      printk(KERN_INFO "%s: INFO: Starting mapping.\n", DRIVER_NAME);
    }
    // Bios read the record's and the queue's function without the lock.
    WRITE_ONCE(smrf->mrf, q->make_request_fn);
    WRITE_ONCE(q->make_request_fn, newMRF);
    smrf->omrf = newMRF;
  }
  spin_unlock_irqrestore(q->queue_lock, flags);

  atomic_inc(&smrf->mapped);
  return 0;
}

void bdev_flush_all(struct gendisk *disk) {
  int i;
  struct block_device *bdev;

  printk(KERN_INFO "%s: INFO: Flushing devices (%llu,%llu)->(%llu)\n", DRIVER_NAME,
         (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
         (unsigned long long)(disk->first_minor + disk->minors - 1));
  for (i = 0; i < disk->minors; i++) {
    bdev = bdget(MKDEV(disk->major, disk->first_minor + i));
    if (!bdev)
      continue;
    fsync_bdev(bdev);
    bdput(bdev);
  }
  printk(KERN_INFO "%s: INFO: Done flushing devices.\n", DRIVER_NAME);
}

int unset_mrf(struct saved_mrf *smrf) {
  struct block_device *bdev;
  struct gendisk *disk;
  struct request_queue *q;
  unsigned long flags;
  bool opened = false;

  atomic_dec(&smrf->mapped);
  if (atomic_read(&smrf->mapped) > 0)
    return 0;

  printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", DRIVER_NAME, smrf->major, smrf->minor);
  bdev = bdget(MKDEV(smrf->major, smrf->minor));
  if (!bdev) {
    printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n", DRIVER_NAME, smrf->major,
           smrf->minor);
    return 0;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    // Closed by everyone, the disk's queue still carries the interposed
    // function: open it for the restore (a failed open takes the extra
    // reference with it).
    if (blkdev_get(bdgrab(bdev), FMODE_READ, nullptr)) {
      printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", DRIVER_NAME, smrf->major, smrf->minor);
      bdput(bdev);
      return 1;
    }
    opened = true;
    disk = bdev->bd_disk;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n", DRIVER_NAME, smrf->major,
           smrf->minor);
    if (opened)
      blkdev_put(bdev, FMODE_READ);
    bdput(bdev);
    return 1;
  }

  spin_lock_irqsave(q->queue_lock, flags);
  if (q->make_request_fn == smrf->omrf)
    WRITE_ONCE(q->make_request_fn, smrf->mrf);
  else
    printk(KERN_INFO "%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
           DRIVER_NAME, smrf->major, smrf->minor);
  spin_unlock_irqrestore(q->queue_lock, flags);

  bdev_flush_all(disk);
  del_mrf_safe(smrf);
  if (opened)
    blkdev_put(bdev, FMODE_READ);
  bdput(bdev);
  return 0;
}

/* ---- leftovers at unload ---- */

// The first record still linked in the table, or null.
static struct saved_mrf *first_linked_mrf(void) {
  struct saved_mrf *found = nullptr;
  unsigned long flags;
  unsigned int i;

  spin_lock_irqsave(&mrf_mapping_lock, flags);
  for (i = 0; mrf_hash && i < MRF_HASH_SIZE && !found; i++) {
    if (!list_empty(&mrf_hash[i]))
      found = list_first_entry(&mrf_hash[i], struct saved_mrf, list);
  }
  spin_unlock_irqrestore(&mrf_mapping_lock, flags);
  return found;
}

int unset_all_mrf(void) {
  struct saved_mrf *smrf;

  while ((smrf = first_linked_mrf())) {
    // Nobody holds it any more: this is its last holding.
    atomic_set(&smrf->mapped, 1);
    if (unset_mrf(smrf))
      return 1;
    // A disk that is gone carries nothing of ours.
    del_mrf_safe(smrf);
    // Kept only for being linked: no reference is left.
    if (atomic_read(&smrf->count) <= 0)
      kfree(smrf);
  }
  return 0;
}
