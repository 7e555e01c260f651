// zlvsoak: the whole system for a long time. Two disks (the disk's own
// request function and multi-queue), both completing from several
// interrupt threads, each with a mounted partition and eight writers. Every
// cycle takes a full backup of both under the writes, then an incremental
// from the change records, each image checked byte for byte against the
// frozen point, every write between the two starts covered by a record
// unless the driver reported records lost, and no warning or lock report.
// A seeded schedule fails backing-file calls and the driver's cache
// allocations now and then, and kills the agent's worker in some cycles: a
// cycle that met a fault must leave a sound system (sessions that stop, the
// live partitions as written), not images. Every few cycles the writers
// stop, the live partitions are checked, the module is unloaded (nothing
// may be left allocated) and everything starts again.
//
// One line per cycle, a summary, exit 0; or exit 1 at the first failure
// with the seed that replays the run.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/faults.h>
#include <emu/files.h>
#include <emu/irq.h>
#include <emu/lockdep.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <linux/err.h>
#include <linux/file.h>
#include <linux/kdev_t.h>
#include <linux/sched/signal.h>

#include "agent/agent.h"
#include "agent/backup.h"
#include "agent/workload.h"
#include "host/takedown.h"
#include "zlvdriver/zlvdriver.h"

namespace {

using namespace zlvagent;

constexpr uint64_t MIB = 1ULL << 20;
constexpr size_t WORKER_BUFFER = 256 * 1024;

struct options {
  double minutes = 30;
  uint64_t seed = 1;
  unsigned disk_mib = 40;
  unsigned writers = 8;        // per disk
  unsigned reload_every = 4;   // cycles
  double fault_rate = 0.0001;  // of one backing-file call, one cache allocation
  unsigned kill_every = 7;     // about one cycle in this many kills a worker
  unsigned max_cycles = 0;     // 0: until the time is up
};

std::string errno_text(long err) { return std::to_string(err) + " (" + strerror((int)-err) + ")"; }

// One disk with its mount and writers.
struct site {
  std::string name, mount_point;
  bool multi_queue = false;
  emu::test_disk *disk = nullptr;
  struct super_block *sb = nullptr;
  std::unique_ptr<workload> load;
  dev_t dev = 0;
  int images = 0;               // frozen points of the current workload
  std::string full_image;       // the last verified full or incremental image
  int full_k = 0;               // its frozen point
};

// What one cycle did on one site.
struct site_cycle {
  backup_session session;
  int k = 0;                  // frozen point of the running session
  bool faulted = false;       // a fault or a kill may have reached the session
  std::string outcome;        // for the cycle's line
};

class soak {
public:
  explicit soak(const options &o) : opt_(o), rng_(o.seed) {}

  int run();

private:
  bool fail(const std::string &what) {
    if (error_.empty())
      error_ = what;
    return false;
  }
  bool set_up();
  bool start_sites();
  bool stop_sites();
  bool reload();
  bool cycle(unsigned n);
  bool start_session(site &s, site_cycle &c);
  bool stop_session(site &s, site_cycle &c);
  bool check_image(site &s, site_cycle &c, const copy_result &cr, const std::string &image, const char *what);
  bool check_reports();
  void arm_faults(unsigned n);
  void disarm_faults();
  void tear_down();

  options opt_;
  rng rng_;
  std::unique_ptr<zlvhost::temp_dir> tmp_;
  std::string dir_;
  site sites_[2];
  task_struct *agent_ = nullptr;
  control ctl_;
  size_t baseline_ = 0;
  std::string error_;
  unsigned long faulted_ = 0, clean_ = 0, reloads_ = 0, kills_ = 0, lost_ = 0;
  bool faults_on_ = false;
  unsigned long long fault_seed_ = 0;
};

bool soak::set_up() {
  // Removed however the run ends, ^C and SIGKILL included.
  tmp_ = std::make_unique<zlvhost::temp_dir>("zlv-soak-", "/tmp");
  if (!tmp_->ok())
    return fail("cannot make a temporary directory");
  dir_ = tmp_->path();
  emu::boot();
  if (!getenv("ZLV_LOG_ECHO"))
    emu::log_echo(false);
  emu::set_irq_threads(4);
  const char *names[2] = {"sdb", "sdc"};
  for (int i = 0; i < 2; i++) {
    site &s = sites_[i];
    s.name = names[i];
    s.mount_point = std::string("/mnt/") + names[i];
    s.multi_queue = i == 1;
    emu::disk_config dc;
    dc.name = s.name;
    dc.sectors = (uint64_t)opt_.disk_mib * MIB / 512;
    dc.multi_queue = s.multi_queue;
    dc.irq_completion = true;
    dc.delay_min_us = 0;
    dc.delay_max_us = 100;
    dc.seed = opt_.seed + (uint64_t)i;
    dc.write_cache = true;
    uint64_t p1 = dc.sectors - 2048 - 2048;
    dc.partitions = {{2048, p1}, {2048 + p1, 2048}};
    s.disk = emu::create_disk(dc);
    if (!s.disk)
      return fail("cannot create disk " + s.name);
    s.dev = emu::disk_dev(s.disk, 1);
  }
  emu::disk_drain(sites_[0].disk);
  emu::disk_drain(sites_[1].disk);
  baseline_ = emu::mem_outstanding();
  return start_sites();
}

// Module loaded, agent and control device, partitions filled and mounted,
// writers writing.
bool soak::start_sites() {
  int rc = emu::insmod("zlvdriver");
  if (rc != 0)
    return fail("insmod failed: " + errno_text(rc));
  for (int i = 0; i < 2; i++) {
    site &s = sites_[i];
    workload_config wc;
    wc.disk = s.disk;
    wc.partno = 1;
    wc.writers = opt_.writers;
    wc.seed = rng_.next();
    wc.block_size = 4096;
    wc.pause_us = 200;
    wc.file = s.mount_point + "/data";
    wc.comm = i == 0 ? "dbwriter" : "logwriter";
    s.load = std::make_unique<workload>(wc);
    s.load->prefill();
    s.sb = emu::mount(s.dev, 4096, s.mount_point.c_str());
    if (IS_ERR_OR_NULL(s.sb)) {
      s.sb = nullptr;
      return fail("cannot mount " + s.name + "1");
    }
    s.load->attach(s.sb);
    s.images = 0;
    s.full_image.clear();
    s.full_k = 0;
  }
  agent_ = emu::create_process(AGENT_COMM);
  long r = 0;
  emu::run_in_process(agent_, [&] {
    r = ctl_.open();
    if (r >= 0)
      r = ctl_.set_default_request_fn();
  });
  if (r < 0)
    return fail("the agent could not open the control device or set the fallback function: " + errno_text(r));
  for (site &s : sites_)
    s.load->start();
  return true;
}

// Writers stopped, live partitions checked, agent gone, unmounted, module
// unloaded, nothing of it left allocated.
bool soak::stop_sites() {
  for (site &s : sites_) {
    if (!s.load)
      continue;
    s.load->stop();
    uint64_t at = 0;
    if (s.load->write_errors())
      fail(std::to_string(s.load->write_errors()) + " application writes failed on " + s.name + ": " +
           errno_text(-s.load->first_error()));
    if (!s.load->live_matches(&at))
      fail("the live partition " + s.name + "1 differs from what was written at byte " + std::to_string(at));
  }
  if (agent_) {
    emu::run_in_process(agent_, [&] {
      long r = ctl_.unload();
      if (r < 0)
        fail("Unload failed: " + errno_text(r));
      ctl_.close();
    });
    emu::exit_process(agent_);
    agent_ = nullptr;
  }
  for (site &s : sites_) {
    if (s.sb && emu::umount(s.sb) != 0)
      fail("umount of " + s.name + "1 refused");
    s.sb = nullptr;
    s.load.reset();
    if (!s.full_image.empty())
      std::filesystem::remove(s.full_image);
    s.full_image.clear();
  }
  if (emu::module_loaded("zlvdriver")) {
    int rc = emu::rmmod("zlvdriver");
    if (rc != 0)
      return fail("rmmod refused with " + std::to_string(rc));
  }
  for (site &s : sites_)
    emu::disk_drain(s.disk);
  if (emu::mem_outstanding() != baseline_)
    return fail("left allocated after unload: " + std::to_string(emu::mem_outstanding() - baseline_) +
                " allocations\n" + emu::mem_report());
  return error_.empty();
}

bool soak::reload() {
  reloads_++;
  return stop_sites() && start_sites();
}

bool soak::check_reports() {
  std::vector<std::string> w = emu::take_warnings();
  if (!w.empty())
    return fail("warning: " + w[0]);
  std::vector<std::string> l = emu::take_lock_reports();
  if (!l.empty())
    return fail("lock validator: " + l[0]);
  return true;
}

// The fault schedule of cycle n: cache allocations and, through
// arm_file(), the backing files, each failing by chance at the rate.
void soak::arm_faults(unsigned n) {
  fault_seed_ = opt_.seed * 1000003ULL + n;
  faults_on_ = opt_.fault_rate > 0 && rng_.below(3) == 0;
  if (faults_on_)
    emu::fail_allocs_at_rate({opt_.fault_rate, fault_seed_}, emu::mem_kind::slab);
}

void soak::disarm_faults() { emu::clear_alloc_faults(); }

// Backing-file faults for the worker of a session: every call of read,
// write and fallocate fails by chance, from the cycle's seed.
void arm_file(const worker &w, double rate, unsigned long long seed) {
  struct file *f = w.fd() >= 0 ? fget((unsigned)w.fd()) : nullptr;
  if (!f)
    return;
  emu::file_faults ff;
  ff.rate_ops = emu::file_op_read | emu::file_op_write | emu::file_op_fallocate;
  ff.rate = {rate, seed};
  emu::set_file_faults(f, ff);
  fput(f);
}

// Starts a session of s at its next frozen point; its backing file is
// under the cycle's schedule once the worker holds it. false when the start
// failed: a failure only when nothing was injected.
bool soak::start_session(site &s, site_cycle &c) {
  c.k = ++s.images;
  target t{(int)MAJOR(s.dev), (int)MINOR(s.dev), s.name + "1", emu::disk_path(s.disk, 1)};
  std::string backing = dir_ + "/" + s.name + "-" + std::to_string(c.k) + ".cow";
  unsigned long injected = emu::alloc_faults_injected();
  long r = c.session.start(&ctl_, agent_, t, backing, MODE_CHANGE_TRACKING | USER_SPACE_FILE, WORKER_BUFFER);
  ::unlink(backing.c_str());   // open by the worker; gone with it
  if (r < 0) {
    if (emu::alloc_faults_injected() == injected)
      return fail(s.name + ": " + c.session.failed_step() + " failed with " + errno_text(r) + " and no fault");
    c.faulted = true;
    c.outcome = std::string("start failed (") + c.session.failed_step() + ")";
    return true;
  }
  if (faults_on_)
    arm_file(c.session.donated(), opt_.fault_rate, fault_seed_ + (unsigned long long)c.k);
  return true;
}

// Stops the session and says whether it failed.
bool soak::stop_session(site &s, site_cycle &c) {
  if (!c.session.running())
    return true;
  std::string err;
  ctl_.session_error(c.session.id(), &err);
  long r = c.session.stop(&ctl_);
  if (r < 0)
    return fail(s.name + ": StopZV of zlv" + std::to_string(c.session.id()) + " failed with " + errno_text(r));
  if (!err.empty()) {
    if (!c.faulted && !faults_on_)
      return fail(s.name + ": session zlv" + std::to_string(c.session.id()) + " failed with \"" + err +
                  "\" and no fault");
    c.faulted = true;
    c.outcome += " (session \"" + err + "\")";
  }
  return true;
}

// The image against frozen point k. A copy that failed is a failure only
// when nothing was injected; a copy that succeeded must be the frozen
// point's image whatever happened to the session afterwards: every read
// that returned data returned the snapshot's.
bool soak::check_image(site &s, site_cycle &c, const copy_result &cr, const std::string &image, const char *what) {
  if (cr.err < 0) {
    if (!c.faulted && !faults_on_)
      return fail(s.name + ": the " + what + " copy failed with " + errno_text(cr.err) + " and no fault");
    c.faulted = true;
    c.outcome += std::string(what) + " copy failed";
    std::filesystem::remove(image);
    return true;
  }
  verify_result v = verify_file(image, s.load->image(c.k)->data);
  if (!v.identical) {
    std::string err;
    ctl_.session_error(c.session.id(), &err);
    return fail(s.name + ": the " + what + " image differs from frozen point " + std::to_string(c.k) +
                " at byte " + std::to_string(v.first_diff) + " (session error \"" + err + "\")");
  }
  c.outcome += std::string(what) + " ok";
  if (!s.full_image.empty() && s.full_image != image)
    std::filesystem::remove(s.full_image);
  s.full_image = image;
  s.full_k = c.k;
  return true;
}

bool soak::cycle(unsigned n) {
  auto t0 = std::chrono::steady_clock::now();
  arm_faults(n);
  unsigned long injected0 = emu::alloc_faults_injected();
  int kill_site = opt_.kill_every && rng_.below(opt_.kill_every) == 0 ? (int)rng_.below(2) : -1;
  site_cycle full[2], incr[2];
  uint64_t records_n = 0;
  int tracking = 0;
  bool ok = true;
  emu::run_in_process(agent_, [&] {
    // Full backups, one site after the other (the record queue is shared).
    for (int i = 0; i < 2 && ok; i++) {
      site &s = sites_[i];
      site_cycle &c = full[i];
      ok = start_session(s, c);
      if (!ok || !c.session.running())
        continue;
      std::atomic<bool> copying{true}, killed{false};
      std::thread killer;
      if (kill_site == i) {
        c.faulted = true;
        task_struct *t = c.session.donated().task();
        unsigned delay = (unsigned)rng_.below(20000);
        killer = std::thread([t, delay, &copying, &killed] {
          std::this_thread::sleep_for(std::chrono::microseconds(delay));
          if (copying.load()) {
            emu::raise_signal(t, SIGKILL);
            killed = true;
          }
        });
      }
      std::string image = dir_ + "/" + s.name + "-full-" + std::to_string(c.k) + ".img";
      copy_result cr = copy_device(snapshot_path(c.session.id()), image, nullptr);
      copying = false;
      if (killer.joinable())
        killer.join();
      if (killed) {
        kills_++;
        c.outcome += "worker killed, ";
      }
      ok = check_image(s, c, cr, image, "full") && stop_session(s, c);
    }
    // Incrementals: both sessions running, then the records of both.
    for (int i = 0; i < 2 && ok; i++)
      ok = start_session(sites_[i], incr[i]);
    std::vector<change_record_usr_v2> records;
    if (ok) {
      long r = drain_changes(&ctl_, &records, &tracking);
      if (r < 0)
        ok = fail("draining the change records failed with " + errno_text(r));
      records_n = records.size();
    }
    for (int i = 0; i < 2 && ok; i++) {
      site &s = sites_[i];
      site_cycle &c = incr[i];
      if (!c.session.running())
        continue;
      extents changed = record_extents(records, MAJOR(s.dev), MINOR(s.dev));
      bool base = !s.full_image.empty() && s.full_k == full[i].k && tracking == 1;
      if (base) {
        extents written;
        for (const write_entry &w : s.load->writes_in(full[i].k, c.k))
          written.add(w.pos / 512, (w.pos + w.len + 511) / 512 - w.pos / 512);
        written.normalise();
        uint64_t uncovered = written.minus(changed).sectors();
        if (uncovered) {
          ok = fail(s.name + ": " + std::to_string(uncovered) + " sectors written between frozen points " +
                    std::to_string(full[i].k) + " and " + std::to_string(c.k) +
                    " are not covered by a change record, and tracking was reported complete");
          break;
        }
      }
      std::string image = dir_ + "/" + s.name + "-incr-" + std::to_string(c.k) + ".img";
      // Without a verified base or with records lost, a full copy instead.
      copy_result cr = base ? build_incremental(snapshot_path(c.session.id()), s.full_image, image, changed, nullptr)
                            : copy_device(snapshot_path(c.session.id()), image, nullptr);
      c.outcome = base ? "" : "full again: ";
      ok = check_image(s, c, cr, image, "incremental") && stop_session(s, c);
    }
    for (int i = 0; i < 2; i++) {
      stop_session(sites_[i], full[i]);
      stop_session(sites_[i], incr[i]);
    }
  });
  disarm_faults();
  for (site &s : sites_)
    for (int k = 1; k < s.full_k; k++)
      s.load->release_image(k);
  if (ok)
    ok = check_reports();
  unsigned long injected = emu::alloc_faults_injected() - injected0;
  bool faulted = full[0].faulted || full[1].faulted || incr[0].faulted || incr[1].faulted;
  if (faulted)
    faulted_++;
  else
    clean_++;
  if (tracking != 1)
    lost_++;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("cycle %u: %s %s; %s | %s %s; %s | %lu records%s | faults %s%lu alloc%s | %.1f s\n", n,
         sites_[0].name.c_str(), full[0].outcome.c_str(), incr[0].outcome.c_str(), sites_[1].name.c_str(),
         full[1].outcome.c_str(), incr[1].outcome.c_str(), (unsigned long)records_n,
         tracking == 1 ? "" : " (lost)", faults_on_ ? "on, " : "off, ", injected,
         kill_site >= 0 ? ", a kill due" : "", secs);
  fflush(stdout);
  return ok && error_.empty();
}

void soak::tear_down() {
  disarm_faults();
  stop_sites();
  for (site &s : sites_)
    if (s.disk)
      emu::destroy_disk(s.disk);
  if (emu::booted())
    emu::shutdown();
  if (emu::mem_outstanding() != 0)
    fail("left allocated after shutdown:\n" + emu::mem_report());
  emu::mem_reset();
  tmp_.reset();
}

int soak::run() {
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  unsigned n = 0;
  if (set_up()) {
    while (elapsed() < opt_.minutes * 60 && (opt_.max_cycles == 0 || n < opt_.max_cycles)) {
      n++;
      if (!cycle(n))
        break;
      if (n % opt_.reload_every == 0 && !reload())
        break;
    }
  }
  tear_down();
  bool ok = error_.empty();
  printf("soak: %u cycles in %.1f min (%lu clean, %lu with faults, %lu records lost, %lu workers killed, %lu "
         "reloads), seed %llu: %s\n",
         n, elapsed() / 60, clean_, faulted_, lost_, kills_, reloads_, (unsigned long long)opt_.seed,
         ok ? "passed" : "FAILED");
  if (!ok) {
    printf("soak: cycle %u failed: %s\n", n, error_.c_str());
    printf("soak: replay with --seed %llu\n", (unsigned long long)opt_.seed);
  }
  fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  CLI::App app{"zlvsoak: backup cycles on two disks under writes, faults, kills and reloads"};
  app.add_option("--minutes", o.minutes, "how long to run")->check(CLI::PositiveNumber);
  app.add_option("--seed", o.seed, "seed of the data, the writes, the faults and the kills");
  app.add_option("--cycles", o.max_cycles, "stop after this many cycles (0: when the time is up)");
  app.add_option("--disk-size", o.disk_mib, "MiB of each disk")->check(CLI::Range(8, 1024));
  app.add_option("--writers", o.writers, "writers per disk")->check(CLI::Range(1, 64));
  app.add_option("--reload-every", o.reload_every, "cycles between two unloads")->check(CLI::Range(1, 1000));
  app.add_option("--fault-rate", o.fault_rate, "chance of one backing-file call or cache allocation failing")
      ->check(CLI::Range(0.0, 0.1));
  app.add_option("--kill-every", o.kill_every, "about one cycle in this many kills a worker (0: never)");
  CLI11_PARSE(app, argc, argv);
  soak s(o);
  return s.run();
}
