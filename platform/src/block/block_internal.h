// Internals shared by the block-layer sources: the tables of majors, disks
// and block devices, and the bookkeeping behind gendisk, hd_struct and
// request_queue that the kernel-named records only point at.
//
// Lock order: bdev->bd_mutex (partition before whole disk) -> block_table
// lock (disks, majors, partitions) -> bdev table lock. The table locks are
// leaves held for a few pointer operations; nothing sleeps under them.
#pragma once
#include <condition_variable>
#include <mutex>

#include <linux/blkdev.h>
#include <linux/genhd.h>

namespace emu::block {

// A partition (or part0) with its reference count: the disk's table holds
// one, every open block device of it one more.
struct part_ref {
  struct hd_struct part;  // first: container_of from the hd_struct
  int refs;               // guarded by table_lock()
  bool embedded;          // part0 lives in the gendisk
};

// Guards majors, the list of added disks and their partition tables.
std::mutex &table_lock();

// The added disk that has dev (UP, partition present), with a disk
// reference, or null. *partno gets the partition number.
struct gendisk *disk_lookup(dev_t dev, int *partno);
// Takes and drops gendisk references (alloc_disk holds the first).
void disk_get(struct gendisk *disk);
// Whether dev belongs to an added disk.
bool dev_exists(dev_t dev);
// Partition references held by open block devices.
struct hd_struct *part_get(struct gendisk *disk, int partno);
void part_put(struct hd_struct *part);

// Makes bdget(dev) stop finding the present block_device (del_gendisk): a
// later disk with that number gets a fresh one.
void bdev_unhash(dev_t dev);

// Block-device node files (/dev/<name>): created by add_disk and
// add_partition, removed by delete_partition and del_gendisk.
void node_create(struct gendisk *disk, int partno);
void node_remove(struct gendisk *disk, int partno);
// The device number of /dev/<name>, or 0.
dev_t node_lookup(const char *path);

// Synchronous I/O of len bytes at byte offset pos of an open block device,
// through bios of whole units (unit 0: the logical block size; partial
// units are read, patched and written back). copy moves data between the caller's buffer and a
// kernel bounce buffer; it returns the bytes it could not copy. Returns the
// bytes done or -errno.
typedef size_t (*rw_copy_fn)(void *kernel_buf, void *user_buf, size_t len, bool to_user);
ssize_t bdev_rw(struct block_device *bdev, void *buf, size_t len, loff_t pos, bool write, rw_copy_fn copy,
                size_t unit = 0);
// Size of an open block device in bytes.
loff_t bdev_bytes(struct block_device *bdev);

// The /dev node methods (def_blk_fops in the kernel).
extern const struct file_operations blk_node_fops;

// Queue reference taken by add_disk (even on a dying queue).
void queue_get(struct request_queue *q);

}  // namespace emu::block

// Queue bookkeeping (the platform-private part of request_queue).
struct blk_queue_state {
  std::mutex lock;
  std::condition_variable changed;
  int refs = 1;          // blk_get_queue/blk_put_queue
  int inside = 0;        // request-function calls between enter and exit
  int freeze_depth = 0;  // blk_mq_freeze_queue nesting
  bool dying = false;
};
