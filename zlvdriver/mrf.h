// Request-function interposition: per disk, the request function saved when
// the interposed one was installed, the count of holders of the
// interposition, and the table that finds the record from any bio; plus
// the module-wide fallback request function.
#pragma once

#include <linux/atomic.h>
#include <linux/blkdev.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/types.h>

// 4096 buckets: hash_64 with 12 bits keeps each bucket short.
constexpr unsigned int MRF_HASH_BITS = 12;
constexpr unsigned int MRF_HASH_SIZE = 1U << MRF_HASH_BITS;

// One per interposed disk, keyed by (major, minor) of its gendisk.
// users, mapped and count are atomic; list is guarded by mrf_mapping_lock;
// mrf and omrf change only in set_mrf (mrf once more just before the record
// is linked, then with the swap under the queue's queue_lock); bios read
// mrf under mrf_mapping_lock (find_smrf_fn), with READ_ONCE.
struct saved_mrf {
  atomic_t users;               // never raised; blocks freeing while above 0
  atomic_t mapped;              // holders of the interposition
  atomic_t count;               // references to the record
  int major;                    // gendisk major
  int minor;                    // gendisk first_minor
  make_request_fn *mrf;         // the disk's own function; null for multi-queue disks
  make_request_fn *omrf;        // what this record last installed
  struct list_head list;        // in its bucket while mapped
};

extern struct list_head *mrf_hash;
extern spinlock_t mrf_mapping_lock;
// Fallback for records without a saved function; set by SetDefaultRequestFn
// with one pointer store (WRITE_ONCE), read without a lock (READ_ONCE).
extern make_request_fn *default_request_fn;

// 1 on success, 0 when the table cannot be allocated.
int init_mrf_hash(void);
// Frees the table, and the records still linked in it.
void free_mrf_hash(void);

// The linked record of the disk, or null; takes no reference.
struct saved_mrf *search_mrf(int major, int minor);
struct saved_mrf *find_smrf(struct gendisk *disk);
// For the request path, which holds no reference: 1 with *fn the saved
// function of the disk's linked record (may be null), read under
// mrf_mapping_lock; 0 with *fn null when the disk has no linked record.
int find_smrf_fn(struct gendisk *disk, make_request_fn **fn);
// The disk's record with one more reference (a new, unlinked one when the
// table has none); null on no memory or a null disk.
struct saved_mrf *get_smrf(struct gendisk *disk);
void grab_smrf(struct saved_mrf *smrf);
void put_smrf(struct saved_mrf *smrf);
void inc_mapped(struct saved_mrf *smrf);

// Installs newMRF on the queue of bdev's whole disk; 0, or 1 with nothing
// changed. Process context.
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);
// Lets go of one holding and restores the disk's function with the last;
// 0, or 1 when the disk cannot be opened (nobody holds it open and it will
// not open) or has no queue. Process context.
int unset_mrf(struct saved_mrf *smrf);

// Unload, once no session holds an interposition: gives back the disk's own
// function for every record still linked. 0 when none is left linked, 1
// when a queue may still carry the interposed function.
int unset_all_mrf(void);

// Flushes every block device (partition) of the disk.
void bdev_flush_all(struct gendisk *disk);
