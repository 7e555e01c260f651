// The real file system job; see realfs_job.h.
#include "agent/realfs_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <emu/boot.h>
#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/task.h>
#include <linux/kdev_t.h>

#include "agent/agent.h"
#include "agent/backup.h"
#include "agent/report.h"

namespace realfs {

using namespace zlvhost;

// With the check wanted, e2fsck must have run with status 0 and the comparison must have finished
// without differences. Without it those four tests are waived, but a missing prerequisite, a
// recorded error, leaked allocations, failed workload operations or a session error still make the
// run not ok.
bool job_report::ok() const {
  bool checked = !check_wanted || (fsck.ran && fsck.status == 0 && snapshot_checked && differences.empty());
  return missing.empty() && error.empty() && checked && leaked_allocations == 0 && churn.errors == 0 &&
         session_error.empty();
}

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr size_t WORKER_BUFFER = 256 * 1024;
constexpr const char *DISK_NAME = "sdb";

// Takes the error negative, as the calls here return it, and flips the sign for strerror: -5 looks
// up errno 5.
std::string errno_text(long err) { return strerror((int)-err); }

// The last error line of the driver since mark, for a failure's message.
std::string driver_error_since(uint64_t mark) {
  // Later matches overwrite earlier ones, which leaves the newest; empty when the driver logged no
  // error.
  std::string last;
  for (const auto &line : emu::log_since(mark))
    if (line.text.find(": ERROR: ") != std::string::npos) last = line.text;
  return last;
}

struct job {
  // Holds references only, so the options, the callback and the report must outlive the job.
  // Cleanup that needs the emulated platform is in tear_down, not in a destructor, so whoever
  // creates a job must call it.
  job(const job_options &o, const job_progress &p, job_report &r) : opt(o), progress(p), rep(r) {}
  const job_options &opt;
  const job_progress &progress;
  job_report &rep;

  std::string dir;
  std::unique_ptr<zlvhost::temp_dir> temp;  // when nothing is kept
  emu::test_disk *disk = nullptr;
  dev_t part_dev = 0;
  task_struct *agent = nullptr;
  zlvagent::control ctl;
  std::unique_ptr<host_fs> live;
  std::unique_ptr<file_workload> churn;
  bool use_fio = false;
  // Taken just before the driver is loaded; check_snapshot searches the log from here for the
  // driver's own reason when a read fails.
  uint64_t log_mark = 0;
  // Filled by the callback that snapshot() installs for the freeze, then the reference for two
  // comparisons: with the snapshot's files in check_snapshot and with the live files in tear_down.
  manifest frozen;
  std::string manifest_error;

  // Each step begins only while the program is not being taken down: from
  // then on the job starts nothing and stops at its next step.
  void step(const std::string &s) {
    // An interruption is recorded like any other failure, so callers must test rep.error after
    // step() before they start the work it announces; measure() does that test itself.
    if (zlvhost::takedown::ending()) fail("interrupted before " + s);
    if (progress && rep.error.empty()) progress(s);
  }
  void fail(const std::string &msg) {
    // The first failure wins: errors that follow from it, such as those met during tear_down, must
    // not replace the cause.
    if (rep.error.empty()) rep.error = msg;
  }
  fs_config config(const std::string &device, dev_t dev, const char *name) {
    fs_config c;
    c.device = device;
    c.dev = dev;
    c.work_dir = dir;
    c.name = name;
    c.step_timeout_s = opt.step_timeout_s;
    c.freeze_timeout_s = opt.step_timeout_s;
    c.parent = emu::current_or_null();
    // This process serves the devices under the mounts: every call on a
    // mount (freeze, thaw, sync) is a child's.
    c.children_only = true;
    return c;
  }
  // Ends what waits on the live file system's device.
  void abort_live() {
    // Does nothing while the live file system or its exporter does not exist. The workload and the
    // manifest readers get this as their callback for ending a stuck wait.
    if (live && live->exporter()) live->exporter()->abort_connection();
  }

  bool set_up();
  void measure(phase_figures *f);
  void agent_main();
  void snapshot();
  void check_snapshot(int id);
  void tear_down();
};

// Returns false after recording the failure. run_job calls tear_down in that case too, so the
// handles set here must stay null until the thing they name exists.
bool job::set_up() {
  if (!opt.keep_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directory(opt.keep_dir, ec);
    // Only ec decides: create_directory reports no error for a directory that already exists, so
    // that one is accepted. Its parent must exist, as only one level is created.
    if (ec) {
      fail("cannot create " + opt.keep_dir + ": " + ec.message());
      return false;
    }
    // Made absolute so that the paths built from it do not depend on the working directory.
    dir = std::filesystem::absolute(opt.keep_dir).string();
  } else {
    temp = std::make_unique<zlvhost::temp_dir>("zlv-realfs-");
    if (!temp->ok()) {
      fail(std::string("cannot create a temporary directory: ") + strerror(errno));
      return false;
    }
    dir = temp->path();
  }
  // fio named outright is taken without looking for it, so its absence shows up as a failed
  // run_fio. With auto the choice falls back to the built-in writer, as it does for any other
  // value.
  use_fio = opt.writer == "fio" || (opt.writer == "auto" && have_program("fio"));
  rep.writer = use_fio ? "fio" : "built-in";
  emu::boot();

  emu::disk_config dc;
  dc.name = DISK_NAME;
  dc.sectors = opt.disk_mib * MIB / 512;
  dc.backing_file = dir + "/disk.img";
  dc.write_cache = true;
  dc.irq_completion = opt.irq_completion;
  dc.delay_max_us = opt.irq_completion ? 50 : 0;
  dc.seed = opt.seed;
  // One partition from sector 2048, which is 1 MiB in, to the end of the disk. A 512 MiB disk has
  // 1048576 sectors, leaving 1046528 for the partition, or 511 MiB; partition_bytes below repeats
  // this sum and must change with it.
  dc.partitions = {{2048, dc.sectors - 2048}};
  disk = emu::create_disk(dc);
  if (!disk) {
    fail("cannot create the disk");
    return false;
  }
  part_dev = emu::disk_dev(disk, 1);
  rep.partition_bytes = (dc.sectors - 2048) * 512;
  // The process that agent_main runs in; tear_down enters it again to unload the driver and ends
  // it before the disk goes.
  agent = emu::create_process(zlvagent::AGENT_COMM);
  return true;
}

// The measured writer over one window: fio's figures, or the bytes the
// built-in workload wrote in it.
void job::measure(phase_figures *f) {
  // After a failure the window is skipped and measured stays false, which the report shows as "not
  // measured" and measure_write turns into an error.
  if (!rep.error.empty()) return;
  // The built-in workload keeps running while fio writes, so fio's figure is its share beside that
  // load, in each window alike.
  if (use_fio) {
    fio_result r = run_fio(live->mount_point() + "/fio", opt.phase_s, 32 * MIB, opt.phase_s + opt.step_timeout_s,
                           live->mount_point());
    if (!r.ok) {
      fail(r.error);
      return;
    }
    f->bytes = r.write_bytes;
    f->bytes_per_s = r.write_bytes_per_s;
    // Worked back from fio's bytes and rate rather than taken from phase_s, so the three figures
    // agree; a rate of 0 gives 0 seconds instead of a division by zero.
    f->seconds = r.write_bytes_per_s > 0 ? (double)r.write_bytes / r.write_bytes_per_s : 0;
  } else {
    // The workload is never restarted for a window, so the window's bytes are the growth of its
    // running count: from 300 MiB to 390 MiB in 3 s is 30 MiB/s.
    uint64_t b0 = churn->bytes_done();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.phase_s));
    // The time that really passed, since a sleep can overrun the length asked for.
    f->seconds = seconds_since(t0);
    f->bytes = churn->bytes_done() - b0;
    f->bytes_per_s = f->seconds > 0 ? (double)f->bytes / f->seconds : 0;
  }
  f->measured = true;
}

// Runs while the snapshot session is still active and must finish before it is stopped, because
// the file system mounted here reads from the session's device.
void job::check_snapshot(int id) {
  step("checking the snapshot: e2fsck -fn, read-only mount, manifest");
  if (!rep.error.empty()) return;
  std::string node = zlvagent::snapshot_path(id);
  std::string error;
  fsck_result fsck;
  std::unique_ptr<host_fs> snap = host_fs::open_snapshot(config(node, 0, "snapshot"), &error, &fsck);
  // Copied before snap is tested, so that the report has e2fsck's result even when the snapshot
  // could not be opened.
  rep.fsck = fsck;
  if (!snap) {
    fail("snapshot " + node + ": " + error);
    return;
  }
  manifest got;
  block_export *snap_export = snap->exporter();
  // Allowed ten step timeouts, 600 s by default, against one for the manifest taken while the file
  // system is frozen. The callback holds a plain pointer, valid because snap lives past this call.
  if (!take_manifest(snap->mount_point() + "/data", &got, &error, 10 * opt.step_timeout_s,
                     [snap_export] { snap_export->abort_connection(); })) {
    // One read failure can leave traces in three places, so the message joins the reader's error,
    // the exporter's first error and the driver's last error line, leaving out the empty ones.
    export_stats st = snap->exporter()->stats();
    std::string why = driver_error_since(log_mark);
    fail("reading the snapshot's files: " + error + (st.first_error.empty() ? "" : "; " + node + ": " + st.first_error) +
         (why.empty() ? "" : " (" + why + ")"));
  } else {
    rep.differences = compare_manifests(frozen, got);
    // Says that the comparison took place, not that it matched; ok() tests the differences
    // separately.
    rep.snapshot_checked = true;
    if (!rep.differences.empty())
      fail(std::to_string(rep.differences.size()) + " files of the snapshot differ from the frozen point, first: " +
           rep.differences.front());
  }
  // Reached after a failed read or a mismatch as well, so the mount is gone before snapshot()
  // stops the session.
  std::string down = snap->stop();
  if (!down.empty()) fail("taking the snapshot's mount down: " + down);
}

// Starts the session, which freezes the live file system and runs the callback below, then
// measures, checks and stops. Once the session has started nothing returns early: later failures
// are only recorded, so that the stop at the end is reached.
void job::snapshot() {
  // Installed before the start because the freeze happens inside it. An error goes to
  // manifest_error instead of fail(), so a start that fails is reported by its own step and the
  // manifest's error is looked at only after a successful start.
  live->set_frozen_point([this] {
    auto t0 = std::chrono::steady_clock::now();
    take_manifest(live->mount_point() + "/data", &frozen, &manifest_error, opt.step_timeout_s,
                  [this] { abort_live(); });
    rep.manifest_s = seconds_since(t0);
  });
  // The partition is number 1 of the disk, which makes its name sdb1.
  zlvagent::target t{(int)MAJOR(part_dev), (int)MINOR(part_dev), std::string(DISK_NAME) + "1",
                     emu::disk_path(disk, 1)};
  zlvagent::backup_session s;
  step("snapshot with change tracking");
  if (!rep.error.empty()) {
    live->set_frozen_point(nullptr);
    return;
  }
  long ret = s.start(&ctl, agent, t, dir + "/snapshot.cow", MODE_CHANGE_TRACKING | USER_SPACE_FILE, WORKER_BUFFER);
  // Removed as soon as the start returns, successful or not, so that a later freeze cannot
  // overwrite the manifest this snapshot is compared with.
  live->set_frozen_point(nullptr);
  if (ret < 0) {
    fail(std::string(s.failed_step()) + " failed: " + errno_text(ret));
    return;
  }
  rep.session_id = s.id();
  // The driver gives whole seconds and nanoseconds apart: 0 s and 250000000 ns become 0.25.
  rep.sec_get_freez = (double)s.reply().sec_get_freez + (double)s.reply().nsec_get_freez / 1e9;
  rep.sec_froze = (double)s.reply().sec_froze + (double)s.reply().nsec_froze / 1e9;
  rep.host_freeze = live->freezes();
  if (!manifest_error.empty()) fail("the manifest at the frozen point: " + manifest_error);
  for (auto &[name, e] : frozen) {
    rep.manifest_files++;
    rep.manifest_bytes += e.size;
  }
  // Measured before the check, so that reading the snapshot back does not compete with the writers
  // for the disk.
  if (opt.measure_cow) {
    step("writes under the snapshot");
    measure(&rep.cow);
  }
  if (rep.error.empty() && opt.check_snapshot) check_snapshot(s.id());
  std::string text;
  // Asked for while the session exists, as a stopped one has no texts left. It also catches a
  // session that broke down without a step above noticing.
  if (ctl.session_error(s.id(), &text) >= 0) rep.session_error = text;
  if (!rep.session_error.empty()) fail("session zlv" + std::to_string(s.id()) + " failed: " + rep.session_error);
  ret = s.stop(&ctl);
  if (ret < 0) fail("StopZV failed: " + errno_text(ret));
}

// The body of the agent process. A failure is recorded and returns at once; what was already built
// is left for tear_down, which finds out for itself how far this came.
void job::agent_main() {
  std::string error;
  step("making ext4 on the emulated " + emu::disk_path(disk, 1) + " through FUSE and loop");
  if (!rep.error.empty()) return;
  live = host_fs::make_live(config(emu::disk_path(disk, 1), part_dev, "live"), &error);
  if (!live) {
    fail(error);
    return;
  }
  workload_config wc;
  wc.dir = live->mount_point() + "/data";
  wc.within = live->mount_point();
  wc.threads = opt.threads;
  wc.seed = opt.seed;
  // An eighth of the partition, at most 64 MiB: the 511 MiB partition of the default disk gives
  // just under 63.9 MiB, and from 512 MiB on the cap applies.
  wc.max_bytes = std::min<uint64_t>(rep.partition_bytes / 8, 64 * MIB);
  wc.stop_timeout_s = opt.step_timeout_s;
  wc.on_stuck = [this] { abort_live(); };
  churn = std::make_unique<file_workload>(wc);
  // Started before the driver is loaded and stopped only in tear_down, so the windows, the freeze
  // and the snapshot all happen under the same load.
  if (!churn->start(&error)) {
    fail(error);
    return;
  }
  if (opt.measure_no_driver) {
    step("writes with no driver");
    measure(&rep.no_driver);
  }
  // With only the first window wanted the run ends here and the driver is never loaded, as for
  // measure_write with write_mode::no_driver.
  if (!rep.error.empty() || !(opt.measure_cow || opt.measure_tracking || opt.check_snapshot)) return;

  uint64_t mark = emu::log_mark();
  log_mark = mark;
  int ret = emu::insmod("zlvdriver");
  // Collected before ret is looked at, so the banner is kept even when loading fails afterwards.
  for (const auto &line : emu::log_since(mark))
    if (line.text.find("zlv driver loaded") != std::string::npos) rep.banner.push_back(line.text);
  if (ret != 0) {
    fail("loading zlvdriver failed: " + errno_text(ret));
    return;
  }
  long r = ctl.open();
  if (r < 0) {
    fail(std::string("cannot open ") + zlvagent::CONTROL_NODE + ": " + errno_text(r));
    return;
  }
  version_info vi{};
  r = ctl.get_version(&vi);
  if (r < 0) {
    fail("GetVersion failed: " + errno_text(r));
    return;
  }
  rep.version = zlvagent::version_string(vi);

  snapshot();
  // snapshot() returns nothing; its failures show only in rep.error.
  if (!rep.error.empty()) return;
  // The device's change tracking outlives the snapshot session.
  if (opt.measure_tracking) {
    step("writes with change tracking only");
    measure(&rep.tracking);
  }
  std::vector<change_record_usr_v2> records;
  int tracking = 0;
  // Read after the tracking window, so the count takes in writes made after the snapshot's stop
  // too.
  r = zlvagent::drain_changes(&ctl, &records, &tracking);
  if (r < 0)
    fail("GetChangedRecordsV2 failed: " + errno_text(r));
  else
    rep.change_records = records.size();
}

// Undoes the job in order whatever point it reached, so each part is guarded by its own handle or
// state. Writers stop first, then the driver is unloaded, the mount comes down, the agent and the
// disk go, and the module and the platform follow. Failures are recorded without stopping the
// rest.
void job::tear_down() {
  if (churn) {
    churn->stop();
    rep.churn = churn->stats();
    if (rep.churn.errors) fail(std::to_string(rep.churn.errors) + " workload operations failed: " + rep.churn.first_error);
    // An empty manifest means that no frozen point was reached, so there is nothing to compare.
    // The count is only a figure for the report: if this read fails, it stays 0 and the job does
    // not fail for it.
    if (live && !frozen.empty()) {
      manifest after;
      std::string error;
      if (take_manifest(live->mount_point() + "/data", &after, &error, 10 * opt.step_timeout_s, [this] { abort_live(); }))
        rep.changed_after = count_changed(frozen, after);
    }
  }
  if (agent && ctl.is_open()) {
    // The control device was opened in the agent process, so unloading and closing take place
    // there as well.
    emu::run_in_process(agent, [this] {
      long r = ctl.unload();
      if (r < 0) fail("Unload failed: " + errno_text(r));
      ctl.close();
    });
  }
  if (live) {
    std::string down = live->stop();
    if (!down.empty()) fail("taking the live file system down: " + down);
    live.reset();
  }
  if (agent) emu::exit_process(agent);
  if (disk) emu::destroy_disk(disk);
  // Asks the platform instead of remembering the load, which also covers a run that failed between
  // loading the module and opening its control device.
  if (emu::module_loaded("zlvdriver")) {
    int r = emu::rmmod("zlvdriver");
    if (r != 0) fail("unloading zlvdriver failed: " + errno_text(r));
  }
  // Not booted when set_up failed over its directory.
  if (emu::booted()) emu::shutdown();
  // Counted after the shutdown, when nothing should own kernel memory any more. The report added
  // to the message has several lines; verdict_line keeps only the first and run_real_fs prints the
  // whole.
  rep.leaked_allocations = emu::mem_outstanding();
  if (rep.leaked_allocations) fail("kernel memory left allocated:\n" + emu::mem_report());
  // Last, because the directory holds the disk's image and the snapshot's backing file.
  temp.reset();
}

// Host-side formatting: the platform's snprintf is the kernel's, without
// floating point.
std::string fixed(double v, int digits) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(digits) << v;
  return out.str();
}

// Rate and amount are both divided by 1048576: 94371840 bytes in 3 s give "30.0 MiB/s (90.0 MiB in
// 3.00 s)".
std::string mib_per_s(const phase_figures &f) {
  if (!f.measured) return "not measured";
  return fixed(f.bytes_per_s / MIB, 1) + " MiB/s (" + fixed((double)f.bytes / MIB, 1) + " MiB in " +
         fixed(f.seconds, 2) + " s)";
}

std::string ms(double s) { return fixed(s * 1000, 1) + " ms"; }

}  // namespace

job_report run_job(const job_options &options, const job_progress &progress) {
  job_report rep;
  rep.check_wanted = options.check_snapshot;
  rep.missing = missing_prerequisite();
  // Returns before anything is booted, so there is nothing to take down.
  if (!rep.missing.empty()) return rep;
  auto t0 = std::chrono::steady_clock::now();
  {
    job j(options, progress, rep);
    if (j.set_up()) emu::run_in_process(j.agent, [&] { j.agent_main(); });
    // Called even when set_up failed, since it may have booted the platform or created the disk by
    // then. The inner scope destroys the job before the elapsed time is taken.
    j.tear_down();
  }
  rep.elapsed_s = seconds_since(t0);
  return rep;
}

std::string format_report(const job_report &rep) {
  std::string s;
  auto line = [&s](const std::string &l) { s += l + "\n"; };
  if (!rep.version.empty()) line("zlvdriver " + rep.version);
  line("real file system: ext4 (4 KiB blocks) on a " + std::to_string(rep.partition_bytes / MIB) +
       " MiB partition through FUSE and loop (direct I/O)");
  line("writes (" + rep.writer + "): no driver " + mib_per_s(rep.no_driver));
  line("writes (" + rep.writer + "): under a snapshot " + mib_per_s(rep.cow));
  line("writes (" + rep.writer + "): change tracking only " + mib_per_s(rep.tracking));
  line("freeze window: " + fixed(rep.sec_froze * 1e3, 0) + " ms as the driver timed it (freeze request to thaw; " +
       fixed(rep.sec_get_freez * 1e3, 0) + " ms to freeze)");
  line("  of it on the host: FIFREEZE " + ms(rep.host_freeze.freeze_s) + ", frozen " + ms(rep.host_freeze.frozen_s) +
       " (this job's manifest of the frozen files " + ms(rep.manifest_s) + "), FITHAW " + ms(rep.host_freeze.thaw_s));
  line("manifest at the frozen point: " + std::to_string(rep.manifest_files) + " files, " +
       std::to_string(rep.manifest_bytes / MIB) + " MiB; " + std::to_string(rep.changed_after) +
       " of them changed on the live file system afterwards");
  line("workload: " + std::to_string(rep.churn.ops) + " operations (" + std::to_string(rep.churn.creates) +
       " creates, " + std::to_string(rep.churn.overwrites) + " overwrites, " + std::to_string(rep.churn.appends) +
       " appends, " + std::to_string(rep.churn.renames) + " renames, " + std::to_string(rep.churn.deletes) +
       " deletes, " + std::to_string(rep.churn.fsyncs) + " fsyncs), " + std::to_string(rep.churn.errors) + " failed");
  line("change records after the snapshot: " + std::to_string(rep.change_records));
  line(std::string("e2fsck -fn of the snapshot: ") +
       (!rep.fsck.ran ? "not run" : rep.fsck.status == 0 ? "clean" : "exit status " + std::to_string(rep.fsck.status)));
  line("leaks: " + (rep.leaked_allocations ? std::to_string(rep.leaked_allocations) + " allocations" : std::string("none")));
  line("elapsed: " + fixed(rep.elapsed_s, 1) + " s");
  line(verdict_line(rep));
  return s;
}

// A missing prerequisite comes first because ok() is false for it too. The fallback text serves a
// run that is not ok without a recorded error, such as a snapshot that mounts and matches although
// e2fsck's status is not 0.
std::string verdict_line(const job_report &rep) {
  if (!rep.missing.empty()) return "SKIPPED: a real file system needs " + rep.missing;
  if (rep.ok() && !rep.check_wanted) return "done: the snapshot was not checked";
  if (rep.ok())
    return "verified: snapshot checks clean and its " + std::to_string(rep.manifest_files) +
           " files match the frozen point";
  std::string why = rep.error.empty() ? std::string("the snapshot did not check clean") : rep.error;
  return "FAILED: " + why.substr(0, why.find('\n'));
}

std::string report_json(const job_report &rep) {
  auto phase = [](const phase_figures &f) {
    return nlohmann::json{{"measured", f.measured}, {"bytes", f.bytes}, {"seconds", f.seconds},
                          {"bytes_per_s", f.bytes_per_s}};
  };
  nlohmann::json j = {
      {"schema", zlvagent::REPORT_SCHEMA},
      {"mode", "real-fs"},
      {"ok", rep.ok()},
      {"missing", rep.missing},
      {"version", rep.version},
      {"writer", rep.writer},
      {"partition_bytes", rep.partition_bytes},
      {"no_driver", phase(rep.no_driver)},
      {"cow", phase(rep.cow)},
      {"tracking_only", phase(rep.tracking)},
      {"freeze",
       {{"driver_get_freeze_s", rep.sec_get_freez},
        {"driver_froze_s", rep.sec_froze},
        {"host_fifreeze_s", rep.host_freeze.freeze_s},
        {"host_frozen_s", rep.host_freeze.frozen_s},
        {"host_fithaw_s", rep.host_freeze.thaw_s},
        {"manifest_s", rep.manifest_s}}},
      {"manifest", {{"files", rep.manifest_files}, {"bytes", rep.manifest_bytes}, {"changed_after", rep.changed_after}}},
      {"e2fsck", {{"ran", rep.fsck.ran}, {"status", rep.fsck.status}}},
      {"snapshot_checked", rep.snapshot_checked},
      {"differences", rep.differences},
      {"workload",
       {{"ops", rep.churn.ops},
        {"bytes", rep.churn.bytes},
        {"creates", rep.churn.creates},
        {"overwrites", rep.churn.overwrites},
        {"appends", rep.churn.appends},
        {"renames", rep.churn.renames},
        {"deletes", rep.churn.deletes},
        {"fsyncs", rep.churn.fsyncs},
        {"errors", rep.churn.errors}}},
      {"change_records", rep.change_records},
      {"session_error", rep.session_error},
      {"leaked_allocations", rep.leaked_allocations},
      {"elapsed_s", rep.elapsed_s},
      {"error", rep.error},
      {"verdict", verdict_line(rep)},
  };
  return j.dump();
}

// One mount namespace for every run of the process (each run takes its
// mounts down), kept by one child until the process is gone.
static void private_mounts_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Held only if entering succeeded; otherwise the runs go on in the current namespace and rely
    // on tear_down for their mounts.
    if (enter_private_mounts() == 0) hold_mount_namespace();
  });
}

write_figures measure_writes(const job_options &options, std::string *error) {
  write_figures f;
  private_mounts_once();
  job_report rep = run_job(options);
  if (!rep.missing.empty()) {
    *error = "a real file system needs " + rep.missing;
    return f;
  }
  if (!rep.ok()) *error = rep.error;
  f.no_driver = rep.no_driver.bytes_per_s;
  f.tracking_only = rep.tracking.bytes_per_s;
  f.cow = rep.cow.bytes_per_s;
  f.freeze_window_s = rep.sec_froze;
  return f;
}

double measure_write(write_mode mode, job_options options, std::string *error) {
  // options is a copy, so switching the windows does not reach the caller. Exactly one window is
  // on, and without the check ok() does not ask for e2fsck's result.
  options.measure_no_driver = mode == write_mode::no_driver;
  options.measure_cow = mode == write_mode::cow;
  options.measure_tracking = mode == write_mode::tracking_only;
  options.check_snapshot = false;
  private_mounts_once();
  job_report rep = run_job(options);
  const phase_figures &f = mode == write_mode::no_driver ? rep.no_driver
                           : mode == write_mode::cow     ? rep.cow
                                                         : rep.tracking;
  if (!rep.missing.empty()) {
    *error = "a real file system needs " + rep.missing;
    return -1;
  }
  // Both tests matter: a run can fail after its window was measured, and such a figure is not
  // returned.
  if (!rep.ok() || !f.measured) {
    *error = rep.error.empty() ? "nothing measured" : rep.error;
    return -1;
  }
  return f.bytes_per_s;
}

// Lacking a namespace is only a warning, since the job takes its mounts down itself. Failing to
// hold one already entered is an error and gives 2.
int prepare_host() {
  std::string missing = missing_prerequisite();
  if (!missing.empty()) {
    fprintf(stderr, "zlv: --real-fs needs %s on this machine\n", missing.c_str());
    return 2;
  }
  // While the program has one thread: mounts that a killed run leaves go
  // away with its namespace.
  int err = enter_private_mounts();
  if (err) {
    fprintf(stderr, "zlv: no mount namespace of its own (errno %d); mounts are taken down at the end\n", -err);
  } else {
    std::string error = hold_mount_namespace();
    if (!error.empty()) {
      fprintf(stderr, "zlv: %s\n", error.c_str());
      return 2;
    }
  }
  return 0;
}

std::string unsupported_option(const zlvagent::job_options &o, const std::vector<std::string> &given) {
  if (o.disk_mib < 128) return "--real-fs needs a disk of at least 128 MiB (--disk-size)";
  if (o.block_size != 4096) return "--real-fs makes ext4 with 4096-byte blocks only (--block-size)";
  if (o.kind != zlvagent::disk_kind::own) return "--real-fs runs on a disk with its own request function only (--disk-kind)";
  // Written as a negation so that a NaN is refused along with zero and negative values.
  if (!(o.duration_s > 0)) return "--real-fs needs a --duration above 0 (each measured window)";
  // Goes by the names given, not the values, so one of these options is refused even when set to
  // its default.
  for (const std::string &name : given)
    if (name == "--delay-min-us" || name == "--delay-max-us" || name == "--write-pause-us")
      return name + " does not apply to --real-fs (its writers are the file workload and fio)";
  return "";
}

int run_real_fs(const zlvagent::job_options &options, bool json) {
  // Fields not set below keep their defaults: the writer is chosen automatically and all three
  // windows and the check are on.
  job_options o;
  o.disk_mib = options.disk_mib;
  o.threads = options.writers;
  o.phase_s = options.duration_s;
  o.seed = options.seed;
  o.keep_dir = options.keep_dir;
  o.irq_completion = options.completion == zlvagent::completion_kind::irq;
  // Progress goes to stderr so that stdout carries the report alone; with JSON it is left out.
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
  // The report's last line stops at the first newline of the error, so a longer one, such as a
  // list of leaked memory, is printed in full here.
  if (!rep.ok() && rep.error.find('\n') != std::string::npos) fprintf(stderr, "zlv: %s\n", rep.error.c_str());
  return rep.ok() ? 0 : 1;
}

}  // namespace realfs
