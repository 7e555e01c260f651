// Host writes through zlvd's export of the platform's devices: a host
// program (dd, in a child process, with direct I/O and an fsync at the end)
// writing a partition's file under DIR/dev, with change tracking active
// against the same writes with no driver loaded, in interleaved pairs. The
// export runs opens and I/O in the tasks standing for the writer's host
// threads, as zlvd does, so the ratio shows what tracking costs on top of
// the export's own cost.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/agent_rig.h"
#include "bench/harness.h"
#include "bench/rig.h"
#include "daemon/processes.h"
#include "host/fuse_export.h"
#include "host/host.h"

namespace bench {
namespace {

constexpr uint64_t PART_BYTES = 256ull << 20;
constexpr uint64_t WRITE_BYTES = 128ull << 20;  // per run
constexpr const char *BS = "64K";

// The host program's writes: MiB/s from its start to its exit, or -1.
double host_writes(const std::string &file, report &rep) {
  std::string count = std::to_string(WRITE_BYTES / (64 << 10));
  std::vector<std::string> argv = {"dd", "if=/dev/zero", "of=" + file, std::string("bs=") + BS, "count=" + count,
                                   "oflag=direct", "conv=notrunc,fsync", "status=none"};
  double t0 = now_seconds();
  zlvhost::command_result r = zlvhost::run_command(argv, 300);
  double s = seconds_since(t0);
  if (r.status != 0) {
    rep.fail("daemon_write_tracking_only", r.describe(argv));
    return -1;
  }
  return (double)WRITE_BYTES / s / (1 << 20);
}

void run(report &rep, const options &opt) {
  if (opt.quick) {
    rep.skip("daemon", "not in a quick run (it mounts a FUSE file system on the host)");
    return;
  }
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) {
    rep.skip("daemon", "the export needs " + missing);
    return;
  }
  live_disk *d = make_live_disk(opt.dir, "sdt", PART_BYTES);
  if (!d) {
    rep.fail("daemon_write_tracking_only", "making the disk failed");
    return;
  }
  std::string mnt = opt.dir + "/daemon-dev";
  mkdir(mnt.c_str(), 0755);
  zlvhost::export_config ec;
  ec.mount_dir = mnt;
  ec.all_devices = true;
  ec.comm = "zlvd-dev";
  ec.run_as_caller = [](pid_t tid, const std::function<void()> &fn) -> int {
    pid_t pid = tid > 0 ? zlvd::host_thread_group(tid) : -1;
    if (pid <= 0 || pid == getpid()) return -ESRCH;
    int r = zlvd::run_in_host_thread(pid, tid, fn);
    return r == -ESRCH && tid != pid ? zlvd::run_in_host_thread(pid, 0, fn) : r;
  };
  std::string error;
  std::unique_ptr<zlvhost::block_export> ex = zlvhost::block_export::start(ec, &error);
  if (!ex) {
    rep.fail("daemon_write_tracking_only", "the export: " + error);
    destroy_live_disk(d);
    return;
  }
  std::string file = ex->file_path(d->name);
  const std::string backing = opt.dir + "/daemon.cow";
  auto tracking = [&]() -> double {
    driver_load drv;
    if (!drv.load() || !drv.start(*d, backing) || !drv.stop()) {
      rep.fail("daemon_write_tracking_only", drv.why());
      return -1;
    }
    double rate = host_writes(file, rep);
    if (rate >= 0 && drv.drain_records() <= 0) {
      rep.fail("daemon_write_tracking_only", "no change records for the host's writes");
      rate = -1;
    }
    if (!drv.unload()) rep.fail("daemon_write_tracking_only", drv.why());
    unlink(backing.c_str());
    return rate;
  };
  figure *f = ratio_figure(rep, opt, "daemon_write_tracking_only", "change tracking", "no driver", "MiB/s",
                           tracking, [&] { return host_writes(file, rep); });
  if (f) {
    f->target_kind = goal::at_least;
    f->target = 0.90;
    f->extra["writer"] = std::string("dd of=DIR/dev/") + d->name + " bs=" + BS + " oflag=direct conv=fsync, " +
                         std::to_string(WRITE_BYTES >> 20) + " MiB a run";
  }
  ex->stop();
  ex.reset();
  zlvd::processes_stop();
  rmdir(mnt.c_str());
  destroy_live_disk(d);
}

suite_registrar reg({"daemon", 70, run});

}  // namespace
}  // namespace bench
