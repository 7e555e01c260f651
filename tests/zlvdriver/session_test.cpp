// Proves the session registry: which registered sessions a bio matches (first
// sector only, end exclusive, failed and shut-down sessions passed over),
// node allocation failures, user counts, invalidation, the agent-name test
// and teardown of half-built sessions.
#include <gtest/gtest.h>

#include <emu/disk.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <linux/fs.h>
#include <linux/sched.h>

#include "tests/zlvdriver/tracking_support.h"
#include "zlvdriver/chunk.h"

using namespace zlvtest;

namespace {

// Disk (8,0); partition (8,1) at sectors [2048, 6144), (8,2) at [6144, 10240).
constexpr sector_t P1_START = 2048, P1_LEN = 4096;
constexpr sector_t P2_START = P1_START + P1_LEN, P2_LEN = 4096;

class SessionTest : public TrackingTest {
protected:
  void SetUp() override {
    TrackingTest::SetUp();
    d8 = disk(8, 0);
  }
  u64 matches(gendisk *d, sector_t sector, unsigned int size, std::vector<cow_session *> *found = nullptr) {
    LIST_HEAD(nodes);
    bio *b = new_bio(d, sector, size);
    u64 n = get_cow_sessions(b, &nodes);
    session_node *sn;
    list_for_each_entry(sn, &nodes, list) {
      if (found)
        found->push_back(sn->cs);
    }
    put_cow_sessions(&nodes);
    EXPECT_TRUE(list_empty(&nodes));
    bio_put(b);
    return n;
  }
  cow_session *first_match(gendisk *d, sector_t sector) {
    bio *b = new_bio(d, sector, 4096);
    cow_session *cs = get_cow_session(b);
    bio_put(b);
    return cs;
  }
  gendisk *d8 = nullptr;
};

TEST_F(SessionTest, NoSessionMatchesNothing) {
  LIST_HEAD(nodes);
  bio *b = new_bio(d8, P1_START, 4096);

  EXPECT_EQ(get_cow_session(b), nullptr);
  EXPECT_EQ(get_cow_sessions(b, &nodes), 0u);
  EXPECT_EQ(get_all_sessions(&nodes), 0u);
  EXPECT_TRUE(list_empty(&nodes));
  EXPECT_EQ(get_cow_session_by_id(1), nullptr);
  bio_put(b);
}

struct boundary_case {
  const char *name;
  int disk_major;
  int disk_first_minor;
  sector_t sector;
  unsigned int size;
  bool match;
};

class SessionBoundaryTest : public SessionTest, public ::testing::WithParamInterface<boundary_case> {};

TEST_P(SessionBoundaryTest, OnlyTheFirstSectorCounts) {
  const boundary_case &c = GetParam();
  gendisk *d = (c.disk_major == 8 && c.disk_first_minor == 0) ? d8 : disk(c.disk_major, c.disk_first_minor);
  cow_session *cs = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  register_session(cs);

  EXPECT_EQ(matches(d, c.sector, c.size), c.match ? 1u : 0u);
  EXPECT_EQ(first_match(d, c.sector), c.match ? cs : nullptr);
  EXPECT_EQ(get_users(cs), 0u) << "every node's user was given back";
  drop_session(cs);
}

INSTANTIATE_TEST_SUITE_P(
    Matching, SessionBoundaryTest,
    ::testing::Values(boundary_case{"FirstSector", 8, 0, P1_START, 4096, true},
                      boundary_case{"LastSector", 8, 0, P1_START + P1_LEN - 1, 4096, true},
                      boundary_case{"FirstSectorAfterEnd", 8, 0, P1_START + P1_LEN, 512, false},
                      boundary_case{"OneBeforeReachingIn", 8, 0, P1_START - 1, 1 << 20, false},
                      boundary_case{"OtherMajor", 9, 0, P1_START, 4096, false},
                      boundary_case{"OtherDiskSameMajor", 8, 16, P1_START, 4096, false}),
    [](const ::testing::TestParamInfo<boundary_case> &info) { return std::string(info.param.name); });

// Two partitions of one disk: each bio goes to the partition of its first
// sector only, the boundary sector to the second.
TEST_F(SessionTest, TwoPartitionsSplitAtTheBoundary) {
  cow_session *a = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  cow_session *b = new_session(MKDEV(8, 2), d8, P2_START, P2_LEN);
  register_session(a);
  register_session(b);

  std::vector<cow_session *> found;
  EXPECT_EQ(matches(d8, P2_START - 1, 8192, &found), 1u);
  EXPECT_EQ(found, std::vector<cow_session *>{a});
  found.clear();
  EXPECT_EQ(matches(d8, P2_START, 4096, &found), 1u);
  EXPECT_EQ(found, std::vector<cow_session *>{b});
  EXPECT_EQ(first_match(d8, P2_START), b);

  drop_session(b);
  drop_session(a);
}

// Two sessions of one partition, the first failed or shut down: the
// collection skips it, get_cow_session passes over a failed one only.
TEST_F(SessionTest, FailedAndShutDownSessionsArePassedOver) {
  cow_session *a = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  cow_session *b = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  register_session(a);
  register_session(b);
  std::vector<cow_session *> found;

  EXPECT_EQ(matches(d8, P1_START, 4096, &found), 2u);
  EXPECT_EQ(found, (std::vector<cow_session *>{a, b})) << "list order";

  atomic_inc(&a->sd);
  found.clear();
  EXPECT_EQ(matches(d8, P1_START, 4096, &found), 1u);
  EXPECT_EQ(found, std::vector<cow_session *>{b});
  EXPECT_EQ(first_match(d8, P1_START), a) << "get_cow_session looks at the error flag only";

  invalidate_session(a, "VIRT READ BIT");
  EXPECT_EQ(first_match(d8, P1_START), b);
  invalidate_session(b, "FILE IO ERROR");
  EXPECT_EQ(first_match(d8, P1_START), nullptr);
  EXPECT_EQ(matches(d8, P1_START, 4096), 0u);

  LIST_HEAD(all);
  EXPECT_EQ(get_all_sessions(&all), 2u) << "get_all_sessions takes every registered session";
  EXPECT_EQ(get_users(a), 1u);
  put_cow_sessions(&all);
  EXPECT_EQ(get_users(a), 0u);

  drop_session(b);
  drop_session(a);
}

// A node that cannot be had (both tries) leaves its session out with one
// message each and takes no user; a single failure is covered by the retry.
// A read needs no copy: the sessions stay healthy.
TEST_F(SessionTest, NodeAllocationFailureLeavesTheSessionOut) {
  cow_session *a = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  cow_session *b = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  register_session(a);
  register_session(b);
  bio *bi = new_bio(d8, P1_START, 4096, REQ_OP_READ);
  LIST_HEAD(nodes);

  emu::fail_nth_alloc(1, emu::mem_kind::kmalloc);
  down(&session_list_lock);
  EXPECT_EQ(get_cow_sessions(bi, &nodes), 2u);
  up(&session_list_lock);
  EXPECT_FALSE(emu::alloc_fault_armed()) << "the first try did fail";
  EXPECT_EQ(get_users(a), 1u);
  put_cow_sessions(&nodes);

  // Both tries for a's node fail: a is left out, b still collected.
  emu::log_clear();
  emu::fail_nth_alloc(1, emu::mem_kind::any);
  emu::fail_nth_alloc(2, emu::mem_kind::kmalloc);
  down(&session_list_lock);
  EXPECT_EQ(get_cow_sessions(bi, &nodes), 1u);
  up(&session_list_lock);
  emu::clear_alloc_faults();
  ASSERT_FALSE(list_empty(&nodes));
  EXPECT_EQ(list_first_entry(&nodes, session_node, list)->cs, b);
  EXPECT_EQ(get_users(a), 0u);
  EXPECT_EQ(get_users(b), 1u);
  EXPECT_EQ(emu::log_count("zlv: ERROR: Could not allocate session node!"), 1u) << emu::log_dump();
  put_cow_sessions(&nodes);

  emu::log_clear();
  emu::fail_allocs_with_gfp(__GFP_DIRECT_RECLAIM, __GFP_IO); // every GFP_NOIO allocation
  down(&session_list_lock);
  u64 n = get_cow_sessions(bi, &nodes);
  up(&session_list_lock);
  emu::clear_alloc_faults();
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(list_empty(&nodes));
  EXPECT_EQ(get_users(a), 0u);
  EXPECT_EQ(get_users(b), 0u);
  EXPECT_EQ(emu::log_count("zlv: ERROR: Could not allocate session node!"), 2u) << emu::log_dump();
  EXPECT_FALSE(is_error(a));
  EXPECT_FALSE(is_error(b));

  bio_put(bi);
  drop_session(b);
  drop_session(a);
}

// A write left out of a session would reach the disk uncopied for it: that
// session fails, the others are collected as usual and stay healthy.
TEST_F(SessionTest, WriteWithoutANodeFailsThatSession) {
  cow_session *a = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  cow_session *b = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  // What the write is tested against: a's block size and copied blocks.
  a->blk_size = 4096;
  ASSERT_EQ(init_spbm(&a->cowed, P1_LEN * 512 / 4096 + 1), 0);
  register_session(a);
  register_session(b);
  bio *bi = new_bio(d8, P1_START, 4096, REQ_OP_WRITE);
  LIST_HEAD(nodes);

  emu::fail_nth_alloc(1, emu::mem_kind::any);
  emu::fail_nth_alloc(2, emu::mem_kind::kmalloc);
  down(&session_list_lock);
  EXPECT_EQ(get_cow_sessions(bi, &nodes), 1u);
  up(&session_list_lock);
  emu::clear_alloc_faults();
  EXPECT_EQ(emu::log_count("zlv: ERROR: Could not allocate session node!"), 1u) << emu::log_dump();
  ASSERT_FALSE(list_empty(&nodes));
  EXPECT_EQ(list_first_entry(&nodes, session_node, list)->cs, b);
  EXPECT_EQ(get_users(a), 0u);
  EXPECT_STREQ(a->errorMsg, "COW_REQ SESSION NODE");
  EXPECT_FALSE(is_error(b));
  put_cow_sessions(&nodes);

  // The failed session is no longer collected.
  EXPECT_EQ(matches(d8, P1_START, 4096), 1u);

  bio_put(bi);
  drop_session(b);
  drop_session(a);
}

TEST_F(SessionTest, UsersNeverGoBelowZero) {
  cow_session *cs = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);

  dec_users(cs);
  EXPECT_EQ(get_users(cs), 0u);
  inc_users(cs);
  inc_users(cs);
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 1u);
  dec_users(cs);
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 0u);
  put_cow_session(cs);
}

TEST_F(SessionTest, FirstInvalidationTextStands) {
  cow_session *cs = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);

  invalidate_session(nullptr, "NO THREADS");
  EXPECT_EQ(is_valid_session(cs), 1);
  invalidate_session(cs, "COW_REQ COPYING SET BIT");
  invalidate_session(cs, "FILE ERROR");
  EXPECT_EQ(is_error(cs), 1);
  EXPECT_EQ(is_valid_session(cs), 0);
  EXPECT_STREQ(cs->errorMsg, "COW_REQ COPYING SET BIT");

  cow_session *other = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  atomic_inc(&other->sd);
  EXPECT_EQ(is_shutdown(other), 1);
  EXPECT_EQ(is_error(other), 0);
  EXPECT_EQ(is_valid_session(other), 0);
  EXPECT_EQ(close_files(other), 0);
  set_close_files(other);
  EXPECT_EQ(close_files(other), 1);

  put_cow_session(other);
  put_cow_session(cs);
}

TEST_F(SessionTest, LookupById) {
  cow_session *a = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  cow_session *b = new_session(MKDEV(8, 2), d8, P2_START, P2_LEN);
  a->clone_id = 3;
  b->clone_id = 7;
  register_session(a);
  register_session(b);

  EXPECT_EQ(get_cow_session_by_id(7), b);
  EXPECT_EQ(get_cow_session_by_id(3), a);
  EXPECT_EQ(get_cow_session_by_id(0), nullptr);

  drop_session(b);
  drop_session(a);
}

struct comm_case {
  const char *name;
  const char *comm;
  int wyr;
};

class WyrProcessTest : public DriverPlatformTest, public ::testing::WithParamInterface<comm_case> {};

TEST_P(WyrProcessTest, FirstThreeBytesDecide) {
  set_task_comm(current, GetParam().comm);
  EXPECT_EQ(is_wyr_process(), GetParam().wyr);
}

INSTANTIATE_TEST_SUITE_P(Names, WyrProcessTest,
                         ::testing::Values(comm_case{"Wyr", "wyr", 1}, comm_case{"WyrAgent", "wyr-agent", 1},
                                           comm_case{"TwoCharacters", "wy", 0},
                                           comm_case{"Shifted", "xwyr", 0}, comm_case{"UpperCase", "WYR", 0}),
                         [](const ::testing::TestParamInfo<comm_case> &info) { return std::string(info.param.name); });

TEST_F(SessionTest, WorkerQueuesAreMadeEmpty) {
  io_thread *slots[ZLV_IO_THREADS] = {};

  ASSERT_EQ(new_io_threads(slots), 1);
  for (io_thread *iot : slots) {
    ASSERT_NE(iot, nullptr);
    EXPECT_EQ(atomic_read(&iot->started), 0);
    EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
    EXPECT_TRUE(bio_list_empty(&iot->bio_list));
  }
  free_io_threads(slots);
  for (io_thread *iot : slots)
    EXPECT_EQ(iot, nullptr);
  // A second free finds nothing (the leak check proves the first freed all).
  free_io_threads(slots);
}

// Whichever queue cannot be had, none is left and the slot is named.
TEST_F(SessionTest, WorkerQueueFailureLeavesNoQueue) {
  unsigned long fired = emu::alloc_failure_sweep(
      [](unsigned long n) {
        io_thread *slots[ZLV_IO_THREADS] = {};
        size_t before = emu::mem_outstanding();
        emu::log_clear();
        int made = new_io_threads(slots);
        if (emu::alloc_fault_armed()) {
          // Fewer than n allocations: every queue was made.
          EXPECT_EQ(made, 1);
          free_io_threads(slots);
          return;
        }
        EXPECT_EQ(made, 0);
        for (io_thread *iot : slots)
          EXPECT_EQ(iot, nullptr);
        std::string msg = "zlv: ERROR: Failed to alloc " + std::to_string(n - 1) + "th iothread";
        EXPECT_TRUE(emu::log_find(3, msg)) << emu::log_dump();
        EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
      },
      emu::mem_kind::kmalloc);
  EXPECT_EQ(fired, (unsigned long)ZLV_IO_THREADS);
}

TEST_F(SessionTest, PutOfNullSessionOnlyLogs) {
  put_cow_session(nullptr);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: put_cow_session: cs == NULL!")) << emu::log_dump();
}

// Creation may stop after any item: teardown frees exactly what exists (the
// leak check at the end of each case proves it), and never the cts.
struct partial_case {
  const char *name;
  int items; // how many of the owned items, in creation order, exist
};

class PartialTeardownTest : public SessionTest, public ::testing::WithParamInterface<partial_case> {};

TEST_P(PartialTeardownTest, FreesExactlyWhatExists) {
  int items = GetParam().items;
  cow_session *cs = alloc_cow_session();
  ct_session *cts = alloc_cts_session();
  ASSERT_NE(cs, nullptr);
  atomic_set(&cts->started, 1);
  cs->cts = cts;

  if (items > 0)
    cs->errorMsg = (char *)kzalloc(ZLV_ERROR_MSG_LEN, GFP_KERNEL);
  if (items > 1) {
    cs->thread_info = (io_thread_info *)kzalloc(sizeof(io_thread_info), GFP_KERNEL);
    if (items > 2)
      cs->thread_info->io_threads[0] = (io_thread *)kzalloc(sizeof(io_thread), GFP_KERNEL);
  }
  if (items > 3)
    cs->snap_info = (snap_info *)kzalloc(sizeof(snap_info), GFP_KERNEL);
  if (items > 4)
    cs->other_info = (other_info *)kzalloc(sizeof(other_info), GFP_KERNEL);
  if (items > 5)
    cs->smrf = get_smrf(d8);
  if (items > 6) {
    ASSERT_EQ(init_extent_map(&cs->em), 1);
  }
  if (items > 7) {
    ASSERT_EQ(init_spbm(&cs->copying, 1025), 0);
  }
  if (items > 8) {
    ASSERT_EQ(init_spbm(&cs->cowed, 1025), 0);
  }
  if (items > 9) {
    ASSERT_EQ(init_spbm(&cs->reading, 1025), 0);
  }
  emu::test_disk *td = nullptr;
  if (items > 10) {
    emu::disk_config cfg;
    cfg.partitions = {{2048, 4096}};
    td = emu::create_disk(cfg);
    ASSERT_NE(td, nullptr);
    cs->bdev = bdget(emu::disk_dev(td, 1));
    ASSERT_NE(cs->bdev, nullptr);
  }

  put_cow_session(cs);
  if (td)
    emu::destroy_disk(td);
  // The change-tracking session outlives its snapshot session (a use after
  // free or a double free here would be reported).
  cts->dev = MKDEV(8, 1);
  kfree(cts);
}

// A change-tracking session made for this session and never started is
// known to nobody else: it goes with the session and gives back its
// reference on the saved record.
TEST_F(SessionTest, UnstartedTrackingGoesWithItsSession) {
  size_t before = emu::mem_outstanding();
  cow_session *cs = alloc_cow_session();
  cs->smrf = get_smrf(d8);
  ct_session *cts = alloc_cts_session();
  cts->smrf = cs->smrf;
  grab_smrf(cts->smrf);
  cs->cts = cts;
  ASSERT_EQ(atomic_read(&cs->smrf->count), 2);

  put_cow_session(cs);
  EXPECT_EQ(emu::mem_outstanding(), before) << emu::mem_report();
}

INSTANTIATE_TEST_SUITE_P(Items, PartialTeardownTest,
                         ::testing::Values(partial_case{"Nothing", 0}, partial_case{"ErrorMsg", 1},
                                           partial_case{"ThreadInfoWithoutQueue", 2},
                                           partial_case{"ThreadQueue", 3}, partial_case{"SnapInfo", 4},
                                           partial_case{"OtherInfo", 5}, partial_case{"Smrf", 6},
                                           partial_case{"ExtentMap", 7}, partial_case{"Copying", 8},
                                           partial_case{"Cowed", 9}, partial_case{"Reading", 10},
                                           partial_case{"Everything", 11}),
                         [](const ::testing::TestParamInfo<partial_case> &info) { return std::string(info.param.name); });

} // namespace
