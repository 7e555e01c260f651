// How `zlv run` shows its job: progress while copying, then the report as
// text or as one JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/job.h"

namespace zlvagent {

// A bar redrawn in place on a terminal; on anything else a line at most
// every `interval` and at the end of each step.
class progress_printer {
public:
  progress_printer(FILE *out, bool terminal, std::chrono::milliseconds interval = std::chrono::seconds(1));
  void operator()(const char *step, uint64_t done, uint64_t total);

private:
  FILE *out_;
  bool terminal_;
  std::chrono::milliseconds interval_;
  std::string step_;
  std::chrono::steady_clock::time_point started_, last_;
  bool drawn_ = false;
};

// The version of the JSON report's layout, its "schema" key: the same in
// every mode; keys are only ever added within one version.
constexpr int REPORT_SCHEMA = 1;

// The report, one line per item, ending with the verdict line.
std::string format_report(const job_report &rep);
// The same as one JSON object (no trailing newline).
std::string report_json(const job_report &rep);
// "verified: full 223 MiB identical, incremental 37 MiB identical", or
// "FAILED: ..." with the first failure.
std::string verdict_line(const job_report &rep);
// "223 MiB", "37.5 MiB", "812 KiB", "512 B".
std::string human_bytes(uint64_t bytes);

} // namespace zlvagent
