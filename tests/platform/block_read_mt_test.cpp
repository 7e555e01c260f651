// Proves reads of a block device node: a long read keeps a window of bios
// in flight at once (all of them sent before any completes), and whatever
// the window, the bytes read are the medium's, across unaligned starts and
// ends, the device's end, and a failed bio inside a window (the read stops
// there with the bytes before it, or the error when nothing came before),
// with completions from several interrupt threads after random delays.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"

#include <fcntl.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/irq.h>
#include <emu/syscalls.h>
#include <emu/task.h>
#include <linux/blkdev.h>
#include <linux/errno.h>

namespace {

constexpr sector_t kSectors = 32768;  // 16 MiB
constexpr loff_t kBytes = (loff_t)kSectors << 9;

unsigned char pattern(loff_t at) { return (unsigned char)(at * 131 + at / 4096 + 7); }

class NodeReadTest : public PlatformTest {
 protected:
  void SetUp() override {
    emu::set_irq_threads(4);
    PlatformTest::SetUp();
    emu::disk_config c;
    c.name = "sdr";
    c.minors = 1;
    c.sectors = kSectors;
    c.irq_completion = true;
    c.delay_min_us = 0;
    c.delay_max_us = 300;
    c.seed = 23;
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
    std::vector<unsigned char> all((size_t)kBytes);
    for (loff_t i = 0; i < kBytes; i++) all[(size_t)i] = pattern(i);
    emu::disk_write_raw(disk_, 0, all.data(), all.size());
    fd_ = sys_open("/dev/sdr", O_RDONLY, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) sys_close((unsigned)fd_);
    if (disk_) emu::destroy_disk(disk_);
    PlatformTest::TearDown();
  }
  // The first byte of [at, at + len) that is not the medium's, or -1.
  static long first_wrong(const std::vector<unsigned char> &buf, loff_t at, size_t len) {
    for (size_t i = 0; i < len; i++)
      if (buf[i] != pattern(at + (loff_t)i)) return (long)i;
    return -1;
  }
  emu::test_disk *disk_ = nullptr;
  long fd_ = -1;
};

struct read_case {
  const char *name;
  loff_t pos;
  size_t len;
  loff_t fault_at = -1;   // a byte whose sector fails to read, or none
  long expect = -2;       // bytes or -errno; -2: len clipped to the device
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

class NodeReadCaseTest : public NodeReadTest, public ::testing::WithParamInterface<read_case> {};

TEST_P(NodeReadCaseTest, BytesAreTheMediumsUpToTheFirstFailure) {
  const read_case &c = GetParam();
  if (c.fault_at >= 0) {
    emu::disk_fault f;
    f.start = (sector_t)(c.fault_at >> 9);
    f.sectors = 1;
    f.ops = emu::kReadOps;
    emu::disk_add_fault(disk_, f);
  }
  long expect = c.expect;
  if (expect == -2) expect = (long)std::min<loff_t>((loff_t)c.len, std::max<loff_t>(0, kBytes - c.pos));
  std::vector<unsigned char> buf(c.len + 1, 0);
  long got = sys_pread((unsigned)fd_, (char *)buf.data(), c.len, c.pos);
  EXPECT_EQ(got, expect);
  if (got > 0) {
    EXPECT_EQ(first_wrong(buf, c.pos, (size_t)got), -1);
  }
  emu::disk_drain(disk_);
  EXPECT_EQ(emu::disk_get_stats(disk_).in_flight, 0u);
}

constexpr loff_t K = 1024, M = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Reads, NodeReadCaseTest,
    ::testing::Values(read_case{"one_block", 4096, 4096}, read_case{"one_mib_aligned", M, (size_t)M},
                      read_case{"unaligned_start_and_end", 777, (size_t)(3 * M + 1234)},
                      read_case{"more_than_two_windows", 5, (size_t)(2 * M + 300 * K)},
                      read_case{"to_the_device_end", kBytes - 100 * K - 3, (size_t)(M)},
                      read_case{"fault_in_the_first_bio", M, (size_t)M, M + 5, -EIO},
                      // The tenth 64 KiB bio fails: the nine before it count.
                      read_case{"fault_inside_the_window", M, (size_t)M, M + 9 * 64 * K + 100, (long)(9 * 64 * K)},
                      // Bios of the second window fail: the whole first window counts.
                      read_case{"fault_in_the_second_window", 0, (size_t)(2 * M), M + 70 * K, (long)(M + 64 * K)},
                      read_case{"unaligned_fault_after_a_window", 300, (size_t)(3 * M), 2 * M + 1, (long)(2 * M - 300)}),
    [](const ::testing::TestParamInfo<read_case> &i) { return std::string(i.param.name); });

// With completions held back (a delay far beyond the test), a 1 MiB read
// has sent all of its sixteen 64 KiB bios at once; a faster clock then
// completes them and the read returns the medium's bytes.
TEST_F(NodeReadTest, ALongReadSendsItsWindowBeforeAnyCompletes) {
  emu::disk_set_completion(disk_, true, 600000000, 600000000);  // 10 minutes
  emu::disk_reset_stats(disk_);
  std::vector<unsigned char> buf((size_t)M);
  long got = 0;
  emu::task_thread reader = emu::start_task(emu::create_process("reader"), [&] {
    long fd = sys_open("/dev/sdr", O_RDONLY, 0);
    got = sys_pread((unsigned)fd, (char *)buf.data(), buf.size(), 2 * M);
    sys_close((unsigned)fd);
  });
  zlvtest::await([&] { return emu::disk_get_stats(disk_).bios >= 16; }, "sixteen bios in flight");
  emu::disk_stats s = emu::disk_get_stats(disk_);
  EXPECT_EQ(s.bios, 16u);
  EXPECT_EQ(s.in_flight, 16u);
  emu::set_time_scale(1000000);
  reader.join();
  EXPECT_EQ(got, (long)M);
  EXPECT_EQ(first_wrong(buf, 2 * M, buf.size()), -1);
}

// Readers of their own descriptors at once, with the completions spread
// over the interrupt threads: each gets exactly its range.
TEST_F(NodeReadTest, ConcurrentReadersEachGetTheirBytes) {
  std::vector<emu::task_thread> ts;
  std::vector<long> wrong(8, -2);
  task_struct *p = emu::create_process("readers");
  for (int r = 0; r < 8; r++)
    ts.push_back(emu::start_task(p, [&, r] {
      long fd = sys_open("/dev/sdr", O_RDONLY, 0);
      loff_t at = (loff_t)r * (M + 4096 + 17);
      size_t len = (size_t)(M + 333 * r);
      std::vector<unsigned char> buf(len);
      long got = sys_pread((unsigned)fd, (char *)buf.data(), len, at);
      wrong[r] = got == (long)len ? first_wrong(buf, at, len) : -3;
      sys_close((unsigned)fd);
    }));
  for (auto &t : ts) t.join();
  for (int r = 0; r < 8; r++) EXPECT_EQ(wrong[r], -1) << "reader " << r;
}

}  // namespace
