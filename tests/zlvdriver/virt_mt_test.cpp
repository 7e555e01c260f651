// A snapshot device read and written by several tasks while many tasks
// write the live partition, completions spread over several interrupt
// threads with random delays: every snapshot read shows the point-in-time
// image plus the snapshot's own writes, and the live partition never sees a
// snapshot write.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/zlvdriver/virt_support.h"

using namespace zlvtest;

namespace {

// ZLV_LONG_TESTS=1 runs ten times the operations.
int iterations(int base) { return getenv("ZLV_LONG_TESTS") ? base * 10 : base; }

constexpr unsigned SPB = BLK / 512;
constexpr u64 SNAP_WRITTEN_BLOCKS = 96; // the snapshot writers' blocks: 0 .. 95
constexpr int SNAP_WRITERS = 2;
constexpr int READERS = 3;

struct mt_case {
  const char *name;
  disk_kind kind;
  int live_writers;
};
std::ostream &operator<<(std::ostream &os, const mt_case &c) { return os << c.name; }

// Generations of every sector of the snapshot: 0 is the point-in-time
// contents, g > 0 the bytes of stamp(blk, g) a snapshot write put there.
// issued is raised before a write is submitted, committed once it is done;
// writes of one sector come from one task, one at a time.
struct sector_gens {
  std::atomic<u64> issued{0}, committed{0};
};

class VirtMtTest : public VirtFixture, public ::testing::WithParamInterface<mt_case> {
protected:
  // Completions spread over several interrupt threads.
  void SetUp() override {
    emu::set_irq_threads(4);
    VirtFixture::SetUp();
  }
  // op on the snapshot device of the given bytes at sector, waited for.
  int snap_io(unsigned op, sector_t sector, std::vector<unsigned char> &data) {
    std::vector<unsigned> segs;
    for (size_t done = 0; done < data.size(); done += PAGE_SIZE)
      segs.push_back((unsigned)std::min(data.size() - done, (size_t)PAGE_SIZE));
    test_bio b(op, sector, segs);
    b.get()->bi_disk = zdisk;
    if (op_is_write(op))
      b.fill(data);
    int err = submit_bio_wait(b.get());
    if (!op_is_write(op))
      data = b.data();
    return err;
  }

  // Whether sector `sector` of a read holds a generation in [lo, hi].
  static bool sector_ok(const unsigned char *got, sector_t sector, u64 lo, u64 hi) {
    u64 blk = sector / SPB;
    size_t off = (size_t)(sector % SPB) * 512;
    for (u64 g = lo; g <= hi; g++) {
      auto want = stamp(blk, g, BLK);
      if (memcmp(got, want.data() + off, 512) == 0)
        return true;
    }
    return false;
  }

  std::vector<sector_gens> gens{PBLOCKS * SPB};
  std::atomic<long> bad_reads{0}, failed_io{0};
  std::atomic<long> reads_done{0};
};

TEST_P(VirtMtTest, ReadsShowThePointInTimeImagePlusSnapshotWrites) {
  const mt_case &c = GetParam();
  ASSERT_TRUE(setup(c.kind, {}, 0, 2000));
  std::vector<std::atomic<int>> live_written(PBLOCKS);
  // Live writes move along the partition; half the reads follow them, so
  // first writes of blocks race with reads of the same blocks.
  std::atomic<u64> front{0};
  std::string first_bad;
  std::mutex first_bad_lock;

  task_struct *apps = emu::create_process("app");
  task_struct *agent = emu::create_process("wyr-agent");
  std::vector<emu::task_thread> tasks;

  for (int w = 0; w < c.live_writers; w++) {
    tasks.push_back(emu::start_task(apps, [&, w] {
      std::mt19937 rnd(1000 + w);
      for (int i = 0; i < iterations(120); i++) {
        u64 blk = (front.fetch_add(1) / 4 + rnd() % 4) % PBLOCKS;
        u64 n = 1 + rnd() % 3;
        if (blk + n > PBLOCKS)
          n = PBLOCKS - blk;
        std::vector<unsigned char> data;
        for (u64 b = blk; b < blk + n; b++) {
          auto one = stamp(b, 1000000 + (u64)w * 100000 + (u64)i, BLK);
          data.insert(data.end(), one.begin(), one.end());
          live_written[b].store(1);
        }
        if (bdev_io(live_bdev, REQ_OP_WRITE, blk * SPB, data) != 0)
          failed_io.fetch_add(1);
      }
    }));
  }

  for (int k = 0; k < SNAP_WRITERS; k++) {
    tasks.push_back(emu::start_task(agent, [&, k] {
      std::mt19937 rnd(2000 + k);
      std::vector<u64> gen(SNAP_WRITTEN_BLOCKS, 0);
      for (int i = 0; i < iterations(80); i++) {
        u64 blk = (rnd() % (SNAP_WRITTEN_BLOCKS / SNAP_WRITERS)) * SNAP_WRITERS + (u64)k;
        u64 g = ++gen[blk];
        auto whole = stamp(blk, g, BLK);
        unsigned first = 0, count = SPB;
        if (rnd() % 2) { // one sector of the block
          first = rnd() % SPB;
          count = 1;
        }
        for (unsigned s = first; s < first + count; s++)
          gens[blk * SPB + s].issued.store(g);
        std::vector<unsigned char> data(whole.begin() + first * 512, whole.begin() + (first + count) * 512);
        if (snap_io(REQ_OP_WRITE, blk * SPB + first, data) != 0)
          failed_io.fetch_add(1);
        for (unsigned s = first; s < first + count; s++)
          gens[blk * SPB + s].committed.store(g);
      }
    }));
  }

  for (int r = 0; r < READERS; r++) {
    tasks.push_back(emu::start_task(agent, [&, r] {
      std::mt19937 rnd(3000 + r);
      for (int i = 0; i < iterations(150); i++) {
        // Reads of 1 to 24 sectors, many straddling blocks, and every fourth
        // of up to 16 blocks (runs of every kind, cut where the kind
        // changes); half over the snapshot writers' blocks, half where the
        // live writes are.
        sector_t nr = i % 4 == 3 ? 1 + rnd() % (16 * SPB) : 1 + rnd() % 24;
        sector_t first;
        if (rnd() % 2)
          first = rnd() % ((SNAP_WRITTEN_BLOCKS + 4) * SPB - nr);
        else
          first = std::min(((front.load() / 4 + rnd() % 4) % PBLOCKS) * SPB + rnd() % SPB, PBLOCKS * SPB - nr);
        std::vector<u64> lo(nr), hi(nr);
        for (sector_t x = 0; x < nr; x++)
          lo[x] = gens[first + x].committed.load();
        std::vector<unsigned char> data(nr * 512, 0xEE);
        if (snap_io(REQ_OP_READ, first, data) != 0) {
          failed_io.fetch_add(1);
          continue;
        }
        for (sector_t x = 0; x < nr; x++)
          hi[x] = gens[first + x].issued.load();
        for (sector_t x = 0; x < nr; x++) {
          if (!sector_ok(data.data() + x * 512, first + x, lo[x], hi[x])) {
            if (bad_reads.fetch_add(1) == 0) {
              std::lock_guard<std::mutex> g(first_bad_lock);
              first_bad = "sector " + std::to_string(first + x) + " of a read at " + std::to_string(first) +
                          " expected generation " + std::to_string(lo[x]) + ".." + std::to_string(hi[x]);
            }
            break;
          }
        }
        reads_done.fetch_add(1);
      }
    }));
  }

  for (auto &t : tasks)
    t.join();
  EXPECT_EQ(bad_reads.load(), 0) << first_bad;
  EXPECT_EQ(failed_io.load(), 0);
  EXPECT_EQ(s->error(), "");

  // Settled: the whole snapshot is the image plus the last snapshot writes.
  for (u64 b = 0; b < PBLOCKS; b++) {
    auto got = zread(b * SPB, BLK);
    for (unsigned x = 0; x < SPB; x++) {
      u64 g = gens[b * SPB + x].committed.load();
      ASSERT_TRUE(sector_ok(got.data() + x * 512, b * SPB + x, g, g)) << "block " << b << " sector " << x;
    }
    // A block no live writer touched still holds its original contents.
    if (!live_written[b].load()) {
      EXPECT_EQ(live(b), original(b)) << "block " << b;
    }
  }
  for (u64 b = 0; b < PBLOCKS; b++) {
    EXPECT_EQ(s->copying(b), 0) << b;
    EXPECT_EQ(s->reading(b), 0) << b;
  }
  EXPECT_EQ(get_users(s->cs), 1u);
}

const mt_case kCases[] = {
    {"own_fn_4_writers", kDiskKinds[1], 4},
    {"own_fn_16_writers", kDiskKinds[1], 16},
    {"multi_queue_4_writers", kDiskKinds[3], 4},
    {"multi_queue_16_writers", kDiskKinds[3], 16},
};

INSTANTIATE_TEST_SUITE_P(Load, VirtMtTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
