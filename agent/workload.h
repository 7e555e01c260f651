// The application side of a run: writer tasks of an application process
// that write random data through a mount, the point-in-time images taken
// at each frozen point of that mount, and what was written when.
//
// Each writer owns one stripe of the partition, so the final contents are
// known exactly (the file system's read-modify-write of partial blocks is
// not atomic between writers, as with O_DIRECT on a real one). Writes are
// block-aligned, sector-aligned or unaligned, 512 bytes to 64 KiB, half of
// them in a hot zone at the head of the stripe so that blocks get rewritten.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <emu/task.h>
#include <linux/types.h>

struct super_block;
struct bio;

namespace emu {
struct test_disk;
}

namespace zlvagent {

// Seeded, fast, reproducible bytes.
struct rng {
  uint64_t s;
  explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {
    if (!s)
      s = 1;
  }
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  void fill(void *buf, size_t len);
};

struct workload_config {
  emu::test_disk *disk = nullptr;
  int partno = 1;
  std::string file;                   // path under the mount point
  unsigned writers = 4;
  uint64_t seed = 1;
  unsigned block_size = 4096;         // of the file system
  unsigned pause_us = 0;              // between two writes of one writer
  bool aligned_only = false;          // whole blocks only: no read-modify-write
  const char *comm = "dbwriter";
};

// One completed write, in bytes of the partition. phase k: applied after
// the k-th point-in-time image and before the (k+1)-th.
struct write_entry {
  uint64_t pos;
  uint32_t len;
  int phase;
};

// A point-in-time image of the partition and when it was taken.
struct pit_image {
  std::vector<char> data;
  int64_t frozen_ns = 0;    // emulated clock at the frozen point
  int64_t captured_ns = 0;  // after the capture
};

class workload {
public:
  explicit workload(const workload_config &config);
  ~workload();
  workload(const workload &) = delete;
  workload &operator=(const workload &) = delete;

  // Fills the partition with seeded random data (raw, before the writers).
  void prefill();
  // The mount the writers write through (after prefill).
  void attach(struct super_block *sb) { sb_ = sb; }
  // Installs the frozen-point capture and starts the writers.
  void start();
  // Stops and joins the writers, ends their process, removes the capture.
  void stop();

  uint64_t partition_bytes() const { return bytes_; }
  uint64_t writes_completed() const { return completed_.load(); }
  uint64_t bytes_written() const { return bytes_written_.load(); }
  // Writes that failed (with the first error), 0 for none.
  uint64_t write_errors() const { return errors_.load(); }
  int first_error() const { return first_error_.load(); }

  // Images taken so far (1-based: image(1) is the first frozen point).
  int images() const;
  std::shared_ptr<const pit_image> image(int k) const;
  // Drops an image no longer needed.
  void release_image(int k);
  // Called at each frozen point after the image is taken (in the freezing
  // task, with the file system frozen).
  void set_on_frozen(std::function<void(int image)> fn);

  // Completed writes of phases [from, to).
  std::vector<write_entry> writes_in(int from, int to) const;
  // The live partition equals what the writers wrote: true, or false with
  // the first differing byte offset. Only after stop().
  bool live_matches(uint64_t *first_diff) const;

private:
  struct writer_state {
    std::mutex lock;
    std::vector<write_entry> log;
  };
  void writer_loop(unsigned index);
  void capture();
  int classify(int before, int after, uint64_t pos, const char *buf, size_t len) const;

  workload_config cfg_;
  struct super_block *sb_ = nullptr;
  uint64_t bytes_ = 0;
  sector_t start_sector_ = 0;
  uint64_t stripe_ = 0;
  std::vector<char> mirror_;  // what the writers wrote, stripe by stripe
  std::vector<std::unique_ptr<writer_state>> states_;
  std::vector<emu::task_thread> threads_;
  task_struct *process_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{0};
  std::atomic<uint64_t> completed_{0}, bytes_written_{0}, errors_{0};
  std::atomic<int> first_error_{0};
  mutable std::mutex images_lock_;
  std::vector<std::shared_ptr<pit_image>> images_;
  std::function<void(int)> on_frozen_;  // guarded by images_lock_
};

// Counts the distinct blocks of a partition that the disk receives writes
// for while armed (the blocks a snapshot must copy before they change).
class write_watch {
public:
  explicit write_watch(emu::test_disk *disk);
  ~write_watch();
  // Starts counting blocks of [start, start + sectors) (whole-disk sectors).
  int arm(sector_t start, sector_t sectors, unsigned block_size);
  // Stops counting for that slot and returns the blocks seen.
  uint64_t disarm(int slot);

private:
  struct range {
    bool armed = false;
    sector_t start = 0, sectors = 0;
    unsigned block_sectors = 8;
    std::vector<bool> seen;
    uint64_t count = 0;
  };
  void observe(::bio *bio);
  emu::test_disk *disk_;
  std::mutex lock_;
  std::vector<range> ranges_;
};

} // namespace zlvagent
