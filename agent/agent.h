// libzlvagent: what a backup agent does, through the driver's user
// interface and system calls only, from tasks of an agent process.
#pragma once

#include <string>

#include "zlvdriver/zlvdriver.h"

struct task_struct;

namespace zlvagent {

constexpr const char *CONTROL_NODE = "/dev/zlvdriver";
constexpr const char *AGENT_COMM = "wyr-agent";

// The control device as one agent process holds it. Every call runs in the
// calling task, which must belong to the agent process. Results are the
// syscall's: >= 0, or -errno.
class control {
public:
  // Makes the device node if it is missing (as udev would) and opens it.
  int open();
  int close();
  bool is_open() const { return fd_ >= 0; }
  long ioctl(unsigned int cmd, void *arg);

  int get_version(version_info *vi);

private:
  int fd_ = -1;
};

// "4.18.414 build 269" from a version record.
std::string version_string(const version_info &vi);

} // namespace zlvagent
