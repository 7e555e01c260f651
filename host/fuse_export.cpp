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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <emu/disk.h>
#include <emu/syscalls.h>
#include <linux/blkdev.h>
#include <linux/sched.h>

#include "host/host.h"
#include "host/trace.h"

namespace zlvhost {

struct block_export::request {
  enum kind { read, write, flush, call } op;
  char *buf = nullptr;
  size_t size = 0;
  off_t off = 0;
  long result = 0;
  bool done = false;
  const std::function<void()> *fn = nullptr;  // call: run on a serving task
};

// An open file of every-device mode: the device's file, opened in the task
// standing for the caller's host thread, held outside any descriptor table
// (it lives as long as the host's file, not as long as the opener).
struct block_export::handle {
  std::string name, node;
  struct file *file = nullptr;
  pid_t opener = 0;  // the host thread whose task opened it (and releases it)
  bool writable = false;
};

namespace {

constexpr const char *kFile = "/disk";

block_export *self() { return (block_export *)fuse_get_context()->private_data; }

void *fs_init(struct fuse_conn_info *, struct fuse_config *cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // Every device: files come and go with the platform's devices, and a
  // snapshot device's size is its own; the kernel asks each time.
  bool all = ((block_export *)fuse_get_context()->private_data)->all_devices();
  cfg->attr_timeout = all ? 0 : 1;
  cfg->entry_timeout = all ? 0 : 1;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  return fuse_get_context()->private_data;
}

// Every device: the platform device a path names ("/sdb1"), if present.
bool lookup_device(const char *path, emu::block_device_info *info) {
  if (path[0] != '/' || !path[1] || strchr(path + 1, '/')) return false;
  return emu::find_block_device(path + 1, info);
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  bool ro;
  if (self()->all_devices()) {
    emu::block_device_info info;
    if (!lookup_device(path, &info)) return -ENOENT;
    st->st_size = (off_t)info.bytes;
    ro = info.read_only || self()->read_only();
  } else {
    if (strcmp(path, kFile) != 0) return -ENOENT;
    st->st_size = (off_t)self()->size();
    ro = self()->read_only();
  }
  st->st_mode = S_IFREG | (ro ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_blksize = 4096;
  st->st_blocks = st->st_size / 512;
  return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
  fill(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
  if (self()->all_devices()) {
    for (auto &d : emu::block_devices()) fill(buf, d.name.c_str(), nullptr, 0, (enum fuse_fill_dir_flags)0);
  } else {
    fill(buf, kFile + 1, nullptr, 0, (enum fuse_fill_dir_flags)0);
  }
  return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi) {
  if (fi->flags & O_TRUNC) return -EPERM;
  bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  if (writing && self()->read_only()) return -EROFS;
  if (self()->all_devices()) {
    if (path[0] != '/' || !path[1] || strchr(path + 1, '/')) return -ENOENT;
    block_export::handle *h = nullptr;
    long err = self()->open_device(path + 1, fi->flags, fuse_get_context()->pid, &h);
    if (err) return (int)err;
    fi->direct_io = 1;
    fi->fh = (uint64_t)(uintptr_t)h;
    return 0;
  }
  if (strcmp(path, kFile) != 0) return -ENOENT;
  fi->direct_io = 1;
  fi->fh = writing;  // later calls do not see the open's flags
  return 0;
}

block_export::handle *handle_of(struct fuse_file_info *fi) {
  return self()->all_devices() && fi ? (block_export::handle *)(uintptr_t)fi->fh : nullptr;
}

int fs_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  if (block_export::handle *h = handle_of(fi))
    return (int)self()->device_io(h, block_export::request::read, buf, size, off, fuse_get_context()->pid);
  block_export::request r{block_export::request::read, buf, size, off};
  return (int)self()->submit(r);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  if (self()->read_only()) return -EROFS;
  if (block_export::handle *h = handle_of(fi))
    return (int)self()->device_io(h, block_export::request::write, const_cast<char *>(buf), size, off,
                                  fuse_get_context()->pid);
  block_export::request r{block_export::request::write, const_cast<char *>(buf), size, off};
  return (int)self()->submit(r);
}

int fs_fsync(const char *, int, struct fuse_file_info *fi) {
  if (block_export::handle *h = handle_of(fi))
    return (int)self()->device_io(h, block_export::request::flush, nullptr, 0, 0, fuse_get_context()->pid);
  if (!fi || !fi->fh) return 0;  // nothing written through a read-only open
  block_export::request r{block_export::request::flush};
  return (int)self()->submit(r);
}

int fs_flush(const char *path, struct fuse_file_info *fi) { return fs_fsync(path, 0, fi); }

int fs_release(const char *, struct fuse_file_info *fi) {
  if (block_export::handle *h = handle_of(fi)) self()->release_device(h);
  return 0;
}

int fs_truncate(const char *path, off_t size, struct fuse_file_info *) {
  unsigned long long bytes = self()->size();
  if (self()->all_devices()) {
    emu::block_device_info info;
    if (!lookup_device(path, &info)) return -ENOENT;
    bytes = info.bytes;
  }
  return (unsigned long long)size == bytes ? 0 : -EPERM;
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
  ops.release = fs_release;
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
  unsigned n = config.io_tasks ? config.io_tasks : 1;
  // Every device: the serving tasks only run what callers without a task
  // of their own ask for.
  for (unsigned i = 0; config.all_devices && i < n; i++)
    ex->tasks_.push_back(emu::start_task(ex->process_, [e = ex.get()] { e->serve(); }));
  // One device: the first task opens the device and closes it again after
  // every other task has ended: the snapshot device counts its users by the
  // task that opened it, so open and release happen in one task.
  long fd = -1;
  unsigned long long size = 0;
  bool opened = config.all_devices;
  if (!config.all_devices) ex->tasks_.push_back(emu::start_task(ex->process_, [e = ex.get(), &fd, &size, &opened, n] {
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
  if (!config.all_devices && fd < 0) {
    *error = "cannot open " + config.device + ": " + strerror((int)-fd);
    ex->stop();
    return nullptr;
  }
  ex->size_ = size;
  for (unsigned i = 1; !config.all_devices && i < n; i++)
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
  std::string opts = config.all_devices ? "allow_other,fsname=zlv-dev" : "allow_other,fsname=zlv-export";
  if (config.read_only) opts += ",ro";
  fuse_opt_add_arg(&args, opts.c_str());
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
  // the connection's number, ours while the abort file is opened by it.
  int pin = open(config.mount_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // no opendir: no handle to release
  struct stat st;
  if (pin >= 0 && fstat(pin, &st) == 0 && major(st.st_dev) == 0) {
    ex->abort_fd_ = open_fuse_abort_file(minor(st.st_dev));
    if (ex->abort_fd_ < 0)
      trace("[realfs] no abort file for FUSE connection %u: %s", minor(st.st_dev), strerror(errno));
  }
  if (pin >= 0) close(pin);
  ex->session_fd_ = fuse_session_fd(fuse_get_session(ex->fuse_));
  block_export *self = ex.get();
  ex->host_step_ = host_object(
      "end the FUSE export at " + config.mount_dir, [self] { self->end_host_side(20); }, 40,
      [self] { self->abort_connection(); });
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
    if (r->op == request::call) {
      (*r->fn)();
      std::lock_guard<std::mutex> guard(lock_);
      r->done = true;
      changed_.notify_all();
      continue;
    }
    switch (r->op) {
      case request::call:
        break;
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
      trace("[realfs] %s: %s", config_.device.c_str(), failure.c_str());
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

int block_export::run_as(pid_t tid, const std::function<void()> &fn) {
  if (config_.run_as_caller) {
    int err = config_.run_as_caller(tid, fn);
    // A request of no known host thread (the kernel's own, or one whose
    // thread ended meanwhile) runs in the export's own process.
    if (err != -ESRCH) return err;
  }
  request r{request::call};
  r.fn = &fn;
  long res = submit(r);
  return res < 0 ? (int)res : 0;
}

void block_export::count(int op, long res, size_t size, off_t off, const std::string &device) {
  std::string failure;
  if (res < 0) {
    failure = std::string(op == request::read ? "read" : op == request::write ? "write" : "flush") + " of " +
              std::to_string(size) + " at " + std::to_string((long long)off) + ": " + strerror((int)-res);
    trace("[realfs] %s: %s", device.c_str(), failure.c_str());
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (res < 0) {
    if (!stats_.errors) stats_.first_error = device + ": " + failure;
    stats_.errors++;
  } else if (op == request::read) {
    stats_.reads++;
    stats_.read_bytes += (unsigned long long)res;
  } else if (op == request::write) {
    stats_.writes++;
    stats_.write_bytes += (unsigned long long)res;
  } else {
    stats_.flushes++;
  }
}

long block_export::open_device(const std::string &name, int flags, pid_t tid, handle **out) {
  emu::block_device_info info;
  if (!emu::find_block_device(name, &info)) return -ENOENT;
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (writing && info.read_only) return -EROFS;
  auto *h = new handle;
  h->name = name;
  h->node = "/dev/" + name;
  h->writable = writing;
  h->opener = tid;
  long err = -EIO;
  int ran = run_as(tid, [&] { h->file = emu::open_file(h->node.c_str(), (writing ? O_RDWR : O_RDONLY) | (flags & O_EXCL), 0, &err); });
  if (ran || !h->file) {
    delete h;
    // The driver's refusal keeps its errno (a snapshot device's open policy).
    return ran ? -EIO : err;
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped = stopping_ || aborted_;
    if (!stopped) handles_.push_back(h);
  }
  if (stopped) {
    // Stopped meanwhile: nobody will release it.
    put_handle(h);
    return -EIO;
  }
  *out = h;
  return 0;
}

long block_export::device_io(handle *h, int op, char *buf, size_t size, off_t off, pid_t tid) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ || aborted_) return -EIO;
  }
  if (op == request::write && !h->writable) return -EBADF;
  long res = -EIO;
  int err = run_as(tid, [&] {
    switch (op) {
      case request::read:
        res = emu::kernel_read_file(h->file, buf, size, off);
        break;
      case request::write:
        res = emu::kernel_write_file(h->file, buf, size, off);
        break;
      default:
        res = emu::fsync_file(h->file);
        break;
    }
  });
  if (err) res = err;
  count(op, res, size, off, h->name);
  // Writes past the end keep their own errno; every other failure of the
  // device is an I/O error to the host.
  if (res < 0 && !(op == request::write && res == -ENOSPC)) res = -EIO;
  return res;
}

// The release runs in the opener's task, so that the driver counts it
// against the opener; where that thread is gone, the runner's fallback
// (its process), or the export's own task.
void block_export::put_handle(handle *h) {
  struct file *f = h->file;
  if (f && run_as(h->opener, [f] { emu::put_file(f); }) != 0) {
    request r{request::call};
    std::function<void()> put = [f] { emu::put_file(f); };
    r.fn = &put;
    if (submit(r) < 0) {
      // No task left to run it: one of the export's own, made for it.
      emu::run_in_process(process_, put);
    }
  }
  delete h;
}

void block_export::release_device(handle *h) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find(handles_.begin(), handles_.end(), h);
    if (it == handles_.end()) return;  // stop() released it
    handles_.erase(it);
    releasing_[h->name]++;
  }
  std::string name = h->name;
  put_handle(h);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (--releasing_[name] == 0) releasing_.erase(name);
  }
  released_.notify_all();
}

bool block_export::wait_closed(const std::string &name, double timeout_s) {
  std::unique_lock<std::mutex> guard(lock_);
  return released_.wait_for(guard, std::chrono::duration<double>(timeout_s), [&] {
    return !releasing_.count(name) &&
           std::none_of(handles_.begin(), handles_.end(), [&](handle *h) { return h->name == name; });
  });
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
  // Once the connection has ended, nothing is left to abort. The file is
  // written under lock_ so that it stays open meanwhile; the write only
  // marks the connection's requests ended, it waits for none of them.
  std::lock_guard<std::mutex> guard(lock_);
  if (abort_fd_ >= 0 && !connection_alive()) {
    close(abort_fd_);
    abort_fd_ = -1;
  }
  if (abort_fd_ < 0) return false;
  bool ok = write(abort_fd_, "1", 1) == 1;
  trace("[realfs] aborted the FUSE connection: %d", ok);
  if (ok) {
    close(abort_fd_);  // ended: nothing more to abort
    abort_fd_ = -1;
  }
  return ok;
}

void block_export::stop(double timeout_s) {
  // The owner ends the host side itself, on its own thread and with its own
  // limit; the registered step is for a signal's take-down.
  host_step_.release();
  end_host_side(timeout_s);
  // Files the host still held open when the loop ended.
  std::vector<handle *> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.swap(handles_);
  }
  for (handle *h : left) put_handle(h);
  released_.notify_all();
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

void block_export::end_host_side(double timeout_s) {
  std::lock_guard<std::mutex> once(host_side_lock_);
  if (fuse_) {
    // The loop ends first, its threads leaving their reads of the device
    // with ENODEV; only then does libfuse close the device. Detached, the
    // file system ends its connection as soon as nothing holds the file;
    // when something still does (a loop device), its super block lives on
    // and the abort ends it, once the requests under way had a few seconds
    // to be answered.
    fuse_exit(fuse_);
    detach_mount(config_.mount_dir);
    auto start = std::chrono::steady_clock::now();
    double natural = timeout_s / 2 > 5 ? timeout_s / 2 : 5;
    while (!loop_done_ && seconds_since(start) < natural) usleep(2000);
    if (!loop_done_) abort_connection();
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (abort_fd_ >= 0) close(abort_fd_);
      abort_fd_ = -1;
      session_fd_ = -1;  // closed with the session below
    }
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
  }
}

}  // namespace zlvhost
