// Proves that references and unloading race safely: rmmod succeeds only
// when no reference is held, exit never runs under a reference, and once
// rmmod has returned no new reference can be taken.
#define KBUILD_MODNAME "emu_mtmod"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/fixture.h"

#include <emu/module.h>
#include <emu/task.h>
#include <linux/module.h>
#include <linux/sched.h>

namespace {

std::atomic<int> g_held;
std::atomic<int> g_exit_under_reference;

int mtmod_init(void) { return 0; }
void mtmod_exit(void) {
  if (g_held.load() != 0)
    g_exit_under_reference++;
}

} // namespace

module_init(mtmod_init);
module_exit(mtmod_exit);
MODULE_LICENSE("GPL");

namespace {

class ModuleMtTest : public PlatformTest, public ::testing::WithParamInterface<int> {};

TEST_P(ModuleMtTest, RmmodRacingWithReferences) {
  const int threads = GetParam();
  g_held = 0;
  g_exit_under_reference = 0;
  ASSERT_EQ(emu::insmod("emu_mtmod"), 0);
  std::atomic<bool> unloaded{false};
  std::atomic<long> gets{0}, gets_after_unload{0};
  task_struct *p = emu::create_process("users");
  std::vector<emu::task_thread> tasks;
  for (int i = 0; i < threads; i++)
    tasks.push_back(emu::start_task(p, [&] {
      for (int n = 0; n < 20000; n++) {
        bool was_unloaded = unloaded.load();
        if (!try_module_get(THIS_MODULE))
          continue;
        g_held++;
        gets++;
        if (was_unloaded)
          gets_after_unload++;
        g_held--;
        module_put(THIS_MODULE);
      }
    }));
  EXPECT_TRUE(zlvtest::await([&] { return gets.load() >= 100; }, "100 references taken by the users"));
  int ret;
  while ((ret = emu::rmmod("emu_mtmod")) == -EBUSY)
    yield();
  EXPECT_EQ(ret, 0);
  unloaded = true;
  zlvtest::join_all(tasks, "the module users to finish");
  EXPECT_EQ(gets_after_unload.load(), 0);
  EXPECT_EQ(g_exit_under_reference.load(), 0);
  // No reference was lost or left over: a reload starts from none.
  ASSERT_EQ(emu::insmod("emu_mtmod"), 0);
  EXPECT_EQ(module_refcount(THIS_MODULE), 0);
  EXPECT_EQ(emu::rmmod("emu_mtmod"), 0);
  emu::exit_process(p);
}

INSTANTIATE_TEST_SUITE_P(Threads, ModuleMtTest, ::testing::Values(2, 8),
                         [](const auto &info) { return std::to_string(info.param) + "_threads"; });

} // namespace
