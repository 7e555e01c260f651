// Figures of the driver's in-memory structures: the sparse bitmap against a
// flat one, the memory a session's three bitmaps hold per TiB (through
// chunk.h), and change records recorded on the write path and fetched by an
// agent (through the control device only).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/bio.h>
#include <linux/err.h>
#include <linux/fs_bdev.h>
#include <linux/mm.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/slab.h>

#include <emu/disk.h>
#include <emu/files.h>
#include <emu/mount.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include "bench/agent_rig.h"
#include "bench/harness.h"
#include "bench/rig.h"
#include "zlvdriver/chunk.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/session.h"
#include "zlvdriver/zlvdriver.h"

namespace bench {
namespace {

// A plain bitmap behind a host mutex: what one bit per block costs at
// least, with every page present from the start.
struct flat_bitmap {
  std::mutex lock;
  std::vector<unsigned char> bytes;
  explicit flat_bitmap(u64 bits) : bytes(bits / 8 + 1) {}
  void set(u64 bit) {
    std::lock_guard<std::mutex> g(lock);
    bytes[bit >> 3] |= (unsigned char)(1u << (bit & 7));
  }
  int check(u64 bit) {
    std::lock_guard<std::mutex> g(lock);
    return (bytes[bit >> 3] >> (bit & 7)) & 1;
  }
};

// Sets and checks of `ops` scattered bits: M operations per second.
void bitmap_ops(report &rep, const options &opt) {
  const u64 bits = opt.quick ? 1ull << 16 : 1ull << 24;  // 64 GiB of 4 KiB blocks
  const u64 ops = opt.quick ? 1ull << 12 : 1ull << 21;
  sp_bitmap *bm = nullptr;
  if (init_spbm(&bm, bits) != 0) {
    rep.fail("bitmap_ops", "init_spbm failed");
    return;
  }
  flat_bitmap flat(bits);
  bool mismatch = false;
  auto run_spbm = [&] {
    double t0 = now_seconds();
    for (u64 i = 0; i < ops; i++)
      spbm_set_bit(bm, i * 3 % bits);
    for (u64 i = 0; i < ops; i++)
      mismatch |= spbm_check_bit(bm, i * 3 % bits) != 1;
    return 2.0 * ops / seconds_since(t0) / 1e6;
  };
  auto run_flat = [&] {
    double t0 = now_seconds();
    for (u64 i = 0; i < ops; i++)
      flat.set(i * 3 % bits);
    for (u64 i = 0; i < ops; i++)
      mismatch |= flat.check(i * 3 % bits) != 1;
    return 2.0 * ops / seconds_since(t0) / 1e6;
  };
  figure *f = ratio_figure(rep, opt, "bitmap_ops", "sparse bitmap set+check", "flat bitmap behind a mutex",
                           "M ops/s", run_spbm, run_flat);
  free_spbm(bm);
  if (f && mismatch)
    rep.fail("bitmap_ops", "a set bit read back clear");
}

// The three bitmaps of a session over a partition of `blocks` 4 KiB blocks,
// after a first write to each of `written` (copying set, cowed set, copying
// cleared, as a copy does): bytes held per TiB of partition.
double bitmap_bytes(u64 blocks, const std::vector<uint64_t> &written) {
  sp_bitmap *copying = nullptr, *cowed = nullptr, *reading = nullptr;
  size_t base = emu::mem_outstanding_bytes(emu::mem_kind::any);
  double result = -1;
  if (init_spbm(&copying, blocks) || init_spbm(&cowed, blocks) || init_spbm(&reading, blocks))
    goto out;
  for (uint64_t b : written) {
    if (spbm_set_bit(copying, b) != 1 || spbm_set_bit(cowed, b) != 1 || spbm_unset_bit(copying, b) != 1)
      goto out;
  }
  result = (double)(emu::mem_outstanding_bytes(emu::mem_kind::any) - base) * (double)(1ull << 28) / (double)blocks;
out:
  if (reading)
    free_spbm(reading);
  if (cowed)
    free_spbm(cowed);
  if (copying)
    free_spbm(copying);
  return result;
}

void bitmap_memory(report &rep, const options &opt) {
  // 1 TiB of 4 KiB blocks; the quick run measures 1/64 of it and scales.
  const u64 blocks = opt.quick ? 1ull << 22 : 1ull << 28;
  const size_t written = (size_t)(blocks / 100);
  struct pattern {
    const char *name;
    std::vector<uint64_t> blocks;
    const char *what;
  } patterns[] = {
      {"bitmap_bytes_per_tib", random_blocks(blocks, written, 7, true), "1% of the blocks written at random"},
      {"bitmap_bytes_per_tib_sequential", sequential_blocks(blocks / 3, written),
       "1% of the blocks written in one run"},
  };
  for (auto &p : patterns) {
    double bytes = bitmap_bytes(blocks, p.blocks);
    if (bytes < 0) {
      rep.fail(p.name, "a bitmap or one of its pages could not be had");
      continue;
    }
    figure f;
    f.name = p.name;
    f.unit = "MiB/TiB";
    f.value = bytes / (1 << 20);
    f.extra["bytes_per_tib"] = bytes;
    f.extra["workload"] = p.what;
    f.extra["measured_blocks"] = blocks;
    if (p.name == std::string("bitmap_bytes_per_tib")) {
      f.target_kind = goal::at_most;
      f.target = 33;
    }
    rep.add(std::move(f));
  }
}

// A tracked partition on a memory disk that completes inline: the driver
// loaded, a change-tracking session started and stopped through the agent
// (its tracking outlives it), the partition mounted for its block device.
// Each record is one 4 KiB write bio of the application's, submitted on the
// write path and not waited for.
struct record_rig {
  driver_load drv;
  live_disk d;
  std::string backing;
  struct page *pg = nullptr;
  std::atomic<long> ended{0}, failed{0};

  bool init(const std::string &dir, std::string *why) {
    emu::disk_config c;
    c.name = "sdr";
    c.sectors = 2048 + (64 << 11);  // a 64 MiB partition
    c.irq_completion = false;
    c.partitions = {{2048, 64 << 11}};
    d.disk = emu::create_disk(c);
    if (!d.disk) {
      *why = "creating the disk failed";
      return false;
    }
    d.dev = emu::disk_dev(d.disk, 1);
    d.name = "sdr1";
    d.path = emu::disk_path(d.disk, 1);
    d.blocks = (64ull << 20) / BLOCK;
    d.sb = emu::mount(d.dev, BLOCK);
    if (IS_ERR(d.sb)) {
      d.sb = nullptr;
      *why = "mounting the partition failed";
      return false;
    }
    pg = alloc_page(GFP_KERNEL);
    backing = dir + "/records.cow";
    if (!pg || !drv.load() || !drv.start(d, backing) || !drv.stop()) {
      *why = pg ? drv.why() : "no page";
      return false;
    }
    return true;
  }
  ~record_rig() {
    drv.unload();
    unlink(backing.c_str());
    if (pg)
      __free_pages(pg, 0);
    if (d.sb)
      emu::umount(d.sb);
    if (d.disk)
      emu::destroy_disk(d.disk);
  }
  static void end_write(struct bio *bio) {
    auto *rig = (record_rig *)bio->bi_private;
    if (bio->bi_status)
      rig->failed++;
    rig->ended++;
    bio_put(bio);
  }
  // Write number i: block i of the partition, wrapping.
  void write(long i) {
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio_set_dev(bio, d.sb->s_bdev);
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_iter.bi_sector = (sector_t)((uint64_t)i % d.blocks * (BLOCK / 512));
    bio_add_page(bio, pg, BLOCK, 0);
    bio->bi_private = this;
    bio->bi_end_io = end_write;
    submit_bio(bio);
  }
  // Records count sectors from the partition's start.
  uint64_t expected_sector(long i) const { return (uint64_t)i % d.blocks * (BLOCK / 512); }
};

// Records per second: an application task writes `total` times and an
// agent task drains the records with GetChangedRecordsV2 through the
// control device, `batch` at a time; from the first write to the last
// fetch. In turns: the application writes a batch, then the agent fetches
// it (the queue already holds it, so the fetch never sleeps). Overlapped:
// both run at once and the fetch sleeps until its batch has gathered, woken
// by every record.
double records_run(record_rig &rig, int total, int batch, bool overlap, int *bad) {
  std::atomic<bool> go{false};
  std::atomic<int> recorded{0};  // in turns: records the agent may take
  std::atomic<int> taken{0};
  std::atomic<long> result{0};
  long base = rig.ended.load();
  // The agent's main task, which opened the control device, fetches.
  std::thread fetcher([&] { rig.drv.as_agent([&] {
    std::vector<change_record_usr_v2> out((size_t)batch);
    while (!go.load())
      std::this_thread::yield();
    long fetched = 0;
    while (fetched < total) {
      while (!overlap && recorded.load() < fetched + batch)
        std::this_thread::yield();
      change_recrod_request_v2 req{};
      req.size = batch;
      req.cru = out.data();
      long n = rig.drv.control().ioctl(GetChangedRecordsV2, &req);
      if (n < 0) {
        result = n;
        break;
      }
      for (long i = 0; i < n; i++) {
        const change_record_usr_v2 &r = out[(size_t)i];
        if (r.start_sector != rig.expected_sector(fetched + i) || r.num_sectors != BLOCK / 512 || r.minor != 1)
          (*bad)++;
      }
      fetched += n;
      taken = (int)fetched;
    }
    if (fetched >= total)
      result = fetched;
  }); });
  double t0 = 0;
  emu::run_in_process(app_process(), [&] {
    t0 = now_seconds();
    go = true;
    for (int i = 0; i < total; i++) {
      if (!overlap && i % batch == 0)
        while (taken.load() < i && result.load() == 0)
          std::this_thread::yield();
      rig.write(i);
      if (!overlap && (i + 1) % batch == 0)
        recorded = i + 1;
    }
  });
  fetcher.join();
  double s = seconds_since(t0);
  while (rig.ended.load() - base < total)
    std::this_thread::yield();
  return result.load() == total && rig.failed.load() == 0 ? total / s / 1e6 : -1;
}

// The allocation and queueing alone, without the driver: the floor a
// record's allocation from a slab cache and a list append set.
double records_floor(int total) {
  struct plain_record {
    struct list_head list;
    u64 sector, sectors;
  };
  struct kmem_cache *cache = kmem_cache_create("bench_record", sizeof(plain_record), 0, 0, nullptr);
  if (!cache)
    return -1;
  double t0 = now_seconds();
  LIST_HEAD(plain);
  for (int i = 0; i < total; i++) {
    auto *cr = (plain_record *)kmem_cache_alloc(cache, GFP_ATOMIC);
    if (!cr)
      break;
    list_add_tail(&cr->list, &plain);
  }
  while (!list_empty(&plain)) {
    plain_record *cr = list_first_entry(&plain, plain_record, list);
    list_del(&cr->list);
    kmem_cache_free(cache, cr);
  }
  double rate = total / seconds_since(t0) / 1e6;
  kmem_cache_destroy(cache);
  return rate;
}

// Many tasks record at once, each `per` 4 KiB writes of the tracked
// partition. With the driver: record_change (its allocation, the queue's
// lock and the wake-up check). Bare: the same allocations from a slab
// cache of the same records and appends to one list per task, no shared
// lock. M records/s over the timed region; the records are discarded
// untimed afterwards.
constexpr int RECORD_TASKS = 16;

double records_contended(struct ct_session *cts, struct gendisk *disk, int per, bool driver) {
  struct kmem_cache *cache = nullptr;
  if (!driver) {
    cache = kmem_cache_create("bench_bare_record", sizeof(struct change_record), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cache)
      return -1;
  }
  std::atomic<int> ready{0}, done{0};
  std::atomic<bool> go{false}, clean{false};
  std::atomic<long> failed{0};
  std::vector<emu::task_thread> ts;
  for (int t = 0; t < RECORD_TASKS; t++) {
    ts.push_back(emu::start_task(app_process(), [&, t] {
      struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
      LIST_HEAD(mine);
      bio->bi_disk = disk;
      bio->bi_opf = REQ_OP_WRITE;
      bio->bi_iter.bi_size = BLOCK;
      ready++;
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < per; i++) {
        bio->bi_iter.bi_sector = 2048 + (sector_t)((t * per + i) % 16384) * (BLOCK / 512);
        if (driver) {
          record_change(cts, bio, 0);
          continue;
        }
        auto *cr = (struct change_record *)kmem_cache_alloc(cache, GFP_ATOMIC);
        if (!cr) {
          failed++;
          break;
        }
        memset(cr, 0, sizeof(*cr));
        cr->num_sectors = bio->bi_iter.bi_size / 512;
        cr->start_sector = bio->bi_iter.bi_sector - 2048;
        cr->cts = cts;
        list_add_tail(&cr->list, &mine);
      }
      done++;
      while (!clean.load())
        std::this_thread::yield();
      while (!list_empty(&mine)) {
        struct change_record *cr = list_first_entry(&mine, struct change_record, list);
        list_del(&cr->list);
        kmem_cache_free(cache, cr);
      }
      bio_put(bio);
    }));
  }
  while (ready.load() < RECORD_TASKS)
    std::this_thread::yield();
  double t0 = now_seconds();
  go = true;
  while (done.load() < RECORD_TASKS)
    std::this_thread::yield();
  double s = seconds_since(t0);
  clean = true;
  for (auto &t : ts)
    t.join();
  if (driver) {
    if (atomic_read(&record_list_lenght) != RECORD_TASKS * per)
      failed++;
    shutdown_flush_changed_recores();
    atomic_set(&record_list_unblock, 0);
  } else {
    kmem_cache_destroy(cache);
  }
  return failed.load() ? -1 : (double)RECORD_TASKS * per / s / 1e6;
}

void records(report &rep, const options &opt) {
  const int batch = 4096;
  const int total = opt.quick ? batch * 4 : batch * 256;
  record_rig rig;
  std::string why;
  if (!rig.init(opt.dir, &why)) {
    rep.fail("records_per_second", "setting up a change-tracking session failed: " + why);
    return;
  }
  int bad = 0;
  std::vector<double> floor;
  figure *f = plain_figure(rep, opt, "records_per_second", "M records/s", [&] {
    floor.push_back(records_floor(total));
    return records_run(rig, total, batch, false, &bad);
  });
  if (f) {
    f->target_kind = goal::at_least;
    f->target = 2;
    f->extra["records_per_run"] = total;
    f->extra["fetch_size"] = batch;
    f->extra["method"] = "a batch of 4 KiB write bios submitted on a tracked partition, then its records fetched "
                         "through the control device; no fetch sleeps";
    f->extra["allocator_floor"] = {{"what", "slab allocation, list append and free alone, M records/s"},
                                   {"median", summarize(floor).median}};
  }
  f = plain_figure(rep, opt, "records_per_second_overlapped", "M records/s",
                   [&] { return records_run(rig, total, batch, true, &bad); });
  if (f) {
    f->extra["records_per_run"] = total;
    f->extra["fetch_size"] = batch;
    f->extra["method"] = "writes and a sleeping fetch at once; every record wakes the fetch";
  }
  if (bad)
    rep.fail("records_per_second", std::to_string(bad) + " fetched records did not match what was written");

  if (!opt.skips("records_vs_bare")) {
    struct ct_session *cts = list_first_entry_or_null(&ct_list_head, struct ct_session, list);
    struct gendisk *disk = emu::disk_gendisk(rig.d.disk);
    const int per = opt.quick ? 1024 : 16384;
    fprintf(stderr, "zlvbench:   records_vs_bare\n");
    f = cts ? ratio_figure(rep, opt, "records_vs_bare", "record_change on 16 tasks at once",
                           "the same allocations and appends, one list per task, no lock", "M records/s",
                           [&] { return records_contended(cts, disk, per, true); },
                           [&] { return records_contended(cts, disk, per, false); })
            : nullptr;
    if (!cts)
      rep.fail("records_vs_bare", "no change-tracking session");
    if (f) {
      f->extra["tasks"] = RECORD_TASKS;
      f->extra["records_per_task"] = per;
    }
  }
}

// Each suite loads the driver for its own figures.
template <void (*body)(report &, const options &)>
void with_driver(report &rep, const options &opt) {
  if (emu::insmod("zlvdriver") != 0) {
    rep.fail("micro", "loading zlvdriver failed");
    return;
  }
  body(rep, opt);
  if (emu::rmmod("zlvdriver") != 0)
    rep.fail("micro", "unloading zlvdriver failed");
}

void bitmaps(report &rep, const options &opt) {
  bitmap_ops(rep, opt);
  bitmap_memory(rep, opt);
}

suite_registrar reg_bitmaps({"bitmaps", 10, with_driver<bitmaps>});
suite_registrar reg_records({"records", 20, records});

}  // namespace
}  // namespace bench
