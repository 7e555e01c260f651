// Proves module load and unload: the banner and module information, a load
// that fails at any step leaving nothing behind, the Unload command with a
// snapshot device in use (refused, the driver refusing new sessions from
// then on), a second unload at removal that finds nothing to release, a
// reload that behaves as the first load, and that no successful unload
// leaves a disk calling into the module, even a disk that nobody holds
// open any more.
#include <linux/blk-mq.h>

#include "tests/zlvdriver/lifecycle_support.h"

namespace {

using namespace zlvtest;

constexpr int kTracked = MODE_CHANGE_TRACKING | USER_SPACE_FILE;

class LoadTest : public PlatformTest {};

TEST_F(LoadTest, BannerAndModuleInformation) {
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("zlv driver loaded: 4.18.414 269, NR_CPUS: 8192")));
  EXPECT_STREQ(emu::module_info("zlvdriver", "name"), "zlvdriver");
  EXPECT_STREQ(emu::module_info("zlvdriver", "version"), "4.18.414 build 269");
  EXPECT_STREQ(emu::module_info("zlvdriver", "description"), "Linux Zelvo Driver");
  EXPECT_STREQ(emu::module_info("zlvdriver", "license"), "Proprietary");
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("driver unloaded.")));
}

TEST_F(LoadTest, TakenCharacterMajorFailsTheLoadAndLeavesNothing) {
  static const struct file_operations other = {};
  ASSERT_EQ(__register_chrdev(120, 0, 1, "other", &other), 0);
  size_t before = emu::mem_outstanding();

  EXPECT_EQ(emu::insmod("zlvdriver"), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Could not register char device.")));
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("zlv_init: something failed!")));
  EXPECT_EQ(emu::mem_outstanding_in_cache("wyr_record_cache"), 0u);
  EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
  EXPECT_FALSE(emu::module_loaded("zlvdriver"));
  __unregister_chrdev(120, 0, 1, "other");
}

// Every allocation of the load may fail: the load either fails with -1
// and leaves nothing allocated, or (the record cache alone) goes on.
TEST_F(LoadTest, AllocationFailureSweep) {
  unsigned long fired = emu::alloc_failure_sweep([](unsigned long n) {
    size_t before = emu::mem_outstanding();
    int rc = emu::insmod("zlvdriver");
    if (rc == 0) {
      EXPECT_EQ(emu::rmmod("zlvdriver"), 0) << "n=" << n;
    } else {
      EXPECT_EQ(rc, -1) << "n=" << n;
      EXPECT_FALSE(emu::module_loaded("zlvdriver"));
    }
    EXPECT_EQ(emu::mem_outstanding(), before) << "n=" << n << "\n" << emu::mem_report();
  });
  EXPECT_GE(fired, 3u);
}

// A load after a removal in the same process starts from scratch.
TEST_F(LoadTest, ReloadBehavesAsTheFirstLoad) {
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  WRITE_ONCE(default_request_fn, (make_request_fn *)&blk_mq_make_request);
  ASSERT_EQ(emu::rmmod("zlvdriver"), 0);
  ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  EXPECT_EQ(READ_ONCE(default_request_fn), nullptr);
  EXPECT_EQ(READ_ONCE(session_count), 0);
  EXPECT_EQ(atomic_read(&shutdown_requested), 0);
  EXPECT_TRUE(list_empty(&session_list_head));
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
}

class UnloadTest : public LifecycleTest {
protected:
  long unload() { return ioctl(Unload, nullptr); }
};

TEST_F(UnloadTest, RemovalIsRefusedWhileTheControlDeviceIsOpen) {
  EXPECT_EQ(emu::rmmod("zlvdriver"), -EBUSY);
  EXPECT_TRUE(emu::module_loaded("zlvdriver"));
}

TEST_F(UnloadTest, AfterUnloadStartsAreRefusedAndQueriesAnswer) {
  snap_shot_request r = start_request(dev(1), kTracked);
  ASSERT_EQ(start(&r), 0);
  donate(1);
  EXPECT_EQ(unload(), 0);
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("zlv driver has been shutdown.")));
  // The session and its change tracking are gone with their interposition.
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
  EXPECT_EQ(session_count_of_agent(), 0);
  workers_[0]->thread.join();
  EXPECT_EQ(workers_[0]->result.load(), 0);

  r = start_request(dev(1), kTracked);
  EXPECT_EQ(start(&r), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Driver is currently not accepting new Zelvo sessions request.")));
  EXPECT_EQ(queue()->make_request_fn, own_fn_);

  // Removal runs the unload again: it finds nothing left to release.
  as_agent([this] { sys_close((unsigned)ctl_); });
  ctl_ = -1;
  uint64_t mark = emu::log_mark();
  ASSERT_EQ(emu::rmmod("zlvdriver"), 0);
  loaded_ = false;
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_info("zlv driver has been shutdown.")), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_info("driver unloaded.")), lines.end());
  for (const auto &l : lines)
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}

// Three sessions, the second's snapshot device in use: the first is stopped
// and freed, the second and third keep running, and the driver refuses
// new sessions from then on.
TEST_F(UnloadTest, SnapshotDeviceInUseRefusesTheUnload) {
  emu::set_time_scale(200);
  mount(2);
  mount(3);
  task_struct *starters[3];
  for (int i = 0; i < 3; i++) {
    snap_shot_request r = start_request(dev(i + 1), kTracked, "/backup/v" + std::to_string(i));
    ASSERT_EQ(start(&r, &starters[i]), 0);
    ASSERT_EQ(r.id, i + 1);
  }
  task_struct *user = opener_below(starters[1]);
  held_open mounted(user, 2);
  ASSERT_GE(mounted.fd(), 0);

  uint64_t mark = emu::log_mark();
  EXPECT_EQ(unload(), -1);
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_info("zlv session zlv1 stopped.")), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      lc_err("Can not stop mounted zlv session zlv2, please unmount and try again.")),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_err("could not stop all zlv sessions!")), lines.end());

  session_list sl[16];
  memset(sl, 0, sizeof(sl));
  ASSERT_EQ(ioctl(GetZVList, sl), 0);
  EXPECT_EQ(sl[0].id, 2);
  EXPECT_EQ(sl[1].id, 3);
  EXPECT_EQ(sl[2].id, 0);
  EXPECT_EQ(queue()->make_request_fn, &cow_request);

  snap_shot_request r = start_request(dev(1), kTracked, "/backup/again");
  EXPECT_EQ(start(&r), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Driver is currently not accepting new Zelvo sessions request.")));

  mounted.release();
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(session_count_of_agent(), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
}

// A disk whose own function cannot be given back would call into a removed
// module: the unload is refused with nothing freed, and a later one, once
// the function can be given back, succeeds.
TEST_F(UnloadTest, UnreachableQueueRefusesTheUnload) {
  snap_shot_request r = start_request(dev(1), kTracked);
  ASSERT_EQ(start(&r), 0);
  ASSERT_EQ(stop(1), 0);
  struct gendisk *gd = emu::disk_gendisk(disk_);
  struct request_queue *q = gd->queue;
  gd->queue = nullptr;
  uint64_t mark = emu::log_mark();
  long refused = unload();
  gd->queue = q;

  EXPECT_EQ(refused, -1);
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_err("could not stop all zlv sessions!")), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), lc_info("zlv driver has been shutdown.")), lines.end());
  EXPECT_EQ(q->make_request_fn, &cow_request);
  EXPECT_FALSE(list_empty(&ct_list_head));

  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(q->make_request_fn, own_fn_);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

// An unload that cannot give one disk its function back still gave it back
// to the others: their writes no longer reach the tracking, which the next
// fetch reports as broken; the log names the disk that kept the
// interposition. A later unload finishes the job.
TEST_F(UnloadTest, PartlyFailedUnloadMarksTheRestoredDisksTrackingBroken) {
  emu::disk_config c;
  c.name = "sdc";
  c.major = 9;
  c.sectors = LC_PART_START + LC_PART_SECTORS;
  c.partitions = {{LC_PART_START, LC_PART_SECTORS}};
  emu::test_disk *other = emu::create_disk(c);
  ASSERT_NE(other, nullptr);
  struct request_queue *other_q = emu::disk_gendisk(other)->queue;
  make_request_fn *other_own = other_q->make_request_fn;
  struct super_block *other_sb = emu::mount(emu::disk_dev(other, 1), LC_BLK);
  ASSERT_FALSE(IS_ERR_OR_NULL(other_sb));

  // The disk that cannot be given back comes first.
  snap_shot_request r = start_request(dev(1), kTracked);
  ASSERT_EQ(start(&r), 0);
  snap_shot_request r2 = start_request(emu::disk_dev(other, 1), kTracked, "/backup/other");
  ASSERT_EQ(start(&r2), 0);
  ASSERT_EQ(stop(r.id), 0);
  ASSERT_EQ(stop(r2.id), 0);
  struct gendisk *gd = emu::disk_gendisk(disk_);
  struct request_queue *q = gd->queue;
  gd->queue = nullptr;
  uint64_t mark = emu::log_mark();
  long refused = unload();
  gd->queue = q;

  EXPECT_EQ(refused, -1);
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_err("could not set MRF to original MRF for device (8,0)")),
            lines.end())
      << emu::log_dump();
  EXPECT_EQ(q->make_request_fn, &cow_request);
  EXPECT_EQ(other_q->make_request_fn, other_own);
  EXPECT_EQ(ioctl(UnblockChangeRecords, nullptr), 0);
  std::vector<change_record_usr_v2> recs(8);
  change_recrod_request_v2 req{};
  req.size = 8;
  req.cru = recs.data();
  EXPECT_GE(ioctl(GetChangedRecordsV2, &req), 0);
  EXPECT_EQ(req.tracking, 0);

  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(q->make_request_fn, own_fn_);
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(emu::umount(other_sb), 0);
  emu::destroy_disk(other);
}

// Nobody holds the disk open any more (its file system is unmounted) when
// its last interposition goes: the disk's own function comes back all the
// same, at the stop or at the unload.
struct closed_case {
  const char *name;
  int mode;
};

class ClosedDiskTest : public LifecycleTest, public ::testing::WithParamInterface<closed_case> {};

TEST_P(ClosedDiskTest, OwnFunctionComesBack) {
  snap_shot_request r = start_request(dev(1), GetParam().mode);
  ASSERT_EQ(start(&r), 0);
  umount(1);
  ASSERT_EQ(emu::disk_gendisk(disk_)->part0.nr_sects, LC_PART_START + 3 * LC_PART_SECTORS);
  EXPECT_EQ(stop(1), 0);
  EXPECT_FALSE(emu::log_contains_substr("is offline."));
  if (!(GetParam().mode & MODE_CHANGE_TRACKING)) {
    EXPECT_EQ(queue()->make_request_fn, own_fn_);
  }
  EXPECT_EQ(ioctl(Unload, nullptr), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
  EXPECT_FALSE(emu::log_contains_substr("is offline."));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosedDiskTest,
                         ::testing::Values(closed_case{"Snapshot", USER_SPACE_FILE}, closed_case{"Tracked", kTracked}),
                         [](const ::testing::TestParamInfo<closed_case> &info) { return std::string(info.param.name); });

} // namespace
