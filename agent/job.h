// The main job of `zlv run`: a full backup under live writes, then an
// incremental built from the change records, both verified byte for byte
// against the images taken at the frozen points.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zlvagent {

enum class disk_kind { own, multi_queue };
enum class completion_kind { inline_, irq };

struct job_options {
  uint64_t disk_mib = 256;         // the whole disk; partition 1 is most of it
  unsigned block_size = 4096;      // of the file system on partition 1
  unsigned writers = 4;
  double duration_s = 1.0;         // writes before each snapshot
  disk_kind kind = disk_kind::own;
  completion_kind completion = completion_kind::inline_;
  unsigned delay_min_us = 0, delay_max_us = 100;  // interrupt completion delays
  uint64_t seed = 1;
  std::string keep_dir;            // keep the images here; empty: a removed temporary directory
  unsigned pause_us = 1000;        // between two writes of one writer
};

// Progress of a long step: name, done, total (bytes).
using progress_fn = std::function<void(const char *step, uint64_t done, uint64_t total)>;

struct copy_report {
  bool done = false;
  int session_id = 0;
  double sec_get_freez = 0, sec_froze = 0;  // the driver's durations
  double frozen_to_thawed_s = 0;            // frozen point to thaw, measured
  double capture_s = 0;                     // of the image, inside the freeze
  uint64_t blocks_cowed = 0;                // distinct live blocks written while it ran
  uint64_t backing_bytes = 0;               // backing-file size at the stop
  uint64_t snapshot_bytes_read = 0;
  double copy_s = 0;
  uint64_t live_writes_during_copy = 0;
  uint64_t image_bytes = 0;                 // bytes compared
  bool verified = false;
  uint64_t first_diff = 0;                  // when not verified
  std::string session_error;                // GetSessionError at the stop
};

struct job_report {
  std::string version;                      // "4.18.414 build 269"
  std::vector<std::string> banner;          // the driver's load lines
  job_options options;
  uint64_t partition_bytes = 0;
  copy_report full, incr;
  uint64_t records = 0;
  uint64_t record_sectors = 0;              // sectors the records cover (union)
  uint64_t written_sectors = 0;             // sectors written between the two starts (union)
  uint64_t uncovered_sectors = 0;           // written and not covered
  bool tracking_complete = false;
  uint64_t writes_total = 0, write_errors = 0;
  bool live_intact = false;                 // live partition holds exactly what was written
  uint64_t leaked_allocations = 0;
  double elapsed_s = 0;
  std::string error;                        // the first failure, empty when none
  bool ok() const;
};

// Kernel log lines worth showing as they come (the driver's load banner).
using kernel_line_fn = std::function<void(const std::string &line)>;

// Runs the whole job on a freshly booted platform; shuts it down again.
job_report run_job(const job_options &options, const progress_fn &progress,
                   const kernel_line_fn &kernel_line = nullptr);

// The driver's version ("4.18.414 build 269") as GetVersion gives it, from a
// platform booted for the question; "" with *err set when it cannot be had.
std::string driver_version(std::string *err);

} // namespace zlvagent
