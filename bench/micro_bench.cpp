// Figures of the driver's in-memory structures: the sparse bitmap against a
// flat one, the memory a session's three bitmaps hold per TiB, and change
// records recorded on the write path and fetched by an agent.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/slab.h>

#include <emu/files.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/syscalls.h>
#include <emu/task.h>

#include "bench/harness.h"
#include "bench/rig.h"
#include "zlvdriver/chunk.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"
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

// A tracked partition (8,1) at sector 2048 of a disk that is never added:
// record_change needs only the session's numbers.
struct record_rig {
  gendisk *disk = nullptr;
  ct_session *cts = nullptr;
  bio *b = nullptr;

  bool init() {
    disk = alloc_disk(16);
    if (!disk)
      return false;
    disk->major = 8;
    disk->first_minor = 0;
    cts = alloc_cts_session();
    b = bio_kmalloc(GFP_KERNEL, 0);
    if (!cts || !b)
      return false;
    cts->dev = MKDEV(8, 1);
    cts->major = 8;
    cts->first_minor = 0;
    cts->start_sect = 2048;
    cts->nr_sects = 1 << 30;
    cts->smrf = get_smrf(disk);
    if (!cts->smrf)
      return false;
    down(&session_list_lock);
    atomic_inc(&cts->mapped);
    inc_mapped(cts->smrf);
    start_cts(cts);
    up(&session_list_lock);
    b->bi_disk = disk;
    b->bi_opf = REQ_OP_WRITE;
    b->bi_iter.bi_size = 4096;
    return true;
  }
  ~record_rig() {
    if (b)
      bio_put(b);
    if (cts && !atomic_read(&cts->started)) {
      if (cts->smrf)
        put_smrf(cts->smrf);
      kfree(cts);
    }
    // Unload removes the started session and the queue; the disk goes now.
    stop_all_cts();
    shutdown_flush_changed_recores();
    if (disk)
      put_disk(disk);
  }
};

// Records per second: a writer task records `total` changes on the write
// path and an agent task drains them with GetChangedRecordsV2 through the
// control device, `batch` at a time; from the first record to the last
// fetch. In turns: the writer records a batch, then the agent fetches it
// (the queue already holds it, so the fetch never sleeps). Overlapped: both
// run at once and the fetch sleeps until its batch has gathered, woken by
// every record. The agent keeps the control device open (fd) across runs:
// its last close would discard the queue and release the fetches.
double records_run(record_rig &rig, task_struct *agent, long fd, int total, int batch, bool overlap, int *bad) {
  std::atomic<bool> go{false};
  std::atomic<int> recorded{0};  // in turns: records the agent may take
  std::atomic<int> taken{0};
  std::atomic<long> result{0};
  emu::task_thread fetcher = emu::start_task(agent, [&] {
    std::vector<change_record_usr_v2> out((size_t)batch);
    while (!go.load())
      std::this_thread::yield();
    long fetched = 0;
    u64 expect = 0;
    while (fetched < total) {
      while (!overlap && recorded.load() < fetched + batch)
        std::this_thread::yield();
      change_recrod_request_v2 req{};
      req.size = batch;
      req.cru = out.data();
      long n = sys_ioctl((unsigned)fd, GetChangedRecordsV2, (unsigned long)&req);
      if (n < 0) {
        result = n;
        break;
      }
      for (long i = 0; i < n; i++, expect += 8)
        if (out[(size_t)i].start_sector != expect || out[(size_t)i].num_sectors != 8 || out[(size_t)i].minor != 1)
          (*bad)++;
      fetched += n;
      taken = (int)fetched;
    }
    if (fetched >= total)
      result = fetched;
  });
  double t0 = 0;
  emu::run_in_process(app_process(), [&] {
    t0 = now_seconds();
    go = true;
    for (int i = 0; i < total; i++) {
      if (!overlap && i % batch == 0)
        while (taken.load() < i && result.load() == 0)
          std::this_thread::yield();
      rig.b->bi_iter.bi_sector = 2048 + (sector_t)i * 8;
      record_change(rig.cts, rig.b, 0);
      if (!overlap && (i + 1) % batch == 0)
        recorded = i + 1;
    }
  });
  fetcher.join();
  double s = seconds_since(t0);
  return result.load() == total ? total / s / 1e6 : -1;
}

// The allocation and queueing alone, without the driver: the floor the
// platform's slab allocator and lists set.
double records_floor(int total) {
  double t0 = now_seconds();
  LIST_HEAD(plain);
  for (int i = 0; i < total; i++) {
    change_record *cr = (change_record *)(record_cache ? kmem_cache_alloc(record_cache, GFP_ATOMIC)
                                                       : kmalloc(sizeof(change_record), GFP_ATOMIC));
    if (!cr)
      break;
    list_add_tail(&cr->list, &plain);
  }
  while (!list_empty(&plain)) {
    change_record *cr = list_first_entry(&plain, change_record, list);
    list_del(&cr->list);
    if (record_cache)
      kmem_cache_free(record_cache, cr);
    else
      kfree(cr);
  }
  return total / seconds_since(t0) / 1e6;
}

void records(report &rep, const options &opt) {
  const int batch = 4096;
  const int total = opt.quick ? batch * 4 : batch * 256;
  emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
  task_struct *agent = emu::create_process("wyr-agent");
  record_rig rig;
  if (!rig.init()) {
    rep.fail("records_per_second", "setting up a change-tracking session failed");
    return;
  }
  long fd = -1;
  emu::run_in_process(agent, [&] { fd = sys_open("/dev/zlvdriver", O_RDWR, 0); });
  if (fd < 0) {
    rep.fail("records_per_second", "opening the control device failed: " + std::to_string(fd));
    emu::exit_process(agent);
    return;
  }
  int bad = 0;
  std::vector<double> floor;
  figure *f = plain_figure(rep, opt, "records_per_second", "M records/s", [&] {
    floor.push_back(records_floor(total));
    return records_run(rig, agent, fd, total, batch, false, &bad);
  });
  if (f) {
    f->target_kind = goal::at_least;
    f->target = 2;
    f->extra["records_per_run"] = total;
    f->extra["fetch_size"] = batch;
    f->extra["method"] = "a batch recorded, then fetched through the control device; no fetch sleeps";
    f->extra["allocator_floor"] = {{"what", "slab allocation, list append and free alone, M records/s"},
                                   {"median", summarize(floor).median}};
  }
  f = plain_figure(rep, opt, "records_per_second_overlapped", "M records/s",
                   [&] { return records_run(rig, agent, fd, total, batch, true, &bad); });
  if (f) {
    f->extra["records_per_run"] = total;
    f->extra["fetch_size"] = batch;
    f->extra["method"] = "recording and a sleeping fetch at once; every record wakes the fetch";
  }
  if (bad)
    rep.fail("records_per_second", std::to_string(bad) + " fetched records did not match what was recorded");
  emu::run_in_process(agent, [&] { sys_close((unsigned)fd); });
  emu::exit_process(agent);
  emu::unlink_node("/dev/zlvdriver");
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
suite_registrar reg_records({"records", 20, with_driver<records>});

}  // namespace
}  // namespace bench
