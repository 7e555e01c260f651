// Per-process descriptor tables. The table is opaque: reach it through
// fget, fd_install and __close_fd.
#pragma once
#include <linux/file.h>

struct files_struct;

// Largest number of descriptors per process (RLIMIT_NOFILE).
#define NR_OPEN_MAX 1024

// Process life: an empty table; at exit every descriptor is closed (the
// files' final releases run in the caller) and the table freed.
struct files_struct *emu_files_create(void);
void emu_files_exit(struct files_struct *files);

// Removes fd from the table and drops its reference: 0, or -EBADF.
int __close_fd(struct files_struct *files, unsigned int fd);
