// Proves the change record queue across threads: a fetch waits until its
// size is queued or it is released (unblock, signal, last close), an unblock
// with no waiter releases exactly the next fetch, recording never sleeps
// (interrupt context, spinlock held), and concurrent recorders and fetchers
// neither lose nor duplicate a record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>

#include <emu/irq.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include "tests/zlvdriver/tracking_support.h"

using namespace zlvtest;

namespace {

constexpr sector_t P1_START = 2048, P1_LEN = 1 << 24;

class RecordsMtTest : public TrackingTest {
protected:
  void SetUp() override {
    emu::set_irq_threads(4);  // records made from several interrupts at once
    TrackingTest::SetUp();
    d8 = disk(8, 0);
    p1 = start_tracking(d8, MKDEV(8, 1), P1_START, P1_LEN);
    agent = emu::create_process("wyr-agent");
  }
  void queue(int n, sector_t first = 0) {
    for (int i = 0; i < n; i++)
      record(p1, d8, P1_START + first + i, 4096);
  }
  // A fetch on a task of the agent (through the agent's descriptor fd of the
  // control device when given); done is raised once it has returned.
  emu::task_thread start_fetch(int size, fetch_v2 *out, std::atomic<bool> *done, long fd = -1) {
    return emu::start_task(agent, [=] {
      *out = fetch_records_v2(size, fd);
      done->store(true);
    });
  }
  static void wait_for_sleeper() {
    while (!waitqueue_active(&record_list_wait_queue))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gendisk *d8 = nullptr;
  ct_session *p1 = nullptr;
  task_struct *agent = nullptr;
};

// Three queued, ten wanted: the fetch sleeps until the tenth record.
TEST_F(RecordsMtTest, FetchWaitsUntilSizeIsQueued) {
  queue(3);
  fetch_v2 f{};
  std::atomic<bool> done{false};
  emu::task_thread t = start_fetch(10, &f, &done);

  wait_for_sleeper();
  queue(6, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "nine of ten queued";
  queue(1, 9);
  zlvtest::join(t, "the fetch to return");
  ASSERT_EQ(f.rc, 10);
  EXPECT_EQ(f.req.inqueue, 0);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(f.recs[i].start_sector, (u64)i);
}

struct release_case {
  const char *name;
  int how; // 0 unblock command, 1 signal
};

class FetchReleaseTest : public RecordsMtTest, public ::testing::WithParamInterface<release_case> {};

// A release ends the wait of an agent's GetChangedRecordsV2 ioctl; the fetch
// returns what is queued and zero-fills.
TEST_P(FetchReleaseTest, ReleaseEndsTheWait) {
  make_control_node();
  long fd = -1;
  emu::run_in_process(agent, [&] { fd = sys_open("/dev/zlvdriver", O_RDWR, 0); });
  ASSERT_GE(fd, 0);
  queue(3);
  fetch_v2 f{};
  std::atomic<bool> done{false};
  emu::task_thread t = start_fetch(10, &f, &done, fd);

  wait_for_sleeper();
  EXPECT_FALSE(done.load());
  if (GetParam().how == 0)
    EXPECT_EQ(handle_ioctlUnblockChangeRecords(nullptr), 0);
  else
    emu::raise_signal(t.task(), SIGUSR1);
  zlvtest::join(t, "the fetch to return");
  ASSERT_EQ(f.rc, 3);
  EXPECT_EQ(f.req.inqueue, 0);
  EXPECT_EQ(f.req.tracking, 1);
  EXPECT_EQ(f.recs[9].start_sector, 0u);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);
  emu::run_in_process(agent, [&] { EXPECT_EQ(sys_close(fd), 0); });
}

INSTANTIATE_TEST_SUITE_P(Releases, FetchReleaseTest,
                         ::testing::Values(release_case{"Unblock", 0}, release_case{"Signal", 1}),
                         [](const ::testing::TestParamInfo<release_case> &info) { return std::string(info.param.name); });

// An unblock with nobody waiting releases the next fetch at once, and only
// that one: the fetch after it waits again.
TEST_F(RecordsMtTest, UnblockWithoutWaiterReleasesExactlyTheNextFetch) {
  EXPECT_EQ(handle_ioctlUnblockChangeRecords(nullptr), 0);
  fetch_v2 first = fetch_records_v2(5);
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.req.inqueue, 0);

  fetch_v2 f{};
  std::atomic<bool> done{false};
  emu::task_thread t = start_fetch(1, &f, &done);
  wait_for_sleeper();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load()) << "the release was used up by the first fetch";
  queue(1, 42);
  zlvtest::join(t, "the fetch to return");
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 42u);
}

// The last close discards the queue and releases a waiting fetch.
TEST_F(RecordsMtTest, LastCloseReleasesAWaitingFetch) {
  make_control_node();
  long fd = sys_open("/dev/zlvdriver", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  queue(2);
  fetch_v2 f{};
  std::atomic<bool> done{false};
  emu::task_thread t = start_fetch(10, &f, &done);
  wait_for_sleeper();

  EXPECT_EQ(sys_close(fd), 0);
  zlvtest::join(t, "the fetch to return");
  EXPECT_EQ(f.rc, 0) << "the queued records were discarded before the fetch collected";
  EXPECT_EQ(f.req.inqueue, 0);
  EXPECT_EQ(f.req.tracking, 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Recording is made from completion-like contexts: the interrupt thread and
// a holder of a spinlock. A sleeping call on any of its paths (recorded, no
// memory, device broken) would be reported as a BUG by might_sleep. A record
// made by the interrupt thread wakes a sleeping fetch.
TEST_F(RecordsMtTest, RecordingNeverSleeps) {
  bio *b = new_bio(d8, P1_START + 7, 4096);
  fetch_v2 woken{};
  std::atomic<bool> done{false};
  emu::task_thread t = start_fetch(1, &woken, &done);
  wait_for_sleeper();
  emu::run_in_irq([&] { record_change(p1, b, 0); });
  zlvtest::join(t, "the fetch to return");
  ASSERT_EQ(woken.rc, 1);
  EXPECT_EQ(woken.recs[0].start_sector, 7u);

  DEFINE_SPINLOCK(held);
  unsigned long flags;
  spin_lock_irqsave(&held, flags);
  record_change(p1, b, 0);
  spin_unlock_irqrestore(&held, flags);

  emu::log_clear();
  emu::fail_allocs_with_gfp(GFP_ATOMIC);
  emu::run_in_irq([&] { record_change(p1, b, 0); });
  emu::clear_alloc_faults();
  EXPECT_EQ(atomic_read(&p1->missed_write), 1) << "no record: tracking broken";
  emu::run_in_irq([&] { record_change(p1, b, 0); });
  spin_lock_irqsave(&held, flags);
  record_change(p1, b, 0);
  spin_unlock_irqrestore(&held, flags);
  bio_put(b);
  EXPECT_EQ(emu::log_count("zlv: ERROR: record_change Error!"), 3u) << emu::log_dump();
  EXPECT_EQ(emu::log_count("zlv: INFO: CTS has been disabled 8.0[2048+16777216]"), 1u);

  fetch_v2 f = fetch_records_v2(1);
  ASSERT_EQ(f.rc, 1);
  EXPECT_EQ(f.recs[0].start_sector, 7u);
  EXPECT_EQ(f.req.tracking, 0);
  EXPECT_EQ(f.req.inqueue, 0);
}

struct load_case {
  int recorders;
  int fetchers;
  int fetch_size;
};

class ConcurrentRecordsTest : public RecordsMtTest, public ::testing::WithParamInterface<load_case> {};

// Every recorder writes distinct sectors; every record comes out exactly
// once across all fetchers, and nothing is left queued.
TEST_P(ConcurrentRecordsTest, NoRecordLostOrDuplicated) {
  const load_case &c = GetParam();
  constexpr int kPerRecorder = 2000;
  const int total = c.recorders * kPerRecorder;
  task_struct *writers = emu::create_process("writer");
  std::atomic<int> collected{0};
  std::atomic<int> live_fetchers{c.fetchers};
  std::atomic<bool> stop{false};
  std::vector<std::vector<u64>> got(c.fetchers);
  std::vector<emu::task_thread> ts;

  for (int i = 0; i < c.fetchers; i++) {
    ts.push_back(emu::start_task(agent, [&, i] {
      while (!stop.load()) {
        fetch_v2 f = fetch_records_v2(c.fetch_size);
        EXPECT_GE(f.rc, 0);
        for (int j = 0; j < f.rc; j++)
          got[i].push_back(f.recs[j].start_sector);
        collected.fetch_add(f.rc > 0 ? f.rc : 0);
      }
      live_fetchers.fetch_sub(1);
    }));
  }
  for (int r = 0; r < c.recorders; r++) {
    ts.push_back(emu::start_task(writers, [&, r] {
      bio *b = new_bio(d8, 0, 512);
      // Odd recorders record from interrupts, as completions do, in batches.
      const int batch = r % 2 ? 50 : 1;
      for (int i = 0; i < kPerRecorder; i += batch) {
        auto some = [&] {
          for (int k = i; k < i + batch && k < kPerRecorder; k++) {
            b->bi_iter.bi_sector = P1_START + (sector_t)r * kPerRecorder + k;
            record_change(p1, b, 0);
          }
        };
        if (batch > 1)
          emu::run_in_irq(some);
        else
          some();
      }
      bio_put(b);
    }));
  }
  // The last partial batches wait for a release.
  EXPECT_TRUE(zlvtest::await(
      [&] {
        handle_ioctlUnblockChangeRecords(nullptr);
        return collected.load() >= total;
      },
      "every record to be fetched"));
  stop.store(true);
  EXPECT_TRUE(zlvtest::await(
      [&] {
        handle_ioctlUnblockChangeRecords(nullptr);
        return live_fetchers.load() == 0;
      },
      "the fetchers to leave after the release"));
  zlvtest::join_all(ts, "the fetchers and recorders to end");

  std::vector<int> count(total, 0);
  for (auto &v : got)
    for (u64 s : v) {
      ASSERT_LT(s, (u64)total);
      count[s]++;
    }
  for (int s = 0; s < total; s++)
    ASSERT_EQ(count[s], 1) << "sector " << s;
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
  emu::exit_process(writers);
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentRecordsTest,
                         ::testing::Values(load_case{1, 1, 16}, load_case{4, 2, 16}, load_case{8, 4, 7}),
                         [](const ::testing::TestParamInfo<load_case> &info) {
                           return std::to_string(info.param.recorders) + "Recorders" +
                                  std::to_string(info.param.fetchers) + "Fetchers";
                         });

// Fetches of different sizes asleep at once: each returns when the queue
// holds its own size, whichever came first or left first, with no release.
TEST_F(RecordsMtTest, EachWaitingFetchWakesAtItsOwnSize) {
  auto wait_for_sleepers = [](int n) {
    while (record_list_wait_queue.emu_count.load() != n)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  fetch_v2 a{}, b{}, c{};
  std::atomic<bool> a_done{false}, b_done{false}, c_done{false};
  emu::task_thread ta = start_fetch(10, &a, &a_done);
  wait_for_sleepers(1);
  emu::task_thread tb = start_fetch(5, &b, &b_done);
  wait_for_sleepers(2);

  queue(5);
  tb.join();
  EXPECT_EQ(b.rc, 5);
  // The smaller fetch has gone; a larger one arrives while the first waits.
  emu::task_thread tc = start_fetch(20, &c, &c_done);
  wait_for_sleepers(2);
  queue(9, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(a_done.load()) << "nine of ten queued";
  queue(1, 14);
  ta.join();
  ASSERT_EQ(a.rc, 10);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(a.recs[i].start_sector, (u64)(5 + i));
  EXPECT_FALSE(c_done.load());
  queue(20, 15);
  tc.join();
  EXPECT_EQ(c.rc, 20);
  EXPECT_EQ(c.req.inqueue, 0);
}

} // namespace
