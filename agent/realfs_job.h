// The real file system job (`zlv run --real-fs`): ext4 on an emulated
// partition through FUSE and loop, a built-in file workload throughout,
// and the driver as a backup agent uses it: the workload's write
// throughput with no driver, under a snapshot with change tracking, and
// with change tracking only (after the snapshot's stop); the snapshot device
// exported the same way, checked with e2fsck -fn, mounted read-only and
// compared with the manifest taken at the frozen point.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/job.h"
#include "host/file_workload.h"
#include "host/host_fs.h"

namespace realfs {

struct job_options {
  uint64_t disk_mib = 512;
  unsigned threads = 3;        // of the built-in workload
  double phase_s = 3;          // each measured window
  uint64_t seed = 1;
  std::string writer = "auto"; // the measured writer: fio, builtin, or auto (fio where installed)
  bool irq_completion = true;  // the disk completes from the interrupt thread
  std::string keep_dir;        // keeps disk and backing file; empty: a removed temporary directory
  double step_timeout_s = 60;
  // What to run: each measured window, and the snapshot's check. A run
  // without the check (a benchmark's) is ok without it.
  bool measure_no_driver = true, measure_cow = true, measure_tracking = true;
  bool check_snapshot = true;
};

struct phase_figures {
  bool measured = false;
  uint64_t bytes = 0;
  double seconds = 0;
  double bytes_per_s = 0;
};

struct job_report {
  std::string missing;          // a prerequisite the machine lacks: nothing ran
  std::string version;          // "4.18.414 build 269"
  std::vector<std::string> banner;
  std::string writer;           // "fio" or "built-in"
  uint64_t partition_bytes = 0;
  phase_figures no_driver, cow, tracking;
  int session_id = 0;
  double sec_get_freez = 0, sec_froze = 0;  // the driver's freeze figures
  zlvhost::freeze_times host_freeze;                 // FIFREEZE/FITHAW as the host took them
  double manifest_s = 0;                    // of the frozen window, taking the manifest
  uint64_t manifest_files = 0, manifest_bytes = 0;
  zlvhost::fsck_result fsck;
  bool snapshot_checked = false;            // mounted and compared
  std::vector<std::string> differences;     // snapshot against manifest
  unsigned changed_after = 0;               // frozen files changed on the live fs later
  zlvhost::workload_stats churn;
  uint64_t change_records = 0;
  std::string session_error;
  uint64_t leaked_allocations = 0;
  double elapsed_s = 0;
  std::string error;            // the first failure
  bool check_wanted = true;
  bool ok() const;
};

using job_progress = std::function<void(const std::string &step)>;

// Boots the platform, runs the job, takes everything down and shuts the
// platform down again. Callers enter a mount namespace of their own first
// where they can (enter_private_mounts, while they have one thread, then
// hold_mount_namespace), so that a killed run leaves no mount behind; every
// way out of the job takes its mounts down either way. This process serves
// the FUSE files under the mounts: every call on the mounts is a child's.
job_report run_job(const job_options &options, const job_progress &progress = nullptr);

std::string format_report(const job_report &rep);
// The report's last line: "verified: ...", "SKIPPED: ..." or "FAILED: ...".
std::string verdict_line(const job_report &rep);
std::string report_json(const job_report &rep);

// For benchmarks. The three write figures of one run (bytes per second),
// 0 where the run failed (*error says why); the first run enters a mount
// namespace of its own where it can, which the later ones share.
struct write_figures {
  double no_driver = 0, tracking_only = 0, cow = 0;
  double freeze_window_s = 0;  // the driver's freeze to thaw
};
write_figures measure_writes(const job_options &options, std::string *error);
// One figure alone, for runs taken in pairs: a run that measures only that
// window (and skips the snapshot's check). Bytes per second, or -1 with
// *error set.
enum class write_mode { no_driver, tracking_only, cow };
double measure_write(write_mode mode, job_options options, std::string *error);

// `zlv run --real-fs`: runs the job with the program's options (disk size,
// writers as workload threads, duration as each measured window, seed, kept
// directory, completion) and prints its report (as JSON with json). The exit
// status: 0 when the snapshot checked clean and matched, 1 when the job
// failed, 2 when the machine lacks root, /dev/fuse or loop devices (said on
// stderr).
int run_real_fs(const zlvagent::job_options &options, bool json);
// Before run_real_fs, while the program has one thread: what the machine
// lacks (said, and 2), else 0 in a mount namespace of its own.
int prepare_host();
// Options of `zlv run` that a real file system run cannot honour, named in
// a line for the user; "" when all hold. given: the options named on the
// command line.
std::string unsupported_option(const zlvagent::job_options &options, const std::vector<std::string> &given);

}  // namespace realfs
