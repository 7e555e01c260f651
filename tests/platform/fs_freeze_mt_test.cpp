// Proves that freezing a mounted device holds new application writes at the
// write gate and waits for those in flight: the image captured at the
// frozen point holds every write that had completed and none that had not
// started, stays unchanged until the thaw, and the writers go on after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <emu/disk.h>
#include <emu/mount.h>
#include <emu/task.h>
#include <linux/blkdev.h>

#include "tests/support/fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr sector_t kStart = 2048;
constexpr unsigned kBlock = 4096;
constexpr int kPerWriter = 64;  // blocks each writer owns

class FreezeMtTest : public PlatformTest, public ::testing::WithParamInterface<int> {};

// Writer w writes its blocks w*kPerWriter + i in order, each filled with
// the byte i + 1; done[w] is the number it has completed.
TEST_P(FreezeMtTest, FreezeHoldsNewWritesAndWaitsForThoseInFlight) {
  const int writers = GetParam();
  emu::disk_config c;
  c.sectors = kStart + (sector_t)writers * kPerWriter * (kBlock / 512) + 2048;
  c.partitions = {{kStart, c.sectors - kStart}};
  c.irq_completion = true;  // writes stay in flight for a while
  c.delay_min_us = 2000;
  c.delay_max_us = 6000;
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  struct super_block *sb = emu::mount(emu::disk_dev(d, 1), kBlock);
  ASSERT_FALSE(IS_ERR(sb));

  std::vector<std::atomic<int>> done(writers);
  std::atomic<bool> stop{false};
  std::vector<emu::task_thread> tasks;
  for (int w = 0; w < writers; w++) {
    task_struct *proc = emu::create_process("app");
    tasks.push_back(emu::start_task(proc, [&, w] {
      std::vector<unsigned char> buf(kBlock);
      for (int i = 0; i < kPerWriter && !stop; i++) {
        memset(buf.data(), i + 1, kBlock);
        if (emu::fs_write(sb, (loff_t)(w * kPerWriter + i) * kBlock, buf.data(), kBlock) != (ssize_t)kBlock) return;
        done[w] = i + 1;
      }
    }));
  }
  for (int w = 0; w < writers; w++)
    while (done[w] < 3) std::this_thread::sleep_for(1ms);

  auto block_byte = [&](int w, int i) {
    unsigned char b = 0;
    emu::disk_read_raw(d, kStart + (sector_t)(w * kPerWriter + i) * (kBlock / 512), &b, 1);
    return b;
  };
  std::vector<int> done_at_freeze(writers);
  std::vector<std::vector<unsigned char>> image(writers);
  emu::set_freeze_hook(sb, [&](struct super_block *frozen) {
    EXPECT_EQ(emu::fs_writers(frozen), 0) << "no writer inside the gate";
    for (int w = 0; w < writers; w++) {
      done_at_freeze[w] = done[w];
      for (int i = 0; i < kPerWriter; i++) image[w].push_back(block_byte(w, i));
    }
  });
  struct block_device *bdev = sb->s_bdev;
  ASSERT_EQ(freeze_bdev(bdev), sb);
  for (int w = 0; w < writers; w++) {
    int n = done_at_freeze[w];
    for (int i = 0; i < n; i++) EXPECT_EQ(image[w][i], i + 1) << "completed write " << i << " missing";
    // Write n may have finished without its count being raised yet; the
    // one after it cannot have started.
    if (n + 1 < kPerWriter) {
      EXPECT_EQ(image[w][n + 1], 0) << "a write passed the gate of a freezing file system";
    }
  }
  std::this_thread::sleep_for(30ms);
  for (int w = 0; w < writers; w++)
    for (int i = 0; i < kPerWriter; i++) EXPECT_EQ(block_byte(w, i), image[w][i]) << "written while frozen";
  ASSERT_EQ(thaw_bdev(bdev, sb), 0);
  for (int w = 0; w < writers; w++) {
    int target = done_at_freeze[w] + 2 < kPerWriter ? done_at_freeze[w] + 2 : kPerWriter;
    while (done[w] < target) std::this_thread::sleep_for(1ms);
  }
  stop = true;
  zlvtest::join_all(tasks, "the writers and freezers to finish");
  EXPECT_EQ(emu::umount(sb), 0);
  emu::destroy_disk(d);
}

INSTANTIATE_TEST_SUITE_P(Writers, FreezeMtTest, ::testing::Values(1, 4),
                         [](const auto &info) { return std::to_string(info.param) + "Writers"; });

}  // namespace
