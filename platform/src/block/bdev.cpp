// Block devices: the table bdget finds them in, opening and closing
// through the disk's methods (pinning its owner module), exclusive
// holders, flushing, and the /dev node file methods whose I/O becomes bios
// (a read keeps a window of them in flight, as readahead does).
//
// Contexts: process context only (everything here may sleep).
#include <linux/atomic.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include <climits>
#include <cstring>

#include <emu/syscalls.h>

#include "block_internal.h"

using namespace emu::block;

namespace {

// Lock order is claim_lock, then a device's bd_mutex, then bdev_lock. bdput runs under bd_mutex in
// __blkdev_get and takes bdev_lock, so code holding bdev_lock must not take a bd_mutex or call
// bdput or bdgrab. The opener counts and the disk pointers belong to bd_mutex instead.
std::mutex bdev_lock;   // the table, __refs, holders
std::mutex claim_lock;  // exclusive opens, from the check to the claim
LIST_HEAD(all_bdevs);

// 4.18 retries a restarting open forever; a count no real disk reaches in
// its removal is a livelock, reported as such.
constexpr int kAbsurdRestarts = 100000;

// The marker a whole disk holds while one of its partitions is claimed.
char whole_claimed_marker;

// Drops the pair of references an open holds. The owner is read first because put_disk may free
// the disk, and the module goes last so its code outlives the disk.
void put_disk_and_module(struct gendisk *disk) {
  struct module *owner = disk->fops ? disk->fops->owner : nullptr;
  put_disk(disk);
  module_put(owner);
}

void bdev_free(struct block_device *bdev) {
  mutex_destroy(&bdev->bd_mutex);
  mutex_destroy(&bdev->bd_fsfreeze_mutex);
  kfree(bdev);
}

// bd_may_claim: whether holder may hold bdev exclusively.
bool may_claim(struct block_device *bdev, struct block_device *whole, void *holder) {
  if (bdev->bd_holder == holder) return true;
  if (bdev->bd_holder) return false;
  if (whole == bdev) return true;
  if (whole->bd_holder == &whole_claimed_marker) return true;
  return whole->bd_holder == nullptr;
}

int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part);
void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

// The first block size that divides the device size, from the logical
// block size up to a page.
void set_init_blocksize(struct block_device *bdev, loff_t size) {
  unsigned bsize = bdev_logical_block_size(bdev);
  while (bsize < PAGE_SIZE) {
    if (size & bsize) break;
    bsize <<= 1;
  }
  bdev->bd_block_size = bsize;
}

// Opens bdev once more; bd_openers decides between first-open setup and a repeat open. A partition
// opens its whole disk by one level of recursion with for_part set to 1. On failure the caller
// still owns its bdev reference, unlike with blkdev_get.
int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part) {
  int ret;
  int partno;
  struct gendisk *disk;
  int restarts = 0;

restart:
  ret = -ENXIO;
  disk = get_gendisk(bdev->bd_dev, &partno);
  if (!disk) return ret;

  // for_part is the lockdep subclass: a partition's mutex is held while the whole disk's is taken,
  // and both are the same lock class.
  mutex_lock_nested(&bdev->bd_mutex, (unsigned)for_part);
  if (!bdev->bd_openers) {
    bdev->bd_disk = disk;
    bdev->bd_queue = disk->queue;
    // Points at itself until a whole disk is known to be open. A failure before the partition
    // branch replaces it therefore makes out_clear skip the __blkdev_put.
    bdev->bd_contains = bdev;
    bdev->bd_partno = (u8)partno;
    if (!partno) {
      ret = -ENXIO;
      bdev->bd_part = part_get(disk, 0);
      if (!bdev->bd_part) goto out_clear;
      ret = 0;
      if (disk->fops && disk->fops->open) {
        ret = disk->fops->open(bdev, mode);
        // The disk is going away: look it up again, until that fails.
        if (ret == -ERESTARTSYS) {
          if (++restarts == kAbsurdRestarts) {
            char what[96];
            snprintf(what, sizeof(what), "open of %s asked for a restart %d times", disk->disk_name, restarts);
            emu_bug(__FILE__, __LINE__, what);
          }
          bdev->bd_part = nullptr;
          bdev->bd_disk = nullptr;
          bdev->bd_queue = nullptr;
          bdev->bd_contains = nullptr;
          // The retry looks the disk up afresh and gets new references, so this round's must go
          // first, and the mutex is taken again after the jump. The cleared fields match an opener
          // count that is still zero.
          mutex_unlock(&bdev->bd_mutex);
          put_disk_and_module(disk);
          cond_resched();
          goto restart;
        }
      }
      if (!ret) {
        // Capacity counts 512-byte sectors whatever the logical block size, so 2048 sectors become
        // 1048576 bytes.
        bdev->__size = (loff_t)get_capacity(disk) << 9;
        set_init_blocksize(bdev, bdev->__size);
      }
      if (ret) goto out_clear;
    } else {
      struct block_device *whole = bdget_disk(disk, 0);
      ret = -ENOMEM;
      if (!whole) goto out_clear;
      // A recursive open is only made for partition 0, so reaching the partition branch with
      // for_part set would mean nested partitions.
      BUG_ON(for_part);
      ret = __blkdev_get(whole, mode, 1);
      if (ret) {
        // The failed open did not consume the reference from bdget_disk. bd_contains still points
        // at bdev here, so out_clear will not drop it either.
        bdput(whole);
        goto out_clear;
      }
      // From here the partition owns one open of the whole disk together with its reference.
      // Either out_clear or the partition's last close gives both back through __blkdev_put.
      bdev->bd_contains = whole;
      bdev->bd_part = part_get(disk, partno);
      // Checked after the whole disk is open: a disk no longer up, a missing partition or one of
      // zero sectors all end in -ENXIO, and out_clear closes the whole disk again.
      if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
        ret = -ENXIO;
        goto out_clear;
      }
      bdev->__size = (loff_t)bdev->bd_part->nr_sects << 9;
      set_init_blocksize(bdev, bdev->__size);
    }
  } else {
    // The driver's open runs for each opener of a whole disk, matching the release in each
    // __blkdev_put. Further openers of a partition do not reach the driver, as its first opener
    // already holds the whole disk open.
    if (bdev->bd_contains == bdev) {
      ret = 0;
      if (bdev->bd_disk->fops && bdev->bd_disk->fops->open) ret = bdev->bd_disk->fops->open(bdev, mode);
      if (ret) goto out_unlock;
    }
    // Only the first opener keeps the disk and module references.
    put_disk_and_module(disk);
  }
  bdev->bd_openers++;
  // Counts the partitions that hold this whole disk open. It rises once per partition's first
  // open, not once per partition opener.
  if (for_part) bdev->bd_part_count++;
  mutex_unlock(&bdev->bd_mutex);
  return 0;

out_clear:
  part_put(bdev->bd_part);
  bdev->bd_disk = nullptr;
  bdev->bd_part = nullptr;
  bdev->bd_queue = nullptr;
  if (bdev->bd_contains && bdev != bdev->bd_contains) __blkdev_put(bdev->bd_contains, mode, 1);
  bdev->bd_contains = nullptr;
out_unlock:
  mutex_unlock(&bdev->bd_mutex);
  put_disk_and_module(disk);
  return ret;
}

// Undoes one successful __blkdev_get and drops one reference on bdev. for_part must match the
// value used at open, or bd_part_count drifts.
void __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part) {
  struct block_device *victim = nullptr;
  mutex_lock_nested(&bdev->bd_mutex, (unsigned)for_part);
  struct gendisk *disk = bdev->bd_disk;
  if (for_part) bdev->bd_part_count--;
  if (!--bdev->bd_openers) {
    // blkdev_put gives up the exclusive claim before coming here, so no holder should be left at
    // the last close.
    WARN_ON(bdev->bd_holders);
    sync_blockdev(bdev);
  }
  // The release method runs before the module reference is dropped below, since its code lives in
  // that module.
  if (bdev->bd_contains == bdev) {
    if (disk->fops && disk->fops->release) disk->fops->release(disk, mode);
  }
  if (!bdev->bd_openers) {
    part_put(bdev->bd_part);
    bdev->bd_part = nullptr;
    bdev->bd_disk = nullptr;
    bdev->bd_queue = nullptr;
    bdev->__size = 0;
    // Remembered now because bd_contains is about to be cleared. The whole disk is closed only
    // after this mutex is released and bdev's reference is gone.
    if (bdev != bdev->bd_contains) victim = bdev->bd_contains;
    bdev->bd_contains = nullptr;
    put_disk_and_module(disk);
  }
  mutex_unlock(&bdev->bd_mutex);
  // Comes after the unlock because it may free bdev, and the mutex lies inside it.
  bdput(bdev);
  if (victim) __blkdev_put(victim, mode, 1);
}

}  // namespace

namespace emu::block {

// Takes the device out of the table without touching its references. Existing users keep their
// pointer, while the next bdget of the same number builds a new one. list_del_init leaves the
// entry self-linked, which is how bdput knows not to unlink it twice.
void bdev_unhash(dev_t dev) {
  std::lock_guard<std::mutex> guard(bdev_lock);
  struct block_device *bdev;
  list_for_each_entry(bdev, &all_bdevs, __list) {
    if (bdev->bd_dev == dev) {
      list_del_init(&bdev->__list);
      return;
    }
  }
}

// A device with no opener has no disk and reports 0, which the read and write methods treat as
// being at the end.
loff_t bdev_bytes(struct block_device *bdev) { return bdev->bd_disk ? bdev->__size : 0; }

namespace {

// A read keeps up to this many bios of 16 pages in flight, as the page
// cache's readahead keeps a window of requests outstanding.
constexpr size_t kReadWindow = 16;
constexpr size_t kChunkPages = 16;

// Shared by the bios of one window and kept on the submitter's stack, so bdev_read must not leave
// the window before done completes.
struct read_window {
  atomic_t left;
  struct completion done;
};

// Runs once per finished bio and leaves the status in the bio for bdev_read to collect. Whoever
// drops the last count completes the window, be it a bio or the submitter.
void read_window_end_io(struct bio *bio) {
  auto *w = (read_window *)bio->bi_private;
  if (atomic_dec_and_test(&w->left)) complete(&w->done);
}

struct read_chunk {
  struct page *pages[kChunkPages];
  size_t nr_pages = 0;
  struct bio *bio = nullptr;
  size_t lead = 0, take = 0;  // the caller's bytes: from lead, take of them
};

void free_chunk_pages(read_chunk &c) {
  for (size_t i = 0; i < c.nr_pages; i++) __free_page(c.pages[i]);
  c.nr_pages = 0;
}

// Reads len bytes at pos in windows of bios submitted together, then waited
// for together; each window's data is copied out in order up to its first
// failed bio. A window's later pages and bios are only allocated when they
// can be (a window of one still reads); the bytes done, or -errno.
ssize_t bdev_read(struct block_device *bdev, void *buf, size_t len, loff_t pos, rw_copy_fn copy, size_t lbs) {
  // Pages stay with their chunk from one window to the next and are freed only at the end, so a
  // long read allocates them once.
  read_chunk chunks[kReadWindow];
  ssize_t done = 0;
  int err = 0;
  for (; chunks[0].nr_pages < kChunkPages; chunks[0].nr_pages++) {
    chunks[0].pages[chunks[0].nr_pages] = alloc_page(GFP_KERNEL);
    if (!chunks[0].pages[chunks[0].nr_pages]) break;
  }
  // The first chunk gets its pages up front and may settle for fewer than 16. Having none at all
  // is the only page shortage that fails the read outright.
  if (!chunks[0].nr_pages) return -ENOMEM;

  while ((size_t)done < len && !err) {
    read_window w;
    atomic_set(&w.left, 1);  // the submitter's own, dropped once all are out
    init_completion(&w.done);
    size_t n = 0;
    size_t planned = (size_t)done;
    while (n < kReadWindow && planned < len) {
      read_chunk &c = chunks[n];
      loff_t at = pos + (loff_t)planned;
      // Rounds down to a block start. With 512-byte blocks, 100 bytes at 1000 give first 512 and
      // lead 488; span grows from 588 to 1024, and take is 100. Later chunks of a window begin on
      // a block boundary, because the one before ended on one.
      loff_t first = at - (loff_t)(at % lbs);
      size_t want = len - planned;
      size_t span = (size_t)(at - first) + want;
      span = (span + lbs - 1) / lbs * lbs;
      size_t need = (span + PAGE_SIZE - 1) / PAGE_SIZE;
      if (need > kChunkPages) need = kChunkPages;
      while (n > 0 && c.nr_pages < need) {
        c.pages[c.nr_pages] = alloc_page(GFP_KERNEL);
        if (!c.pages[c.nr_pages]) break;
        c.nr_pages++;
      }
      if (c.nr_pages * PAGE_SIZE < lbs) break;  // no room for one block: a shorter window
      if (span > c.nr_pages * PAGE_SIZE) span = c.nr_pages * PAGE_SIZE / lbs * lbs;
      c.lead = (size_t)(at - first);
      c.take = span - c.lead < want ? span - c.lead : want;
      struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)((span + PAGE_SIZE - 1) / PAGE_SIZE));
      if (!bio) {  // only the test fault of emu::fail_nth_bioset_alloc
        // With bios already planned, a failed allocation just shortens the window and the next
        // window resumes after them. With none there is no progress to make, so it is an error.
        if (n == 0) err = -ENOMEM;
        break;
      }
      bio_set_dev(bio, bdev);
      bio->bi_iter.bi_sector = (sector_t)first >> 9;
      bio->bi_opf = REQ_OP_READ | REQ_SYNC;
      for (size_t off = 0; off < span; off += PAGE_SIZE) {
        unsigned len_in = (unsigned)(span - off < PAGE_SIZE ? span - off : PAGE_SIZE);
        bio_add_page(bio, c.pages[off / PAGE_SIZE], len_in, 0);
      }
      bio->bi_private = &w;
      bio->bi_end_io = read_window_end_io;
      c.bio = bio;
      // Counted before submission because the bio may finish, and drop its count, before
      // submit_bio returns.
      atomic_inc(&w.left);
      submit_bio(bio);
      planned += c.take;
      n++;
    }
    // Drops the submitter's own count. Without it, a fast first bio could complete the window
    // while later ones were still being submitted.
    if (atomic_dec_and_test(&w.left)) complete(&w.done);
    wait_for_completion_io(&w.done);
    for (size_t i = 0; i < n; i++) {
      read_chunk &c = chunks[i];
      // The first error sticks, but the loop goes on so that each remaining bio is still put. Data
      // after the failure is discarded even if its own bio succeeded, which keeps the returned
      // bytes contiguous.
      if (!err) err = blk_status_to_errno(c.bio->bi_status);
      bio_put(c.bio);
      c.bio = nullptr;
      if (err) continue;
      size_t off = c.lead, left = c.take, pg = off / PAGE_SIZE;
      size_t in_page = off % PAGE_SIZE;
      char *dst = (char *)buf + done;
      while (left) {
        size_t m = PAGE_SIZE - in_page < left ? PAGE_SIZE - in_page : left;
        if (copy((char *)page_address(c.pages[pg]) + in_page, dst, m, true)) {
          err = -EFAULT;
          break;
        }
        dst += m;
        left -= m;
        in_page = 0;
        pg++;
      }
      // Advances only by whole chunks: a fault midway through a copy counts none of that chunk.
      if (!err) done += (ssize_t)c.take;
    }
  }
  for (read_chunk &c : chunks) free_chunk_pages(c);
  // Bytes already delivered win over the error, so the caller sees a short read first.
  return done ? done : err;
}

}  // namespace

// Serves both user and kernel callers through copy, which returns nonzero for a fault. unit, when
// nonzero, replaces the logical block size as the alignment. The range is not checked against the
// device size here; the callers in this file clip it first. Writes go one bio at a time, each
// waited for.
ssize_t bdev_rw(struct block_device *bdev, void *buf, size_t len, loff_t pos, bool write, rw_copy_fn copy,
                size_t unit) {
  if (!bdev->bd_disk) return -ENXIO;
  const size_t lbs = unit ? unit : bdev_logical_block_size(bdev);
  if (!write) return bdev_read(bdev, buf, len, pos, copy, lbs);
  const size_t chunk_pages = kChunkPages;
  struct page *pages[chunk_pages];
  size_t nr_pages = 0;
  ssize_t done = 0;
  int err = 0;

  for (; nr_pages < chunk_pages; nr_pages++) {
    pages[nr_pages] = alloc_page(GFP_KERNEL);
    if (!pages[nr_pages]) break;
  }
  if (!nr_pages) return -ENOMEM;

  while ((size_t)done < len && !err) {
    loff_t at = pos + done;
    loff_t first = at - (loff_t)(at % lbs);
    size_t want = len - (size_t)done;
    size_t span = (size_t)(at - first) + want;
    span = (span + lbs - 1) / lbs * lbs;
    if (span > nr_pages * PAGE_SIZE) span = nr_pages * PAGE_SIZE;
    size_t lead = (size_t)(at - first);
    size_t take = span - lead < want ? span - lead : want;
    // True when a block at either end is only partly covered. With 512-byte blocks, 24 bytes at
    // 1000 give lead 488 and are partial; 512 bytes at 1024 give lead 0 and a whole block, so no
    // read is needed.
    bool partial = lead != 0 || take % lbs != 0;

    // One bio of `span` bytes starting at `first`, read first when a write
    // covers only part of its blocks.
    for (int pass = (write && partial) ? 0 : 1; pass < 2 && !err; pass++) {
      bool is_write = write && pass == 1;
      if (is_write) {
        size_t off = lead, left = take, i = off / PAGE_SIZE;
        size_t in_page = off % PAGE_SIZE;
        char *src = (char *)buf + done;
        while (left) {
          size_t n = PAGE_SIZE - in_page < left ? PAGE_SIZE - in_page : left;
          if (copy((char *)page_address(pages[i]) + in_page, src, n, false)) {
            // The fault is found before this round's write bio exists, so none of this chunk
            // reaches the device.
            err = -EFAULT;
            break;
          }
          src += n;
          left -= n;
          in_page = 0;
          i++;
        }
        if (err) break;
      }
      struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)((span + PAGE_SIZE - 1) / PAGE_SIZE));
      if (!bio) {  // only the test fault of emu::fail_nth_bioset_alloc
        err = -ENOMEM;
        break;
      }
      bio_set_dev(bio, bdev);
      bio->bi_iter.bi_sector = (sector_t)first >> 9;
      bio->bi_opf = is_write ? REQ_OP_WRITE : REQ_OP_READ;
      for (size_t off = 0; off < span; off += PAGE_SIZE) {
        unsigned n = (unsigned)(span - off < PAGE_SIZE ? span - off : PAGE_SIZE);
        bio_add_page(bio, pages[off / PAGE_SIZE], n, 0);
      }
      err = submit_bio_wait(bio);
      bio_put(bio);
    }
    if (err) break;
    done += (ssize_t)take;
  }
  for (size_t i = 0; i < nr_pages; i++) __free_page(pages[i]);
  return done ? done : err;
}

}  // namespace emu::block

// Returns the device with a reference the caller must drop through bdput, or null when the number
// does not exist or memory runs out. It does not open the device.
struct block_device *bdget(dev_t dev) {
  if (!dev_exists(dev)) return nullptr;
  {
    std::lock_guard<std::mutex> guard(bdev_lock);
    struct block_device *bdev;
    list_for_each_entry(bdev, &all_bdevs, __list) {
      if (bdev->bd_dev == dev) {
        bdev->__refs++;
        return bdev;
      }
    }
  }
  // Allocated outside bdev_lock because GFP_KERNEL may sleep. That gap is why the table is
  // searched a second time before the insert.
  auto *fresh = (struct block_device *)kzalloc(sizeof(struct block_device), GFP_KERNEL);
  if (!fresh) return nullptr;
  fresh->bd_dev = dev;
  mutex_init(&fresh->bd_mutex);
  mutex_init(&fresh->bd_fsfreeze_mutex);
  fresh->__refs = 1;
  std::lock_guard<std::mutex> guard(bdev_lock);
  struct block_device *bdev;
  list_for_each_entry(bdev, &all_bdevs, __list) {
    if (bdev->bd_dev == dev) {  // another task made it meanwhile
      bdev->__refs++;
      bdev_free(fresh);
      return bdev;
    }
  }
  list_add(&fresh->__list, &all_bdevs);
  return fresh;
}

struct block_device *bdgrab(struct block_device *bdev) {
  std::lock_guard<std::mutex> guard(bdev_lock);
  bdev->__refs++;
  return bdev;
}

void bdput(struct block_device *bdev) {
  {
    std::lock_guard<std::mutex> guard(bdev_lock);
    BUG_ON(bdev->__refs <= 0);
    // The count reaches zero and the entry leaves the table under the same lock, so bdget cannot
    // find a device that is about to be freed.
    if (--bdev->__refs) return;
    BUG_ON(bdev->bd_openers);
    if (!list_empty(&bdev->__list)) list_del_init(&bdev->__list);
  }
  bdev_free(bdev);
}

// Consumes the caller's reference on failure; on success blkdev_put gives it back. An exclusive
// open checks the claim, opens, and only then records the holder, so a failed open leaves no claim
// to undo.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder) {
  struct block_device *whole = nullptr;
  WARN_ON((mode & FMODE_EXCL) && !holder);
  // Exclusive opens are claimed and finished under one lock, so two of
  // them cannot both pass the check.
  std::unique_lock<std::mutex> claiming(claim_lock, std::defer_lock);
  if (mode & FMODE_EXCL) {
    int partno;
    struct gendisk *disk = disk_lookup(bdev->bd_dev, &partno);
    if (!disk) {
      bdput(bdev);
      return -ENXIO;
    }
    // Both ways give whole a reference of its own, so the bdput calls below need not ask whether
    // it is bdev itself.
    whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
    put_disk(disk);
    if (!whole) {
      bdput(bdev);
      return -ENOMEM;
    }
    claiming.lock();
    bool ok;
    {
      std::lock_guard<std::mutex> guard(bdev_lock);
      ok = may_claim(bdev, whole, holder);
    }
    if (!ok) {
      claiming.unlock();
      bdput(whole);
      bdput(bdev);
      return -EBUSY;
    }
  }
  int res = __blkdev_get(bdev, mode, 0);
  if (whole) {
    if (!res) {
      std::lock_guard<std::mutex> guard(bdev_lock);
      whole->bd_holders++;
      // The marker is written before the real holder because whole and bdev may be the same
      // device. Then bd_holders rises by 2 and the holder overwrites the marker. In the other
      // order a whole disk would end up holding the marker.
      whole->bd_holder = &whole_claimed_marker;
      bdev->bd_holders++;
      bdev->bd_holder = holder;
    }
    claiming.unlock();
    bdput(whole);
  }
  if (res) bdput(bdev);
  return res;
}

// mode must carry the same FMODE_EXCL bit as the open, since it decides whether a claim is
// dropped.
void blkdev_put(struct block_device *bdev, fmode_t mode) {
  if (mode & FMODE_EXCL) {
    std::lock_guard<std::mutex> guard(bdev_lock);
    // Read before __blkdev_put, which clears bd_contains on the last close. For a whole disk both
    // decrements hit the same count, 2 to 1 to 0, and only the second clears the holder.
    struct block_device *whole = bdev->bd_contains;
    if (--bdev->bd_holders == 0) bdev->bd_holder = nullptr;
    if (--whole->bd_holders == 0) whole->bd_holder = nullptr;
  }
  __blkdev_put(bdev, mode, 0);
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder) {
  struct block_device *bdev = bdget(dev);
  if (!bdev) return (struct block_device *)ERR_PTR(-ENXIO);
  // No bdput is needed on failure, because blkdev_get has already dropped the reference.
  int err = blkdev_get(bdev, mode, holder);
  if (err) return (struct block_device *)ERR_PTR(err);
  return bdev;
}

// On success the caller owns a reference to a device that is not yet open. A path with no node
// gives -ENOENT, and a node whose device cannot be had gives -ENXIO.
struct block_device *lookup_bdev(const char *pathname) {
  dev_t dev = node_lookup(pathname);
  if (!dev) return (struct block_device *)ERR_PTR(-ENOENT);
  struct block_device *bdev = bdget(dev);
  if (!bdev) return (struct block_device *)ERR_PTR(-ENXIO);
  return bdev;
}

int set_blocksize(struct block_device *bdev, int size) {
  // The last test keeps powers of two only: 1024 & 1023 is 0, while 1536 & 1535 is 1024 and is
  // refused.
  if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1))) return -EINVAL;
  if (bdev->bd_disk && size < bdev_logical_block_size(bdev)) return -EINVAL;
  bdev->bd_block_size = (unsigned)size;
  return 0;
}

// No page cache: nothing is held back from the device.
int sync_blockdev(struct block_device *) { return 0; }

// With a filesystem mounted on the device, its data is synced through the super block, whose
// reference is dropped before returning.
int fsync_bdev(struct block_device *bdev) {
  struct super_block *sb = get_super(bdev);
  if (sb) {
    int res = sync_filesystem(sb);
    drop_super(sb);
    return res;
  }
  return sync_blockdev(bdev);
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector) {
  if (!bdev->bd_disk || !bdev->bd_disk->queue) return -ENXIO;
  // A bio with no pages: REQ_PREFLUSH carries the whole request, and no data is written.
  struct bio *bio = bio_alloc(gfp_mask, 0);
  if (!bio) return -ENOMEM;
  bio_set_dev(bio, bdev);
  bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
  int ret = submit_bio_wait(bio);
  // Must be read before bio_put, which may free the bio.
  if (error_sector) *error_sector = bio->bi_iter.bi_sector;
  bio_put(bio);
  return ret;
}

// The /dev node methods.
namespace {

struct block_device *file_bdev(struct file *file) { return (struct block_device *)file->private_data; }

// Returns the number of bytes not copied, so anything but 0 becomes -EFAULT in the callers.
size_t user_copy(void *kernel_buf, void *user_buf, size_t len, bool to_user) {
  return to_user ? copy_to_user(user_buf, kernel_buf, len) : copy_from_user(kernel_buf, user_buf, len);
}

int blkdev_open(struct inode *inode, struct file *filp) {
  // The open flags are folded into f_mode, which blkdev_close later hands to blkdev_put. That
  // keeps the exclusive bit the same at both ends.
  if (filp->f_flags & O_NDELAY) filp->f_mode |= FMODE_NDELAY;
  if (filp->f_flags & O_EXCL) filp->f_mode |= FMODE_EXCL;
  if ((filp->f_flags & O_ACCMODE) == 3) filp->f_mode |= FMODE_WRITE_IOCTL;
  struct block_device *bdev = bdget(inode->i_rdev);
  if (!bdev) return -ENXIO;
  // The file itself is the holder, so two O_EXCL opens of one node conflict even within one
  // process.
  int err = blkdev_get(bdev, filp->f_mode, filp);
  if (err) return err;
  filp->private_data = bdev;
  return 0;
}

int blkdev_close(struct inode *, struct file *filp) {
  blkdev_put(file_bdev(filp), filp->f_mode);
  return 0;
}

ssize_t blkdev_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos) {
  struct block_device *bdev = file_bdev(filp);
  loff_t size = bdev_bytes(bdev);
  if (*ppos < 0) return -EINVAL;
  if (*ppos >= size || !count) return 0;
  // Clips to the end of the device: at 1048000 on a device of 1048576 bytes, a count of 4096
  // becomes 576.
  if ((loff_t)count > size - *ppos) count = (size_t)(size - *ppos);
  ssize_t n = bdev_rw(bdev, buf, count, *ppos, false, user_copy);
  if (n > 0) *ppos += n;
  return n;
}

ssize_t blkdev_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos) {
  struct block_device *bdev = file_bdev(filp);
  loff_t size = bdev_bytes(bdev);
  if (*ppos < 0) return -EINVAL;
  // Tested before the end check, so an empty write at the end returns 0 and not -ENOSPC.
  if (!count) return 0;
  if (*ppos >= size) return -ENOSPC;
  if ((loff_t)count > size - *ppos) count = (size_t)(size - *ppos);
  ssize_t n = bdev_rw(bdev, (void *)buf, count, *ppos, true, user_copy);
  if (n > 0) *ppos += n;
  return n;
}

loff_t blkdev_llseek(struct file *filp, loff_t offset, int whence) {
  loff_t size = bdev_bytes(file_bdev(filp));
  // An unknown whence gives -1 and is refused below. The exact end is a valid position, where
  // reads return 0 and writes -ENOSPC.
  loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? filp->f_pos : whence == SEEK_END ? size : -1;
  if (base < 0 || base + offset < 0 || base + offset > size) return -EINVAL;
  filp->f_pos = base + offset;
  return filp->f_pos;
}

int blkdev_fsync(struct file *filp, loff_t, loff_t, int) {
  int err = blkdev_issue_flush(file_bdev(filp), GFP_KERNEL, nullptr);
  // A device that does not support flushing counts as synced, so fsync on it succeeds.
  return err == -EOPNOTSUPP ? 0 : err;
}

// Answers the size and block queries itself and passes other commands to the driver, with -ENOTTY
// when it has no ioctl method.
long blkdev_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  struct block_device *bdev = file_bdev(filp);
  void __user *argp = (void __user *)arg;
  switch (cmd) {
    case BLKGETSIZE64:
      return put_user((u64)bdev_bytes(bdev), (u64 __user *)argp);
    case BLKGETSIZE:
      return put_user((unsigned long)(bdev_bytes(bdev) >> 9), (unsigned long __user *)argp);
    case BLKSSZGET:
      return put_user((int)bdev_logical_block_size(bdev), (int __user *)argp);
    case BLKBSZGET:
      return put_user((int)bdev->bd_block_size, (int __user *)argp);
    case BLKFLSBUF:
      return fsync_bdev(bdev);
    default:
      break;
  }
  struct gendisk *disk = bdev->bd_disk;
  if (disk->fops && disk->fops->ioctl) return disk->fops->ioctl(bdev, filp->f_mode, cmd, arg);
  return -ENOTTY;
}

// The counterpart of user_copy for buffers in kernel memory; it cannot report a fault, so it
// returns 0 bytes left.
size_t kernel_copy(void *kernel_buf, void *buf, size_t len, bool to_buf) {
  if (to_buf)
    memcpy(buf, kernel_buf, len);
  else
    memcpy(kernel_buf, buf, len);
  return 0;
}

}  // namespace

// As blkdev_read/blkdev_write, with the caller's buffer in its own memory
// (kernel_read/kernel_write on a block device's file).
ssize_t emu::kernel_read_file(struct file *f, void *buf, size_t count, loff_t pos) {
  // The method table's address identifies a block device file. Only then does private_data hold a
  // block device, so this must come before file_bdev.
  if (!f || f->f_op != &blk_node_fops) return -EINVAL;
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  struct block_device *bdev = file_bdev(f);
  loff_t size = bdev_bytes(bdev);
  if (pos < 0) return -EINVAL;
  if (pos >= size || !count) return 0;
  if ((loff_t)count > size - pos) count = (size_t)(size - pos);
  // pos is passed by value and the file's own position stays where it was, unlike in blkdev_read.
  return bdev_rw(bdev, buf, count, pos, false, kernel_copy);
}

ssize_t emu::kernel_write_file(struct file *f, const void *buf, size_t count, loff_t pos) {
  if (!f || f->f_op != &blk_node_fops) return -EINVAL;
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  struct block_device *bdev = file_bdev(f);
  loff_t size = bdev_bytes(bdev);
  if (pos < 0) return -EINVAL;
  if (!count) return 0;
  if (pos >= size) return -ENOSPC;
  if ((loff_t)count > size - pos) count = (size_t)(size - pos);
  // The cast only fits the shared signature: with write set, kernel_copy reads from this buffer
  // and never stores into it.
  return bdev_rw(bdev, const_cast<void *>(buf), count, pos, true, kernel_copy);
}

long emu::fsync_file(struct file *f) {
  if (!f || f->f_op != &blk_node_fops) return -EINVAL;
  // The range is ignored by blkdev_fsync, which flushes the whole device.
  return blkdev_fsync(f, 0, LLONG_MAX, 0);
}

// Besides supplying the node's methods, its address is what the emu file functions above compare
// f_op with, so a copy of this table would be refused by them.
const struct file_operations emu::block::blk_node_fops = {
    .owner = nullptr,
    .llseek = blkdev_llseek,
    .read = blkdev_read,
    .write = blkdev_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = blkdev_ioctl,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = blkdev_open,
    .flush = nullptr,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .fallocate = nullptr,
};
