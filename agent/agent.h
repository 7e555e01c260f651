// libzlvagent: what a backup agent does, through the driver's user
// interface and system calls only, from tasks of an agent process.
//
// Every call runs in the calling task, which must belong to the agent
// process, and returns what the system call returned: a result >= 0, or
// -errno (the driver's -e arrives as errno e). Nothing throws.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <emu/task.h>

#include "agent/backend.h"
#include "zlvdriver/zlvdriver.h"

struct task_struct;

namespace zlvagent {

constexpr const char *CONTROL_NODE = "/dev/zlvdriver";
// The driver tells its agent's tasks by this prefix of their command name.
constexpr const char *AGENT_COMM = "wyr-agent";
constexpr int SNAPSHOT_MAJOR = 121;
// Longest wait of ThreadWaitTimeout, as the driver applies it.
constexpr int WORKER_WAIT_MS = 30000;

// The control device as one agent process holds it, through a backend (by
// default the in-process platform).
class control {
public:
  control() = default;
  explicit control(backend &b) : backend_(&b) {}
  backend &system() const { return *backend_; }
  // Opens the device (in-process, making its node first if it is missing,
  // as udev would).
  int open();
  // Switches to the daemon backend of state_dir (null: $ZLV_STATE, else
  // /run/zlv) and opens the device there: 0, -ENOENT when no daemon
  // answers, or -errno. Not while open.
  int open_daemon(const char *state_dir);
  int close();
  bool is_open() const { return fd_ >= 0; }
  long ioctl(unsigned int cmd, void *arg);

  int get_version(version_info *vi);

  // StartZV2: req is the request in, the reply out (id, mode, times).
  long start_session(snap_shot_request *req);
  // StopZV of session id; the stored backing-file name comes back in req.
  long stop_session(int id, snap_shot_request *req = nullptr);
  // ThreadWaitTimeout: 0 once the session's worker has attached.
  long wait_for_worker(int id);
  // NoThreadShutdown: gives up on a session whose worker never came.
  long no_thread_shutdown(int id);
  // RunIOThread: returns only when the worker ends.
  long run_io_thread(const zn_thread_info &info);

  long session_count(int *count);
  // GetZVListCount, then GetZVList2 for that many.
  long list_sessions(std::vector<session_list> *out);
  // GetZVDev: the id of the session of (major, minor).
  long find_session(int major, int minor, int *id);
  // GetSessionError ("" for a healthy session), GetDevPath, GetBackingFile.
  long session_error(int id, std::string *text);
  long device_path(int id, std::string *text);
  long backing_file(int id, std::string *text);

  // GetChangedRecordsV2: waits for max records (or an unblock), appends
  // what it took to out. tracking and inqueue as the driver wrote them.
  long fetch_changes(int max, std::vector<change_record_usr_v2> *out, int *tracking, int *inqueue);
  long unblock_changes();

  // SetDefaultRequestFn with the distance of blk_mq_make_request from
  // printk, taken from /proc/kallsyms.
  long set_default_request_fn();
  long unload();

private:
  long string_query(unsigned int cmd, int id, std::string *text);
  backend *backend_ = &platform_backend();
  std::shared_ptr<backend> own_backend_;   // a daemon backend of open_daemon
  int fd_ = -1;
};

// "4.18.414 build 269" from a version record.
std::string version_string(const version_info &vi);

// A start request for the device (major, minor), mode bits as given.
snap_shot_request make_request(int major, int minor, const std::string &device_name,
                               const std::string &device_path, const std::string &backing_file,
                               const std::string &backing_dev, int mode);

// The offset of blk_mq_make_request from printk in a kallsyms listing;
// false when either is missing.
bool fallback_fn_offset(const std::string &kallsyms, uint64_t *offset);
// Reads /proc/kallsyms through the calling task: 0 or -errno.
long read_kallsyms(std::string *text);
// The same through a backend.
long read_kallsyms(backend &b, std::string *text);

// One donated worker: a task of the agent process that holds the backing
// file open and sits in RunIOThread with a staging buffer of its process.
class worker {
public:
  worker() = default;
  worker(const worker &) = delete;
  worker &operator=(const worker &) = delete;
  ~worker() { join(); }

  // Opens (creates, truncates) the backing file from the calling task,
  // then starts the worker task in `agent` (through the daemon: a thread of
  // this process), both through ctl's backend. 0 or -errno (nothing started).
  long start(control *ctl, task_struct *agent, int session_id, const std::string &backing_path,
             size_t buffer_size, int worker_number = 0);
  // Waits for the task (it leaves when the session ends; it closes the file).
  // RunIOThread's result, or -EBADF when none was started.
  long join();
  bool running() const { return thread_.joinable(); }
  task_struct *task() const { return thread_.task(); }
  int fd() const { return fd_; }

private:
  emu::task_thread thread_;
  std::vector<char> buffer_;
  backend *backend_ = nullptr;
  int fd_ = -1;
  std::atomic<long> result_{-EBADF};
};

// A block device node read through the calling task (or through a
// backend: through the daemon, the node's file under its DIR/dev).
class device_reader {
public:
  device_reader() = default;
  explicit device_reader(backend &b) : backend_(&b) {}
  ~device_reader() { close(); }
  // O_RDONLY open; 0 or -errno. size() is the device's bytes.
  long open(const std::string &path);
  long close();
  uint64_t size() const { return size_; }
  // Reads exactly len bytes at pos (short only at the end): bytes or -errno.
  long read(uint64_t pos, void *buf, size_t len);

private:
  backend *backend_ = &platform_backend();
  int fd_ = -1;
  uint64_t size_ = 0;
};

std::string snapshot_path(int id);

} // namespace zlvagent
