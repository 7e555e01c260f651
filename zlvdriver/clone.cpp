// Snapshot devices zlv1 to zlv255 (block major 121): the table, the open
// policy (the starting task and its descendants; the agent counted apart),
// the accounting of the processes that hold a device open, the shutdown
// rule, and the creation and removal of the disks.
//
// Locks, outermost first: rw_mutex (write side across creation and removal;
// read side across an open and a release, so a record cannot be freed under
// them), a device's open_mutex (its counting of opens against its shutdown),
// device_users_lock (leaf spinlock, irqsave; nothing allocates or prints under
// it). Contexts: the start and stop commands, and the processes that open and
// release the devices; the request path reads the table without locks.
#include "zlvdriver/clone.h"

#include <linux/errno.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/string.h>

#include "zlvdriver/common.h"
#include "zlvdriver/session.h"

struct blkdev_replica *replicas[ZLV_MAX_CLONES];
atomic_t clone_count = ATOMIC_INIT(0);
DECLARE_RWSEM(rw_mutex);
struct device_users *device_users_head;
DEFINE_SPINLOCK(device_users_lock);
atomic_t device_users_count = ATOMIC_INIT(0);

const struct block_device_operations clone_bd_op = {
    .open = clone_open_blkdev,
    .release = clone_close_blkdev_void,
    .ioctl = clone_ioctl,
    .compat_ioctl = nullptr,
    .getgeo = nullptr,
    .owner = THIS_MODULE,
};

/* ---- table ---- */

int next_replica(void) {
  int i;

  for (i = 1; i < ZLV_MAX_CLONES; i++) {
    if (!READ_ONCE(replicas[i]))
      return i;
  }
  return ZLV_MAX_CLONES;
}

struct blkdev_replica *get_blkdev_replica(int i) {
  if (i < 0 || i >= ZLV_MAX_CLONES)
    return nullptr;
  return READ_ONCE(replicas[i]);
}

/* ---- device users ---- */

void inc_device_users(dev_t dev) {
  struct device_users *du, *it;
  char comm[TASK_COMM_LEN];
  unsigned long flags;

  read_task_comm(comm, current);
  du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
  if (!du) {
    printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", DRIVER_NAME,
           MINOR(dev), current->pid, comm);
    return;
  }
  atomic_inc(&device_users_count);

  spin_lock_irqsave(&device_users_lock, flags);
  for (it = device_users_head; it; it = it->next) {
    if (it->dev == dev && it->pid == current->pid) {
      it->count++;
      spin_unlock_irqrestore(&device_users_lock, flags);
      kfree(du);
      return;
    }
  }
  du->dev = dev;
  du->pid = current->pid;
  memcpy(du->comm, comm, sizeof(comm));
  du->count = 1;
  du->next = device_users_head;
  device_users_head = du;
  spin_unlock_irqrestore(&device_users_lock, flags);
}

void dec_device_users(dev_t dev) {
  struct device_users **link, *it;
  unsigned long flags;

  atomic_dec(&device_users_count);

  spin_lock_irqsave(&device_users_lock, flags);
  for (link = &device_users_head; (it = *link); link = &it->next) {
    if (it->dev == dev && it->pid == current->pid)
      break;
  }
  if (!it) {
    spin_unlock_irqrestore(&device_users_lock, flags);
    return;
  }
  if (--it->count) {
    spin_unlock_irqrestore(&device_users_lock, flags);
    return;
  }
  *link = it->next;
  spin_unlock_irqrestore(&device_users_lock, flags);
  kfree(it);
}

// Caller holds rw_mutex for writing. Drops the records of devices that no
// snapshot device serves any more: a device removed while open is never
// released against its record (the release finds no record of the disk).
static void prune_device_users(void) {
  struct device_users **link, *it, *gone = nullptr;
  unsigned long flags;
  int i, served;

  spin_lock_irqsave(&device_users_lock, flags);
  for (link = &device_users_head; (it = *link);) {
    served = 0;
    for (i = 1; i < ZLV_MAX_CLONES && !served; i++)
      served = replicas[i] && replicas[i]->dev == it->dev;
    if (served) {
      link = &it->next;
      continue;
    }
    *link = it->next;
    atomic_sub((int)it->count, &device_users_count);
    it->next = gone;
    gone = it;
  }
  spin_unlock_irqrestore(&device_users_lock, flags);
  while (gone) {
    it = gone;
    gone = it->next;
    kfree(it);
  }
}

// Every record is printed, oldest first; dev only names the device asked about.
void kprint_device_users(dev_t dev) {
  struct device_users *buf, *it;
  unsigned long flags;
  int n, copied = 0;

  (void)dev;
  n = atomic_read(&device_users_count);
  if (n <= 0)
    return;
  buf = (struct device_users *)kmalloc_array((size_t)n, sizeof(*buf), GFP_KERNEL);
  if (!buf) {
    printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", DRIVER_NAME);
    return;
  }

  spin_lock_irqsave(&device_users_lock, flags);
  for (it = device_users_head; it && copied < n; it = it->next) {
    buf[copied] = *it;
    buf[copied].next = nullptr;
    copied++;
  }
  spin_unlock_irqrestore(&device_users_lock, flags);

  while (copied-- > 0)
    printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", DRIVER_NAME, MINOR(buf[copied].dev),
           buf[copied].pid, buf[copied].comm, (unsigned long long)buf[copied].count);
  kfree(buf);
}

/* ---- open and release ---- */

// Caller holds rw_mutex (either side).
struct blkdev_replica *find_clone(dev_t dev) {
  if (!dev || MAJOR(dev) != ZLV_CLONE_MAJOR || MINOR(dev) < 1 || MINOR(dev) >= ZLV_MAX_CLONES)
    return nullptr;
  return replicas[MINOR(dev)];
}

// The owner and every task below it may open; the walk ends at the idle task.
static int may_open(struct blkdev_replica *clone) {
  struct task_struct *t;

  for (t = current; t && t->pid != 0; t = t->parent) {
    if (t->pid == clone->owner)
      return 1;
  }
  return 0;
}

// Counts one open, or fails when the device was shut down after the opener
// looked at it: a shut-down device keeps its record but must gain no users.
int zn_open_blkdev(struct blkdev_replica *clone) {
  int err;

  err = mutex_lock_interruptible(&clone->open_mutex);
  if (err)
    return err;
  if (!clone->disk) {
    mutex_unlock(&clone->open_mutex);
    printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", DRIVER_NAME);
    return -ERESTARTSYS;
  }
  inc_device_users(clone->dev);
  if (is_wyr_process())
    atomic_inc(&clone->users_wyr);
  else
    atomic_inc(&clone->users);
  mutex_unlock(&clone->open_mutex);
  return 0;
}

int clone_open_blkdev(struct block_device *bdev, fmode_t mode) {
  struct blkdev_replica *clone;
  char comm[TASK_COMM_LEN];
  int err;

  (void)mode;
  down_read(&rw_mutex);
  clone = find_clone(bdev->bd_dev);
  if (!clone) {
    up_read(&rw_mutex);
    printk(KERN_INFO "%s: INFO: Open without clone!\n", DRIVER_NAME);
    return -ENODEV;
  }
  if (READ_ONCE(clone->disk) != bdev->bd_disk) {
    up_read(&rw_mutex);
    printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", DRIVER_NAME);
    return -ERESTARTSYS;
  }
  if (bdev->bd_disk->private_data != clone) {
    up_read(&rw_mutex);
    printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", DRIVER_NAME);
    return -EPERM;
  }
  if (!may_open(clone)) {
    up_read(&rw_mutex);
    read_task_comm(comm, current);
    printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", DRIVER_NAME, current->pid, comm);
    return -EPERM;
  }
  err = zn_open_blkdev(clone);
  up_read(&rw_mutex);
  return err;
}

void zn_close_blkdev(struct blkdev_replica *clone) {
  dec_device_users(clone->dev);
  if (is_wyr_process())
    atomic_dec(&clone->users_wyr);
  else
    atomic_dec(&clone->users);
}

void clone_close_blkdev(struct gendisk *disk) {
  struct blkdev_replica *clone;

  if (!disk) {
    printk(KERN_ERR "%s: ERROR: close without disk!\n", DRIVER_NAME);
    return;
  }
  down_read(&rw_mutex);
  clone = get_blkdev_replica(disk->first_minor);
  // A removed device's disk outlives it while open: its late release must
  // not count against a newer device of the same number.
  if (!clone || clone->made != disk) {
    up_read(&rw_mutex);
    printk(KERN_ERR "%s: ERROR: Close without clone!\n", DRIVER_NAME);
    return;
  }
  zn_close_blkdev(clone);
  up_read(&rw_mutex);
}

void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode) {
  (void)mode;
  clone_close_blkdev(disk);
}

int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) {
  (void)bdev;
  (void)mode;
  (void)cmd;
  (void)arg;
  return 0;
}

/* ---- shutdown ---- */

int blkdev_shutdown(int clone_id) {
  struct blkdev_replica *clone;
  struct gendisk *disk;
  int sd, users, users_wyr;

  clone = get_blkdev_replica(clone_id);
  if (!clone)
    return 0;

  mutex_lock(&clone->open_mutex);
  atomic_inc(&clone->sd);
  sd = atomic_read(&clone->sd);
  users = atomic_read(&clone->users);
  users_wyr = atomic_read(&clone->users_wyr);
  if (users > 0) {
    printk(KERN_INFO "%s: INFO: Shutdown request %d on zlv%d with %d users and %d wyr users.\n",
           DRIVER_NAME, sd, clone_id, users, users_wyr);
    mutex_unlock(&clone->open_mutex);
    kprint_device_users(clone->dev);
    return -EBUSY;
  }

  // Agent opens never hold the device: its disk goes now, the record stays.
  disk = clone->disk;
  if (disk)
    del_gendisk(disk);
  if (clone->q) {
    blk_cleanup_queue(clone->q);
    clone->q = nullptr;
  }
  if (disk) {
    put_disk(disk);
    WRITE_ONCE(clone->disk, nullptr);
  }
  mutex_unlock(&clone->open_mutex);
  return 0;
}

/* ---- creation and removal ---- */

int clone_init(void) {
  memset(replicas, 0, sizeof(replicas));
  return register_blkdev(ZLV_CLONE_MAJOR, ZLV_CLONE_NAME) == 0 ? 0 : 1;
}

// With no snapshot device left, no release can find a record any more: those
// of tasks that never released here (another thread closed the file, or the
// device went first) would otherwise outlive the module.
static void free_device_users(void) {
  struct device_users *du, *next;
  unsigned long flags;

  spin_lock_irqsave(&device_users_lock, flags);
  du = device_users_head;
  device_users_head = nullptr;
  atomic_set(&device_users_count, 0);
  spin_unlock_irqrestore(&device_users_lock, flags);
  for (; du; du = next) {
    next = du->next;
    kfree(du);
  }
}

void clone_exit(void) {
  if (atomic_read(&clone_count) == 0) {
    free_device_users();
    unregister_blkdev(ZLV_CLONE_MAJOR, ZLV_CLONE_NAME);
  }
}

int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs) {
  struct blkdev_replica *clone;
  int i;

  (void)q;
  for (i = 1; i < ZLV_MAX_CLONES; i++) {
    if (!replicas[i])
      break;
  }
  if (i >= ZLV_MAX_CLONES)
    return -ENOMEM;

  clone = (struct blkdev_replica *)kzalloc(sizeof(*clone), GFP_KERNEL);
  if (!clone)
    return -ENOMEM;
  clone->bdev = bdget(dev);
  if (!clone->bdev) {
    printk(KERN_ERR "%s: ERROR: %s: bdget(dev) == NULL!\n", DRIVER_NAME, "new_replica");
    goto free_clone;
  }
  clone->disk = alloc_disk(1);
  if (!clone->disk) {
    printk(KERN_ERR "%s: ERROR: %s: clone->disk == NULL!\n", DRIVER_NAME, "new_replica");
    goto put_bdev;
  }
  clone->q = blk_alloc_queue(GFP_KERNEL);
  if (!clone->q) {
    printk(KERN_ERR "%s: ERROR: %s: clone->q == NULL!\n", DRIVER_NAME, "new_replica");
    goto put_disk;
  }
  spin_lock_init(clone->q->queue_lock);
  clone->q->queuedata = clone;

  clone->made = clone->disk;
  clone->owner = current->pid;
  clone->dev = dev;
  clone->cs = cs;
  clone->nr_sects = cs->part.nr_sects;
  clone->disk->private_data = clone;
  mutex_init(&clone->open_mutex);
  atomic_set(&clone->users, 0);
  atomic_set(&clone->users_wyr, 0);
  atomic_set(&clone->sd, 0);

  atomic_inc(&clone_count);
  WRITE_ONCE(replicas[i], clone);
  return i;

put_disk:
  put_disk(clone->disk);
put_bdev:
  bdput(clone->bdev);
free_clone:
  kfree(clone);
  return -ENOMEM;
}

// Requests of at most one page in one segment; larger bios are still cut by
// the request function. No discard, write-same, write-zeroes or secure erase
// is advertised: the worker only knows reads and data writes.
static void set_replica_limits(struct request_queue *q) {
  q->limits.max_sectors = 8;
  blk_queue_max_segment_size(q, 4096);
  blk_queue_max_hw_sectors(q, 8);
  blk_queue_max_dev_sectors(q, 8);
  blk_queue_max_integrity_segments(q, 0);
  blk_queue_virt_boundary(q, 4095);
  blk_queue_dma_alignment(q, 4095);
  blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
  blk_queue_segment_boundary(q, 4095);
  blk_queue_max_segments(q, 1);

  blk_queue_max_discard_sectors(q, 0);
  blk_queue_max_write_same_sectors(q, 0);
  blk_queue_max_write_zeroes_sectors(q, 0);
  blk_queue_flag_clear(QUEUE_FLAG_DISCARD, q);
  blk_queue_flag_clear(QUEUE_FLAG_SECERASE, q);
}

int init_replica(int clone_id, make_request_fn *mrf) {
  struct blkdev_replica *clone = get_blkdev_replica(clone_id);
  struct gendisk *disk;

  if (!clone) {
    printk(KERN_ERR "%s: ERROR: %s: !replicas[clone_id]\n", DRIVER_NAME, "init_replica");
    return 1;
  }
  blk_queue_make_request(clone->q, mrf);
  set_replica_limits(clone->q);

  disk = clone->disk;
  disk->major = ZLV_CLONE_MAJOR;
  disk->first_minor = clone_id;
  disk->minors = 1;
  disk->fops = &clone_bd_op;
  disk->queue = clone->q;
  disk->flags |= GENHD_FL_NO_PART_SCAN;
  set_capacity(disk, clone->nr_sects);
  snprintf(disk->disk_name, sizeof(disk->disk_name), "%s%d", DRIVER_NAME, clone_id);
  add_disk(disk);
  return 0;
}

// Caller holds rw_mutex for writing.
void destroy_replica(int clone_id) {
  struct blkdev_replica *clone = get_blkdev_replica(clone_id);

  if (!clone)
    return;
  if (clone->disk) {
    del_gendisk(clone->disk);
    if (clone->q)
      blk_cleanup_queue(clone->q);
    put_disk(clone->disk);
  } else if (clone->q) {
    blk_cleanup_queue(clone->q);
  }
  if (clone->bdev) {
    bdput(clone->bdev);
    clone->bdev = nullptr;
  }
  mutex_destroy(&clone->open_mutex);
  kfree(clone);
  atomic_dec(&clone_count);
  WRITE_ONCE(replicas[clone_id], nullptr);
  prune_device_users();
  clone_exit();
}

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf) {
  struct block_device *bdev;
  struct request_queue *q;
  struct gendisk *disk;
  int registered = 0;
  int ret = -1;
  int id;

  down_write(&rw_mutex);
  if (atomic_read(&clone_count) == 0) {
    if (clone_init()) {
      printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", DRIVER_NAME);
      up_write(&rw_mutex);
      return -1;
    }
    registered = 1;
  }

  bdev = bdget(dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", DRIVER_NAME, MAJOR(dev),
           MINOR(dev));
    goto out;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", DRIVER_NAME,
           MAJOR(dev), MINOR(dev));
    goto put_bdev;
  }
  q = disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", DRIVER_NAME, MAJOR(dev), MINOR(dev));
    goto put_bdev;
  }
  id = new_replica(dev, q, cs);
  if (id <= 0) {
    printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", DRIVER_NAME,
           MAJOR(dev), MINOR(dev));
    ret = id;
    goto put_bdev;
  }
  if (init_replica(id, mrf)) {
    destroy_replica(id);
    printk(KERN_ERR "%s: ERROR: could initialize replica for device!\n", DRIVER_NAME);
    ret = -1;
    registered = 0; // destroy_replica unregistered the major if it was the last
  } else {
    ret = id;
  }

put_bdev:
  bdput(bdev);
out:
  if (registered && ret <= 0)
    clone_exit();
  up_write(&rw_mutex);
  return ret;
}

int blkdev_unclone(int clone_id) {
  down_write(&rw_mutex);
  destroy_replica(clone_id);
  up_write(&rw_mutex);
  return 0;
}
