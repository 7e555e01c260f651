// A whole system as a backup agent meets it, for the fuzzer and the failure
// sweeps: the platform booted, a disk whose partition 1 is mounted (block
// size 4096) and partition 2 not, the driver loaded, and an agent process
// ("wyr-agent") whose one command task issues the control commands (so it
// is the starting task that owns every snapshot device) while further
// agent tasks donate workers and wait for change records. An application
// process writes the live partition through the mount and keeps a shadow
// of what it wrote; check_live() compares the medium with it.
//
// No GoogleTest here: failures are returned as text, so that the fuzzer can
// abort on them and tests can assert on them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <emu/boot.h>
#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/files.h>
#include <emu/lockdep.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fdtable.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <linux/stat.h>

#include "host/takedown.h"
#include "zlvdriver/zlvdriver.h"

namespace zlvtest {

constexpr unsigned LS_BLK = 4096;
constexpr sector_t LS_PART_START = 2048;
constexpr sector_t LS_PART_SECTORS = 4096;   // 2 MiB, 512 blocks
constexpr unsigned LS_PART_BLOCKS = LS_PART_SECTORS * 512 / LS_BLK;

// Contents that name their block and the write that made them.
inline void ls_fill(unsigned char *buf, unsigned blk, uint32_t gen) {
  for (unsigned i = 0; i < LS_BLK; i += 8) {
    uint32_t w[2] = {blk * 2654435761u + i, gen ^ (i * 40503u)};
    memcpy(buf + i, w, 8);
  }
}

// A page of agent memory the agent can touch, followed by a range it cannot
// (larger than any buffer a record may claim): a record placed at the end
// of the page faults part way, and one placed in the range faults at once.
// In-process, user memory is the host's: nothing a record claims may reach
// another mapping.
constexpr size_t LS_GUARD = (size_t)1 << 31;

class fault_page {
public:
  fault_page() {
    mem_ = (unsigned char *)mmap(nullptr, 4096 + LS_GUARD, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                 -1, 0);
    mprotect(mem_, 4096, PROT_READ | PROT_WRITE);
  }
  ~fault_page() { munmap(mem_, 4096 + LS_GUARD); }
  // A record of len bytes of which only the first `readable` can be touched.
  void *straddling(size_t len, size_t readable) {
    if (readable > len)
      readable = len;
    if (readable > 4096)
      readable = 4096;
    return mem_ + 4096 - readable;
  }
  void *unreadable() { return mem_ + 4096; }
  // The readable page back to zeroes (a range kept across runs).
  void clear() { memset(mem_, 0, 4096); }

private:
  unsigned char *mem_;
};

class live_system {
public:
  struct options {
    double time_scale = 2000;   // 30 s waits take 15 ms
    bool irq_completion = true;
    unsigned delay_max_us = 100;
    bool writer_thread = true;  // a writer keeps writing while commands run
    bool inline_flush = false;  // empty flushes complete in the submitter (emu::disk_config)
    unsigned spare_tasks = 0;   // agent tasks kept started ahead for run_async (see spare_loop)
  };

  live_system() : live_system(options()) {}
  explicit live_system(const options &o) : opt_(o) {}
  ~live_system() {
    finish();
    for (auto &m : maps_)
      munmap(m.first, m.second);
    for (auto &m : spare_maps_)
      munmap(m.first, m.second);
  }

  // Agent memory of len bytes that ends where a range the agent cannot
  // touch begins (larger than any buffer a record may claim): whatever the
  // driver moves past the end faults instead of reaching the harness's own
  // memory (in-process, user memory is the host's). Stays mapped until the
  // system is destroyed.
  void *user_mem(size_t len) {
    size_t pages = (len + 4095) / 4096;
    if (pages == 0)
      pages = 1;
    size_t total = pages * 4096 + LS_GUARD;
    void *m = nullptr;
    // A mapping of this size that an earlier run of a kept system gave back
    // (see reset), zeroed as a new one would be.
    for (size_t i = 0; i < spare_maps_.size(); i++) {
      if (spare_maps_[i].second == total) {
        m = spare_maps_[i].first;
        spare_maps_.erase(spare_maps_.begin() + (long)i);
        memset(m, 0, pages * 4096);
        break;
      }
    }
    if (!m) {
      m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED)
        return nullptr;
      mprotect(m, pages * 4096, PROT_READ | PROT_WRITE);
    }
    maps_.push_back({m, total});
    return (char *)m + pages * 4096 - len;
  }

  // Everything up to an open control device. Empty, or what failed.
  std::string start() {
    emu::boot();
    emu::set_time_scale(opt_.time_scale);   // boot starts the clock at 1
    emu::log_clear();
    emu::disk_config c;
    c.sectors = LS_PART_START + 2 * LS_PART_SECTORS;
    c.partitions = {{LS_PART_START, LS_PART_SECTORS}, {LS_PART_START + LS_PART_SECTORS, LS_PART_SECTORS}};
    c.major = 8;
    c.write_cache = true;
    c.irq_completion = opt_.irq_completion;
    c.delay_max_us = opt_.delay_max_us;
    c.inline_flush = opt_.inline_flush;
    disk_ = emu::create_disk(c);
    if (!disk_)
      return "no disk";
    own_fn_ = emu::disk_gendisk(disk_)->queue->make_request_fn;
    shadow_.assign((size_t)LS_PART_BLOCKS * LS_BLK, 0);
    for (unsigned b = 0; b < LS_PART_BLOCKS; b++)
      ls_fill(&shadow_[(size_t)b * LS_BLK], b, 0);
    emu::disk_write_raw(disk_, LS_PART_START, shadow_.data(), shadow_.size());
    sb_ = emu::mount(emu::disk_dev(disk_, 1), LS_BLK);
    if (IS_ERR_OR_NULL(sb_)) {
      sb_ = nullptr;
      return "no mount";
    }
    if (emu::insmod("zlvdriver") != 0)
      return "insmod failed";
    loaded_ = true;
    int rc = emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
    if (rc != 0 && rc != -EEXIST)
      return "mknod failed";
    agent_ = emu::create_process("wyr-agent");
    app_ = emu::create_process("app");
    commander_ = emu::start_task(agent_, [this] { command_loop(); });
    ctl_ = open_as_agent("/dev/zlvdriver", O_RDWR);
    if (ctl_ < 0)
      return "control device did not open";
    if (opt_.writer_thread)
      writer_ = emu::start_task(app_, [this] { writer_loop(); });
    if (opt_.spare_tasks > 0)
      spare_maker_ = std::thread([this] { spare_loop(); });
    return "";
  }

  // For a system kept across many runs (the fuzzer): after start(), the
  // state every run begins from, with the module unloaded once to take the
  // allocation baseline. Empty, or what failed.
  std::string start_kept() {
    std::string err = start();
    if (!err.empty())
      return err;
    pause_writer();
    // From here on a reset compares only the blocks that may differ: those
    // the medium received a write for and those the application wrote.
    std::string first = check_live();
    if (!first.empty())
      return first;
    emu::disk_set_observer(disk_, [this](struct bio *bio) { note_medium_write(bio); });
    incremental_ = true;
    long ctl = ctl_;
    close_fd(ctl);
    ctl_ = -1;
    if (emu::rmmod("zlvdriver") != 0)
      return "rmmod refused on a fresh system";
    loaded_ = false;
    emu::disk_drain(disk_);
    baseline_ = emu::mem_outstanding();
    baseline_report_ = emu::mem_report();
    return load_again();
  }

  // Back to the state start_kept() made: every session stopped, every task
  // joined, every descriptor of the agent closed, the module unloaded and
  // loaded again, the partition checked against what the application
  // wrote, allocations back to the baseline, no warning, no lock report.
  // Empty, or the first thing wrong (the system cannot be trusted then:
  // finish() it and start another).
  std::string reset() {
    probe pr(this);
    std::string err = quiesce();
    pr.lap(0);
    if (loaded_) {
      int rc = emu::rmmod("zlvdriver");
      if (rc != 0 && err.empty())
        err = "rmmod refused with " + std::to_string(rc) + " once the agent had closed everything";
      loaded_ = rc != 0;
    }
    pr.lap(1);
    if (!loaded_ && emu::disk_gendisk(disk_)->queue->make_request_fn != own_fn_ && err.empty())
      err = "the disk's own request function did not come back";
    if (err.empty())
      err = incremental_ ? check_changed() : check_live();
    emu::disk_drain(disk_);
    pr.lap(2);
    await_exits();
    if (!loaded_ && emu::mem_outstanding() != baseline_ && err.empty())
      err = "left allocated after unload: " + std::to_string(emu::mem_outstanding()) + " allocations, " +
            std::to_string(baseline_) + " before the run\n" + emu::mem_report() + "\nbefore the run:\n" +
            baseline_report_;
    std::vector<std::string> w = emu::take_warnings();
    if (!w.empty() && err.empty())
      err = "warning: " + w[0];
    std::vector<std::string> l = emu::take_lock_reports();
    if (!l.empty() && err.empty())
      err = "lock validator: " + l[0];
    std::sort(backing_paths_.begin(), backing_paths_.end());
    backing_paths_.erase(std::unique(backing_paths_.begin(), backing_paths_.end()), backing_paths_.end());
    // Emptied rather than removed: the next run's open finds a file as
    // empty as a new one, without the host file system's removal and
    // creation of an inode for every run.
    for (const std::string &p : backing_paths_)
      (void)::truncate(p.c_str(), 0);
    backing_paths_.clear();
    // Kept for the next run's records, up to a bound.
    for (auto &m : maps_) {
      if (spare_maps_.size() < 256)
        spare_maps_.push_back(m);
      else
        munmap(m.first, m.second);
    }
    maps_.clear();
    emu::log_clear();
    // A scale change wakes every sleeper: only when a run changed it.
    if (emu::time_scale() != opt_.time_scale)
      emu::set_time_scale(opt_.time_scale);
    pr.lap(3);
    if (!err.empty())
      return err;
    if (++runs_of_agent_ >= kAgentRuns)
      renew_agent();
    err = load_again();
    pr.lap(4);
    return err;
  }

  // Host time spent in each step of reset(), in ns: stopping what the
  // agent left, unloading, checking the partition, the leak and report
  // checks, loading again.
  static constexpr int kPhases = 5;
  int64_t phase_ns[kPhases] = {};
  unsigned long resets = 0;
  unsigned long agents_renewed = 0;
  struct probe {
    live_system *s;
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    explicit probe(live_system *sys) : s(sys) { s->resets++; }
    void lap(int phase) {
      auto now = std::chrono::steady_clock::now();
      s->phase_ns[phase] += std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
      t = now;
    }
  };

  // Runs fn on the agent's command task and returns its result.
  long command(std::function<long()> fn) {
    // Already on the command task (a run played there): at once.
    if (std::this_thread::get_id() == commander_id_.load())
      return fn();
    std::unique_lock<std::mutex> lk(cmd_mu_);
    long result = 0;
    std::atomic<bool> done{false};
    jobs_.push_back([&] {
      long r = fn();
      std::lock_guard<std::mutex> g(cmd_mu_);
      result = r;
      done = true;
      cmd_cv_.notify_all();
    });
    jobs_pending_++;
    cmd_cv_.notify_all();
    // Most commands take microseconds: watched for, their end costs no
    // sleep and wake-up on either side.
    lk.unlock();
    spin_until([&] { return done.load(); });
    lk.lock();
    cmd_cv_.wait(lk, [&] { return done.load(); });
    return result;
  }
  long ioctl(unsigned cmd, void *arg) {
    long fd = ctl_;
    return command([fd, cmd, arg] { return fd < 0 ? -EBADF : sys_ioctl((unsigned)fd, cmd, (unsigned long)arg); });
  }

  // An ioctl on a task of its own (RunIOThread, blocking fetches): it may
  // stay in the driver for long. Joined by finish().
  void ioctl_async(unsigned cmd, unsigned long arg) {
    long fd = ctl_;
    run_async([fd, cmd, arg] { (void)sys_ioctl((unsigned)fd, cmd, arg); });
  }
  // Waits for every task that ioctl_async and run_async started to have
  // exited. Their host threads end on their own meanwhile: joined at the
  // next call (or by finish), by when they have long gone.
  void join_async() {
    for (auto &t : async_)
      t.wait_exited();
    join_ended();
    ended_ = std::move(async_);
    async_.clear();
    async_done_.clear();
  }
  void join_ended() {
    for (auto &t : ended_)
      t.join();
    ended_.clear();
  }
  // Runs fn on a new task of the agent (I/O that may wait for a worker).
  void run_async(std::function<void()> fn) {
    auto t0 = std::chrono::steady_clock::now();
    async_running_++;
    auto done = std::make_shared<std::atomic<bool>>(false);
    async_done_.push_back(done);
    std::function<void()> work = [this, done, fn = std::move(fn)] {
      fn();
      done->store(true);
      std::lock_guard<std::mutex> g(async_mu_);
      async_running_--;
      async_cv_.notify_all();
    };
    if (std::shared_ptr<spare_task> sp = take_spare()) {
      {
        std::lock_guard<std::mutex> g(sp->mu);
        sp->work = std::move(work);
        sp->given = true;
      }
      sp->cv.notify_one();
      async_.push_back(std::move(sp->t));
    } else {
      async_.push_back(emu::start_task(agent_, std::move(work)));
    }
    tasks_started++;
    task_start_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  unsigned long tasks_started = 0;
  int64_t task_start_ns = 0;
  task_struct *last_async_task() { return async_.empty() ? nullptr : async_.back().task(); }
  // Every task run_async started has returned or sleeps (waits for a bio,
  // a record, a worker, a lock): what it can do without another command
  // is done, unless a wake-up is on its way.
  bool async_settled() const {
    for (size_t i = 0; i < async_.size(); i++) {
      if (!async_done_[i]->load() && emu_get_task_state(async_[i].task()) == TASK_RUNNING)
        return false;
    }
    return true;
  }

  // A backing file opened by the agent, and a worker donated for session id
  // with a staging buffer of buffer_size bytes at addr (0: its own buffer).
  long open_backing(int n) {
    if (dir_.empty()) {
      tmp_ = std::make_unique<zlvhost::temp_dir>("zlv-live-");
      dir_ = tmp_->path();
    }
    std::string path = dir_ + "/backing" + std::to_string(n);
    backing_paths_.push_back(path);
    return open_as_agent(path, O_RDWR | O_CREAT, 0600);
  }
  std::string backing_path(int n) const { return dir_.empty() ? "/tmp/none" : dir_ + "/backing" + std::to_string(n); }
  void donate(int id, long fd, int buffer_size, uint64_t addr = 0) {
    // A buffer of the size it claims, up to 4 MiB; a larger claim gets a
    // small one, so that the driver meets the end of the mapping.
    void *buf = user_mem(buffer_size > 0 && buffer_size <= (4 << 20) ? (size_t)buffer_size : 16);
    zn_thread_info zti{};
    zti.id = ++workers_;
    zti.session_id = id;
    zti.file_fd = (int32_t)fd;
    zti.buffer_size = buffer_size;
    zti.user_addr = addr ? addr : (uint64_t)(uintptr_t)buf;
    void *rec = user_mem(sizeof(zti));
    memcpy(rec, &zti, sizeof(zti));
    ioctl_async(RunIOThread, (unsigned long)rec);
  }

  // Opens /dev/zlvN from the command task (the owner of every snapshot
  // device), or -errno.
  long open_snapshot(int id, int flags = O_RDONLY) {
    std::string path = "/dev/zlv" + std::to_string(id);
    return open_as_agent(path, flags);
  }
  // sys_open on the command task; the descriptor is remembered, so that a
  // reset closes every one the agent may hold.
  long open_as_agent(const std::string &path, int flags, umode_t mode = 0) {
    long fd = command([&path, flags, mode] { return sys_open(path.c_str(), flags, mode); });
    if (fd > max_fd_.load())
      max_fd_ = fd;
    return fd;
  }
  long close_fd(long fd) {
    return command([fd] { return fd < 0 ? -EBADF : sys_close((unsigned)fd); });
  }

  // One application write of block blk (through the mount), kept in the
  // shadow when it succeeded. Called by the writer or by a scenario.
  ssize_t app_write(unsigned blk) {
    unsigned char b[LS_BLK];
    uint32_t gen = ++gen_;
    ls_fill(b, blk, gen);
    ssize_t n = emu::fs_write(sb_, (loff_t)blk * LS_BLK, b, LS_BLK);
    {
      std::lock_guard<std::mutex> g(shadow_mu_);
      written_[blk] = true;
      changed_[blk] = true;
    }
    if (n == (ssize_t)LS_BLK) {
      std::lock_guard<std::mutex> g(shadow_mu_);
      memcpy(&shadow_[(size_t)blk * LS_BLK], b, LS_BLK);
    } else {
      std::lock_guard<std::mutex> g(shadow_mu_);
      write_failures_++;
      // A failed write may have reached the medium in part: its block is
      // no longer known.
      unknown_[blk] = true;
    }
    return n;
  }
  // Runs fn on a task of the application process.
  void as_app(std::function<void()> fn) { emu::run_in_process(app_, std::move(fn)); }

  void stop_writer() {
    {
      std::lock_guard<std::mutex> g(pause_mu_);
      stop_writer_ = true;
      pause_cv_.notify_all();
    }
    if (writer_.joinable())
      writer_.join();
  }
  // The writer waits between two writes until resumed (a kept system
  // keeps its writer task across runs).
  void pause_writer() {
    ask_writer_to_pause();
    std::unique_lock<std::mutex> lk(pause_mu_);
    if (!writer_.joinable() || stop_writer_)
      return;
    pause_cv_.wait(lk, [this] { return parked_; });
  }
  // The first half of pause_writer: the writer stops at its next write
  // boundary, without waiting for it.
  void ask_writer_to_pause() {
    std::lock_guard<std::mutex> g(pause_mu_);
    if (writer_.joinable() && !stop_writer_)
      pause_ = true;
  }
  void resume_writer() {
    std::lock_guard<std::mutex> g(pause_mu_);
    pause_ = false;
    pause_cv_.notify_all();
  }

  // Stops what the agent left running, joins every task, unloads, checks
  // the live partition and shuts down. Empty, or the first thing wrong.
  std::string finish() {
    if (finished_)
      return "";
    finished_ = true;
    std::string err;
    stop_spares();
    stop_writer();
    for (long fd : extra_fds_)
      close_fd(fd);
    extra_fds_.clear();
    if (loaded_ && ctl_ < 0)
      ctl_ = open_as_agent("/dev/zlvdriver", O_RDWR);
    if (loaded_ && ctl_ >= 0) {
      for (int round = 0; round < 3; round++) {
        for (int id = 1; id <= 20; id++) {
          snap_shot_request r{};
          r.id = id;
          ioctl(StopZV, &r);
        }
        ioctl(UnblockChangeRecords, nullptr);
      }
    }
    join_with_unblocks();
    await_exits();
    join_ended();
    if (ctl_ >= 0)
      close_fd(ctl_);
    ctl_ = -1;
    for (long fd : backing_fds_)
      close_fd(fd);
    backing_fds_.clear();
    stop_commander();
    if (loaded_) {
      int rc = emu::rmmod("zlvdriver");
      if (rc != 0 && err.empty())
        err = "rmmod refused with " + std::to_string(rc) + " once the agent had closed everything";
      loaded_ = rc != 0;
    }
    if (disk_ && emu::disk_gendisk(disk_)->queue->make_request_fn != own_fn_ && err.empty() && !loaded_)
      err = "the disk's own request function did not come back";
    if (disk_ && err.empty())
      err = check_live();
    if (sb_) {
      int rc = emu::umount(sb_);
      if (rc != 0 && err.empty())
        err = "umount refused with " + std::to_string(rc);
      sb_ = nullptr;
    }
    if (disk_)
      emu::destroy_disk(disk_);
    disk_ = nullptr;
    if (app_)
      emu::exit_process(app_);
    if (agent_)
      emu::exit_process(agent_);
    app_ = agent_ = nullptr;
    if (loaded_) {
      // Leave no module behind for the next run, even after a finding.
      emu::rmmod("zlvdriver");
      loaded_ = false;
    }
    emu::shutdown();
    emu::set_time_scale(1);
    if (emu::mem_outstanding() != 0 && err.empty())
      err = "left allocated after unload and shutdown:\n" + emu::mem_report();
    std::vector<std::string> w = emu::take_warnings();
    if (!w.empty() && err.empty())
      err = "warning: " + w[0];
    std::vector<std::string> l = emu::take_lock_reports();
    if (!l.empty() && err.empty())
      err = "lock validator: " + l[0];
    tmp_.reset();
    dir_.clear();
    emu::mem_reset();
    return err;
  }

  // The live partition holds exactly what the application wrote.
  std::string check_live() {
    std::vector<unsigned char> &now = medium_;   // kept: a run checks it many times
    now.resize(shadow_.size());
    emu::disk_drain(disk_);
    emu::disk_read_raw(disk_, LS_PART_START, now.data(), now.size());
    std::lock_guard<std::mutex> g(shadow_mu_);
    for (unsigned b = 0; b < LS_PART_BLOCKS; b++) {
      if (!unknown_[b] && memcmp(&now[(size_t)b * LS_BLK], &shadow_[(size_t)b * LS_BLK], LS_BLK) != 0)
        return "live block " + std::to_string(b) + " does not hold what the application wrote";
    }
    return "";
  }

  // check_live() over the blocks that may have changed since the last
  // check (the medium took a write for them, or the application wrote
  // them): the medium changes only through the bios it receives, and the
  // shadow only through app_write. Then forgets them.
  std::string check_changed() {
    emu::disk_drain(disk_);
    std::vector<unsigned> blocks;
    {
      std::lock_guard<std::mutex> g(shadow_mu_);
      for (unsigned b = 0; b < LS_PART_BLOCKS; b++) {
        if (changed_[b])
          blocks.push_back(b);
      }
      changed_.assign(LS_PART_BLOCKS, false);
    }
    unsigned char now[LS_BLK];
    for (unsigned b : blocks) {
      emu::disk_read_raw(disk_, LS_PART_START + (sector_t)b * (LS_BLK / 512), now, LS_BLK);
      std::lock_guard<std::mutex> g(shadow_mu_);
      if (!unknown_[b] && memcmp(now, &shadow_[(size_t)b * LS_BLK], LS_BLK) != 0)
        return "live block " + std::to_string(b) + " does not hold what the application wrote";
    }
    return "";
  }

  // Stops what the agent left running and closes everything it holds: the
  // module can then go. Empty, or what went wrong.
  std::string quiesce() {
    // The writer finishes the write it is in (one a stop may have to
    // release) while the sessions stop; it is parked before anything closes.
    ask_writer_to_pause();
    if (loaded_ && ctl_ < 0)
      ctl_ = open_as_agent("/dev/zlvdriver", O_RDWR);
    if (loaded_ && ctl_ >= 0) {
      long fd = ctl_;
      command([fd] {
        // The sessions the driver lists, each stopped; ids 1-20 as well
        // when it cannot list them.
        for (int round = 0; round < 3; round++) {
          int count = -1;
          if (sys_ioctl((unsigned)fd, GetZVListCount, (unsigned long)&count) == 0 && count == 0)
            break;
          session_list sl[64] = {};
          session_list_request q{};
          q.size = 64;
          q.sl = sl;
          bool listed = count > 0 && count <= 64 && sys_ioctl((unsigned)fd, GetZVList2, (unsigned long)&q) == 0;
          for (int i = 0; i < (listed ? 64 : 20); i++) {
            snap_shot_request r{};
            r.id = listed ? sl[i].id : i + 1;
            if (r.id != 0)
              sys_ioctl((unsigned)fd, StopZV, (unsigned long)&r);
          }
          sys_ioctl((unsigned)fd, UnblockChangeRecords, 0);
        }
        return 0L;
      });
    }
    // Their exits go on while the module unloads and the partition is
    // checked; reset awaits them before it looks for reports.
    join_with_unblocks(false);
    pause_writer();
    long top = max_fd_.exchange(-1);
    command([top] {
      for (long fd = 0; fd <= top && fd < NR_OPEN_MAX; fd++)
        sys_close((unsigned)fd);
      return 0L;
    });
    ctl_ = -1;
    extra_fds_.clear();
    backing_fds_.clear();
    return "";
  }

  long ctl() const { return ctl_; }
  double time_scale() const { return opt_.time_scale; }
  void set_ctl(long fd) { ctl_ = fd; }
  dev_t dev(int partno) const { return emu::disk_dev(disk_, partno); }
  emu::test_disk *disk() const { return disk_; }
  struct super_block *sb() const { return sb_; }
  task_struct *agent() const { return agent_; }
  task_struct *app() const { return app_; }
  bool loaded() const { return loaded_; }
  void set_loaded(bool l) { loaded_ = l; }
  void keep_fd(long fd) { extra_fds_.push_back(fd); }
  void keep_backing_fd(long fd) { backing_fds_.push_back(fd); }
  unsigned long write_failures() {
    std::lock_guard<std::mutex> g(shadow_mu_);
    return write_failures_;
  }
  size_t async_count() const { return async_.size(); }
  // Blocks the application wrote (or tried to) since the last clear.
  std::vector<bool> written_blocks() {
    std::lock_guard<std::mutex> g(shadow_mu_);
    return written_;
  }
  void clear_written() {
    std::lock_guard<std::mutex> g(shadow_mu_);
    written_.assign(LS_PART_BLOCKS, false);
  }

  // Waits end when their sessions end or an unblock comes (each unblock
  // may release one fetch): keep unblocking until every task is back. An
  // unblock follows each task's return at once, and every 100 us while
  // none returns.
  // wait_exits false: once every task's work is done, their exits are
  // left to await_exits().
  void join_with_unblocks(bool wait_exits = true) {
    if (async_.empty())
      return;
    std::unique_lock<std::mutex> lk(async_mu_);
    while (async_running_.load() > 0) {
      int before = async_running_.load();
      lk.unlock();
      if (loaded_ && ctl_ >= 0)
        ioctl(UnblockChangeRecords, nullptr);
      lk.lock();
      async_cv_.wait_for(lk, std::chrono::microseconds(100), [&] { return async_running_.load() < before; });
    }
    lk.unlock();
    if (wait_exits) {
      join_async();
      return;
    }
    for (auto &t : async_)
      exiting_.push_back(std::move(t));
    async_.clear();
    async_done_.clear();
  }
  // Waits for the tasks join_with_unblocks(false) left exiting.
  void await_exits() {
    for (auto &t : exiting_)
      t.wait_exited();
    join_ended();
    ended_ = std::move(exiting_);
    exiting_.clear();
  }

private:
  // The module and its device node again, the control device open, the
  // writer writing.
  std::string load_again() {
    if (emu::insmod("zlvdriver") != 0)
      return "insmod failed";
    loaded_ = true;
    int rc = emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
    if (rc != 0 && rc != -EEXIST)
      return "mknod failed";
    ctl_ = open_as_agent("/dev/zlvdriver", O_RDWR);
    if (ctl_ < 0)
      return "control device did not open";
    if (writer_.joinable())
      resume_writer();
    return "";
  }

  // The disk's observer: every bio but a read may change the medium (a
  // flush carries no data).
  void note_medium_write(struct bio *bio) {
    if (bio_op(bio) == REQ_OP_READ || bio->bi_iter.bi_size == 0)
      return;
    sector_t first = bio->bi_iter.bi_sector, end = first + bio->bi_iter.bi_size / 512;
    sector_t part_end = LS_PART_START + LS_PART_SECTORS;
    if (end <= LS_PART_START || first >= part_end)
      return;
    if (first < LS_PART_START)
      first = LS_PART_START;
    if (end > part_end)
      end = part_end;
    std::lock_guard<std::mutex> g(shadow_mu_);
    for (sector_t b = (first - LS_PART_START) / (LS_BLK / 512); b <= (end - 1 - LS_PART_START) / (LS_BLK / 512); b++)
      changed_[b] = true;
  }

  // A task of the agent started ahead, waiting (on the host, not as a
  // sleeping task) for the one piece of work run_async gives it, or to be
  // let go unused.
  struct spare_task {
    emu::task_thread t;
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> work;
    bool given = false, quit = false;
  };
  // Keeps opt_.spare_tasks of them ready from a host thread of its own: a
  // task's host thread is made off the command task's path, which then
  // only hands it its work.
  void spare_loop() {
    std::unique_lock<std::mutex> lk(spare_mu_);
    for (;;) {
      spare_cv_.wait(lk, [this] { return stop_spares_ || spares_.size() < opt_.spare_tasks; });
      if (stop_spares_)
        return;
      lk.unlock();
      auto sp = std::make_shared<spare_task>();
      sp->t = emu::start_task(agent_, [sp] {
        std::unique_lock<std::mutex> g(sp->mu);
        sp->cv.wait(g, [&] { return sp->given || sp->quit; });
        if (!sp->given)
          return;
        std::function<void()> work = std::move(sp->work);
        g.unlock();
        work();
      });
      lk.lock();
      spares_.push_back(std::move(sp));
    }
  }
  std::shared_ptr<spare_task> take_spare() {
    std::lock_guard<std::mutex> g(spare_mu_);
    if (spares_.empty())
      return nullptr;
    std::shared_ptr<spare_task> sp = std::move(spares_.front());
    spares_.pop_front();
    spare_cv_.notify_all();
    return sp;
  }
  // Before the agent exits: the maker stops and the unused spares end.
  void stop_spares() {
    {
      std::lock_guard<std::mutex> g(spare_mu_);
      stop_spares_ = true;
      spare_cv_.notify_all();
    }
    if (spare_maker_.joinable())
      spare_maker_.join();
    for (auto &sp : spares_) {
      {
        std::lock_guard<std::mutex> g(sp->mu);
        sp->quit = true;
      }
      sp->cv.notify_one();
      sp->t.join();
    }
    spares_.clear();
  }

  // The agent process anew, while the module is out: a process keeps a
  // record of every task it ever started until it exits, and each task's
  // exit walks all records, so an agent kept for a whole fuzzing session
  // would hold more and exit its tasks slower as the session goes on.
  static constexpr unsigned long kAgentRuns = 1000;
  unsigned long runs_of_agent_ = 0;
  void renew_agent() {
    runs_of_agent_ = 0;
    stop_spares();
    stop_commander();
    commander_id_ = std::thread::id();
    join_ended();
    emu::exit_process(agent_);
    agent_ = emu::create_process("wyr-agent");
    {
      std::lock_guard<std::mutex> g(cmd_mu_);
      stop_cmd_ = false;
    }
    commander_ = emu::start_task(agent_, [this] { command_loop(); });
    if (opt_.spare_tasks > 0) {
      {
        std::lock_guard<std::mutex> g(spare_mu_);
        stop_spares_ = false;
      }
      spare_maker_ = std::thread([this] { spare_loop(); });
    }
    agents_renewed++;
  }

  void command_loop() {
    commander_id_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(cmd_mu_);
    for (;;) {
      if (jobs_.empty() && !stop_cmd_) {
        // A reset's commands come in quick succession.
        lk.unlock();
        spin_until([this] { return jobs_pending_.load() > 0; });
        lk.lock();
      }
      cmd_cv_.wait(lk, [this] { return !jobs_.empty() || stop_cmd_; });
      if (jobs_.empty())
        return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      jobs_pending_--;
      lk.unlock();
      job();
      lk.lock();
    }
  }

  // Watches cond for up to 50 us while the host has CPUs to spare (the
  // runnable count of /proc/loadavg, sampled every 50 ms, below the CPU
  // count): on a loaded host the watcher would only delay whoever it
  // waits for.
  static void spin_until(const std::function<bool()> &cond) {
    static std::atomic<int64_t> next_sample{0};
    static std::atomic<bool> spare{false};
    auto now = std::chrono::steady_clock::now();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t next = next_sample.load(std::memory_order_relaxed);
    if (ns >= next && next_sample.compare_exchange_strong(next, ns + 50000000)) {
      double l1, l5, l15;
      int running = 0, total;
      FILE *f = fopen("/proc/loadavg", "r");
      if (f && fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) == 5)
        spare = running < (int)std::thread::hardware_concurrency();
      else
        spare = false;
      if (f)
        fclose(f);
    }
    if (!spare.load(std::memory_order_relaxed))
      return;
    auto end = now + std::chrono::microseconds(50);
    for (int i = 0;; i++) {
      if (cond())
        return;
      __builtin_ia32_pause();
      if ((i & 15) == 15 && std::chrono::steady_clock::now() >= end)
        return;
    }
  }
  void stop_commander() {
    {
      std::lock_guard<std::mutex> g(cmd_mu_);
      stop_cmd_ = true;
      cmd_cv_.notify_all();
    }
    if (commander_.joinable())
      commander_.join();
  }

  void writer_loop() {
    uint32_t x = 12345;
    while (!stop_writer_.load()) {
      if (pause_.load()) {
        std::unique_lock<std::mutex> lk(pause_mu_);
        parked_ = true;
        pause_cv_.notify_all();
        pause_cv_.wait(lk, [this] { return !pause_ || stop_writer_; });
        parked_ = false;
        continue;
      }
      x = x * 1103515245u + 12345u;
      app_write((x >> 8) % (LS_PART_BLOCKS / 2));   // the upper half is for a test's own writers
      if ((x & 7) == 0)
        std::this_thread::yield();
    }
  }

  options opt_;
  emu::test_disk *disk_ = nullptr;
  struct super_block *sb_ = nullptr;
  bool loaded_ = false, finished_ = false;
  task_struct *agent_ = nullptr, *app_ = nullptr;
  long ctl_ = -1;
  std::unique_ptr<zlvhost::temp_dir> tmp_;
  std::string dir_;
  std::vector<std::string> backing_paths_;
  std::vector<long> extra_fds_, backing_fds_;
  std::vector<std::pair<void *, size_t>> maps_, spare_maps_;
  int workers_ = 0;
  std::atomic<long> max_fd_{NR_OPEN_MAX - 1};   // the highest the agent may hold

  std::atomic<std::thread::id> commander_id_{};
  std::mutex cmd_mu_;
  std::condition_variable cmd_cv_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<int> jobs_pending_{0};   // jobs_.size(), for a watcher without cmd_mu_
  bool stop_cmd_ = false;
  emu::task_thread commander_;
  std::vector<emu::task_thread> async_;
  std::vector<std::shared_ptr<std::atomic<bool>>> async_done_;   // of async_, whose work has returned
  std::vector<emu::task_thread> ended_;   // exited, their host threads not yet joined
  std::vector<emu::task_thread> exiting_;  // work done, exit not yet awaited
  std::mutex spare_mu_;   // spares_, stop_spares_
  std::condition_variable spare_cv_;
  std::deque<std::shared_ptr<spare_task>> spares_;
  bool stop_spares_ = false;
  std::thread spare_maker_;
  std::atomic<int> async_running_{0};   // of async_, those still in their work
  std::mutex async_mu_;                 // async_running_'s decrements, for async_cv_
  std::condition_variable async_cv_;

  std::mutex shadow_mu_;
  std::vector<unsigned char> shadow_;
  std::vector<bool> unknown_ = std::vector<bool>(LS_PART_BLOCKS);
  std::vector<unsigned char> medium_;
  std::vector<bool> written_ = std::vector<bool>(LS_PART_BLOCKS);
  std::vector<bool> changed_ = std::vector<bool>(LS_PART_BLOCKS);   // since the last check_changed
  bool incremental_ = false;
  unsigned long write_failures_ = 0;
  std::atomic<uint32_t> gen_{0};
  std::atomic<bool> stop_writer_{false};
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  std::atomic<bool> pause_{false};
  bool parked_ = false;   // guarded by pause_mu_
  emu::task_thread writer_;
  make_request_fn *own_fn_ = nullptr;
  size_t baseline_ = 0;
  std::string baseline_report_;
};

}  // namespace zlvtest
