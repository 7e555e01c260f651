// Applications on a real file system: a built-in one (tasks that create,
// overwrite, append, rename and delete files of many sizes, with fsyncs)
// or fio, and the manifest of a directory (names, sizes, checksums) taken
// at a frozen point and compared against a snapshot's files.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zlvhost {

struct file_entry {
  uint64_t size = 0;
  uint64_t hash = 0;
  bool operator==(const file_entry &) const = default;
};

// Relative path -> entry, for the regular files under a directory (not
// lost+found).
using manifest = std::map<std::string, file_entry>;

// Reads every file. false with *error when a file cannot be read.
bool take_manifest(const std::string &dir, manifest *out, std::string *error);
// One line per difference ("missing a/b", "size a/b 10 != 12", "content
// a/b", "extra a/c"); empty when they agree.
std::vector<std::string> compare_manifests(const manifest &expected, const manifest &got);
// Entries of before whose file is gone or different in after.
unsigned count_changed(const manifest &before, const manifest &after);

uint64_t hash_bytes(const void *data, size_t len, uint64_t seed = 0);

struct workload_config {
  std::string dir;          // created if missing
  unsigned threads = 3;
  uint64_t seed = 1;
  uint64_t max_bytes = 48ull << 20;  // the files kept stay under this in total
  unsigned max_file = 4u << 20;      // largest file made
};

struct workload_stats {
  uint64_t ops = 0, bytes = 0, fsyncs = 0;
  uint64_t creates = 0, overwrites = 0, appends = 0, renames = 0, deletes = 0;
  uint64_t errors = 0;
  std::string first_error;
};

// The built-in workload, on threads of its own until stop().
class file_workload {
 public:
  explicit file_workload(const workload_config &config) : config_(config) {}
  ~file_workload() { stop(); }
  file_workload(const file_workload &) = delete;
  file_workload &operator=(const file_workload &) = delete;

  // false with *error when the directory cannot be made.
  bool start(std::string *error);
  void stop();
  workload_stats stats() const;
  // Operations finished so far (read while running).
  uint64_t ops_done() const { return ops_.load(); }
  uint64_t bytes_done() const { return bytes_.load(); }

 private:
  void run(unsigned index);

  workload_config config_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> ops_{0}, bytes_{0};
  std::vector<std::thread> threads_;
  std::vector<workload_stats> per_thread_;
};

struct fio_result {
  bool ok = false;
  double write_bytes_per_s = 0;
  uint64_t write_bytes = 0;
  std::string error;
};

// fio writing files under dir for seconds (random 4 KiB to 64 KiB writes
// with an fsync every 16, two jobs); its report parsed.
fio_result run_fio(const std::string &dir, double seconds, uint64_t size_per_job, double timeout_s);

}  // namespace zlvhost
