// Descriptors of the current task's table: references and installation.
#pragma once
#include <linux/fs.h>

// Lowest free descriptor, reserved (not yet visible to fget); -EMFILE when
// the table is full. flags: O_CLOEXEC is accepted and has no effect.
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
// Makes a reserved descriptor refer to file (the table takes over the
// caller's reference).
void fd_install(unsigned int fd, struct file *file);

struct fd {
  struct file *file;
  unsigned int flags;
};
#define FDPUT_FPUT 1

static inline struct fd fdget(unsigned int fd) {
  struct file *f = fget(fd);
  return {f, f != nullptr ? (unsigned)FDPUT_FPUT : 0u};
}
static inline void fdput(struct fd fd) {
  if (fd.flags & FDPUT_FPUT)
    fput(fd.file);
}
