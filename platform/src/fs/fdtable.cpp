// Per-process descriptor tables. A slot is free, reserved
// (get_unused_fd_flags, not yet visible to fget) or holds a file reference.
// The table of a process standing for a host process also reaches that
// process's own descriptors (emu::set_host_descriptors).
#include "file_internal.h"

#include <emu/files.h>
#include <linux/fdtable.h>
#include <linux/sched.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

struct files_struct {
  std::mutex lock;                 // guards the slots
  std::vector<struct file *> fd;   // installed files
  std::vector<bool> open;          // reserved or installed
  int host_pidfd = -1;             // owned; set once, before the table is shared
};

namespace {

struct files_struct *current_files() {
  struct task_struct *t = current;
  return t->files;
}

// The host process's file at descriptor fd now, as a host file held only by
// the returned reference; null when it has none. Each lookup takes the
// descriptor afresh: the host process may have closed the number and opened
// another file on it since the last one.
struct file *host_fget(int pidfd, unsigned int fd) {
  if (fd > (unsigned)INT32_MAX)
    return nullptr;
  int hfd = (int)syscall(SYS_pidfd_getfd, pidfd, (int)fd, 0);
  if (hfd < 0)
    return nullptr;
  int fl = fcntl(hfd, F_GETFL);
  if (fl < 0 || (fl & O_PATH)) {
    close(hfd);
    return nullptr;
  }
  if (fl & O_DIRECT) {
    // Host files move data through an unaligned bounce buffer; a second
    // description of the same file leaves the host process's flags alone.
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", hfd);
    int again = ::open(path, (fl & ~(O_DIRECT | O_CREAT | O_TRUNC | O_EXCL)) | O_CLOEXEC);
    close(hfd);
    if (again < 0)
      return nullptr;
    hfd = again;
  }
  fcntl(hfd, F_SETFD, FD_CLOEXEC);
  struct file *f = emu::detail::host_file_adopt(hfd, fl & ~(O_CREAT | O_TRUNC | O_EXCL), nullptr);
  return IS_ERR(f) ? nullptr : f;
}

} // namespace

struct files_struct *emu_files_create(void) { return new files_struct; }

void emu_files_exit(struct files_struct *files) {
  if (files == nullptr)
    return;
  std::vector<struct file *> left;
  {
    std::lock_guard<std::mutex> g(files->lock);
    for (struct file *f : files->fd)
      if (f != nullptr)
        left.push_back(f);
    files->fd.clear();
    files->open.clear();
  }
  for (struct file *f : left)
    filp_close(f, files);
  if (files->host_pidfd >= 0)
    close(files->host_pidfd);
  delete files;
}

namespace emu {

int set_host_descriptors(task_struct *process, int pidfd) {
  if (process == nullptr || pidfd < 0)
    return -EINVAL;
  struct files_struct *files = process->group_leader->files;
  if (files == nullptr)
    return -EINVAL;
  std::lock_guard<std::mutex> g(files->lock);
  if (files->host_pidfd >= 0)
    return -EINVAL;
  files->host_pidfd = pidfd;
  return 0;
}

} // namespace emu

int get_unused_fd_flags(unsigned) {
  struct files_struct *files = current_files();
  if (files == nullptr)
    return -EMFILE;
  std::lock_guard<std::mutex> g(files->lock);
  size_t fd = 0;
  while (fd < files->open.size() && files->open[fd])
    fd++;
  if (fd >= NR_OPEN_MAX)
    return -EMFILE;
  if (fd == files->open.size()) {
    files->open.push_back(false);
    files->fd.push_back(nullptr);
  }
  files->open[fd] = true;
  return (int)fd;
}

void put_unused_fd(unsigned int fd) {
  struct files_struct *files = current_files();
  std::lock_guard<std::mutex> g(files->lock);
  BUG_ON(fd >= files->open.size() || !files->open[fd] || files->fd[fd] != nullptr);
  files->open[fd] = false;
}

void fd_install(unsigned int fd, struct file *file) {
  struct files_struct *files = current_files();
  std::lock_guard<std::mutex> g(files->lock);
  BUG_ON(fd >= files->open.size() || !files->open[fd] || files->fd[fd] != nullptr);
  files->fd[fd] = file;
}

struct file *fget(unsigned int fd) {
  struct files_struct *files = current_files();
  if (files == nullptr)
    return nullptr;
  int pidfd;
  {
    std::lock_guard<std::mutex> g(files->lock);
    if (fd < files->fd.size() && files->fd[fd] != nullptr)
      return (files->fd[fd]->f_mode & FMODE_PATH) ? nullptr : get_file(files->fd[fd]);
    pidfd = files->host_pidfd;
  }
  return pidfd >= 0 ? host_fget(pidfd, fd) : nullptr;
}

int __close_fd(struct files_struct *files, unsigned int fd) {
  struct file *file;
  {
    std::lock_guard<std::mutex> g(files->lock);
    if (fd >= files->fd.size() || files->fd[fd] == nullptr)
      return -EBADF;
    file = files->fd[fd];
    files->fd[fd] = nullptr;
    files->open[fd] = false;
  }
  return filp_close(file, files);
}
