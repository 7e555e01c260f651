// Proves the block layer under real threads: interrupt completions arrive
// after the request function returned and out of submission order,
// blk_cleanup_queue waits for request-function calls inside the queue and
// then refuses bios, a frozen queue holds submitters back, a bio_set
// allocation waits for a returned element, and concurrent submitters to one
// disk keep their data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <emu/disk.h>
#include <emu/irq.h>
#include <emu/mem.h>
#include <emu/task.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/hardirq.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include "tests/support/fixture.h"
#include "tests/support/page_io.h"

namespace {

using namespace std::chrono_literals;

// Waits until cond holds (a test failure after the watchdog's limit).
template <typename F> void wait_until(F cond) { zlvtest::await(cond, "the condition of the test"); }

// Steers threads with atomics: a test starts a task, waits until it reaches a known point or
// pauses briefly, checks that it is held there, then releases and joins it. Bio end callbacks
// report through shared state, either this log, whose vectors are filled under its mutex, or
// file-level atomics that a test resets before checking them. Many callbacks and tasks point at
// locals of the test body, so bios must have ended and tasks must be joined before that body
// returns.
struct ended_log {
  std::mutex lock;
  std::vector<int> order;
  std::vector<bool> in_irq;
  std::atomic<int> count{0};
};

// Travels in bi_private, so both the tag and the log it points to must outlive the bio.
struct tagged {
  ended_log *log;
  int tag;
};

// The count rises only after both vectors have their entry, so a count of 2 means two complete
// entries. The final put releases the bio, which the submitter no longer touches.
void tagged_end(struct bio *bio) {
  auto *t = (tagged *)bio->bi_private;
  {
    std::lock_guard<std::mutex> guard(t->log->lock);
    t->log->order.push_back(t->tag);
    t->log->in_irq.push_back(in_interrupt());
  }
  t->log->count++;
  bio_put(bio);
}

class QueueMtTest : public PlatformTest {};

TEST_F(QueueMtTest, InterruptCompletionsArriveLaterAndOutOfOrder) {
  emu::disk_config c;
  c.minors = 1;
  c.irq_completion = true;
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  ended_log log;
  tagged tags[2] = {{&log, 0}, {&log, 1}};
  for (int i = 0; i < 2; i++) {
    // The first bio takes long, the second none: the second ends first.
    emu::disk_set_completion(d, true, i == 0 ? 200000 : 0, i == 0 ? 200000 : 0);
    // No vectors are reserved: the bio carries no data, since only the time and context of its
    // ending matter.
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    bio->bi_disk = emu::disk_gendisk(d);
    bio->bi_opf = REQ_OP_READ;
    bio->bi_iter.bi_sector = (sector_t)i * 8;
    bio->bi_end_io = tagged_end;
    bio->bi_private = &tags[i];
    generic_make_request(bio);
    if (i == 0) {
      EXPECT_EQ(log.count, 0) << "not ended inside the submission";
    }
  }
  // Waits for the outstanding completions before the log is read without its lock and before the
  // log and tags leave the stack.
  emu::disk_drain(d);
  ASSERT_EQ(log.count, 2);
  EXPECT_EQ(log.order, (std::vector<int>{1, 0}));
  EXPECT_EQ(log.in_irq, (std::vector<bool>{true, true}));
  emu::destroy_disk(d);
}

// A bio-based queue whose request function blocks until released.
struct gate_disk {
  struct gendisk *disk;
  struct request_queue *q;
  // Calls currently blocked in the request function; it falls again when they leave.
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  // Total calls that ever got in. It never falls, so it shows whether a later bio was let through.
  std::atomic<int> reached{0};
};

// Finds its gate through queuedata, which must be set before the first bio is submitted. The bio
// is ended only after the gate opens.
blk_qc_t gate_request(struct request_queue *q, struct bio *bio) {
  auto *g = (gate_disk *)q->queuedata;
  g->reached++;
  g->inside++;
  wait_until([g] { return g->release.load(); });
  g->inside--;
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

// Starts at -1, which differs from both BLK_STS_OK and BLK_STS_IOERR, so a bio that has not ended
// cannot look like one that has.
std::atomic<int> last_status{-1};
void status_end(struct bio *bio) {
  last_status = bio->bi_status;
  bio_put(bio);
}

// The caller only submits the result; status_end records the status and drops the reference.
struct bio *gate_bio(gate_disk *g) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  bio->bi_disk = g->disk;
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_end_io = status_end;
  return bio;
}

TEST_F(QueueMtTest, CleanupWaitsForCallsInsideThenRefuses) {
  gate_disk g;
  g.q = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(g.q, gate_request);
  g.q->queuedata = &g;
  g.disk = alloc_disk(1);
  g.disk->queue = g.q;
  set_capacity(g.disk, 1024);
  // blk_cleanup_queue drops the queue's own reference. This extra one keeps the structure valid
  // for blk_queue_dead and is given back by blk_put_queue at the end.
  ASSERT_TRUE(blk_get_queue(g.q));  // to look at it after cleanup
  last_status = -1;

  task_struct *proc = emu::create_process("submitter");
  emu::task_thread submitter = emu::start_task(proc, [&] { generic_make_request(gate_bio(&g)); });
  // The cleaner must start only once the call is inside; otherwise cleanup could finish with
  // nothing to wait for.
  wait_until([&] { return g.inside.load() == 1; });
  std::atomic<bool> cleaned{false};
  emu::task_thread cleaner = emu::start_task(proc, [&] {
    blk_cleanup_queue(g.q);
    cleaned = true;
  });
  // The dying mark shows that cleanup has begun, so the pause after it tests the wait itself and
  // not a thread that has yet to start.
  wait_until([&] { return blk_queue_dying(g.q); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cleaned) << "cleanup returned while a call was inside";
  // The gate is still closed, so the first bio has not ended and the status can only come from
  // this one. If the queue let it in, the call would block in gate_request and raise reached to 2.
  emu::run_in_process(proc, [&] { generic_make_request(gate_bio(&g)); });
  EXPECT_EQ(last_status, BLK_STS_IOERR) << "a dying queue refuses new bios";
  EXPECT_EQ(g.reached, 1);
  // Opening the gate lets the submitter leave the queue, which in turn lets the cleaner return.
  g.release = true;
  zlvtest::join(cleaner, "the submitting task to finish");
  zlvtest::join(submitter, "the submitting task to finish");
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(blk_queue_dead(g.q));
  blk_put_queue(g.q);
  put_disk(g.disk);
}

std::atomic<int> mq_seen{0};
// Counts the bios that get past the freeze and ends each at once.
blk_qc_t mq_count(struct request_queue *, struct bio *bio) {
  mq_seen++;
  bio_endio(bio);
  return 0;
}

TEST_F(QueueMtTest, FrozenQueueHoldsSubmittersUntilUnfrozen) {
  struct blk_mq_ops ops = {mq_count};
  struct blk_mq_tag_set set = {};
  set.ops = &ops;
  ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
  mq_seen = 0;
  struct request_queue *q = blk_mq_init_queue(&set);
  struct gendisk *disk = alloc_disk(1);
  disk->queue = q;
  set_capacity(disk, 1024);
  // Frozen before the task starts, so its submission cannot slip in first.
  blk_mq_freeze_queue(q);

  task_struct *proc = emu::create_process("submitter");
  std::atomic<bool> returned{false};
  emu::task_thread t = emu::start_task(proc, [&] {
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    bio->bi_disk = disk;
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_end_io = status_end;
    generic_make_request(bio);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  // The task sets returned only after generic_make_request comes back, so false here, with no bio
  // counted, means the submitter is held outside the request function.
  EXPECT_FALSE(returned);
  EXPECT_EQ(mq_seen, 0);
  blk_mq_unfreeze_queue(q);
  zlvtest::join(t, "the submitting task to finish");
  EXPECT_EQ(mq_seen, 1);
  blk_cleanup_queue(q);
  put_disk(disk);
}

TEST_F(QueueMtTest, SleepingBiosetAllocationWaitsForAReturnedElement) {
  // GFP_NOIO includes this flag, so ordinary allocations fail and the bios must come from the
  // pool's reserve. The loop below empties that reserve.
  emu::fail_allocs_with_gfp(__GFP_KSWAPD_RECLAIM);
  struct bio *held[BIO_POOL_SIZE];
  for (struct bio *&b : held) {
    b = bio_alloc(GFP_NOIO, 1);
    ASSERT_NE(b, nullptr);
  }
  task_struct *proc = emu::create_process("allocator");
  std::atomic<struct bio *> got{nullptr};
  emu::task_thread t = emu::start_task(proc, [&] { got = bio_alloc(GFP_NOIO, 1); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), nullptr) << "waiting, not failing";
  // Kept only to compare addresses after the put; the bio is not accessed through it.
  struct bio *returned = held[0];
  bio_put(returned);
  zlvtest::join(t, "the submitting task to finish");
  // Fresh allocations still fail at this point, so the waiting task can only have received the
  // element just put back. The faults are cleared after this check for that reason.
  EXPECT_EQ(got.load(), returned) << "the returned element";
  emu::clear_alloc_faults();
  bio_put(got.load());
  bio_put(held[1]);
}

struct concurrent_case {
  const char *name;
  int threads;
  bool file;   // a host file, read and written by several threads at once
  bool early;  // transfer_on_submit: the data moves in the submitters
};

class ConcurrentIoTest : public PlatformTest, public ::testing::WithParamInterface<concurrent_case> {
 protected:
  void SetUp() override {
    emu::set_irq_threads(4);  // the disk's completions on several CPUs at once
    PlatformTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/zlv-cio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The directory goes last because a backing file may lie in it.
    PlatformTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};


// Each thread owns 16 consecutive blocks of 8 sectors, so no two threads share a sector. Thread 2,
// block 3 is block 35: it starts at sector 280 and is filled with 'a' + 35 % 26, which is 'j'. A
// wrong letter on reading means data went to or came from the wrong place.
TEST_P(ConcurrentIoTest, SubmittersKeepTheirOwnData) {
  const concurrent_case &p = GetParam();
  const int threads = p.threads, blocks = 16;
  emu::disk_config c;
  c.partitions = {{2048, 65536}};
  if (p.file) c.backing_file = dir_ + "/medium";
  c.transfer_on_submit = p.early;
  c.irq_completion = true;
  c.delay_max_us = 500;
  c.seed = 7;
  emu::test_disk *d = emu::create_disk(c);
  ASSERT_NE(d, nullptr);
  struct block_device *b = blkdev_get_by_dev(emu::disk_dev(d, 1), FMODE_READ | FMODE_WRITE, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  std::atomic<int> errors{0}, mismatches{0};
  std::vector<emu::task_thread> tasks;
  for (int t = 0; t < threads; t++) {
    task_struct *proc = emu::create_process("io");
    // t is copied because the loop changes it; the rest is captured by reference and stays alive
    // until join_all returns.
    tasks.push_back(emu::start_task(proc, [&, t] {
      struct page *pg = alloc_page(GFP_KERNEL);
      for (int i = 0; i < blocks; i++) {
        memset(page_address(pg), 'a' + (t * blocks + i) % 26, PAGE_SIZE);
        errors += one_page_io(b, REQ_OP_WRITE, (sector_t)(t * blocks + i) * 8, pg) != 0;
      }
      // Reads reuse the page, which still holds the letter of another block: block 15 before the
      // first read, then the preceding block. A read that moved no data therefore shows up as a
      // mismatch.
      for (int i = 0; i < blocks; i++) {
        errors += one_page_io(b, REQ_OP_READ, (sector_t)(t * blocks + i) * 8, pg) != 0;
        const char *p = (const char *)page_address(pg);
        for (size_t k = 0; k < PAGE_SIZE; k++)
          if (p[k] != 'a' + (t * blocks + i) % 26) {
            // Leaving the loop here counts a bad block once, however many of its bytes differ.
            mismatches++;
            break;
          }
      }
      __free_page(pg);
    }));
  }
  zlvtest::join_all(tasks, "the submitting tasks to finish");
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(mismatches, 0);
  blkdev_put(b, FMODE_READ | FMODE_WRITE);
  emu::destroy_disk(d);
}

// The last argument makes each case's name the test suffix, as in
// SubmittersKeepTheirOwnData/File8.
INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentIoTest,
                         ::testing::Values(concurrent_case{"Memory2", 2, false, false},
                                           concurrent_case{"Memory8", 8, false, false},
                                           concurrent_case{"File8", 8, true, false},
                                           concurrent_case{"MemoryEarly8", 8, false, true},
                                           concurrent_case{"FileEarly16", 16, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// An open whose method keeps asking for a restart is retried until the
// disk lookup fails: deleting the disk meanwhile ends it with -ENXIO.
std::atomic<int> restarting_opens;
std::atomic<bool> deleted;
// The 50th call parks until the disk has been deleted, which guarantees an open in progress at
// that moment. Later calls would not wait, because the comparison is for equality.
int always_restart(struct block_device *, fmode_t) {
  if (++restarting_opens == 50)
    zlvtest::await([] { return deleted.load(); }, "the disk to be deleted");
  return -ERESTARTSYS;
}
blk_qc_t end_request(struct request_queue *, struct bio *bio) {
  bio_endio(bio);
  return BLK_QC_T_NONE;
}

TEST_F(QueueMtTest, RestartingOpenEndsWhenTheDiskGoes) {
  // Static storage zeroes the members that are not set, leaving open as the only method.
  static struct block_device_operations fops;
  fops.open = always_restart;
  // Major 0 asks for a free number, which is returned as a positive value.
  int major = register_blkdev(0, "restart");
  ASSERT_GT(major, 0);
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  blk_queue_make_request(q, end_request);
  struct gendisk *disk = alloc_disk(1);
  disk->major = major;
  disk->fops = &fops;
  disk->queue = q;
  strcpy(disk->disk_name, "rs1");
  set_capacity(disk, 64);
  add_disk(disk);
  restarting_opens = 0;
  deleted = false;
  // Read before the opener starts, so the task needs only the number and not the disk structure.
  dev_t dev = disk_devt(disk);
  long err = 0;
  emu::task_thread opener = emu::start_task(emu::create_process("opener"), [&] {
    err = PTR_ERR(blkdev_get_by_dev(dev, FMODE_READ, nullptr));
  });
  // At 50 the opener has entered the call that waits for deletion, so del_gendisk runs while the
  // open is unfinished.
  wait_until([] { return restarting_opens.load() >= 50; });
  del_gendisk(disk);
  // Set only after del_gendisk has returned, so the retry that follows finds no disk and the open
  // ends with -ENXIO.
  deleted = true;
  zlvtest::join(opener, "the restarting open to end");
  EXPECT_EQ(err, -ENXIO);
  EXPECT_GE(restarting_opens.load(), 50);
  blk_cleanup_queue(q);
  put_disk(disk);
  unregister_blkdev(major, "restart");
}

}  // namespace
