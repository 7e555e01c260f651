// Private to fs/ (and kernel/kallsyms.cpp for /proc/kallsyms): the pieces of
// opening and closing files shared by the open paths, the descriptor table
// and the system calls.
#pragma once
#include <linux/fs.h>

namespace emu::detail {

// A zeroed file on inode (held) with methods fops and f_count 1; no module
// reference is taken and f_op->open is not called. Null without memory.
struct file *file_alloc(struct inode *inode, int flags, const struct file_operations *fops);
// Frees a file whose open failed or never ran: drops the owner module
// reference and the inode, runs no release.
void file_discard(struct file *file);
// Runs f_op->open and sets FMODE_CAN_READ/WRITE: 0, or the error (the file
// is then discarded).
int file_do_open(struct file *file);

// The open paths; each returns the file or ERR_PTR.
struct file *host_open(const char *path, int flags, umode_t mode);
// A host file on host descriptor hfd (owned from now on, closed on every
// failure); path (or null) selects the path's faults.
struct file *host_file_adopt(int hfd, int flags, const char *path);
struct file *chrdev_open(struct inode *inode, int flags);
// /proc/kallsyms: the platform's symbol listing, never the host's.
constexpr const char kKallsymsPath[] = "/proc/kallsyms";
struct file *kallsyms_open(int flags);

// Around every system call: final releases dropped inside run at the end.
void syscall_enter();
void syscall_exit();

} // namespace emu::detail
