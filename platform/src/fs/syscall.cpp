// System calls of user-side code, on the calling task's descriptor table.
// Each call is bracketed by syscall_enter/syscall_exit so that final
// releases dropped inside it run as it returns.
#include "file_internal.h"

#include <emu/syscalls.h>
#include <linux/fdtable.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

#include <poll.h>
#include <sys/mman.h>

namespace {

constexpr int kPathMax = 4096;
// Restart codes that never reach user space.
constexpr long kERESTARTNOHAND = 514, kERESTART_RESTARTBLOCK = 516;

class syscall_scope {
public:
  syscall_scope() { emu::detail::syscall_enter(); }
  ~syscall_scope() { emu::detail::syscall_exit(); }
  syscall_scope(const syscall_scope &) = delete;
  syscall_scope &operator=(const syscall_scope &) = delete;
};

// An interrupted call returns -EINTR to user space.
long to_user(long ret) {
  if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -kERESTARTNOHAND ||
      ret == -kERESTART_RESTARTBLOCK)
    return -EINTR;
  return ret;
}

// f_pos_lock held for the length of a read, write or seek.
class pos_lock {
public:
  explicit pos_lock(struct file *f) : f_(f) { mutex_lock(&f_->f_pos_lock); }
  ~pos_lock() { mutex_unlock(&f_->f_pos_lock); }
  pos_lock(const pos_lock &) = delete;
  pos_lock &operator=(const pos_lock &) = delete;

private:
  struct file *f_;
};

// A file reference for the length of a call.
class fd_ref {
public:
  explicit fd_ref(unsigned int fd) : file_(fget(fd)) {}
  ~fd_ref() {
    if (file_ != nullptr)
      fput(file_);
  }
  fd_ref(const fd_ref &) = delete;
  fd_ref &operator=(const fd_ref &) = delete;
  struct file *get() const { return file_; }

private:
  struct file *file_;
};

ssize_t pread_common(unsigned int fd, char *buf, size_t count, loff_t pos, bool write) {
  if (pos < 0)
    return -EINVAL;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  if (!(f.get()->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD)))
    return -ESPIPE;
  return write ? vfs_write(f.get(), buf, count, &pos) : vfs_read(f.get(), buf, count, &pos);
}

ssize_t rw_common(unsigned int fd, char *buf, size_t count, bool write) {
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  pos_lock g(f.get());
  loff_t pos = f.get()->f_pos;
  ssize_t ret = write ? vfs_write(f.get(), buf, count, &pos) : vfs_read(f.get(), buf, count, &pos);
  if (ret >= 0)
    f.get()->f_pos = pos;
  return ret;
}

} // namespace

long sys_open(const char *path, int flags, umode_t mode) {
  syscall_scope scope;
  char name[kPathMax];
  long len = strncpy_from_user(name, path, kPathMax);
  if (len < 0)
    return len;
  if (len == kPathMax)
    return -ENAMETOOLONG;
  if (len == 0)
    return -ENOENT;
  int fd = get_unused_fd_flags((unsigned)flags);
  if (fd < 0)
    return fd;
  struct file *f = filp_open(name, flags, mode);
  if (IS_ERR(f)) {
    put_unused_fd((unsigned)fd);
    return to_user(PTR_ERR(f));
  }
  fd_install((unsigned)fd, f);
  return fd;
}

long sys_close(unsigned int fd) {
  syscall_scope scope;
  return to_user(__close_fd(current->files, fd));
}

ssize_t sys_read(unsigned int fd, char *buf, size_t count) {
  syscall_scope scope;
  return to_user(rw_common(fd, buf, count, false));
}

ssize_t sys_write(unsigned int fd, const char *buf, size_t count) {
  syscall_scope scope;
  return to_user(rw_common(fd, const_cast<char *>(buf), count, true));
}

ssize_t sys_pread(unsigned int fd, char *buf, size_t count, loff_t pos) {
  syscall_scope scope;
  return to_user(pread_common(fd, buf, count, pos, false));
}

ssize_t sys_pwrite(unsigned int fd, const char *buf, size_t count, loff_t pos) {
  syscall_scope scope;
  return to_user(pread_common(fd, const_cast<char *>(buf), count, pos, true));
}

loff_t sys_lseek(unsigned int fd, loff_t offset, unsigned int whence) {
  syscall_scope scope;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  if (whence > SEEK_HOLE)
    return -EINVAL;
  pos_lock g(f.get());
  return to_user(vfs_llseek(f.get(), offset, (int)whence));
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  syscall_scope scope;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  return emu::ioctl_file(f.get(), cmd, arg);
}

namespace emu {

struct file *open_file(const char *path, int flags, umode_t mode, long *err) {
  syscall_scope scope;
  struct file *f = filp_open(path, flags, mode);
  if (IS_ERR(f)) {
    *err = to_user(PTR_ERR(f));
    return nullptr;
  }
  *err = 0;
  return f;
}

long ioctl_file(struct file *f, unsigned int cmd, unsigned long arg) {
  syscall_scope scope;
  if (f == nullptr)
    return -EBADF;
  if (f->f_op == nullptr || f->f_op->unlocked_ioctl == nullptr)
    return -ENOTTY;
  long ret = f->f_op->unlocked_ioctl(f, cmd, arg);
  if (ret == -ENOIOCTLCMD)
    ret = -ENOTTY;
  return to_user(ret);
}

struct file *hold_file(struct file *f) { return get_file(f); }

void put_file(struct file *f) {
  syscall_scope scope;
  fput(f);
}

} // namespace emu

long sys_poll(unsigned int fd, short events) {
  syscall_scope scope;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return POLLNVAL;
  poll_table pt = {nullptr, (__poll_t)(unsigned short)events | EPOLLERR | EPOLLHUP};
  __poll_t mask = vfs_poll(f.get(), &pt);
  return (long)(mask & ((__poll_t)(unsigned short)events | EPOLLERR | EPOLLHUP | EPOLLNVAL));
}

long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
              unsigned int fd, unsigned long off) {
  syscall_scope scope;
  if (len == 0 || (off & 4095) != 0)
    return -EINVAL;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  struct file *file = f.get();
  bool shared = (flags & MAP_TYPE) == MAP_SHARED;
  if (!(file->f_mode & FMODE_READ))
    return -EACCES;
  if (shared && (prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
    return -EACCES;
  if (file->f_op == nullptr || file->f_op->mmap == nullptr)
    return -ENODEV;
  struct vm_area_struct vma = {};
  vma.vm_start = addr & ~4095UL;
  vma.vm_end = vma.vm_start + ((len + 4095) & ~4095UL);
  vma.vm_flags = ((prot & PROT_READ) ? VM_READ : 0) | ((prot & PROT_WRITE) ? VM_WRITE : 0) |
                 ((prot & PROT_EXEC) ? VM_EXEC : 0) | (shared ? VM_SHARED : 0);
  vma.vm_pgoff = off >> 12;
  vma.vm_file = file;
  return to_user(file->f_op->mmap(file, &vma));
}

long sys_fallocate(unsigned int fd, int mode, loff_t offset, loff_t len) {
  syscall_scope scope;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  return to_user(vfs_fallocate(f.get(), mode, offset, len));
}

long sys_fsync(unsigned int fd) {
  syscall_scope scope;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  return to_user(vfs_fsync(f.get(), 0));
}

long sys_fdatasync(unsigned int fd) {
  syscall_scope scope;
  fd_ref f(fd);
  if (f.get() == nullptr)
    return -EBADF;
  return to_user(vfs_fsync(f.get(), 1));
}
