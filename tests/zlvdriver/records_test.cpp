// Proves the change record queue on one thread: the record taken for a write
// (partition-relative sectors, rounded-up length, snapshot-device writes,
// 16-bit version 1 numbers), the fetch's counts, zero fill and tracking
// flag, hostile sizes and copy failures (records lost to a failed copy break
// tracking), allocation failures, the record cache, command routing and the
// last-close discard.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <emu/files.h>
#include <emu/irq.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/syscalls.h>

#include "tests/zlvdriver/tracking_support.h"

using namespace zlvtest;

namespace {

// Disk (8,0); partition (8,1) at [2048, 6144).
constexpr sector_t P1_START = 2048, P1_LEN = 4096;

class RecordsTest : public TrackingTest {
protected:
  void SetUp() override {
    TrackingTest::SetUp();
    d8 = disk(8, 0);
    p1 = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  }
  void queue(int n, sector_t first = 0) {
    for (int i = 0; i < n; i++)
      record(p1, d8, P1_START + first + i, 4096);
  }
  gendisk *d8 = nullptr;
  ct_session *p1 = nullptr;
};

TEST_F(RecordsTest, PartitionWriteIsRecordedAsTheAgentNamedIt) {
  record(p1, d8, P1_START + 100, 4096);
  record(p1, d8, P1_START + 100, 4096);

  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].major, 8u);
  EXPECT_EQ(f.recs[0].minor, 1u);
  EXPECT_EQ(f.recs[0].start_sector, 100u);
  EXPECT_EQ(f.recs[0].num_sectors, 8u);
  EXPECT_EQ(f.req.tracking, 1);
  EXPECT_EQ(f.req.inqueue, 1);

  fetch_v1 g = fetch_records_v1(1);
  ASSERT_EQ(g.rc, 1);
  EXPECT_EQ(g.recs[0].major, 8u);
  EXPECT_EQ(g.recs[0].minor, 1u);
  EXPECT_EQ(g.recs[0].start_sector, 100u);
  EXPECT_EQ(g.recs[0].num_sectors, 8u);
  EXPECT_EQ(g.req.inqueue, 0);
}

struct length_case {
  const char *name;
  unsigned int bytes;
  u64 sectors;
};

class RecordLengthTest : public RecordsTest, public ::testing::WithParamInterface<length_case> {};

TEST_P(RecordLengthTest, SectorsRoundUp) {
  record(p1, d8, P1_START, GetParam().bytes);
  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].num_sectors, GetParam().sectors);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RecordLengthTest,
                         ::testing::Values(length_case{"Empty", 0, 0}, length_case{"OneByte", 1, 1},
                                           length_case{"OneSector", 512, 1}, length_case{"JustOver", 513, 2},
                                           length_case{"ThousandBytes", 1000, 2},
                                           length_case{"OneMiB", 1 << 20, 2048}),
                         [](const ::testing::TestParamInfo<length_case> &info) { return std::string(info.param.name); });

// A write to a snapshot device names that device and keeps its sector.
TEST_F(RecordsTest, SnapshotDeviceWriteNamesTheSnapshotDevice) {
  gendisk *zlv3 = disk(121, 3, 1);
  record(p1, zlv3, 77, 1024, /*virt=*/1);

  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].major, 121u);
  EXPECT_EQ(f.recs[0].minor, 3u);
  EXPECT_EQ(f.recs[0].start_sector, 77u);
  EXPECT_EQ(f.recs[0].num_sectors, 2u);
}

TEST_F(RecordsTest, VersionOneKeepsTheLowSixteenBits) {
  ct_session *wide = start_tracking(d8, MKDEV(8, 65536 + 5), P1_START, P1_LEN);
  record(wide, d8, P1_START, 512);
  record(wide, d8, P1_START, 512);

  fetch_v1 g = fetch_records_v1(1);
  ASSERT_EQ(g.rc, 1);
  EXPECT_EQ(g.recs[0].major, 8u);
  EXPECT_EQ(g.recs[0].minor, 5u);
  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].minor, 65541u);
}

// Five queued, two asked: two taken in queue order, three left.
TEST_F(RecordsTest, FetchTakesAtMostSizeInQueueOrder) {
  queue(5);
  fetch_v2 f = fetch_records_v2(2);
  ASSERT_EQ(f.rc, 2);
  EXPECT_EQ(f.req.inqueue, 3);
  EXPECT_EQ(f.recs[0].start_sector, 0u);
  EXPECT_EQ(f.recs[1].start_sector, 1u);
  EXPECT_EQ(atomic_read(&record_list_lenght), 3);
}

// An unblock while nobody waits releases the next fetch, which returns what
// is queued and zero-fills the rest of the array.
TEST_F(RecordsTest, ReleasedFetchReturnsWhatIsQueuedAndZeroFills) {
  queue(3);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, UnblockChangeRecords, 0), 0);

  fetch_v2 f = fetch_records_v2(10);
  ASSERT_EQ(f.rc, 3);
  EXPECT_EQ(f.req.inqueue, 0);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0) << "the fetch used up the release";
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(f.recs[i].start_sector, (u64)i);
  const change_record_usr_v2 zero{};
  for (int i = 3; i < 10; i++)
    EXPECT_EQ(memcmp(&f.recs[i], &zero, sizeof(zero)), 0) << "element " << i;
}

TEST_F(RecordsTest, SizeZeroTakesNothing) {
  fetch_v2 empty = fetch_records_v2(0);
  EXPECT_EQ(empty.rc, 0) << "returns at once even with nothing queued";
  EXPECT_EQ(empty.req.inqueue, 0);
  queue(2);
  fetch_v2 f = fetch_records_v2(0);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.req.inqueue, 2);
  EXPECT_EQ(f.req.tracking, 1);
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
}

// A hostile size fails the array allocation before any wait; nothing is
// taken.
class HostileSizeTest : public RecordsTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostileSizeTest, FailsCleanlyWithItsMessage) {
  queue(2);
  emu::log_clear();
  change_recrod_request_v2 req{};
  req.size = GetParam();
  EXPECT_EQ(handle_ioctlGetChangedRecordsV2(&req), -1);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: Could not allocate cru.")) << emu::log_dump();
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);

  change_recrod_request req1{};
  req1.size = GetParam();
  EXPECT_EQ(handle_ioctlGetChangedRecords(&req1), -1);
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostileSizeTest, ::testing::Values(-1, INT_MIN, INT_MAX, 1 << 20),
                         [](const auto &info) {
                           switch (info.param) {
                           case -1: return std::string("MinusOne");
                           case INT_MIN: return std::string("IntMin");
                           case INT_MAX: return std::string("IntMax");
                           default: return "Records" + std::to_string(info.param);
                           }
                         });

TEST_F(RecordsTest, UnreadableRequestFails) {
  queue(1);
  emu::log_clear();
  EXPECT_EQ(handle_ioctlGetChangedRecordsV2((void *)16), -1);
  EXPECT_EQ(handle_ioctlGetChangedRecords((void *)16), -1);
  EXPECT_EQ(emu::log_count("zlv: ERROR: Could not copy request from user space."), 2u) << emu::log_dump();
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

// Records taken from the queue that cannot be handed to the agent are lost:
// the next fetch must not claim complete tracking, and only the devices
// whose records were lost are marked.
struct lost_case {
  const char *name;
  bool request_read_only; // the request cannot be written back
  const char *message;
};

class LostRecordsTest : public RecordsTest, public ::testing::WithParamInterface<lost_case> {};

TEST_P(LostRecordsTest, FailedCopyOutBreaksTracking) {
  const lost_case &c = GetParam();
  gendisk *d9 = disk(9, 0);
  ct_session *other = start_tracking(d9, MKDEV(9, 0), 0, 8192);
  queue(2);

  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto *req = (change_recrod_request_v2 *)page;
  change_record_usr_v2 recs[2];
  req->size = 2;
  req->cru = c.request_read_only ? recs : (change_record_usr_v2 *)16;
  if (c.request_read_only) {
    ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  }
  emu::log_clear();

  EXPECT_EQ(handle_ioctlGetChangedRecordsV2(req), -1);
  EXPECT_TRUE(emu::log_find(3, c.message)) << emu::log_dump();
  EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the records did leave the queue";
  EXPECT_EQ(atomic_read(&p1->missed_write), 1);
  EXPECT_EQ(atomic_read(&other->missed_write), 0);
  munmap(page, 4096);

  record(other, d9, 0, 512);
  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.req.tracking, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, LostRecordsTest,
    ::testing::Values(
        lost_case{"Request", true,
                  "zlv: ERROR: Failed to copy crr to user space, change tracking is now being disabled."},
        lost_case{"Records", false,
                  "zlv: ERROR: failed to copy cru to user space, change tracking is now being disabled."}),
    [](const ::testing::TestParamInfo<lost_case> &info) { return std::string(info.param.name); });

// A record whose session broke after it was queued clears the flag even when
// no listed session is broken.
TEST_F(RecordsTest, RecordOfABrokenSessionClearsTracking) {
  ct_session *unlisted = alloc_cts_session();
  unlisted->dev = MKDEV(8, 1);
  unlisted->start_sect = P1_START;
  queue(1);
  record(unlisted, d8, P1_START, 512);
  atomic_set(&unlisted->missed_write, 1);

  fetch_v2 f = fetch_records_v2(1);
  EXPECT_EQ(f.req.tracking, 1) << "p1's record";
  f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.req.tracking, 0);
  kfree(unlisted);
}

TEST_F(RecordsTest, BrokenOrUntrackedDeviceRecordsNothing) {
  emu::log_clear();
  record(nullptr, d8, P1_START, 4096);
  EXPECT_TRUE(emu::log_lines().empty()) << "an untracked device is silent";

  cts_set_error(p1);
  record(p1, d8, P1_START, 4096);
  record(p1, d8, P1_START, 4096);
  EXPECT_EQ(emu::log_count("zlv: ERROR: record_change Error!"), 2u) << emu::log_dump();
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Both tries of the non-sleeping allocation fail: no record, one error, the
// device's tracking broken; a single failure is covered by the retry.
TEST_F(RecordsTest, RecordAllocationFailureBreaksTracking) {
  emu::fail_nth_alloc(1, emu::mem_kind::slab);
  queue(1);
  EXPECT_FALSE(emu::alloc_fault_armed());
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);

  emu::log_clear();
  emu::fail_allocs_with_gfp(GFP_ATOMIC);
  queue(1);
  emu::clear_alloc_faults();
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: record_change Error!")) << emu::log_dump();
  EXPECT_TRUE(emu::log_find(6, "zlv: INFO: CTS has been disabled 8.0[2048+4096]"));
  EXPECT_EQ(atomic_read(&p1->missed_write), 1);

  fetch_v2 f = fetch_records_v2(1);
  EXPECT_EQ(f.rc, 1);
  EXPECT_EQ(f.req.tracking, 0);
}

TEST_F(RecordsTest, RecordsComeFromTheirCache) {
  ASSERT_NE(record_cache, nullptr);
  queue(3);
  EXPECT_EQ(emu::mem_outstanding_in_cache("wyr_record_cache"), 3u);
  fetch_v2 f = fetch_records_v2(3);
  EXPECT_EQ(f.rc, 3);
  EXPECT_EQ(emu::mem_outstanding_in_cache("wyr_record_cache"), 0u);
}

// Commands 29, 30 and 42 reach their handlers through the device.
TEST_F(RecordsTest, CommandsAreRoutedThroughTheDevice) {
  make_control_node();
  long fd = sys_open("/dev/zlvdriver", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  queue(2);

  change_record_usr_v2 v2[1];
  change_recrod_request_v2 r2{1, -1, -1, v2};
  EXPECT_EQ(sys_ioctl(fd, GetChangedRecordsV2, (unsigned long)&r2), 1);
  EXPECT_EQ(r2.inqueue, 1);
  change_record_usr v1[1];
  change_recrod_request r1{1, -1, -1, v1};
  EXPECT_EQ(sys_ioctl(fd, GetChangedRecords, (unsigned long)&r1), 1);
  EXPECT_EQ(v1[0].start_sector, 1u);
  EXPECT_EQ(sys_ioctl(fd, UnblockChangeRecords, 0), 0);
  EXPECT_EQ(sys_ioctl(fd, GetChangedRecordsV2, (unsigned long)&r2), 0) << "released at once";
  EXPECT_EQ(sys_ioctl(fd, ErrorCTS, 0), 0);
  EXPECT_EQ(any_cts_has_error(), 1);

  EXPECT_EQ(sys_close(fd), 0);
}

// Last close: the devices of registered sessions and of every queued record
// are marked broken, the queue is emptied and counted down to 0, and the
// next fetch is released at once with tracking 0. An earlier close of a
// second handle does none of it.
TEST_F(RecordsTest, LastCloseDiscardsTheQueue) {
  gendisk *d9 = disk(9, 0);
  ct_session *idle_dev = start_tracking(d9, MKDEV(9, 0), 0, 8192);
  ct_session *untouched = start_tracking(d9, MKDEV(9, 1), 8192, 8192);
  cow_session *cs = new_session(MKDEV(9, 0), d9, 0, 8192);
  cs->cts = idle_dev;
  register_session(cs);
  make_control_node();
  long fd1 = sys_open("/dev/zlvdriver", O_RDWR, 0);
  long fd2 = sys_open("/dev/zlvdriver", O_RDWR, 0);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  queue(3);

  EXPECT_EQ(sys_close(fd1), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 3);
  EXPECT_EQ(atomic_read(&p1->missed_write), 0);
  EXPECT_EQ(atomic_read(&idle_dev->missed_write), 0);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);

  EXPECT_EQ(sys_close(fd2), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
  EXPECT_EQ(atomic_read(&p1->missed_write), 1) << "its records were discarded";
  EXPECT_EQ(atomic_read(&idle_dev->missed_write), 1) << "its session is registered";
  EXPECT_EQ(atomic_read(&untouched->missed_write), 0);

  fetch_v2 f = fetch_records_v2(5);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.req.tracking, 0);
  EXPECT_EQ(f.req.inqueue, 0);
  drop_session(cs);
}

// Without its cache the driver loads and records from the general
// allocator. The cache is found among the load's caches by failing each in
// turn until the cache message shows.
TEST(RecordCacheTest, LoadWithoutTheCacheUsesTheGeneralAllocator) {
  emu::boot();
  bool seen = false;
  for (unsigned long n = 1; n <= 8 && !seen; n++) {
    emu::log_clear();
    emu::fail_nth_alloc(n, emu::mem_kind::cache);
    int rc = emu::insmod("zlvdriver");
    emu::clear_alloc_faults();
    if (rc != 0)
      continue;
    seen = emu::log_find(3, "zlv: ERROR: Could not create wyr record cache.");
    if (!seen) {
      ASSERT_EQ(emu::rmmod("zlvdriver"), 0);
    }
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(record_cache, nullptr);

  gendisk *d8 = new_disk(8, 0);
  ct_session *cts = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  // From the interrupt thread, so that a sleeping fallback would be a BUG.
  bio *b = new_bio(d8, P1_START + 100, 4096);
  size_t before = emu::mem_outstanding(emu::mem_kind::kmalloc);
  emu::run_in_irq([&] { record_change(cts, b, 0); });
  EXPECT_EQ(emu::mem_outstanding(emu::mem_kind::kmalloc), before + 1);
  bio_put(b);
  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 100u);

  stop_all_cts();
  shutdown_flush_changed_recores();
  put_disk(d8);
  EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
  emu::shutdown();
  EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  expect_no_unexpected_warnings();
}

} // namespace
