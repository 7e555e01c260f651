// I/O on a block device's file held outside descriptor tables, with the
// buffer in the caller's own memory (kernel_read/kernel_write): what a
// service that opens devices for host processes does. Bios of the calling
// task, on the device's medium where the node's I/O would put them, with
// the node's limits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <emu/disk.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <linux/bio.h>
#include <linux/sched.h>

#include "tests/support/fixture.h"

namespace {

// Gives each test a fresh disk with one partition, opens its node and hands the resulting file
// pointer straight to the read, write and fsync calls. One test compares the transferred bytes
// with raw reads of the disk that bypass the file; the other runs a table of positions and open
// modes against expected return values. The fixture keeps the opened files in a list and releases
// them before it destroys the disk, so a test must not put a file obtained from Open.
constexpr sector_t kStart = 2048, kLen = 4096;  // partition 1: 2 MiB at 1 MiB
constexpr long long kBytes = kLen * 512;

class HeldFileTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    emu::disk_config c;
    c.sectors = 16384;
    c.write_cache = true;
    c.partitions = {{kStart, kLen}};
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
  }
  // Also runs when SetUp failed, hence the null check. Files go first because they refer to the
  // disk's node.
  void TearDown() override {
    for (struct file *f : files_) emu::put_file(f);
    if (disk_) emu::destroy_disk(disk_);
    PlatformTest::TearDown();
  }
  // A failed open is only recorded as a test failure and returns null, so callers assert the
  // result before using it.
  struct file *Open(const std::string &path, int flags) {
    long err = 0;
    struct file *f = emu::open_file(path.c_str(), flags, 0, &err);
    EXPECT_NE(f, nullptr) << path << ": " << err;
    if (f) files_.push_back(f);
    return f;
  }
  emu::test_disk *disk_ = nullptr;
  std::vector<struct file *> files_;
};

TEST_F(HeldFileTest, ReadsAndWritesAreBiosOfTheCallingTaskOnThePartitionsMedium) {
  struct file *f = Open("/dev/sdb1", O_RDWR);
  ASSERT_NE(f, nullptr);
  std::vector<pid_t> submitters;
  // current is read inside the observer, so it names the task that is sending the bio, not the
  // task that installed the observer.
  emu::disk_set_observer(disk_, [&submitters](struct bio *) { submitters.push_back(current->pid); });
  std::vector<char> out(10000), in(10000);
  for (size_t i = 0; i < out.size(); i++) out[i] = (char)(i * 7 + 3);
  // Unaligned at both ends: the units around are read and written back.
  std::vector<char> before(20480);
  // 20480 bytes is 40 sectors, enough to enclose the write at bytes 1001 to 11000 with untouched
  // bytes on both sides.
  emu::disk_read_raw(disk_, kStart, before.data(), before.size());
  pid_t writer = 0;
  task_struct *proc = emu::create_process("held-io");
  emu::run_in_process(proc, [&] {
    writer = current->pid;
    EXPECT_EQ(emu::kernel_write_file(f, out.data(), out.size(), 1001), (ssize_t)out.size());
    EXPECT_EQ(emu::kernel_read_file(f, in.data(), in.size(), 1001), (ssize_t)in.size());
  });
  emu::exit_process(proc);
  EXPECT_EQ(in, out);
  // Without this check the loop below would pass when no bio was seen at all.
  ASSERT_FALSE(submitters.empty());
  for (pid_t p : submitters) EXPECT_EQ(p, writer);
  std::vector<char> medium(20480);
  emu::disk_read_raw(disk_, kStart, medium.data(), medium.size());
  // The raw read began at the partition's first sector, so offsets in this buffer equal file
  // positions.
  EXPECT_EQ(memcmp(medium.data() + 1001, out.data(), out.size()), 0);
  EXPECT_EQ(memcmp(medium.data(), before.data(), 1001), 0) << "the bytes before are kept";
  EXPECT_EQ(memcmp(medium.data() + 11001, before.data() + 11001, 20480 - 11001), 0) << "and those after";

  // Taken just before the fsync, so flushes caused by earlier I/O do not count.
  emu::disk_stats s0 = emu::disk_get_stats(disk_);
  EXPECT_EQ(emu::fsync_file(f), 0);
  EXPECT_EQ(emu::disk_get_stats(disk_).flushes, s0.flushes + 1) << "fsync is a cache flush";
}

TEST_F(HeldFileTest, TheNodesLimitsAndModesHold) {
  struct file *rw = Open("/dev/sdb1", O_RDWR), *ro = Open("/dev/sdb1", O_RDONLY);
  struct file *wo = Open("/dev/sdb1", O_WRONLY);
  ASSERT_TRUE(rw && ro && wo);
  char buf[8192] = {};
  struct io_case {
    const char *what;
    struct file *f;
    bool write;
    size_t len;
    long long pos;
    // A byte count or a negative errno. With kBytes at 2097152, a 4096-byte read from kBytes -
    // 1024 has 1024 bytes left and returns that.
    long want;
  } cases[] = {
      {"read at the end", rw, false, 512, kBytes, 0},
      {"read across the end", rw, false, 4096, kBytes - 1024, 1024},
      {"write at the end", rw, true, 512, kBytes, -ENOSPC},
      {"write across the end", rw, true, 4096, kBytes - 512, 512},
      {"negative position", rw, false, 512, -512, -EINVAL},
      {"empty read", rw, false, 0, 0, 0},
      {"write on a read-only open", ro, true, 512, 0, -EBADF},
      {"read on a write-only open", wo, false, 512, 0, -EBADF},
      {"read-only open reads", ro, false, 8192, 4096, 8192},
  };
  for (auto &c : cases) {
    long got = c.write ? emu::kernel_write_file(c.f, buf, c.len, c.pos) : emu::kernel_read_file(c.f, buf, c.len, c.pos);
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(emu::kernel_read_file(nullptr, buf, 512, 0), -EINVAL);
  EXPECT_EQ(emu::fsync_file(nullptr), -EINVAL);
}

}  // namespace
