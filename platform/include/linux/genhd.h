// Disks and partitions: gendisk, hd_struct, block-major registration.
#pragma once
#include <linux/atomic.h>
#include <linux/kdev_t.h>
#include <linux/list.h>
#include <linux/types.h>
#include <linux/fs_bdev.h>

struct request_queue;
struct block_device_operations;
struct device;
struct attribute_group;

#define DISK_NAME_LEN 32
#define BDEVNAME_SIZE 32
#define BLKDEV_MAJOR_MAX 512
#define DISK_MAX_PARTS 256

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_MEDIA_CHANGE_NOTIFY 4
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NATIVE_CAPACITY 128
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 256
#define GENHD_FL_NO_PART_SCAN 512
#define GENHD_FL_HIDDEN 1024

// A partition, or the whole disk (part0, start_sect 0). Plain data: the
// driver copies it by value.
struct hd_struct {
  sector_t start_sect;
  sector_t nr_sects;  // part0: the capacity (set_capacity)
  sector_t alignment_offset;
  unsigned int discard_alignment;
  int policy;  // read-only when non-zero
  int partno;
};

// part[0] is &disk->part0; part[n] the n-th partition or null.
struct disk_part_tbl {
  int len;
  struct hd_struct *part[DISK_MAX_PARTS];
};

struct gendisk {
  int major;
  int first_minor;
  int minors;  // 1: no partitions
  char disk_name[DISK_NAME_LEN];
  struct disk_part_tbl *part_tbl;
  struct hd_struct part0;
  const struct block_device_operations *fops;
  struct request_queue *queue;
  void *private_data;
  int flags;
  int node_id;
  // Platform-private: references (alloc_disk 1, each open bdev 1), the
  // link in the table of added disks, and whether add_disk took a queue
  // reference that the release gives back.
  atomic_t __refs;
  struct list_head __list;
  bool __queue_ref;
};

// Sizes are read by submitters while del_gendisk may zero them: one
// untorn load or store each (as the kernel's on 64-bit).
static inline sector_t get_capacity(struct gendisk *disk) { return __atomic_load_n(&disk->part0.nr_sects, __ATOMIC_RELAXED); }
static inline void set_capacity(struct gendisk *disk, sector_t size) {
  __atomic_store_n(&disk->part0.nr_sects, size, __ATOMIC_RELAXED);
}
static inline dev_t disk_devt(struct gendisk *disk) { return MKDEV(disk->major, disk->first_minor); }
static inline dev_t part_devt(struct gendisk *disk, int partno) {
  return MKDEV(disk->major, disk->first_minor + partno);
}
static inline sector_t part_nr_sects_read(struct hd_struct *part) {
  return __atomic_load_n(&part->nr_sects, __ATOMIC_RELAXED);
}
static inline int disk_max_parts(struct gendisk *disk) { return disk->minors; }
static inline int get_disk_ro(struct gendisk *disk) { return disk->part0.policy; }

// 0 -> a free major from 254 down (returned); 1..511 -> 0 or -EBUSY;
// >= 512 -> -EINVAL.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
void device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups);
static inline void add_disk(struct gendisk *disk) { device_add_disk(nullptr, disk, nullptr); }
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct gendisk *get_gendisk(dev_t dev, int *partno);
void set_disk_ro(struct gendisk *disk, int flag);

// Adds partition partno (1..minors-1) at start sectors of the disk, size
// nr_sects; an added disk gets its /dev node. 0 or -errno.
int add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects);
void delete_partition(struct gendisk *disk, int partno);
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);

// "sdb" for partno 0, "sdb1" (or "nvme0n1p1" after a digit) otherwise.
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buffer);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
