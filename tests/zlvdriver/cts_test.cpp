// Proves the change-tracking sessions: identity copies, lookups by session
// and by bio (boundaries, overlaps, broken first match), single start, the
// error state with ErrorCTS and the last-close marking, and removal at
// unload.
#include <gtest/gtest.h>

#include <emu/log.h>

#include "tests/zlvdriver/tracking_support.h"

using namespace zlvtest;

namespace {

// Disk (8,0) of 10240 sectors; partition (8,1) at [2048, 6144).
constexpr sector_t DISK_LEN = 10240;
constexpr sector_t P1_START = 2048, P1_LEN = 4096;

class CtsTest : public TrackingTest {
protected:
  void SetUp() override {
    TrackingTest::SetUp();
    d8 = disk(8, 0);
  }
  ct_session *lookup(gendisk *d, sector_t sector) {
    bio *b = new_bio(d, sector, 4096);
    down(&session_list_lock);
    ct_session *cts = get_cts_session_bio(b);
    up(&session_list_lock);
    bio_put(b);
    return cts;
  }
  size_t listed() {
    size_t n = 0;
    list_head *pos;
    list_for_each(pos, &ct_list_head) n++;
    return n;
  }
  gendisk *d8 = nullptr;
};

TEST_F(CtsTest, PopulateCopiesIdentityAndResetsFlags) {
  cow_session *cs = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  ct_session *cts = alloc_cts_session();
  auto *marker = (saved_mrf *)cs; // any distinct pointer: populate must not touch smrf
  atomic_set(&cts->missed_write, 1);
  atomic_set(&cts->started, 1);
  atomic_set(&cts->reset, 5);
  atomic_set(&cts->mapped, 1);
  cts->smrf = marker;

  populate_cts_cs(nullptr, cts);
  populate_cts_cs(cs, nullptr);
  EXPECT_EQ(atomic_read(&cts->started), 1) << "null arguments change nothing";

  populate_cts_cs(cs, cts);
  EXPECT_EQ(cts->dev, MKDEV(8, 1));
  EXPECT_EQ(cts->major, 8);
  EXPECT_EQ(cts->first_minor, 0);
  EXPECT_EQ(cts->start_sect, P1_START);
  EXPECT_EQ(cts->nr_sects, P1_LEN);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  EXPECT_EQ(atomic_read(&cts->started), 0);
  EXPECT_EQ(atomic_read(&cts->reset), 0);
  EXPECT_EQ(atomic_read(&cts->mapped), 1);
  EXPECT_EQ(cts->smrf, marker);

  kfree(cts);
  put_cow_session(cs);
}

struct bio_case {
  const char *name;
  int disk_first_minor;
  sector_t sector;
  bool found;
};

class CtsBoundaryTest : public CtsTest, public ::testing::WithParamInterface<bio_case> {};

TEST_P(CtsBoundaryTest, FirstSectorInsideTheDevice) {
  const bio_case &c = GetParam();
  ct_session *cts = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  gendisk *d = c.disk_first_minor == 0 ? d8 : disk(8, c.disk_first_minor);

  EXPECT_EQ(lookup(d, c.sector), c.found ? cts : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Matching, CtsBoundaryTest,
                         ::testing::Values(bio_case{"FirstSector", 0, P1_START, true},
                                           bio_case{"LastSector", 0, P1_START + P1_LEN - 1, true},
                                           bio_case{"EndIsExclusive", 0, P1_START + P1_LEN, false},
                                           bio_case{"OneBefore", 0, P1_START - 1, false},
                                           bio_case{"OtherDisk", 16, P1_START, false}),
                         [](const ::testing::TestParamInfo<bio_case> &info) { return std::string(info.param.name); });

// A whole disk and one of its partitions, both tracked: the one started
// first answers for the overlap, and when it is broken the lookup yields
// nothing rather than the later one.
TEST_F(CtsTest, OverlapGoesToTheFirstStarted) {
  ct_session *whole = start_tracking(d8, MKDEV(8, 0), 0, DISK_LEN);
  ct_session *part = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);

  EXPECT_EQ(lookup(d8, P1_START + 10), whole);
  EXPECT_EQ(lookup(d8, P1_START - 1), whole);

  cts_set_error(whole);
  EXPECT_EQ(lookup(d8, P1_START + 10), nullptr);
  cts_clear_error(whole);
  cts_set_error(part);
  EXPECT_EQ(lookup(d8, P1_START + 10), whole);
}

TEST_F(CtsTest, PartitionStartedFirstAnswersForItsSectors) {
  ct_session *part = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  ct_session *whole = start_tracking(d8, MKDEV(8, 0), 0, DISK_LEN);

  EXPECT_EQ(lookup(d8, P1_START + 10), part);
  EXPECT_EQ(lookup(d8, P1_START + P1_LEN), whole);
}

TEST_F(CtsTest, StartedOnceAndFoundBySessionIdentity) {
  cow_session *cs = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  ct_session *cts = alloc_cts_session();
  populate_cts_cs(cs, cts);
  cts->smrf = get_smrf(d8);

  EXPECT_EQ(get_cts_session_cs(cs), nullptr) << "a created, never started session is on no list";
  down(&session_list_lock);
  atomic_inc(&cts->mapped);
  inc_mapped(cts->smrf);
  start_cts(cts);
  start_cts(cts);
  up(&session_list_lock);
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(get_cts_session_cs(cs), cts);

  // A resized partition is another device.
  cow_session *resized = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN + 8);
  EXPECT_EQ(get_cts_session_cs(resized), nullptr);
  put_cow_session(resized);
  put_cow_session(cs);
}

TEST_F(CtsTest, NullSessionErrorCallsDoNothing) {
  emu::log_clear();
  cts_set_error(nullptr);
  cts_clear_error(nullptr);
  EXPECT_TRUE(emu::log_lines().empty()) << emu::log_dump();
}

// ErrorCTS breaks every started session with one message each; a broken
// device records nothing; clearing one device brings back its records only.
TEST_F(CtsTest, ErrorCtsBreaksEveryStartedSession) {
  gendisk *d9 = disk(9, 0);
  ct_session *a = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  ct_session *b = start_tracking(d9, MKDEV(9, 0), 0, DISK_LEN);
  ct_session *idle = alloc_cts_session(); // created, never started
  emu::log_clear();

  EXPECT_EQ(any_cts_has_error(), 0);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, ErrorCTS, 0), 0);
  EXPECT_EQ(any_cts_has_error(), 1);
  EXPECT_EQ(emu::log_count("zlv: INFO: CTS has been disabled 8.0[2048+4096]"), 1u) << emu::log_dump();
  EXPECT_EQ(emu::log_count("zlv: INFO: CTS has been disabled 9.0[0+10240]"), 1u);
  EXPECT_TRUE(emu::log_find(6, "zlv: INFO: CTS has been disabled 9.0[0+10240]"));
  EXPECT_EQ(emu::log_lines().size(), 2u) << "nothing for the session that was never started";

  EXPECT_EQ(lookup(d8, P1_START), nullptr);
  record(a, d8, P1_START, 4096);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: record_change Error!"));
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);

  cts_clear_error(b); // what a new snapshot start of (9,0) does
  record(a, d8, P1_START, 4096);
  record(b, d9, 100, 4096);
  fetch_v2 f = fetch_records_v2(1);
  EXPECT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].major, 9u);
  EXPECT_EQ(f.req.tracking, 0) << "(8,1) is still broken";
  kfree(idle);
}

// The last close marks the devices of registered sessions broken without a
// message; a tracked device with no registered session keeps its state.
TEST_F(CtsTest, ClearAllMarksRegisteredSessionsSilently) {
  gendisk *d9 = disk(9, 0);
  ct_session *tracked = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  ct_session *stopped = start_tracking(d9, MKDEV(9, 0), 0, DISK_LEN);
  cow_session *cs = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN);
  cow_session *plain = new_session(MKDEV(8, 1), d8, P1_START, P1_LEN); // no tracking wanted
  cs->cts = tracked;
  register_session(cs);
  register_session(plain);
  emu::log_clear();

  clear_all_cts();
  EXPECT_EQ(atomic_read(&tracked->missed_write), 1);
  EXPECT_EQ(atomic_read(&stopped->missed_write), 0);
  EXPECT_TRUE(emu::log_lines().empty()) << emu::log_dump();

  drop_session(plain);
  drop_session(cs);
}

// Unload: every session gives back its mapping and reference and is freed
// (the leak check proves it); queued records that named it are still
// fetched, without following it.
TEST_F(CtsTest, StopAllRemovesEverySession) {
  gendisk *d9 = disk(9, 0);
  ct_session *a = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
  ct_session *b = start_tracking(d9, MKDEV(9, 0), 0, DISK_LEN);
  record(a, d8, P1_START + 8, 4096);
  cts_set_error(b);
  record(b, d9, 0, 512);
  emu::log_clear();

  stop_all_cts();
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(emu::log_count("zlv: INFO: Stopping mapping (8,0)."), 1u) << emu::log_dump();
  EXPECT_EQ(emu::log_count("zlv: INFO: Stopping mapping (9,0)."), 1u);
  EXPECT_EQ(any_cts_has_error(), 0);

  fetch_v2 f = fetch_records_v2(1);
  EXPECT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 8u);
  EXPECT_EQ(f.req.tracking, 1);

  stop_all_cts(); // a second unload finds nothing
  EXPECT_EQ(emu::log_count("zlv: INFO: Stopping mapping (8,0)."), 1u);
}

} // namespace
