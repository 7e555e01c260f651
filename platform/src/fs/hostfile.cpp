// Host files behind struct file, with fault wrappers and call counters.
//
// Every method moves data between user memory (or an iov_iter) and the host
// file through a per-thread bounce buffer: a fault on the user side ends the
// transfer with the bytes done so far, or -EFAULT when there are none.
// Zero-range and punch-hole fallocate fall back to punching or writing
// zeros when the host file system lacks them, so host files behave like a
// file on ext4.
#include "file_internal.h"

#include <emu/boot.h>
#include <emu/files.h>
#include <linux/uaccess.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kBounce = 256 * 1024;

// Faults and counters, shared by the files they are installed on.
struct fault_rule {
  std::mutex lock; // guards faults
  emu::file_faults faults;
  std::atomic<long> write_calls{0}, read_calls{0}, fallocate_calls{0}, fsync_calls{0};
  std::atomic<long> method_calls{0};   // read, write and fallocate, for fail_call
  std::atomic<long long> write_bytes{0}, read_bytes{0};

  explicit fault_rule(const emu::file_faults &f) : faults(f) {}
  emu::file_faults get() {
    std::lock_guard<std::mutex> g(lock);
    return faults;
  }
  emu::file_stats stats() const {
    emu::file_stats s;
    s.write_calls = write_calls.load();
    s.write_bytes = write_bytes.load();
    s.read_calls = read_calls.load();
    s.read_bytes = read_bytes.load();
    s.fallocate_calls = fallocate_calls.load();
    s.fsync_calls = fsync_calls.load();
    return s;
  }
};

struct host_file {
  struct inode inode{};
  int fd = -1;
  std::shared_ptr<fault_rule> own;  // this file's
  std::shared_ptr<fault_rule> path; // its path's at open time, or null
};

struct path_rules {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<fault_rule>> by_path;
};

path_rules &rules() {
  static path_rules r;
  return r;
}

host_file *hf(struct file *f) { return static_cast<host_file *>(f->private_data); }

char *bounce() {
  thread_local std::vector<char> buf(kBounce);
  return buf.data();
}

loff_t host_size(host_file *h) {
  struct stat st;
  return fstat(h->fd, &st) == 0 ? st.st_size : i_size_read(&h->inode);
}

void note_size(host_file *h, loff_t end) {
  if (end > i_size_read(&h->inode))
    i_size_write(&h->inode, end);
}

// Both rules see every call; a fault fires if either has it.
template <typename Fn> void each_rule(host_file *h, Fn fn) {
  fn(*h->own);
  if (h->path)
    fn(*h->path);
}

// The smallest room of the file's rules, or -1.
long long space_limit(host_file *h) {
  long long limit = -1;
  each_rule(h, [&](fault_rule &r) {
    long long s = r.get().space;
    if (s >= 0 && (limit < 0 || s < limit))
      limit = s;
  });
  return limit;
}

// The error the per-operation faults give the n-th call of op (counted
// from the rule's installation), or 0.
int op_fault_error(const emu::file_faults &f, emu::file_op op, long n) {
  const emu::file_faults::op_fault &of = op == emu::file_op_read    ? f.on_read
                                         : op == emu::file_op_write ? f.on_write
                                         : op == emu::file_op_fallocate ? f.on_fallocate
                                                                        : f.on_fsync;
  if (of.nth > 0 && n >= of.nth && (of.count < 0 || n - of.nth < of.count))
    return of.error > 0 ? of.error : EIO;
  if ((f.rate_ops & op) && emu::fault_rate_fires(f.rate, op, (unsigned long long)n))
    return EIO;
  return 0;
}

// Counts one call of op on every rule of the file; -errno when a rule's
// per-operation fault picks it, else 0.
int op_call_fails(host_file *h, emu::file_op op, size_t len) {
  int err = 0;
  each_rule(h, [&](fault_rule &r) {
    long n;
    switch (op) {
    case emu::file_op_read:
      n = ++r.read_calls;
      r.read_bytes += (long long)len;
      break;
    case emu::file_op_write:
      n = ++r.write_calls;
      r.write_bytes += (long long)len;
      break;
    case emu::file_op_fallocate:
      n = ++r.fallocate_calls;
      break;
    default:
      n = ++r.fsync_calls;
    }
    int e = op_fault_error(r.get(), op, n);
    if (e != 0 && err == 0)
      err = -e;
  });
  return err;
}

// Counts one call of read, write or fallocate; true when a rule's fail_call
// picks it.
bool method_call_fails(host_file *h) {
  bool fail = false;
  each_rule(h, [&](fault_rule &r) {
    long n = ++r.method_calls;
    long nth = r.get().fail_call;
    if (nth > 0 && n == nth)
      fail = true;
  });
  return fail;
}

// Counts one write call; -errno when a rule makes it fail, else 0.
int write_call_fails(host_file *h, size_t len) {
  bool fail = false;
  each_rule(h, [&](fault_rule &r) {
    long nth = r.get().fail_write;
    if (nth > 0 && r.write_calls.load() + 1 == nth)
      fail = true;
  });
  int err = op_call_fails(h, emu::file_op_write, len);
  return err != 0 ? err : fail ? -EIO : 0;
}

// Writes len bytes at pos, taking them from source(dst, done, n) (which
// returns how many of its n bytes it produced).
template <typename Source> ssize_t do_write(host_file *h, loff_t pos, size_t len, Source source) {
  bool call_fails = method_call_fails(h);
  int err_at_call = write_call_fails(h, len);
  if (err_at_call != 0)
    return err_at_call;
  if (call_fails)
    return -EIO;
  long long limit = space_limit(h);
  char *buf = bounce();
  size_t done = 0;
  ssize_t err = 0;
  while (done < len) {
    size_t chunk = len - done < kBounce ? len - done : kBounce;
    if (limit >= 0) {
      loff_t at = pos + (loff_t)done;
      if (at >= limit) {
        err = -ENOSPC;
        break;
      }
      if ((long long)chunk > limit - at)
        chunk = (size_t)(limit - at);
    }
    size_t got = source(buf, done, chunk);
    size_t put = 0;
    while (put < got) {
      ssize_t w = pwrite(h->fd, buf + put, got - put, pos + (loff_t)(done + put));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        err = w < 0 ? -errno : -EIO;
        break;
      }
      put += (size_t)w;
    }
    done += put;
    if (err != 0)
      break;
    if (got < chunk) {
      err = -EFAULT;
      break;
    }
  }
  note_size(h, pos + (loff_t)done);
  return done > 0 ? (ssize_t)done : err;
}

// Reads up to len bytes at pos, handing them to sink(src, done, n) (which
// returns how many of its n bytes it took).
template <typename Sink> ssize_t do_read(host_file *h, loff_t pos, size_t len, Sink sink) {
  int err_at_call = op_call_fails(h, emu::file_op_read, len);
  bool call_fails = method_call_fails(h);
  if (err_at_call != 0)
    return err_at_call;
  if (call_fails)
    return -EIO;
  char *buf = bounce();
  size_t done = 0;
  ssize_t err = 0;
  while (done < len) {
    size_t chunk = len - done < kBounce ? len - done : kBounce;
    ssize_t r = pread(h->fd, buf, chunk, pos + (loff_t)done);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      err = -errno;
      break;
    }
    if (r == 0)
      break;
    size_t took = sink(buf, done, (size_t)r);
    done += took;
    if (took < (size_t)r) {
      err = -EFAULT;
      break;
    }
    if ((size_t)r < chunk)
      break; // end of file
  }
  return done > 0 ? (ssize_t)done : err;
}

loff_t write_pos(struct file *f, host_file *h, loff_t pos) {
  return (f->f_flags & O_APPEND) ? host_size(h) : pos;
}

ssize_t host_read(struct file *f, char __user *ubuf, size_t len, loff_t *ppos) {
  ssize_t n = do_read(hf(f), *ppos, len, [&](const char *src, size_t off, size_t cnt) {
    return cnt - copy_to_user(ubuf + off, src, cnt);
  });
  if (n > 0)
    *ppos += n;
  return n;
}

ssize_t host_write(struct file *f, const char __user *ubuf, size_t len, loff_t *ppos) {
  host_file *h = hf(f);
  loff_t pos = write_pos(f, h, *ppos);
  ssize_t n = do_write(h, pos, len, [&](char *dst, size_t off, size_t cnt) {
    return cnt - copy_from_user(dst, ubuf + off, cnt);
  });
  if (n > 0)
    *ppos = pos + n;
  return n;
}

ssize_t host_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  ssize_t n = do_read(hf(iocb->ki_filp), iocb->ki_pos, iov_iter_count(to),
                      [&](const char *src, size_t, size_t cnt) { return copy_to_iter(src, cnt, to); });
  if (n > 0)
    iocb->ki_pos += n;
  return n;
}

ssize_t host_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *f = iocb->ki_filp;
  host_file *h = hf(f);
  loff_t pos = (iocb->ki_flags & IOCB_APPEND) ? host_size(h) : iocb->ki_pos;
  ssize_t n = do_write(h, pos, iov_iter_count(from),
                       [&](char *dst, size_t, size_t cnt) { return copy_from_iter(dst, cnt, from); });
  if (n > 0)
    iocb->ki_pos = pos + n;
  return n;
}

loff_t host_llseek(struct file *f, loff_t offset, int whence) {
  host_file *h = hf(f);
  loff_t pos;
  switch (whence) {
  case SEEK_SET:
    pos = offset;
    break;
  case SEEK_CUR:
    pos = f->f_pos + offset;
    break;
  case SEEK_END:
    pos = host_size(h) + offset;
    break;
  case SEEK_DATA:
  case SEEK_HOLE:
    pos = lseek(h->fd, offset, whence);
    if (pos < 0)
      return -errno;
    break;
  default:
    return -EINVAL;
  }
  if (pos < 0)
    return -EINVAL;
  f->f_pos = pos;
  return pos;
}

int host_fsync(struct file *f, loff_t, loff_t, int datasync) {
  host_file *h = hf(f);
  int err = op_call_fails(h, emu::file_op_fsync, 0);
  if (err != 0)
    return err;
  int ret = datasync ? fdatasync(h->fd) : fsync(h->fd);
  return ret < 0 ? -errno : 0;
}

// Zeros [off, end) of the existing bytes by punching a hole, else by
// writing zeros.
int zero_existing(host_file *h, loff_t off, loff_t end) {
  if (off >= end)
    return 0;
  if (fallocate(h->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, end - off) == 0)
    return 0;
  static const char zeros[65536] = {};
  while (off < end) {
    size_t n = end - off < (loff_t)sizeof(zeros) ? (size_t)(end - off) : sizeof(zeros);
    ssize_t w = pwrite(h->fd, zeros, n, off);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return w < 0 ? -errno : -EIO;
    off += w;
  }
  return 0;
}

long host_fallocate(struct file *f, int mode, loff_t off, loff_t len) {
  host_file *h = hf(f);
  int fail = 0;
  each_rule(h, [&](fault_rule &r) {
    int e = r.get().fallocate_error;
    if (e != 0 && fail == 0)
      fail = -e;
  });
  int op_err = op_call_fails(h, emu::file_op_fallocate, 0);
  if (op_err != 0 && fail == 0)
    fail = op_err;
  if (method_call_fails(h) && fail == 0)
    fail = -EIO;
  if (fail != 0)
    return fail;
  long long limit = space_limit(h);
  if (limit >= 0 && !(mode & FALLOC_FL_KEEP_SIZE) && off + len > limit && off + len > host_size(h))
    return -ENOSPC;
  if (fallocate(h->fd, mode, off, len) == 0) {
    if (!(mode & FALLOC_FL_KEEP_SIZE))
      note_size(h, off + len);
    return 0;
  }
  if (errno != EOPNOTSUPP || !(mode & (FALLOC_FL_ZERO_RANGE | FALLOC_FL_PUNCH_HOLE)))
    return -errno;
  // The host lacks the mode: zero what exists, grow (reading as zeros) the rest.
  loff_t size = host_size(h);
  loff_t end = off + len;
  int ret = zero_existing(h, off, end < size ? end : size);
  if (ret != 0)
    return ret;
  if (!(mode & FALLOC_FL_KEEP_SIZE) && end > size) {
    if (ftruncate(h->fd, end) != 0)
      return -errno;
    note_size(h, end);
  }
  return 0;
}

int host_release(struct inode *, struct file *f) {
  close(hf(f)->fd);
  return 0;
}

const struct file_operations host_fops = {
    .owner = nullptr,
    .llseek = host_llseek,
    .read = host_read,
    .write = host_write,
    .read_iter = host_read_iter,
    .write_iter = host_write_iter,
    .release = host_release,
    .fsync = host_fsync,
    .fallocate = host_fallocate,
};

const struct file_operations host_fops_nofalloc = {
    .owner = nullptr,
    .llseek = host_llseek,
    .read = host_read,
    .write = host_write,
    .read_iter = host_read_iter,
    .write_iter = host_write_iter,
    .release = host_release,
    .fsync = host_fsync,
    .fallocate = nullptr,
};

const struct file_operations *fops_for(host_file *h) {
  bool no_falloc = h->own->get().no_fallocate || (h->path && h->path->get().no_fallocate);
  return no_falloc ? &host_fops_nofalloc : &host_fops;
}

void destroy_host_inode(struct inode *inode) { delete static_cast<host_file *>(inode->i_private); }

void clear_all_path_rules() {
  path_rules &r = rules();
  std::lock_guard<std::mutex> g(r.lock);
  r.by_path.clear();
}

// Faults installed during one boot do not survive its shutdown.
[[maybe_unused]] const bool hooks_registered = [] {
  emu_register_boot_hook(nullptr, clear_all_path_rules);
  return true;
}();

} // namespace

namespace emu::detail {

struct file *host_open(const char *path, int flags, umode_t mode) {
  // Host I/O goes through the bounce buffer, which O_DIRECT could not use;
  // the file keeps the flag in f_flags.
  int hfd = ::open(path, (flags & ~O_DIRECT) | O_CLOEXEC, mode);
  if (hfd < 0)
    return (struct file *)ERR_PTR(-errno);
  return host_file_adopt(hfd, flags, path);
}

struct file *host_file_adopt(int hfd, int flags, const char *path) {
  struct stat st;
  if (fstat(hfd, &st) != 0) {
    int err = -errno;
    close(hfd);
    return (struct file *)ERR_PTR(err);
  }
  auto *h = new host_file;
  h->inode.i_mode = (umode_t)st.st_mode;
  h->inode.i_ino = st.st_ino;
  h->inode.i_size = st.st_size;
  h->inode.i_private = h;
  h->inode.emu_destroy = destroy_host_inode;
  h->fd = hfd;
  h->own = std::make_shared<fault_rule>(emu::file_faults{});
  if (path != nullptr) {
    path_rules &r = rules();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.by_path.find(path);
    if (it != r.by_path.end())
      h->path = it->second;
  }
  struct file *f = file_alloc(&h->inode, flags, fops_for(h));
  if (f == nullptr) {
    close(hfd);
    delete h;
    return (struct file *)ERR_PTR(-ENOMEM);
  }
  f->private_data = h;
  int ret = file_do_open(f);
  return ret != 0 ? (struct file *)ERR_PTR(ret) : f;
}

} // namespace emu::detail

namespace emu {

bool is_host_file(struct file *file) { return file->f_op == &host_fops || file->f_op == &host_fops_nofalloc; }

void set_path_faults(const char *path, const file_faults &faults) {
  path_rules &r = rules();
  std::lock_guard<std::mutex> g(r.lock);
  r.by_path[path] = std::make_shared<fault_rule>(faults);
}

void clear_path_faults(const char *path) {
  path_rules &r = rules();
  std::lock_guard<std::mutex> g(r.lock);
  r.by_path.erase(path);
}

file_stats path_stats(const char *path) {
  path_rules &r = rules();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.by_path.find(path);
  return it == r.by_path.end() ? file_stats{} : it->second->stats();
}

int set_file_faults(struct file *file, const file_faults &faults) {
  if (!is_host_file(file))
    return -EINVAL;
  host_file *h = hf(file);
  {
    std::lock_guard<std::mutex> g(h->own->lock);
    h->own->faults = faults;
    h->own->write_calls = 0;
    h->own->write_bytes = 0;
    h->own->read_calls = 0;
    h->own->read_bytes = 0;
    h->own->fallocate_calls = 0;
    h->own->fsync_calls = 0;
    h->own->method_calls = 0;
  }
  // Only no_fallocate changes the methods: faults installed on a file in
  // use by other tasks leave f_op unwritten.
  const struct file_operations *fops = fops_for(h);
  if (file->f_op != fops)
    file->f_op = fops;
  return 0;
}

file_stats get_file_stats(struct file *file) {
  if (!is_host_file(file))
    return file_stats{};
  return hf(file)->own->stats();
}

} // namespace emu
