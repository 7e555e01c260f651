// The host side of a real file system run: host commands with time limits,
// the machine's prerequisites, a private mount namespace, and a deadline
// that acts when a blocking host call does not return.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/subprocess.h"
#include "host/takedown.h"

namespace zlvhost {

struct command_result {
  int status = -1;         // exit status; -1 when killed or not started
  int signal = 0;          // the signal that ended it, other than the time limit's
  bool timed_out = false;  // killed at its time limit
  std::string output;      // stdout and stderr together
  std::string describe(const std::vector<std::string> &argv) const;
};

// Runs argv (argv[0] looked up as find_program does) with its output
// captured: run_process (host/subprocess.h) with stdout and stderr
// together. Past timeout_s the command is killed with its process group; a
// command that does not die within a few seconds (stuck in the kernel, as
// on a hung FUSE request) gets on_stuck called once, then a last wait.
command_result run_command(const std::vector<std::string> &argv, double timeout_s,
                           const std::function<void()> &on_stuck = nullptr);

// What this machine lacks for a real file system run: "root", "/dev/fuse",
// "loop devices" or a missing tool's name; empty when nothing is missing.
std::string missing_prerequisite();
// Whether a program is on PATH (or in /usr/sbin or /sbin).
bool have_program(const char *name);

// Moves this process into a mount namespace of its own whose mounts do not
// propagate to the host, so that mounts left by a killed run go away with
// it. Must run while the process has one thread. 0 or -errno.
int enter_private_mounts();

// Lazily unmounts path (umount2 with MNT_DETACH). 0 or -errno.
int detach_mount(const std::string &path);

// fusectl's file `file` ("abort", "waiting") of FUSE connection n, opened
// with flags, or -1 with errno set. fusectl is mounted for the caller
// alone, attached nowhere, so that this works whether or not the host
// mounted it and leaves nothing on the host (the mount goes with the
// file); where the kernel lacks such mounts, the host's mount of it. The
// file stays that connection's: once the connection has ended it reaches
// nothing (a read gives 0 bytes), even when the number goes to another.
int open_fuse_control_file(unsigned n, const char *file, int flags);
// Its abort file, opened for writing.
int open_fuse_abort_file(unsigned n);

// temp_dir: host/takedown.h.

// Calls action on a thread of its own if cancel() has not been called
// within timeout_s (the destructor cancels).
class deadline {
 public:
  deadline(double timeout_s, std::function<void()> action);
  ~deadline();
  deadline(const deadline &) = delete;
  deadline &operator=(const deadline &) = delete;
  void cancel();
  bool fired() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool cancelled_ = false, fired_ = false;
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace zlvhost
