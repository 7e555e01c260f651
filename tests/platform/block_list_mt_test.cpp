// The block-device watch under concurrency: disks made and removed on
// several threads while others list and a watcher counts; unwatch returns
// only once no call is in progress, and none follows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <emu/disk.h>
#include <emu/task.h>

#include "tests/support/fixture.h"
#include "tests/support/watchdog.h"

namespace {

class BlockListMtTest : public PlatformTest {};

TEST_F(BlockListMtTest, EventsBalanceAndUnwatchWaitsForACallInProgress) {
  std::atomic<int> present{0}, calls{0};
  int id = emu::watch_block_devices([&](const emu::block_device_info &, bool added) {
    present += added ? 1 : -1;
    calls++;
  });
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<long> listed{0};
  std::thread lister([&] {
    while (!stop) {
      for (auto &d : emu::block_devices()) EXPECT_FALSE(d.name.empty());
      listed++;
    }
  });
  std::vector<emu::task_thread> makers;
  task_struct *proc = emu::create_process("disk-maker");
  for (int t = 0; t < kThreads; t++)
    makers.push_back(emu::start_task(proc, [t] {
      for (int r = 0; r < kRounds; r++) {
        emu::disk_config c;
        c.name = "sd" + std::string(1, (char)('e' + t));
        c.sectors = 8192;
        c.partitions = {{2048, 2048}, {4096, 2048}};
        emu::test_disk *d = emu::create_disk(c);
        ASSERT_NE(d, nullptr);
        emu::destroy_disk(d);
      }
    }));
  // Half-way through, a second watcher comes and goes while events fire.
  std::atomic<int> second_calls{0};
  int second = emu::watch_block_devices([&](const emu::block_device_info &, bool) { second_calls++; });
  while (calls < kThreads * kRounds * 3) std::this_thread::yield();
  emu::unwatch_block_devices(second);
  int frozen = second_calls;
  for (auto &m : makers) m.join();
  stop = true;
  lister.join();
  EXPECT_EQ(second_calls, frozen) << "called after unwatch returned";
  EXPECT_EQ(calls, kThreads * kRounds * 6) << "three devices added and removed per round";
  EXPECT_EQ(present, 0);
  EXPECT_GT(listed, 0);

  // A removal whose call is in progress when unwatch begins: unwatch waits
  // for it to return.
  emu::unwatch_block_devices(id);
  std::atomic<bool> entered{false}, release{false}, unwatched{false};
  id = emu::watch_block_devices([&](const emu::block_device_info &i, bool added) {
    if (i.name != "sdz" || added) return;
    entered = true;
    while (!release) std::this_thread::yield();
  });
  emu::disk_config c;
  c.name = "sdz";
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  emu::task_thread remover = emu::start_task(proc, [d] { emu::destroy_disk(d); });
  while (!entered) std::this_thread::yield();
  std::thread unwatcher([&] {
    emu::unwatch_block_devices(id);
    unwatched = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unwatched) << "unwatch returned while its watcher ran";
  release = true;
  unwatcher.join();
  remover.join();
  EXPECT_TRUE(unwatched);
  emu::exit_process(proc);
}

}  // namespace
