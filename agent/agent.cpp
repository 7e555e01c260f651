// libzlvagent: the agent's side of the control device.
#include "agent/agent.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include <linux/kdev_t.h>

#include <emu/files.h>
#include <emu/syscalls.h>

namespace zlvagent {

constexpr unsigned int CONTROL_MAJOR = 120;

int control::open() {
  if (fd_ >= 0)
    return 0;
  int ret = emu::mknod(CONTROL_NODE, S_IFCHR | 0600, MKDEV(CONTROL_MAJOR, 0));
  if (ret < 0 && ret != -EEXIST)
    return ret;
  long fd = sys_open(CONTROL_NODE, O_RDWR, 0);
  if (fd < 0)
    return (int)fd;
  fd_ = (int)fd;
  return 0;
}

int control::close() {
  if (fd_ < 0)
    return 0;
  long ret = sys_close((unsigned int)fd_);
  fd_ = -1;
  return (int)ret;
}

long control::ioctl(unsigned int cmd, void *arg) {
  if (fd_ < 0)
    return -EBADF;
  return sys_ioctl((unsigned int)fd_, cmd, (unsigned long)arg);
}

int control::get_version(version_info *vi) { return (int)ioctl(GetVersion, vi); }

std::string version_string(const version_info &vi) {
  char buf[96];
  snprintf(buf, sizeof(buf), "%llu.%llu.%llu build %llu", (unsigned long long)vi.major,
           (unsigned long long)vi.minor, (unsigned long long)vi.maint, (unsigned long long)vi.build);
  return buf;
}

} // namespace zlvagent
