// Shared pieces of the session-lifecycle tests: the driver loaded, a
// partitioned disk with partition 1 mounted (completing from the interrupt
// thread, as driver tests' disks do), and an agent process ("wyr")
// that drives the control device as a backup agent does, with its records
// in its own memory. Teardown stops what still runs through the agent's
// commands, removes the module, and checks that the disk carries its own
// request function again before the platform's leak check.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/files.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>

#include "host/takedown.h"
#include "tests/support/fixture.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"
#include "zlvdriver/zlvdriver.h"

namespace zlvtest {

constexpr sector_t LC_PART_START = 2048;
constexpr sector_t LC_PART_SECTORS = 16384; // 8 MiB
constexpr unsigned LC_BLK = 4096;
constexpr int kLogErr = 3, kLogInfo = 6;

inline std::string lc_err(const std::string &text) { return "zlv: ERROR: " + text; }
inline std::string lc_info(const std::string &text) { return "zlv: INFO: " + text; }

// Agent memory that the driver can read but not write: a reply copied
// back there fails as a copy to a bad user address does.
class read_only_record {
public:
  explicit read_only_record(size_t len) : len_((len + 4095) / 4096 * 4096) {
    mem_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~read_only_record() { munmap(mem_, len_); }
  void *get() { return mem_; }
  void seal() { mprotect(mem_, len_, PROT_READ); }

private:
  size_t len_;
  void *mem_;
};

// An address the agent cannot read or write.
inline void *faulting_address() { return (void *)0x10; }

// A start request for (major, minor) with mode bits, names and a backing
// file, as the agent fills one.
inline snap_shot_request start_request(dev_t dev, int mode, const std::string &backing = "/backup/vol") {
  snap_shot_request r;
  memset(&r, 0, sizeof(r));
  r.id = -7;
  r.major = (int)MAJOR(dev);
  r.minor = (int)MINOR(dev);
  r.mode = mode;
  r.active_sessions = -7;
  strcpy(r.device_name, "sdb1");
  strcpy(r.device_path, "/dev/sdb1");
  strncpy(r.backing_file, backing.c_str(), sizeof(r.backing_file) - 1);
  strcpy(r.backing_dev, "/dev/sdc1");
  r.bfree = 12345;
  return r;
}

inline snap_shot_request id_request(int id) {
  snap_shot_request r;
  memset(&r, 0, sizeof(r));
  r.id = id;
  r.active_sessions = -7;
  return r;
}

// A donated worker thread: a backing file opened by the agent, a staging
// buffer in its memory, and the task that stays inside RunIOThread.
struct donated_worker {
  zlvhost::temp_dir tmp{"zlv-lifecycle-"};
  std::string dir, path;
  long fd = -1;
  std::vector<unsigned char> buffer;
  emu::task_thread thread;
  std::atomic<long> result{-100};
};

class LifecycleTest : public DriverPlatformTest {
protected:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    ASSERT_EQ(emu::insmod("zlvdriver"), 0);
    loaded_ = true;
    agent_ = emu::create_process("wyr-agent");
    emu::disk_config c;
    c.sectors = LC_PART_START + 3 * LC_PART_SECTORS;
    c.partitions = {{LC_PART_START, LC_PART_SECTORS},
                    {LC_PART_START + LC_PART_SECTORS, LC_PART_SECTORS},
                    {LC_PART_START + 2 * LC_PART_SECTORS, LC_PART_SECTORS}};
    c.major = 8; // messages name (8,1)
    c.write_cache = true;
    c.multi_queue = multi_queue_;
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
    // A multi-queue disk saves no function of its own: the agent gives the
    // kernel's multi-queue submission as the fallback.
    if (multi_queue_)
      WRITE_ONCE(default_request_fn, (make_request_fn *)&blk_mq_make_request);
    own_fn_ = queue()->make_request_fn;
    mount(1);
    as_agent([this] {
      int rc = emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
      ASSERT_TRUE(rc == 0 || rc == -EEXIST);
      ctl_ = sys_open("/dev/zlvdriver", O_RDWR, 0);
    });
    ASSERT_GE(ctl_, 0);
  }

  void TearDown() override {
    for (auto &p : openers_)
      emu::exit_process(p);
    openers_.clear();
    if (loaded_) {
      // What the agent does on its way out: stop every session it started.
      for (int id = 1; id <= 32; id++) {
        snap_shot_request r = id_request(id);
        ioctl(StopZV, &r);
      }
    }
    for (auto &w : workers_)
      w->thread.join();
    as_agent([this] {
      if (ctl_ >= 0)
        sys_close((unsigned)ctl_);
      for (auto &w : workers_)
        if (w->fd >= 0)
          sys_close((unsigned)w->fd);
    });
    if (loaded_) {
      EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    }
    // No unload may leave the disk calling into the module.
    EXPECT_EQ(queue()->make_request_fn, own_fn_);
    for (auto &sb : sbs_) {
      if (sb) {
        EXPECT_EQ(emu::umount(sb), 0);
      }
    }
    emu::destroy_disk(disk_);
    emu::exit_process(agent_);
    DriverPlatformTest::TearDown();
  }

  // Registered sessions with this id, counted under the registry's lock.
  int sessions_with_id(int id) {
    struct cow_session *cs;
    int n = 0;
    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list)
      n += cs->clone_id == id;
    up(&session_list_lock);
    return n;
  }

  request_queue *queue() { return emu::disk_gendisk(disk_)->queue; }
  dev_t dev(int partno = 1) { return emu::disk_dev(disk_, partno); }
  struct super_block *sb(int partno = 1) { return sbs_[partno - 1]; }

  void mount(int partno, unsigned blk = LC_BLK) {
    if (sbs_.size() < (size_t)partno)
      sbs_.resize(partno, nullptr);
    struct super_block *s = emu::mount(dev(partno), blk);
    ASSERT_FALSE(IS_ERR_OR_NULL(s));
    sbs_[partno - 1] = s;
  }
  void umount(int partno) {
    ASSERT_EQ(emu::umount(sbs_[partno - 1]), 0);
    sbs_[partno - 1] = nullptr;
  }

  // Runs fn on a new task of the agent process and returns that task.
  task_struct *as_agent(std::function<void()> fn) {
    emu::task_thread t = emu::start_task(agent_, std::move(fn));
    task_struct *task = t.task();
    t.join();
    return task;
  }
  // The command's result as the agent's ioctl returns it (-errno on failure).
  long ioctl(unsigned cmd, void *arg) {
    long rc = 0;
    as_agent([&] { rc = sys_ioctl((unsigned)ctl_, cmd, (unsigned long)arg); });
    return rc;
  }
  // A start issued from its own agent task, which then owns the snapshot
  // device.
  long start(snap_shot_request *r, task_struct **starter = nullptr) {
    long rc = 0;
    task_struct *t = as_agent([&] { rc = sys_ioctl((unsigned)ctl_, StartZV2, (unsigned long)r); });
    if (starter)
      *starter = t;
    return rc;
  }
  long stop(int id, snap_shot_request *out = nullptr) {
    snap_shot_request r = id_request(id);
    long rc = ioctl(StopZV, &r);
    if (out)
      *out = r;
    return rc;
  }
  int session_count_of_agent() {
    int n = -1;
    EXPECT_EQ(ioctl(GetZVListCount, &n), 0);
    return n;
  }

  // Donates a worker for session id: the call stays in the driver until the
  // session ends. buffer_size bytes of staging memory.
  donated_worker *donate(int id, int buffer_size = 65536) {
    auto w = std::make_unique<donated_worker>();
    w->dir = w->tmp.path();
    w->path = w->dir + "/backing.cow";
    w->buffer.assign(buffer_size > 0 ? buffer_size : 16, 0);
    as_agent([&] { w->fd = sys_open(w->path.c_str(), O_RDWR | O_CREAT, 0600); });
    EXPECT_GE(w->fd, 0);
    donated_worker *raw = w.get();
    w->thread = emu::start_task(agent_, [this, raw, id, buffer_size] {
      zn_thread_info zti{};
      zti.id = 7;
      zti.session_id = id;
      zti.file_fd = (int)raw->fd;
      zti.buffer_size = buffer_size;
      zti.user_addr = (uint64_t)(uintptr_t)raw->buffer.data();
      raw->result = sys_ioctl((unsigned)ctl_, RunIOThread, (unsigned long)&zti);
    });
    workers_.push_back(std::move(w));
    return raw;
  }

  // A process below `parent` that is not the agent: its opens of a
  // snapshot device keep the device from being shut down.
  task_struct *opener_below(task_struct *parent, const char *comm = "mount") {
    task_struct *p = emu::create_process(comm, parent);
    openers_.push_back(p);
    return p;
  }
  // Holds /dev/zlvN open from one task of process p, as a mount holds it:
  // the same task opens and, once released, closes.
  class held_open {
  public:
    held_open(task_struct *p, int id) {
      std::string path = "/dev/zlv" + std::to_string(id);
      thread_ = emu::start_task(p, [this, path] {
        long fd = sys_open(path.c_str(), O_RDONLY, 0);
        fd_ = fd;
        opened_ = true;
        while (!release_)
          std::this_thread::yield();
        if (fd >= 0)
          sys_close((unsigned)fd);
      });
      while (!opened_)
        std::this_thread::yield();
    }
    ~held_open() { release(); }
    long fd() const { return fd_; }
    void release() {
      release_ = true;
      if (thread_.joinable())
        thread_.join();
    }

  private:
    emu::task_thread thread_;
    std::atomic<long> fd_{-1};
    std::atomic<bool> opened_{false}, release_{false};
  };

  bool loaded_ = false;
  bool multi_queue_ = false; // set before SetUp: the disk is multi-queue
  task_struct *agent_ = nullptr;
  emu::test_disk *disk_ = nullptr;
  make_request_fn *own_fn_ = nullptr;
  long ctl_ = -1;
  std::vector<struct super_block *> sbs_;
  std::vector<std::unique_ptr<donated_worker>> workers_;
  std::vector<task_struct *> openers_;
};

} // namespace zlvtest
