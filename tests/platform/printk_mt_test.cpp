// Proves that printk from many threads at once loses no line, keeps each
// thread's lines in order, and never splices one thread's continuation
// into another thread's open line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <emu/log.h>
#include <emu/mem.h>
#include <linux/printk.h>

#include "tests/support/fixture.h"

namespace {

// Starts 2 or 8 threads that call printk with their thread number and a counter, joins them, and
// parses the log back with sscanf to check count, order and ownership. The fixture empties the log
// first, so the lines read back belong to the test, and afterwards checks for leaked allocations
// and untaken warnings.
class PrintkMtTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    emu::mem_reset();
    emu::log_clear();
  }
  void TearDown() override {
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }
  zlvtest::watchdog test_limit_{"the test to end", zlvtest::kTestLimitSeconds};
};

TEST_P(PrintkMtTest, EveryLineArrivesInItsThreadsOrder) {
  const int n = GetParam();
  // With 8 threads this makes 8 * 500 = 4000 lines; the log ring must hold them all, or the size
  // check below fails.
  const int per_thread = 500;
  std::atomic<bool> done{false};
  // Reads the log while the workers write, to exercise readers against writers. It stops after the
  // workers are joined.
  std::thread reader([&] {
    while (!done.load()) {
      (void)emu::log_count("T0 line 0");
      (void)emu::log_lines();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++)
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; i++)
        printk(KERN_INFO "T%d line %d\n", t, i);
    });
  for (auto &w : workers)
    w.join();
  done = true;
  reader.join();

  std::vector<emu::log_line> lines = emu::log_lines();
  ASSERT_EQ(lines.size(), (size_t)(n * per_thread));
  std::map<int, int> next;
  for (const auto &l : lines) {
    int t, i;
    ASSERT_EQ(sscanf(l.text.c_str(), "T%d line %d", &t, &i), 2) << l.text;
    EXPECT_EQ(l.level, 6);
    // A missing map entry starts at 0, so each thread must count 0, 1, 2 and so on, whatever lines
    // of other threads lie between.
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
  }
}

TEST_P(PrintkMtTest, ContinuationsStayWithTheirThread) {
  const int n = GetParam();
  const int per_thread = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++)
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; i++) {
        // Without a newline the line stays open for the KERN_CONT call that follows.
        printk(KERN_INFO "[T%d]", t);
        printk(KERN_CONT "(T%d:%d)\n", t, i);
      }
    });
  for (auto &w : workers)
    w.join();
  int whole = 0;
  for (const auto &l : emu::log_lines()) {
    int a = -1, b = -2, i;
    // "[T3](T3:7)" yields all three numbers; "[T3](T5:7)" would too, and then fails the
    // comparison.
    if (sscanf(l.text.c_str(), "[T%d](T%d:%d)", &a, &b, &i) == 3) {
      EXPECT_EQ(a, b) << "spliced: " << l.text;
      whole++;
    } else {
      // Split by another thread's message: each half stands alone.
      bool head = sscanf(l.text.c_str(), "[T%d]", &a) == 1 && l.text.find('(') == std::string::npos;
      bool tail = sscanf(l.text.c_str(), "(T%d:%d)", &b, &i) == 2 && l.text.find('[') == std::string::npos;
      EXPECT_TRUE(head || tail) << l.text;
    }
  }
  // If every pair had been split, the comparison above would never have run.
  EXPECT_GT(whole, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, PrintkMtTest, ::testing::Values(2, 8),
                         [](const auto &info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
