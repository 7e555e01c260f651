// Harness side of files: device nodes, the seams through which the block
// layer and file systems open their files, host files with fault wrappers
// and counters, and the character-device registry.
#pragma once
#include <string>
#include <vector>

#include <emu/faults.h>
#include <linux/errno.h>
#include <linux/types.h>

struct file;
struct inode;
struct task_struct;
struct file_operations;

namespace emu {

// Device nodes live in an in-memory table of paths beginning "/dev/";
// opening such a path never reaches the host, except under "/dev/shm/"
// (the host's tmpfs, mounted over /dev as on Linux). mode: S_IFCHR or S_IFBLK
// (with permission bits). 0, -EEXIST, or -EINVAL (path or mode).
int mknod(const char *path, umode_t mode, dev_t dev);
// 0 or -ENOENT. Files open on the node keep its inode.
int unlink_node(const char *path);
// 0 with the node's mode and device number, or -ENOENT.
int stat_node(const char *path, umode_t *mode, dev_t *dev);

// Opening a block node: a file with these methods (the block layer's
// def_blk_fops) whose open(inode, file) finds the device by
// inode->i_rdev. Null (the default) makes block nodes fail with -ENXIO.
void set_blkdev_file_ops(const struct file_operations *fops);

// Paths beginning with prefix are opened by open (a mounted file system):
// it returns the file (see alloc_file) or ERR_PTR. A longer prefix wins.
typedef struct file *(*path_open_fn)(const char *path, int flags, umode_t mode);
void add_open_prefix(const char *prefix, path_open_fn open);
void remove_open_prefix(const char *prefix);

// A new file on inode (borrowed: the file holds an i_count reference, see
// struct inode) with methods fops, opened with O_* flags; f_op->open is not
// called. Takes a reference on fops->owner. ERR_PTR(-ENOMEM), or
// ERR_PTR(-ENXIO) when the owner is not loaded.
struct file *alloc_file(struct inode *inode, int flags, const struct file_operations *fops);

// Host files. Faults act on the files they are installed on, counted from
// the moment they are installed.
struct file_faults {
  bool no_fallocate = false;   // f_op->fallocate is null
  int fallocate_error = 0;     // fallocate fails with -fallocate_error
  long fail_write = 0;         // the n-th write call from now (1 = the next) fails with -EIO
  long fail_call = 0;          // the n-th call of read, write or fallocate (their iter forms
                               // included) from now (1 = the next) fails with -EIO
  long long space = -1;        // the file system's room: the file cannot grow past
                               // this size (a write across it is short, then
                               // -ENOSPC); -1: unlimited
  // By operation: the nth call of one method (read and read_iter, write and
  // write_iter, fallocate, fsync) from now (1 = the next) fails with
  // -error, and so do the count - 1 calls of it after that one (count -1:
  // every call from the nth on).
  struct op_fault {
    long nth = 0;              // 0: off
    long count = 1;
    int error = EIO;
  };
  op_fault on_read = {}, on_write = {}, on_fallocate = {}, on_fsync = {};
  // A schedule: each call of a method in rate_ops (file_op bits) fails with
  // -EIO by chance rate.rate, drawn from rate.seed and the number of the
  // call among that method's calls from now.
  unsigned rate_ops = 0;
  fault_rate rate = {};
};

// Bits of file_faults::rate_ops.
enum file_op : unsigned {
  file_op_read = 1,
  file_op_write = 2,
  file_op_fallocate = 4,
  file_op_fsync = 8,
  file_op_all = 15,
};

// Calls of the file's methods and bytes asked of write and read.
struct file_stats {
  long write_calls = 0;        // write and write_iter
  long long write_bytes = 0;
  long read_calls = 0;         // read and read_iter
  long long read_bytes = 0;
  long fallocate_calls = 0;
  long fsync_calls = 0;
};

// Faults and counters for every host file opened at exactly this path from
// now on (until cleared); set again to reset the counters.
void set_path_faults(const char *path, const file_faults &faults);
void clear_path_faults(const char *path);
// Counters of the files opened under the path's current faults.
file_stats path_stats(const char *path);
// Faults and counters of one open host file: 0, or -EINVAL for a file that
// is not a host file. Installing resets that file's counters; install
// before other tasks use the file (no_fallocate changes f_op).
int set_file_faults(struct file *file, const file_faults &faults);
file_stats get_file_stats(struct file *file);
bool is_host_file(struct file *file);

// The descriptor table of `process` reaches the descriptors of the OS
// process behind pidfd (a pidfd_open descriptor, owned by the table from
// now on): fget of a number the table itself does not hold takes that
// process's descriptor of the same number (pidfd_getfd) as a host file held
// only by the caller's reference, so it names what the host process has
// open at that number at the time of the call. 0, or -EINVAL (bad
// arguments, or already set: the pidfd is then not taken).
int set_host_descriptors(struct task_struct *process, int pidfd);

// Registered character-device regions.
struct chrdev_region {
  unsigned int major;
  unsigned int baseminor;
  unsigned int count;
  std::string name;
};
std::vector<chrdev_region> chrdev_list();

} // namespace emu
