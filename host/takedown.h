// Every way out of a program that made things on the host: a registry of
// the host objects it made (temporary directories, mounts, loop devices,
// FUSE connections, child processes), taken down newest first, each step
// with a time limit, on a normal end and on SIGINT, SIGTERM or SIGHUP.
//
//   zlvhost::takedown::handle_signals("zlv");    // once, early in main
//   zlvhost::temp_dir dir("zlv-");               // removed on every way out
//   zlvhost::host_object mnt("unmount /mnt/x", [&] { umount2(...); }, 20,
//                            [&] { export.abort(); });
//   ...
//   mnt.take_down();                             // or when mnt goes out of scope
//
// On the first signal a thread of its own runs the program's on_signal
// callback (stop the workload), then every registered step newest first,
// prints "<program>: interrupted" and ends the process with 128 + the
// signal's number. A second signal, or a step past its limit, calls the
// step's abort (for a FUSE export: abort its own connection, so that every
// request in flight fails with EIO instead of hanging) and moves on.
//
// A directory registered with remove_at_exit is also removed when the
// process dies by SIGKILL: a small process forked at the first
// registration removes whatever is still registered once the program is
// gone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zlvhost {

namespace takedown {

using step_fn = std::function<void()>;

// Registers a take-down step; returns its id (> 0). The step runs in the
// mount namespace of the thread that registers it (a thread may have left
// the program's own, see host.h: enter_private_mounts). abort, when given, is
// called once if the step is still running limit_s after it began, or on a
// second signal; a step that still does not end within a few seconds more
// is left behind and the take-down goes on.
uint64_t add(std::string name, step_fn take_down, double limit_s = 10, step_fn abort = nullptr);
// Runs step id now (its owner's normal path), with its limit and abort, and
// removes it. Returns false when it did not end in time (it was aborted
// and left). A step already run, or run by a signal's take-down, is not
// run again; while a signal's take-down is under way the caller waits for
// it (the process ends there).
bool run(uint64_t id);
// Forgets step id without running it (its owner took the object down).
// While a signal's take-down runs it, waits for it to end: the owner may
// free what the step reaches once this returns.
void forget(uint64_t id);
// Runs every registered step, newest first.
void run_all();
// How many steps are registered.
size_t count();

// Starts the process that removes remove_at_exit's directories after a
// SIGKILL (else started by the first of them). A program that enters a
// mount namespace of its own starts it before, so that it works in the
// namespace the directories are seen in.
void start_reaper();

// Makes SIGINT, SIGTERM and SIGHUP start the take-down described above;
// call it early in main, before other threads start (they inherit the
// blocked mask). on_signal, when given, runs first on the take-down thread.
// program names the process in the "interrupted" line.
void handle_signals(const std::string &program, step_fn on_signal = nullptr);
// The signal that started a take-down, 0 when none did.
int signal_received();
// Whether a take-down of the whole program (a signal's, or
// take_down_and_exit's) has begun.
bool ending();

// Host commands start only while the program is not being taken down:
// once its take-down has begun, nothing new may reach the host objects
// that are going (a command started after an unmount would write into the
// bare mount point). A permit is held from that check until the child is
// registered as a step, so that no take-down begins in between; the
// take-down's own steps are always granted one.
class start_permit {
 public:
  start_permit();
  ~start_permit();
  start_permit(const start_permit &) = delete;
  start_permit &operator=(const start_permit &) = delete;
  bool granted() const { return granted_; }

 private:
  bool granted_ = false;
  bool counted_ = false, locked_ = false;
};
// Ends the process as a signal's take-down does: every step, newest
// first, the "interrupted" line, exit status 128 + sig. For watchdogs.
[[noreturn]] void take_down_and_exit(int status);

// Removes path with what it holds (never crossing into a mount) when the
// process ends in any way, SIGKILL included, unless forget_at_exit(path)
// is called first.
void remove_at_exit(const std::string &path);
void forget_at_exit(const std::string &path);

}  // namespace takedown

// One registered step, run by take_down() or the destructor.
class host_object {
 public:
  host_object() = default;
  host_object(std::string name, takedown::step_fn take_down, double limit_s = 10,
              takedown::step_fn abort = nullptr)
      : id_(takedown::add(std::move(name), std::move(take_down), limit_s, std::move(abort))) {}
  ~host_object() { take_down(); }
  host_object(host_object &&o) noexcept : id_(o.id_) { o.id_ = 0; }
  host_object &operator=(host_object &&o) noexcept {
    if (this != &o) {
      take_down();
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  host_object(const host_object &) = delete;
  host_object &operator=(const host_object &) = delete;
  // Runs the step now; false when it had to be aborted.
  bool take_down() {
    uint64_t id = id_;
    id_ = 0;
    return id ? takedown::run(id) : true;
  }
  // The object is gone by other means: the step is not run.
  void release() {
    if (id_)
      takedown::forget(id_);
    id_ = 0;
  }
  bool armed() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// A directory made with mkdtemp under parent (default $TMPDIR, else /tmp),
// prefix followed by six random characters, removed with what it holds
// (never crossing into a mount) on every way out, SIGKILL included. keep()
// leaves it in place.
class temp_dir {
 public:
  explicit temp_dir(const char *prefix, const std::string &parent = "");
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  // Removes it now; what cannot go yet (a mount under it) is still
  // removed by the reaper once the program is gone.
  void remove();
  // Leaves it (and what it holds) in place on every way out.
  void keep();

 private:
  std::string path_;
  host_object step_;
};

// Removes path and what it holds without crossing into a mount point and
// without following symbolic links; what cannot be removed stays.
void remove_tree(const std::string &path);

}  // namespace zlvhost
