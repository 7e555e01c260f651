// zlvbench: figures for the driver's hot paths, each against a baseline
// measured in the same run on the same platform. Reports, never asserts.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/slab.h>

#include <emu/boot.h>
#include <emu/mem.h>
#include <emu/module.h>

#include "zlvdriver/chunk.h"
#include "zlvdriver/cow.h"
#include "zlvdriver/mrf.h"
#include "zlvdriver/session.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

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

void bench_bitmap() {
  constexpr u64 bits = 1ull << 24; // 64 GiB of 4 KiB blocks
  constexpr u64 ops = 1ull << 22;
  sp_bitmap *bm = nullptr;
  if (init_spbm(&bm, bits) != 0) {
    printf("bitmap: init_spbm failed\n");
    return;
  }
  flat_bitmap flat(bits);

  auto t0 = clock_type::now();
  for (u64 i = 0; i < ops; i++)
    flat.set(i * 3 % bits);
  int sum = 0;
  for (u64 i = 0; i < ops; i++)
    sum += flat.check(i * 3 % bits);
  double flat_s = seconds_since(t0);

  t0 = clock_type::now();
  for (u64 i = 0; i < ops; i++)
    spbm_set_bit(bm, i * 3 % bits);
  for (u64 i = 0; i < ops; i++)
    sum -= spbm_check_bit(bm, i * 3 % bits);
  double spbm_s = seconds_since(t0);

  printf("bitmap: %.1f ns per set+check (flat baseline %.1f ns), ratio %.2f%s\n",
         spbm_s * 1e9 / ops, flat_s * 1e9 / ops, spbm_s / flat_s, sum ? " MISMATCH" : "");
  free_spbm(bm);
}

// Memory the bitmaps hold per tracked block, for a sparse and a dense set.
void bench_bitmap_memory() {
  constexpr u64 bits = 1ull << 32; // 16 TiB partition of 4 KiB blocks
  sp_bitmap *bm = nullptr;
  u64 base = emu::mem_outstanding_bytes(emu::mem_kind::any);
  if (init_spbm(&bm, bits) != 0) {
    printf("bitmap memory: init_spbm failed\n");
    return;
  }
  u64 empty = emu::mem_outstanding_bytes(emu::mem_kind::any) - base;
  constexpr u64 sparse = 10000;
  for (u64 i = 0; i < sparse; i++)
    spbm_set_bit(bm, i * (bits / sparse));
  u64 sparse_bytes = emu::mem_outstanding_bytes(emu::mem_kind::any) - base;
  free_spbm(bm);

  if (init_spbm(&bm, bits) != 0)
    return;
  constexpr u64 dense = 1ull << 20;
  for (u64 i = 0; i < dense; i++)
    spbm_set_bit(bm, i);
  u64 dense_bytes = emu::mem_outstanding_bytes(emu::mem_kind::any) - base;
  free_spbm(bm);

  printf("bitmap memory: 2^32 bits empty %llu KiB; %llu scattered blocks %.1f bytes each; "
         "%llu contiguous blocks %.3f bytes each\n",
         (unsigned long long)(empty / 1024), (unsigned long long)sparse,
         (double)(sparse_bytes - empty) / sparse, (unsigned long long)dense,
         (double)(dense_bytes - empty) / dense);
}

// Change records: record_change on the write path, drained by fetches.
void bench_records() {
  constexpr int total = 1 << 20;
  constexpr int batch = 4096;
  gendisk *disk = alloc_disk(16);
  disk->major = 8;
  disk->first_minor = 0;
  ct_session *cts = alloc_cts_session();
  cts->dev = MKDEV(8, 1);
  cts->major = 8;
  cts->first_minor = 0;
  cts->start_sect = 2048;
  cts->nr_sects = 1 << 30;
  cts->smrf = get_smrf(disk);
  down(&session_list_lock);
  atomic_inc(&cts->mapped);
  inc_mapped(cts->smrf);
  start_cts(cts);
  up(&session_list_lock);

  bio *b = bio_kmalloc(GFP_KERNEL, 0);
  b->bi_disk = disk;
  b->bi_opf = REQ_OP_WRITE;
  b->bi_iter.bi_size = 4096;
  std::vector<change_record_usr_v2> out(batch);

  // Baseline: the allocation and queueing alone, without the driver.
  auto t0 = clock_type::now();
  LIST_HEAD(plain);
  for (int i = 0; i < total; i++) {
    change_record *cr = (change_record *)kmalloc(sizeof(*cr), GFP_ATOMIC);
    list_add_tail(&cr->list, &plain);
  }
  while (!list_empty(&plain)) {
    change_record *cr = list_first_entry(&plain, change_record, list);
    list_del(&cr->list);
    kfree(cr);
  }
  double base_s = seconds_since(t0);

  t0 = clock_type::now();
  int fetched = 0;
  for (int i = 0; i < total; i++) {
    b->bi_iter.bi_sector = 2048 + (sector_t)i * 8;
    record_change(cts, b, 0);
    if ((i + 1) % batch == 0) {
      change_recrod_request_v2 req{};
      req.size = batch;
      req.cru = out.data();
      fetched += handle_ioctlGetChangedRecordsV2(&req);
    }
  }
  double rec_s = seconds_since(t0);
  printf("change records: %.2f M records/s recorded and fetched (%d fetched), "
         "ratio to bare allocate+queue %.2f\n",
         total / rec_s / 1e6, fetched, rec_s / base_s);

  bio_put(b);
  stop_all_cts();
  shutdown_flush_changed_recores();
  put_disk(disk);
}

} // namespace

int main() {
  emu::boot();
  if (emu::insmod("zlvdriver") != 0) {
    fprintf(stderr, "zlvbench: loading zlvdriver failed\n");
    return 1;
  }
  bench_bitmap();
  bench_bitmap_memory();
  bench_records();
  emu::rmmod("zlvdriver");
  emu::shutdown();
  return 0;
}
