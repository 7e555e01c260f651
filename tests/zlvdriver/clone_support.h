// Shared pieces of the snapshot-device tests: a partitioned test disk whose
// first partition is mounted (so its block device is open, as a snapshotted
// device is), a session with that partition's geometry, and processes to
// open the snapshot devices from.
#pragma once

#include <fcntl.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "tests/support/fixture.h"
#include "tests/zlvdriver/backing_support.h"
#include "zlvdriver/clone.h"
#include "zlvdriver/session.h"

namespace zlvtest {

constexpr sector_t PART_START = 2048;
constexpr sector_t PART_SECTORS = 16384; // 8 MiB

// "zlv: INFO: " + text, as the log keeps it.
inline std::string info(const std::string &text) { return "zlv: INFO: " + text; }

// A disk "sdb" with two partitions; partition 1 mounted with block size blk.
struct live_disk {
  emu::test_disk *disk = nullptr;
  struct super_block *sb = nullptr;

  void create(bool multi_queue = false, bool irq = false, unsigned blk = 4096, unsigned dmin = 0,
              unsigned dmax = 0) {
    emu::disk_config c;
    c.sectors = PART_START + 2 * PART_SECTORS;
    c.partitions = {{PART_START, PART_SECTORS}, {PART_START + PART_SECTORS, PART_SECTORS}};
    c.multi_queue = multi_queue;
    c.irq_completion = irq;
    c.delay_min_us = dmin;
    c.delay_max_us = dmax;
    disk = emu::create_disk(c);
    ASSERT_NE(disk, nullptr);
    sb = emu::mount(emu::disk_dev(disk, 1), blk);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  }
  void destroy() {
    if (sb && !IS_ERR(sb)) {
      EXPECT_EQ(emu::umount(sb), 0);
    }
    sb = nullptr;
    if (disk)
      emu::destroy_disk(disk);
    disk = nullptr;
  }
  dev_t dev(int partno = 1) const { return emu::disk_dev(disk, partno); }
  struct gendisk *gd() const { return emu::disk_gendisk(disk); }
};

// A session of partition 1 with what the snapshot device reads of it.
inline cow_session *new_part_session(unsigned blk = 4096) {
  cow_session *cs = alloc_cow_session();
  spin_lock_init(&cs->users_lock);
  cs->errorMsg = (char *)kzalloc(ZLV_ERROR_MSG_LEN, GFP_KERNEL);
  cs->part.start_sect = PART_START;
  cs->part.nr_sects = PART_SECTORS;
  cs->blk_size = blk;
  cs->chunk_len = 131072 / blk;
  return cs;
}

// Runs fn on a new task of proc and waits for it.
inline void run_task(task_struct *proc, const std::function<void()> &fn, const char *comm = nullptr) {
  emu::task_thread t = emu::start_task(proc, fn, comm);
  t.join();
}

// blkdev_clone run by a new task of proc; *owner gets that task.
inline int clone_in(task_struct *proc, dev_t dev, cow_session *cs, make_request_fn *mrf,
                    task_struct **owner = nullptr) {
  int id = 0;
  run_task(proc, [&] {
    id = blkdev_clone(dev, cs, mrf);
    if (owner)
      *owner = current;
  });
  return id;
}

// One task that stays alive and runs what it is given, one call at a time:
// opens and releases are accounted to the task that makes them.
class task_runner {
public:
  explicit task_runner(task_struct *proc, const char *comm = nullptr) {
    thread_ = emu::start_task(proc, [this] { loop(); }, comm);
  }
  ~task_runner() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  task_runner(const task_runner &) = delete;
  task_runner &operator=(const task_runner &) = delete;

  void run(const std::function<void()> &fn) {
    bool done = false;
    {
      std::lock_guard<std::mutex> g(m_);
      work_.push_back([&] {
        fn();
        std::lock_guard<std::mutex> g2(m_);
        done = true;
        cv_.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return done; });
  }
  long open(const std::string &path, int flags = O_RDONLY) {
    long fd = 0;
    run([&] { fd = sys_open(path.c_str(), flags, 0); });
    return fd;
  }
  long close(long fd) {
    long rc = 0;
    run([&] { rc = sys_close((unsigned)fd); });
    return rc;
  }
  task_struct *task() const { return thread_.task(); }
  pid_t pid() const { return thread_.pid(); }

private:
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !work_.empty(); });
      if (work_.empty())
        return;
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  emu::task_thread thread_;
};

inline std::string zlv_path(int id) { return "/dev/zlv" + std::to_string(id); }

} // namespace zlvtest
