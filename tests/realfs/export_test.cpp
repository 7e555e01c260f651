// Proves that an emulated device exported through FUSE is a host file whose
// reads and writes are bios of the device submitted by the export's
// platform tasks, whose fsync is a cache flush, whose device failures come
// back as EIO, and whose read-only form refuses writers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <emu/disk.h>
#include <linux/bio.h>
#include <linux/sched.h>

#include "tests/realfs/realfs_support.h"
#include "tests/support/watchdog.h"
#include "host/file_workload.h"
#include "host/fuse_export.h"
#include "host/subprocess.h"

namespace {

constexpr sector_t kSectors = 65536;  // 32 MiB

class ExportTest : public RealFsTest {
 protected:
  void SetUp() override {
    RealFsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    emu::disk_config c;
    c.sectors = kSectors;
    c.write_cache = true;
    c.irq_completion = true;
    c.delay_max_us = 200;
    c.partitions = {{2048, kSectors - 2048}};
    disk_ = emu::create_disk(c);
    ASSERT_NE(disk_, nullptr);
    dir_ = WorkDir() + "/export";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDownHost() override {
    file_.reset();
    if (export_) export_->stop();
    export_.reset();
    if (disk_) emu::destroy_disk(disk_);
  }
  void Export(bool read_only, int partno = 1) {
    zlvhost::export_config c;
    c.device = emu::disk_path(disk_, partno);
    c.mount_dir = dir_;
    c.read_only = read_only;
    c.comm = "fuse-test";
    std::string error;
    export_ = zlvhost::block_export::start(c, &error);
    ASSERT_NE(export_, nullptr) << error;
  }
  static std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (char)(seed * 131 + i * 7 + (i >> 9));
    return v;
  }
  // An aligned buffer for O_DIRECT.
  struct aligned {
    explicit aligned(size_t n) : p((char *)aligned_alloc(4096, n)), n(n) {}
    ~aligned() { free(p); }
    char *p;
    size_t n;
  };

  emu::test_disk *disk_ = nullptr;
  std::string dir_;
  std::unique_ptr<zlvhost::block_export> export_;
  // The test's host file is held by a child process: this one serves it.
  std::unique_ptr<zlvhost::child_file> file_;
};

TEST_F(ExportTest, TheFileIsTheDeviceAndItsIOIsBiosFromTheExportsTasks) {
  Export(false);

  std::mutex lock;
  std::set<std::string> submitters;
  emu::disk_set_observer(disk_, [&](struct bio *) {
    std::lock_guard<std::mutex> guard(lock);
    submitters.insert(current->comm);
  });
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDWR | O_DIRECT);
  ASSERT_NE(file_, nullptr) << strerror(errno);
  EXPECT_EQ((unsigned long long)file_->size(), (kSectors - 2048) * 512ull);

  // Host write of 1 MiB at 8 MiB of the partition: the medium holds it at
  // the partition's start plus 8 MiB.
  aligned buf(1 << 20);
  std::vector<char> want = Pattern(buf.n, 1);
  memcpy(buf.p, want.data(), buf.n);
  ASSERT_EQ(file_->pwrite(buf.p, buf.n, 8 << 20), (ssize_t)buf.n);
  std::vector<char> raw(buf.n);
  emu::disk_read_raw(disk_, 2048 + (8 << 20) / 512, raw.data(), raw.size());
  EXPECT_TRUE(raw == want);

  // And the other way: what the medium holds is what the host reads.
  std::vector<char> other = Pattern(buf.n, 2);
  emu::disk_write_raw(disk_, 2048 + (20 << 20) / 512, other.data(), other.size());
  ASSERT_EQ(file_->pread(buf.p, buf.n, 20 << 20), (ssize_t)buf.n);
  EXPECT_EQ(memcmp(buf.p, other.data(), buf.n), 0);

  unsigned long long flushes = emu::disk_get_stats(disk_).flushes;
  ASSERT_EQ(file_->fsync(), 0);
  EXPECT_GT(emu::disk_get_stats(disk_).flushes, flushes) << "fsync is a flush bio";
  emu::disk_set_observer(disk_, nullptr);
  EXPECT_EQ(submitters, (std::set<std::string>{"fuse-test"}));
}

TEST_F(ExportTest, UnalignedHostWritesKeepTheBytesAroundThem) {
  Export(false);
  std::vector<char> before = Pattern(8192, 3);
  emu::disk_write_raw(disk_, 2048, before.data(), before.size());
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDWR);
  ASSERT_NE(file_, nullptr);
  const char text[] = "a few bytes across a sector boundary";
  ASSERT_EQ(file_->pwrite(text, sizeof text, 500), (ssize_t)sizeof text);
  std::vector<char> want = before;
  memcpy(&want[500], text, sizeof text);
  std::vector<char> raw(8192);
  emu::disk_read_raw(disk_, 2048, raw.data(), raw.size());
  EXPECT_TRUE(raw == want);
}

struct FaultCase {
  const char *name;
  unsigned op;
};

class ExportFault : public ExportTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ExportFault, DeviceFailuresComeBackAsEIO) {
  Export(false);
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDWR | O_DIRECT);
  ASSERT_NE(file_, nullptr);
  aligned buf(65536);
  memset(buf.p, 0x5a, buf.n);
  emu::disk_fault f;
  f.start = 2048 + (4 << 20) / 512;
  f.sectors = 128;
  f.ops = emu::op_bit(GetParam().op);
  int id = emu::disk_add_fault(disk_, f);
  auto io = [&](off_t off) {
    return GetParam().op == REQ_OP_READ ? file_->pread(buf.p, buf.n, off) : file_->pwrite(buf.p, buf.n, off);
  };
  errno = 0;
  EXPECT_EQ(io(4 << 20), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(io(12 << 20), (ssize_t)buf.n) << "outside the failing range all is well";
  EXPECT_GE(export_->stats().errors, 1u);
  emu::disk_remove_fault(disk_, id);
  EXPECT_EQ(io(4 << 20), (ssize_t)buf.n) << "and the range works once the fault is gone";
}

INSTANTIATE_TEST_SUITE_P(Ops, ExportFault,
                         ::testing::Values(FaultCase{"read", REQ_OP_READ}, FaultCase{"write", REQ_OP_WRITE}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExportTest, AFailedFlushFailsFsync) {
  Export(false);
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDWR);
  ASSERT_NE(file_, nullptr);
  emu::disk_fault f;
  f.ops = emu::op_bit(REQ_OP_WRITE);  // a flush bio is an empty write with PREFLUSH
  emu::disk_add_fault(disk_, f);
  errno = 0;
  EXPECT_EQ(file_->fsync(), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(ExportTest, AReadOnlyExportRefusesWritersAndServesReaders) {
  Export(true);
  errno = 0;
  EXPECT_EQ(zlvhost::child_file::open(export_->file_path(), O_RDWR), nullptr);
  EXPECT_EQ(errno, EROFS);
  std::vector<char> want = Pattern(4096, 4);
  emu::disk_write_raw(disk_, 2048 + 8, want.data(), want.size());
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDONLY);
  ASSERT_NE(file_, nullptr);
  std::vector<char> got(4096);
  ASSERT_EQ(file_->pread(got.data(), got.size(), 4096), 4096);
  EXPECT_TRUE(got == want);
  EXPECT_EQ(emu::disk_get_stats(disk_).writes, 0u);
}

TEST_F(ExportTest, StopEndsTheExportWhileTheFileIsStillOpen) {
  Export(false);
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDONLY);
  ASSERT_NE(file_, nullptr);
  // The host still holds the file: the unmount is lazy and the connection
  // is ended, so later I/O fails instead of waiting.
  export_->stop(4);
  char c;
  EXPECT_EQ(file_->pread(&c, 1, 0), -1);
  EXPECT_EQ(MountsUnder(dir_), "");
}

// Once its connection has ended, an export never writes to fusectl again:
// the number is free for the next FUSE mount of anyone on the machine.
TEST_F(ExportTest, AnEndedConnectionIsNeverAbortedAgain) {
  Export(false);
  file_ = zlvhost::child_file::open(export_->file_path(), O_RDONLY);
  ASSERT_NE(file_, nullptr);
  EXPECT_TRUE(export_->abort_connection());
  char c;
  EXPECT_EQ(file_->pread(&c, 1, 0), -1);
  EXPECT_FALSE(export_->abort_connection()) << "a second abort by the same number";
  file_.reset();
}

// A host program whose read waits on the device cannot be killed (the
// request is with the export): past its limit and the wait after SIGKILL,
// on_stuck aborts the connection, and the program ends with its read
// failed instead of hanging the run.
TEST_F(ExportTest, AProgramStuckOnTheDeviceEndsWhenItsStuckHandlerAborts) {
  Export(false);
  // Shared with the export's tasks, which may still be in the observer
  // when the test ends.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = true, reached = false;
  };
  auto g = std::make_shared<gate>();
  emu::disk_set_observer(disk_, [g](struct bio *) {
    std::unique_lock<std::mutex> lk(g->mu);
    g->reached = true;
    g->cv.wait(lk, [&] { return !g->hold; });
  });
  std::atomic<int> stuck{0};
  zlvhost::process_options o;
  o.timeout_s = zlvtest::scaled_seconds(1);  // the read is reached long before
  o.kill_wait_s = 0.5;
  o.on_stuck = [&] {
    stuck++;
    export_->abort_connection();
  };
  zlvhost::process_result r;
  {
    zlvtest::waiting_for w("the stuck reader to end");
    r = zlvhost::run_process({"dd", "if=" + export_->file_path(), "of=/dev/null", "bs=4096", "count=1",
                              "iflag=direct", "status=none"},
                             o);
  }
  {
    std::lock_guard<std::mutex> lk(g->mu);
    EXPECT_TRUE(g->reached) << "the read never reached the device";
    g->hold = false;
  }
  g->cv.notify_all();
  emu::disk_set_observer(disk_, nullptr);
  EXPECT_TRUE(r.timed_out) << r.describe();
  EXPECT_EQ(stuck.load(), 1);
  EXPECT_FALSE(r.left_running) << r.describe();
  EXPECT_EQ(r.signal, SIGKILL) << r.describe();
}

}  // namespace
