// Backup steps an agent builds from the control calls: a snapshot session
// with its donated worker, copying a snapshot device to an image, draining
// change records and applying the changed ranges onto an earlier image.
// All of it runs in tasks of the agent process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"

namespace zlvagent {

// The device to snapshot, as the agent names it to the driver.
struct target {
  int major = 0, minor = 0;
  std::string name;  // "sdb1"
  std::string path;  // "/dev/sdb1"
};

// One snapshot session from StartZV2 to StopZV.
class backup_session {
public:
  backup_session() = default;
  backup_session(const backup_session &) = delete;
  backup_session &operator=(const backup_session &) = delete;
  ~backup_session();

  // StartZV2 with the backing file's name, then a worker donated with the
  // opened backing file and a staging buffer of buffer_size bytes, then
  // ThreadWaitTimeout, then NoThreadShutdown to make sure a worker really
  // attached. A failure after the start gives the session up again (the
  // driver stops a session that never had a worker, StopZV otherwise).
  // 0 or -errno; failed_step() names the step that failed.
  long start(control *ctl, task_struct *agent, const target &t, const std::string &backing, int mode,
             size_t buffer_size);
  // StopZV, then waits for the worker to leave. 0 or -errno (the session
  // still runs when the driver refused).
  long stop(control *ctl);

  // Forgets a session the caller can no longer stop (its agent is gone).
  void abandon() { running_ = false; }
  bool running() const { return running_; }
  int id() const { return reply_.id; }
  const snap_shot_request &reply() const { return reply_; }
  const char *failed_step() const { return failed_; }
  worker &donated() { return worker_; }
  // RunIOThread's result once the worker has left.
  long worker_result() const { return worker_result_; }

  int watch_slot = -1;  // for the caller's bookkeeping

private:
  control *ctl_ = nullptr;
  snap_shot_request reply_{};
  worker worker_;
  bool running_ = false;
  long worker_result_ = -EBADF;
  const char *failed_ = "";
};

// Sector ranges [start, start + len), merged and sorted by normalise().
class extents {
public:
  void add(uint64_t start, uint64_t len);
  void normalise();
  uint64_t sectors() const;
  // What of this set the other does not hold (both normalised).
  extents minus(const extents &other) const;
  const std::vector<std::pair<uint64_t, uint64_t>> &ranges() const { return r_; }

private:
  std::vector<std::pair<uint64_t, uint64_t>> r_;  // start, end
};

// The ranges of the records that name (major, minor), normalised.
extents record_extents(const std::vector<change_record_usr_v2> &records, uint64_t major, uint64_t minor);

// Takes every queued change record (UnblockChangeRecords before each batch
// so that no fetch waits). tracking: 1 when every fetch reported it
// complete. Records taken or -errno.
long drain_changes(control *ctl, std::vector<change_record_usr_v2> *out, int *tracking, int batch = 4096);

struct copy_result {
  long err = 0;        // 0 or -errno
  uint64_t bytes = 0;  // read from the device
  double seconds = 0;
};
using copy_progress = std::function<void(uint64_t done, uint64_t total)>;

// The whole device into a new image file.
copy_result copy_device(const std::string &device, const std::string &image, const copy_progress &progress);
// A copy of base with the changed sectors read from the device over it.
copy_result build_incremental(const std::string &device, const std::string &base, const std::string &image,
                              const extents &changed, const copy_progress &progress);

struct verify_result {
  bool identical = false;
  uint64_t bytes = 0;       // compared
  uint64_t first_diff = 0;  // when not identical
};
// The file against the expected bytes (sizes included).
verify_result verify_file(const std::string &path, const std::vector<char> &expected);

} // namespace zlvagent
