// Application writers, frozen-point images and the write watch.
#include "agent/workload.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include <linux/bio.h>

#include <emu/clock.h>
#include <emu/disk.h>
#include <emu/mount.h>
#include <emu/syscalls.h>

namespace zlvagent {

namespace {

// Writes random data through a mount while keeping a mirror of what the partition should hold, and
// takes a raw copy of the partition at each freeze. A phase counter, raised after each copy is
// stored, ties the two together: a writer reads it before and after a write and logs the write
// under the phase it landed in. The expected order is prefill, attach, start, stop, then the
// comparison of disk and mirror. Separately, a disk observer counts the distinct blocks written
// within armed sector ranges.
constexpr uint64_t SECTOR = 512;
constexpr uint32_t MAX_WRITE = 65536;
constexpr uint32_t MIN_WRITE = 512;

} // namespace

void rng::fill(void *buf, size_t len) {
  char *p = (char *)buf;
  while (len >= 8) {
    uint64_t v = next();
    memcpy(p, &v, 8);
    p += 8;
    len -= 8;
  }
  // A tail uses part of one more word: 13 bytes consume two, so the length also decides where the
  // generator stands afterwards.
  if (len) {
    uint64_t v = next();
    memcpy(p, &v, len);
  }
}

workload::workload(const workload_config &config) : cfg_(config) {
  // at() throws for a partition number that does not exist, 0 included.
  const emu::disk_partition &part = emu::disk_get_config(cfg_.disk).partitions.at((size_t)cfg_.partno - 1);
  start_sector_ = part.start;
  bytes_ = part.sectors * SECTOR;
  if (cfg_.writers == 0)
    cfg_.writers = 1;
  // A stripe holds at least two of the largest writes.
  uint64_t bs = cfg_.block_size;
  // With 4 KiB blocks a stripe needs 2 * (65536 + 4096) = 139264 bytes. A 409600-byte partition
  // gives four writers 102400 each and three 136533, so two remain with 204800. A single writer
  // stays however small the partition is.
  while (cfg_.writers > 1 && bytes_ / cfg_.writers < 2 * (MAX_WRITE + bs))
    cfg_.writers--;
  // Rounding down starts each stripe on a block boundary, which whole-block writes rely on; bytes
  // past the last stripe keep their prefill.
  stripe_ = bytes_ / cfg_.writers / bs * bs;
  mirror_.assign(bytes_, 0);
  for (unsigned i = 0; i < cfg_.writers; i++)
    states_.push_back(std::make_unique<writer_state>());
}

workload::~workload() { stop(); }

// Mirror and disk get the same bytes, so areas the writers never touch still compare equal later.
// Running it after writers have started would overwrite their mirror.
void workload::prefill() {
  rng r(cfg_.seed ^ 0xF111F111ULL);
  r.fill(mirror_.data(), mirror_.size());
  emu::disk_write_raw(cfg_.disk, start_sector_, mirror_.data(), mirror_.size());
}

void workload::start() {
  if (process_ || !sb_)
    return;
  stop_.store(false);
  // The hook goes in before the first writer exists, so no write can precede the capture's
  // installation.
  emu::set_freeze_hook(sb_, [this](struct super_block *) { capture(); });
  process_ = emu::create_process(cfg_.comm);
  for (unsigned i = 0; i < cfg_.writers; i++)
    threads_.push_back(emu::start_task(process_, [this, i] { writer_loop(i); }));
}

void workload::stop() {
  if (!process_)
    return;
  // Writers finish their current write and are joined before their process ends; the hook goes
  // last, so a freeze during the join is still captured. A second call returns at the null
  // process_.
  stop_.store(true);
  for (auto &t : threads_)
    t.join();
  threads_.clear();
  emu::exit_process(process_);
  process_ = nullptr;
  emu::set_freeze_hook(sb_, nullptr);
}

void workload::capture() {
  auto img = std::make_shared<pit_image>();
  img->frozen_ns = emu::clock_ns();
  img->data.resize(bytes_);
  emu::disk_read_raw(cfg_.disk, start_sector_, img->data.data(), bytes_);
  img->captured_ns = emu::clock_ns();
  std::function<void(int)> fn;
  int k;
  {
    std::lock_guard<std::mutex> g(images_lock_);
    images_.push_back(std::move(img));
    k = (int)images_.size();
    // The callback is copied under the lock but called after its release: it may call image(k),
    // which takes the same non-recursive mutex.
    fn = on_frozen_;
  }
  // Raised only after the image is stored, so a writer that sees the new phase can find the image
  // that classify compares with.
  phase_.fetch_add(1);
  if (fn)
    fn(k);
}

void workload::set_on_frozen(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> g(images_lock_);
  on_frozen_ = std::move(fn);
}

int workload::images() const {
  std::lock_guard<std::mutex> g(images_lock_);
  return (int)images_.size();
}

std::shared_ptr<const pit_image> workload::image(int k) const {
  std::lock_guard<std::mutex> g(images_lock_);
  if (k < 1 || (size_t)k > images_.size())
    return nullptr;
  return images_[(size_t)k - 1];
}

void workload::release_image(int k) {
  std::lock_guard<std::mutex> g(images_lock_);
  // Only the pointer is dropped; the slot stays, so later images keep their numbers, and a holder
  // of the shared pointer keeps its data.
  if (k >= 1 && (size_t)k <= images_.size())
    images_[(size_t)k - 1].reset();
}

// A write that spanned a frozen point landed before it exactly when the
// image taken there holds its (random) data.
int workload::classify(int before, int after, uint64_t pos, const char *buf, size_t len) const {
  if (before == after)
    return before;
  std::shared_ptr<const pit_image> img = image(after);
  if (img && memcmp(img->data.data() + pos, buf, len) == 0)
    return before;
  return after;
}

void workload::writer_loop(unsigned index) {
  rng r(cfg_.seed * 1000003ULL + index + 1);
  const uint64_t base = stripe_ * index;
  const uint64_t bs = cfg_.block_size;
  // The hot zone is an eighth of the stripe if that exceeds 128 KiB: 8 MiB gives 1 MiB, while a
  // stripe of 1 MiB or less is used whole.
  const uint64_t hot = stripe_ / 8 > 2 * MAX_WRITE ? stripe_ / 8 : stripe_;
  // The two spare sectors leave room for the sector-aligned read-back of an unaligned write after
  // a failure.
  std::vector<char> buf(MAX_WRITE + 2 * SECTOR);
  long fd = sys_open(cfg_.file.c_str(), O_RDWR, 0);
  if (fd < 0) {
    errors_.fetch_add(1);
    int zero = 0;
    first_error_.compare_exchange_strong(zero, (int)fd);
    return;
  }
  writer_state &st = *states_[index];
  while (!stop_.load(std::memory_order_relaxed)) {
    uint64_t span = r.below(2) ? hot : stripe_;
    const uint32_t max_len = (uint32_t)std::min<uint64_t>(MAX_WRITE, span / bs * bs);
    uint64_t off;
    uint32_t len;
    switch (cfg_.aligned_only ? 0 : r.below(3)) {
    case 0: // whole blocks
      len = (uint32_t)((1 + r.below(max_len / bs)) * bs);
      // The + 1 admits the last fitting offset: span 196608 and len 65536 with 4 KiB blocks give
      // 33 choices, the last being 131072, which ends exactly at the span.
      off = r.below((span - len) / bs + 1) * bs;
      break;
    case 1: // whole sectors
      len = (uint32_t)((1 + r.below(max_len / SECTOR)) * SECTOR);
      off = r.below((span - len) / SECTOR + 1) * SECTOR;
      break;
    default: // any byte
      len = MIN_WRITE + (uint32_t)r.below(max_len - MIN_WRITE + 1);
      off = r.below(span - len + 1);
      break;
    }
    uint64_t pos = base + off;
    r.fill(buf.data(), len);
    int before = phase_.load();
    ssize_t n = sys_pwrite((unsigned int)fd, buf.data(), len, (loff_t)pos);
    int after = phase_.load();
    if (n != (ssize_t)len) {
      errors_.fetch_add(1);
      // The exchange succeeds only while the value is 0, so the first error of any writer stays.
      int zero = 0;
      first_error_.compare_exchange_strong(zero, n < 0 ? (int)n : -EIO);
      // A failed write may have reached the medium in part: from here on
      // the range holds whatever it holds, and the writer goes on.
      emu::disk_read_raw(cfg_.disk, start_sector_ + pos / SECTOR, buf.data(),
                         (size_t)((pos % SECTOR + len + SECTOR - 1) / SECTOR * SECTOR));
      // The read began at a sector boundary, so the lead-in is skipped: pos 1000 was read from
      // byte 512, and its data starts at 488 in the buffer.
      memcpy(mirror_.data() + pos, buf.data() + pos % SECTOR, len);
      continue;
    }
    // No lock is needed on the mirror, since each writer touches only its own stripe.
    memcpy(mirror_.data() + pos, buf.data(), len);
    {
      std::lock_guard<std::mutex> g(st.lock);
      st.log.push_back(write_entry{pos, len, classify(before, after, pos, buf.data(), len)});
    }
    bytes_written_.fetch_add(len);
    completed_.fetch_add(1);
    if (cfg_.pause_us)
      std::this_thread::sleep_for(std::chrono::microseconds(cfg_.pause_us));
  }
  sys_close((unsigned int)fd);
}

std::vector<write_entry> workload::writes_in(int from, int to) const {
  std::vector<write_entry> out;
  for (auto &st : states_) {
    std::lock_guard<std::mutex> g(st->lock);
    for (const write_entry &w : st->log)
      if (w.phase >= from && w.phase < to)
        out.push_back(w);
  }
  return out;
}

// Compares in pieces of 1 MiB and scans bytes only in a piece that differs. The mirror is read
// without a lock, hence the need for joined writers.
bool workload::live_matches(uint64_t *first_diff) const {
  std::vector<char> live(1 << 20);
  for (uint64_t at = 0; at < bytes_; at += live.size()) {
    size_t n = (size_t)std::min<uint64_t>(live.size(), bytes_ - at);
    emu::disk_read_raw(cfg_.disk, start_sector_ + at / SECTOR, live.data(), n);
    if (memcmp(live.data(), mirror_.data() + at, n) != 0) {
      for (size_t i = 0; i < n; i++)
        if (live[i] != mirror_[at + i]) {
          *first_diff = at + i;
          return false;
        }
    }
  }
  return true;
}

write_watch::write_watch(emu::test_disk *disk) : disk_(disk) {
  emu::disk_set_observer(disk_, [this](::bio *bio) { observe(bio); });
}

write_watch::~write_watch() { emu::disk_set_observer(disk_, nullptr); }

int write_watch::arm(sector_t start, sector_t sectors, unsigned block_size) {
  std::lock_guard<std::mutex> g(lock_);
  range r;
  r.armed = true;
  r.start = start;
  r.sectors = sectors;
  r.block_sectors = block_size / SECTOR;
  // The extra entry covers a partial last block: 100 sectors in blocks of 8 need 13 entries.
  // Blocks are numbered from the range's start, not the disk's.
  r.seen.assign(sectors / r.block_sectors + 1, false);
  ranges_.push_back(std::move(r));
  return (int)ranges_.size() - 1;
}

uint64_t write_watch::disarm(int slot) {
  std::lock_guard<std::mutex> g(lock_);
  if (slot < 0 || (size_t)slot >= ranges_.size())
    return 0;
  range &r = ranges_[(size_t)slot];
  // The slot itself stays, so other slot numbers remain valid, and the count outlives the cleared
  // bitmap.
  r.armed = false;
  r.seen.clear();
  return r.count;
}

void write_watch::observe(::bio *bio) {
  if (bio_op(bio) != REQ_OP_WRITE || !bio->bi_iter.bi_size)
    return;
  sector_t first = bio->bi_iter.bi_sector;
  sector_t end = first + (bio->bi_iter.bi_size + SECTOR - 1) / SECTOR;
  std::lock_guard<std::mutex> g(lock_);
  for (range &r : ranges_) {
    if (!r.armed || end <= r.start || first >= r.start + r.sectors)
      continue;
    // Clips the write to the range: with start 2048, a write of sectors 2044 to 2059 gives a = 0
    // and b = 12, hence blocks 0 and 1.
    sector_t a = first > r.start ? first - r.start : 0;
    sector_t b = std::min<sector_t>(end - r.start, r.sectors);
    for (sector_t blk = a / r.block_sectors; blk <= (b - 1) / r.block_sectors; blk++) {
      if (!r.seen[blk]) {
        r.seen[blk] = true;
        r.count++;
      }
    }
  }
}

} // namespace zlvagent
