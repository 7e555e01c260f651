// Writes of a real workload on ext4 (the host's, through FUSE and loop) over
// the live device: change tracking only and under a snapshot, each against
// the same workload with no driver, taken in interleaved pairs. Each run
// builds its own platform, file system and session, so the suite gives the
// bench's platform up while it runs.
#include <emu/boot.h>

#include "bench/harness.h"
#include "host/host.h"
#include "agent/realfs_job.h"

namespace bench {
namespace {

double one_run(realfs::write_mode mode, report &rep, bool *failed) {
  realfs::job_options jo;
  jo.disk_mib = 256;
  jo.phase_s = 2;
  std::string error;
  double bps = realfs::measure_write(mode, jo, &error);
  if (bps < 0) {
    if (!*failed)
      rep.fail("realfs", error);
    *failed = true;
    return -1;
  }
  return bps / (1024.0 * 1024.0);
}

void run(report &rep, const options &opt) {
  if (opt.quick) {
    rep.skip("realfs", "not in a quick run (each run makes a real file system)");
    return;
  }
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) {
    rep.skip("realfs", "a real file system needs " + missing);
    return;
  }
  // Every run is a whole job of its own; five pairs keep the suite to a
  // couple of minutes.
  options o = opt;
  o.pairs = 5;
  bool failed = false;
  emu::shutdown();
  figure *f = ratio_figure(
      rep, o, "realfs_write_tracking_only", "change tracking", "no driver", "MiB/s",
      [&] { return one_run(realfs::write_mode::tracking_only, rep, &failed); },
      [&] { return one_run(realfs::write_mode::no_driver, rep, &failed); });
  if (f) {
    f->target_kind = goal::at_least;
    f->target = 0.95;
  }
  f = ratio_figure(rep, o, "realfs_write_cow", "under a snapshot", "no driver", "MiB/s",
                   [&] { return one_run(realfs::write_mode::cow, rep, &failed); },
                   [&] { return one_run(realfs::write_mode::no_driver, rep, &failed); });
  if (f) {
    f->target_kind = goal::at_least;
    f->target = 0.70;
  }
  emu::boot();
}

suite_registrar reg({"realfs", 60, run});

}  // namespace
}  // namespace bench
