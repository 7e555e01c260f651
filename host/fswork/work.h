// What zlv-fswork does in its own process: the built-in file workload's
// writer threads and the manifest of a directory. It runs apart from the
// process that serves the file system's device, so that a serving process
// killed outright takes the device down and these calls fail instead of
// waiting on it for ever.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fswork {

struct workload_params {
  std::string dir;
  unsigned threads = 3;
  uint64_t seed = 1;
  uint64_t max_bytes = 48ull << 20;
  unsigned max_file = 4u << 20;
};

// The writer threads, until stop().
class writers {
 public:
  explicit writers(const workload_params &p) : p_(p), counts_(p.threads) {}
  ~writers() { stop(); }
  writers(const writers &) = delete;
  writers &operator=(const writers &) = delete;
  // Makes the directories and starts the threads; "" or what failed.
  std::string start();
  void stop();
  // {"ops", "bytes", "fsyncs", "creates", "overwrites", "appends",
  // "renames", "deletes", "errors", "first_error"}, so far.
  nlohmann::json stats() const;

 private:
  struct counts {
    std::atomic<uint64_t> ops{0}, bytes{0}, fsyncs{0}, creates{0}, overwrites{0}, appends{0}, renames{0},
        deletes{0}, errors{0};
  };
  void run(unsigned index);
  void failed(const std::string &what);

  workload_params p_;
  std::vector<counts> counts_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex error_lock_;
  std::string first_error_;
};

// The calls on a file held open by `zlv-fswork file` (host byte order:
// both ends are this machine's): a request ('r' pread, 'w' pwrite, 'f'
// fsync, 's' size), then len bytes for a write; an answer, then its
// result's bytes for a read. The first answer is the open's.
struct file_request {
  uint32_t op;
  uint32_t unused;
  uint64_t off, len;
};
struct file_answer {
  int64_t result;  // bytes, 0 or a size; -errno on failure
};

// Opens path with flags and answers calls on it from sock until sock ends.
int serve_file(const std::string &path, int flags, int sock);

// The regular files under dir (lost+found left out), by relative path:
// {"files": [[path, size, hash], ...]}, or {"error": text}. The hash is
// XXH3-64 with seed 0 of the whole contents.
nlohmann::json manifest_of(const std::string &dir);

// A mount of this process's mount namespace (/proc/self/mountinfo).
struct mount_entry {
  int id = 0;
  unsigned major = 0, minor = 0;  // of the file system's device
  std::string point;              // unescaped
  std::string fstype;             // "ext4", "fuse", "fuseblk", "fusectl", ...
};
std::vector<mount_entry> namespace_mounts();

// Takes back what a program that died left holding the mounts of its own
// namespace: aborts the FUSE connection of each fuse mount among mounts
// (nothing serves it any longer), detaches the loop devices over their
// files (only marked, where a mount still holds one), then thaws each
// other one (FITHAW;
// "not frozen" is no failure). Writers blocked on a frozen file system sit
// where no signal reaches them, and the namespace, its mounts and their
// loop devices stay with them. The mount points thawed, for a message.
std::vector<std::string> release_mounts(const std::vector<mount_entry> &mounts);

// Whether process pid is on its way out but not gone: a task of it has
// SIGKILL pending (a kill, or an exit of the whole group, that a task
// blocked in the kernel has not yet seen).
bool dying(pid_t pid);

}  // namespace fswork
