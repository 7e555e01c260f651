// End-to-end fixture: the driver loaded, disks with mounted partitions and
// application writers on them, and an agent process that drives the driver
// only through the control device, as a backup agent does. Teardown stops
// the writers, proves the live partitions hold exactly what was written,
// unloads the driver and checks that nothing is left allocated.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <unistd.h>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <linux/err.h>
#include <linux/kdev_t.h>

#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/files.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/mount.h>
#include <emu/task.h>
#include <emu/uaccess.h>
#include <linux/sched.h>

#include "host/takedown.h"
#include "agent/agent.h"
#include "agent/backup.h"
#include "agent/workload.h"
#include "tests/support/fixture.h"

namespace e2e {

using namespace zlvagent;

// Disk kind and completion mode of one run.
struct disk_mode {
  const char *name;
  bool multi_queue;
  bool irq;
};

inline const disk_mode kDiskModes[] = {
    {"OwnInline", false, false},
    {"OwnIrq", false, true},
    {"MqInline", true, false},
    {"MqIrq", true, true},
};

inline std::string mode_name(const testing::TestParamInfo<disk_mode> &info) { return info.param.name; }

inline bool long_tests() {
  const char *v = getenv("ZLV_LONG_TESTS");
  return v && *v && *v != '0';
}

// One long-lived task of a process that runs what it is handed, in order:
// the agent's main task, which starts sessions and so owns their snapshot
// devices (only the starting task and its descendants may open them).
class task_runner {
public:
  ~task_runner() { stop(); }
  void start(task_struct *process) {
    quit_ = false;
    thread_ = emu::start_task(process, [this] { loop(); });
  }
  void run(const std::function<void()> &fn) {
    std::unique_lock<std::mutex> g(lock_);
    uint64_t ticket = ++posted_;
    queue_.push_back(fn);
    changed_.notify_all();
    changed_.wait(g, [&] { return finished_ >= ticket; });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      quit_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable())
      thread_.join();
  }
  task_struct *task() const { return thread_.task(); }

private:
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      changed_.wait(g, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty())
        return;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      fn();
      g.lock();
      finished_++;
      changed_.notify_all();
    }
  }
  emu::task_thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0, finished_ = 0;
  bool quit_ = false;
};

// A process's memory that can be torn down while its tasks run, as when
// the process is killed: from then on no copy reaches it.
class killable_memory : public emu::address_space {
public:
  killable_memory() : real_(emu::process_address_space(getpid())) {}
  size_t read(unsigned long addr, void *buf, size_t n) override {
    return gone_.load() ? 0 : real_->read(addr, buf, n);
  }
  size_t write(unsigned long addr, const void *buf, size_t n) override {
    return gone_.load() ? 0 : real_->write(addr, buf, n);
  }
  void tear_down() { gone_.store(true); }

private:
  std::unique_ptr<emu::address_space> real_;
  std::atomic<bool> gone_{false};
};

// A new agent process whose memory can be torn down later.
inline task_struct *new_agent(killable_memory **memory) {
  task_struct *agent = emu::create_process(AGENT_COMM);
  auto mem = std::make_unique<killable_memory>();
  *memory = mem.get();
  emu::mm_set_address_space(agent->mm, std::move(mem));
  return agent;
}

// One mounted partition with its writers.
struct volume {
  emu::test_disk *disk = nullptr;
  int partno = 0;
  struct super_block *sb = nullptr;
  std::unique_ptr<workload> load;
  std::string file;
  uint64_t sb_block_size = 0;

  dev_t dev() const { return emu::disk_dev(disk, partno); }
  target as_target() const {
    return target{(int)MAJOR(dev()), (int)MINOR(dev()), emu::disk_path(disk, partno).substr(5),
                  emu::disk_path(disk, partno)};
  }
  sector_t start() const { return emu::disk_get_config(disk).partitions[(size_t)partno - 1].start; }
  uint64_t bytes() const { return emu::disk_get_config(disk).partitions[(size_t)partno - 1].sectors * 512; }
};

class E2ETest : public PlatformTest, public testing::WithParamInterface<disk_mode> {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(emu::insmod("zlvdriver"), 0);
    // Removed on every way out, a watchdog's exit included.
    tmp_ = std::make_unique<zlvhost::temp_dir>("zlv-e2e-");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
    agent_ = new_agent(&agent_memory_);
    main_.start(agent_);
    in_agent([&] { ASSERT_EQ(ctl_.open(), 0); });
  }

  void TearDown() override {
    for (auto &v : volumes_)
      if (v->load)
        v->load->stop();
    for (auto &v : volumes_) {
      if (!v->load)
        continue;
      uint64_t at = 0;
      EXPECT_TRUE(v->load->live_matches(&at)) << emu::disk_path(v->disk, v->partno) << " differs at byte " << at;
      if (!expect_write_errors_) {
        EXPECT_EQ(v->load->write_errors(), 0u) << "first error " << v->load->first_error();
      }
    }
    if (agent_) {
      in_agent([&] { ctl_.close(); });
      main_.stop();
      emu::exit_process(agent_);
      agent_ = nullptr;
    }
    for (auto &v : volumes_) {
      v->load.reset();
      if (v->sb) {
        EXPECT_EQ(emu::umount(v->sb), 0);
      }
    }
    volumes_.clear();
    for (auto *d : disks_)
      emu::destroy_disk(d);
    disks_.clear();
    EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    PlatformTest::TearDown();
    tmp_.reset();
  }

  // A host-file-backed disk of this run's kind with `parts` equal partitions.
  emu::test_disk *make_disk(const std::string &name, uint64_t mib, int parts = 2) {
    emu::disk_config dc;
    dc.name = name;
    dc.sectors = mib * 2048;
    dc.backing_file = dir_ + "/" + name + ".img";
    dc.multi_queue = GetParam().multi_queue;
    dc.irq_completion = GetParam().irq;
    dc.delay_min_us = 0;
    dc.delay_max_us = GetParam().irq ? 50 : 0;
    dc.seed = 7;
    sector_t each = (dc.sectors - 2048) / (sector_t)parts / 8 * 8;
    for (int i = 0; i < parts; i++)
      dc.partitions.push_back({2048 + each * (sector_t)i, each});
    emu::test_disk *d = emu::create_disk(dc);
    if (d)
      disks_.push_back(d);
    if (d && GetParam().multi_queue && !fallback_set_) {
      long ret = -1;
      in_agent([&] { ret = ctl_.set_default_request_fn(); });
      EXPECT_EQ(ret, 0);
      fallback_set_ = true;
    }
    return d;
  }

  // Prefills, mounts and (unless writers is 0) starts writers on the partition.
  volume *mount(emu::test_disk *disk, int partno, unsigned block_size = 4096, unsigned writers = 3,
                unsigned pause_us = 0, bool aligned_only = false) {
    auto v = std::make_unique<volume>();
    v->disk = disk;
    v->partno = partno;
    v->sb_block_size = block_size;
    std::string mp = "/mnt/" + emu::disk_path(disk, partno).substr(5);
    v->file = mp + "/data";
    workload_config wc;
    wc.disk = disk;
    wc.partno = partno;
    wc.writers = writers ? writers : 1;
    wc.seed = 11 + volumes_.size();
    wc.block_size = block_size;
    wc.pause_us = pause_us;
    wc.aligned_only = aligned_only;
    wc.file = v->file;
    v->load = std::make_unique<workload>(wc);
    v->load->prefill();
    v->sb = emu::mount(v->dev(), block_size, mp.c_str());
    if (IS_ERR(v->sb)) {
      ADD_FAILURE() << "mount " << emu::disk_path(disk, partno) << ": " << PTR_ERR(v->sb);
      v->sb = nullptr;
      return nullptr;
    }
    v->load->attach(v->sb);
    if (writers)
      v->load->start();
    volumes_.push_back(std::move(v));
    return volumes_.back().get();
  }

  // Runs fn in the agent's main task.
  void in_agent(const std::function<void()> &fn) { main_.run(fn); }

  // Starts a snapshot session of the volume from the agent.
  long start(volume *v, backup_session *s, const std::string &backing_name,
             int mode = MODE_CHANGE_TRACKING | USER_SPACE_FILE) {
    long ret = -1;
    in_agent([&] { ret = s->start(&ctl_, agent_, v->as_target(), dir_ + "/" + backing_name, mode, 256 * 1024); });
    return ret;
  }
  long stop(backup_session *s) {
    long ret = -1;
    in_agent([&] { ret = s->stop(&ctl_); });
    return ret;
  }
  std::string session_error(int id) {
    std::string text = "?";
    in_agent([&] { ctl_.session_error(id, &text); });
    return text;
  }
  copy_result copy(int id, const std::string &image_name) {
    copy_result c;
    in_agent([&] { c = copy_device(snapshot_path(id), dir_ + "/" + image_name, nullptr); });
    return c;
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Lets the writers run for a while (emulated clock at scale 1).
  static void let_write(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  control ctl_;
  task_struct *agent_ = nullptr;
  killable_memory *agent_memory_ = nullptr;  // owned by the agent's mm
  task_runner main_;
  std::unique_ptr<zlvhost::temp_dir> tmp_;
  std::string dir_;
  std::vector<std::unique_ptr<volume>> volumes_;
  std::vector<emu::test_disk *> disks_;
  bool fallback_set_ = false;
  bool expect_write_errors_ = false;
};

// The expected contents of [pos, pos + len) of an image.
inline bool same_bytes(const std::vector<char> &img, uint64_t pos, const char *buf, size_t len) {
  return pos + len <= img.size() && memcmp(img.data() + pos, buf, len) == 0;
}

} // namespace e2e
