// The main job: platform, disk, mount and writers; a full backup and an
// incremental through the driver; verification and the report.
#include "agent/job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <thread>

#include <linux/err.h>
#include <linux/kdev_t.h>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include "agent/agent.h"
#include "agent/backup.h"
#include "agent/kept.h"
#include "agent/verdict.h"
#include "agent/workload.h"
#include "host/takedown.h"

namespace zlvagent {

// Boots the emulated platform, snapshots one partition twice while writers keep changing it, and
// compares each copy with the image taken at that snapshot's frozen point. run_job calls set_up,
// starts the writers, runs agent_main inside the agent process, and calls tear_down even when
// set_up failed. The stages share one job object and fill one job_report, where fail keeps only
// the first message; the incremental runs only while that message is empty, because it builds on
// full.img. In the final verdict, uncovered sectors count against the run only if change tracking
// was complete.
bool job_report::ok() const {
  return error.empty() && full.verified && incr.verified && live_intact && leaked_allocations == 0 &&
         write_errors == 0 && (!tracking_complete || uncovered_sectors == 0);
}

namespace {

constexpr uint64_t MIB = 1ULL << 20;
constexpr size_t WORKER_BUFFER = 256 * 1024;
constexpr const char *DISK_NAME = "sdb";
constexpr const char *MOUNT_POINT = "/mnt/zlv";

double seconds(uint64_t sec, uint64_t nsec) { return (double)sec + (double)nsec / 1e9; }
double ns_to_s(int64_t ns) { return (double)ns / 1e9; }

// The run's directory: the kept one, or a temporary one removed on every
// way out (a signal's and a SIGKILL's included).
struct work_dir {
  std::string path;
  // Null when the directory is a kept one, which is then left in place.
  std::unique_ptr<zlvhost::temp_dir> temp;
};

bool make_work_dir(const std::string &keep, work_dir *dir, std::string *err) {
  if (!keep.empty()) {
    std::error_code ec;
    // Makes one level only, so the parent must exist. A directory that is already there is no
    // error and gets used again.
    std::filesystem::create_directory(keep, ec);
    if (ec) {
      *err = "cannot create " + keep + ": " + ec.message();
      return false;
    }
    // Made absolute so that the paths built from it do not depend on the working directory.
    dir->path = std::filesystem::absolute(keep).string();
    return true;
  }
  dir->temp = std::make_unique<zlvhost::temp_dir>("zlv-");
  if (!dir->temp->ok()) {
    *err = std::string("cannot create a temporary directory: ") + strerror(errno);
    return false;
  }
  dir->path = dir->temp->path();
  return true;
}

// Polls the mount's freeze state while a start runs: the first moment it is
// seen thawed after having been frozen.
class thaw_watch {
public:
  // The thread starts in the constructor's body, not in the initialiser list: stop_ and thawed_ns_
  // are declared after thread_, and the loop must not read them before they are initialised.
  explicit thaw_watch(struct super_block *sb) : sb_(sb) {
    thread_ = std::thread([this] {
      bool frozen = false;
      while (!stop_.load()) {
        if (emu::fs_frozen(sb_) != 0) {
          frozen = true;
        } else if (frozen) {
          thawed_ns_.store(emu::clock_ns());
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~thaw_watch() { finish(); }
  // Returns 0 when no thaw was seen, which includes a freeze short enough to fall between two
  // polls. A second call finds nothing to join and returns the same value, so the destructor may
  // follow an explicit finish.
  int64_t finish() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
    return thawed_ns_.load();
  }

private:
  struct super_block *sb_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> thawed_ns_{0};
};

// Last driver error line logged since mark, for a failure message.
std::string driver_error_since(uint64_t mark) {
  std::string last;
  for (const auto &line : emu::log_since(mark))
    if (line.text.find(": ERROR: ") != std::string::npos)
      last = line.text;
  return last;
}

// The driver's -e reaches the agent as errno e: "error 1 (Operation not permitted)".
std::string errno_text(long err) { return "error " + std::to_string(-err) + " (" + strerror((int)-err) + ")"; }

struct job {
  job(const job_options &o, const progress_fn &p, const kernel_line_fn &k, job_report &r)
      : opt(o), progress(p), kernel_line(k), rep(r) {}
  // These are references, so the options, callbacks and report must outlive the job. run_job ends
  // the job in an inner scope before it returns the report.
  const job_options &opt;
  const progress_fn &progress;
  const kernel_line_fn &kernel_line;
  job_report &rep;

  work_dir dir;
  emu::test_disk *disk = nullptr;
  struct super_block *sb = nullptr;
  std::unique_ptr<workload> load;
  std::unique_ptr<write_watch> watch;
  task_struct *agent = nullptr;
  control ctl;
  dev_t part_dev = 0;
  // boot_mark is taken before the boot and is where kernel.log begins; log_mark is taken after it,
  // so the banner search sees only lines logged since the module load began.
  uint64_t log_mark = 0, boot_mark = 0;

  void fail(const std::string &msg) {
    if (rep.error.empty())
      rep.error = msg;
  }

  bool set_up();
  void agent_main();
  bool snapshot(int k, copy_report *cr, backup_session *s, const std::string &backing);
  void finish_session(copy_report *cr, backup_session *s, const std::string &backing);
  verify_result verify_image(copy_report *cr, const std::string &name, int k);
  void full_backup();
  void incremental();
  void tear_down();
};

bool job::set_up() {
  std::string err;
  if (!make_work_dir(opt.keep_dir, &dir, &err)) {
    fail(err);
    return false;
  }
  boot_mark = emu::log_mark();
  emu::boot();
  log_mark = emu::log_mark();
  int ret = emu::insmod("zlvdriver");
  // Collected before ret is looked at, so lines the driver logged are reported even when loading
  // fails.
  for (const auto &line : emu::log_since(log_mark))
    if (line.text.find("zlv driver loaded") != std::string::npos)
      rep.banner.push_back(line.text);
  if (kernel_line)
    for (const auto &l : rep.banner)
      kernel_line(l);
  if (ret != 0) {
    fail("loading zlvdriver failed: " + errno_text(ret));
    return false;
  }

  emu::disk_config dc;
  dc.name = DISK_NAME;
  dc.sectors = opt.disk_mib * MIB / 512;
  dc.backing_file = dir.path + "/disk.img";
  dc.multi_queue = opt.kind == disk_kind::multi_queue;
  dc.irq_completion = opt.completion == completion_kind::irq;
  dc.delay_min_us = opt.delay_min_us;
  dc.delay_max_us = opt.delay_max_us;
  dc.seed = opt.seed;
  // Partition 2 gets an eighth of the disk, at least 1 MiB; partition 1 gets the rest after the
  // first 2048 sectors. For 256 MiB, or 524288 sectors, p2 is 65536 and p1 is 524288 - 2048 -
  // 65536 = 456704 sectors, which is 223 MiB. The subtraction is unsigned, so disk_mib has to be
  // above 2 for p1 to be positive.
  uint64_t p2 = std::max<uint64_t>(1, opt.disk_mib / 8) * MIB / 512;
  uint64_t p1 = dc.sectors - 2048 - p2;
  dc.partitions = {{2048, p1}, {2048 + p1, p2}};
  disk = emu::create_disk(dc);
  if (!disk) {
    fail("cannot create the disk");
    return false;
  }
  part_dev = emu::disk_dev(disk, 1);
  rep.partition_bytes = p1 * 512;

  workload_config wc;
  wc.disk = disk;
  wc.partno = 1;
  wc.writers = opt.writers;
  wc.seed = opt.seed;
  wc.block_size = opt.block_size;
  wc.pause_us = opt.pause_us;
  wc.file = std::string(MOUNT_POINT) + "/data";
  // The medium gets its random contents before the file system is mounted.
  load = std::make_unique<workload>(wc);
  load->prefill();
  sb = emu::mount(part_dev, opt.block_size, MOUNT_POINT);
  if (IS_ERR(sb)) {
    fail("cannot mount " + emu::disk_path(disk, 1) + ": " + errno_text(PTR_ERR(sb)));
    // A failed mount comes back as an error encoded in the pointer. Clearing it matters because
    // tear_down takes a non-null sb for a mounted file system with a workload to stop and check.
    sb = nullptr;
    return false;
  }
  load->attach(sb);
  watch = std::make_unique<write_watch>(disk);
  agent = emu::create_process(AGENT_COMM);
  return true;
}

// Starts snapshot k of partition 1 and waits for its worker.
bool job::snapshot(int k, copy_report *cr, backup_session *s, const std::string &backing) {
  // The watch is armed from the freeze callback, so it begins at the frozen point and not at the
  // start call. slot stays -1 if the callback never runs, and finish_session then skips the
  // disarm. The callback holds a reference to this local, so it has to be removed before the
  // function returns.
  int slot = -1;
  load->set_on_frozen([&](int) {
    slot = watch->arm(emu::disk_get_config(disk).partitions[0].start,
                      emu::disk_get_config(disk).partitions[0].sectors, opt.block_size);
  });
  uint64_t mark = emu::log_mark();
  // Has to be polling before the start call, because a thaw counts only after a freeze has been
  // seen.
  thaw_watch thaw(sb);
  target t{(int)MAJOR(part_dev), (int)MINOR(part_dev), std::string(DISK_NAME) + "1",
           emu::disk_path(disk, 1)};
  long ret = s->start(&ctl, agent, t, backing, MODE_CHANGE_TRACKING | USER_SPACE_FILE, WORKER_BUFFER);
  int64_t thawed = thaw.finish();
  load->set_on_frozen(nullptr);
  s->watch_slot = slot;
  if (ret < 0) {
    std::string why = driver_error_since(mark);
    fail(std::string(s->failed_step()) + " failed: " + errno_text(ret) + (why.empty() ? "" : " (" + why + ")"));
    return false;
  }
  cr->session_id = s->id();
  cr->sec_get_freez = seconds(s->reply().sec_get_freez, s->reply().nsec_get_freez);
  cr->sec_froze = seconds(s->reply().sec_froze, s->reply().nsec_froze);
  auto img = load->image(k);
  if (!img) {
    fail("no point-in-time image was taken at snapshot " + std::to_string(k));
    return false;
  }
  cr->capture_s = ns_to_s(img->captured_ns - img->frozen_ns);
  // thawed is 0 when the watch saw no thaw. The comparison then leaves the duration at 0 instead
  // of storing a negative one.
  if (thawed > img->frozen_ns)
    cr->frozen_to_thawed_s = ns_to_s(thawed - img->frozen_ns);
  return true;
}

// Runs on every path that follows a successful snapshot, a failed copy included, so the session
// gets its stop. The block count and the session's error are taken while the session still exists;
// the backing file is measured after the stop. A session error fails the run even if the copy went
// through.
void job::finish_session(copy_report *cr, backup_session *s, const std::string &backing) {
  if (s->watch_slot >= 0)
    cr->blocks_cowed = watch->disarm(s->watch_slot);
  std::string text;
  if (ctl.session_error(s->id(), &text) >= 0)
    cr->session_error = text;
  long ret = s->stop(&ctl);
  if (ret < 0)
    fail("StopZV of zlv" + std::to_string(s->id()) + " failed: " + errno_text(ret));
  std::error_code ec;
  cr->backing_bytes = std::filesystem::file_size(backing, ec);
  if (!cr->session_error.empty())
    fail("session zlv" + std::to_string(s->id()) + " failed: " + cr->session_error);
}

// Compares an image of the run's directory, byte for byte, with the k-th
// point-in-time image.
verify_result job::verify_image(copy_report *cr, const std::string &name, int k) {
  return check_image(&rep, cr, dir.path, name, load->image(k)->data);
}

void job::full_backup() {
  backup_session s;
  copy_report &cr = rep.full;
  std::string backing = dir.path + "/full.cow";
  if (!snapshot(1, &cr, &s, backing))
    return;
  std::string image = dir.path + "/full.img";
  // The counter is read before and after the copy, and the difference shows how many writes
  // completed meanwhile. From 1000 to 1450 gives 450.
  uint64_t writes0 = load->writes_completed();
  copy_result c = copy_device(snapshot_path(s.id()), image,
                              [&](uint64_t d, uint64_t t) { progress("full", d, t); });
  cr.live_writes_during_copy = load->writes_completed() - writes0;
  cr.snapshot_bytes_read = c.bytes;
  cr.copy_s = c.seconds;
  if (c.err < 0)
    fail("copying " + snapshot_path(s.id()) + " failed: " + errno_text(c.err));
  else
    cr.image_bytes = verify_image(&cr, "full.img", 1).bytes;
  finish_session(&cr, &s, backing);
  // Says that the session was taken through to its stop, not that the copy succeeded; verified is
  // the field for that.
  cr.done = true;
}

void job::incremental() {
  backup_session s;
  copy_report &cr = rep.incr;
  std::string backing = dir.path + "/incr.cow";
  if (!snapshot(2, &cr, &s, backing))
    return;

  std::vector<change_record_usr_v2> records;
  int tracking = 0;
  long ret = drain_changes(&ctl, &records, &tracking);
  if (ret < 0) {
    fail("GetChangedRecordsV2 failed: " + errno_text(ret));
  } else {
    // A value other than 1 counts as incomplete. ok() then ignores the uncovered sectors, but
    // incr.img must still match byte for byte.
    rep.tracking_complete = tracking == 1;
    rep.records = records.size();
    if (!opt.keep_dir.empty()) {
      std::string err = write_change_records(dir.path, records);
      if (!err.empty())
        fail(err);
    }
    // Only these ranges are read from the second snapshot; the rest of incr.img comes from
    // full.img. A sector written between the two snapshots but missing here would keep its old
    // contents, which is why the writes between images 1 and 2 are checked against the ranges
    // before the build.
    extents changed = record_extents(records, MAJOR(part_dev), MINOR(part_dev));
    // A union, not a sum: records of 8 sectors at 100 and 8 at 104 cover 12 sectors, not 16.
    rep.record_sectors = changed.sectors();
    check_coverage(&rep, load->writes_in(1, 2), changed);

    std::string image = dir.path + "/incr.img";
    uint64_t writes0 = load->writes_completed();
    copy_result c = build_incremental(snapshot_path(s.id()), dir.path + "/full.img", image, changed,
                                      [&](uint64_t d, uint64_t t) { progress("incremental", d, t); });
    cr.live_writes_during_copy = load->writes_completed() - writes0;
    cr.snapshot_bytes_read = c.bytes;
    cr.copy_s = c.seconds;
    if (c.err < 0) {
      fail("building incr.img failed: " + errno_text(c.err));
    } else {
      verify_image(&cr, "incr.img", 2);
      cr.image_bytes = c.bytes;  // what the incremental copied
    }
  }
  finish_session(&cr, &s, backing);
  cr.done = true;
}

void job::agent_main() {
  int ret = ctl.open();
  if (ret < 0) {
    fail(std::string("cannot open ") + CONTROL_NODE + ": " + errno_text(ret));
    return;
  }
  version_info vi{};
  ret = ctl.get_version(&vi);
  if (ret < 0) {
    fail("GetVersion failed: " + errno_text(ret));
    return;
  }
  rep.version = version_string(vi);
  if (opt.kind == disk_kind::multi_queue) {
    long r = ctl.set_default_request_fn();
    if (r < 0) {
      fail("SetDefaultRequestFn failed: " + errno_text(r));
      return;
    }
  }
  // Held in floating point, so 0.5 waits half a second. The second use of the pause lets the
  // writers change blocks between the two snapshots, which gives the incremental something to
  // carry.
  auto pause = std::chrono::duration<double>(opt.duration_s);
  std::this_thread::sleep_for(pause);
  full_backup();
  // Image 1 has served its purpose once full.img is verified. Letting it go before the second
  // snapshot avoids holding two partition-sized images at once.
  if (rep.error.empty()) {
    load->release_image(1);
    std::this_thread::sleep_for(pause);
    incremental();
  }
  // Reached after a failed backup as well, so the driver is asked to unload whether or not the
  // copies worked.
  long r = ctl.unload();
  if (r < 0)
    fail("Unload failed: " + errno_text(r));
  ctl.close();
}

// set_up may have stopped at any step, so each piece is tested before it is taken down. The order
// matters: the writers stop before their counters are read and the partition is compared, the
// watch and the mount go before the disk beneath them, and the module goes before the platform
// shuts down. Leaks are counted last, when everything that should have been freed has been.
void job::tear_down() {
  // Without a mount no writer ever ran and there is nothing to compare. live_intact then stays
  // false, which also keeps ok() false.
  if (load && sb) {
    load->stop();
    rep.writes_total = load->writes_completed();
    rep.write_errors = load->write_errors();
    if (rep.write_errors)
      fail(std::to_string(rep.write_errors) + " application writes failed: " + errno_text(load->first_error()));
    uint64_t at = 0;
    rep.live_intact = load->live_matches(&at);
    if (!rep.live_intact)
      fail("the live partition differs from what was written at byte " + std::to_string(at));
  }
  if (agent)
    emu::exit_process(agent);
  watch.reset();
  if (sb) {
    int r = emu::umount(sb);
    if (r != 0)
      fail("umount failed: " + errno_text(r));
  }
  load.reset();
  if (disk)
    emu::destroy_disk(disk);
  if (emu::module_loaded("zlvdriver")) {
    int r = emu::rmmod("zlvdriver");
    if (r != 0)
      fail("unloading zlvdriver failed: " + errno_text(r));
  }
  if (emu::booted())
    emu::shutdown();
  // Written this late so that lines logged by the unmount, the module's removal and the shutdown
  // are included. An empty dir.path means the directory could not be made, so there is nowhere to
  // write.
  if (!opt.keep_dir.empty() && !dir.path.empty()) {
    std::string err = write_kernel_log(dir.path, emu::log_timed_since(boot_mark));
    if (!err.empty())
      fail(err);
  }
  rep.leaked_allocations = emu::mem_outstanding();
  if (rep.leaked_allocations)
    fail("kernel memory left allocated:\n" + emu::mem_report());
}

} // namespace

// Boots a platform just for this question and shuts it down on both the failing and the succeeding
// path. The control is used inside an agent process, as in the main job. If the open fails the
// version is not asked for, and the open's error is the one reported under the GetVersion text.
std::string driver_version(std::string *err) {
  std::string version;
  emu::boot();
  int ret = emu::insmod("zlvdriver");
  if (ret != 0) {
    *err = "loading zlvdriver failed: " + errno_text(ret);
  } else {
    task_struct *agent = emu::create_process(AGENT_COMM);
    emu::run_in_process(agent, [&] {
      control ctl;
      version_info vi{};
      int r = ctl.open();
      if (r == 0)
        r = ctl.get_version(&vi);
      if (r < 0)
        *err = "GetVersion failed: " + errno_text(r);
      else
        version = version_string(vi);
      ctl.close();
    });
    emu::exit_process(agent);
    emu::rmmod("zlvdriver");
  }
  emu::shutdown();
  return version;
}

job_report run_job(const job_options &options, const progress_fn &progress, const kernel_line_fn &kernel_line) {
  job_report rep;
  rep.options = options;
  auto t0 = std::chrono::steady_clock::now();
  {
    // The inner scope ends the job, and with it any temporary directory, before the clock is read
    // again, so elapsed_s includes the cleanup.
    job j(options, progress, kernel_line, rep);
    if (j.set_up()) {
      j.load->start();
      emu::run_in_process(j.agent, [&] { j.agent_main(); });
    }
    j.tear_down();
  }
  rep.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rep;
}

} // namespace zlvagent
