// Block majors, disks and their partitions: registration, the table of
// added disks that device numbers are resolved in, /dev nodes, and the
// disk's reference count.
//
// A gendisk lives from alloc_disk until its last reference goes: the
// caller's (put_disk) and one per open block device of it. add_disk makes
// it findable by device number and takes a reference on its queue, given
// back when the disk is freed; del_gendisk makes it unfindable again.
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/slab.h>

#include <emu/boot.h>
#include <emu/disk.h>
#include <emu/files.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "block_internal.h"

namespace emu::block {

namespace {

// One slot per major number. The name holds 15 characters and a terminator, the length
// unregister_blkdev compares.
struct major_entry {
  bool used;
  char name[16];
};
major_entry majors[BLKDEV_MAJOR_MAX];
// Guarded by table_lock(). Being listed holds no reference, so del_gendisk has to unlink a disk
// before its last reference goes.
LIST_HEAD(added_disks);

// The copy of info is needed at removal: by then delete_partition has emptied the table slot, or
// del_gendisk has set the capacity to 0, and watchers are still told the real size.
struct node_entry {
  std::string path;
  dev_t dev;
  emu::block_device_info info;  // as it was added
};
std::mutex nodes_lock;
std::vector<node_entry> nodes;

// Watchers of devices that appear and vanish. watch_lock is held while one
// is called, so that unwatch waits for a call in progress; it is a leaf
// for the platform (taken with no table lock held).
struct watch_entry {
  int id;
  std::function<void(const emu::block_device_info &, bool)> fn;
};
std::mutex watch_lock;
std::vector<watch_entry> watches;
int next_watch = 1;

// A callback must not add or remove watches, since it would lock watch_lock a second time. It may
// call block_devices(), because no table lock is held here.
void notify(const emu::block_device_info &info, bool added) {
  std::lock_guard<std::mutex> guard(watch_lock);
  for (auto &w : watches) w.fn(info, added);
}

// Caller holds table_lock().
emu::block_device_info __info(struct gendisk *disk, int partno) {
  char name[BDEVNAME_SIZE];
  struct hd_struct *part = disk->part_tbl->part[partno];
  emu::block_device_info info;
  info.name = disk_name(disk, partno, name);
  info.dev = part_devt(disk, partno);
  // Sectors are widened before the multiplication: 8388608 of them are 4 GiB, more than 32 bits
  // hold. The whole disk's size comes from its capacity.
  info.bytes = (unsigned long long)(partno ? part->nr_sects : get_capacity(disk)) * 512;
  info.read_only = part && part->policy;
  info.partno = partno;
  return info;
}

// Caller holds table_lock().
struct gendisk *__find_disk(dev_t dev, int *partno) {
  struct gendisk *disk;
  list_for_each_entry(disk, &added_disks, __list) {
    if ((unsigned)disk->major != MAJOR(dev)) continue;
    int first = disk->first_minor;
    // A disk with minors 0 still answers for its first minor. With first_minor 16 and minors 16,
    // minor 18 is partition 2.
    int n = disk->minors ? disk->minors : 1;
    int minor = (int)MINOR(dev);
    if (minor < first || minor >= first + n) continue;
    int part = minor - first;
    if (!(disk->flags & GENHD_FL_UP)) continue;
    // The table can be shorter than the range of minors, because alloc_disk_node caps it, so the
    // index is checked before the slot.
    if (part >= disk->part_tbl->len || !disk->part_tbl->part[part]) continue;
    if (partno) *partno = part;
    return disk;
  }
  return nullptr;
}

// Valid only for partitions made by add_partition. part0 sits directly in the gendisk with no
// part_ref around it, so callers test partno first.
part_ref *to_ref(struct hd_struct *part) { return container_of(part, part_ref, part); }

// Runs at the last put_disk and must be entered without table_lock(), which part_put takes.
// Partitions still in the table lose the table's reference, and the queue is given back only if
// device_add_disk took one.
void disk_release(struct gendisk *disk) {
  for (int i = 1; i < disk->part_tbl->len; i++)
    if (disk->part_tbl->part[i]) part_put(disk->part_tbl->part[i]);
  if (disk->__queue_ref && disk->queue) blk_put_queue(disk->queue);
  kfree(disk->part_tbl);
  kfree(disk);
}

// /dev nodes do not survive a shutdown.
void forget_nodes() {
  std::lock_guard<std::mutex> guard(nodes_lock);
  // Only the list is emptied; watchers get no notice.
  nodes.clear();
}

[[maybe_unused]] const bool hooks_registered = [] {
  emu_register_boot_hook(nullptr, forget_nodes);
  return true;
}();

// node_remove finds its entry by this string, so the disk's name must not change while its nodes
// exist.
std::string node_path(struct gendisk *disk, int partno) {
  char name[BDEVNAME_SIZE];
  return std::string("/dev/") + disk_name(disk, partno, name);
}

}  // namespace

std::mutex &table_lock() {
  // A local static is constructed on first use, so the lock also works for code that runs during
  // static initialization.
  static std::mutex lock;
  return lock;
}

struct gendisk *disk_lookup(dev_t dev, int *partno) {
  std::lock_guard<std::mutex> guard(table_lock());
  struct gendisk *disk = __find_disk(dev, partno);
  // The reference is taken under the lock of the lookup, so del_gendisk cannot unlink the disk in
  // between.
  if (disk) atomic_inc(&disk->__refs);
  return disk;
}

bool dev_exists(dev_t dev) {
  std::lock_guard<std::mutex> guard(table_lock());
  return __find_disk(dev, nullptr) != nullptr;
}

void disk_get(struct gendisk *disk) { atomic_inc(&disk->__refs); }

struct hd_struct *part_get(struct gendisk *disk, int partno) {
  std::lock_guard<std::mutex> guard(table_lock());
  if (partno >= disk->part_tbl->len) return nullptr;
  struct hd_struct *part = disk->part_tbl->part[partno];
  // Slot 0 is returned uncounted, matching part_put, which ignores it; the caller's disk reference
  // keeps it alive.
  if (part && partno) to_ref(part)->refs++;
  return part;
}

void part_put(struct hd_struct *part) {
  if (!part || part->partno == 0) return;  // part0 lives as long as its disk
  part_ref *ref = to_ref(part);
  bool last;
  {
    std::lock_guard<std::mutex> guard(table_lock());
    // The table's own reference keeps the count above zero while the partition can be looked up,
    // so at zero no new holder can appear and the memory is freed outside the lock.
    last = --ref->refs == 0;
  }
  if (last) kfree(ref);
}

void node_create(struct gendisk *disk, int partno) {
  std::string path = node_path(disk, partno);
  dev_t dev = part_devt(disk, partno);
  emu::block_device_info info;
  {
    // The description is copied under the lock, which is dropped before the node is made and
    // watchers are called. A slot emptied meanwhile means no node.
    std::lock_guard<std::mutex> guard(table_lock());
    if (partno >= disk->part_tbl->len || !disk->part_tbl->part[partno]) return;
    info = __info(disk, partno);
  }
  // A failure leaves no entry and no notice, and the caller is not told.
  if (emu::mknod(path.c_str(), S_IFBLK | 0660, dev) != 0) return;
  {
    std::lock_guard<std::mutex> guard(nodes_lock);
    nodes.push_back({path, dev, info});
  }
  notify(info, true);
}

void node_remove(struct gendisk *disk, int partno) {
  std::string path = node_path(disk, partno);
  emu::unlink_node(path.c_str());
  emu::block_device_info info;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(nodes_lock);
    for (size_t i = 0; i < nodes.size(); i++) {
      if (nodes[i].path == path) {
        info = nodes[i].info;
        found = true;
        nodes.erase(nodes.begin() + (long)i);
        break;
      }
    }
  }
  // Only a device that was announced is reported as gone. The call comes after nodes_lock is
  // released, so a watcher does not run under it.
  if (found) notify(info, false);
}

dev_t node_lookup(const char *path) {
  std::lock_guard<std::mutex> guard(nodes_lock);
  for (const node_entry &n : nodes)
    if (n.path == path) return n.dev;
  return 0;
}

}  // namespace emu::block

using namespace emu::block;

namespace emu {

// Returns copies, which may be out of date as soon as the lock is released.
std::vector<block_device_info> block_devices() {
  std::vector<block_device_info> out;
  std::lock_guard<std::mutex> guard(table_lock());
  struct gendisk *disk;
  list_for_each_entry(disk, &added_disks, __list) {
    if (!(disk->flags & GENHD_FL_UP)) continue;
    for (int i = 0; i < disk->part_tbl->len; i++)
      if (disk->part_tbl->part[i]) out.push_back(__info(disk, i));
  }
  return out;
}

bool find_block_device(const std::string &name, block_device_info *info) {
  for (auto &d : block_devices()) {
    if (d.name != name) continue;
    if (info) *info = d;
    return true;
  }
  return false;
}

// The watcher hears of later changes only; devices already present come from block_devices().
int watch_block_devices(std::function<void(const block_device_info &, bool added)> fn) {
  std::lock_guard<std::mutex> guard(watch_lock);
  int id = next_watch++;
  watches.push_back({id, std::move(fn)});
  return id;
}

// Once this returns, the watcher is not running and will not be called again. An unknown id is
// ignored.
void unwatch_block_devices(int id) {
  std::lock_guard<std::mutex> guard(watch_lock);
  for (size_t i = 0; i < watches.size(); i++) {
    if (watches[i].id == id) {
      watches.erase(watches.begin() + (long)i);
      return;
    }
  }
}

}  // namespace emu

int register_blkdev(unsigned int major, const char *name) {
  std::lock_guard<std::mutex> guard(table_lock());
  if (major == 0) {
    // Takes the highest free number: with 254 in use, the answer is 253. Slot 0 is not tried, as 0
    // is the request for a free number. This path returns the major, while a fixed request returns
    // 0 on success.
    for (unsigned int index = 254; index > 0; index--) {
      if (!majors[index].used) {
        major = index;
        break;
      }
    }
    if (major == 0) {
      printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
      return -EBUSY;
    }
    majors[major].used = true;
    snprintf(majors[major].name, sizeof(majors[major].name), "%s", name);
    return (int)major;
  }
  if (major >= BLKDEV_MAJOR_MAX) {
    printk(KERN_ERR "register_blkdev: major requested (%u) is greater than the maximum (%u) for %s\n", major,
           BLKDEV_MAJOR_MAX - 1, name);
    return -EINVAL;
  }
  if (majors[major].used) {
    printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
    return -EBUSY;
  }
  majors[major].used = true;
  snprintf(majors[major].name, sizeof(majors[major].name), "%s", name);
  return 0;
}

void unregister_blkdev(unsigned int major, const char *name) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> guard(table_lock());
    // Compares 15 characters because registration cut the name to that length; a longer name still
    // matches its own entry.
    if (major < BLKDEV_MAJOR_MAX && majors[major].used && strncmp(majors[major].name, name, 15) == 0) {
      majors[major].used = false;
      ok = true;
    }
  }
  WARN_ON(!ok);
}

struct gendisk *alloc_disk_node(int minors, int node_id) {
  auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
  if (!disk) return nullptr;
  disk->part_tbl = (struct disk_part_tbl *)kzalloc(sizeof(struct disk_part_tbl), GFP_KERNEL);
  if (!disk->part_tbl) {
    kfree(disk);
    return nullptr;
  }
  disk->minors = minors;
  disk->node_id = node_id;
  // Slot 0 is the whole disk, so minors 16 leaves room for partitions 1 to 15, and minors 0 or 1
  // for none. Its pointer leads into the gendisk itself and is not freed separately.
  disk->part_tbl->len = minors > 1 ? (minors < DISK_MAX_PARTS ? minors : DISK_MAX_PARTS) : 1;
  disk->part_tbl->part[0] = &disk->part0;
  disk->part0.partno = 0;
  atomic_set(&disk->__refs, 1);
  INIT_LIST_HEAD(&disk->__list);
  return disk;
}

struct gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

int add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects) {
  if (partno <= 0 || partno >= disk->part_tbl->len) return -EINVAL;
  // The first test catches a sum that wraps around. On a disk of 1000 sectors, start 900 with 100
  // sectors fits and 101 is refused. With capacity 0 there is no end to check.
  if (start + nr_sects < start || (get_capacity(disk) && start + nr_sects > get_capacity(disk))) return -EINVAL;
  auto *ref = (part_ref *)kzalloc(sizeof(part_ref), GFP_KERNEL);
  if (!ref) return -ENOMEM;
  ref->part.start_sect = start;
  ref->part.nr_sects = nr_sects;
  ref->part.partno = partno;
  ref->refs = 1;
  bool up;
  {
    std::lock_guard<std::mutex> guard(table_lock());
    if (disk->part_tbl->part[partno]) {
      kfree(ref);
      return -EBUSY;
    }
    disk->part_tbl->part[partno] = &ref->part;
    // Read under the same lock as the insertion. On a disk not yet added no node is made here;
    // device_add_disk makes it later.
    up = disk->flags & GENHD_FL_UP;
  }
  if (up) node_create(disk, partno);
  return 0;
}

void delete_partition(struct gendisk *disk, int partno) {
  struct hd_struct *part;
  {
    std::lock_guard<std::mutex> guard(table_lock());
    if (partno <= 0 || partno >= disk->part_tbl->len) return;
    part = disk->part_tbl->part[partno];
    // Emptying the slot under the lock lets just one of several callers go on with the partition.
    // Open block devices hold references of their own, so the hd_struct may outlive the final
    // part_put here.
    disk->part_tbl->part[partno] = nullptr;
  }
  if (!part) return;
  if (disk->flags & GENHD_FL_UP) node_remove(disk, partno);
  bdev_unhash(part_devt(disk, partno));
  part_put(part);
}

// Takes no reference: the pointer is good only while something else keeps the partition in place.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno) {
  std::lock_guard<std::mutex> guard(table_lock());
  if (partno < 0 || partno >= disk->part_tbl->len) return nullptr;
  return disk->part_tbl->part[partno];
}

// Sets the policy that check_ro and __info read, for the whole disk and each partition present
// now.
void set_disk_ro(struct gendisk *disk, int flag) {
  std::lock_guard<std::mutex> guard(table_lock());
  for (int i = 0; i < disk->part_tbl->len; i++)
    if (disk->part_tbl->part[i]) disk->part_tbl->part[i]->policy = flag;
}

void device_add_disk(struct device *, struct gendisk *disk, const struct attribute_group **) {
  WARN_ON(disk->minors && !(disk->major || disk->first_minor));
  emu::set_blkdev_file_ops(&blk_node_fops);
  if (disk->queue) {
    // This reference lets the driver clean up its queue before the last put_disk. The flag tells
    // disk_release to return it.
    queue_get(disk->queue);
    disk->__queue_ref = true;
  }
  {
    std::lock_guard<std::mutex> guard(table_lock());
    // __find_disk needs both the flag and the list entry, so they change under one lock. The lock
    // must be released before node_create, which takes it again.
    disk->flags |= GENHD_FL_UP;
    list_add_tail(&disk->__list, &added_disks);
  }
  node_create(disk, 0);
  for (int i = 1; i < disk->part_tbl->len; i++)
    if (disk->part_tbl->part[i]) node_create(disk, i);

  // The partition scan: one open and close through the disk's methods.
  if (disk->minors <= 1 || (disk->flags & GENHD_FL_NO_PART_SCAN) || !get_capacity(disk)) return;
  struct block_device *bdev = bdget_disk(disk, 0);
  if (!bdev) return;
  if (blkdev_get(bdev, FMODE_READ, nullptr) == 0) blkdev_put(bdev, FMODE_READ);
}

void del_gendisk(struct gendisk *disk) {
  // Each partition: flushed, unhashed, removed; then the whole disk.
  for (int i = disk->part_tbl->len - 1; i > 0; i--) {
    if (!disk_get_part(disk, i)) continue;
    if (struct block_device *bdev = bdget_disk(disk, i)) {
      // Flushed while the partition is still in the table, so that its writes can be remapped to
      // the disk.
      fsync_bdev(bdev);
      bdput(bdev);
    }
    delete_partition(disk, i);
  }
  if (struct block_device *bdev = bdget_disk(disk, 0)) {
    fsync_bdev(bdev);
    bdput(bdev);
  }
  bool was_up;
  {
    std::lock_guard<std::mutex> guard(table_lock());
    // A disk that was never added is in no list and has no node, so both removals depend on this.
    // The gendisk itself stays until put_disk.
    was_up = disk->flags & GENHD_FL_UP;
    if (was_up) list_del_init(&disk->__list);
    disk->flags &= ~GENHD_FL_UP;
  }
  bdev_unhash(disk_devt(disk));
  set_capacity(disk, 0);
  if (was_up) node_remove(disk, 0);
}

// Null is accepted. Do not call it with table_lock() held, because the release path takes that
// lock.
void put_disk(struct gendisk *disk) {
  if (disk && atomic_dec_and_test(&disk->__refs)) disk_release(disk);
}

struct gendisk *get_gendisk(dev_t dev, int *partno) {
  struct gendisk *disk = disk_lookup(dev, partno);
  if (!disk) return nullptr;
  // Success leaves the caller with two things to give back, the module reference and the disk
  // reference. If the module is going away, the disk is reported as not found.
  if (!try_module_get(disk->fops ? disk->fops->owner : nullptr)) {
    put_disk(disk);
    return nullptr;
  }
  return disk;
}

char *disk_name(struct gendisk *hd, int partno, char *buf) {
  // sda with partition 1 gives sda1; nvme0n1 with partition 2 gives nvme0n1p2, where the p
  // separates the two numbers. The name is cut so that the number, at most three digits, still
  // fits. buf must hold BDEVNAME_SIZE bytes.
  if (!partno)
    snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
  else if (hd->disk_name[0] && isdigit((unsigned char)hd->disk_name[strlen(hd->disk_name) - 1]))
    snprintf(buf, BDEVNAME_SIZE, "%.27sp%u", hd->disk_name, (unsigned)partno & 255);
  else
    snprintf(buf, BDEVNAME_SIZE, "%.28s%u", hd->disk_name, (unsigned)partno & 255);
  return buf;
}

const char *bdevname(struct block_device *bdev, char *buffer) {
  // Without a disk and partition attached there is no name to build, so the device numbers are
  // printed, as in unknown-block(8,1).
  if (!bdev->bd_disk || !bdev->bd_part) {
    snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    return buffer;
  }
  return disk_name(bdev->bd_disk, bdev->bd_part->partno, buffer);
}

// The result may be null; otherwise the caller owes a bdput, as del_gendisk shows.
struct block_device *bdget_disk(struct gendisk *disk, int partno) { return bdget(part_devt(disk, partno)); }
