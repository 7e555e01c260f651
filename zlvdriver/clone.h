// Snapshot devices: the table of block devices of major 121 (zlv1 to
// zlv255), their open policy and device-user accounting, the shutdown rule,
// and their creation and removal.
//
// Locks: rw_mutex (write side across creation and removal, read side across
// a whole open and a whole release) -> open_mutex of one device ->
// device_users_lock (leaf spinlock, irqsave). The request path reads the
// table without locks.
#pragma once

#include <linux/atomic.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct cow_session;

constexpr unsigned int ZLV_CLONE_MAJOR = 121;
constexpr const char *ZLV_CLONE_NAME = "clone";
// Table entries; entry 0 is never used, device numbers are 1 to 255.
constexpr int ZLV_MAX_CLONES = 256;
constexpr size_t ZLV_COMM_LEN = 256;

// One snapshot device. owner, dev, cs, bdev and nr_sects are fixed at
// creation; disk and q are cleared under open_mutex by shutdown; the counters
// are atomic (releases change them without open_mutex).
struct blkdev_replica {
  pid_t owner;              // task that started the session; it and its descendants may open
  struct gendisk *disk;     // null once shut down
  struct gendisk *made;     // the disk made for it, kept past shutdown to tell its releases; never followed
  struct request_queue *q;  // null once shut down
  struct hd_struct p;       // unused
  struct cow_session *cs;
  dev_t dev;                // live partition; key of the device-user accounting
  struct mutex open_mutex;  // counting of opens against shutdown
  atomic_t sd;              // shutdown requests so far
  atomic_t users;           // opens by others than the agent
  atomic_t users_wyr;       // opens by the agent
  struct block_device *bdev; // bdget reference on the live partition
  sector_t nr_sects;
  struct queue_limits limits; // unused
};

// A task that has a snapshot device open. count is guarded by
// device_users_lock.
struct device_users {
  dev_t dev;
  pid_t pid;
  char comm[ZLV_COMM_LEN];
  u64 count;
  struct device_users *next;
};

extern struct blkdev_replica *replicas[ZLV_MAX_CLONES];
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern struct device_users *device_users_head;
extern spinlock_t device_users_lock;
extern atomic_t device_users_count;
extern const struct block_device_operations clone_bd_op;

// Lowest free number from 1 to 255, or 256 when none is free. No lock: a
// creation chooses its number again.
int next_replica(void);
// The table entry of i (0 to 255), without locking; null otherwise.
struct blkdev_replica *get_blkdev_replica(int i);

struct blkdev_replica *find_clone(dev_t dev);
int zn_open_blkdev(struct blkdev_replica *clone);
int clone_open_blkdev(struct block_device *bdev, fmode_t mode);
void zn_close_blkdev(struct blkdev_replica *clone);
void clone_close_blkdev(struct gendisk *disk);
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode);
// 0 for every command.
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// 0 when the device is shut down (or does not exist); -EBUSY while processes
// other than the agent have it open.
int blkdev_shutdown(int clone_id);

void inc_device_users(dev_t dev);
void dec_device_users(dev_t dev);
void kprint_device_users(dev_t dev);

// The new device number (1 to 255); -1 on a lookup or set-up failure; -ENOMEM
// when no number or no memory was available. Start-command context.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
// 0, always; a number without a record is ignored.
int blkdev_unclone(int clone_id);
// The new record's number, or -ENOMEM. Caller holds rw_mutex for writing.
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs);
// 0, or non-zero when the table holds no record for the number. Caller holds
// rw_mutex for writing.
int init_replica(int clone_id, make_request_fn *mrf);
// Caller holds rw_mutex for writing.
void destroy_replica(int clone_id);
// 0 when block major 121 was registered, else 1.
int clone_init(void);
// Unregisters block major 121 when no record is left.
void clone_exit(void);
