// Host programs run as children: argv straight to exec (no shell), stdin
// from /dev/null or from a string, stdout and stderr captured, discarded or
// inherited, and a time limit that kills the child with its whole process
// group. The child gets descriptors 0-2 and nothing else of ours, every
// signal at its default and none blocked.
//
// Each child runs in a process group of its own (so that its helpers die
// with it) and is registered as a take-down step (host/takedown.h): a
// signal's take-down kills it, as a terminal's ^C would have, before the
// mounts and devices under it are taken down.
//
// Once the program's take-down has begun (takedown::ending), only the
// take-down's own steps start children: any other start is refused
// (start_error ECANCELED), so that nothing new reaches what is going.
//
// The wait is on a pidfd with the pipes, in one poll() with the deadline:
// no sleeping loop, no SIGCHLD. Safe to call from several threads at once.
// A program that ignores SIGCHLD or reaps every child (waitpid(-1)) takes
// the exit status away: such a child is reported as ended, status unknown.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zlvhost {

struct process_options {
  enum class sink {
    capture,    // into process_result::out (or ::err)
    discard,    // /dev/null
    inherit,    // this process's own descriptor
    to_stdout,  // stderr only: into the same capture as stdout, in order
  };
  sink out = sink::capture;
  sink err = sink::to_stdout;
  // Written to the child's stdin, which then closes; without it, stdin is
  // /dev/null.
  std::optional<std::string> input;
  // Seconds until the child and its group are killed; 0 for no limit.
  double timeout_s = 0;
  // A killed child that has not died this long after SIGKILL is stuck in
  // the kernel (a hung FUSE request): on_stuck is called once (abort what
  // it waits on), then it gets stuck_wait_s more before it is left to a
  // thread that reaps it whenever it ends.
  double kill_wait_s = 3;
  std::function<void()> on_stuck;
  double stuck_wait_s = 10;
  // Captured bytes kept per stream; the rest is read and dropped.
  size_t max_capture = 1u << 20;
};

struct process_result {
  bool started = false;
  int start_error = 0;   // errno of a start that failed (ENOENT: no such program)
  bool exited = false;   // exited of itself: exit_status is valid
  int exit_status = -1;
  int signal = 0;        // the signal that ended it
  bool timed_out = false;  // killed at its time limit
  bool left_running = false;  // killed but not dead in time (stuck in the kernel)
  std::string out, err;

  bool success() const { return exited && exit_status == 0; }
  // "exit status 2", "killed by signal 9 (Killed)", "timed out",
  // "did not start: No such file or directory", ...
  std::string describe() const;
};

// Runs argv[0] (looked up as find_program does when it has no '/') with
// argv, and waits for it under opts. Grandchildren that stay in the child's
// process group are killed when it ends, also when it ends of itself.
process_result run_process(const std::vector<std::string> &argv, const process_options &opts = {});

// The path exec would run for name: name itself when it holds a '/', else
// the first executable of that name on PATH, then /usr/sbin and /sbin
// (root's tools, which a user's PATH may lack); empty when none is.
std::string find_program(const std::string &name);

}  // namespace zlvhost
