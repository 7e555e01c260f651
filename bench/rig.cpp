/*
 * Builds a mounted disk over a host file, drives timed writes and reads against it and turns the
 * elapsed time into MiB/s. make_live_disk yields the live_disk that the writers take and
 * destroy_live_disk ends, so writers must be finished before it goes. The timed writers line up on
 * a ready counter, start on a go flag and share a failed flag that voids the figure. The platform
 * writers run as tasks of app_process and go through the mounted file system, while host_writers
 * puts the same blocks at the same offsets of the host file with plain threads, for comparison.
 */
#include "bench/rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <unordered_set>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fs_bdev.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>

#include <emu/disk.h>
#include <emu/mount.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include "bench/harness.h"

namespace bench {

namespace {
// 2048 sectors of 512 bytes put the partition 1 MiB into the disk. The disk layout and the offsets
// in host_writers both rest on this value, so they must keep using the same one.
constexpr uint64_t PART_START = 2048;  // sectors: the usual first partition

bool fill_host_file(const std::string &path, uint64_t bytes);
}

namespace {
bool fill_host_file(const std::string &path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  std::vector<char> zeros(1 << 20, 0);
  uint64_t done = 0;
  while (done < bytes) {
    size_t n = bytes - done < zeros.size() ? (size_t)(bytes - done) : zeros.size();
    ssize_t w = pwrite(fd, zeros.data(), n, (off_t)done);
    // A short write only advances done by what was written. Zero counts as failure too, or the
    // loop could spin without progress.
    if (w <= 0) {
      close(fd);
      return false;
    }
    done += (uint64_t)w;
  }
  // Some file systems report a delayed write error only at close, so its result counts.
  return close(fd) == 0;
}
}  // namespace

live_disk *make_live_disk(const std::string &dir, const std::string &name, uint64_t part_bytes) {
  auto *d = new live_disk;
  d->file = dir + "/" + name + ".img";
  d->name = name + "1";
  d->path = "/dev/" + d->name;
  d->blocks = part_bytes / BLOCK;

  // Written out in full first: a write into a hole of a sparse host file
  // costs the host file system an allocation, which only the first run to
  // touch a block would pay.
  if (!fill_host_file(d->file, (PART_START * 512) + part_bytes)) {
    fprintf(stderr, "zlvbench: writing %s failed\n", d->file.c_str());
    delete d;
    return nullptr;
  }
  emu::disk_config cfg;
  cfg.name = name;
  // Matches the host file's length: a 256 MiB partition gives 2048 + 524288 = 526336 sectors.
  cfg.sectors = PART_START + part_bytes / 512;
  cfg.backing_file = d->file;
  cfg.irq_completion = true;
  // The device moves the data as it takes each bio; the interrupt thread
  // only completes, so writers' host I/O runs at once as on the host.
  cfg.transfer_on_submit = true;
  cfg.write_cache = true;
  cfg.partitions = {{PART_START, part_bytes / 512}};
  d->disk = emu::create_disk(cfg);
  if (!d->disk) {
    fprintf(stderr, "zlvbench: creating disk %s failed\n", name.c_str());
    delete d;
    return nullptr;
  }
  d->dev = emu::disk_dev(d->disk, 1);
  d->sb = emu::mount(d->dev, BLOCK);
  if (IS_ERR(d->sb)) {
    fprintf(stderr, "zlvbench: mounting %s failed: %ld\n", d->path.c_str(), PTR_ERR(d->sb));
    // sb holds an error code here, not a pointer; cleared so that destroy_live_disk skips the
    // unmount and still releases the disk and the file.
    d->sb = nullptr;
    destroy_live_disk(d);
    return nullptr;
  }
  return d;
}

// Undoes make_live_disk in reverse, as the mount uses the disk and the disk uses the file. Null is
// accepted, and so is a disk that never got mounted.
void destroy_live_disk(live_disk *d) {
  if (!d)
    return;
  if (d->sb)
    emu::umount(d->sb);
  if (d->disk)
    emu::destroy_disk(d->disk);
  unlink(d->file.c_str());
  delete d;
}

struct task_struct *app_process() {
  static struct task_struct *app;
  static struct task_struct *booted_init;
  // A new boot makes a new process.
  if (!app || booted_init != emu::init_task()) {
    app = emu::create_process("bench-app");
    booted_init = emu::init_task();
  }
  return app;
}

// The same arguments give the same list within one build. With repeats allowed, nblocks must be at
// least 1, since nblocks - 1 would wrap; with distinct, count is cut down to nblocks.
std::vector<uint64_t> random_blocks(uint64_t nblocks, size_t count, uint64_t seed, bool distinct) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> out;
  out.reserve(count);
  if (!distinct) {
    std::uniform_int_distribution<uint64_t> pick(0, nblocks - 1);
    for (size_t i = 0; i < count; i++)
      out.push_back(pick(rng));
    return out;
  }
  if (count > nblocks)
    count = nblocks;
  // Above half of the range, redrawing duplicates gets slow, so the whole range is shuffled and
  // cut. Of 100 blocks, 60 are taken this way; 50 are drawn below, where a draw is still new at
  // least half the time.
  if (count * 2 > nblocks) {
    std::vector<uint64_t> all(nblocks);
    for (uint64_t i = 0; i < nblocks; i++)
      all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
  }
  std::unordered_set<uint64_t> seen;
  std::uniform_int_distribution<uint64_t> pick(0, nblocks - 1);
  while (out.size() < count) {
    uint64_t b = pick(rng);
    if (seen.insert(b).second)
      out.push_back(b);
  }
  return out;
}

std::vector<uint64_t> sequential_blocks(uint64_t first, size_t count) {
  std::vector<uint64_t> out(count);
  for (size_t i = 0; i < count; i++)
    out[i] = first + i;
  return out;
}

// One write of the file system's of n pages at block: inside its write
// gate, one bio from the block layer's pool on the mounted partition,
// waited for.
bool fs_run_write(live_disk &d, struct page **pages, unsigned n, uint64_t block) {
  // The gate is held until the bio has completed, so a freeze of the file system waits for this
  // write.
  sb_start_write(d.sb);
  struct bio *bio = bio_alloc(GFP_NOIO, n);
  bio_set_dev(bio, d.sb->s_bdev);
  bio->bi_opf = REQ_OP_WRITE;
  // The sector counts from the start of the partition, as the bio goes to the mounted device:
  // block 3 is sector 24.
  bio->bi_iter.bi_sector = (sector_t)(block * (BLOCK / 512));
  for (unsigned i = 0; i < n; i++)
    bio_add_page(bio, pages[i], BLOCK, 0);
  int err = submit_bio_wait(bio);
  bio_put(bio);
  sb_end_write(d.sb);
  return err == 0;
}

double run_run_writers(live_disk &d, int writers, const std::vector<uint64_t> &starts, unsigned blocks_per_write) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::vector<emu::task_thread> tasks;
  tasks.reserve(writers);
  for (int w = 0; w < writers; w++) {
    tasks.push_back(emu::start_task(app_process(), [&, w] {
      std::vector<struct page *> pages(blocks_per_write, nullptr);
      for (auto &pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        if (!pg)
          failed = true;
        else
          memset(page_address(pg), 0x40 + w, BLOCK);
      }
      // Counted only once the pages are allocated and filled, which keeps that work out of the
      // timed part.
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
      // With 3 writers, writer 1 takes entries 1, 4, 7 and so on. A failed allocation has set
      // failed before this test, so the loop never touches a null page.
      for (size_t i = (size_t)w; i < starts.size() && !failed.load(); i += (size_t)writers) {
        // Stamps the block number into the first page, so that writes to different blocks carry
        // different data.
        memcpy(page_address(pages[0]), &starts[i], sizeof(starts[i]));
        if (!fs_run_write(d, pages.data(), blocks_per_write, starts[i]))
          failed = true;
      }
      for (auto *pg : pages)
        if (pg)
          __free_pages(pg, 0);
    }));
  }
  while (ready.load() < writers)
    std::this_thread::yield();
  double t0 = now_seconds();
  go.store(true, std::memory_order_release);
  for (auto &t : tasks)
    t.join();
  double s = seconds_since(t0);
  if (failed)
    return -1;
  // 25600 one-block writes are 100 MiB; done in 2 seconds they give 50.
  return (double)starts.size() * blocks_per_write * BLOCK / s / (1 << 20);
}

double host_writers(const live_disk &d, int writers, const std::vector<uint64_t> &blocks,
                    const std::string &backing) {
  int disk_fd = open(d.file.c_str(), O_RDWR | O_CLOEXEC);
  if (disk_fd < 0)
    return -1;
  int cow_fd = -1;
  if (!backing.empty()) {
    cow_fd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (cow_fd < 0) {
      close(disk_fd);
      return -1;
    }
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> next_slot{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++) {
    threads.emplace_back([&, w] {
      std::vector<char> data(BLOCK, (char)(0x40 + w)), old(BLOCK);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
      for (size_t i = (size_t)w; i < blocks.size() && !failed.load(); i += (size_t)writers) {
        // Block 2 lies at 1048576 + 8192 = 1056768 in the host file.
        off_t at = (off_t)(PART_START * 512 + blocks[i] * BLOCK);
        if (cow_fd >= 0) {
          // The shared counter gives each copy a slot of its own, packed in the order the writers
          // ask, whatever block is copied.
          off_t slot = (off_t)(next_slot.fetch_add(1) * BLOCK);
          // The old contents must be saved before the pwrite below replaces them.
          if (pread(disk_fd, old.data(), BLOCK, at) != (ssize_t)BLOCK ||
              pwrite(cow_fd, old.data(), BLOCK, slot) != (ssize_t)BLOCK) {
            failed = true;
            break;
          }
        }
        memcpy(data.data(), &blocks[i], sizeof(blocks[i]));
        if (pwrite(disk_fd, data.data(), BLOCK, at) != (ssize_t)BLOCK)
          failed = true;
      }
    });
  }
  while (ready.load() < writers)
    std::this_thread::yield();
  double t0 = now_seconds();
  go.store(true, std::memory_order_release);
  for (auto &t : threads)
    t.join();
  double s = seconds_since(t0);
  close(disk_fd);
  if (cow_fd >= 0) {
    close(cow_fd);
    unlink(backing.c_str());
  }
  if (failed)
    return -1;
  return (double)blocks.size() * BLOCK / s / (1 << 20);
}

double run_writers(live_disk &d, int writers, const std::vector<uint64_t> &blocks) {
  return run_run_writers(d, writers, blocks, 1);
}

// Shared by the tasks and the owner; freed in stop, after the joins.
struct background_writers::state {
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::atomic<bool> failed{false};
  std::vector<emu::task_thread> tasks;
};

// The tasks hold a reference to d and reach the state through this object, so d must outlive the
// call to stop. Each writer seeds with seed + w and so draws its own sequence.
background_writers::background_writers(live_disk &d, int writers, uint64_t seed) : s_(new state) {
  for (int w = 0; w < writers; w++) {
    s_->tasks.push_back(emu::start_task(app_process(), [this, &d, w, seed] {
      std::mt19937_64 rng(seed + (uint64_t)w);
      std::uniform_int_distribution<uint64_t> pick(0, d.blocks - 1);
      std::vector<unsigned char> buf(BLOCK, (unsigned char)(0x60 + w));
      while (!s_->stop.load()) {
        if (emu::fs_write(d.sb, (loff_t)(pick(rng) * BLOCK), buf.data(), BLOCK) != (ssize_t)BLOCK) {
          // Ends this task only; the others write on until stop, which then returns -1.
          s_->failed = true;
          return;
        }
        s_->writes++;
      }
    }));
  }
}

// The count can be had once: a later call, such as the destructor's, finds no state and returns 0.
long background_writers::stop() {
  if (!s_)
    return 0;
  s_->stop = true;
  for (auto &t : s_->tasks)
    t.join();
  long n = s_->failed ? -1 : s_->writes.load();
  delete s_;
  s_ = nullptr;
  return n;
}

double read_sequential(const std::string &path, uint64_t bytes, size_t io) {
  double result = -1;
  // Wrapped in a lambda so that each early return leaves result at -1.
  [&] {
    long fd = sys_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
      fprintf(stderr, "zlvbench: open %s: %ld\n", path.c_str(), fd);
      return;
    }
    std::vector<char> buf(io);
    double t0 = now_seconds();
    uint64_t done = 0;
    while (done < bytes) {
      size_t want = bytes - done < io ? (size_t)(bytes - done) : io;
      ssize_t n = sys_pread((unsigned)fd, buf.data(), want, (loff_t)done);
      // End of device counts as failure too, so bytes must not exceed the device's size.
      if (n <= 0) {
        fprintf(stderr, "zlvbench: read %s at %llu: %zd\n", path.c_str(), (unsigned long long)done, n);
        sys_close((unsigned)fd);
        return;
      }
      done += (uint64_t)n;
    }
    double s = seconds_since(t0);
    sys_close((unsigned)fd);
    result = (double)bytes / s / (1 << 20);
  }();
  return result;
}

std::unique_ptr<zlvhost::temp_dir> make_host_dir() { return std::make_unique<zlvhost::temp_dir>("zlvbench."); }

}  // namespace bench
