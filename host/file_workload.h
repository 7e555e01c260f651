// Applications on a real file system: a built-in one (tasks that create,
// overwrite, append, rename and delete files of many sizes, with fsyncs)
// or fio, and the manifest of a directory (names, sizes, checksums) taken
// at a frozen point and compared against a snapshot's files.
//
// The workload and the manifest run in child processes (zlv-fswork, found
// next to the running program or where it is installed), never on threads
// of the caller: the caller serves the device under the mount, and a
// caller killed outright must leave nothing of its own waiting on it. Each
// child dies with the process (the parent-death signal); a signal's
// take-down stops it before the mounts go.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/takedown.h"

namespace zlvhost {

struct file_entry {
  uint64_t size = 0;
  uint64_t hash = 0;
  bool operator==(const file_entry &) const = default;
};

// Relative path -> entry, for the regular files under a directory (not
// lost+found).
using manifest = std::map<std::string, file_entry>;

// Reads every file, in a child process. false with *error when a file
// cannot be read or the child does not answer within timeout_s (it is
// killed; on_stuck is called once when even that does not end it).
bool take_manifest(const std::string &dir, manifest *out, std::string *error, double timeout_s = 600,
                   const std::function<void()> &on_stuck = nullptr);
// One line per difference ("missing a/b", "size a/b 10 != 12", "content
// a/b", "extra a/c"); empty when they agree.
std::vector<std::string> compare_manifests(const manifest &expected, const manifest &got);
// Entries of before whose file is gone or different in after.
unsigned count_changed(const manifest &before, const manifest &after);

// XXH3-64; a manifest's hash of a file is hash_bytes of its whole contents.
// A checksum for comparing copies within a run, not a MAC.
uint64_t hash_bytes(const void *data, size_t len, uint64_t seed = 0);

// For a process that serves FUSE files under mounts of a mount namespace
// of its own (enter_private_mounts): a child that keeps the namespace until
// the last thread of this process is gone, whatever ends it. Without it, a
// process killed outright would unmount the namespace's file systems in
// its own exit, before its descriptor of the FUSE device is closed, and
// wait for ever on the file it no longer serves. Once this process is gone
// the child also ends the FUSE connections of the mounts made after this
// call and thaws the others (a kill inside a freeze). "" or what failed.
std::string hold_mount_namespace();

// Where zlv-fswork is: next to the running program, else where it is
// installed; "" when neither has it.
std::string fswork_program();

struct workload_config {
  std::string dir;          // created if missing
  // A mount point holding dir: the workload works in the file system
  // mounted there when it starts, and only in it (after a detach too); it
  // does not start when nothing is mounted there.
  std::string within;
  unsigned threads = 3;
  uint64_t seed = 1;
  uint64_t max_bytes = 48ull << 20;  // the files kept stay under this in total
  unsigned max_file = 4u << 20;      // largest file made
  double stop_timeout_s = 60;        // for the writers to finish their operation
  // Called once when the child, killed past stop_timeout_s, still does
  // not end (stuck in the kernel on the device): ends what it waits on.
  std::function<void()> on_stuck;
};

struct workload_stats {
  uint64_t ops = 0, bytes = 0, fsyncs = 0;
  uint64_t creates = 0, overwrites = 0, appends = 0, renames = 0, deletes = 0;
  uint64_t errors = 0;
  std::string first_error;
};

// The built-in workload, in a child process until stop().
class file_workload {
 public:
  explicit file_workload(const workload_config &config) : config_(config) {}
  ~file_workload();
  file_workload(const file_workload &) = delete;
  file_workload &operator=(const file_workload &) = delete;

  // false with *error when the child cannot start or cannot make the
  // directories.
  bool start(std::string *error);
  // Signals the child and waits for its last figures (killed past
  // stop_timeout_s). A child that did not end by itself with its figures
  // counts as one failed operation, said in first_error.
  void stop();
  // The figures: final after stop, else the child's latest.
  workload_stats stats() const;
  // Operations finished and bytes written so far (asked of the child while
  // it runs).
  uint64_t ops_done() const { return ask().ops; }
  uint64_t bytes_done() const { return ask().bytes; }

 private:
  workload_stats ask() const;
  void end_child();
  void lost(const std::string &why) const;

  workload_config config_;
  mutable std::mutex lock_;  // the child's socket and the figures
  std::atomic<pid_t> pid_{0};
  int pidfd_ = -1;
  mutable int sock_ = -1;
  mutable workload_stats last_;
  mutable std::string partial_;  // of a line read from the child
  bool ended_ = false;
  host_object step_;
};

// A file opened in a child process (zlv-fswork), for a process that serves
// the file (a FUSE export) and so must not call it itself: each call is
// made by the child, with a time limit. The results are as the C library's
// (-1 with errno set; ETIMEDOUT when the child did not answer in time, and
// it is killed, or ECHILD once it is gone).
class child_file {
 public:
  // Null with errno set when the file cannot be opened.
  static std::unique_ptr<child_file> open(const std::string &path, int flags, double timeout_s = 120);
  ~child_file();
  child_file(const child_file &) = delete;
  child_file &operator=(const child_file &) = delete;

  ssize_t pread(void *buf, size_t n, off_t off);  // O_DIRECT files too (the child's buffer is aligned)
  ssize_t pwrite(const void *buf, size_t n, off_t off);
  int fsync();
  // fstat's st_size, or -1.
  long long size();

 private:
  child_file() = default;
  int64_t call(uint32_t op, uint64_t off, uint64_t len, const void *out, void *in);
  void end();

  pid_t pid_ = -1;
  int pidfd_ = -1, sock_ = -1;
  double timeout_s_ = 120;
  host_object step_;
};

struct fio_result {
  bool ok = false;
  double write_bytes_per_s = 0;
  uint64_t write_bytes = 0;
  std::string error;
};

// fio writing files under dir for seconds (random 4 KiB to 64 KiB writes
// with an fsync every 16, two jobs); its report parsed.
// With within (a mount point holding dir), fio writes only in the file
// system mounted there when it starts, and does not start without one.
fio_result run_fio(const std::string &dir, double seconds, uint64_t size_per_job, double timeout_s,
                   const std::string &within = "");

}  // namespace zlvhost
