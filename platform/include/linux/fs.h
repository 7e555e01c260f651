// Open files: struct file with its methods (file_operations), the inode it
// was opened from, synchronous I/O control blocks, and the VFS entry points
// the platform's system calls use.
//
// A struct file is reference counted (f_count). The final fput runs
// f_op->release, drops the module reference that opening took on
// f_op->owner, and frees the file. In a task inside a system call the
// final release is deferred until that system call returns (as the kernel
// defers it to the return to user space); outside a system call it runs at
// once, in the caller (where the kernel would use a workqueue for a kernel
// thread's).
#pragma once
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/err.h>
#include <linux/falloc.h>
#include <linux/fs_bdev.h>
#include <linux/fs_types.h>
#include <linux/kdev_t.h>
#include <linux/types.h>
#include <linux/mutex.h>
#include <linux/uio.h>

#include <fcntl.h> // O_* open flags and S_IF* modes (the kernel's x86-64 values)
#include <limits.h>

struct module;
struct cdev;
struct kiocb;
struct poll_table_struct;
struct vm_area_struct;

typedef unsigned int __poll_t;
typedef void *fl_owner_t;


// Open flags to the matching FMODE_READ/FMODE_WRITE bits.
#define OPEN_FMODE(flag) ((fmode_t)(((flag) + 1) & O_ACCMODE))

#define MAX_RW_COUNT (INT_MAX & ~4095L)

#ifndef S_ISREG
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#endif

// The object a file was opened from. A device node's inode is shared by all
// opens of the node; a host file has one per open. i_count counts the
// node table's and the files' references; at 0 emu_destroy frees it.
struct inode {
  umode_t i_mode;
  unsigned long i_ino;
  dev_t i_rdev;           // device nodes
  loff_t i_size;
  atomic_t i_count;
  struct block_device *i_bdev;
  struct cdev *i_cdev;
  void *i_private;
  void (*emu_destroy)(struct inode *); // set by whoever made the inode
};

static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
static inline loff_t i_size_read(const struct inode *inode) { return __atomic_load_n(&inode->i_size, __ATOMIC_RELAXED); }
static inline void i_size_write(struct inode *inode, loff_t size) { __atomic_store_n(&inode->i_size, size, __ATOMIC_RELAXED); }
static inline void ihold(struct inode *inode) { atomic_inc(&inode->i_count); }
void iput(struct inode *inode);

enum rw_hint {
  WRITE_LIFE_NOT_SET = 0,
  WRITE_LIFE_NONE = 1,
  WRITE_LIFE_SHORT = 2,
  WRITE_LIFE_MEDIUM = 3,
  WRITE_LIFE_LONG = 4,
  WRITE_LIFE_EXTREME = 5,
};

struct file {
  const struct file_operations *f_op;
  struct inode *f_inode;
  atomic_long_t f_count;
  unsigned int f_flags;  // O_* as opened (without O_CREAT, O_EXCL, O_NOCTTY, O_TRUNC)
  fmode_t f_mode;
  struct mutex f_pos_lock; // serialises f_pos updates of read, write and lseek
  loff_t f_pos;
  enum rw_hint f_write_hint;
  u64 f_version;
  void *private_data;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline enum rw_hint file_write_hint(struct file *f) { return f->f_write_hint; }
#define file_count(f) atomic_long_read(&(f)->f_count)

// Methods, in the kernel's declaration order (C++ designated initializers
// must follow it); those not named in an initializer are null.
struct file_operations {
  struct module *owner = nullptr;
  loff_t (*llseek)(struct file *, loff_t, int) = nullptr;
  ssize_t (*read)(struct file *, char __user *, size_t, loff_t *) = nullptr;
  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *) = nullptr;
  ssize_t (*read_iter)(struct kiocb *, struct iov_iter *) = nullptr;
  ssize_t (*write_iter)(struct kiocb *, struct iov_iter *) = nullptr;
  __poll_t (*poll)(struct file *, struct poll_table_struct *) = nullptr;
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long) = nullptr;
  long (*compat_ioctl)(struct file *, unsigned int, unsigned long) = nullptr;
  int (*mmap)(struct file *, struct vm_area_struct *) = nullptr;
  int (*open)(struct inode *, struct file *) = nullptr;
  int (*flush)(struct file *, fl_owner_t id) = nullptr;
  int (*release)(struct inode *, struct file *) = nullptr;
  int (*fsync)(struct file *, loff_t, loff_t, int datasync) = nullptr;
  long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len) = nullptr;
};

// Synchronous I/O control block for read_iter/write_iter.
#define IOCB_EVENTFD (1 << 0)
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_HIPRI (1 << 3)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
#define IOCB_WRITE (1 << 6)
#define IOCB_NOWAIT (1 << 7)

struct kiocb {
  struct file *ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
  void *private_data;
  int ki_flags;
  u16 ki_hint;
  u16 ki_ioprio;
};

static inline bool is_sync_kiocb(struct kiocb *kiocb) { return kiocb->ki_complete == nullptr; }

static inline int iocb_flags(struct file *file) {
  int res = 0;
  if (file->f_flags & O_APPEND)
    res |= IOCB_APPEND;
  if (file->f_flags & O_DIRECT)
    res |= IOCB_DIRECT;
  if (file->f_flags & O_DSYNC)
    res |= IOCB_DSYNC;
  if ((file->f_flags & O_SYNC) == O_SYNC)
    res |= IOCB_SYNC;
  return res;
}

// Flags from the file, its write hint, the default I/O priority, no
// completion: a synchronous call. The caller sets ki_pos.
static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp) {
  kiocb->ki_filp = filp;
  kiocb->ki_pos = 0;
  kiocb->ki_complete = nullptr;
  kiocb->private_data = nullptr;
  kiocb->ki_flags = iocb_flags(filp);
  kiocb->ki_hint = (u16)file_write_hint(filp);
  kiocb->ki_ioprio = 0;
}

// A mapping request handed to f_op->mmap.
#ifndef VM_READ
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#endif
struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  unsigned long vm_flags;
  unsigned long vm_pgoff; // offset in pages
  struct file *vm_file;
  void *vm_private_data;
};

// References. fget: the file at fd of current's table with f_count raised,
// or null (no such descriptor, or an O_PATH one).
struct file *fget(unsigned int fd);
void fput(struct file *file);
static inline struct file *get_file(struct file *f) {
  atomic_long_inc(&f->f_count);
  return f;
}

// Kernel-side open of a host path or a /dev node: the file or ERR_PTR.
struct file *filp_open(const char *filename, int flags, umode_t mode);
// Runs f_op->flush, then drops the caller's reference.
int filp_close(struct file *filp, fl_owner_t id);

// The checks of the system calls, then the file's method.
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
int vfs_fsync(struct file *file, int datasync);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);

// Character devices: major 0 asks for a free major, returned; else 0.
// -EINVAL for a major >= 512 or a bad minor range, -EBUSY when the minors
// overlap a registered range, -ENOMEM.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);
static inline int register_chrdev(unsigned int major, const char *name,
                                  const struct file_operations *fops) {
  return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name) {
  __unregister_chrdev(major, 0, 256, name);
}
#define CHRDEV_MAJOR_MAX 512
