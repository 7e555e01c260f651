// Proves that a session's user count stays exact when users are taken by
// request paths and dropped from completion callbacks at once, and that
// racing invalidations leave one whole first text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <emu/irq.h>
#include <emu/task.h>

#include "tests/zlvdriver/tracking_support.h"

using namespace zlvtest;

namespace {

class SessionMtTest : public TrackingTest {
protected:
  void SetUp() override {
    emu::set_irq_threads(4);  // users dropped from several interrupts at once
    TrackingTest::SetUp();
    d8 = disk(8, 0);
    writers = emu::create_process("writer");
  }
  gendisk *d8 = nullptr;
  task_struct *writers = nullptr;
};

class UsersMtTest : public SessionMtTest, public ::testing::WithParamInterface<int> {};

// Request-path tasks collect nodes for bios while an interrupt handler drops
// users of block copies that were counted beforehand.
TEST_P(UsersMtTest, CountStaysExact) {
  const int tasks = GetParam();
  constexpr int kRounds = 500;
  cow_session *cs = new_session(MKDEV(8, 1), d8, 2048, 4096);
  register_session(cs);
  for (int i = 0; i < kRounds; i++)
    inc_users(cs); // copies in flight

  std::vector<emu::task_thread> ts;
  for (int t = 0; t < tasks; t++) {
    ts.push_back(emu::start_task(writers, [&] {
      bio *b = new_bio(d8, 2048, 4096);
      for (int i = 0; i < kRounds; i++) {
        LIST_HEAD(nodes);
        down(&session_list_lock);
        u64 n = get_cow_sessions(b, &nodes);
        up(&session_list_lock);
        EXPECT_EQ(n, 1u);
        put_cow_sessions(&nodes);
      }
      bio_put(b);
    }));
  }
  for (int i = 0; i < kRounds; i++)
    emu::irq_after(i % 50, [cs] { dec_users(cs); });
  zlvtest::join_all(ts, "the writers to finish");
  emu::irq_drain();

  EXPECT_EQ(get_users(cs), 0u);
  drop_session(cs);
}

INSTANTIATE_TEST_SUITE_P(Tasks, UsersMtTest, ::testing::Values(1, 4, 8),
                         [](const auto &info) { return std::to_string(info.param) + "Tasks"; });

TEST_F(SessionMtTest, RacingInvalidationsKeepOneWholeText) {
  const std::string a = "COPY BLOCK ENDIO COWED SET BIT", b = "NO THREADS";
  for (int round = 0; round < 200; round++) {
    cow_session *cs = new_session(MKDEV(8, 1), d8, 2048, 4096);
    std::atomic<int> ready{0};
    auto racer = [&](const std::string *text) {
      return emu::start_task(writers, [&, text] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        invalidate_session(cs, text->c_str());
      });
    };
    emu::task_thread t1 = racer(&a), t2 = racer(&b);
    zlvtest::join(t1, "the racing invalidations to end");
    zlvtest::join(t2, "the racing invalidations to end");
    ASSERT_EQ(is_error(cs), 1);
    std::string text = cs->errorMsg;
    ASSERT_TRUE(text == a || text == b) << text;
    put_cow_session(cs);
  }
}

} // namespace
