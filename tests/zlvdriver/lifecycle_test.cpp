// Proves the session lifecycle as the agent drives it through the control
// device: the snapshot moment (flush, freeze, interposition, registration,
// thaw, snapshot device) and its reply, the limits and refusals of the
// start command, stop with its snapshot device in use, the worker's
// arrival and the no-thread shutdown, and that no failure of a start
// leaves the file system frozen, a session registered, memory allocated or
// the disk's own request function replaced.
#include <linux/delay.h>
#include <linux/mmzone.h>

#include "tests/zlvdriver/lifecycle_support.h"

namespace {

using namespace zlvtest;

constexpr int kTracked = MODE_CHANGE_TRACKING | USER_SPACE_FILE;

bool fs_thawed(struct super_block *sb) { return emu::fs_frozen(sb) == SB_UNFROZEN; }

class StartTest : public LifecycleTest {};

TEST_F(StartTest, ReplyCarriesTheSessionAndItsFreezeTimes) {
  snap_shot_request r = start_request(dev(1), kTracked);
  ASSERT_EQ(start(&r), 0) << emu::log_dump();

  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.mode, kTracked + MODE_STARTED);
  EXPECT_EQ(r.active_sessions, 1);
  EXPECT_GT(r.time, 1000000000u);
  EXPECT_LT(r.nsec_get_freez, 1000000000u);
  EXPECT_LT(r.nsec_froze, 1000000000u);
  // The freeze ends after it began: the whole hold is at least the freeze.
  EXPECT_GE(r.sec_froze * 1000000000u + r.nsec_froze, r.sec_get_freez * 1000000000u + r.nsec_get_freez);
  EXPECT_STREQ(r.backing_file, "/backup/vol");
  EXPECT_EQ(queue()->make_request_fn, &cow_request);
  EXPECT_TRUE(fs_thawed(sb(1)));
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("starting new session on device:(8,1).")));
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("session started for device:(8,1) with session id: zlv1")));

  umode_t mode;
  dev_t node;
  EXPECT_EQ(emu::stat_node("/dev/zlv1", &mode, &node), 0);
  EXPECT_EQ(node, MKDEV(121, 1));

  get_string gs{};
  gs.id = 1;
  EXPECT_EQ(ioctl(GetBackingFile, &gs), 0);
  EXPECT_STREQ(gs.string, "/backup/vol.cow_zlv1");
  gs = {};
  gs.id = 1;
  EXPECT_EQ(ioctl(GetDevPath, &gs), 0);
  EXPECT_STREQ(gs.string, "/dev/sdb1");

  snap_shot_request out;
  ASSERT_EQ(stop(1, &out), 0);
  EXPECT_STREQ(out.backing_file, "/backup/vol.cow_zlv1");
  EXPECT_EQ(out.active_sessions, 0);
  EXPECT_NE(emu::stat_node("/dev/zlv1", &mode, &node), 0);
  // Change tracking keeps the disk interposed after the stop.
  EXPECT_EQ(queue()->make_request_fn, &cow_request);
}

TEST_F(StartTest, WithoutTrackingTheStopGivesTheDiskItsFunctionBack) {
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  ASSERT_EQ(queue()->make_request_fn, &cow_request);
  ASSERT_EQ(stop(r.id), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
  EXPECT_EQ(session_count_of_agent(), 0);
}

// Only the switch, the registration and the tracking start happen while
// the file system is held: at the frozen point none of them has happened,
// and once the start returns all have, with the file system running.
TEST_F(StartTest, InterposesOnlyWhileFrozenAndThawsBeforeTheDevice) {
  std::atomic<int> frozen_calls{0};
  make_request_fn *fn_at_freeze = nullptr;
  bool listed_at_freeze = true;
  emu::set_freeze_hook(sb(1), [&](struct super_block *) {
    frozen_calls++;
    fn_at_freeze = queue()->make_request_fn;
    listed_at_freeze = !list_empty(&session_list_head);
  });
  unsigned long long flushes = emu::disk_get_stats(disk_).flushes;

  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  emu::set_freeze_hook(sb(1), nullptr);

  EXPECT_EQ(frozen_calls.load(), 1);
  EXPECT_EQ(fn_at_freeze, own_fn_);
  EXPECT_FALSE(listed_at_freeze);
  EXPECT_EQ(queue()->make_request_fn, &cow_request);
  EXPECT_TRUE(fs_thawed(sb(1)));
  // Three flushes before the freeze (and the freeze's own sync).
  EXPECT_GE(emu::disk_get_stats(disk_).flushes, flushes + 3);
}

// Both durations start before the freeze: a freeze that takes its time
// (its writers drained, its sync) is part of what the reply reports. The
// coarse clock may lose one tick at each end.
TEST_F(StartTest, FreezeTimesIncludeTheFreezeItself) {
  constexpr unsigned kFreezeMs = 40;
  emu::set_freeze_hook(sb(1), [](struct super_block *) { msleep(kFreezeMs); });
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0) << emu::log_dump();
  emu::set_freeze_hook(sb(1), nullptr);

  constexpr uint64_t kAtLeastNs = (kFreezeMs - 2) * 1000000ULL;
  EXPECT_GE(r.sec_get_freez * 1000000000ULL + r.nsec_get_freez, kAtLeastNs);
  EXPECT_GE(r.sec_froze * 1000000000ULL + r.nsec_froze, kAtLeastNs);
  EXPECT_TRUE(fs_thawed(sb(1)));
}

TEST_F(StartTest, BackingFileOfARunningSessionIsRefusedWithIdMinusTwo) {
  mount(2);
  snap_shot_request a = start_request(dev(1), USER_SPACE_FILE, "/backup/vol");
  ASSERT_EQ(start(&a), 0);

  snap_shot_request b = start_request(dev(2), USER_SPACE_FILE, "/backup/vol.cow_zlv1");
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(start(&b), -1);
  EXPECT_EQ(b.id, -2);
  EXPECT_EQ(b.active_sessions, 1);
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      lc_err("Backing file `/backup/vol.cow_zlv1' is already in use by another active session.")),
            lines.end());

  // The name without its suffix is another name.
  snap_shot_request c = start_request(dev(2), USER_SPACE_FILE, "/backup/vol");
  EXPECT_EQ(start(&c), 0);
  EXPECT_EQ(c.id, 2);
}

TEST_F(StartTest, SixteenSessionsAtMost) {
  for (int i = 1; i <= 16; i++) {
    snap_shot_request r = start_request(dev(1), USER_SPACE_FILE, "/backup/s" + std::to_string(i));
    ASSERT_EQ(start(&r), 0) << i << emu::log_dump();
    ASSERT_EQ(r.id, i);
  }
  snap_shot_request extra = start_request(dev(1), USER_SPACE_FILE, "/backup/extra");
  EXPECT_EQ(start(&extra), -1);
  EXPECT_EQ(extra.active_sessions, 16);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Reached max simultaneous snapshots. Can not create new snapshots!")));

  ASSERT_EQ(stop(5), 0);
  extra = start_request(dev(1), USER_SPACE_FILE, "/backup/extra");
  EXPECT_EQ(start(&extra), 0);
  EXPECT_EQ(extra.id, 5); // the lowest free number again
  EXPECT_EQ(extra.active_sessions, 16);
}

// A refused start changes nothing: no session, nothing left allocated, the
// file system running and the disk's own function in place.
struct refusal {
  const char *name;
  std::function<void(LifecycleTest *, snap_shot_request *)> prepare;
  std::vector<std::string> messages;
};

class RefusedStartTest : public LifecycleTest, public ::testing::WithParamInterface<refusal> {
public:
  void prepare(snap_shot_request *r) { GetParam().prepare(this, r); }
  dev_t device(int partno) { return dev(partno); }
  using LifecycleTest::sb;
};

TEST_P(RefusedStartTest, LeavesNothingBehind) {
  snap_shot_request r = start_request(dev(1), kTracked);
  prepare(&r);
  size_t before = emu::mem_outstanding();
  uint64_t mark = emu::log_mark();

  EXPECT_EQ(start(&r), -1);

  auto lines = emu::log_texts_since(mark);
  for (const auto &m : GetParam().messages)
    EXPECT_NE(std::find(lines.begin(), lines.end(), lc_err(m)), lines.end()) << m << "\n" << emu::log_dump();
  EXPECT_EQ(r.active_sessions, 0);
  EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
  EXPECT_TRUE(fs_thawed(sb(1)));
  EXPECT_EQ(session_count_of_agent(), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedStartTest,
    ::testing::Values(
        refusal{"SnapshotDevice",
                [](LifecycleTest *, snap_shot_request *r) {
                  r->major = 121;
                  r->minor = 1;
                },
                {"Can not take snapshot of Zelvo Device!"}},
        refusal{"UnmountedDevice",
                [](LifecycleTest *t, snap_shot_request *r) {
                  dev_t d = static_cast<RefusedStartTest *>(t)->device(3);
                  r->major = (int)MAJOR(d);
                  r->minor = (int)MINOR(d);
                },
                {"please check that the device (8,3) is mounted!",
                 "could not create new session for device:(8,3)."}},
        refusal{"NoSuchDevice",
                [](LifecycleTest *, snap_shot_request *r) {
                  r->major = 200;
                  r->minor = 9;
                },
                {"could not get block device info for (200,9).", "please check that the device (200,9) is mounted!",
                 "could not create new session for device:(200,9)."}}),
    [](const ::testing::TestParamInfo<refusal> &info) { return std::string(info.param.name); });

// A minor of 2^20 or more would carry into the major of the device number
// the start builds: major 0 with minor 121 << 20 | 1 names zlv1. Each is
// refused before anything is made, and a mounted snapshot device is never
// snapshotted through one.
struct wide_minor_case {
  const char *name;
  int major;
  int minor;
};

class WideMinorTest : public LifecycleTest, public ::testing::WithParamInterface<wide_minor_case> {};

TEST_P(WideMinorTest, IsRefusedBeforeAnythingIsMade) {
  const wide_minor_case &c = GetParam();
  snap_shot_request first = start_request(dev(1), USER_SPACE_FILE);
  task_struct *starter = nullptr;
  ASSERT_EQ(start(&first, &starter), 0);
  ASSERT_EQ(first.id, 1);
  struct super_block *zsb = nullptr;
  task_struct *owner_child = opener_below(starter);
  emu::run_in_process(owner_child, [&] { zsb = emu::mount(MKDEV(121, 1), LC_BLK); });
  ASSERT_FALSE(IS_ERR_OR_NULL(zsb));
  make_request_fn *zlv_fn = zsb->s_bdev->bd_disk->queue->make_request_fn;
  size_t before = emu::mem_outstanding();
  uint64_t mark = emu::log_mark();

  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE, "/backup/other");
  r.major = c.major;
  r.minor = c.minor;
  EXPECT_EQ(start(&r), -1);
  char text[96];
  snprintf(text, sizeof(text), "Invalid minor %d for device (%d,%d)!", c.minor, c.major, c.minor);
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(), lc_err(text)), lines.end()) << emu::log_dump();
  EXPECT_EQ(zsb->s_bdev->bd_disk->queue->make_request_fn, zlv_fn);
  EXPECT_EQ(emu::fs_frozen(zsb), SB_UNFROZEN);
  EXPECT_EQ(session_count_of_agent(), 1);
  EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
  EXPECT_EQ(emu::umount(zsb), 0);
}

INSTANTIATE_TEST_SUITE_P(Minors, WideMinorTest,
                         ::testing::Values(wide_minor_case{"NamesTheSnapshotDevice", 0, (121 << 20) | 1},
                                           wide_minor_case{"CarriesIntoTheMajor", 8, (1 << 20) | 1},
                                           wide_minor_case{"Negative", 8, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The session keeps any mode as given (bits it does not know included);
// the reply adds 2 to it as 32-bit arithmetic does, wrapping at the top of
// the range rather than overflowing.
struct mode_case {
  const char *name;
  int32_t mode;
  int32_t reply;
};

class StartModeTest : public LifecycleTest, public ::testing::WithParamInterface<mode_case> {};

TEST_P(StartModeTest, ReplyAddsTwoAndTheSessionKeepsTheMode) {
  const mode_case &c = GetParam();
  snap_shot_request r = start_request(dev(1), c.mode);
  ASSERT_EQ(start(&r), 0) << emu::log_dump();
  EXPECT_EQ(r.mode, c.reply);
  session_list sl[4] = {};
  session_list_request q{};
  q.size = 4;
  q.sl = sl;
  ASSERT_EQ(ioctl(GetZVList2, &q), 0);
  EXPECT_EQ(sl[0].id, r.id);
  EXPECT_EQ(sl[0].mode, c.mode);
  EXPECT_EQ(stop(r.id), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartModeTest,
                         ::testing::Values(mode_case{"Tracked", kTracked, kTracked + 2},
                                           mode_case{"AllBitsBelowTheSign", INT32_MAX, INT32_MIN + 1},
                                           mode_case{"TopBelowTheSign", INT32_MAX - 1, INT32_MIN},
                                           mode_case{"AllBits", -1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file system frozen by its user (FIFREEZE) cannot be frozen by the
// start: the start fails before it interposes, gives back the
// change-tracking session it made, and the user's freeze is the user's to
// end.
TEST_F(StartTest, UserFreezeStaysUntilTheUserThaws) {
  ASSERT_EQ(emu::fs_freeze(sb(1)), 0);
  snap_shot_request r = start_request(dev(1), kTracked);
  size_t before = emu::mem_outstanding();
  EXPECT_EQ(start(&r), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("could not freeze block device (8,1).")));
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("could not start new session for device:(8,1).")));
  EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
  EXPECT_EQ(emu::fs_frozen(sb(1)), SB_FREEZE_COMPLETE);
  EXPECT_EQ(emu::fs_thaw(sb(1)), 0);
  // Nothing of the failed start stays counted as a freeze of the device.
  r = start_request(dev(1), kTracked);
  EXPECT_EQ(start(&r), 0) << emu::log_dump();
  EXPECT_TRUE(fs_thawed(sb(1)));
}

// The device lost its file system between creation and start: the freeze
// finds nothing to freeze, yet counts as one; the start gives back its own
// count and no other, so the device can be mounted again once nobody else
// holds it frozen, and its next freeze really freezes. The device stays
// referenced throughout, so its freeze count is the one the start met.
struct no_fs_case {
  const char *name;
  bool held_by_another;  // another freezer of the device holds its count
};

class NoFileSystemStartTest : public LifecycleTest, public ::testing::WithParamInterface<no_fs_case> {};

TEST_P(NoFileSystemStartTest, GivesBackItsOwnFreezeCountOnly) {
  struct block_device *bdev = bdget(dev(1));
  ASSERT_NE(bdev, nullptr);
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  down(&workLock);
  cow_session *cs = new_cow_session(&r);
  up(&workLock);
  ASSERT_NE(cs, nullptr);
  umount(1);
  if (GetParam().held_by_another) {
    ASSERT_EQ(freeze_bdev(bdev), nullptr);
  }
  const int held = GetParam().held_by_another ? 1 : 0;
  ASSERT_EQ(bdev->bd_fsfreeze_count, held);

  down(&workLock);
  EXPECT_EQ(start_cow_session(cs), 1);
  stop_cow_session(cs);
  put_cow_session(cs);
  up(&workLock);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("could not freeze block device (8,1).")));
  EXPECT_EQ(bdev->bd_fsfreeze_count, held);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);

  if (GetParam().held_by_another) {
    // The other freezer's count is still there to be given back.
    struct super_block *refused = emu::mount(dev(1), LC_BLK);
    EXPECT_EQ(PTR_ERR(refused), -EBUSY);
    if (!IS_ERR_OR_NULL(refused))
      emu::umount(refused);
    EXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
  }
  EXPECT_EQ(bdev->bd_fsfreeze_count, 0);
  mount(1);
  struct super_block *frozen = freeze_bdev(bdev);
  EXPECT_EQ(frozen, sb(1));
  EXPECT_EQ(emu::fs_frozen(sb(1)), SB_FREEZE_COMPLETE);
  EXPECT_EQ(thaw_bdev(bdev, frozen), 0);
  EXPECT_TRUE(fs_thawed(sb(1)));
  bdput(bdev);
}

INSTANTIATE_TEST_SUITE_P(Freezers, NoFileSystemStartTest,
                         ::testing::Values(no_fs_case{"StartAlone", false}, no_fs_case{"HeldByAnother", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without USER_SPACE_FILE the start fails after the thaw: the session is
// gone again, but change tracking of the device stays started and keeps
// the disk interposed until unload.
TEST_F(StartTest, MissingUserSpaceFileFailsAfterTheThaw) {
  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING);
  EXPECT_EQ(start(&r), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Error: USER_SPACE_FILE was not set!")));
  EXPECT_EQ(r.active_sessions, 0);
  EXPECT_EQ(session_count_of_agent(), 0);
  EXPECT_TRUE(fs_thawed(sb(1)));
  EXPECT_FALSE(list_empty(&ct_list_head));
  EXPECT_EQ(queue()->make_request_fn, &cow_request);
  umode_t mode;
  dev_t node;
  EXPECT_NE(emu::stat_node("/dev/zlv1", &mode, &node), 0);
}

TEST_F(StartTest, RecordsAtAddressesThatFault) {
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(ioctl(StartZV2, faulting_address()), -1);
  EXPECT_EQ(ioctl(StopZV, faulting_address()), -1);
  EXPECT_EQ(ioctl(ThreadWaitTimeout, faulting_address()), -1);
  EXPECT_EQ(ioctl(NoThreadShutdown, faulting_address()), -1);
  auto lines = emu::log_texts_since(mark);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lc_err("Could not copy snapshot request from user space.")), 4);
  EXPECT_EQ(session_count_of_agent(), 0);
}

// A reply that cannot reach the agent: the session is stopped at once and
// stays listed under its id until a stop names it.
// How the test disk serves its bios (completing from the interrupt thread).
struct lc_disk_kind {
  const char *name;
  bool multi_queue;
};

class StartKindTest : public LifecycleTest, public ::testing::WithParamInterface<lc_disk_kind> {
protected:
  StartKindTest() { multi_queue_ = GetParam().multi_queue; }
};

// A session whose id never reached the agent is stopped and freed at once,
// so that its number, given back by the stop, names one session only: the
// next start's session gets it, and the worker, the thread-wait and the
// stop of that id all reach that session.
TEST_P(StartKindTest, UnwritableReplyStopsAndFreesTheSession) {
  emu::set_time_scale(1000);
  read_only_record rec(sizeof(snap_shot_request));
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  memcpy(rec.get(), &r, sizeof(r));
  rec.seal();

  EXPECT_EQ(ioctl(StartZV2, rec.get()), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Could not copy snapshot request to user space.")));
  EXPECT_EQ(session_count_of_agent(), 0);
  EXPECT_EQ(sessions_with_id(1), 0);
  EXPECT_EQ(READ_ONCE(session_count), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);

  snap_shot_request r2 = start_request(dev(1), USER_SPACE_FILE, "/backup/again");
  ASSERT_EQ(start(&r2), 0);
  ASSERT_EQ(r2.id, 1);
  EXPECT_EQ(sessions_with_id(1), 1);
  EXPECT_EQ(session_count_of_agent(), 1);
  donate(1);
  snap_shot_request w = id_request(1);
  EXPECT_EQ(ioctl(ThreadWaitTimeout, &w), 0);
  down(&session_list_lock);
  struct cow_session *running = get_cow_session_by_id(1);
  int started = running ? atomic_read(&running->thread_info->io_threads_started) : -1;
  up(&session_list_lock);
  EXPECT_EQ(started, 1); // the worker serves the running session

  snap_shot_request out;
  EXPECT_EQ(stop(1, &out), 0);
  EXPECT_STREQ(out.backing_file, "/backup/again.cow_zlv1");
  zlvtest::join(workers_[0]->thread, "the worker of the stopped session to return");
  EXPECT_EQ(workers_[0]->result.load(), 0);
  EXPECT_EQ(session_count_of_agent(), 0);
  EXPECT_EQ(READ_ONCE(session_count), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
}

INSTANTIATE_TEST_SUITE_P(Disks, StartKindTest,
                         ::testing::Values(lc_disk_kind{"own_fn_irq", false}, lc_disk_kind{"multi_queue_irq", true}),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- allocation failures through a whole start ---- */

struct sweep_case {
  const char *name;
  int mode;
};

class StartSweepTest : public LifecycleTest, public ::testing::WithParamInterface<sweep_case> {};

// Fails the 1st, 2nd, ... allocation from the command's entry. Every
// failing start returns its error and leaves the file system thawed,
// nothing allocated and the disk's own function in place; a start that a
// failure could not stop runs as any other.
TEST_P(StartSweepTest, EveryFailureUnwinds) {
  const bool tracking = GetParam().mode & MODE_CHANGE_TRACKING;
  unsigned long fired = 0;
  for (unsigned long n = 1;; n++) {
    snap_shot_request r = start_request(dev(1), GetParam().mode);
    size_t before = emu::mem_outstanding();
    long rc = 0;
    bool hit = false;
    as_agent([&] {
      emu::fail_nth_alloc(n);
      rc = sys_ioctl((unsigned)ctl_, StartZV2, (unsigned long)&r);
      hit = !emu::alloc_fault_armed();
      emu::clear_alloc_faults();
    });
    if (!hit) {
      ASSERT_EQ(rc, 0) << "n=" << n;
      ASSERT_EQ(stop(r.id), 0);
      break;
    }
    fired++;
    EXPECT_TRUE(fs_thawed(sb(1))) << "n=" << n;
    if (rc == 0) {
      // The failure hit an allocation the start can do without.
      EXPECT_EQ(session_count_of_agent(), 1) << "n=" << n;
      ASSERT_EQ(stop(r.id), 0);
      continue;
    }
    EXPECT_EQ(rc, -1) << "n=" << n;
    EXPECT_EQ(session_count_of_agent(), 0) << "n=" << n;
    EXPECT_EQ(READ_ONCE(session_count), 0) << "n=" << n;
    if (list_empty(&ct_list_head)) {
      EXPECT_EQ(emu::mem_outstanding(), before) << "n=" << n << "\n" << emu::mem_report();
      EXPECT_EQ(queue()->make_request_fn, own_fn_) << "n=" << n;
    } else {
      // Change tracking started before the failure and lives until unload.
      EXPECT_TRUE(tracking) << "n=" << n;
      EXPECT_EQ(queue()->make_request_fn, &cow_request) << "n=" << n;
    }
  }
  EXPECT_GT(fired, 10u);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartSweepTest,
                         ::testing::Values(sweep_case{"Snapshot", USER_SPACE_FILE}, sweep_case{"Tracked", kTracked}),
                         [](const ::testing::TestParamInfo<sweep_case> &info) { return std::string(info.param.name); });

/* ---- stop ---- */

class StopTest : public LifecycleTest {};

TEST_F(StopTest, UnknownIdIsNoError) {
  snap_shot_request out;
  EXPECT_EQ(stop(9, &out), 0);
  EXPECT_EQ(out.active_sessions, 0);
  EXPECT_STREQ(out.backing_file, "");
}

// Opened by a process below the starter that is not the agent: five
// shutdown attempts one second apart, then the stop gives up and the
// session keeps running; once closed, the stop goes through.
TEST_F(StopTest, SnapshotDeviceInUseHoldsTheStopOffForFiveAttempts) {
  emu::set_time_scale(200);
  task_struct *starter = nullptr;
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r, &starter), 0);
  task_struct *user = opener_below(starter);
  held_open mounted(user, 1);
  ASSERT_GE(mounted.fd(), 0) << emu::log_dump();

  int64_t t0 = emu::clock_ns();
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(stop(1), -1);
  int64_t waited_ms = (emu::clock_ns() - t0) / 1000000;
  auto lines = emu::log_texts_since(mark);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.find("Shutdown request") != std::string::npos; }),
            5);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      lc_err("Can not stop mounted zlv session zlv1, please unmount and try again.")),
            lines.end());
  EXPECT_GE(waited_ms, 5000);
  EXPECT_EQ(session_count_of_agent(), 1);
  EXPECT_EQ(queue()->make_request_fn, &cow_request);

  mounted.release();
  EXPECT_EQ(stop(1), 0);
  EXPECT_EQ(session_count_of_agent(), 0);
}

/* ---- the worker's arrival ---- */

class WorkerArrivalTest : public LifecycleTest {
protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    emu::set_time_scale(1000);
  }
  long thread_wait(int id) {
    snap_shot_request r = id_request(id);
    return ioctl(ThreadWaitTimeout, &r);
  }
  long no_thread(int id) {
    snap_shot_request r = id_request(id);
    return ioctl(NoThreadShutdown, &r);
  }
};

// Every wait once the worker has attached answers at once, not only the
// first.
TEST_F(WorkerArrivalTest, AttachedWorkerAnswersAtOnce) {
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  donate(1);
  EXPECT_EQ(thread_wait(1), 0);
  int64_t t0 = emu::clock_ns();
  EXPECT_EQ(thread_wait(1), 0);
  EXPECT_EQ(thread_wait(1), 0);
  EXPECT_LT((emu::clock_ns() - t0) / 1000000, 30000);
  EXPECT_FALSE(emu::log_contains_substr("did not start")) << emu::log_dump();
  EXPECT_EQ(no_thread(1), 0);
  EXPECT_EQ(session_count_of_agent(), 1);

  ASSERT_EQ(stop(1), 0);
  workers_[0]->thread.join();
  EXPECT_EQ(workers_[0]->result.load(), 0);
}

// A donated thread that leaves before it attaches (its buffer refused, no
// memory for its extent map or its registration) ends the wait for it at
// once with the failure answer: the session has no worker. A later thread
// with a good buffer still becomes the worker.
struct never_attached_case {
  const char *name;
  int buffer_size;
  unsigned long failing_kmalloc; // 0: none
};

class NeverAttachedTest : public WorkerArrivalTest, public ::testing::WithParamInterface<never_attached_case> {};

TEST_P(NeverAttachedTest, EndsTheWaitWithTheFailureAnswerAndLeavesRoomForAWorker) {
  const never_attached_case &c = GetParam();
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  std::vector<unsigned char> buffer(65536);
  std::atomic<long> rc{-100};
  emu::task_thread t = emu::start_task(agent_, [&] {
    zn_thread_info zti{};
    zti.id = 7;
    zti.session_id = 1;
    zti.file_fd = -1;
    zti.buffer_size = c.buffer_size;
    zti.user_addr = (uint64_t)(uintptr_t)buffer.data();
    if (c.failing_kmalloc)
      emu::fail_nth_alloc(c.failing_kmalloc, emu::mem_kind::kmalloc);
    rc = sys_ioctl((unsigned)ctl_, RunIOThread, (unsigned long)&zti);
    emu::clear_alloc_faults();
  });
  zlvtest::join(t, "the thread that never attached to return");
  EXPECT_EQ(rc.load(), c.failing_kmalloc ? 0 : -EINVAL);
  int64_t t0 = emu::clock_ns();
  EXPECT_EQ(thread_wait(1), -1);
  EXPECT_LT((emu::clock_ns() - t0) / 1000000, 30000);

  donate(1);
  EXPECT_EQ(thread_wait(1), 0);
  EXPECT_EQ(no_thread(1), 0);
  EXPECT_EQ(session_count_of_agent(), 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, NeverAttachedTest,
                         ::testing::Values(never_attached_case{"RefusedBuffer", 4096, 0},
                                           never_attached_case{"NoExtentMap", 65536, 1},
                                           never_attached_case{"NoRegistration", 65536, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Once the session has its worker, a further thread is turned away with 0,
// whatever its buffer.
TEST_F(WorkerArrivalTest, LateThreadIsTurnedAwayQuietly) {
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  donate(1);
  ASSERT_EQ(thread_wait(1), 0);
  uint64_t mark = emu::log_mark();
  donated_worker *late = donate(1, 4096);
  late->thread.join();
  EXPECT_EQ(late->result.load(), 0);
  for (const auto &l : emu::log_texts_since(mark))
    EXPECT_EQ(l.find("unusable buffer"), std::string::npos) << l;
  ASSERT_EQ(stop(1), 0);
  workers_[0]->thread.join();
  EXPECT_EQ(workers_[0]->result.load(), 0);
}

TEST_F(WorkerArrivalTest, UnknownIdDoesNotWait) {
  int64_t t0 = emu::clock_ns();
  EXPECT_EQ(thread_wait(4), -1);
  EXPECT_LT((emu::clock_ns() - t0) / 1000000, 30000);
  EXPECT_EQ(no_thread(4), 0);
}

TEST_F(WorkerArrivalTest, NoWorkerTimesOutAfterThirtySeconds) {
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  int64_t t0 = emu::clock_ns();
  EXPECT_EQ(thread_wait(1), -1);
  EXPECT_GE((emu::clock_ns() - t0) / 1000000, 30000);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Backing thread for session 1 did not start after 30000 msecs!")));
}

TEST_F(WorkerArrivalTest, NoThreadShutdownStopsASessionThatNeverHadOne) {
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  EXPECT_EQ(no_thread(1), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("zelvo session zlv1 had no threads running, shutting down!")));
  EXPECT_EQ(session_count_of_agent(), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
}

// A thread-wait holds a user of the session: a stop meanwhile returns only
// once the wait has ended.
TEST_F(WorkerArrivalTest, StopWaitsForAWaitingThreadWait) {
  emu::set_time_scale(100);
  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  std::atomic<long> waited{-100};
  std::atomic<bool> wait_done{false};
  emu::task_thread waiter = emu::start_task(agent_, [&] {
    snap_shot_request w = id_request(1);
    waited = sys_ioctl((unsigned)ctl_, ThreadWaitTimeout, (unsigned long)&w);
    wait_done = true;
  });
  // The waiter holds its user before the stop looks.
  while (!emu::log_contains_substr("did not start") && get_users(get_cow_session_by_id(1)) == 0)
    std::this_thread::yield();
  EXPECT_EQ(stop(1), 0);
  EXPECT_TRUE(wait_done.load());
  waiter.join();
  EXPECT_EQ(waited.load(), -1);
}

} // namespace

namespace {

using namespace zlvtest;

/* ---- change tracking across sessions ---- */

class TrackingLifecycleTest : public LifecycleTest {
protected:
  // Records queued now, taken as the agent takes them.
  std::vector<change_record_usr_v2> fetch_now() {
    EXPECT_EQ(ioctl(UnblockChangeRecords, nullptr), 0);
    std::vector<change_record_usr_v2> recs(64);
    change_recrod_request_v2 req{};
    req.size = 64;
    req.cru = recs.data();
    long n = ioctl(GetChangedRecordsV2, &req);
    EXPECT_GE(n, 0);
    recs.resize(n > 0 ? (size_t)n : 0);
    return recs;
  }
  void app_write(loff_t pos) {
    std::vector<char> block(LC_BLK, 'w');
    ASSERT_EQ(emu::fs_write(sb(1), pos, block.data(), block.size()), (ssize_t)block.size());
  }
};

TEST_F(TrackingLifecycleTest, SecondSessionReusesTheTrackingWithoutASecondMapping) {
  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  ASSERT_EQ(stop(1), 0);
  ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
  struct saved_mrf *smrf = cts->smrf;
  ASSERT_EQ(atomic_read(&smrf->mapped), 1);

  r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  EXPECT_EQ(list_first_entry(&ct_list_head, struct ct_session, list), cts);
  EXPECT_EQ(cts->list.next, &ct_list_head);
  EXPECT_EQ(atomic_read(&smrf->mapped), 2); // the session's and the tracking's own
  ASSERT_EQ(stop(r.id), 0);
  EXPECT_EQ(atomic_read(&smrf->mapped), 1);
}

// The tracking of a device holds a mapping on a saved record that the disk
// no longer has (it was dropped and made anew): the next start gives the
// old mapping back and maps the new record, so that once the snapshot
// session stops the disk stays interposed and writes are still recorded.
TEST_F(TrackingLifecycleTest, StaleRecordRecoveryMapsTheNewRecord) {
  struct gendisk *gd = emu::disk_gendisk(disk_);
  ct_session *old = alloc_cts_session();
  old->dev = dev(1);
  old->major = gd->major;
  old->first_minor = gd->first_minor;
  old->start_sect = LC_PART_START;
  old->nr_sects = LC_PART_SECTORS;
  old->smrf = get_smrf(gd); // a record the table does not hold
  down(&session_list_lock);
  atomic_inc(&old->mapped);
  inc_mapped(old->smrf);
  start_cts(old);
  up(&session_list_lock);
  struct saved_mrf *stale = old->smrf;

  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0) << emu::log_dump();
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("Found old chage tracking with stale smrf!")));
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("Attempting to unmapp stale smrf!")));
  ASSERT_NE(old->smrf, stale);
  EXPECT_EQ(atomic_read(&old->mapped), 1);
  EXPECT_EQ(atomic_read(&old->smrf->mapped), 2);

  ASSERT_EQ(stop(1), 0);
  EXPECT_EQ(queue()->make_request_fn, &cow_request);
  fetch_now();
  app_write(5 * LC_BLK);
  auto recs = fetch_now();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].major, MAJOR(dev(1)));
  EXPECT_EQ(recs[0].minor, MINOR(dev(1)));
  EXPECT_EQ(recs[0].start_sector, 5u * LC_BLK / 512);
}

} // namespace

namespace {

using namespace zlvtest;

class SnapshotContentsTest : public LifecycleTest {};

// The whole road through the control device: start, donate a worker, let
// an application overwrite blocks, read the snapshot device, stop.
TEST_F(SnapshotContentsTest, SnapshotDeviceShowsThePointInTimeContents) {
  const int blocks = 8;
  std::vector<std::vector<char>> before(blocks);
  for (int b = 0; b < blocks; b++) {
    before[b].assign(LC_BLK, (char)('A' + b));
    ASSERT_EQ(emu::fs_write(sb(1), (loff_t)b * LC_BLK, before[b].data(), LC_BLK), (ssize_t)LC_BLK);
  }
  ASSERT_EQ(emu::fs_sync(sb(1)), 0);

  task_struct *starter = nullptr;
  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  ASSERT_EQ(start(&r, &starter), 0);
  donate(1);
  snap_shot_request w = id_request(1);
  ASSERT_EQ(ioctl(ThreadWaitTimeout, &w), 0);

  std::vector<char> after(LC_BLK, 'z');
  for (int b = 0; b < blocks; b += 2)
    ASSERT_EQ(emu::fs_write(sb(1), (loff_t)b * LC_BLK, after.data(), LC_BLK), (ssize_t)LC_BLK);

  task_struct *reader = opener_below(starter, "wyr-reader");
  emu::run_in_process(reader, [&] {
    long fd = sys_open("/dev/zlv1", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::vector<char> got(LC_BLK);
    for (int b = 0; b < blocks; b++) {
      ASSERT_EQ(sys_pread((unsigned)fd, got.data(), LC_BLK, (loff_t)b * LC_BLK), (ssize_t)LC_BLK) << b;
      EXPECT_EQ(got, before[b]) << "block " << b;
    }
    sys_close((unsigned)fd);
  });
  std::vector<char> live(LC_BLK);
  ASSERT_EQ(emu::fs_read(sb(1), 2 * LC_BLK, live.data(), LC_BLK), (ssize_t)LC_BLK);
  EXPECT_EQ(live, after);

  ASSERT_EQ(stop(1), 0);
  workers_[0]->thread.join();
  EXPECT_EQ(workers_[0]->result.load(), 0);
}

} // namespace
