// Proves that an exported device stays exact under concurrent host I/O:
// several host threads write, read back and fsync their own regions of the
// FUSE file at once (libfuse's threads handing requests to several serving
// tasks, completions from the interrupt thread with random delays), and the
// medium ends up holding every thread's last writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <emu/disk.h>

#include "tests/realfs/realfs_support.h"
#include "host/file_workload.h"
#include "host/fuse_export.h"

namespace {

constexpr sector_t kSectors = 32768;  // 16 MiB
constexpr size_t kRegion = 1 << 20;   // per host thread

class ExportConcurrency : public RealFsTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void TearDownHost() override {
    if (export_) export_->stop();
    export_.reset();
    if (disk_) emu::destroy_disk(disk_);
  }
  emu::test_disk *disk_ = nullptr;
  std::unique_ptr<zlvhost::block_export> export_;
};

TEST_P(ExportConcurrency, EveryThreadReadsBackItsOwnWritesAndTheMediumKeepsTheLast) {
  const unsigned threads = GetParam();
  emu::disk_config c;
  c.sectors = kSectors;
  c.minors = 1;
  c.write_cache = true;
  c.irq_completion = true;
  c.delay_max_us = 300;
  disk_ = emu::create_disk(c);
  ASSERT_NE(disk_, nullptr);
  std::string dir = WorkDir() + "/export";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  zlvhost::export_config ec;
  ec.device = emu::disk_path(disk_);
  ec.mount_dir = dir;
  ec.io_tasks = 3;
  std::string error;
  export_ = zlvhost::block_export::start(ec, &error);
  ASSERT_NE(export_, nullptr) << error;

  const int rounds = std::getenv("ZLV_LONG_TESTS") ? 200 : 25;
  std::vector<std::vector<char>> last(threads, std::vector<char>(kRegion));
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      // Each thread's file is held by a child of its own: this process
      // serves the file.
      std::unique_ptr<zlvhost::child_file> file = zlvhost::child_file::open(export_->file_path(), O_RDWR | O_DIRECT);
      if (!file) {
        failures[t]++;
        return;
      }
      std::vector<char> buf(kRegion), back(kRegion);
      unsigned seed = 1 + t;
      for (int r = 0; r < rounds; r++) {
        // A random aligned piece of this thread's region.
        size_t len = 4096 * (1 + rand_r(&seed) % 64);
        size_t off = 4096 * (rand_r(&seed) % ((kRegion - len) / 4096 + 1));
        for (size_t i = 0; i < len; i++) buf[i] = (char)rand_r(&seed);
        off_t at = (off_t)(t * kRegion + off);
        if (file->pwrite(buf.data(), len, at) != (ssize_t)len || file->pread(back.data(), len, at) != (ssize_t)len ||
            memcmp(buf.data(), back.data(), len) != 0)
          failures[t]++;
        memcpy(&last[t][off], buf.data(), len);
        if (r % 8 == 0 && file->fsync() != 0) failures[t]++;
      }
    });
  }
  for (auto &p : pool) p.join();
  for (unsigned t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  emu::disk_drain(disk_);
  std::vector<char> raw(kRegion);
  for (unsigned t = 0; t < threads; t++) {
    emu::disk_read_raw(disk_, t * kRegion / 512, raw.data(), raw.size());
    EXPECT_TRUE(raw == last[t]) << "region of thread " << t;
  }
  zlvhost::export_stats st = export_->stats();
  EXPECT_EQ(st.errors, 0u);
  EXPECT_GE(st.writes, (unsigned long long)threads * rounds);
}

INSTANTIATE_TEST_SUITE_P(Threads, ExportConcurrency, ::testing::Values(2u, 8u),
                         [](const auto &info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
