// Proves that generic_make_request dispatches as 4.18 does: nested calls
// only append to the task's pending list, each call's bios go depth first
// (other queues, then the same queue, then the remainder), a null request
// function is served by blk_mq_make_request, and the submission checks end
// bad bios before any driver sees them.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <emu/irq.h>
#include <emu/kallsyms.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <linux/blk-mq.h>
#include <linux/blkdev.h>
#include <linux/kallsyms.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/sprintf.h>

#include "tests/platform/block_support.h"
#include "tests/support/fixture.h"

namespace {

using namespace blocktest;
using strings = std::vector<std::string>;

// The tests submit named bios to script disks whose request functions are lambdas, then compare
// the dispatch order in seen() and the final statuses in ended(). A bio enters names() in
// named_bio, is logged in seen() when script_make_request receives it, and leaves names() in
// named_end when it ends. These containers are function statics that outlive a test, so SetUp
// clears them. TearDown expects names() to be empty, so a named bio has to be ended even when its
// test expects a crash or a refusal.
class SubmitTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    seen().clear();
    ended().clear();
    names().clear();
    a_ = make_script_disk("sda", 8, 1 << 20);
    b_ = make_script_disk("sdb", 9, 1 << 20);
    c_ = make_script_disk("sdc", 10, 1 << 20);
    // The default request function ends the bio with BLK_STS_OK. With an empty on_bio,
    // script_make_request would return without ending it, and TearDown would report the leftover
    // name.
    for (script_disk *d : {a_, b_, c_}) d->on_bio = [](struct request_queue *, struct bio *bio) { return finish(bio); };
  }
  void TearDown() override {
    for (script_disk *d : {a_, b_, c_}) free_script_disk(d);
    EXPECT_TRUE(names().empty()) << "a bio never ended";
    PlatformTest::TearDown();
  }
  script_disk *a_, *b_, *c_;
};

// The submission checks may sleep: a bio submitted from a completion
// callback (interrupt context) or under a spinlock is a BUG, not a dispatch.
class SubmitDeathTest : public SubmitTest {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary again for the child, which runs this test from
    // its beginning, so the setup before the death statement happens there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SubmitTest::SetUp();
  }
};

TEST_F(SubmitDeathTest, SubmittingInInterruptContextIsABug) {
  struct bio *bio = named_bio(a_, "A1", REQ_OP_WRITE, 0);
  EXPECT_DEATH(emu::run_in_irq([bio] { generic_make_request(bio); }),
               "BUG: sleeping function called from invalid context");
  // The crash happens in the child process. In the parent this bio was never submitted, so it is
  // ended here to get its name out of names().
  finish(bio);
}

TEST_F(SubmitDeathTest, SubmittingUnderASpinlockIsABug) {
  DEFINE_SPINLOCK(lock);
  struct bio *bio = named_bio(a_, "A1", REQ_OP_WRITE, 0);
  EXPECT_DEATH(
      {
        spin_lock(&lock);
        generic_make_request(bio);
      },
      "BUG: sleeping function called from invalid context");
  finish(bio);
}

TEST_F(SubmitTest, InsideARequestFunctionSubmittingOnlyAppends) {
  bool checked = false;
  a_->on_bio = [&](struct request_queue *, struct bio *bio) {
    struct bio *inner = named_bio(b_, "B1", REQ_OP_READ, 0);
    // A nested call has no request function result to hand back yet, so it returns BLK_QC_T_NONE.
    EXPECT_EQ(generic_make_request(inner), BLK_QC_T_NONE);
    EXPECT_EQ(seen(), strings{"A1"}) << "the lower bio must not run inside the caller";
    // bio_list[0] collects what the running request function submits. It was empty when A1
    // started, so B1 is its head.
    EXPECT_TRUE(current->bio_list && current->bio_list[0].head == inner);
    checked = true;
    return finish(bio);
  };
  generic_make_request(named_bio(a_, "A1", REQ_OP_WRITE, 0));
  EXPECT_TRUE(checked);
  EXPECT_EQ(seen(), (strings{"A1", "B1"}));
  // A null bio_list marks the task as outside any dispatch. If the pointer stayed set, the next
  // submission would be taken for a nested one and only appended.
  EXPECT_EQ(current->bio_list, nullptr);
}

// While A1 runs, the pending list becomes B1, A2, B2. Sorting puts the other queue first: B1, B2,
// then A2 of A1's own queue. B1 then runs and submits C1, which goes ahead of the remainder B2,
// A2.
TEST_F(SubmitTest, DispatchIsDepthFirstWithLowerQueuesFirst) {
  // A1 makes B1, A2, B2; B1 makes C1.  4.18 order: A1 B1 C1 B2 A2.
  a_->on_bio = [&](struct request_queue *, struct bio *bio) {
    // A2 comes through this same lambda, so the name check keeps it from submitting another round.
    // The name has to be read before finish, which erases it.
    if (names()[bio] == "A1") {
      generic_make_request(named_bio(b_, "B1", REQ_OP_WRITE, 0));
      generic_make_request(named_bio(a_, "A2", REQ_OP_WRITE, 8));
      generic_make_request(named_bio(b_, "B2", REQ_OP_WRITE, 16));
    }
    return finish(bio);
  };
  b_->on_bio = [&](struct request_queue *, struct bio *bio) {
    if (names()[bio] == "B1") generic_make_request(named_bio(c_, "C1", REQ_OP_WRITE, 0));
    return finish(bio);
  };
  generic_make_request(named_bio(a_, "A1", REQ_OP_WRITE, 0));
  EXPECT_EQ(seen(), (strings{"A1", "B1", "C1", "B2", "A2"}));
}

TEST_F(SubmitTest, ResubmittedBioComesBackAfterWhatItsCallSubmittedFirst) {
  // X makes W1 and W2; W1 (first pass) makes R1 and resubmits itself, as a
  // held write does after starting a copy. W2 is the remainder meanwhile.
  int w1_passes = 0;
  a_->on_bio = [&](struct request_queue *, struct bio *bio) {
    const std::string name = names()[bio];
    if (name == "X") {
      generic_make_request(named_bio(a_, "W1", REQ_OP_WRITE, 0));
      generic_make_request(named_bio(a_, "W2", REQ_OP_WRITE, 8));
      return finish(bio);
    }
    // The counter moves only for W1, because the name is tested first. Pass one sees 0 and
    // resubmits; pass two sees 1 and falls through to finish.
    if (name == "W1" && w1_passes++ == 0) {
      generic_make_request(named_bio(a_, "R1", REQ_OP_READ, 0));
      // The bio is handed back to the dispatcher unfinished, so this pass must return without
      // ending it. Submitting R1 first is what puts it ahead of W1's second pass.
      generic_make_request(bio);
      return BLK_QC_T_NONE;
    }
    return finish(bio);
  };
  generic_make_request(named_bio(a_, "X", REQ_OP_WRITE, 100));
  // After X the list is W1, W2. W1's first pass adds R1, W1, and these go before the remainder,
  // giving R1, W1, W2. All are on one queue, so sorting by queue changes nothing.
  EXPECT_EQ(seen(), (strings{"X", "W1", "R1", "W1", "W2"}));
}

TEST_F(SubmitTest, ResultIsTheCookieOfTheLastRequestFunctionCall) {
  a_->on_bio = [&](struct request_queue *, struct bio *bio) -> blk_qc_t {
    if (names()[bio] == "A1") generic_make_request(named_bio(b_, "B1", REQ_OP_READ, 0));
    finish(bio);
    return 11;
  };
  b_->on_bio = [&](struct request_queue *, struct bio *bio) -> blk_qc_t {
    finish(bio);
    return 22;
  };
  // A1 returns 11 first, then the outer call's loop dispatches B1, which returns 22. The caller
  // gets the later value, even though it belongs to a bio it did not submit itself.
  EXPECT_EQ(generic_make_request(named_bio(a_, "A1", REQ_OP_READ, 0)), 22u);
}

// Only the address matters: it shows that the tag set's driver_data arrived as the queue's
// queuedata.
int mq_driver_data;

// The "mq:" prefix and the cookie 7 set this route apart from script_make_request, which logs the
// bare name.
blk_qc_t mq_queue_bio(struct request_queue *q, struct bio *bio) {
  seen().push_back("mq:" + names()[bio]);
  EXPECT_EQ(q->queuedata, &mq_driver_data);
  finish(bio);
  return 7;
}

TEST_F(SubmitTest, NullRequestFunctionIsServedByTheMultiQueuePath) {
  struct blk_mq_ops ops = {mq_queue_bio};
  struct blk_mq_tag_set set = {};
  set.ops = &ops;
  set.driver_data = &mq_driver_data;
  ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
  struct request_queue *q = blk_mq_init_queue(&set);
  ASSERT_FALSE(IS_ERR(q));
  // The null pointer is the condition under test: dispatch has to choose blk_mq_make_request by
  // itself.
  EXPECT_EQ(q->make_request_fn, nullptr);
  struct request_queue *own = a_->disk->queue;
  // named_bio sets just bi_disk, so the queue is found through the disk, and swapping disk->queue
  // redirects the bio. a_->queue still holds the script queue for free_script_disk.
  a_->disk->queue = q;
  EXPECT_EQ(generic_make_request(named_bio(a_, "M1", REQ_OP_WRITE, 0)), 7u);
  EXPECT_EQ(seen(), strings{"mq:M1"});
  EXPECT_EQ(ended()["M1"], BLK_STS_OK);
  // The disk gets its own queue back before q is cleaned up, so it does not point at a dead queue.
  a_->disk->queue = own;
  blk_cleanup_queue(q);
  blk_mq_free_tag_set(&set);
}

TEST_F(SubmitTest, SymbolTableNamesTheMultiQueuePathFromPrintk) {
  unsigned long mq = kallsyms_lookup_name("blk_mq_make_request");
  ASSERT_EQ(mq, (unsigned long)&blk_mq_make_request);
  // The leading space and the newline make this a whole-name match; a longer symbol that contains
  // the name would not satisfy it.
  EXPECT_NE(emu::kallsyms_listing().find(" blk_mq_make_request\n"), std::string::npos);
  // What user space hands the driver: the distance from printk.
  u64 offset = (u64)mq - (u64)kallsyms_lookup_name("printk");
  char name[256];
  // The arithmetic is unsigned, so this also works when the function lies below printk: the
  // subtraction wraps and the addition wraps back. %ps prints the symbol without an offset.
  emu_snprintf(name, sizeof(name), "%ps", (void *)((u64)&printk + offset));
  EXPECT_STREQ(name, "blk_mq_make_request");
}

TEST_F(SubmitTest, MultiQueuePathFailsAQueueWithoutMultiQueueOps) {
  struct bio *bio = named_bio(a_, "W", REQ_OP_WRITE, 0);
  // The call goes straight to the multi-queue path, past the submission checks. a_->queue was set
  // up with a request function and has no multi-queue ops, so the bio is ended with an error.
  blk_mq_make_request(a_->queue, bio);
  EXPECT_EQ(ended()["W"], BLK_STS_IOERR);
}

// One row of the submission checks.
struct check_case {
  // This also becomes the test name suffix, where googletest accepts only letters, digits and
  // underscores.
  const char *name;
  sector_t capacity;
  unsigned op;
  sector_t sector;
  unsigned sectors;
  u8 partno;
  // drop_queue clears the disk's queue pointer just for the submission.
  bool write_cache, discard, drop_queue;
  bool reaches;             // the driver sees it
  int status;               // when it does not
  sector_t driver_sector;   // when it does
  unsigned driver_flags;    // flags left, when it does
  u8 driver_partno = 0;     // 0 once remapped to the whole disk
};
// googletest finds this overload by argument lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.name; }

class SubmitCheckTest : public SubmitTest, public ::testing::WithParamInterface<check_case> {};

TEST_P(SubmitCheckTest, ChecksRunBeforeTheDriver) {
  const check_case &c = GetParam();
  // Four minors leave room for partitions beside the whole disk. Partition 1 starts at sector 20
  // and is 50 long, so sector 5 in it is disk sector 25.
  script_disk *d = make_script_disk("sdp", 11, c.capacity, 4);
  ASSERT_EQ(add_partition(d->disk, 1, 20, 50), 0);
  d->on_bio = [](struct request_queue *, struct bio *bio) { return finish(bio); };
  blk_queue_write_cache(d->queue, c.write_cache, false);
  if (c.discard) blk_queue_flag_set(QUEUE_FLAG_DISCARD, d->queue);

  // The sector and partition number start at values that no row expects, so a driver that was not
  // called cannot pass for one that saw zeros.
  sector_t got_sector = ~0ULL;
  unsigned got_flags = 0;
  u8 got_partno = 0xff;
  d->on_bio = [&](struct request_queue *, struct bio *bio) {
    got_sector = bio->bi_iter.bi_sector;
    // The operation and REQ_SYNC are masked out, so a row lists just the flush flags that should
    // survive.
    got_flags = bio->bi_opf & ~REQ_OP_MASK & ~REQ_SYNC;
    got_partno = bio->bi_partno;
    return finish(bio);
  };
  struct bio *bio = named_bio(d, "bio", c.op, c.sector, c.sectors);
  bio->bi_partno = c.partno;
  struct request_queue *q = d->disk->queue;
  if (c.drop_queue) d->disk->queue = nullptr;
  EXPECT_EQ(generic_make_request(bio), BLK_QC_T_NONE);
  // The pointer is restored before the disk is freed, whether or not the row dropped it.
  d->disk->queue = q;

  if (c.reaches) {
    EXPECT_EQ(seen(), strings{"bio"});
    EXPECT_EQ(got_sector, c.driver_sector);
    EXPECT_EQ(got_flags, c.driver_flags);
    EXPECT_EQ(got_partno, c.driver_partno);
    EXPECT_EQ(ended()["bio"], BLK_STS_OK);
  } else {
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(ended()["bio"], c.status);
  }
  free_script_disk(d);
}

constexpr unsigned W = REQ_OP_WRITE;
constexpr unsigned R = REQ_OP_READ;
constexpr int IOERR = BLK_STS_IOERR;
constexpr int NOTSUPP = BLK_STS_NOTSUPP;
constexpr int OK = BLK_STS_OK;

// Ends are exclusive: 90 + 10 = 100 fits a capacity of 100, while 95 + 10 = 105 does not.
// Partition rows are checked against the partition's length, so 45 + 10 = 55 fails against 50
// although the disk has 1000 sectors. SecureEraseUnsupported turns discard on to show that discard
// support does not imply secure erase. EmptyFlushWithoutCacheEndsAtOnce expects success without a
// driver call, since nothing is left to do once the flush flag is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitCheckTest,
    ::testing::Values(
        check_case{"InsideCapacity", 100, W, 90, 10, 0, false, false, false, true, 0, 90, 0},
        check_case{"EndsPastCapacity", 100, W, 95, 10, 0, false, false, false, false, IOERR, 0, 0},
        check_case{"StartsPastCapacity", 100, R, 101, 1, 0, false, false, false, false, IOERR, 0, 0},
        check_case{"LongerThanCapacity", 100, R, 0, 200, 0, false, false, false, false, IOERR, 0, 0},
        check_case{"ZeroCapacityIsNotChecked", 0, W, 5000, 8, 0, false, false, false, true, 0, 5000, 0},
        check_case{"EmptyBioIsNotChecked", 100, R, 1000, 0, 0, false, false, false, true, 0, 1000, 0},
        check_case{"PartitionRemapped", 1000, W, 5, 8, 1, false, false, false, true, 0, 25, 0},
        check_case{"PastPartitionEnd", 1000, W, 45, 10, 1, false, false, false, false, IOERR, 0, 0},
        check_case{"MissingPartition", 1000, W, 0, 8, 2, false, false, false, false, IOERR, 0, 0},
        check_case{"NoQueue", 1000, W, 0, 8, 0, false, false, true, false, IOERR, 0, 0},
        check_case{"DiscardUnsupported", 1000, REQ_OP_DISCARD, 0, 8, 0, false, false, false, false, NOTSUPP, 0, 0},
        check_case{"DiscardSupported", 1000, REQ_OP_DISCARD, 0, 8, 0, false, true, false, true, 0, 0, 0},
        check_case{"WriteZeroesUnsupported", 1000, REQ_OP_WRITE_ZEROES, 0, 8, 0, false, false, false, false,
                   NOTSUPP, 0, 0},
        check_case{"WriteSameUnsupported", 1000, REQ_OP_WRITE_SAME, 0, 8, 0, false, false, false, false, NOTSUPP,
                   0, 0},
        check_case{"SecureEraseUnsupported", 1000, REQ_OP_SECURE_ERASE, 0, 8, 0, false, true, false, false,
                   NOTSUPP, 0, 0},
        check_case{"EmptyFlushWithoutCacheEndsAtOnce", 1000, W | REQ_PREFLUSH, 0, 0, 0, false, false, false, false,
                   OK, 0, 0},
        check_case{"FlushFlagsDroppedWithoutCache", 1000, W | REQ_PREFLUSH | REQ_FUA, 8, 8, 0, false, false, false,
                   true, 0, 8, 0},
        check_case{"FlushKeptWithCache", 1000, W | REQ_PREFLUSH, 0, 0, 0, true, false, false, true, 0, 0,
                   REQ_PREFLUSH},
        // No sectors, no remap: the driver sees the partition's number.
        check_case{"EmptyFlushToAPartitionIsNotRemapped", 1000, W | REQ_PREFLUSH, 0, 0, 1, true, false, false, true,
                   0, 0, REQ_PREFLUSH, 1},
        check_case{"NowaitOnBioBasedQueue", 1000, W | REQ_NOWAIT, 0, 8, 0, false, false, false, false, NOTSUPP, 0,
                   0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SubmitTest, NestedBioThatFailsItsChecksEndsInsideTheCaller) {
  set_capacity(b_->disk, 100);
  bool ended_inside = false;
  a_->on_bio = [&](struct request_queue *, struct bio *bio) {
    generic_make_request(named_bio(b_, "late", REQ_OP_WRITE, 96, 8));
    // This is read before the outer bio finishes, which proves that checks run at submission time
    // even for nested calls. Sectors 96 to 103 exceed the capacity of 100.
    ended_inside = ended().count("late") == 1;
    EXPECT_TRUE(bio_list_empty(&current->bio_list[0])) << "a failed bio is not queued";
    return finish(bio);
  };
  generic_make_request(named_bio(a_, "A1", REQ_OP_WRITE, 0));
  EXPECT_TRUE(ended_inside);
  EXPECT_EQ(ended()["late"], BLK_STS_IOERR);
  EXPECT_EQ(seen(), strings{"A1"});
}

TEST_F(SubmitTest, WritesToAReadOnlyDeviceOnlyWarnOnce) {
  set_disk_ro(a_->disk, 1);
  uint64_t mark = emu::log_mark();
  // With no data and no write cache this bio ends before the driver, which is why "fua" is absent
  // from seen() below.
  generic_make_request(named_bio(a_, "fua", REQ_OP_WRITE | REQ_FUA, 0, 0));
  EXPECT_TRUE(emu::log_since(mark).empty()) << "an empty flush is no write";
  generic_make_request(named_bio(a_, "W1", REQ_OP_WRITE, 0));
  generic_make_request(named_bio(a_, "W2", REQ_OP_WRITE, 8));
  EXPECT_EQ(seen(), (strings{"W1", "W2"}));
  EXPECT_EQ(ended()["W1"], OK);
  EXPECT_EQ(ended()["W2"], OK);
  // Two writes leave one line, and both still reached the driver with status OK.
  EXPECT_EQ(emu::log_since(mark),
            (std::vector<emu::log_line>{
                {4, "generic_make_request: Trying to write to read-only block-device sda (partno 0)"}}));
}

TEST_F(SubmitTest, BeyondEndOfDeviceIsReported) {
  set_capacity(a_->disk, 100);
  uint64_t mark = emu::log_mark();
  generic_make_request(named_bio(a_, "late", REQ_OP_WRITE, 96, 8));
  strings lines = emu::log_texts_since(mark);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "attempt to access beyond end of device");
  // want is the exclusive end, 96 + 8 = 104, and limit is the capacity.
  EXPECT_EQ(lines[1], "sda: rw=1, want=104, limit=100");
}

TEST_F(SubmitTest, CleanedUpQueueRefusesBios) {
  script_disk *d = make_script_disk("sdq", 12, 1000);
  // The reference must be taken before cleanup, because blk_get_queue refuses a dying queue, as
  // checked below.
  ASSERT_TRUE(blk_get_queue(d->queue));  // keeps the queue after cleanup
  blk_cleanup_queue(d->queue);
  EXPECT_TRUE(blk_queue_dying(d->queue));
  EXPECT_TRUE(blk_queue_dead(d->queue));
  EXPECT_FALSE(blk_get_queue(d->queue));
  generic_make_request(named_bio(d, "after", REQ_OP_WRITE, 0));
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(ended()["after"], BLK_STS_IOERR);
  // The queue is already cleaned up, so free_script_disk, which would do that again, is replaced
  // by its remaining steps plus the drop of the extra reference.
  blk_put_queue(d->queue);
  put_disk(d->disk);
  delete d;
}

TEST_F(SubmitTest, FrozenQueueTurnsNowaitBiosAway) {
  struct blk_mq_ops ops = {mq_queue_bio};
  struct blk_mq_tag_set set = {};
  set.ops = &ops;
  set.driver_data = &mq_driver_data;
  ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
  struct request_queue *q = blk_mq_init_queue(&set);
  struct request_queue *own = a_->disk->queue;
  a_->disk->queue = q;
  blk_mq_freeze_queue(q);
  // REQ_NOWAIT is essential here. A plain bio would sleep until the queue is unfrozen, and this
  // same thread does the unfreezing.
  generic_make_request(named_bio(a_, "nowait", REQ_OP_WRITE | REQ_NOWAIT, 0));
  EXPECT_EQ(ended()["nowait"], BLK_STS_AGAIN);
  blk_mq_unfreeze_queue(q);
  // The same flags succeed once the queue is thawed, so the earlier refusal came from the freeze
  // and not from REQ_NOWAIT itself.
  generic_make_request(named_bio(a_, "later", REQ_OP_WRITE | REQ_NOWAIT, 0));
  EXPECT_EQ(seen(), strings{"mq:later"});
  a_->disk->queue = own;
  blk_cleanup_queue(q);
}

// Does nothing, because submit_bio_wait puts its own completion callback on the bio.
void wait_end(struct bio *) {}

TEST_F(SubmitTest, SubmitBioWaitReturnsTheErrnoAndKeepsTheBio) {
  a_->on_bio = [](struct request_queue *, struct bio *bio) {
    // The test sets a plain REQ_OP_WRITE, so this flag must have been added by submit_bio_wait.
    EXPECT_TRUE(bio->bi_opf & REQ_SYNC);
    return finish(bio, BLK_STS_NOSPC);
  };
  // The bio is built by hand because named_end would put it on completion, while here the caller
  // keeps its reference. Having no name, it is logged in seen() as "?".
  struct bio *bio = bio_kmalloc(GFP_KERNEL, 0);
  bio->bi_disk = a_->disk;
  bio->bi_opf = REQ_OP_WRITE;
  bio->bi_iter.bi_size = 4096;
  bio->bi_end_io = wait_end;
  EXPECT_EQ(submit_bio_wait(bio), -ENOSPC);
  bio_put(bio);  // still ours
}

}  // namespace
