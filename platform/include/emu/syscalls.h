// System calls for user-side code. Each runs in the calling task (current)
// on its process's descriptor table and returns what the raw system call
// returns: a result >= 0, or a negative errno. Buffers and paths are the
// calling process's user memory: a bad address gives -EFAULT (or a short
// count), never a crash. Final releases of files whose last reference was
// dropped during a call run when the call returns, as on the kernel's
// return to user space.
#pragma once
#include <linux/types.h>

struct file;

long sys_open(const char *path, int flags, umode_t mode);
long sys_close(unsigned int fd);
ssize_t sys_read(unsigned int fd, char *buf, size_t count);
ssize_t sys_write(unsigned int fd, const char *buf, size_t count);
ssize_t sys_pread(unsigned int fd, char *buf, size_t count, loff_t pos);
ssize_t sys_pwrite(unsigned int fd, const char *buf, size_t count, loff_t pos);
loff_t sys_lseek(unsigned int fd, loff_t offset, unsigned int whence);
// The ioctl method's result as is; -ENOTTY without one (or when it answers
// -ENOIOCTLCMD); an interrupted call (-ERESTART*) gives -EINTR.
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
// The file's current poll mask (POLLNVAL for a bad descriptor) limited to
// events plus POLLERR, POLLHUP and POLLNVAL. Never waits.
long sys_poll(unsigned int fd, short events);
// Hands f_op->mmap a vm_area_struct for [addr, addr + len) and returns its
// result: 0 (no address is mapped by the platform), -EBADF, -ENODEV (no
// mmap method), -EACCES (mode), -EINVAL.
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
              unsigned int fd, unsigned long off);
long sys_fallocate(unsigned int fd, int mode, loff_t offset, loff_t len);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);

// Files held outside any descriptor table, as a service that performs
// system calls for clients of its own (a daemon's open of a device on
// behalf of a host process). Each runs in the calling task like the system
// call it mirrors, with the same results; a handle is a reference.
namespace emu {
// sys_open without a descriptor: the file, or null with *err = -errno.
struct file *open_file(const char *path, int flags, umode_t mode, long *err);
// sys_ioctl on the file.
long ioctl_file(struct file *f, unsigned int cmd, unsigned long arg);
// Another reference, and dropping one (the last runs the release, as a
// close at a system call's return).
struct file *hold_file(struct file *f);
void put_file(struct file *f);
// I/O on a held block device's file (kernel_read/kernel_write): buf is
// memory of the caller's own program, never user memory of the current
// process. Bios of the calling task, as a read or write of the node would
// make; the bytes done or -errno (-EINVAL: not a block device's file).
ssize_t kernel_read_file(struct file *f, void *buf, size_t count, loff_t pos);
ssize_t kernel_write_file(struct file *f, const void *buf, size_t count, loff_t pos);
// fsync of a held block device's file: a cache flush of the device.
long fsync_file(struct file *f);
} // namespace emu
