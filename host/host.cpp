// Host commands, prerequisites and mount namespace for real file system runs.
#include "host/host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zlvhost {

// The words of argv are joined by single spaces without quoting, so the text is for reading, not
// for a shell. The time limit is tested first because run_command leaves status at -1 and signal
// at 0 for it, which would otherwise read as "did not run".
std::string command_result::describe(const std::vector<std::string> &argv) const {
  std::string s;
  for (auto &a : argv) s += (s.empty() ? "" : " ") + a;
  if (timed_out)
    s += ": timed out";
  else if (signal)
    s += ": killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  else if (status < 0)
    s += ": did not run";
  else
    s += ": exit status " + std::to_string(status);
  if (!output.empty()) s += "\n" + output;
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

command_result run_command(const std::vector<std::string> &argv, double timeout_s,
                           const std::function<void()> &on_stuck) {
  process_options opts;
  // A limit of zero or less becomes 1 ms, so the command still runs under a positive limit.
  opts.timeout_s = timeout_s > 0 ? timeout_s : 1e-3;
  opts.on_stuck = on_stuck;
  process_result p = run_process(argv, opts);
  command_result res;
  res.status = p.exited ? p.exit_status : -1;
  res.signal = p.timed_out ? 0 : p.signal;
  res.timed_out = p.timed_out;
  // A command that never started has no output, so the reason takes its place, and describe shows
  // it under "did not run".
  res.output = p.started ? std::move(p.out) : (argv.empty() ? "" : argv[0]) + ": " + strerror(p.start_error);
  return res;
}

bool have_program(const char *name) {
  std::string path = find_program(name);
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

std::string missing_prerequisite() {
  if (geteuid() != 0) return "root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse";
  struct stat st;
  // Only the node's presence and type are checked here; no loop device is opened or claimed.
  if (stat("/dev/loop-control", &st) != 0 || !S_ISCHR(st.st_mode)) return "loop devices";
  for (const char *tool : {"losetup", "mkfs.ext4", "e2fsck", "mount", "umount"})
    if (!have_program(tool)) return tool;
  return "";
}

int enter_private_mounts() {
  if (unshare(CLONE_NEWNS) != 0) return -errno;
  // A new namespace inherits the propagation of the old one's mounts; until this makes them
  // private, a mount made here could still reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -errno;
  // The FUSE control file system, for aborting a connection that hangs
  // (EBUSY: it is mounted already).
  mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
  return 0;
}

int detach_mount(const std::string &path) { return umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : -errno; }

int open_fuse_control_file(unsigned n, const char *file, int flags) {
  // Connection 42 and "abort" give "42/abort", a path relative to the root of fusectl.
  std::string name = std::to_string(n) + "/" + file;
  int fd = -1;
  int fs = fsopen("fusectl", FSOPEN_CLOEXEC);
  if (fs >= 0) {
    int mnt = fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0 ? fsmount(fs, FSMOUNT_CLOEXEC, 0) : -1;
    if (mnt >= 0) {
      fd = openat(mnt, name.c_str(), flags | O_CLOEXEC);
      close(mnt);  // the open file keeps the mount
    }
    close(fs);
  }
  // Reached after a failure of any step above, so errno on return is that of this open.
  if (fd < 0) fd = open(("/sys/fs/fuse/connections/" + name).c_str(), flags | O_CLOEXEC);
  return fd;
}

int open_fuse_abort_file(unsigned n) { return open_fuse_control_file(n, "abort", O_WRONLY); }

deadline::deadline(double timeout_s, std::function<void()> action) {
  thread_ = std::thread([this, timeout_s, action = std::move(action)] {
    std::unique_lock<std::mutex> guard(lock_);
    if (changed_.wait_for(guard, std::chrono::duration<double>(timeout_s), [this] { return cancelled_; })) return;
    fired_ = true;
    // Unlocked first, so that fired() and the locked part of cancel() need not wait for a slow
    // action.
    guard.unlock();
    action();
  });
}

deadline::~deadline() { cancel(); }

// If the action has already begun, the join waits for it to end, so what it captured must live
// until then. The action must not call this itself, as a thread cannot join itself.
void deadline::cancel() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool deadline::fired() const {
  std::lock_guard<std::mutex> guard(lock_);
  // True from just before the action starts, so it does not mean the action has finished.
  return fired_;
}

}  // namespace zlvhost
