// zlvd's hosting: the platform booted in the daemon with the driver loaded,
// its disks (host image files or host block devices), every block device
// exported as a file under DIR/dev, file systems mounted on them through
// loop devices, and the way each of these comes down again.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace zlvd {

struct mount_request {
  std::string device;  // the platform's device name, "sdb1"
  std::string dir;     // host mount point
};

struct options {
  std::string state_dir = "/run/zlv";
  std::vector<std::string> disks;  // host image files or block devices; none: the default disk
  unsigned partitions = 1;         // of each --disk
  std::vector<mount_request> mounts;
  bool mkfs = false;               // a fresh ext4 on each --mount
  std::string log_file;            // the kernel log there instead of stderr
  bool json_log = false;           // one JSON object per line
  unsigned default_disk_mib = 256;
  gid_t group = (gid_t)-1;         // the socket's group (mode 0660), else root's alone (0600)
};

// The default disk's image and mount point under the state directory.
std::string default_image(const std::string &state_dir);
std::string default_mount(const std::string &state_dir);

// Runs the daemon in the foreground until SIGTERM or SIGINT, then takes
// everything down. The exit status: 0 after a clean stop, 1 when starting
// or stopping failed, 2 when the machine lacks what it needs or another
// daemon serves the state directory.
int run(const options &opt);

// What a daemon that died left under state_dir on the host: file systems on
// loop devices over DIR/dev files, those loop devices, the FUSE mount at
// DIR/dev. Refused (exit status 2) while a live daemon holds the directory.
int cleanup(const std::string &state_dir);

}  // namespace zlvd
