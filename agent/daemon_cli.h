// What the `zlv` subcommands that talk to a running zlvd share: the
// control device over the daemon's socket, devices named as the host sees
// them, and one clear line with its own exit status for each error a user
// meets.
#pragma once

#include <cstdint>
#include <string>

#include "agent/agent.h"

namespace zlvagent::cli {

// Exit statuses of the daemon subcommands.
enum status : int {
  OK = 0,
  FAILED = 1,            // the work failed: a failed session, a copy, a verification
  USAGE = 2,             // bad options, or no daemon answers
  NO_DEVICE = 3,         // no such device or session
  BUSY = 4,              // the driver refused a stop: the snapshot device is open or mounted
  BACKING_IN_USE = 5,    // the backing file is another session's
  TOO_MANY_SESSIONS = 6, // the driver's limit of 16 running sessions
  PERMISSION = 7,        // the socket's mode, or the snapshot device's open policy
};

// One error: its status and the line the user reads ("zlv: " is added).
struct error {
  int status = OK;
  std::string line;
  explicit operator bool() const { return status != OK; }
};

// Prints "zlv: <line>" on stderr and returns the status.
int report(const error &e);

// The control device of the daemon serving ZLV_STATE (or /run/zlv).
error open_control(control *ctl);

// A platform block device named as the host sees it: "sdb1", "/dev/sdb1" or
// the file DIR/dev/sdb1.
struct device {
  std::string name;  // "sdb1"
  std::string file;  // DIR/dev/sdb1
  unsigned major = 0, minor = 0;
  uint64_t size = 0;
};
error resolve_device(const std::string &arg, device *out);

// The host file of snapshot device zlvN.
error snapshot_file(int id, std::string *file);

// The driver refused StartZV2 on dev: why, as far as the reply and the
// session count tell.
error start_refused(control *ctl, const snap_shot_request &reply, long ret, const device &dev);

} // namespace zlvagent::cli
