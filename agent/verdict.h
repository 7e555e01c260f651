// The checks behind a run's verdict: an image against the point-in-time
// bytes it must hold, and the change records against the sectors written.
// Each records what it found in the report and, on a failure, the report's
// error (the first failure of a run stays its error).
#pragma once

#include <string>
#include <vector>

#include "agent/backup.h"
#include "agent/job.h"
#include "agent/workload.h"

namespace zlvagent {

// dir/name byte for byte, and its size, against expected: sets cr's
// verified and first_diff.
verify_result check_image(job_report *rep, copy_report *cr, const std::string &dir, const std::string &name,
                          const std::vector<char> &expected);

// Every sector the writes touched (a partial sector at either end counts
// whole) against the sectors the records name: sets the report's written
// and uncovered counts. A sector left uncovered fails a run whose tracking
// was reported complete.
void check_coverage(job_report *rep, const std::vector<write_entry> &writes, const extents &changed);

} // namespace zlvagent
