// Proves that interrupt work a task runs on its way to sleep is held to
// interrupt context's rules: a handler that sleeps there is the same BUG
// as on an interrupt thread, reported against the task it interrupted.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <atomic>
#include <thread>

#include <emu/irq.h>
#include <linux/completion.h>
#include <linux/delay.h>

namespace {

class IrqOnBlockDeathTest : public PlatformTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlatformTest::SetUp();
  }
};

TEST_F(IrqOnBlockDeathTest, SleepingInAHandlerThatATaskRunsIsABug) {
  EXPECT_DEATH(
      {
        // The one interrupt thread is kept busy: the waiting task runs the
        // sleeping handler itself.
        static std::atomic<bool> inside{false};
        emu::irq_after(0, [] {
          inside = true;
          for (;;)
            std::this_thread::yield();
        });
        while (!inside.load())
          std::this_thread::yield();
        static struct completion done;
        init_completion(&done);
        emu::irq_after(0, [] {
          msleep(1);
          complete(&done);
        });
        wait_for_completion(&done);
      },
      "BUG: sleeping function called from invalid context.*\n.*pid: 1, name: init");
}

}  // namespace
