// Write and read figures on a host-file-backed disk that completes from the
// interrupt thread, with sessions driven as the agent drives them:
// random 4 KiB writes through the mount by 1, 4 and 16 writer tasks with
// change tracking only, under a snapshot (first writes and rewrites), each
// over the same writes with no driver loaded; sequential reads of the
// snapshot device over reads of the live partition; the freeze window.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>

#include <linux/fs.h>

#include <emu/clock.h>
#include <emu/mount.h>

#include "bench/agent_rig.h"
#include "bench/harness.h"
#include "bench/rig.h"

namespace bench {
namespace {

// Every write figure also at 64 writers: the request path and the worker
// under many more writers than CPUs, where they stop scaling.
constexpr int WRITERS[] = {1, 4, 16, 64};
constexpr uint64_t CHUNK_BYTES = 128 * 1024;  // the backing file's slot

struct sizes {
  uint64_t part_bytes;
  size_t writes;  // per run
  uint64_t read_bytes;
};

sizes sizes_for(const options &opt) {
  if (opt.quick)
    return {16ull << 20, 128, 2ull << 20};
  return {1ull << 30, 16384, 384ull << 20};
}

enum class driver_state { tracking_only, cow_first, cow_rewrite };

struct write_case {
  const char *name;
  driver_state state;
  const char *a_what;
  double target;
  double target_w1;  // one writer's goal, where it differs (0: the same)
  double goal(int writers) const { return writers == 1 && target_w1 > 0 ? target_w1 : target; }
};

const write_case WRITE_CASES[] = {
    {"write_tracking_only", driver_state::tracking_only, "change tracking, no snapshot", 0.95, 0},
    {"write_cow_first", driver_state::cow_first, "first writes under a snapshot", 0.60, 0.50},
    {"write_cow_rewrite", driver_state::cow_rewrite, "rewrites of copied blocks under a snapshot", 0.90, 0},
};

// What the worker did in the A runs of a first-write figure: host sleeps
// (wake-ups) per block copied, and blocks per wake-up (its batch).
struct worker_counts {
  std::vector<double> wakeups_per_block;
  std::vector<double> blocks_per_wakeup;
  void put(figure *f) const {
    if (!f || wakeups_per_block.empty())
      return;
    f->extra["worker_wakeups_per_block"] = {{"median", summarize(wakeups_per_block).median},
                                            {"samples", wakeups_per_block}};
    f->extra["worker_batch_blocks"] = {{"what", "blocks copied per wake-up of the worker"},
                                       {"median", summarize(blocks_per_wakeup).median},
                                       {"samples", blocks_per_wakeup}};
  }
};

// One A run: the driver loaded and in the case's state, the writes timed,
// the outcome checked (every write recorded, the session healthy), the
// driver unloaded again so that the B run sees no driver at all. writes
// does the timed writes (MiB/s), each bio one change record; blocks are
// every block they touch.
double driver_write_run(report &rep, live_disk &d, const std::string &dir, const write_case &c,
                        const std::vector<uint64_t> &blocks, const std::function<double()> &writes,
                        long bios, worker_counts *counts, const std::string &name) {
  const std::string backing = dir + "/write.cow";
  driver_load drv;
  auto fail = [&](const std::string &why) {
    rep.fail(name, why);
    drv.unload();
    unlink(backing.c_str());
    return -1.0;
  };
  if (!drv.load() || !drv.start(d, backing))
    return fail(drv.why());
  long expect = bios;
  if (c.state == driver_state::tracking_only && !drv.stop())
    return fail(drv.why());
  if (c.state == driver_state::cow_rewrite) {
    if (writes() < 0 || !wait_worker_idle())
      return fail("copying the blocks before the rewrites failed");
    expect *= 2;
  }
  long slept = drv.worker_sleeps();
  double rate = writes();
  if (rate < 0)
    return fail("a write failed");
  if (drv.running()) {
    if (!wait_worker_idle())
      return fail("the worker did not finish its copies");
    if (counts && slept >= 0) {
      double wakes = (double)(drv.worker_sleeps() - slept);
      counts->wakeups_per_block.push_back(wakes / (double)blocks.size());
      counts->blocks_per_wakeup.push_back((double)blocks.size() / (wakes > 0 ? wakes : 1));
    }
    std::string err = drv.session_error();
    if (!err.empty())
      return fail("session error: " + err);
    if (!drv.stop())
      return fail(drv.why());
    // Every chunk written has its slot of 128 KiB in the backing file.
    std::unordered_set<uint64_t> chunks;
    for (uint64_t b : blocks)
      chunks.insert(b / (CHUNK_BYTES / BLOCK));
    struct stat st {};
    if (stat(backing.c_str(), &st) != 0 || (uint64_t)st.st_size < chunks.size() * CHUNK_BYTES)
      return fail("the backing file holds fewer slots than the chunks written");
  }
  long records = drv.drain_records();
  if (records != expect)
    return fail("change records: " + std::to_string(records) + " for " + std::to_string(expect) + " writes");
  if (!drv.unload())
    return fail(drv.why());
  unlink(backing.c_str());
  return rate;
}

// Sequential 64 KiB first writes (one bio of 16 pages each, a run of
// fresh blocks per writer) under a snapshot, over the same writes with no
// driver.
void seq_first_write_figure(report &rep, const options &opt, live_disk &d, const sizes &sz) {
  constexpr unsigned PER = 16;
  const int w = 4;
  std::string name = "write_cow_first_seq64k_w" + std::to_string(w);
  if (opt.skips(name))
    return;
  fprintf(stderr, "zlvbench:   %s\n", name.c_str());
  const write_case &c = WRITE_CASES[1];
  std::vector<uint64_t> starts, blocks;
  // Each pair writes a fresh stretch, so that every A run copies all it writes.
  auto pick = [&](int pair) {
    size_t writes = sz.writes / PER;
    uint64_t stretch = writes * PER;
    uint64_t first = ((uint64_t)pair * stretch) % (d.blocks - stretch + 1);
    starts.clear();
    blocks.clear();
    for (size_t i = 0; i < writes; i++)
      starts.push_back(first + i * PER);
    for (uint64_t b = first; b < first + stretch; b++)
      blocks.push_back(b);
  };
  worker_counts counts;
  auto writes = [&] {
    double r = run_run_writers(d, w, starts, PER);
    return r;
  };
  auto a = [&] { return driver_write_run(rep, d, opt.dir, c, blocks, writes, (long)starts.size(), &counts, name); };
  figure *f = ratio_figure(rep, opt, name, "sequential 64 KiB first writes under a snapshot", "no driver loaded",
                           "MiB/s", a, writes, pick);
  if (!f)
    return;
  f->target_kind = goal::at_least;
  f->target = 0.60;
  f->extra["writers"] = w;
  f->extra["write_bytes"] = PER * BLOCK;
  counts.put(f);
}

// One writer's 4 KiB writes through the platform (no driver) over the
// host's own pwrite of the same blocks of the same file.
void platform_vs_host_figure(report &rep, const options &opt, live_disk &d, const sizes &sz) {
  for (int w : {1, 16}) {
    std::string name = w == 1 ? "platform_write_vs_host" : "platform_write_vs_host_w" + std::to_string(w);
    if (opt.skips(name))
      continue;
    fprintf(stderr, "zlvbench:   %s\n", name.c_str());
    std::vector<uint64_t> blocks;
    auto pick = [&](int pair) { blocks = random_blocks(d.blocks, sz.writes, 7000 + (uint64_t)pair, true); };
    figure *f = ratio_figure(rep, opt, name, "platform writes, no driver", "host pwrite of the same file", "MiB/s",
                             [&] { return run_writers(d, w, blocks); }, [&] { return host_writers(d, w, blocks); },
                             pick);
    if (!f)
      continue;
    f->target_kind = goal::at_least;
    f->target = 0.50;
    f->extra["writers"] = w;
  }
}

void write_figures(report &rep, const options &opt, live_disk &d, const sizes &sz) {
  for (const write_case &c : WRITE_CASES) {
    bool first = c.state == driver_state::cow_first;
    std::vector<int> writer_counts(std::begin(WRITERS), std::end(WRITERS));
    for (int w : writer_counts) {
      std::string name = std::string(c.name) + "_w" + std::to_string(w);
      std::string limit_name = std::string("write_cow_first_limit_w") + std::to_string(w);
      // Both runs of a pair write the same blocks in the same order.
      uint64_t seed = 1000 * (uint64_t)w;
      std::vector<uint64_t> blocks;
      auto pick = [&](int pair) { blocks = random_blocks(d.blocks, sz.writes, seed + (uint64_t)pair, true); };
      std::vector<double> measured;
      if (!opt.skips(name)) {
        fprintf(stderr, "zlvbench:   %s\n", name.c_str());
        worker_counts counts;
        auto writes = [&] { return run_writers(d, w, blocks); };
        auto a = [&] {
          return driver_write_run(rep, d, opt.dir, c, blocks, writes, (long)blocks.size(), first ? &counts : nullptr,
                                  name);
        };
        figure *f = ratio_figure(rep, opt, name, c.a_what, "no driver loaded", "MiB/s", a, writes, pick);
        if (f) {
          f->target_kind = goal::at_least;
          f->target = c.goal(w);
          f->extra["writers"] = w;
          f->extra["writes_per_run"] = sz.writes;
          f->extra["partition_bytes"] = sz.part_bytes;
          counts.put(f);
          measured = f->values;
        }
      }
      // The same blocks by a host program that copies each old block to a
      // backing file before it writes the new one, over its plain writes.
      if (!first || opt.skips(limit_name))
        continue;
      fprintf(stderr, "zlvbench:   %s\n", limit_name.c_str());
      const std::string backing = opt.dir + "/limit.cow";
      figure *l = ratio_figure(
          rep, opt, limit_name, "host program: old block to a backing file, then the new one",
          "host program: the new block only", "MiB/s", [&] { return host_writers(d, w, blocks, backing); },
          [&] { return host_writers(d, w, blocks); }, pick);
      if (!l)
        continue;
      l->extra["writers"] = w;
      l->extra["writes_per_run"] = sz.writes;
      std::vector<double> limit = l->values;
      if (measured.empty() || limit.empty())
        continue;
      figure v;
      v.name = std::string("write_cow_first_vs_limit_w") + std::to_string(w);
      v.unit = "x";
      for (size_t i = 0; i < measured.size() && i < limit.size(); i++)
        v.values.push_back(limit[i] > 0 ? measured[i] / limit[i] : 0);
      v.value_stats = summarize(v.values);
      v.value = v.value_stats.median;
      v.note = name + " over " + limit_name + ", pair by pair";
      rep.add(v);
    }
  }
  seq_first_write_figure(rep, opt, d, sz);
  platform_vs_host_figure(rep, opt, d, sz);
}

// Sequential reads of the snapshot device against the live partition,
// before any block is copied and after every block read is.
void read_figures(report &rep, const options &opt, live_disk &d, const sizes &sz) {
  const std::string backing = opt.dir + "/read.cow";
  const size_t io = 1 << 20;  // the agent's copy reads
  if (opt.skips("snapshot_read_uncopied") && opt.skips("snapshot_read_copied"))
    return;
  driver_load drv;
  if (!drv.load() || !drv.start(d, backing)) {
    rep.fail("snapshot_read", drv.why());
    return;
  }
  std::string snap = drv.snapshot_path();
  // Both from the agent's task that started the session, as its copy does.
  auto read_as_agent = [&](const std::string &path) {
    double r = -1;
    drv.as_agent([&] { r = read_sequential(path, sz.read_bytes, io); });
    return r;
  };
  auto a = [&] { return read_as_agent(snap); };
  auto b = [&] { return read_as_agent(d.path); };
  fprintf(stderr, "zlvbench:   snapshot_read_uncopied\n");
  figure *f = ratio_figure(rep, opt, "snapshot_read_uncopied", "snapshot device, no block copied",
                           "live partition", "MiB/s", a, b);
  if (f) {
    f->target_kind = goal::at_least;
    f->target = 0.95;
    f->extra["bytes_per_run"] = sz.read_bytes;
    f->extra["read_size"] = io;
  }
  // Every block of the region written once: all of them now come from the
  // backing file.
  fprintf(stderr, "zlvbench:   snapshot_read_copied\n");
  if (run_writers(d, 4, sequential_blocks(0, sz.read_bytes / BLOCK)) < 0 || !wait_worker_idle()) {
    rep.fail("snapshot_read_copied", "copying the region failed");
  } else {
    f = ratio_figure(rep, opt, "snapshot_read_copied", "snapshot device, every block copied", "live partition",
                     "MiB/s", a, b);
    if (f) {
      f->target_kind = goal::at_least;
      f->target = 0.80;
      f->extra["bytes_per_run"] = sz.read_bytes;
      f->extra["read_size"] = io;
    }
  }
  std::string err = drv.session_error();
  if (!err.empty())
    rep.fail("snapshot_read", "session error: " + err);
  drv.drain_records();
  if (!drv.unload())
    rep.fail("snapshot_read", drv.why());
  unlink(backing.c_str());
}

// The file system's frozen window at session start while four tasks write:
// from the frozen point (every write drained, none admitted) to the
// moment it accepts writes again, seen from the platform.
void freeze_figure(report &rep, const options &opt, live_disk &d) {
  const std::string backing = opt.dir + "/freeze.cow";
  if (opt.skips("freeze_window_us"))
    return;
  driver_load drv;
  if (!drv.load()) {
    rep.fail("freeze_window_us", drv.why());
    return;
  }
  std::atomic<int64_t> frozen_ns{0};
  emu::set_freeze_hook(d.sb, [&](struct super_block *) { frozen_ns.store(emu::clock_ns()); });
  std::vector<double> reported_us;
  background_writers load(d, 4, 77);
  fprintf(stderr, "zlvbench:   freeze_window_us\n");
  figure *f = plain_figure(rep, opt, "freeze_window_us", "us", [&] {
    frozen_ns = 0;
    std::atomic<bool> done{false};
    int64_t thawed_ns = 0;
    // Watches for the thaw once the hook has seen the frozen point.
    std::thread watch([&] {
      while (!done.load() && frozen_ns.load() == 0)
        std::this_thread::yield();
      while (!done.load() && emu::fs_frozen(d.sb) != 0)
        std::this_thread::yield();
      thawed_ns = emu::clock_ns();
    });
    bool ok = drv.start(d, backing);
    done = true;
    watch.join();
    if (!ok || frozen_ns.load() == 0) {
      rep.fail("freeze_window_us", ok ? "the file system was never frozen" : drv.why());
      return -1.0;
    }
    const snap_shot_request &r = drv.reply();
    reported_us.push_back((double)r.sec_froze * 1e6 + (double)r.nsec_froze / 1e3);
    if (!drv.stop()) {
      rep.fail("freeze_window_us", drv.why());
      return -1.0;
    }
    return (double)(thawed_ns - frozen_ns.load()) / 1000.0;
  });
  long writes = load.stop();
  emu::set_freeze_hook(d.sb, nullptr);
  if (writes < 0)
    rep.fail("freeze_window_us", "a background write failed");
  if (f) {
    f->target_kind = goal::at_most;
    f->target = 1000;
    f->extra["background_writers"] = 4;
    f->extra["driver_reported_us"] = {
        {"what", "StartZV2's freeze request to thaw, on the driver's coarse clock"},
        {"median", summarize(reported_us).median},
        {"samples", reported_us}};
  }
  drv.drain_records();
  if (!drv.unload())
    rep.fail("freeze_window_us", drv.why());
  unlink(backing.c_str());
}

// Each suite on a disk of its own, made and destroyed around it.
template <void (*body)(report &, const options &, live_disk &, const sizes &)>
void on_live_disk(report &rep, const options &opt) {
  sizes sz = sizes_for(opt);
  live_disk *d = make_live_disk(opt.dir, "sdb", sz.part_bytes);
  if (!d) {
    rep.fail("live disk", "the live disk could not be made");
    return;
  }
  body(rep, opt, *d, sz);
  destroy_live_disk(d);
}

void freeze_suite(report &rep, const options &opt, live_disk &d, const sizes &) { freeze_figure(rep, opt, d); }

suite_registrar reg_writes({"writes", 30, on_live_disk<write_figures>});
suite_registrar reg_reads({"reads", 40, on_live_disk<read_figures>});
suite_registrar reg_freeze({"freeze", 50, on_live_disk<freeze_suite>});

}  // namespace
}  // namespace bench
