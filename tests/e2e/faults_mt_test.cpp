// Proves that failures under live writes fail the session and nothing else:
// a backing file that runs out of space or fails a write, a live-device read
// error during a copy, allocation failures swept through a start and a copy,
// a snapshot device held open across stop and unload, and an agent killed
// in the middle of a session. In every case each live write completes and
// the live device holds exactly what was written.
#include "host/takedown.h"
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>

#include <emu/syscalls.h>

namespace e2e {
namespace {

class Faults : public E2ETest {
protected:
  // Waits (emulated clock at scale 1) until the session reports an error.
  std::string wait_for_error(int id, int max_ms = 5000) {
    std::string err;
    for (int t = 0; t < max_ms; t += 10) {
      err = session_error(id);
      if (!err.empty())
        return err;
      let_write(10);
    }
    return err;
  }
};

struct backing_fault {
  const char *name;
  emu::file_faults faults;
};

class BackingFileFaults : public Faults {};

// Tables of backing-file faults for each disk mode.
const backing_fault kBackingFaults[] = {
    {"OutOfSpace", {.space = 512 * 1024}},
    {"WriteFails", {.fail_write = 2}},
};

TEST_P(Faults, BackingFileFaultFailsTheSessionAndNoLiveWrite) {
  for (const backing_fault &f : kBackingFaults) {
    SCOPED_TRACE(f.name);
    emu::test_disk *d = make_disk(std::string("sd") + (char)('b' + disks_.size()), 16, 1);
    ASSERT_NE(d, nullptr);
    volume *v = mount(d, 1, 4096, 3, 0);
    ASSERT_NE(v, nullptr);
    std::string backing = path(std::string(f.name) + ".cow");
    emu::set_path_faults(backing.c_str(), f.faults);
    backup_session s;
    ASSERT_EQ(start(v, &s, std::string(f.name) + ".cow"), 0) << emu::log_dump();
    uint64_t writes0 = v->load->writes_completed();
    EXPECT_EQ(wait_for_error(s.id()), "FILE IO ERROR");
    // The failed session's device fails its I/O; the live device goes on.
    copy_result c = copy(s.id(), std::string(f.name) + ".img");
    EXPECT_LT(c.err, 0);
    let_write(50);
    EXPECT_GT(v->load->writes_completed(), writes0);
    EXPECT_EQ(stop(&s), 0);
    emu::clear_path_faults(backing.c_str());
    v->load->stop();
    uint64_t at = 0;
    EXPECT_TRUE(v->load->live_matches(&at)) << "differs at " << at;
  }
}

TEST_P(Faults, LiveReadErrorOfAnUncopiedBlockFailsTheSnapshotRead) {
  emu::test_disk *d = make_disk("sdb", 16, 1);
  ASSERT_NE(d, nullptr);
  volume *v = mount(d, 1, 4096, 0);
  ASSERT_NE(v, nullptr);
  backup_session s;
  ASSERT_EQ(start(v, &s, "s.cow"), 0) << emu::log_dump();
  emu::disk_fault fault;
  fault.start = v->start() + v->bytes() / 512 / 2;
  fault.sectors = 64;
  fault.ops = emu::op_bit(REQ_OP_READ);
  int id = emu::disk_add_fault(d, fault);
  copy_result c = copy(s.id(), "s.img");
  emu::disk_remove_fault(d, id);
  EXPECT_LT(c.err, 0) << "a block the live device could not read must not come back as data";
  EXPECT_EQ(stop(&s), 0);
}

TEST_P(Faults, LiveReadErrorDuringABlockCopyFailsTheSession) {
  emu::test_disk *d = make_disk("sdb", 16, 1);
  ASSERT_NE(d, nullptr);
  // Whole-block writes only: no read-modify-write meets the read fault.
  volume *v = mount(d, 1, 4096, 3, 100, /*aligned_only=*/true);
  ASSERT_NE(v, nullptr);
  backup_session s;
  ASSERT_EQ(start(v, &s, "s.cow"), 0) << emu::log_dump();
  // The head of the first writer's hot zone: old blocks there cannot be read.
  emu::disk_fault fault;
  fault.start = v->start();
  fault.sectors = 2048;
  fault.ops = emu::op_bit(REQ_OP_READ);
  int id = emu::disk_add_fault(d, fault);
  uint64_t writes0 = v->load->writes_completed();
  EXPECT_NE(wait_for_error(s.id()), "");
  emu::disk_remove_fault(d, id);
  let_write(50);
  EXPECT_GT(v->load->writes_completed(), writes0);
  // Once failed, the snapshot device fails its reads.
  EXPECT_LT(copy(s.id(), "s.img").err, 0);
  EXPECT_EQ(stop(&s), 0);
}

// One start or one copy with the n-th allocation failing, on a fresh
// driver, disk and writer; everything is torn down and must leave nothing.
// Returns whether the fault fired inside the step.
enum class step { start, copy };

class Sweep : public testing::TestWithParam<disk_mode> {
protected:
  void SetUp() override {
    emu::boot();
    emu::log_clear();
    baseline_ = emu::mem_outstanding();
  }
  void TearDown() override {
    emu::shutdown();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  }

  bool one_run(step which, unsigned long n) {
    // A run takes seconds; a hung one fails here, with what it waits on.
    zlvtest::watchdog limit("sweep run n=" + std::to_string(n), 30);
    // A worker that cannot attach is given up after the driver's 30 s wait.
    emu::set_time_scale(50);
    EXPECT_EQ(emu::insmod("zlvdriver"), 0);
    zlvhost::temp_dir tmp("zlv-sweep-");
    EXPECT_TRUE(tmp.ok());
    std::string dir = tmp.path();
    emu::disk_config dc;
    dc.name = "sdb";
    dc.sectors = 2048 + 1024;  // a 512 KiB partition
    dc.backing_file = dir + "/disk.img";
    dc.multi_queue = GetParam().multi_queue;
    dc.irq_completion = GetParam().irq;
    dc.delay_max_us = GetParam().irq ? 30 : 0;
    dc.partitions = {{2048, 1024}};
    emu::test_disk *d = emu::create_disk(dc);
    EXPECT_NE(d, nullptr);
    workload_config wc;
    wc.disk = d;
    wc.writers = 1;
    wc.pause_us = 300;
    wc.file = "/mnt/sweep/data";
    auto load = std::make_unique<workload>(wc);
    load->prefill();
    struct super_block *sb = emu::mount(emu::disk_dev(d, 1), 4096, "/mnt/sweep");
    EXPECT_FALSE(IS_ERR(sb));
    load->attach(sb);
    load->start();

    task_struct *agent = emu::create_process(AGENT_COMM);
    bool fired = false;
    emu::run_in_process(agent, [&] {
      control ctl;
      ASSERT_EQ(ctl.open(), 0);
      if (GetParam().multi_queue) {
        ASSERT_EQ(ctl.set_default_request_fn(), 0);
      }
      target t{(int)MAJOR(emu::disk_dev(d, 1)), (int)MINOR(emu::disk_dev(d, 1)), "sdb1", "/dev/sdb1"};
      backup_session s;
      if (which == step::start)
        emu::fail_nth_alloc(n);
      long ret = s.start(&ctl, agent, t, dir + "/s.cow", MODE_CHANGE_TRACKING | USER_SPACE_FILE, 64 * 1024);
      if (which == step::start) {
        fired = !emu::alloc_fault_armed();
        emu::clear_alloc_faults();
      }
      if (ret == 0) {
        if (which == step::copy)
          emu::fail_nth_alloc(n);
        copy_result c = copy_device(snapshot_path(s.id()), dir + "/s.img", nullptr);
        if (which == step::copy) {
          fired = !emu::alloc_fault_armed();
          emu::clear_alloc_faults();
        }
        std::string err;
        ctl.session_error(s.id(), &err);
        // A copy that read everything with a healthy session is the image.
        if (c.err == 0 && err.empty()) {
          verify_result r = verify_file(dir + "/s.img", load->image(1)->data);
          EXPECT_TRUE(r.identical) << "n=" << n << " differs at " << r.first_diff;
        }
        EXPECT_EQ(s.stop(&ctl), 0) << "n=" << n;
      }
      ctl.close();
    });
    emu::clear_alloc_faults();
    load->stop();
    uint64_t at = 0;
    EXPECT_TRUE(load->live_matches(&at)) << "n=" << n << " live differs at " << at;
    emu::exit_process(agent);
    EXPECT_EQ(emu::umount(sb), 0);
    load.reset();
    emu::destroy_disk(d);
    EXPECT_EQ(emu::rmmod("zlvdriver"), 0) << "n=" << n;
    EXPECT_EQ(emu::mem_outstanding(), baseline_) << "n=" << n << "\n" << emu::mem_report();
    return fired;
  }

  // Fails allocation 1, 2, ... of the step until the step runs untouched.
  void sweep(step which, unsigned long stride_after) {
    unsigned long runs = 0;
    for (unsigned long n = 1;; n += (long_tests() || n < stride_after) ? 1 : 1 + n / stride_after) {
      bool fired = one_run(which, n);
      if (HasFailure() || !fired)
        break;
      runs++;
      ASSERT_LT(runs, 5000u) << "the step never ran untouched";
    }
    EXPECT_GT(runs, 0u);
    RecordProperty("fault_runs", (int)runs);
  }

  size_t baseline_ = 0;
};

TEST_P(Sweep, AllocationFailuresThroughAStart) { sweep(step::start, 1000); }

TEST_P(Sweep, AllocationFailuresThroughACopy) { sweep(step::copy, 64); }

TEST_P(Faults, StopAndUnloadAreRefusedWhileASnapshotDeviceIsHeldOpen) {
  emu::test_disk *d = make_disk("sdb", 12, 1);
  ASSERT_NE(d, nullptr);
  volume *v = mount(d, 1, 4096, 2, 200);
  ASSERT_NE(v, nullptr);
  backup_session s;
  ASSERT_EQ(start(v, &s, "s.cow"), 0) << emu::log_dump();

  // A child process of the agent's main task may open the device; it is
  // not the agent, so it keeps the device from being taken away.
  task_struct *holder = emu::create_process("restore-tool", main_.task());
  task_runner holder_main;
  holder_main.start(holder);
  long fd = -1;
  holder_main.run([&] { fd = sys_open(snapshot_path(s.id()).c_str(), O_RDONLY, 0); });
  ASSERT_GE(fd, 0);
  emu::set_time_scale(100);  // the five one-second shutdown attempts
  EXPECT_LT(stop(&s), 0);
  EXPECT_TRUE(s.running());
  long ret = 0;
  in_agent([&] { ret = ctl_.unload(); });
  EXPECT_LT(ret, 0);
  // Still a working snapshot.
  copy_result c = copy(s.id(), "held.img");
  ASSERT_EQ(c.err, 0);
  EXPECT_TRUE(verify_file(path("held.img"), v->load->image(1)->data).identical);

  holder_main.run([&] { EXPECT_EQ(sys_close((unsigned)fd), 0); });
  holder_main.stop();
  emu::exit_process(holder);
  EXPECT_EQ(stop(&s), 0);
  in_agent([&] { ret = ctl_.unload(); });
  EXPECT_EQ(ret, 0);
  emu::set_time_scale(1);
}

TEST_P(Faults, AgentKilledMidSessionLeavesTheLiveDeviceWritableAndTheDriverUnloadable) {
  emu::test_disk *d = make_disk("sdb", 16, 1);
  ASSERT_NE(d, nullptr);
  volume *v = mount(d, 1, 4096, 3, 50);
  ASSERT_NE(v, nullptr);
  backup_session s;
  ASSERT_EQ(start(v, &s, "s.cow"), 0) << emu::log_dump();
  // Half a copy, then the agent dies with the device and the control open.
  in_agent([&] {
    long fd = sys_open(snapshot_path(s.id()).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(1 << 20);
    for (uint64_t at = 0; at < v->bytes() / 2; at += buf.size())
      ASSERT_EQ(sys_pread((unsigned)fd, buf.data(), buf.size(), (loff_t)at), (ssize_t)buf.size());
  });
  main_.stop();
  // Killed: its tasks get SIGKILL (the worker's too: it cannot be ignored)
  // and its memory is torn down; the worker fails the session and leaves,
  // whether or not a transfer is still to come.
  emu::raise_signal(s.donated().task(), SIGKILL);
  agent_memory_->tear_down();
  long worker = s.donated().join();
  EXPECT_EQ(worker, 0);
  emu::exit_process(agent_);
  agent_ = nullptr;

  uint64_t writes0 = v->load->writes_completed();
  let_write(100);
  EXPECT_GT(v->load->writes_completed(), writes0) << "live writes go on after the agent died";
  // A new agent finds the failed session and stops it.
  agent_ = new_agent(&agent_memory_);
  main_.start(agent_);
  ctl_ = control();
  in_agent([&] { ASSERT_EQ(ctl_.open(), 0); });
  EXPECT_EQ(session_error(s.id()), "FILE IO ERROR");
  s.abandon();
  long ret = -1;
  in_agent([&] { ret = ctl_.stop_session(s.id()); });
  EXPECT_EQ(ret, 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, Faults, testing::ValuesIn(kDiskModes), mode_name);
INSTANTIATE_TEST_SUITE_P(Disks, Sweep, testing::ValuesIn(kDiskModes), mode_name);

} // namespace
} // namespace e2e
