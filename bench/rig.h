// The platform objects the write and read figures run on: one host-file-
// backed disk with a partition, completing from the interrupt thread and
// mounted with 4 KiB blocks; an application process whose tasks write
// through the mount; sequential readers of block device nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <linux/types.h>

#include "host/takedown.h"

struct super_block;
struct task_struct;

namespace emu {
struct test_disk;
}

namespace bench {

constexpr unsigned BLOCK = 4096;

struct live_disk {
  emu::test_disk *disk = nullptr;
  struct super_block *sb = nullptr;
  dev_t dev = 0;          // the partition
  std::string name;       // "sdb1"
  std::string path;       // "/dev/sdb1"
  std::string file;       // the host file behind the disk
  uint64_t blocks = 0;    // 4 KiB blocks of the partition
};

// Creates the disk in host file dir/name.img and mounts its partition.
// Null on failure (printed).
live_disk *make_live_disk(const std::string &dir, const std::string &name, uint64_t part_bytes);
// Unmounts, destroys the disk and removes its host file.
void destroy_live_disk(live_disk *d);

// The application process whose tasks write, made once.
struct task_struct *app_process();

// count block numbers below nblocks: all distinct (a random permutation of
// a random subset) when distinct, else drawn with repeats. Seeded.
std::vector<uint64_t> random_blocks(uint64_t nblocks, size_t count, uint64_t seed, bool distinct);
// first, first + 1, ... first + count - 1.
std::vector<uint64_t> sequential_blocks(uint64_t first, size_t count);

// Writer tasks of the application process write the blocks (writer i takes
// every writers-th one), 4 KiB each as the file system on the partition
// writes them (inside its write gate, one bio each, waited for), all
// starting together. MiB/s from the start to the last write's return; -1
// on a failed write.
double run_writers(live_disk &d, int writers, const std::vector<uint64_t> &blocks);

// As run_writers, but each write covers blocks_per_write blocks from each
// of starts (one bio of that many pages).
double run_run_writers(live_disk &d, int writers, const std::vector<uint64_t> &starts, unsigned blocks_per_write);

// The same blocks written by host threads straight to the disk's host file
// (the platform idle meanwhile), 4 KiB pwrite each. With a backing path,
// each write first reads the block's old contents and writes them at the
// next 4 KiB of that file: what a first write under a snapshot must do at
// least. MiB/s of the new data, or -1.
double host_writers(const live_disk &d, int writers, const std::vector<uint64_t> &blocks,
                    const std::string &backing = "");

// Writer tasks that write random blocks through the mount until stopped,
// for figures taken while applications write.
class background_writers {
public:
  background_writers(live_disk &d, int writers, uint64_t seed);
  background_writers(const background_writers &) = delete;
  background_writers &operator=(const background_writers &) = delete;
  ~background_writers() { stop(); }
  // Writes done; -1 when one failed.
  long stop();

private:
  struct state;
  state *s_;
};

// Reads bytes from the start of the block device node path in io-byte
// requests, in the calling task. MiB/s, or -1 on failure.
double read_sequential(const std::string &path, uint64_t bytes, size_t io);

// A new directory for host files under TMPDIR (or /tmp), or "" on failure.
// A temporary directory for host files, removed on every way out.
std::unique_ptr<zlvhost::temp_dir> make_host_dir();

}  // namespace bench
