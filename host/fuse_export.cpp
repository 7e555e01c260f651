// FUSE service of an emulated block device; see fuse_export.h.
#define FUSE_USE_VERSION 312
#include "host/fuse_export.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <emu/syscalls.h>
#include <linux/blkdev.h>

#include "host/host.h"

namespace zlvhost {

struct block_export::request {
  enum kind { read, write, flush } op;
  char *buf = nullptr;
  size_t size = 0;
  off_t off = 0;
  long result = 0;
  bool done = false;
};

namespace {

constexpr const char *kFile = "/disk";

block_export *self() { return (block_export *)fuse_get_context()->private_data; }

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 1;
  cfg->entry_timeout = 1;
  cfg->use_ino = 0;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kFile) != 0) return -ENOENT;
  st->st_mode = S_IFREG | (self()->read_only() ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_size = (off_t)self()->size();
  st->st_blksize = 4096;
  st->st_blocks = st->st_size / 512;
  return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
  fill(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
  fill(buf, kFile + 1, nullptr, 0, (enum fuse_fill_dir_flags)0);
  return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, kFile) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && self()->read_only()) return -EROFS;
  if (fi->flags & O_TRUNC) return -EPERM;
  fi->direct_io = 1;
  fi->fh = (fi->flags & O_ACCMODE) != O_RDONLY;  // later calls do not see the open's flags
  return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *) {
  block_export::request r{block_export::request::read, buf, size, off};
  return (int)self()->submit(r);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *) {
  if (self()->read_only()) return -EROFS;
  block_export::request r{block_export::request::write, const_cast<char *>(buf), size, off};
  return (int)self()->submit(r);
}

int fs_fsync(const char *, int, struct fuse_file_info *fi) {
  if (!fi || !fi->fh) return 0;  // nothing written through a read-only open
  block_export::request r{block_export::request::flush};
  return (int)self()->submit(r);
}

int fs_flush(const char *path, struct fuse_file_info *fi) { return fs_fsync(path, 0, fi); }

int fs_truncate(const char *, off_t size, struct fuse_file_info *) {
  return (unsigned long long)size == self()->size() ? 0 : -EPERM;
}

const struct fuse_operations kOps = [] {
  struct fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.fsync = fs_fsync;
  ops.flush = fs_flush;
  ops.truncate = fs_truncate;
  return ops;
}();

}  // namespace

std::unique_ptr<block_export> block_export::start(const export_config &config, std::string *error) {
  std::unique_ptr<block_export> ex(new block_export(config));
  ex->process_ = emu::create_process(config.comm.c_str(), config.parent);
  if (!ex->process_) {
    *error = "cannot create the serving process";
    return nullptr;
  }
  // The first task opens the device and closes it again after every other
  // task has ended: the snapshot device counts its users by the task that
  // opened it, so open and release happen in one task.
  long fd = -1;
  unsigned long long size = 0;
  bool opened = false;
  unsigned n = config.io_tasks ? config.io_tasks : 1;
  ex->tasks_.push_back(emu::start_task(ex->process_, [e = ex.get(), &fd, &size, &opened, n] {
    long f = sys_open(e->config_.device.c_str(), e->config_.read_only ? O_RDONLY : O_RDWR, 0);
    unsigned long long bytes = 0;
    if (f >= 0 && sys_ioctl((unsigned)f, BLKGETSIZE64, (unsigned long)&bytes) != 0) bytes = 0;
    {
      std::lock_guard<std::mutex> guard(e->lock_);
      fd = f;
      size = bytes;
      e->fd_ = (int)f;
      opened = true;
    }
    e->changed_.notify_all();
    if (f < 0) return;
    e->serve();
    std::unique_lock<std::mutex> guard(e->lock_);
    e->changed_.wait(guard, [e, n] { return e->ended_ == n - 1; });
    guard.unlock();
    sys_close((unsigned)f);
  }));
  {
    std::unique_lock<std::mutex> guard(ex->lock_);
    ex->changed_.wait(guard, [&opened] { return opened; });
  }
  if (fd < 0) {
    *error = "cannot open " + config.device + ": " + strerror((int)-fd);
    ex->stop();
    return nullptr;
  }
  ex->size_ = size;
  for (unsigned i = 1; i < n; i++)
    ex->tasks_.push_back(emu::start_task(ex->process_, [e = ex.get()] {
      e->serve();
      std::lock_guard<std::mutex> guard(e->lock_);
      e->ended_++;
      e->changed_.notify_all();
    }));

  // libfuse keeps its own copies of the arguments.
  struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "zlv-export");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, config.read_only ? "allow_other,fsname=zlv-export,ro" : "allow_other,fsname=zlv-export");
  ex->fuse_ = fuse_new(&args, &kOps, sizeof kOps, ex.get());
  fuse_opt_free_args(&args);
  if (!ex->fuse_) {
    *error = "fuse_new failed";
    ex->stop();
    return nullptr;
  }
  if (fuse_mount(ex->fuse_, config.mount_dir.c_str()) != 0) {
    *error = "cannot mount FUSE at " + config.mount_dir;
    fuse_destroy(ex->fuse_);
    ex->fuse_ = nullptr;
    ex->stop();
    return nullptr;
  }
  ex->loop_ = std::thread([e = ex.get()] {
    struct fuse_loop_config *cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_max_threads(cfg, 16);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_loop_mt(e->fuse_, cfg);
    fuse_loop_cfg_destroy(cfg);
    e->loop_done_ = true;
  });
  // An open directory of the file system keeps its super block, and with it
  // the connection's number, from going away until stop() has no more use
  // for the number: an abort never reaches another file system's connection.
  ex->pin_fd_ = open(config.mount_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // no opendir: no handle to release
  struct stat st;
  if (ex->pin_fd_ >= 0 && fstat(ex->pin_fd_, &st) == 0 && major(st.st_dev) == 0) ex->connection_ = minor(st.st_dev);
  ex->session_fd_ = fuse_session_fd(fuse_get_session(ex->fuse_));
  return ex;
}

block_export::~block_export() { stop(); }

void block_export::serve() {
  for (;;) {
    request *r;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      r = queue_.front();
      queue_.pop_front();
    }
    long res = 0;
    switch (r->op) {
      case request::read:
        res = sys_pread((unsigned)fd_, r->buf, r->size, r->off);
        break;
      case request::write:
        res = sys_pwrite((unsigned)fd_, r->buf, r->size, r->off);
        break;
      case request::flush:
        res = sys_fsync((unsigned)fd_);
        break;
    }
    // Writes past the end keep their own errno; every other failure of the
    // device is an I/O error to the host.
    std::string failure;
    if (res < 0) {
      failure = std::string(r->op == request::read ? "read" : r->op == request::write ? "write" : "flush") + " of " +
                std::to_string(r->size) + " at " + std::to_string((long long)r->off) + ": " + strerror((int)-res);
      if (getenv("ZLV_REALFS_TRACE")) fprintf(stderr, "[realfs] %s: %s\n", config_.device.c_str(), failure.c_str());
    }
    if (res < 0 && !(r->op == request::write && res == -ENOSPC)) res = -EIO;
    std::lock_guard<std::mutex> guard(lock_);
    if (res < 0) {
      if (!stats_.errors) stats_.first_error = failure;
      stats_.errors++;
    } else if (r->op == request::read) {
      stats_.reads++;
      stats_.read_bytes += (unsigned long long)res;
    } else if (r->op == request::write) {
      stats_.writes++;
      stats_.write_bytes += (unsigned long long)res;
    } else {
      stats_.flushes++;
    }
    r->result = res;
    r->done = true;
    changed_.notify_all();
  }
}

long block_export::submit(request &r) {
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_ || aborted_) return -EIO;
  queue_.push_back(&r);
  changed_.notify_all();
  changed_.wait(guard, [&r] { return r.done; });
  return r.result;
}

// lock_ held. An ended connection (aborted, or its file system gone) reports
// an error on its /dev/fuse descriptor.
bool block_export::connection_alive() const {
  if (session_fd_ < 0) return false;
  struct pollfd p = {session_fd_, POLLIN, 0};
  return poll(&p, 1, 0) >= 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

export_stats block_export::stats() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stats_;
}

bool block_export::abort_connection() {
  {
    // Nobody reads the answers of an aborted connection: what is queued
    // fails now instead of taking the device's time.
    std::lock_guard<std::mutex> guard(lock_);
    aborted_ = true;
    for (request *r : queue_) {
      r->result = -EIO;
      r->done = true;
    }
    queue_.clear();
  }
  changed_.notify_all();
  unsigned connection;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Once our connection has ended, its number is free for the next FUSE
    // mount of anyone on the machine: never abort by it again.
    if (connection_ && !connection_alive()) connection_ = 0;
    connection = connection_;
  }
  if (!connection) return false;
  std::string path = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (getenv("ZLV_REALFS_TRACE")) fprintf(stderr, "[realfs] cannot abort: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = write(fd, "1", 1) == 1;
  close(fd);
  if (ok) {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_ == connection) connection_ = 0;  // ended: nothing more to abort
  }
  if (getenv("ZLV_REALFS_TRACE")) fprintf(stderr, "[realfs] aborted FUSE connection %u: %d\n", connection, ok);
  return ok;
}

void block_export::stop(double timeout_s) {
  if (fuse_) {
    // The loop ends first, its threads leaving their reads of the device
    // with ENODEV; only then does libfuse close the device. Detached, the
    // file system ends its connection as soon as nothing holds the file;
    // when something still does (a loop device), its super block lives on,
    // the number is still this connection's, and the abort ends it. Its
    // threads get a few seconds to notice the end before that, so that an
    // abort never meets a number already given to another connection.
    fuse_exit(fuse_);
    detach_mount(config_.mount_dir);
    if (pin_fd_ >= 0) close(pin_fd_);
    pin_fd_ = -1;
    auto start = std::chrono::steady_clock::now();
    double natural = timeout_s / 2 > 5 ? timeout_s / 2 : 5;
    while (!loop_done_ && seconds_since(start) < natural) usleep(2000);
    if (!loop_done_) abort_connection();
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      connection_ = 0;  // its number may be given to another connection from here on
      session_fd_ = -1;  // closed with the session below
    }
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    // Requests still queued have no one waiting once the loop ended.
    for (request *r : queue_) {
      r->result = -EIO;
      r->done = true;
    }
    queue_.clear();
  }
  changed_.notify_all();
  for (auto &t : tasks_) t.join();
  tasks_.clear();
  fd_ = -1;
  if (process_) {
    emu::exit_process(process_);
    process_ = nullptr;
  }
}

}  // namespace zlvhost
