// The system an agent runs on: its system calls and its threads. The same
// agent code (libzlvagent) drives the in-process platform (the tests, zlv
// run: the platform's sys_* calls from tasks of an agent process) or a
// running zlvd (the host's own calls, the control device through
// libzlvclient, the devices as files under the daemon's DIR/dev).
//
// Results as the system calls give them: >= 0, or -errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <emu/task.h>

struct task_struct;

namespace zlvagent {

class backend {
public:
  virtual ~backend() = default;
  // Opens the driver's control device: a descriptor.
  virtual long open_control() = 0;
  virtual long ioctl(int fd, unsigned int cmd, void *arg) = 0;
  virtual long open(const std::string &path, int flags, int mode) = 0;
  virtual long close(int fd) = 0;
  virtual long read(int fd, void *buf, size_t len) = 0;
  virtual long pread(int fd, void *buf, size_t len, uint64_t pos) = 0;
  virtual long lseek(int fd, int64_t offset, int whence) = 0;
  // Where a platform device node ("/dev/zlv1") is opened through this
  // backend; other paths are returned as they are.
  virtual std::string device_path(const std::string &node) = 0;
  // Where the platform's kallsyms listing is read.
  virtual std::string kallsyms_path() = 0;
  // Runs fn on a new thread of the agent: a task of `agent` in-process, a
  // host thread of this process through the daemon (agent unused).
  virtual emu::task_thread start_thread(task_struct *agent, std::function<void()> fn) = 0;
  // Whether calls run as the platform's tasks (in-process).
  virtual bool in_process() const = 0;
};

// The in-process platform: the default of every agent object.
backend &platform_backend();

// The zlvd serving state_dir (empty: $ZLV_STATE, else /run/zlv).
std::unique_ptr<backend> daemon_backend(const std::string &state_dir = std::string());

} // namespace zlvagent
