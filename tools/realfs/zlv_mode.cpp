// `zlv run --real-fs`; see zlv_mode.h.
#include "tools/realfs/zlv_mode.h"

#include <cstdio>

#include "tools/realfs/host.h"
#include "tools/realfs/realfs_job.h"

namespace realfs {

// Checks the machine, isolates its mounts, translates the program's options into the job's own and
// turns the report into output and an exit status. Progress goes to stderr, which leaves stdout to
// the report.
int run_real_fs(const zlvagent::job_options &options, bool json) {
  std::string missing = missing_prerequisite();
  if (!missing.empty()) {
    fprintf(stderr, "zlv: --real-fs needs %s on this machine\n", missing.c_str());
    return 2;
  }
  // While the program has one thread: mounts that a killed run leaves go
  // away with its namespace.
  int err = enter_private_mounts();
  if (err) fprintf(stderr, "zlv: no mount namespace of its own (errno %d); mounts are taken down at the end\n", -err);

  job_options o;
  o.disk_mib = options.disk_mib < 128 ? 128 : options.disk_mib;
  o.threads = options.writers;
  // A duration of 5 becomes 10; zero or less becomes 1, so the phase is never empty.
  o.phase_s = options.duration_s > 0 ? options.duration_s * 2 : 1;
  o.seed = options.seed;
  o.keep_dir = options.keep_dir;
  o.irq_completion = options.completion == zlvagent::completion_kind::irq;
  job_report rep = run_job(o, [json](const std::string &step) {
    if (!json) {
      fprintf(stderr, "zlv: %s ...\n", step.c_str());
      fflush(stderr);
    }
  });
  if (json)
    printf("%s\n", report_json(rep).c_str());
  else
    fputs(format_report(rep).c_str(), stdout);
  // An error spanning several lines is also written to stderr, in JSON mode too.
  if (!rep.ok() && rep.error.find('\n') != std::string::npos) fprintf(stderr, "zlv: %s\n", rep.error.c_str());
  return rep.ok() ? 0 : 1;
}

}  // namespace realfs
