// Shared pieces of the backing-store tests: a host backing file opened by
// the calling task, staging memory, bios over pages the test owns, and
// sessions with what creation fills and the worker reads.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <emu/files.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/syscalls.h>
#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/sprintf.h>
#include <linux/wait.h>

#include "host/takedown.h"
#include "tests/support/fixture.h"
#include "zlvdriver/chunk.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/kfc.h"
#include "zlvdriver/session.h"

namespace zlvtest {

constexpr unsigned BLK = 4096;
constexpr unsigned CHUNK_LEN = 131072 / BLK; // 32 blocks: a slot is 128 KiB
constexpr loff_t SLOT = (loff_t)CHUNK_LEN * BLK;

// "zlv: ERROR: " + text, as the log keeps it.
inline std::string err(const std::string &text) { return "zlv: ERROR: " + text; }

// A %p as the kernel's printk renders it.
inline std::string kptr(const void *p) {
  char buf[32];
  emu_snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// A host file in a fresh temporary directory, opened by the calling task
// (its descriptor is in current's table) and taken with fget as the worker
// takes it. The test reads what landed through its own host descriptor.
class HostBackingFile {
public:
  HostBackingFile() {
    dir_ = tmp_.path();
    path_ = dir_ + "/snap.cow";
  }
  ~HostBackingFile() {
    close();
  }
  // Opens the file in current's process: the descriptor, or a negative errno.
  long open() {
    fd_ = sys_open(path_.c_str(), O_RDWR | O_CREAT, 0600);
    return fd_;
  }
  // The worker's own reference, as fget gives it.
  struct file *get() { return fget((unsigned)fd_); }
  void close() {
    if (fd_ >= 0)
      sys_close((unsigned)fd_);
    fd_ = -1;
  }
  // The descriptor went with its process.
  void forget() { fd_ = -1; }
  long fd() const { return fd_; }
  const std::string &path() const { return path_; }

  std::vector<unsigned char> contents(loff_t off, size_t len) const {
    std::vector<unsigned char> out(len, 0xEE);
    int hfd = ::open(path_.c_str(), O_RDONLY);
    ssize_t got = hfd >= 0 ? ::pread(hfd, out.data(), len, off) : -1;
    if (hfd >= 0)
      ::close(hfd);
    out.resize(got > 0 ? (size_t)got : 0);
    return out;
  }
  loff_t size() const {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  void put(loff_t off, const std::vector<unsigned char> &bytes) const {
    int hfd = ::open(path_.c_str(), O_WRONLY);
    ssize_t done = ::pwrite(hfd, bytes.data(), bytes.size(), off);
    (void)done;
    ::close(hfd);
  }

private:
  zlvhost::temp_dir tmp_{"zlv-backing-"};
  std::string dir_, path_;
  long fd_ = -1;
};

inline std::vector<unsigned char> bytes(size_t len, unsigned char v) {
  return std::vector<unsigned char>(len, v);
}
// Distinct bytes: value v in the first byte, counting up.
inline std::vector<unsigned char> pattern(size_t len, unsigned char v) {
  std::vector<unsigned char> out(len);
  for (size_t i = 0; i < len; i++)
    out[i] = (unsigned char)(v + i * 7);
  return out;
}

// Staging memory in the calling process (the "user" memory of the agent).
struct staging {
  explicit staging(size_t len) : mem(len, 0) {}
  unsigned long addr(size_t off = 0) { return (unsigned long)(mem.data() + off); }
  std::vector<unsigned char> mem;
};

// One completed bio's outcome.
struct bio_result {
  std::atomic<int> ends{0};
  std::atomic<int> status{-1};
  std::function<void(struct bio *)> on_end; // runs in the completing thread
};

inline void record_end_io(struct bio *bio) {
  bio_result *r = (bio_result *)bio->bi_private;
  r->status.store(bio->bi_status);
  if (r->on_end)
    r->on_end(bio);
  r->ends.fetch_add(1);
}

// A data bio of whole pages owned by the test: op at partition sector
// `sector`, one segment per entry of seg_lens (each in a page of its own,
// at offset seg_offset), filled from `data` in order.
class test_bio {
public:
  test_bio(unsigned op, sector_t sector, std::vector<unsigned> seg_lens, unsigned seg_offset = 0) {
    bio_ = bio_kmalloc(GFP_KERNEL, (unsigned)seg_lens.size());
    bio_->bi_opf = op;
    bio_->bi_iter.bi_sector = sector;
    bio_->bi_end_io = record_end_io;
    bio_->bi_private = &result;
    for (unsigned len : seg_lens) {
      struct page *p = alloc_page(GFP_KERNEL);
      memset(page_address(p), 0xAB, PAGE_SIZE);
      pages_.push_back(p);
      bio_add_page(bio_, p, len, seg_offset);
    }
    offset_ = seg_offset;
  }
  ~test_bio() {
    for (struct page *p : pages_)
      __free_page(p);
    bio_put(bio_);
  }
  test_bio(const test_bio &) = delete;
  test_bio &operator=(const test_bio &) = delete;

  struct bio *get() { return bio_; }
  void fill(const std::vector<unsigned char> &data) {
    size_t done = 0;
    for (unsigned short i = 0; i < bio_->bi_vcnt; i++) {
      struct bio_vec *bv = &bio_->bi_io_vec[i];
      memcpy((char *)page_address(bv->bv_page) + bv->bv_offset, data.data() + done, bv->bv_len);
      done += bv->bv_len;
    }
  }
  std::vector<unsigned char> data() const {
    std::vector<unsigned char> out;
    for (unsigned short i = 0; i < bio_->bi_vcnt; i++) {
      const struct bio_vec *bv = &bio_->bi_io_vec[i];
      const unsigned char *p = (const unsigned char *)page_address(bv->bv_page) + bv->bv_offset;
      out.insert(out.end(), p, p + bv->bv_len);
    }
    return out;
  }
  int status() const { return result.status.load(); }
  int ends() const { return result.ends.load(); }

  bio_result result;

private:
  struct bio *bio_;
  std::vector<struct page *> pages_;
  unsigned offset_ = 0;
};

// A session as creation leaves it for the block-to-file mapping: geometry,
// error text storage and the user-count lock.
inline cow_session *new_backing_session(unsigned blk_size = BLK, int clone_id = 1) {
  cow_session *cs = alloc_cow_session();
  spin_lock_init(&cs->users_lock);
  cs->errorMsg = (char *)kzalloc(ZLV_ERROR_MSG_LEN, GFP_KERNEL);
  cs->blk_size = blk_size;
  cs->chunk_len = 131072 / blk_size;
  cs->clone_id = clone_id;
  return cs;
}

// And its worker queue, as creation makes it.
inline void add_worker_queue(cow_session *cs) {
  cs->thread_info = (io_thread_info *)kzalloc(sizeof(io_thread_info), GFP_KERNEL);
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);
  ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
}

// What a producer does: count the pages dirty, then queue.
inline void produce(cow_session *cs, struct bio *bio) {
  inc_bio_page_state(bio);
  submit(cs, cs->thread_info->io_threads[0], bio);
}

} // namespace zlvtest
