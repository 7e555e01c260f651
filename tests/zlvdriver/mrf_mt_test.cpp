// Proves that swapping and restoring a disk's request function, and linking
// and unlinking its record, are safe while other tasks keep submitting bios
// to the disk's partitions: no bio is lost or failed, every one reaches the
// medium with its data, and the disk's own function is back at the end, on
// bio-based and multi-queue disks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <emu/disk.h>
#include <emu/irq.h>
#include <emu/task.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/mm.h>

#include "tests/support/fixture.h"
#include "tests/support/page_io.h"
#include "zlvdriver/mrf.h"

namespace {

make_request_fn *disk_own_fn;
std::atomic<int> interposed_calls;

// Stands in for the driver's interposed function. A bio that read the
// queue's function just before a restore may arrive after its record was
// unlinked; it then goes to the disk's own function directly.
blk_qc_t interposed_request(struct request_queue *q, struct bio *bio) {
  interposed_calls++;
  struct saved_mrf *smrf = find_smrf(bio->bi_disk);
  make_request_fn *fn = smrf ? READ_ONCE(smrf->mrf) : disk_own_fn;
  return fn ? fn(q, bio) : blk_mq_make_request(q, bio);
}


struct swap_case {
  const char *name;
  bool multi_queue;
  int submitters;
};
void PrintTo(const swap_case &c, std::ostream *os) { *os << c.name; }

class MrfMtTest : public DriverPlatformTest, public ::testing::WithParamInterface<swap_case> {
 protected:
  void SetUp() override {
    emu::set_irq_threads(4);  // completions of the disk at once on several CPUs
    DriverPlatformTest::SetUp();
    ASSERT_EQ(init_mrf_hash(), 1);
    interposed_calls = 0;
  }
  void TearDown() override {
    free_mrf_hash();
    disk_own_fn = nullptr;
    DriverPlatformTest::TearDown();
  }
};

TEST_P(MrfMtTest, SwapsAndRestoresWhileBiosFlow) {
  constexpr sector_t kP1 = 2048, kP2 = 34816, kPLen = 32768;
  constexpr int kBlocks = 32, kRounds = 200;
  emu::disk_config c;
  c.sectors = kP2 + kPLen;
  c.multi_queue = GetParam().multi_queue;
  c.irq_completion = true;
  c.delay_max_us = 200;
  c.seed = 11;
  c.partitions = {{kP1, kPLen}, {kP2, kPLen}};
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  struct gendisk *disk = emu::disk_gendisk(d);
  struct request_queue *q = disk->queue;
  disk_own_fn = q->make_request_fn;
  struct block_device *parts[2];
  for (int i = 0; i < 2; i++) {
    parts[i] = blkdev_get_by_dev(emu::disk_dev(d, i + 1), FMODE_READ | FMODE_WRITE, nullptr);
    ASSERT_FALSE(IS_ERR(parts[i]));
  }
  // Held for the whole test: bios read the record without a reference.
  struct saved_mrf *s = get_smrf(disk);
  ASSERT_NE(s, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> errors{0}, mismatches{0}, passes{0};
  std::vector<emu::task_thread> tasks;
  for (int t = 0; t < GetParam().submitters; t++) {
    tasks.push_back(emu::start_task(emu::create_process("io"), [&, t] {
      struct block_device *b = parts[t % 2];
      struct page *pg = alloc_page(GFP_KERNEL);
      for (int pass = 0; !stop; pass++) {
        for (int i = 0; i < kBlocks; i++) {
          sector_t sector = (sector_t)(t / 2 * kBlocks + i) * 8;
          char fill = (char)('a' + (t + i + pass) % 26);
          memset(page_address(pg), fill, PAGE_SIZE);
          errors += one_page_io(b, REQ_OP_WRITE, sector, pg) != 0;
          memset(page_address(pg), 0, PAGE_SIZE);
          errors += one_page_io(b, REQ_OP_READ, sector, pg) != 0;
          if (((const char *)page_address(pg))[PAGE_SIZE - 1] != fill) mismatches++;
        }
        passes++;
      }
      __free_page(pg);
    }));
  }

  // Until every submitter has met the swaps for a while.
  for (int round = 0; round < kRounds || interposed_calls < 100 || passes < GetParam().submitters; round++) {
    ASSERT_EQ(set_mrf(s, parts[round % 2], interposed_request), 0);
    ASSERT_EQ(set_mrf(s, parts[(round + 1) % 2], interposed_request), 0);
    EXPECT_EQ(unset_mrf(s), 0);
    EXPECT_EQ(unset_mrf(s), 0);
  }
  stop = true;
  zlvtest::join_all(tasks, "the submitters to finish");

  EXPECT_EQ(errors, 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(q->make_request_fn, disk_own_fn);
  EXPECT_EQ(atomic_read(&s->mapped), 0);
  EXPECT_EQ(find_smrf(disk), nullptr);
  put_smrf(s);
  for (struct block_device *b : parts) blkdev_put(b, FMODE_READ | FMODE_WRITE);
  emu::destroy_disk(d);
}

INSTANTIATE_TEST_SUITE_P(Disks, MrfMtTest,
                         ::testing::Values(swap_case{"OwnRequestFunction", false, 4},
                                           swap_case{"MultiQueue", true, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
