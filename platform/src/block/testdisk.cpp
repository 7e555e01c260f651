// Test disks: the medium (sparse memory or a host file), the request
// function or multi-queue handler, completion inline or on the interrupt
// thread, faults and counters. See emu/disk.h for the completion path.
//
// Locks: state_lock (faults, counters, mode, observer) and medium_lock
// (the data) are leaves, never held together or across bio_endio. A host
// file is read and written under medium_lock shared (pread and pwrite need
// no exclusion of their own); the memory medium and closing the file take
// it exclusive.
#include <emu/disk.h>
#include <emu/irq.h>

#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/mm.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

namespace emu {

namespace {

// Unit in which the memory medium is allocated, and the largest piece of zeros written to a host
// file at once.
constexpr size_t kChunk = 64 * 1024;

struct fault_slot {
  int id;
  disk_fault fault;
  unsigned long long matched = 0;  // bios past skip, for the schedule
};

}  // namespace

// The state behind one gendisk, reached from the queue through queuedata and from the disk through
// private_data. The tag set and both method tables are members because the kernel structures keep
// pointers to them, so the object must not move or be freed while those are in use.
struct test_disk {
  disk_config config;
  struct gendisk *disk = nullptr;
  struct request_queue *queue = nullptr;
  struct blk_mq_tag_set tag_set = {};
  struct blk_mq_ops mq_ops = {};
  struct block_device_operations fops = {};
  unsigned major = 0;
  bool gone = false;  // destroyed: kept only for late method calls

  std::shared_mutex medium_lock;
  // Keyed by byte offset / kChunk. A chunk that was never written has no entry and reads as zeros.
  std::unordered_map<u64, std::unique_ptr<unsigned char[]>> chunks;
  // Negative selects the memory medium; otherwise the data is in this host file.
  int fd = -1;

  std::mutex state_lock;
  // Signalled under state_lock when stats.in_flight drops to zero; disk_drain waits on it.
  std::condition_variable idle;
  std::vector<fault_slot> faults;
  int next_fault_id = 1;
  bool irq = false;
  bool transfer_on_submit = false;
  bool used_irq = false;  // destroy then drains the interrupt thread
  unsigned delay_min = 0, delay_max = 0;
  std::mt19937_64 rng;
  std::function<void(struct bio *)> observer;
  disk_stats stats;
  unsigned cookie = 0;

  // Medium access by byte offset; false on a host I/O error.
  bool medium_read(u64 pos, void *buf, size_t len);
  // A null buf writes zeros, but only on the memory medium; medium_zero supplies real zeros for a
  // host file.
  bool medium_write(u64 pos, const void *buf, size_t len);
  bool medium_zero(u64 pos, size_t len);

  blk_qc_t receive(struct bio *bio);
  blk_status_t serve(struct bio *bio);
  void complete(struct bio *bio);
  void finish(struct bio *bio, blk_status_t status);
  blk_status_t transfer(struct bio *bio);
  blk_status_t fault_for(struct bio *bio);
};

namespace {

// Destroyed disks stay here: an open block device may still call their
// methods after destroy_disk.
std::mutex graveyard_lock;
// Held through a pointer so that no destructor runs at exit and the disks in it stay reachable.
std::vector<test_disk *> *graveyard = new std::vector<test_disk *>;  // never destroyed

blk_qc_t disk_make_request(struct request_queue *q, struct bio *bio) {
  return ((test_disk *)q->queuedata)->receive(bio);
}

int disk_open(struct block_device *bdev, fmode_t) {
  auto *d = (test_disk *)bdev->bd_disk->private_data;
  std::lock_guard<std::mutex> guard(d->state_lock);
  d->stats.opens++;
  return 0;
}

void disk_release(struct gendisk *disk, fmode_t) {
  auto *d = (test_disk *)disk->private_data;
  std::lock_guard<std::mutex> guard(d->state_lock);
  d->stats.releases++;
}

// Ranges are half open: 8 sectors at 8 and 8 sectors at 16 do not overlap. An end that wraps is
// clamped to the maximum, so a fault with a huge sector count reaches to the end of the disk
// instead of matching nothing.
bool overlaps(sector_t a, sector_t alen, sector_t b, sector_t blen) {
  sector_t a_end = a + alen < a ? ~0ULL : a + alen;
  sector_t b_end = b + blen < b ? ~0ULL : b + blen;
  return a < b_end && b < a_end;
}

}  // namespace

bool test_disk::medium_read(u64 pos, void *buf, size_t len) {
  // Shared mode lets host file transfers run side by side while it keeps destroy_disk from closing
  // fd under them.
  std::shared_lock<std::shared_mutex> shared(medium_lock);
  if (fd >= 0) {
    size_t done = 0;
    while (done < len) {
      // pread may return fewer bytes than asked for, so the loop goes on from done.
      ssize_t n = pread(fd, (char *)buf + done, len - done, (off_t)(pos + done));
      if (n < 0) return false;
      if (n == 0) {  // a hole past the host file's end reads as zeros
        memset((char *)buf + done, 0, len - done);
        break;
      }
      done += (size_t)n;
    }
    return true;
  }
  // A shared_mutex cannot be upgraded in place; taking it exclusive while still holding it shared
  // would deadlock.
  shared.unlock();
  std::lock_guard<std::shared_mutex> guard(medium_lock);
  while (len) {
    u64 index = pos / kChunk;
    size_t off = pos % kChunk;
    // Stops at the end of the chunk. With pos 65000 and len 1000 the first round copies 536 bytes
    // from chunk 0, the second 464 from the start of chunk 1.
    size_t n = kChunk - off < len ? kChunk - off : len;
    auto it = chunks.find(index);
    if (it == chunks.end())
      memset(buf, 0, n);
    else
      memcpy(buf, it->second.get() + off, n);
    buf = (char *)buf + n;
    pos += n;
    len -= n;
  }
  return true;
}

bool test_disk::medium_write(u64 pos, const void *buf, size_t len) {
  std::shared_lock<std::shared_mutex> shared(medium_lock);
  if (fd >= 0) {
    size_t done = 0;
    while (done < len) {
      ssize_t n = pwrite(fd, (const char *)buf + done, len - done, (off_t)(pos + done));
      // Zero counts as a failure too, since a loop that makes no progress would not end.
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }
  shared.unlock();
  std::lock_guard<std::shared_mutex> guard(medium_lock);
  while (len) {
    u64 index = pos / kChunk;
    size_t off = pos % kChunk;
    size_t n = kChunk - off < len ? kChunk - off : len;
    // The lookup inserts an empty pointer for a new chunk. It is cleared after allocation because
    // this write may cover only part of it and the rest must still read as zeros.
    auto &chunk = chunks[index];
    if (!chunk) {
      chunk.reset(new unsigned char[kChunk]);
      memset(chunk.get(), 0, kChunk);
    }
    if (buf) {
      memcpy(chunk.get() + off, buf, n);
      buf = (const char *)buf + n;
    } else {
      memset(chunk.get() + off, 0, n);
    }
    pos += n;
    len -= n;
  }
  return true;
}

bool test_disk::medium_zero(u64 pos, size_t len) {
  // The memory medium takes a null buffer for zeros, but pwrite needs real bytes. The host file
  // therefore gets pieces of up to 64 KiB, each under its own hold of medium_lock, so other
  // transfers may run between them.
  if (fd < 0) return medium_write(pos, nullptr, len);
  static const unsigned char zeros[kChunk] = {};
  while (len) {
    size_t n = len < kChunk ? len : kChunk;
    if (!medium_write(pos, zeros, n)) return false;
    pos += n;
    len -= n;
  }
  return true;
}

// Walks the faults in the order they were added and returns the status of the first that matches
// and fires. A fault that is skipping or whose rate does not fire passes the bio on to the next
// one.
blk_status_t test_disk::fault_for(struct bio *bio) {
  unsigned op = bio_op(bio);
  // A bio without data counts as one sector, so that a fault range can still match it.
  sector_t nr = bio_sectors(bio) ? bio_sectors(bio) : 1;
  std::lock_guard<std::mutex> guard(state_lock);
  for (size_t i = 0; i < faults.size(); i++) {
    disk_fault &f = faults[i].fault;
    if (!(f.ops & op_bit(op)) || !overlaps(bio->bi_iter.bi_sector, nr, f.start, f.sectors)) continue;
    // With skip 2 and count 1, the first two matching bios pass, the third fails and the fault is
    // then removed.
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    // The schedule position advances only for faults with a rate, and only for bios past skip.
    if (f.rate.rate > 0 && !fault_rate_fires(f.rate, 0, faults[i].matched++)) continue;
    // Copied first because f refers into the vector and is invalid after the erase. A count that
    // starts at 0 is never decremented, so that fault stays until it is removed.
    blk_status_t status = f.status;
    if (f.count > 0 && --f.count == 0) faults.erase(faults.begin() + (long)i);
    return status;
  }
  return BLK_STS_OK;
}

blk_status_t test_disk::transfer(struct bio *bio) {
  // Widened before the shift so that the byte offset is computed in 64 bits.
  u64 pos = (u64)bio->bi_iter.bi_sector << 9;
  struct bio_vec bv;
  struct bvec_iter iter;
  switch (bio_op(bio)) {
    case REQ_OP_READ:
      // The iterator is a copy, so the bio's own position and size stay intact. An error midway
      // leaves the earlier segments already transferred.
      bio_for_each_segment(bv, bio, iter) {
        if (!medium_read(pos, (char *)page_address(bv.bv_page) + bv.bv_offset, bv.bv_len)) return BLK_STS_IOERR;
        pos += bv.bv_len;
      }
      return BLK_STS_OK;
    // A write with no data, such as an empty one carrying REQ_PREFLUSH, has no segments and
    // succeeds.
    case REQ_OP_WRITE:
      bio_for_each_segment(bv, bio, iter) {
        if (!medium_write(pos, (char *)page_address(bv.bv_page) + bv.bv_offset, bv.bv_len)) return BLK_STS_IOERR;
        pos += bv.bv_len;
      }
      return BLK_STS_OK;
    // All three zero the range, so a later read of discarded sectors returns zeros.
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
      return medium_zero(pos, bio->bi_iter.bi_size) ? BLK_STS_OK : BLK_STS_IOERR;
    default:
      return BLK_STS_NOTSUPP;
  }
}

// Faults, then the data, then the counters: the status the bio will end with.
blk_status_t test_disk::serve(struct bio *bio) {
  blk_status_t status = fault_for(bio);
  unsigned op = bio_op(bio);
  unsigned size = bio->bi_iter.bi_size;
  // An injected fault moves no data. state_lock was released when fault_for returned, so it is not
  // held during the transfer.
  if (!status) status = transfer(bio);
  std::lock_guard<std::mutex> guard(state_lock);
  if (status) {
    stats.failed++;
  } else if (op == REQ_OP_READ) {
    stats.read_bytes += size;
  } else if (op == REQ_OP_WRITE) {
    stats.write_bytes += size;
  }
  return status;
}

void test_disk::finish(struct bio *bio, blk_status_t status) {
  // Only an error is stored: a chain's parent keeps its children's first.
  if (status) bio->bi_status = status;
  // The end callback may free the bio or submit more I/O, so no lock is held and the bio is not
  // touched afterwards. in_flight drops only after it, so disk_drain also waits for the callback.
  bio_endio(bio);
  std::lock_guard<std::mutex> guard(state_lock);
  stats.in_flight--;
  if (!stats.in_flight) idle.notify_all();
}

void test_disk::complete(struct bio *bio) { finish(bio, serve(bio)); }

// Entry point for both queue kinds. It counts the bio and decides under one hold of state_lock how
// it will complete, then works without the lock, so disk_set_completion affects only bios that
// arrive later.
blk_qc_t test_disk::receive(struct bio *bio) {
  std::function<void(struct bio *)> watch;
  bool async;
  bool early = false;
  unsigned long delay = 0;
  blk_qc_t ret;
  {
    std::lock_guard<std::mutex> guard(state_lock);
    // Copied so that it can run without the lock and survive disk_set_observer replacing it
    // meanwhile.
    watch = observer;
    stats.bios++;
    stats.in_flight++;
    unsigned op = bio_op(bio);
    if (op == REQ_OP_READ) stats.reads++;
    if (op == REQ_OP_WRITE) stats.writes++;
    if (bio->bi_opf & REQ_PREFLUSH) stats.flushes++;
    if (op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES) stats.discards++;
    // A flush with no data has nothing to wait for on a memory medium.
    async = irq && !(config.inline_flush && config.backing_file.empty() && bio->bi_iter.bi_size == 0 &&
                     (op == REQ_OP_FLUSH || (bio->bi_opf & REQ_PREFLUSH)));
    early = transfer_on_submit;
    // Both ends are included: 10 to 20 gives 10 + rng() % 11. The generator is seeded from the
    // config and used under the lock.
    if (async && delay_max > delay_min)
      delay = delay_min + rng() % (delay_max - delay_min + 1);
    else if (async)
      delay = delay_min;
    // The mask keeps the cookie within 31 bits; after 0x7fffffff it goes on from 0.
    ret = config.multi_queue ? (blk_qc_t)(++cookie & 0x7fffffff) : BLK_QC_T_NONE;
  }
  // Runs before the range check, so the observer sees rejected bios too.
  if (watch) watch(bio);
  // On a disk of 100 sectors, 8 sectors at 96 end at 104 and are refused. This ends inline even in
  // interrupt mode, without consulting the faults, and still has to balance in_flight.
  if (bio_end_sector(bio) > config.sectors) {
    bio->bi_status = BLK_STS_IOERR;
    {
      std::lock_guard<std::mutex> guard(state_lock);
      stats.failed++;
    }
    bio_endio(bio);
    std::lock_guard<std::mutex> guard(state_lock);
    if (!--stats.in_flight) idle.notify_all();
    return ret;
  }
  if (async && early) {
    // The device moves the data as it takes the request, in the submitter
    // (as its DMA would, on no CPU of ours); the interrupt only completes.
    blk_status_t status = serve(bio);
    // The callback holds a bare pointer to the disk. The bio stays in in_flight until finish,
    // which is what makes destroy_disk wait for it.
    irq_after(delay, [this, bio, status] { finish(bio, status); });
  } else if (async) {
    // Here the faults and the data are handled when the interrupt runs, so delays can change the
    // order in which bios reach the medium.
    irq_after(delay, [this, bio] { complete(bio); });
  } else {
    complete(bio);
  }
  return ret;
}

namespace {
// Guards the process-wide defaults. create_disk does not read them; it uses only the config it is
// given.
std::mutex defaults_lock;
completion_defaults defaults;
}  // namespace

void set_completion_defaults(const completion_defaults &d) {
  std::lock_guard<std::mutex> guard(defaults_lock);
  defaults = d;
}

completion_defaults get_completion_defaults() {
  std::lock_guard<std::mutex> guard(defaults_lock);
  return defaults;
}

// Builds the disk from the medium up to the gendisk and returns null on failure. Each error label
// undoes one stage and falls through to the earlier ones, so a new step needs its undo at the
// matching place.
test_disk *create_disk(const disk_config &config) {
  auto *d = new test_disk;
  d->config = config;
  d->irq = d->used_irq = config.irq_completion;
  d->transfer_on_submit = config.transfer_on_submit;
  d->delay_min = config.delay_min_us;
  d->delay_max = config.delay_max_us;
  d->rng.seed(config.seed);
  int err;

  if (!config.backing_file.empty()) {
    d->fd = open(config.backing_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (d->fd < 0) goto out_free;
    struct stat st;
    if (fstat(d->fd, &st) != 0) goto out_close;
    // A file that is not a block device is resized to the disk: 2048 sectors make it 1 MiB.
    // Shorter files grow with a hole and longer ones are cut.
    if (S_ISBLK(st.st_mode)) {
      // A host block device keeps its size: the disk must fit on it.
      unsigned long long bytes = 0;
      if (ioctl(d->fd, BLKGETSIZE64, &bytes) != 0 || bytes < (config.sectors << 9)) goto out_close;
    } else if (ftruncate(d->fd, (off_t)(config.sectors << 9)) != 0) {
      goto out_close;
    }
  }

  // Major 0 asks for a free number, which is then the return value; with a fixed major, success
  // returns 0.
  err = register_blkdev(config.major, config.name.c_str());
  if (err < 0) goto out_close;
  d->major = config.major ? config.major : (unsigned)err;

  if (config.multi_queue) {
    // The multi-queue path hands bios to the same function as the plain queue, so receive serves
    // both.
    d->mq_ops.queue_bio = disk_make_request;
    d->tag_set.ops = &d->mq_ops;
    d->tag_set.driver_data = d;
    if (blk_mq_alloc_tag_set(&d->tag_set)) goto out_major;
    d->queue = blk_mq_init_queue(&d->tag_set);
    if (IS_ERR(d->queue)) {
      d->queue = nullptr;
      goto out_major;
    }
  } else {
    d->queue = blk_alloc_queue(GFP_KERNEL);
    if (!d->queue) goto out_major;
    blk_queue_make_request(d->queue, disk_make_request);
    d->queue->queuedata = d;
  }
  blk_queue_write_cache(d->queue, config.write_cache, false);
  if (config.discard) {
    blk_queue_flag_set(QUEUE_FLAG_DISCARD, d->queue);
    // 8388607 sectors, the most whose byte count (4294966784) still fits the 32-bit bi_size.
    blk_queue_max_discard_sectors(d->queue, UINT32_MAX >> 9);
    blk_queue_max_write_zeroes_sectors(d->queue, UINT32_MAX >> 9);
  }

  d->disk = alloc_disk(config.minors);
  if (!d->disk) goto out_queue;
  d->fops.open = disk_open;
  d->fops.release = disk_release;
  d->fops.owner = config.owner;
  d->disk->major = (int)d->major;
  d->disk->first_minor = config.first_minor;
  d->disk->fops = &d->fops;
  d->disk->queue = d->queue;
  d->disk->private_data = d;
  snprintf(d->disk->disk_name, sizeof(d->disk->disk_name), "%s", config.name.c_str());
  if (config.no_part_scan) d->disk->flags |= GENHD_FL_NO_PART_SCAN;
  set_capacity(d->disk, config.sectors);
  // Partition numbers start at 1, as 0 stands for the whole disk.
  for (size_t i = 0; i < config.partitions.size(); i++)
    if (add_partition(d->disk, (int)i + 1, config.partitions[i].start, config.partitions[i].sectors)) goto out_disk;
  // Comes last because the disk is live from here on: opens and bios may arrive, so queue,
  // capacity and methods must be in place.
  add_disk(d->disk);
  return d;

out_disk:
  put_disk(d->disk);
out_queue:
  blk_cleanup_queue(d->queue);
out_major:
  unregister_blkdev(d->major, config.name.c_str());
out_close:
  if (d->fd >= 0) close(d->fd);
out_free:
  delete d;
  return nullptr;
}

// The caller must have stopped submitting. Outstanding bios are drained first, then the interrupt
// thread, and only then are the disk, queue and medium taken down. The object itself is kept in
// the graveyard.
void destroy_disk(test_disk *d) {
  disk_drain(d);
  bool used_irq;
  {
    std::lock_guard<std::mutex> guard(d->state_lock);
    used_irq = d->used_irq;
  }
  // The handler may still be returning from its last completion.
  if (used_irq) irq_drain();
  del_gendisk(d->disk);
  blk_cleanup_queue(d->queue);
  put_disk(d->disk);
  unregister_blkdev(d->major, d->config.name.c_str());
  {
    // Exclusive mode waits for transfers that are still using fd before it is closed.
    std::lock_guard<std::shared_mutex> guard(d->medium_lock);
    d->chunks.clear();
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
  }
  {
    std::lock_guard<std::mutex> guard(d->state_lock);
    d->gone = true;
    // Dropping the observer also releases whatever its closure holds, as the disk object itself is
    // never freed.
    d->observer = nullptr;
  }
  std::lock_guard<std::mutex> guard(graveyard_lock);
  graveyard->push_back(d);
}

struct gendisk *disk_gendisk(test_disk *d) { return d->disk; }

// Partition 0 gives the whole disk; partition 2 on first_minor 16 gives minor 18.
dev_t disk_dev(test_disk *d, int partno) { return MKDEV(d->major, d->config.first_minor + partno); }

std::string disk_path(test_disk *d, int partno) {
  char name[BDEVNAME_SIZE];
  return std::string("/dev/") + disk_name(d->disk, partno, name);
}

const disk_config &disk_get_config(test_disk *d) { return d->config; }

// Goes straight to the medium: no faults, counters, observer or capacity check, and no bio. The
// same holds for disk_write_raw.
void disk_read_raw(test_disk *d, sector_t sector, void *buf, size_t bytes) {
  d->medium_read((u64)sector << 9, buf, bytes);
}

void disk_write_raw(test_disk *d, sector_t sector, const void *buf, size_t bytes) {
  d->medium_write((u64)sector << 9, buf, bytes);
}

int disk_add_fault(test_disk *d, const disk_fault &fault) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  // Ids start at 1 and are not reused within a disk, so an old id cannot remove a newer fault.
  int id = d->next_fault_id++;
  d->faults.push_back({id, fault, 0});
  return id;
}

// An unknown id is ignored, which covers a fault that has already used up its count.
void disk_remove_fault(test_disk *d, int id) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  for (size_t i = 0; i < d->faults.size(); i++) {
    if (d->faults[i].id == id) {
      d->faults.erase(d->faults.begin() + (long)i);
      return;
    }
  }
}

void disk_clear_faults(test_disk *d) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  d->faults.clear();
}

void disk_set_completion(test_disk *d, bool irq, unsigned delay_min_us, unsigned delay_max_us) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  // Set but never cleared: bios taken in interrupt mode may still be finishing after a switch to
  // inline, and destroy_disk must then drain that thread.
  if (irq) d->used_irq = true;
  d->irq = irq;
  d->delay_min = delay_min_us;
  // Keeps max >= min: 50 and 20 become a fixed delay of 50.
  d->delay_max = delay_max_us < delay_min_us ? delay_min_us : delay_max_us;
}

// A bio that has already copied the old observer may still call it after this returns.
void disk_set_observer(test_disk *d, std::function<void(struct bio *)> observer) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  d->observer = std::move(observer);
}

disk_stats disk_get_stats(test_disk *d) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  return d->stats;
}

void disk_reset_stats(test_disk *d) {
  std::lock_guard<std::mutex> guard(d->state_lock);
  // in_flight is live state and not a mere statistic. Zeroing it would let disk_drain return early
  // and make the next finish wrap the counter.
  unsigned long long in_flight = d->stats.in_flight;
  d->stats = disk_stats();
  d->stats.in_flight = in_flight;
}

// Waits for bios that arrive during the wait as well. Calling it from a bio's end callback would
// hang, because that bio still counts as in flight.
void disk_drain(test_disk *d) {
  std::unique_lock<std::mutex> guard(d->state_lock);
  d->idle.wait(guard, [d] { return d->stats.in_flight == 0; });
}

}  // namespace emu
