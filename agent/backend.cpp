// The two backends of libzlvagent: the platform's system calls, and the
// host's own with the control device through libzlvclient.
#include "agent/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <emu/files.h>
#include <emu/syscalls.h>

#include "client/zlvclient.h"

namespace zlvagent {

namespace {

constexpr const char kControlNode[] = "/dev/zlvdriver";
// Shifted left by 20 bits to form the device number, with minor 0: 120 << 20 is 125829120.
constexpr unsigned kControlMajor = 120;

class platform_calls final : public backend {
public:
  long open_control() override {
    // The node, as udev makes it when the driver registers its major.
    int ret = emu::mknod(kControlNode, S_IFCHR | 0600, (dev_t)kControlMajor << 20);
    // A node that already exists, for instance from an earlier open, is what is wanted, so -EEXIST
    // goes on to the open.
    if (ret < 0 && ret != -EEXIST)
      return ret;
    return sys_open(kControlNode, O_RDWR, 0);
  }
  long ioctl(int fd, unsigned int cmd, void *arg) override {
    return sys_ioctl((unsigned int)fd, cmd, (unsigned long)arg);
  }
  long open(const std::string &path, int flags, int mode) override {
    return sys_open(path.c_str(), flags, (umode_t)mode);
  }
  long close(int fd) override { return sys_close((unsigned int)fd); }
  long read(int fd, void *buf, size_t len) override { return sys_read((unsigned int)fd, (char *)buf, len); }
  long pread(int fd, void *buf, size_t len, uint64_t pos) override {
    return sys_pread((unsigned int)fd, (char *)buf, len, (loff_t)pos);
  }
  long lseek(int fd, int64_t offset, int whence) override {
    return sys_lseek((unsigned int)fd, offset, (unsigned int)whence);
  }
  std::string device_path(const std::string &node) override { return node; }
  std::string kallsyms_path() override { return "/proc/kallsyms"; }
  emu::task_thread start_thread(task_struct *agent, std::function<void()> fn) override {
    return emu::start_task(agent, std::move(fn));
  }
  bool in_process() const override { return true; }
};

// Host calls return -1 and set errno; this turns that into the -errno form of the backend
// interface, so ENOENT (2) becomes -2. It must wrap the call directly, before anything else can
// change errno.
long host_result(long ret) { return ret < 0 ? -errno : ret; }

class daemon_calls final : public backend {
public:
  explicit daemon_calls(std::string dir) : dir_(std::move(dir)) {}
  // An empty directory is passed as null, which leaves the choice of the default directory to the
  // client library.
  long open_control() override { return zlvc_open(dir_.empty() ? nullptr : dir_.c_str(), O_CLOEXEC); }
  long ioctl(int fd, unsigned int cmd, void *arg) override { return zlvc_ioctl(fd, cmd, (unsigned long)arg); }
  long open(const std::string &path, int flags, int mode) override {
    // Device nodes are redirected into the daemon's directory, while other paths, such as a
    // backing file, open where they are. O_CLOEXEC keeps the descriptor from programs this process
    // may execute.
    return host_result(::open(device_path(path).c_str(), flags | O_CLOEXEC, (mode_t)mode));
  }
  long close(int fd) override { return host_result(::close(fd)); }
  long read(int fd, void *buf, size_t len) override { return host_result(::read(fd, buf, len)); }
  long pread(int fd, void *buf, size_t len, uint64_t pos) override {
    return host_result(::pread(fd, buf, len, (off_t)pos));
  }
  long lseek(int fd, int64_t offset, int whence) override { return host_result(::lseek(fd, offset, whence)); }
  std::string device_path(const std::string &node) override {
    // The rfind from position 0 is a prefix test. A bare "/dev/" names no node and is returned
    // unchanged.
    if (node.rfind("/dev/", 0) != 0 || node.size() == 5)
      return node;
    // With the state directory "/run/zlv", "/dev/zlv1" becomes "/run/zlv/dev/zlv1".
    return state_dir() + "/dev/" + node.substr(5);
  }
  std::string kallsyms_path() override { return state_dir() + "/kallsyms"; }
  emu::task_thread start_thread(task_struct *, std::function<void()> fn) override {
    // The thread belongs to this process and not to an emulated agent, so there is no task to
    // attach and null is given.
    return emu::task_thread(std::thread(std::move(fn)), nullptr);
  }
  bool in_process() const override { return false; }

private:
  // Worked out on each use, so an empty dir_ follows whatever the client library reports at that
  // moment.
  std::string state_dir() const { return dir_.empty() ? std::string(zlvc_state_dir()) : dir_; }
  std::string dir_;
};

} // namespace

backend &platform_backend() {
  // Built on first use, so control and device_reader objects can take it as their default even
  // during static initialisation. All callers share this one object.
  static platform_calls calls;
  return calls;
}

std::unique_ptr<backend> daemon_backend(const std::string &state_dir) {
  // Only stores the directory; the daemon is first contacted by open_control(). The caller owns
  // the backend and must keep it while objects refer to it.
  return std::make_unique<daemon_calls>(state_dir);
}

} // namespace zlvagent
