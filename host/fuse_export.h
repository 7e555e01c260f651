// Emulated block devices exported to the host as regular files, served by
// FUSE 3 with libfuse's multi-threaded loop: one device as <mount_dir>/disk,
// or (all_devices) every block device of the platform as
// <mount_dir>/<name>, each file there from the moment the device is added
// until it is removed.
//
// One device:
// Reads and writes of the file become bios submitted to the device by tasks
// of a platform process of the export's own (they open the device node and
// do pread/pwrite on it, as any writer of the device would); fsync and flush
// become a cache flush of the device. Every failure of the device comes
// back to the host as EIO. The file opens with direct I/O, so the host's
// page cache keeps nothing of it.
//
// Every device: each open of a file is an open of the device node in the
// platform task standing for the calling host thread (run_as_caller), so
// the driver's open policy and its count of openers meet the real caller;
// the file is held outside descriptor tables (it lives as long as the
// host's open file, as a loop device's does after losetup ended) and its
// release runs in the opener's task. Reads, writes and fsyncs are bios of
// the task of the host thread that makes them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <emu/task.h>

#include "host/takedown.h"

struct fuse;
struct task_struct;

namespace zlvhost {

struct export_config {
  std::string device;        // the platform's node, "/dev/sdb1"
  std::string mount_dir;     // an empty host directory
  bool read_only = false;    // writes and opens for writing fail with EROFS
  unsigned io_tasks = 4;     // tasks submitting the device's bios
  std::string comm = "fuse-io";
  // Parent of the serving process (null: the calling task). A snapshot
  // device opens only for the task that started its session and that
  // task's descendants.
  task_struct *parent = nullptr;

  // Every block device of the platform instead of `device` alone.
  bool all_devices = false;
  // Runs fn in the platform task standing for host thread tid and returns
  // when it has run: 0, or -errno (-ESRCH: that thread no longer lives; a
  // release then falls back to tid's process). Unset: fn runs on a task of
  // the export's own serving process, as for one device.
  std::function<int(pid_t tid, const std::function<void()> &fn)> run_as_caller;
};

struct export_stats {
  unsigned long long reads = 0, writes = 0, flushes = 0, errors = 0;
  unsigned long long read_bytes = 0, write_bytes = 0;
  std::string first_error;  // "read of 4096 at 8192: Input/output error"
};

class block_export {
 public:
  // Opens the device in the serving process and mounts the file system.
  // Null with *error set on failure (nothing left mounted or running).
  static std::unique_ptr<block_export> start(const export_config &config, std::string *error);
  ~block_export();
  block_export(const block_export &) = delete;
  block_export &operator=(const block_export &) = delete;

  // The host path of the exported file (one device), or of the file of
  // the platform's device `name` ("sdb1", "zlv1"; every device).
  std::string file_path() const { return config_.mount_dir + "/disk"; }
  std::string file_path(const std::string &name) const { return config_.mount_dir + "/" + name; }
  unsigned long long size() const { return size_; }
  export_stats stats() const;

  // Ends every request of the host kernel at once (they fail): the way out
  // when something on the host waits on the export for too long. True when
  // the connection was aborted.
  bool abort_connection();
  // Unmounts (lazily if something still holds the file) and ends the
  // loop and the serving tasks within timeout_s, aborting the connection
  // when it does not end by itself. Idempotent.
  void stop(double timeout_s = 20);
  // Waits up to timeout_s until no file of device `name` is open through
  // the export and every release of one has run: a host close() returns
  // before its release reaches the export. True when that holds by then.
  bool wait_closed(const std::string &name, double timeout_s);

  // Methods of the file system (public for libfuse's callbacks).
  struct request;
  long submit(request &r);
  bool read_only() const { return config_.read_only; }
  bool all_devices() const { return config_.all_devices; }
  // Every device: a file's open, I/O and release (an open file is a
  // handle; the results are -errno on failure).
  struct handle;
  long open_device(const std::string &name, int flags, pid_t tid, handle **out);
  long device_io(handle *h, int op, char *buf, size_t size, off_t off, pid_t tid);
  void release_device(handle *h);
  void put_handle(handle *h);

 private:
  explicit block_export(const export_config &config) : config_(config) {}
  int run_as(pid_t tid, const std::function<void()> &fn);
  void count(int op, long res, size_t size, off_t off, const std::string &device);
  void serve();
  // The host's side of stop(): the FUSE loop and mount, aborted when it does
  // not end. Registered as a take-down step, so that a signal runs it too.
  void end_host_side(double timeout_s);
  bool connection_alive() const;

  export_config config_;
  unsigned long long size_ = 0;
  struct fuse *fuse_ = nullptr;
  std::thread loop_;
  std::atomic<bool> loop_done_{false};
  // fusectl's abort file of this connection, opened while the number was
  // surely ours: once the connection ends the file reaches nothing, even
  // when the number goes to another connection. -1: none or no longer
  // needed (lock_).
  int abort_fd_ = -1;
  int session_fd_ = -1;  // libfuse's /dev/fuse descriptor, valid while abort_fd_ is open

  task_struct *process_ = nullptr;
  std::vector<emu::task_thread> tasks_;
  int fd_ = -1;  // the device node, in the serving process

  // One caller of end_host_side at a time: the owner's stop and a signal's
  // take-down may both reach it.
  std::mutex host_side_lock_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<request *> queue_;
  bool stopping_ = false, aborted_ = false;
  unsigned ended_ = 0;  // serving tasks other than the first that have ended
  export_stats stats_;
  std::vector<handle *> handles_;  // every device: open files (lock_)
  std::map<std::string, int> releasing_;  // releases under way, by device (lock_)
  std::condition_variable released_;
  host_object host_step_;  // end_host_side, on every way out
};

}  // namespace zlvhost
