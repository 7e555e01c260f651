// Proves that bits set, cleared and tested at once from task threads and the
// interrupt thread keep every value and every page's set-bit count exact and
// leave at most one spare page, and that concurrent adds of one key to the
// extent map have exactly one winner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

#include <emu/irq.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/task.h>

#include "zlvdriver/chunk.h"

namespace {

using emu::mem_kind;

// ZLV_LONG_TESTS=1 runs each stress fifty times longer.
int rounds(int base) {
  const char *e = getenv("ZLV_LONG_TESTS");
  return (e && *e == '1') ? base * 50 : base;
}

constexpr u32 kPages = 6;
constexpr u64 kBits = kPages * 32768ULL;
// Each owner uses only the first few of its bits in every page, so pages
// empty out and fill again all the time.
constexpr u64 kBitsPerPagePerOwner = 24;

// One owner's bits: b with b % owners == id. Owners never share a bit, but
// share every page.
struct owner {
  int id;
  int owners;
  std::mt19937 rng;
  std::vector<char> expected;  // by bit number
  std::atomic<int> *mismatches;

  u64 pick() {
    u32 page = rng() % kPages;
    u64 slot = rng() % kBitsPerPagePerOwner;
    return (u64)page * 32768 + slot * owners + id;
  }

  // One random operation, checked against this owner's own view.
  void step(sp_bitmap *bm) {
    u64 b = pick();
    switch (rng() % 3) {
      case 0:
        if (spbm_set_bit(bm, b) != 1)
          mismatches->fetch_add(1);
        expected[b] = 1;
        break;
      case 1:
        if (spbm_unset_bit(bm, b) != 1)
          mismatches->fetch_add(1);
        expected[b] = 0;
        break;
      default:
        if (spbm_check_bit(bm, b) != expected[b])
          mismatches->fetch_add(1);
    }
  }
};

// Each test reads only the log lines it caused.
class ChunkMtTest : public DriverPlatformTest {
 protected:
  void SetUp() override {
    emu::set_irq_threads(4);
    DriverPlatformTest::SetUp();
    emu::log_clear();
  }
};

struct stress_case {
  const char *name;
  int tasks;  // task threads besides the one that feeds the interrupt thread
  int steps;
};
void PrintTo(const stress_case &c, std::ostream *os) { *os << c.name; }

class SpBitmapStress : public ChunkMtTest, public ::testing::WithParamInterface<stress_case> {};

TEST_P(SpBitmapStress, ValuesAndCountsStayExact) {
  const stress_case &c = GetParam();
  const int owners = c.tasks + 1;
  const int steps = rounds(c.steps);
  sp_bitmap *bm = nullptr;
  ASSERT_EQ(init_spbm(&bm, kBits), 0);
  std::atomic<int> mismatches{0};
  std::vector<owner> own;
  for (int i = 0; i < owners; i++)
    own.push_back(owner{i, owners, std::mt19937(1000 + i), std::vector<char>(kBits, 0), &mismatches});

  task_struct *proc = emu::create_process("spbm_stress");
  std::vector<emu::task_thread> threads;
  for (int i = 0; i < c.tasks; i++)
    threads.push_back(emu::start_task(proc, [&, i] {
      for (int s = 0; s < steps; s++)
        own[i].step(bm);
    }));
  // The last owner acts only from the interrupt thread, in batches, as bio
  // completions would.
  threads.push_back(emu::start_task(proc, [&] {
    owner &o = own[c.tasks];
    for (int s = 0; s < steps; s += 16)
      emu::run_in_irq([&] {
        for (int k = 0; k < 16; k++)
          o.step(bm);
      });
  }));
  zlvtest::join_all(threads, "the bitmap tasks to finish");

  EXPECT_EQ(mismatches.load(), 0);
  // Every bit as its owner left it, every installed page counting exactly
  // its set bits, no page installed without one.
  for (u32 p = 0; p < kPages; p++) {
    unsigned long set = 0;
    for (u64 b = (u64)p * 32768; b < (u64)(p + 1) * 32768; b++) {
      int want = own[b % owners].expected[b];
      ASSERT_EQ(spbm_check_bit(bm, b), want) << "bit " << b;
      set += want;
    }
    if (set == 0)
      EXPECT_EQ(bm->pt[p], nullptr) << "page " << p;
    else
      EXPECT_EQ(page_private(bm->pt[p]), set) << "page " << p;
  }
  // Clearing everything leaves only the one spare.
  for (u64 b = 0; b < kBits; b++)
    ASSERT_EQ(spbm_unset_bit(bm, b), 1);
  for (u32 p = 0; p < kPages; p++)
    EXPECT_EQ(bm->pt[p], nullptr);
  EXPECT_LE(emu::mem_outstanding(mem_kind::page), 1u);
  EXPECT_FALSE(emu::log_contains_substr("inconsistent lock state"));
  free_spbm(bm);
  emu::exit_process(proc);
}

INSTANTIATE_TEST_SUITE_P(Threads, SpBitmapStress,
                         ::testing::Values(stress_case{"one_task", 1, 20000},
                                           stress_case{"three_tasks", 3, 10000},
                                           stress_case{"seven_tasks", 7, 5000}),
                         [](const ::testing::TestParamInfo<stress_case> &info) {
                           return std::string(info.param.name);
                         });

// Pages run out while several threads set bits at once: each set either
// succeeds or reports 0 with the bit clear, and nothing leaks.
class SpBitmapContention : public ChunkMtTest {};

TEST_F(SpBitmapContention, AllocationFailuresLeaveBitsConsistent) {
  sp_bitmap *bm = nullptr;
  ASSERT_EQ(init_spbm(&bm, kBits), 0);
  std::atomic<int> wrong{0}, failed{0};
  task_struct *proc = emu::create_process("spbm_fail");
  std::vector<emu::task_thread> threads;
  constexpr int kTasks = 4;
  const int steps = rounds(4000);
  for (int i = 0; i < kTasks; i++)
    threads.push_back(emu::start_task(proc, [&, i] {
      std::mt19937 rng(i);
      for (int s = 0; s < steps; s++) {
        // Bits of this task's own in several pages at once, so that more
        // pages are needed than the one spare.
        u64 held[4];
        int n = 0;
        if (s % 23 == 0)
          emu::fail_nth_alloc(1, mem_kind::page);
        for (int k = 0; k < 4; k++) {
          u64 b = (u64)(rng() % kPages) * 32768 + (u64)k * kTasks + i;
          int r = spbm_set_bit(bm, b);
          if (r == 0) {
            failed.fetch_add(1);
            if (spbm_check_bit(bm, b) != 0)
              wrong.fetch_add(1);
          } else if (r != 1 || spbm_check_bit(bm, b) != 1) {
            wrong.fetch_add(1);
          } else {
            held[n++] = b;
          }
        }
        for (int k = 0; k < n; k++)
          if (spbm_unset_bit(bm, held[k]) != 1)
            wrong.fetch_add(1);
      }
    }));
  zlvtest::join_all(threads, "the bitmap tasks to finish");
  emu::clear_alloc_faults();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(failed.load(), 0);
  EXPECT_LE(emu::mem_outstanding(mem_kind::page), 1u);
  free_spbm(bm);
  emu::exit_process(proc);
}

// All threads add every key; each key has one winner, whose value stays.
class ExtentMapContention : public ChunkMtTest {};

TEST_F(ExtentMapContention, ConcurrentAddsHaveOneWinner) {
  ASSERT_EQ(extent_init_slabs(), 1);
  extent_map *map = nullptr;
  ASSERT_EQ(init_extent_map(&map), 1);
  constexpr int kTasks = 4;
  const u64 keys = (u64)rounds(2000);
  std::vector<std::vector<char>> won(kTasks, std::vector<char>(keys, 0));
  task_struct *proc = emu::create_process("extent_stress");
  std::vector<emu::task_thread> threads;
  for (int i = 0; i < kTasks; i++)
    threads.push_back(emu::start_task(proc, [&, i] {
      for (u64 k = 0; k < keys; k++) {
        // Spread keys over the whole unsigned range.
        u64 key = k * 0x9e3779b97f4a7c15ULL;
        if (extent_add(map, key, (u64)i))
          won[i][k] = 1;
        extent_search(map, key);
      }
    }));
  zlvtest::join_all(threads, "the bitmap tasks to finish");
  for (u64 k = 0; k < keys; k++) {
    int winners = 0, winner = -1;
    for (int i = 0; i < kTasks; i++)
      if (won[i][k]) {
        winners++;
        winner = i;
      }
    ASSERT_EQ(winners, 1) << "key " << k;
    extent_node *e = extent_search(map, k * 0x9e3779b97f4a7c15ULL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, (u64)winner);
  }
  EXPECT_EQ(emu::mem_outstanding_in_cache("zn_extent_node"), keys);
  free_extent_map(map);
  extent_destory_slabs();
  emu::exit_process(proc);
}

}  // namespace
