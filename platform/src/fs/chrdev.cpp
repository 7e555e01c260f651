// Character-device regions and opening a character node.
//
// chrdevs_lock (host mutex) guards the region list. Opening looks the
// region up and pins its owner module under the lock, so an unregister
// that follows cannot free the methods of a file being opened.
#include "file_internal.h"

#include <emu/files.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/slab.h>

#include <algorithm>
#include <cstring>
#include <mutex>

// The device side of a region: its methods and owner.
struct cdev {
  // Copied from ops->owner at registration, and null when the region has no methods. chrdev_open
  // pins this module before it uses ops.
  struct module *owner;
  const struct file_operations *ops;
  dev_t dev;
  unsigned int count;
};

namespace {

// Dynamic majors: 254 down to 234, then 511 down to 384.
constexpr unsigned kDynStart = 254, kDynEnd = 234;
constexpr unsigned kDynExtStart = 511, kDynExtEnd = 384;

struct char_device_struct {
  struct char_device_struct *next;
  unsigned int major;
  unsigned int baseminor;
  unsigned int minorct;
  // Ends in a zero byte even for a long name: the struct comes zeroed from kzalloc and at most 63
  // bytes are copied in.
  char name[64];
  // Owned by the region and freed together with it in __unregister_chrdev.
  struct cdev *cdev;
};

std::mutex chrdevs_lock;
struct char_device_struct *chrdevs; // guarded by chrdevs_lock

// Caller holds chrdevs_lock.
bool __major_in_use(unsigned major) {
  for (auto *cd = chrdevs; cd != nullptr; cd = cd->next)
    if (cd->major == major)
      return true;
  return false;
}

// Caller holds chrdevs_lock. A free major, or -EBUSY.
int __find_dynamic_major() {
  // One region on a major, however few minors it covers, makes that major count as in use here.
  // The unsigned counter cannot wrap, because both loops stop well above zero.
  for (unsigned m = kDynStart; m >= kDynEnd; m--)
    if (!__major_in_use(m))
      return (int)m;
  for (unsigned m = kDynExtStart; m >= kDynExtEnd; m--)
    if (!__major_in_use(m))
      return (int)m;
  return -EBUSY;
}

// Caller holds chrdevs_lock.
bool __overlaps(unsigned major, unsigned baseminor, unsigned count) {
  // Both ranges are half-open, so neighbours do not clash. Against a region of minors 0+16, a
  // request for 16+4 passes (16 < 16 is false), while 15+1 overlaps (15 < 16 and 0 < 16).
  for (auto *cd = chrdevs; cd != nullptr; cd = cd->next)
    if (cd->major == major && baseminor < cd->baseminor + cd->minorct && cd->baseminor < baseminor + count)
      return true;
  return false;
}

} // namespace

// Claims a minor range and returns 0 for a major the caller named, or the chosen major when major
// is 0. A null fops still reserves the range, but opening a node in it then gives -ENXIO.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops) {
  if (major >= CHRDEV_MAJOR_MAX) {
    printk(KERN_ERR "chrdev %s: major %u above the largest, %u\n", name, major, CHRDEV_MAJOR_MAX - 1);
    return -EINVAL;
  }
  if (count == 0 || count > MINORMASK + 1 - baseminor) {
    printk(KERN_ERR "chrdev %s: minors %u+%u do not fit one major\n", name, baseminor, count);
    return -EINVAL;
  }
  // Both allocations come before the lock, so the region list is not held up by them and the fail
  // path has two blocks to free in every case.
  auto *cd = static_cast<char_device_struct *>(kzalloc(sizeof(char_device_struct), GFP_KERNEL));
  if (cd == nullptr)
    return -ENOMEM;
  auto *cdev = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
  if (cdev == nullptr) {
    kfree(cd);
    return -ENOMEM;
  }
  int ret = 0;
  {
    std::lock_guard<std::mutex> g(chrdevs_lock);
    if (major == 0) {
      ret = __find_dynamic_major();
      if (ret < 0) {
        printk(KERN_ERR "chrdev %s: no free dynamic major\n", name);
        goto fail;
      }
      major = (unsigned)ret;
    }
    // Can refuse only a major the caller named: a dynamic major was picked because no region uses
    // it. Search, check and insertion share one lock hold, so two callers cannot be given the same
    // range.
    if (__overlaps(major, baseminor, count)) {
      ret = -EBUSY;
      goto fail;
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = count;
    strncpy(cd->name, name, sizeof(cd->name) - 1);
    cdev->owner = fops != nullptr ? fops->owner : nullptr;
    cdev->ops = fops;
    cdev->dev = MKDEV(major, baseminor);
    cdev->count = count;
    cd->cdev = cdev;
    cd->next = chrdevs;
    chrdevs = cd;
    return ret; // the dynamic major, or 0
  }
fail:
  kfree(cdev);
  kfree(cd);
  return ret;
}

// Removes the region whose major, first minor and count all match; a partial range matches nothing
// and the call returns quietly. Files already open keep working, since they hold the methods and a
// reference on the owner module, not the region.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *) {
  struct char_device_struct *found = nullptr;
  {
    std::lock_guard<std::mutex> g(chrdevs_lock);
    // Walks the links rather than the entries, so removing the head needs no special case.
    for (auto **link = &chrdevs; *link != nullptr; link = &(*link)->next) {
      auto *cd = *link;
      if (cd->major == major && cd->baseminor == baseminor && cd->minorct == count) {
        *link = cd->next;
        found = cd;
        break;
      }
    }
  }
  if (found == nullptr)
    return;
  // The entry is off the list by now, so chrdev_open can no longer reach it and it can be freed
  // without the lock.
  kfree(found->cdev);
  kfree(found);
}

namespace emu::detail {

struct file *chrdev_open(struct inode *inode, int flags) {
  const struct file_operations *fops = nullptr;
  {
    std::lock_guard<std::mutex> g(chrdevs_lock);
    unsigned major = MAJOR(inode->i_rdev), minor = MINOR(inode->i_rdev);
    for (auto *cd = chrdevs; cd != nullptr; cd = cd->next) {
      if (cd->major == major && minor >= cd->baseminor && minor < cd->baseminor + cd->minorct) {
        // An owner that cannot be pinned leaves fops null, which reads as -ENXIO just like a
        // missing region. Regions do not overlap, so the first match is the sole one and the
        // search ends there.
        if (cd->cdev->ops != nullptr && try_module_get(cd->cdev->owner))
          fops = cd->cdev->ops;
        break;
      }
    }
  }
  if (fops == nullptr)
    return (struct file *)ERR_PTR(-ENXIO);
  // file_alloc takes no module reference. The pin taken above passes to the file, and final_fput
  // or file_discard gives it back; when there is no file, it is put here.
  struct file *f = file_alloc(inode, flags, fops);
  if (f == nullptr) {
    module_put(fops->owner);
    return (struct file *)ERR_PTR(-ENOMEM);
  }
  // On an error file_do_open has already discarded the file and its module pin, so nothing is
  // released here.
  int ret = file_do_open(f);
  return ret != 0 ? (struct file *)ERR_PTR(ret) : f;
}

} // namespace emu::detail

namespace emu {

std::vector<chrdev_region> chrdev_list() {
  std::vector<chrdev_region> out;
  std::lock_guard<std::mutex> g(chrdevs_lock);
  for (auto *cd = chrdevs; cd != nullptr; cd = cd->next)
    out.push_back({cd->major, cd->baseminor, cd->minorct, cd->name});
  // The list holds the newest region first; callers get it by major, then by first minor.
  std::sort(out.begin(), out.end(), [](const chrdev_region &a, const chrdev_region &b) {
    return a.major != b.major ? a.major < b.major : a.baseminor < b.baseminor;
  });
  return out;
}

} // namespace emu
