// libzlvagent: the agent's side of the control device, its donated
// worker, and reads of block device nodes.
#include "agent/agent.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zlvagent {

namespace {

// Copies s into a fixed array, always terminated.
template <size_t N> void put_string(char (&dst)[N], const std::string &s) {
  // One byte is kept back for the terminator, so a longer string is cut: with N = 4, "abcd" is
  // stored as "abc".
  size_t n = s.size() < N - 1 ? s.size() : N - 1;
  memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

template <size_t N> std::string get_string_field(const char (&src)[N]) {
  // strnlen stops at the array's end, so a field filled to its last byte without a terminator is
  // not read past.
  return std::string(src, strnlen(src, N));
}

} // namespace

int control::open() {
  // Opening twice is harmless: the descriptor already held is kept and 0 returned.
  if (fd_ >= 0)
    return 0;
  long fd = backend_->open_control();
  if (fd < 0)
    return (int)fd;
  fd_ = (int)fd;
  return 0;
}

int control::open_daemon(const char *state_dir) {
  // backend_ must not change under an open descriptor, since close() and ioctl() would then hand
  // that number to a different backend.
  if (fd_ >= 0)
    return -EBUSY;
  // own_backend_ keeps the object alive while backend_ is the plain pointer the calls go through.
  // Both stay set if open() fails and after close(), so a later open() goes to the daemon again.
  own_backend_ = daemon_backend(state_dir != nullptr ? state_dir : "");
  backend_ = own_backend_.get();
  return open();
}

int control::close() {
  if (fd_ < 0)
    return 0;
  long ret = backend_->close(fd_);
  // The descriptor is forgotten even when closing fails, so it is not closed a second time. The
  // error is still returned.
  fd_ = -1;
  return (int)ret;
}

long control::ioctl(unsigned int cmd, void *arg) {
  if (fd_ < 0)
    return -EBADF;
  return backend_->ioctl(fd_, cmd, arg);
}

int control::get_version(version_info *vi) { return (int)ioctl(GetVersion, vi); }

long control::start_session(snap_shot_request *req) { return ioctl(StartZV2, req); }

long control::stop_session(int id, snap_shot_request *req) {
  snap_shot_request local{};
  // Callers that don't want the reply pass null; the local request then takes it.
  if (!req)
    req = &local;
  req->id = id;
  return ioctl(StopZV, req);
}

long control::wait_for_worker(int id) {
  snap_shot_request req{};
  req.id = id;
  return ioctl(ThreadWaitTimeout, &req);
}

long control::no_thread_shutdown(int id) {
  snap_shot_request req{};
  req.id = id;
  return ioctl(NoThreadShutdown, &req);
}

long control::run_io_thread(const zn_thread_info &info) {
  // ioctl() takes a non-const pointer, so the caller's info is protected by passing a copy. It
  // lives on this stack frame, which lasts as long as the call does.
  zn_thread_info copy = info;
  return ioctl(RunIOThread, &copy);
}

long control::session_count(int *count) {
  int32_t n = 0;
  long ret = ioctl(GetZVListCount, &n);
  // *count is written on success only; after an error it keeps the caller's value.
  if (ret >= 0)
    *count = n;
  return ret;
}

long control::list_sessions(std::vector<session_list> *out) {
  int count = 0;
  long ret = session_count(&count);
  if (ret < 0)
    return ret;
  // The vector is sized before the second call because that call fills it in place. At most count
  // records fit, so a session started in between may not be listed.
  out->assign((size_t)count, session_list{});
  session_list_request req{};
  req.size = count;
  req.sl = out->data();
  ret = ioctl(GetZVList2, &req);
  if (ret < 0) {
    // No half-filled or zeroed records are left for the caller after an error.
    out->clear();
    return ret;
  }
  // Sessions stopped between the two calls come back as zero records.
  while (!out->empty() && out->back().id == 0)
    out->pop_back();
  return ret;
}

long control::find_session(int major, int minor, int *id) {
  snap_shot_request req{};
  req.id = -1;
  req.major = major;
  req.minor = minor;
  long ret = ioctl(GetZVDev, &req);
  if (ret >= 0)
    *id = req.id;
  return ret;
}

// Shared body of the three text queries. *text is replaced on success only.
long control::string_query(unsigned int cmd, int id, std::string *text) {
  get_string gs{};
  gs.id = id;
  long ret = ioctl(cmd, &gs);
  if (ret >= 0)
    *text = get_string_field(gs.string);
  return ret;
}

long control::session_error(int id, std::string *text) { return string_query(GetSessionError, id, text); }
long control::device_path(int id, std::string *text) { return string_query(GetDevPath, id, text); }
long control::backing_file(int id, std::string *text) { return string_query(GetBackingFile, id, text); }

long control::fetch_changes(int max, std::vector<change_record_usr_v2> *out, int *tracking, int *inqueue) {
  if (max < 0)
    return -EINVAL;
  // Records land in a scratch batch first, so a failed call leaves *out as it was. On success they
  // are appended, which lets drain_changes() collect several batches in one vector.
  std::vector<change_record_usr_v2> batch((size_t)max);
  change_recrod_request_v2 req{};
  req.size = max;
  req.cru = batch.data();
  long ret = ioctl(GetChangedRecordsV2, &req);
  if (ret < 0)
    return ret;
  if (tracking)
    *tracking = req.tracking;
  if (inqueue)
    *inqueue = req.inqueue;
  // The count is capped at the batch size so that the insert cannot run past its end. The value
  // returned below is the uncapped result.
  size_t got = (size_t)ret < batch.size() ? (size_t)ret : batch.size();
  out->insert(out->end(), batch.begin(), batch.begin() + (long)got);
  return ret;
}

long control::unblock_changes() { return ioctl(UnblockChangeRecords, nullptr); }

long control::set_default_request_fn() {
  std::string listing;
  long ret = read_kallsyms(&listing);
  if (ret < 0)
    return ret;
  uint64_t offset = 0;
  // Without both symbols there is no distance to send, so the driver is not called and the caller
  // gets -ENOENT.
  if (!fallback_fn_offset(listing, &offset))
    return -ENOENT;
  return ioctl(SetDefaultRequestFn, &offset);
}

long control::unload() { return ioctl(Unload, nullptr); }

std::string version_string(const version_info &vi) {
  // Room for the longest case: four 64-bit numbers of up to 20 digits, two dots and " build " make
  // 89 characters, 90 with the terminator.
  char buf[96];
  snprintf(buf, sizeof(buf), "%llu.%llu.%llu build %llu", (unsigned long long)vi.major,
           (unsigned long long)vi.minor, (unsigned long long)vi.maint, (unsigned long long)vi.build);
  return buf;
}

snap_shot_request make_request(int major, int minor, const std::string &device_name,
                               const std::string &device_path, const std::string &backing_file,
                               const std::string &backing_dev, int mode) {
  // Zeroing first leaves the id and the other fields not set here at 0. Names too long for their
  // arrays are cut by put_string().
  snap_shot_request req{};
  req.major = major;
  req.minor = minor;
  req.mode = mode;
  put_string(req.device_name, device_name);
  put_string(req.device_path, device_path);
  put_string(req.backing_file, backing_file);
  put_string(req.backing_dev, backing_dev);
  return req;
}

// Each line is read as address, type, name and an optional module. The first match of each name
// wins, and *offset is written only when both were found.
bool fallback_fn_offset(const std::string &kallsyms, uint64_t *offset) {
  uint64_t printk_addr = 0, target = 0;
  bool have_printk = false, have_target = false;
  std::istringstream in(kallsyms);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (!(fields >> addr >> type >> name))
      continue;
    // Core-kernel symbols only: a module's symbol of the same name is not it.
    std::string module;
    // A fourth field such as "[mod]" marks a module's symbol.
    if (fields >> module)
      continue;
    uint64_t a = strtoull(addr.c_str(), nullptr, 16);
    if (name == "printk" && !have_printk) {
      printk_addr = a;
      have_printk = true;
    } else if (name == "blk_mq_make_request" && !have_target) {
      target = a;
      have_target = true;
    }
  }
  if (!have_printk || !have_target)
    return false;
  *offset = target - printk_addr; // wraps as the driver's sum does
  return true;
}

long read_kallsyms(std::string *text) { return read_kallsyms(platform_backend(), text); }

// *text is cleared once the file is open, so a failed open leaves it alone. A failed read returns
// the error with the part read so far still in *text.
long read_kallsyms(backend &b, std::string *text) {
  long fd = b.open(b.kallsyms_path(), O_RDONLY, 0);
  if (fd < 0)
    return fd;
  text->clear();
  char buf[4096];
  long ret = 0;
  for (;;) {
    // Reads repeat until one returns 0, as a single read may return less than the whole listing.
    ssize_t n = b.read((int)fd, buf, sizeof(buf));
    if (n < 0) {
      ret = n;
      break;
    }
    if (n == 0)
      break;
    text->append(buf, (size_t)n);
  }
  b.close((int)fd);
  return ret;
}

long worker::start(control *ctl, task_struct *agent, int session_id, const std::string &backing_path,
                   size_t buffer_size, int worker_number) {
  // running() stays true until join(), even if the task has already finished, so a worker must be
  // joined before it is started again. This also keeps buffer_ from being reallocated while its
  // address is in use.
  if (running())
    return -EBUSY;
  // The size travels to the driver in a 32-bit signed field, so anything larger is refused before
  // the file is created or truncated.
  if (buffer_size > (size_t)INT32_MAX)
    return -EINVAL;
  backend_ = &ctl->system();
  long fd = backend_->open(backing_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return fd;
  fd_ = (int)fd;
  buffer_.assign(buffer_size, 0);
  zn_thread_info info{};
  info.id = worker_number;
  info.session_id = session_id;
  info.file_fd = fd_;
  info.buffer_size = (int32_t)buffer_size;
  info.user_addr = (uint64_t)(uintptr_t)buffer_.data();
  // Clears the result of an earlier run before the new task can store its own.
  result_.store(-EBADF);
  // The worker task closes the file when it leaves the driver, in its own
  // process, whoever waits for it.
  thread_ = backend_->start_thread(agent, [this, ctl, info] {
    // The result is stored before the file is closed, and join() reads it only after the task has
    // ended. The task uses this object and ctl, so both must outlive it.
    result_.store(ctl->run_io_thread(info));
    backend_->close(info.file_fd);
  });
  return 0;
}

long worker::join() {
  if (!thread_.joinable())
    return -EBADF;
  thread_.join();
  // The task has closed the descriptor by now; only the stale number is dropped here.
  fd_ = -1;
  return result_.load();
}

long device_reader::open(const std::string &path) {
  // A reader can be reused for another device. The old one is closed first, so a failed open
  // leaves the reader closed with size 0.
  close();
  long fd = backend_->open(backend_->device_path(path), O_RDONLY, 0);
  if (fd < 0)
    return fd;
  // The end offset is the device's size. Leaving the file position there does no harm, as read()
  // passes its own position to pread.
  long end = backend_->lseek((int)fd, 0, SEEK_END);
  if (end < 0) {
    backend_->close((int)fd);
    return end;
  }
  fd_ = (int)fd;
  size_ = (uint64_t)end;
  return 0;
}

long device_reader::close() {
  if (fd_ < 0)
    return 0;
  long ret = backend_->close(fd_);
  fd_ = -1;
  size_ = 0;
  return ret;
}

// Short reads are continued: for 4096 bytes of which 1024 arrive, the next pread asks for 3072 at
// pos + 1024. An error discards the count of what was already read; the end of the device returns
// it.
long device_reader::read(uint64_t pos, void *buf, size_t len) {
  if (fd_ < 0)
    return -EBADF;
  size_t done = 0;
  while (done < len) {
    long n = backend_->pread(fd_, (char *)buf + done, len - done, pos + done);
    if (n < 0)
      return n;
    if (n == 0)
      break;
    done += (size_t)n;
  }
  return (long)done;
}

std::string snapshot_path(int id) { return "/dev/zlv" + std::to_string(id); }

} // namespace zlvagent
