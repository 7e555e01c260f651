// Super blocks of mounted block devices: the table get_super searches,
// the write gate and its freezing, freeze_bdev/thaw_bdev nesting, and the
// minimal file system of emu/mount.h (the device is its one file).
//
// Locks, in order: bdev->bd_fsfreeze_mutex -> sb->s_umount -> the gate's
// host mutex; sb_table_lock is a leaf for the list and s_count.
#include <emu/files.h>
#include <emu/mount.h>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "../block/block_internal.h"

// The write gate behind sb->s_writers.__state. Its lock also guards s_writers.frozen and the
// change of SB_ACTIVE in umount, so a state test and the count that depends on it happen as one
// step.
struct sb_writers_state {
  std::mutex lock;
  std::condition_variable changed;
  int writers = 0;  // inside sb_start_write .. sb_end_write
  int users = 0;    // fs_write/fs_read calls and open files: umount waits for none
  std::function<void(struct super_block *)> freeze_hook;
  std::string mount_point;
  struct inode *inode = nullptr;  // of the mount point's file
};

namespace {

std::mutex sb_table_lock;
LIST_HEAD(super_blocks);
// Its address is what identifies the holder; the value is not used.
char emu_fs_type;  // the exclusive holder of mounted devices

// mnt_open keeps this lock until it has counted itself as a user. umount must take it to erase the
// entry before it drops the super block, so a super block found in the map is still allocated.
std::mutex mount_points_lock;
std::map<std::string, struct super_block *> mount_points;

sb_writers_state *gate(struct super_block *sb) { return sb->s_writers.__state; }

// The state was built by placement new in kmalloc memory, so its destructor is called by hand
// before the memory goes back.
void free_super(struct super_block *sb) {
  gate(sb)->~sb_writers_state();
  kfree(gate(sb));
  kfree(sb);
}

// Drops a passive reference; the last one frees an unmounted super block.
void put_super(struct super_block *sb) {
  // The count is decided under the lock and the memory freed outside it. umount unlinks the super
  // block before dropping the mount's own reference, so find_super cannot raise a count that has
  // reached zero.
  bool last;
  {
    std::lock_guard<std::mutex> guard(sb_table_lock);
    last = --sb->s_count == 0;
  }
  if (last) free_super(sb);
}

// The super block of bdev with a passive reference, or null.
struct super_block *find_super(struct block_device *bdev) {
  std::lock_guard<std::mutex> guard(sb_table_lock);
  struct super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb->s_bdev == bdev) {
      sb->s_count++;
      return sb;
    }
  }
  return nullptr;
}

// Returns the number of bytes not copied, as copy_to_user does; a plain memcpy leaves none.
size_t kernel_copy(void *kernel_buf, void *other, size_t len, bool to_other) {
  if (to_other)
    memcpy(other, kernel_buf, len);
  else
    memcpy(kernel_buf, other, len);
  return 0;
}

size_t user_copy(void *kernel_buf, void *user_buf, size_t len, bool to_user) {
  return to_user ? copy_to_user(user_buf, kernel_buf, len) : copy_from_user(kernel_buf, user_buf, len);
}

// Counts a user so that umount is refused until unuse_mount. False means umount has already
// cleared SB_ACTIVE, and the caller must then not use the device.
bool use_mount(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  std::lock_guard<std::mutex> guard(s->lock);
  if (!(sb->s_flags & SB_ACTIVE)) return false;
  s->users++;
  return true;
}

void unuse_mount(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  std::lock_guard<std::mutex> guard(s->lock);
  s->users--;
}

// Bytes of the file system's one file: the device.
ssize_t gated_write(struct super_block *sb, loff_t pos, void *buf, size_t len,
                    emu::block::rw_copy_fn copy) {
  if (pos < 0) return -EINVAL;
  loff_t size = emu::block::bdev_bytes(sb->s_bdev);
  // At or past the end a write fails with -ENOSPC, unless it is empty. A write that crosses the
  // end is cut: on a 4096-byte device, 200 bytes at 4000 become 96.
  if (pos >= size) return len ? -ENOSPC : 0;
  if ((loff_t)len > size - pos) len = (size_t)(size - pos);
  // Blocks while the super block is frozen. The writer count stays raised for the whole transfer,
  // so a freeze cannot go on to its flush with this write half done.
  sb_start_write(sb);
  ssize_t n = emu::block::bdev_rw(sb->s_bdev, buf, len, pos, true, copy, sb->s_blocksize);
  sb_end_write(sb);
  return n;
}

// Reads do not pass the gate, so they go on while the super block is frozen. At or past the end
// the result is 0, the usual end of file.
ssize_t plain_read(struct super_block *sb, loff_t pos, void *buf, size_t len, emu::block::rw_copy_fn copy) {
  if (pos < 0) return -EINVAL;
  loff_t size = emu::block::bdev_bytes(sb->s_bdev);
  if (pos >= size) return 0;
  if ((loff_t)len > size - pos) len = (size_t)(size - pos);
  return emu::block::bdev_rw(sb->s_bdev, buf, len, pos, false, copy, sb->s_blocksize);
}

// The mount point's file.
struct super_block *file_sb(struct file *file) { return (struct super_block *)file->private_data; }

ssize_t mnt_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
  ssize_t n = plain_read(file_sb(file), *ppos, buf, count, user_copy);
  // The position moves by what was transferred, not by what was asked, and stays put on an error.
  if (n > 0) *ppos += n;
  return n;
}

ssize_t mnt_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos) {
  ssize_t n = gated_write(file_sb(file), *ppos, (void *)buf, count, user_copy);
  if (n > 0) *ppos += n;
  return n;
}

int mnt_fsync(struct file *file, loff_t, loff_t, int) { return emu::fs_sync(file_sb(file)); }

// Gives back the user counted in mnt_open. The file must not touch the super block after this,
// since umount may then go ahead.
int mnt_release(struct inode *, struct file *file) {
  unuse_mount(file_sb(file));
  return 0;
}

// With no llseek method vfs_llseek answers -ESPIPE, and with no fallocate vfs_fallocate ends in
// -EOPNOTSUPP. The null owner means opening pins no module; the user count protects the mount
// instead.
const struct file_operations mnt_file_fops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = mnt_read,
    .write = mnt_write,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = mnt_release,
    .fsync = mnt_fsync,
    .fallocate = nullptr,
};

// Opens the file of the longest mount point that is a prefix of path. The rest of the path is not
// looked at. The user counted here lasts until mnt_release, or is given back at once when no file
// can be allocated.
struct file *mnt_open(const char *path, int flags, umode_t) {
  struct super_block *sb = nullptr;
  {
    std::lock_guard<std::mutex> guard(mount_points_lock);
    size_t best = 0;
    for (auto &e : mount_points) {
      if (e.first.size() >= best && strncmp(path, e.first.c_str(), e.first.size()) == 0) {
        sb = e.second;
        best = e.first.size();
      }
    }
    if (!sb || !use_mount(sb)) return (struct file *)ERR_PTR(-ENOENT);
  }
  struct file *file = emu::alloc_file(gate(sb)->inode, flags, &mnt_file_fops);
  if (IS_ERR(file)) {
    unuse_mount(sb);
    return file;
  }
  // No passive reference is taken for this pointer; the user count keeps the super block mounted
  // while the file is open.
  file->private_data = sb;
  return file;
}

void destroy_mnt_inode(struct inode *inode) { delete inode; }

}  // namespace

// Returns the super block with s_umount held for reading and a passive reference, both given back
// by drop_super. Null when the device is not mounted.
struct super_block *get_super(struct block_device *bdev) {
  if (!bdev) return nullptr;
  struct super_block *sb = find_super(bdev);
  if (!sb) return nullptr;
  down_read(&sb->s_umount);
  // umount may have run while this thread waited for s_umount, so SB_BORN is tested only once the
  // semaphore is held. The passive reference kept the memory valid meanwhile.
  if (sb->s_flags & SB_BORN) return sb;
  up_read(&sb->s_umount);
  put_super(sb);
  return nullptr;
}

void drop_super(struct super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

// Waits until the gate is open, then counts a writer under the same lock hold. A freeze therefore
// either sees this writer and waits for it, or closes the gate first and makes it wait. Each call
// needs a matching sb_end_write.
void sb_start_write(struct super_block *sb) {
  might_sleep();
  sb_writers_state *s = gate(sb);
  std::unique_lock<std::mutex> guard(s->lock);
  s->changed.wait(guard, [sb] { return sb->s_writers.frozen < SB_FREEZE_WRITE; });
  s->writers++;
}

bool sb_start_write_trylock(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  std::lock_guard<std::mutex> guard(s->lock);
  if (sb->s_writers.frozen >= SB_FREEZE_WRITE) return false;
  s->writers++;
  return true;
}

void sb_end_write(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  std::lock_guard<std::mutex> guard(s->lock);
  BUG_ON(s->writers <= 0);
  // The last writer out wakes a freeze_super that waits for zero.
  if (--s->writers == 0) s->changed.notify_all();
}

int sync_filesystem(struct super_block *sb) {
  if (sb_rdonly(sb)) return 0;
  int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
  // A device that has no flush counts as synced.
  return err == -EOPNOTSUPP ? 0 : err;
}

// Closes the gate, waits for writers to leave, flushes, marks the freeze complete and runs the
// hook, all with s_umount held for writing. An already frozen super block gives -EBUSY; nesting is
// counted in freeze_bdev, not here.
int freeze_super(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  down_write(&sb->s_umount);
  int frozen;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    frozen = sb->s_writers.frozen;
  }
  if (frozen != SB_UNFROZEN) {
    up_write(&sb->s_umount);
    return -EBUSY;
  }
  // umount cleared SB_BORN before this thread got s_umount: there is nothing left to freeze, and
  // that is a success.
  if (!(sb->s_flags & SB_BORN)) {
    up_write(&sb->s_umount);
    return 0;
  }
  if (sb_rdonly(sb)) {
    // A read-only super block has nothing to flush, so it goes straight to the final state.
    std::lock_guard<std::mutex> guard(s->lock);
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  } else {
    {
      // New writers wait from here on; those inside finish first.
      std::unique_lock<std::mutex> guard(s->lock);
      sb->s_writers.frozen = SB_FREEZE_WRITE;
      // The wait lets go of the gate's lock, so writers inside can reach sb_end_write; new ones
      // are stopped by the state set just before.
      s->changed.wait(guard, [s] { return s->writers == 0; });
      sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    }
    // This file system's own freeze step is the flush: a failed flush
    // fails the freeze, as a journal flush that fails does.
    int err = sync_filesystem(sb);
    {
      std::lock_guard<std::mutex> guard(s->lock);
      sb->s_writers.frozen = err ? SB_UNFROZEN : SB_FREEZE_COMPLETE;
      // Writers that queued up during the failed freeze are waiting on this condition and would
      // sleep on without the wake-up.
      if (err) s->changed.notify_all();
    }
    if (err) {
      up_write(&sb->s_umount);
      return err;
    }
  }
  std::function<void(struct super_block *)> hook;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    // The hook is copied out so that it runs without the gate's lock and may call fs_frozen or
    // fs_writers. s_umount is still held for writing, so a hook that calls fs_sync or thaw_super
    // would wait for itself.
    hook = s->freeze_hook;
  }
  if (hook) hook(sb);
  up_write(&sb->s_umount);
  return 0;
}

// Opens the gate and wakes the waiting writers. Anything but a completed freeze gives -EINVAL.
int thaw_super(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  down_write(&sb->s_umount);
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
      err = -EINVAL;
    } else {
      sb->s_writers.frozen = SB_UNFROZEN;
      s->changed.notify_all();
    }
  }
  up_write(&sb->s_umount);
  return err;
}

// Counts nested freezes of a device; just the first one freezes the super block. Returns the super
// block, null when nothing is mounted, or an error pointer, in which case the count is back where
// it was.
struct super_block *freeze_bdev(struct block_device *bdev) {
  int error = 0;
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (++bdev->bd_fsfreeze_count > 1) {
    // Already frozen: the super block, without a new freeze.
    struct super_block *sb = get_super(bdev);
    // The pointer is returned without a reference. It stays usable because umount refuses a frozen
    // super block.
    if (sb) drop_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  struct super_block *sb = find_super(bdev);
  if (sb) {
    error = freeze_super(sb);
    put_super(sb);
    if (error) {
      bdev->bd_fsfreeze_count--;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return (struct super_block *)ERR_PTR(error);
    }
  }
  // Reached without a super block too: the count then stays at 1, and mount refuses the device
  // until it is thawed.
  sync_blockdev(bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

// Undoes one freeze_bdev. With a count of 2 it drops to 1, returns 0 and leaves the gate closed;
// from 1 to 0 it thaws sb, if there is one. A count of zero gives -EINVAL.
int thaw_bdev(struct block_device *bdev, struct super_block *sb) {
  int error = -EINVAL;
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (!bdev->bd_fsfreeze_count) goto out;
  error = 0;
  if (--bdev->bd_fsfreeze_count > 0) goto out;
  if (!sb) goto out;
  error = thaw_super(sb);
  // The super block is still as it was, so the count is restored to match.
  if (error) bdev->bd_fsfreeze_count++;
out:
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return error;
}

namespace emu {

struct super_block *mount(dev_t dev, unsigned blocksize, const char *mount_point) {
  // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1536 & 1535 is
  // 1024 and is refused.
  if (blocksize < 512 || blocksize > 4096 || (blocksize & (blocksize - 1))) return (struct super_block *)ERR_PTR(-EINVAL);
  struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, &emu_fs_type);
  if (IS_ERR(bdev)) return (struct super_block *)bdev;
  // err is set ahead of each group of checks, so each goto carries the right code. The labels at
  // the end undo the steps in reverse order.
  int err = -EBUSY;
  struct super_block *sb = nullptr;
  void *state = nullptr;

  mutex_lock(&bdev->bd_fsfreeze_mutex);
  // Checked under the freeze mutex, which is held until the super block is listed, so freeze_bdev
  // sees the device either unmounted or fully mounted.
  if (bdev->bd_fsfreeze_count > 0 || bdev->bd_super) goto out_unlock;
  err = -ENOMEM;
  sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
  if (!sb) goto out_unlock;
  state = kmalloc(sizeof(sb_writers_state), GFP_KERNEL);
  if (!state) goto out_sb;
  sb->s_writers.__state = new (state) sb_writers_state;
  err = set_blocksize(bdev, (int)blocksize);
  if (err) goto out_state;
  init_rwsem(&sb->s_umount);
  INIT_LIST_HEAD(&sb->s_list);
  sb->s_dev = dev;
  sb->s_bdev = bdev;
  sb->s_blocksize = blocksize;
  // The shift that matches the block size: 4096 gives 12.
  sb->s_blocksize_bits = (unsigned char)__builtin_ctz(blocksize);
  sb->s_maxbytes = emu::block::bdev_bytes(bdev);
  sb->s_magic = 0x5a4c5646;  // "ZLVF"
  // The mount's own passive reference, dropped at the end of umount.
  sb->s_count = 1;
  atomic_set(&sb->s_active, 1);
  bdevname(bdev, sb->s_id);
  // SB_BORN lets get_super return the super block and SB_ACTIVE lets use_mount count users. Both
  // are set before the super block can be found through a path or the list.
  sb->s_flags = SB_BORN | SB_ACTIVE;
  if (mount_point && *mount_point) {
    auto *inode = new ::inode();
    inode->i_mode = S_IFREG | 0644;
    // Set once here; reads and writes go by bdev_bytes at each call instead.
    inode->i_size = sb->s_maxbytes;
    atomic_set(&inode->i_count, 1);
    inode->emu_destroy = destroy_mnt_inode;
    gate(sb)->inode = inode;
    gate(sb)->mount_point = mount_point;
    {
      std::lock_guard<std::mutex> guard(mount_points_lock);
      mount_points[mount_point] = sb;
    }
    // Comes after the map entry, so an open that arrives through the prefix finds its super block.
    emu::add_open_prefix(mount_point, mnt_open);
  }
  bdev->bd_super = sb;
  {
    std::lock_guard<std::mutex> guard(sb_table_lock);
    list_add_tail(&sb->s_list, &super_blocks);
  }
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;

out_state:
  gate(sb)->~sb_writers_state();
  kfree(state);
out_sb:
  kfree(sb);
out_unlock:
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  // The freeze mutex lives in the device, so it is unlocked before the device is put.
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  return (struct super_block *)ERR_PTR(err);
}

// Does not wait: a frozen gate or a remaining user gives -EBUSY and leaves the mount as it was.
int umount(struct super_block *sb) {
  sb_writers_state *s = gate(sb);
  struct block_device *bdev = sb->s_bdev;
  down_write(&sb->s_umount);
  bool busy;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    busy = sb->s_writers.frozen != SB_UNFROZEN || s->users > 0;
    // Cleared in the same lock hold that saw no users, so use_mount cannot slip in between the
    // test and the shutdown.
    if (!busy) sb->s_flags &= ~(SB_BORN | SB_ACTIVE);
  }
  if (busy) {
    up_write(&sb->s_umount);
    return -EBUSY;
  }
  sync_filesystem(sb);
  if (!s->mount_point.empty()) {
    emu::remove_open_prefix(s->mount_point.c_str());
    std::lock_guard<std::mutex> guard(mount_points_lock);
    mount_points.erase(s->mount_point);
  }
  {
    std::lock_guard<std::mutex> guard(sb_table_lock);
    list_del_init(&sb->s_list);
  }
  bdev->bd_super = nullptr;
  sb->s_bdev = nullptr;
  struct inode *inode = s->inode;
  s->inode = nullptr;
  // s_umount is part of the super block, so it is released before put_super, which may free it.
  up_write(&sb->s_umount);
  // Drops the mount's reference. A file whose release method has run but whose final_fput has not
  // finished may still hold another, and the inode then goes with that one.
  if (inode) iput(inode);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
  put_super(sb);
  return 0;
}

// Writes from kernel memory through the same gate as the mounted file. It is counted as a user
// even while it waits on a frozen gate, so umount cannot remove the super block under it.
ssize_t fs_write(struct super_block *sb, loff_t pos, const void *buf, size_t len) {
  if (!use_mount(sb)) return -ENODEV;
  ssize_t n = gated_write(sb, pos, (void *)buf, len, kernel_copy);
  unuse_mount(sb);
  return n;
}

ssize_t fs_read(struct super_block *sb, loff_t pos, void *buf, size_t len) {
  if (!use_mount(sb)) return -ENODEV;
  ssize_t n = plain_read(sb, pos, buf, len, kernel_copy);
  unuse_mount(sb);
  return n;
}

int fs_sync(struct super_block *sb) {
  // Shared with other syncs, but it keeps umount and a freeze out while the device is being
  // flushed.
  down_read(&sb->s_umount);
  int err = sync_filesystem(sb);
  up_read(&sb->s_umount);
  return err;
}

int fs_freeze(struct super_block *sb) { return freeze_super(sb); }
int fs_thaw(struct super_block *sb) { return thaw_super(sb); }

int fs_frozen(struct super_block *sb) {
  std::lock_guard<std::mutex> guard(gate(sb)->lock);
  return sb->s_writers.frozen;
}

int fs_writers(struct super_block *sb) {
  std::lock_guard<std::mutex> guard(gate(sb)->lock);
  return gate(sb)->writers;
}

// Replaces the previous hook; an empty function removes it. A freeze that has already copied the
// old hook still runs that one.
void set_freeze_hook(struct super_block *sb, std::function<void(struct super_block *)> hook) {
  std::lock_guard<std::mutex> guard(gate(sb)->lock);
  gate(sb)->freeze_hook = std::move(hook);
}

}  // namespace emu
