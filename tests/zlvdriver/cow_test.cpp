// The control device answers its file operations and dispatches whole
// command codes: version, the retired start command and unknown codes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <cstring>

#include <linux/kdev_t.h>

#include <emu/files.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include "agent/agent.h"
#include "tests/support/fixture.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/session.h"
#include "zlvdriver/mrf.h"

namespace {

// Exercises the driver's character device from a task of an emulated agent process, then loading
// and unloading the module itself. Fixture tests find the module already loaded, make their calls
// inside as_agent, and judge them by return values, user memory, the driver's globals and the
// kernel log. The ControlDeviceLoad tests boot and shut down the emulator themselves, because they
// choose what happens before insmod and check after shutdown that no memory is outstanding.
class ControlDeviceTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    agent_ = emu::create_process(zlvagent::AGENT_COMM);
  }
  void TearDown() override {
    // The agent was created after the base set-up, so it exits before the base tear-down.
    emu::exit_process(agent_);
    DriverTest::TearDown();
  }
  // Runs fn on a task of the agent process.
  void as_agent(std::function<void()> fn) { emu::run_in_process(agent_, std::move(fn)); }

  task_struct *agent_ = nullptr;
};

TEST_F(ControlDeviceTest, FileOperationsTransferNothing) {
  as_agent([] {
    zlvagent::control ctl;
    ASSERT_EQ(ctl.open(), 0);
    // A raw descriptor beside the one ctl holds, so that each file operation can be called
    // directly through its system call.
    long fd = sys_open(zlvagent::CONTROL_NODE, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The known text shows that a read returning 0 also left the buffer alone; the length of 16
    // rules out an empty request as the reason for the 0.
    char buf[16] = "untouched";
    EXPECT_EQ(sys_read((unsigned)fd, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(sys_write((unsigned)fd, buf, sizeof(buf)), 0);
    EXPECT_EQ(sys_poll((unsigned)fd, POLLIN | POLLOUT), 0);
    EXPECT_EQ(sys_mmap(0, 4096, PROT_READ, MAP_SHARED, (unsigned)fd, 0), 0);
    EXPECT_EQ(sys_close((unsigned)fd), 0);
    EXPECT_EQ(ctl.close(), 0);
  });
}

TEST_F(ControlDeviceTest, OpensAreCountedUntilTheLastClose) {
  as_agent([] {
    zlvagent::control first, second;
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(second.open(), 0);
    // The absolute counts hold only if nothing else has the device open when the test begins.
    EXPECT_EQ(atomic_read(&users), 2);
    first.close();
    EXPECT_EQ(atomic_read(&users), 1);
    second.close();
    EXPECT_EQ(atomic_read(&users), 0);
  });
}

TEST_F(ControlDeviceTest, OpenFilePinsTheModule) {
  as_agent([] {
    zlvagent::control ctl;
    ASSERT_EQ(ctl.open(), 0);
    EXPECT_EQ(emu::rmmod("zlvdriver"), -EBUSY);
    ctl.close();
  });
}

TEST_F(ControlDeviceTest, VersionIsFourWideValues) {
  as_agent([] {
    zlvagent::control ctl;
    ASSERT_EQ(ctl.open(), 0);
    // The code's size field says 8; all 32 bytes arrive, nothing beyond.
    struct {
      version_info vi;
      uint64_t guard;
    } out;
    // The fill gives guard the value checked below and makes the version fields differ from the
    // expected numbers, so a call that copies nothing is noticed as well.
    memset(&out, 0xAB, sizeof(out));
    EXPECT_EQ(ctl.ioctl(GetVersion, &out.vi), 0);
    EXPECT_EQ(out.vi.major, 4u);
    EXPECT_EQ(out.vi.minor, 18u);
    EXPECT_EQ(out.vi.maint, 414u);
    EXPECT_EQ(out.vi.build, 269u);
    EXPECT_EQ(out.guard, 0xABABABABABABABABull);
    ctl.close();
  });
}

TEST_F(ControlDeviceTest, VersionToABadAddressFails) {
  as_agent([] {
    zlvagent::control ctl;
    ASSERT_EQ(ctl.open(), 0);
    // Address 16 is not null, and the logged message shows that the copy to user space is what
    // failed.
    EXPECT_EQ(ctl.ioctl(GetVersion, (void *)16), -1);
    EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Could not copy version info to user space."));
    ctl.close();
  });
}

TEST_F(ControlDeviceTest, RetiredStartIsRefused) {
  as_agent([] {
    zlvagent::control ctl;
    ASSERT_EQ(ctl.open(), 0);
    // Zeroing the request fixes id at 0 for the check below; the other fields are filled in so
    // that the refusal cannot be put down to an empty record.
    snap_shot_request req{};
    req.major = 8;
    req.minor = 1;
    req.mode = USER_SPACE_FILE | MODE_CHANGE_TRACKING;
    strcpy(req.backing_file, "/tmp/backing");
    EXPECT_EQ(ctl.ioctl(StartZV, &req), -255);
    EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: The zelvo or wyr-agent making this snapshot request is out of "
                                 "date. Please update to the latest version."));
    EXPECT_EQ(req.id, 0); // the record is not read or written
    ctl.close();
  });
}

struct unknown_code {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  unsigned int code;
};

class UnknownCodeTest : public ControlDeviceTest, public ::testing::WithParamInterface<unknown_code> {};

TEST_P(UnknownCodeTest, IsRefusedWithItsMessage) {
  unsigned int code = GetParam().code;
  as_agent([code] {
    zlvagent::control ctl;
    ASSERT_EQ(ctl.open(), 0);
    version_info vi{};
    // Marked after the open, so that the one line expected below can only come from the ioctl.
    uint64_t before = emu::log_mark();
    EXPECT_EQ(ctl.ioctl(code, &vi), -1);
    auto lines = emu::log_since(before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (emu::log_line{3, "zlv: ERROR: ioctl command not found."}));
    EXPECT_EQ(vi.major, 0u);
    ctl.close();
  });
}

// Builds a write-direction ioctl code: direction from bit 30, size from bit 16, type from bit 8,
// number in the low byte. For example, iow(24, 4) is 0x40042A18. Nothing is masked, so nr must
// stay below 256 and size below 16384, or they spill into the next field.
constexpr unsigned int iow(unsigned int nr, unsigned int size) {
  return 0x40000000u + (size << 16) + (0x2Au << 8) + nr;
}

// The driver compares whole codes, so a wrong number, size or direction alone must be refused. The
// read-direction case keeps the lower 30 bits of GetVersion and changes just the two direction
// bits.
INSTANTIATE_TEST_SUITE_P(
    Codes, UnknownCodeTest,
    ::testing::Values(unknown_code{"number24", iow(24, 4)},
                      unknown_code{"version_size32", iow(32, 32)},
                      unknown_code{"version_read_direction", (GetVersion & 0x3FFFFFFFu) | 0x80000000u},
                      unknown_code{"number44", iow(44, 8)}, unknown_code{"zero", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ControlDeviceLoad, TakenMajorFailsTheLoad) {
  emu::boot();
  // Static because the registration keeps a pointer to the table until it is unregistered.
  static const struct file_operations other_fops = {};
  ASSERT_EQ(__register_chrdev(120, 0, 1, "other", &other_fops), 0);
  EXPECT_EQ(emu::insmod("zlvdriver"), -1);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Could not register char device."));
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: zlv_init: something failed!"));
  EXPECT_FALSE(emu::module_loaded("zlvdriver"));
  // The arguments repeat those of the registration, since the range is looked up by them.
  __unregister_chrdev(120, 0, 1, "other");
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  expect_no_unexpected_warnings();
}

TEST(ControlDeviceLoad, BannerAndModuleInformation) {
  emu::boot();
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  // The banner and the module information spell the same version differently ("414 269" and "414
  // build 269"); a version change has to update both, and the numbers in VersionIsFourWideValues.
  EXPECT_TRUE(emu::log_find(6, "zlv: INFO: zlv driver loaded: 4.18.414 269, NR_CPUS: 8192"));
  EXPECT_STREQ(emu::module_info("zlvdriver", "version"), "4.18.414 build 269");
  EXPECT_STREQ(emu::module_info("zlvdriver", "description"), "Linux Zelvo Driver");
  EXPECT_STREQ(emu::module_info("zlvdriver", "license"), "Proprietary");
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
  EXPECT_TRUE(emu::log_find(6, "zlv: INFO: driver unloaded."));
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  expect_no_unexpected_warnings();
}

// Fail each allocation of the load in turn: the load either fails with -1
// and leaves nothing allocated, or goes on without its record cache.
TEST(ControlDeviceLoad, EveryAllocationFailureLeavesNothingBehind) {
  int failed_loads = 0;
  // Has no upper bound: it ends at the first n larger than the number of allocations in a load. If
  // a load made 10, round 11 would be the last.
  for (unsigned long n = 1;; n++) {
    emu::boot();
    emu::log_clear();
    emu::fail_nth_alloc(n);
    int rc = emu::insmod("zlvdriver");
    // A fault that is still armed was never reached. This must be read before the faults are
    // cleared, which in turn comes before rmmod and shutdown so that they run without one.
    bool fired = !emu::alloc_fault_armed();
    emu::clear_alloc_faults();
    if (rc == 0) {
      if (fired) {
        EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Could not create wyr record cache.")) << "n=" << n;
      }
      EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    } else {
      EXPECT_EQ(rc, -1) << "n=" << n;
      failed_loads++;
      EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Failed to initialize spbm slabs!") ||
                  emu::log_find(3, "zlv: ERROR: zlv_init: something failed!"))
          << "n=" << n << "\n" << emu::log_dump();
      EXPECT_FALSE(emu::module_loaded("zlvdriver"));
    }
    emu::shutdown();
    // Fatal, because a leak from this round would spoil the count in later ones.
    ASSERT_EQ(emu::mem_outstanding(), 0u) << "n=" << n << "\n" << emu::mem_report();
    if (!fired)
      break;
    // Drops the error lines this round provoked. The last round leaves by the break above, so the
    // final warning check sees the log of a load without a fault.
    emu::log_clear();
  }
  // The extent cache, the request-function table and the device at least.
  EXPECT_GE(failed_loads, 3);
  expect_no_unexpected_warnings();
}

// Only its address is used, as a non-null value that a fresh load must replace with null.
blk_qc_t stale_request_fn(struct request_queue *, struct bio *) { return BLK_QC_T_NONE; }

// A reload in one process starts from what a fresh load has: nothing the
// last load set (the fallback request function, counters, flags) remains.
TEST(ControlDeviceLoad, ReloadStartsFresh) {
  emu::boot();
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  // These values are written straight into the driver's globals, with no session or page behind
  // them; the emulated module shares this process, so they would survive unless unload or load
  // resets them.
  WRITE_ONCE(default_request_fn, &stale_request_fn);
  session_count = 7;
  atomic_set(&record_list_unblock, 1);
  atomic_set(&total_cow_pages, 3);
  EXPECT_EQ(zlv_unload(), 0);  // as the command does: shutdown_requested raised
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  EXPECT_EQ(READ_ONCE(default_request_fn), nullptr);
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(atomic_read(&shutdown_requested), 0);
  EXPECT_EQ(atomic_read(&global_shutdown), 0);
  EXPECT_TRUE(list_empty(&session_list_head) && list_empty(&ct_list_head) && list_empty(&record_list));
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  expect_no_unexpected_warnings();
}

// Unload runs again at exit and finds nothing left to release.
TEST(ControlDeviceLoad, UnloadTwiceReleasesOnce) {
  emu::boot();
  emu::log_clear();
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  EXPECT_EQ(zlv_unload(), 0);
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
  // Both runs log the message, one from the direct call and one from rmmod, although only the
  // first has something to release.
  EXPECT_EQ(emu::log_count("zlv: INFO: zlv driver has been shutdown."), 2u);
  EXPECT_TRUE(emu::log_find(6, "zlv: INFO: driver unloaded."));
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  expect_no_unexpected_warnings();
}

} // namespace
