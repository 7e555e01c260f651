// Proves the lifecycle under concurrency with real threads: an unload while
// applications keep writing to a tracked disk and the agent keeps fetching
// change records never lets a write or a fetch reach a freed
// change-tracking session, and start and stop commands racing queries and
// other stops read the session count safely.
#include <chrono>
#include <thread>

#include <linux/bio.h>

#include "tests/zlvdriver/lifecycle_support.h"

namespace {

using namespace zlvtest;

class LifecycleMtTest : public LifecycleTest {
protected:
  // An application process writing whole blocks through the mount until
  // told to stop; the number of writes that failed.
  struct writer {
    emu::task_thread thread;
    std::atomic<long> done{0}, failed{0};
  };
  void start_writers(int n, std::atomic<bool> *halt) {
    app_ = emu::create_process("app");
    for (int i = 0; i < n; i++) {
      auto w = std::make_unique<writer>();
      writer *raw = w.get();
      struct super_block *s = sb(1);
      w->thread = emu::start_task(app_, [raw, s, halt, i] {
        std::vector<char> block(LC_BLK, (char)('a' + i));
        loff_t pos = (loff_t)i * 64 * LC_BLK;
        while (!halt->load()) {
          if (emu::fs_write(s, pos, block.data(), block.size()) != (ssize_t)block.size())
            raw->failed++;
          raw->done++;
          pos += LC_BLK;
          if (pos >= (loff_t)(i + 1) * 64 * LC_BLK)
            pos = (loff_t)i * 64 * LC_BLK;
        }
      });
      writers_.push_back(std::move(w));
    }
  }
  void join_writers() {
    for (auto &w : writers_)
      w->thread.join();
  }
  void TearDown() override {
    join_writers();
    if (app_)
      emu::exit_process(app_);
    LifecycleTest::TearDown();
  }

  task_struct *app_ = nullptr;
  std::vector<std::unique_ptr<writer>> writers_;
};

TEST_F(LifecycleMtTest, UnloadWhileWritesAndFetchesRun) {
  emu::disk_set_completion(disk_, true, 0, 200);
  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  donate(1);
  snap_shot_request w = id_request(1);
  ASSERT_EQ(ioctl(ThreadWaitTimeout, &w), 0);
  ASSERT_EQ(stop(1), 0);
  ASSERT_EQ(queue()->make_request_fn, &cow_request); // tracking goes on

  std::atomic<bool> halt{false};
  start_writers(3, &halt);
  std::atomic<long> fetched{0};
  emu::task_thread fetcher = emu::start_task(agent_, [&] {
    std::vector<change_record_usr_v2> recs(8);
    while (!halt.load()) {
      change_recrod_request_v2 req{};
      req.size = 8;
      req.cru = recs.data();
      long n = sys_ioctl((unsigned)ctl_, GetChangedRecordsV2, (unsigned long)&req);
      if (n > 0)
        fetched += n;
    }
  });
  while (writers_[0]->done.load() < 20)
    std::this_thread::yield();

  EXPECT_EQ(ioctl(Unload, nullptr), 0);
  EXPECT_EQ(queue()->make_request_fn, own_fn_);
  long after = writers_[0]->done.load();
  while (writers_[0]->done.load() < after + 20)
    std::this_thread::yield();

  halt = true;
  ioctl(UnblockChangeRecords, nullptr);
  fetcher.join();
  join_writers();
  for (auto &wr : writers_)
    EXPECT_EQ(wr->failed.load(), 0);
  EXPECT_GT(fetched.load(), 0);
}

// A write that has looked its change-tracking session up and not yet
// recorded against it is in the request path: unload first gives the disk
// its own function back, then waits for that call before it frees the
// session, so the record is taken against a live one.
TEST_F(LifecycleMtTest, UnloadWaitsForACallInTheRequestPath) {
  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  ASSERT_EQ(start(&r), 0);
  ASSERT_EQ(stop(1), 0);
  ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);

  int idx = srcu_read_lock(&registry_srcu); // the write, between its lookup and its record
  std::atomic<long> unloaded{-100};
  emu::task_thread unload = emu::start_task(agent_, [&] {
    unloaded = sys_ioctl((unsigned)ctl_, Unload, (unsigned long)nullptr);
  });
  while (READ_ONCE(queue()->make_request_fn) != own_fn_)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(unloaded.load(), -100);

  struct bio *b = bio_kmalloc(GFP_KERNEL, 0);
  b->bi_disk = emu::disk_gendisk(disk_);
  b->bi_opf = REQ_OP_WRITE;
  b->bi_iter.bi_sector = LC_PART_START + 8;
  b->bi_iter.bi_size = LC_BLK;
  record_change(cts, b, 0);
  bio_put(b);
  srcu_read_unlock(&registry_srcu, idx);

  unload.join();
  EXPECT_EQ(unloaded.load(), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Start and stop commands change the session count under workLock while
// other commands read it for their replies.
TEST_F(LifecycleMtTest, SessionCountRepliesRaceStartsAndStops) {
  std::atomic<bool> halt{false};
  emu::task_thread reader = emu::start_task(agent_, [&] {
    while (!halt.load()) {
      snap_shot_request r = id_request(200);
      sys_ioctl((unsigned)ctl_, StopZV, (unsigned long)&r);
      EXPECT_GE(r.active_sessions, 0);
      EXPECT_LE(r.active_sessions, 2);
      int n = -1;
      sys_ioctl((unsigned)ctl_, GetZVListCount, (unsigned long)&n);
    }
  });
  for (int round = 0; round < 20; round++) {
    snap_shot_request a = start_request(dev(1), USER_SPACE_FILE, "/backup/a");
    snap_shot_request b = start_request(dev(1), USER_SPACE_FILE, "/backup/b");
    std::thread ta([&] { EXPECT_EQ(start(&a), 0); });
    std::thread tb([&] { EXPECT_EQ(start(&b), 0); });
    ta.join();
    tb.join();
    EXPECT_EQ(std::max(a.active_sessions, b.active_sessions), 2);
    std::thread sa([&] { EXPECT_EQ(stop(a.id), 0); });
    std::thread sb([&] { EXPECT_EQ(stop(b.id), 0); });
    sa.join();
    sb.join();
  }
  halt = true;
  reader.join();
  EXPECT_EQ(READ_ONCE(session_count), 0);
  EXPECT_EQ(session_count_of_agent(), 0);
}

} // namespace
