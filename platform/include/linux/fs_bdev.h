// Block devices as the file-system layer sees them (block_device, opening,
// flushing, freezing) and the super block of a mounted file system.
#pragma once
#include <linux/atomic.h>
#include <linux/fs_types.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/types.h>

struct gendisk;
struct hd_struct;
struct request_queue;
struct super_block;


// One per device number that has been looked up. bd_disk, bd_part,
// bd_contains, bd_queue and bd_partno are set by the first open and
// cleared by the last close: valid only while the device is open.
struct block_device {
  dev_t bd_dev;
  int bd_openers;  // guarded by bd_mutex
  struct super_block *bd_super;
  struct mutex bd_mutex;  // open and close
  void *bd_holder;        // exclusive opener
  int bd_holders;
  struct block_device *bd_contains;  // whole disk (itself for a whole disk)
  unsigned bd_block_size;
  u8 bd_partno;
  struct hd_struct *bd_part;
  unsigned bd_part_count;  // open partitions of a whole disk
  struct gendisk *bd_disk;
  struct request_queue *bd_queue;
  unsigned long bd_private;
  int bd_fsfreeze_count;            // nested freezes, guarded by bd_fsfreeze_mutex
  struct mutex bd_fsfreeze_mutex;   // freeze, thaw, and mounting
  // Platform-private: references from bdget/bdgrab (guarded by the
  // table's lock) and the link in the table.
  int __refs;
  struct list_head __list;
  // The size the first open saw (bd_inode's i_size): kept until the last
  // close, also after the disk is deleted. Guarded by bd_mutex.
  loff_t __size;
};

// The device if some added disk has it (whole or partition), with a
// reference; null otherwise or without memory.
struct block_device *bdget(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);

// Opens; consumes the caller's reference on failure. 0 or -ENXIO, -EBUSY,
// or the open method's error.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
int set_blocksize(struct block_device *bdev, int size);

int sync_blockdev(struct block_device *bdev);
int fsync_bdev(struct block_device *bdev);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);

// Freezing stages of a super block's write gate.
enum {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,
  SB_FREEZE_PAGEFAULT = 2,
  SB_FREEZE_FS = 3,
  SB_FREEZE_COMPLETE = 4,
};
#define SB_RDONLY 1
#define SB_BORN (1UL << 29)
#define SB_ACTIVE (1UL << 30)

struct sb_writers_state;
struct sb_writers {
  int frozen;  // SB_UNFROZEN .. SB_FREEZE_COMPLETE
  struct sb_writers_state *__state;  // platform-private: writer count and waits
};

struct super_block {
  struct list_head s_list;  // in the table of super blocks
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  unsigned long s_flags;
  unsigned long s_magic;
  struct rw_semaphore s_umount;
  int s_count;  // passive references (get_super), guarded by the table's lock
  atomic_t s_active;
  struct block_device *s_bdev;
  struct sb_writers s_writers;
  char s_id[32];
  void *s_fs_info;
};

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

// The mounted super block of bdev with s_count raised and s_umount held for
// reading, or null; drop_super undoes both.
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);

// Nested freeze of the device's file system under bd_fsfreeze_mutex: the
// super block (null when nothing is mounted) or ERR_PTR.
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int sync_filesystem(struct super_block *sb);

// The write gate: held across every application write through the mount;
// blocks while the file system is frozen.
void sb_start_write(struct super_block *sb);
bool sb_start_write_trylock(struct super_block *sb);
void sb_end_write(struct super_block *sb);
