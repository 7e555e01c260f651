// struct file life (allocation, references, final release) and the VFS
// read/write/seek/sync/fallocate entry points.
#include "file_internal.h"

#include <emu/files.h>
#include <linux/module.h>
#include <linux/slab.h>

#include <new>
#include <vector>

namespace {

// Final releases are deferred while the thread is inside a system call and
// run, in the order their last references went, when the outermost call
// returns.
thread_local int syscall_depth;
// Per thread, like the depth: a file is released by the thread that dropped its last reference.
thread_local std::vector<struct file *> deferred_fputs;

// Runs the release method while the owner module is still pinned, then unpins it. The inode
// pointer is saved up front because the file is freed before the inode's reference is dropped, and
// release may still need the inode.
void final_fput(struct file *file) {
  const struct file_operations *fop = file->f_op;
  struct inode *inode = file->f_inode;
  if (fop != nullptr && fop->release != nullptr)
    fop->release(inode, file);
  module_put(fop != nullptr ? fop->owner : nullptr);
  file->~file();
  kfree(file);
  if (inode != nullptr)
    iput(inode);
}

// The kernel's rw_verify_area, for files with signed offsets: a count
// that is negative as ssize_t, a negative position, or an end past the
// largest offset is -EINVAL (checked before the count is cut to
// MAX_RW_COUNT, and without signed overflow).
int rw_verify_area(loff_t pos, size_t count) {
  loff_t end;
  if ((ssize_t)count < 0 || pos < 0)
    return -EINVAL;
  // The sum is tested without being stored for use: pos = LLONG_MAX - 10 with count = 20 overflows
  // and is refused, while count = 10 ends exactly at the limit and passes.
  if (__builtin_add_overflow(pos, (loff_t)count, &end))
    return -EINVAL;
  return 0;
}

} // namespace

namespace emu::detail {

struct file *file_alloc(struct inode *inode, int flags, const struct file_operations *fops) {
  void *mem = kzalloc(sizeof(struct file), GFP_KERNEL);
  if (mem == nullptr)
    return nullptr;
  auto *f = new (mem) file{};
  mutex_init(&f->f_pos_lock);
  atomic_long_set(&f->f_count, 1);
  // Flags that matter just at the moment of opening are not kept in the file.
  f->f_flags = (unsigned)flags & ~(unsigned)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  if (flags & O_PATH)
    f->f_mode = FMODE_PATH;
  else
    f->f_mode = OPEN_FMODE(flags) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  f->f_op = fops;
  f->f_inode = inode;
  // The file takes its own reference, so a caller such as open_node may drop its one right after
  // the open.
  if (inode != nullptr)
    ihold(inode);
  return f;
}

void file_discard(struct file *file) {
  struct inode *inode = file->f_inode;
  module_put(file->f_op != nullptr ? file->f_op->owner : nullptr);
  file->~file();
  kfree(file);
  if (inode != nullptr)
    iput(inode);
}

// An O_PATH file skips the open method and gets neither FMODE_CAN flag. On failure the caller must
// not touch f again, as it is already freed.
int file_do_open(struct file *f) {
  if (f->f_mode & FMODE_PATH)
    return 0;
  if (f->f_op != nullptr && f->f_op->open != nullptr) {
    int ret = f->f_op->open(f->f_inode, f);
    if (ret != 0) {
      file_discard(f);
      return ret;
    }
  }
  // The open method may have replaced f_op.
  if (f->f_op != nullptr && (f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter))
    f->f_mode |= FMODE_CAN_READ;
  if (f->f_op != nullptr && (f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
    f->f_mode |= FMODE_CAN_WRITE;
  return 0;
}

void syscall_enter() { syscall_depth++; }

void syscall_exit() {
  // Nested calls just count down: going from 2 to 1 leaves the files queued for the outermost
  // exit.
  if (--syscall_depth > 0)
    return;
  // Releases run at depth 0, so whatever they drop is released at once.
  std::vector<struct file *> batch;
  // The queue is emptied into a local before any release runs. A release method may itself enter
  // and leave a system call, which would otherwise change the vector being walked.
  batch.swap(deferred_fputs);
  for (struct file *f : batch)
    final_fput(f);
}

} // namespace emu::detail

namespace emu {

// Pins the module of fops and builds a file without calling its open method, so the FMODE_CAN
// flags are set here from fops. A caller that wants the method run follows with file_do_open, as
// blkdev_open does. fops may be null.
struct file *alloc_file(struct inode *inode, int flags, const struct file_operations *fops) {
  if (!try_module_get(fops != nullptr ? fops->owner : nullptr))
    return (struct file *)ERR_PTR(-ENXIO);
  struct file *f = detail::file_alloc(inode, flags, fops);
  if (f == nullptr) {
    module_put(fops != nullptr ? fops->owner : nullptr);
    return (struct file *)ERR_PTR(-ENOMEM);
  }
  if ((f->f_mode & FMODE_READ) && fops != nullptr && (fops->read || fops->read_iter))
    f->f_mode |= FMODE_CAN_READ;
  if ((f->f_mode & FMODE_WRITE) && fops != nullptr && (fops->write || fops->write_iter))
    f->f_mode |= FMODE_CAN_WRITE;
  return f;
}

} // namespace emu

void iput(struct inode *inode) {
  if (inode == nullptr)
    return;
  // An inode without emu_destroy is left alone at zero; its memory belongs to whoever made it.
  if (atomic_dec_and_test(&inode->i_count) && inode->emu_destroy != nullptr)
    inode->emu_destroy(inode);
}

// Drops one reference. Inside a system call the last one queues the file instead of releasing it,
// so effects of the release method, such as unuse_mount for a mounted file, come when the
// outermost call ends.
void fput(struct file *file) {
  long left = atomic64_dec_return(&file->f_count);
  if (left > 0)
    return;
  BUG_ON(left < 0);
  if (syscall_depth > 0)
    deferred_fputs.push_back(file);
  else
    final_fput(file);
}

// flush runs at each close, release once at the last reference. An error from flush is returned,
// but the reference is dropped all the same, so the caller must not close again.
int filp_close(struct file *filp, fl_owner_t id) {
  int ret = 0;
  if (filp->f_op != nullptr && filp->f_op->flush != nullptr)
    ret = filp->f_op->flush(filp, id);
  fput(filp);
  return ret;
}

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  if (!(file->f_mode & FMODE_READ))
    return -EBADF;
  // FMODE_CAN_READ is set only when f_op has read or read_iter, which is why the calls below need
  // no null checks.
  if (!(file->f_mode & FMODE_CAN_READ))
    return -EINVAL;
  int ret = rw_verify_area(*pos, count);
  if (ret)
    return ret;
  // A larger request becomes a short read rather than an error.
  if (count > (size_t)MAX_RW_COUNT)
    count = MAX_RW_COUNT;
  if (file->f_op->read != nullptr)
    return file->f_op->read(file, buf, count, pos);
  // No plain read method: the buffer is wrapped as a one-segment iterator. The method moves the
  // position in the kiocb, and it is copied back to *pos whatever the result.
  struct iovec iov = {buf, count};
  struct kiocb kiocb;
  struct iov_iter iter;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *pos;
  iov_iter_init(&iter, READ, &iov, 1, count);
  ssize_t n = file->f_op->read_iter(&kiocb, &iter);
  *pos = kiocb.ki_pos;
  return n;
}

// Mirrors vfs_read: access mode, method, range, cut, then write if present and write_iter if not.
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
  if (!(file->f_mode & FMODE_WRITE))
    return -EBADF;
  if (!(file->f_mode & FMODE_CAN_WRITE))
    return -EINVAL;
  int ret = rw_verify_area(*pos, count);
  if (ret)
    return ret;
  if (count > (size_t)MAX_RW_COUNT)
    count = MAX_RW_COUNT;
  if (file->f_op->write != nullptr)
    return file->f_op->write(file, buf, count, pos);
  // iovec has one pointer type for both directions, so const is cast away; the WRITE iterator
  // marks the buffer as a source.
  struct iovec iov = {const_cast<char *>(buf), count};
  struct kiocb kiocb;
  struct iov_iter iter;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *pos;
  iov_iter_init(&iter, WRITE, &iov, 1, count);
  ssize_t n = file->f_op->write_iter(&kiocb, &iter);
  *pos = kiocb.ki_pos;
  return n;
}

loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }

loff_t vfs_llseek(struct file *file, loff_t offset, int whence) {
  if ((file->f_mode & FMODE_LSEEK) && file->f_op != nullptr && file->f_op->llseek != nullptr)
    return file->f_op->llseek(file, offset, whence);
  return no_llseek(file, offset, whence);
}

int vfs_fsync(struct file *file, int datasync) {
  if (file->f_op == nullptr || file->f_op->fsync == nullptr)
    return -EINVAL;
  return file->f_op->fsync(file, 0, LLONG_MAX, datasync);
}

// Mode and range are judged before the file, so a bad mode on a read-only file reports the mode
// error, not -EBADF.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  constexpr int supported = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
                            FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE | FALLOC_FL_UNSHARE_RANGE;
  if (offset < 0 || len <= 0)
    return -EINVAL;
  if (mode & ~supported)
    return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    return -EOPNOTSUPP;
  // Punching a hole must come with KEEP_SIZE.
  if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
    return -EOPNOTSUPP;
  // Collapse and insert must stand alone: COLLAPSE_RANGE | KEEP_SIZE is -EINVAL.
  if ((mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE)) && mode != FALLOC_FL_COLLAPSE_RANGE &&
      mode != FALLOC_FL_INSERT_RANGE)
    return -EINVAL;
  if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
    return -EINVAL;
  if (!(file->f_mode & FMODE_WRITE))
    return -EBADF;
  umode_t imode = file->f_inode != nullptr ? file->f_inode->i_mode : 0;
  if (S_ISFIFO(imode))
    return -ESPIPE;
  if (S_ISDIR(imode))
    return -EISDIR;
  // A file without an inode has mode 0 and ends here, as character devices do.
  if (!S_ISREG(imode) && !S_ISBLK(imode))
    return -ENODEV;
  loff_t end;
  // offset = LLONG_MAX with len = 1 has no valid end and gives -EFBIG.
  if (__builtin_add_overflow(offset, len, &end))
    return -EFBIG;
  if (file->f_op == nullptr || file->f_op->fallocate == nullptr)
    return -EOPNOTSUPP;
  return (int)file->f_op->fallocate(file, mode, offset, len);
}
