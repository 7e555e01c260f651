// Per-process descriptor tables. A slot is free, reserved
// (get_unused_fd_flags, not yet visible to fget) or holds a file reference.
#include <linux/fdtable.h>
#include <linux/sched.h>

#include <mutex>
#include <vector>

struct files_struct {
  std::mutex lock;                 // guards the slots
  std::vector<struct file *> fd;   // installed files
  std::vector<bool> open;          // reserved or installed
};

namespace {

struct files_struct *current_files() {
  struct task_struct *t = current;
  return t->files;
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
  delete files;
}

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
  std::lock_guard<std::mutex> g(files->lock);
  if (fd >= files->fd.size() || files->fd[fd] == nullptr || (files->fd[fd]->f_mode & FMODE_PATH))
    return nullptr;
  return get_file(files->fd[fd]);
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
