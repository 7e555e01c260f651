// `zlv run --real-fs`: the real file system job as the zlv program runs it.
#pragma once

#include "agent/job.h"

namespace realfs {

// Runs the job with the program's options (disk size, writers as workload
// threads, duration as each measured window, seed, kept directory,
// completion) and prints its report (as JSON with json). The exit status:
// 0 when the snapshot checked clean and matched, 1 when the job failed, 2
// when the machine lacks root, /dev/fuse or loop devices (said on stderr).
int run_real_fs(const zlvagent::job_options &options, bool json);

}  // namespace realfs
