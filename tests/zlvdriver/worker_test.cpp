// Proves what a donated thread does before it attaches and what the queue
// does without one: the worker registry, queueing, the refusals of
// RunIOThread (unreadable record, no session, no memory, an unusable
// buffer) and the ending of bios left on a queue that no worker serves.
#include <gtest/gtest.h>

#include <linux/sched.h>

#include "tests/zlvdriver/backing_support.h"

using namespace zlvtest;

namespace {

// These tests call the driver's entry points directly on the test thread, so current plays the
// donated thread. Queue tests build a session with a queue but start nothing to drain it, which
// holds submitted bios in place until end_queued_bios runs. Tests of RunIOThread pass a thread
// record through cow_ioctl, then compare the return value, the logged text and the global
// registry. That registry and the session list outlive a call, so a test unlinks what it added
// itself.
constexpr int BLK_ERR = 10; // BLK_STS_IOERR

// Counts the records of all threads, so a leftover shows up even when is_cow_thread() says 0 for
// the caller.
size_t registrations() {
  cow_pid_tracker *t;
  size_t n = 0;
  list_for_each_entry(t, &cow_pids_list, list) n++;
  return n;
}

class RegistryTest : public DriverTest {};

TEST_F(RegistryTest, ThreadIsRegisteredOnceAndRemovedWithAllItsRecords) {
  EXPECT_EQ(is_cow_thread(), 0);
  ASSERT_EQ(add_cow_thread(), 0);
  ASSERT_EQ(add_cow_thread(), 0);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(is_cow_thread(), 1);

  // A stray second record of the same thread goes too.
  cow_pid_tracker *extra = (cow_pid_tracker *)kmalloc(sizeof(*extra), GFP_KERNEL);
  // With the caller's own pid this is a duplicate that add_cow_thread would not create, so removal
  // must not stop at the first match.
  extra->pid = current->pid;
  list_add_tail(&extra->list, &cow_pids_list);
  remove_cow_thread();
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(is_cow_thread(), 0);
}

TEST_F(RegistryTest, OtherThreadsRecordsStay) {
  cow_pid_tracker *other = (cow_pid_tracker *)kmalloc(sizeof(*other), GFP_KERNEL);
  // Any pid other than the caller's would do. remove_cow_thread leaves this record linked, so the
  // test has to unlink and free it.
  other->pid = current->pid + 1000;
  list_add_tail(&other->list, &cow_pids_list);
  ASSERT_EQ(add_cow_thread(), 0);

  remove_cow_thread();
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(is_cow_thread(), 0);
  list_del(&other->list);
  kfree(other);
}

TEST_F(RegistryTest, NoMemoryForARecordIsReported) {
  emu::fail_nth_alloc(1, emu::mem_kind::kmalloc);
  // Failure is reported as a positive 1, not as a negative errno, so a caller testing for r < 0
  // would miss it.
  EXPECT_EQ(add_cow_thread(), 1);
  EXPECT_EQ(is_cow_thread(), 0);
  EXPECT_EQ(registrations(), 0u);
}

/* ---- queue without a worker ---- */

class QueueTest : public DriverTest {
protected:
  // The queue must be added before iot is read. iot is borrowed from the session and is not
  // released separately.
  void SetUp() override {
    DriverTest::SetUp();
    cs = new_backing_session(BLK, 3);
    add_worker_queue(cs);
    iot = cs->thread_info->io_threads[0];
  }
  void TearDown() override {
    put_cow_session(cs);
    DriverTest::TearDown();
  }
  cow_session *cs = nullptr;
  io_thread *iot = nullptr;
};

std::atomic<int> io_wakes;
// Runs in place of the default wake function. Returning 0 tells the wait queue that no task was
// woken, and the entry stays queued, so it counts the second submit too.
int count_wake(wait_queue_entry *, unsigned, int, void *) {
  io_wakes++;
  return 0;
}

TEST_F(QueueTest, SubmitAppendsInArrivalOrderAndWakesTheWorker) {
  test_bio a(REQ_OP_WRITE, 0, {BLK}), b(REQ_OP_READ, 8, {BLK});
  wait_queue_entry watcher;
  init_waitqueue_entry(&watcher, current);
  watcher.func = count_wake;
  add_wait_queue(&iot->io_wait, &watcher);
  io_wakes = 0;
  // a already points at b before either is queued. After both submits a must be the head, b the
  // tail, and b must end the chain with a null link.
  a.get()->bi_next = b.get(); // stale link from an earlier list

  submit(cs, iot, a.get());
  submit(cs, iot, b.get());

  EXPECT_EQ(io_wakes.load(), 2);
  EXPECT_EQ(atomic_read(&iot->bio_list_count), 2);
  EXPECT_EQ(iot->bio_list.head, a.get());
  EXPECT_EQ(iot->bio_list.tail, b.get());
  EXPECT_EQ(b.get()->bi_next, nullptr);
  // The watcher and both bios live on this stack frame, so they must leave the queue before the
  // test returns.
  remove_wait_queue(&iot->io_wait, &watcher);
  end_queued_bios(cs);
}

TEST_F(QueueTest, BiosLeftOnTheQueueAreEndedWithIOErrorAndUncounted) {
  test_bio a(REQ_OP_WRITE, 0, {BLK}), b(REQ_OP_READ, 8, {BLK, BLK}), c(REQ_OP_WRITE, 16, {});
  // Taken as a baseline because the counter is global: the three bios raise it by 3, and ending
  // them must bring it back exactly.
  long dirty = emu::node_page_state(NR_FILE_DIRTY);
  produce(cs, a.get());
  produce(cs, b.get());
  produce(cs, c.get());
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty + 3);

  end_queued_bios(cs);

  for (test_bio *t : {&a, &b, &c}) {
    EXPECT_EQ(t->ends(), 1);
    EXPECT_EQ(t->status(), BLK_ERR);
  }
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty);
  EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
  EXPECT_TRUE(bio_list_empty(&iot->bio_list));
  end_queued_bios(cs); // nothing left: nothing ended twice
  EXPECT_EQ(a.ends(), 1);
}

TEST_F(QueueTest, HalfBuiltSessionHasNoBiosToEnd) {
  cow_session *bare = new_backing_session(BLK, 4);
  end_queued_bios(bare);
  // The first call ran before this assignment. The zeroed record gives the second stage:
  // thread_info is set but holds no queue yet.
  bare->thread_info = (io_thread_info *)kzalloc(sizeof(io_thread_info), GFP_KERNEL);
  end_queued_bios(bare);
  put_cow_session(bare);
}

/* ---- RunIOThread before attaching ---- */

class RunIOThreadTest : public DriverTest {
protected:
  long run(const zn_thread_info &zti) {
    // The mark is taken before the call, so errors() returns only what this call logged.
    uint64_t before = emu::log_mark();
    long r = cow_ioctl(nullptr, nullptr, RunIOThread, (unsigned long)&zti);
    mark = before;
    return r;
  }
  // Keeps only level 3, the kernel's error level, so that lines of other levels do not upset the
  // exact comparisons.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const emu::log_line &l : emu::log_since(mark))
      if (l.level == 3)
        out.push_back(l.text);
    return out;
  }
  uint64_t mark = 0;
};

TEST_F(RunIOThreadTest, UnreadableRecordIsRefusedWithOne) {
  // A PROT_NONE page is mapped but faults on access, which makes copying the record fail.
  void *hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uint64_t m = emu::log_mark();

  EXPECT_EQ(cow_ioctl(nullptr, nullptr, RunIOThread, (unsigned long)hole), 1);
  EXPECT_EQ(emu::log_texts_since(m),
            std::vector<std::string>{err("Could not get session ID from user space.")});
  munmap(hole, 4096);
}

TEST_F(RunIOThreadTest, UnknownSessionEndsTheThreadAtOnce) {
  // No session 42 is listed, so the thread leaves before the buffer address matters. The result is
  // 0, and only the log tells this from a normal end.
  zn_thread_info zti = {1, 42, 0, 65536, 0x10000};

  EXPECT_EQ(run(zti), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{err("started new thread without a session, thread exiting.")});
  EXPECT_EQ(is_cow_thread(), 0);
  EXPECT_EQ(registrations(), 0u);
}

struct nomem_case {
  const char *name;
  // Counted from 1 after arming: 2 lets the first kmalloc succeed and fails the next.
  unsigned long nth_kmalloc;
  const char *message;
};
// Lets GoogleTest print the case name instead of the raw bytes of the struct.
void PrintTo(const nomem_case &c, std::ostream *os) { *os << c.name; }

class RunIOThreadNoMemTest : public RunIOThreadTest, public ::testing::WithParamInterface<nomem_case> {};

// The extent map record first, then the registry record.
TEST_P(RunIOThreadNoMemTest, ThreadEndsAtOnceWithItsMessage) {
  zn_thread_info zti = {1, 42, 0, 65536, 0x10000};
  emu::fail_nth_alloc(GetParam().nth_kmalloc, emu::mem_kind::kmalloc);

  EXPECT_EQ(run(zti), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{err(GetParam().message)});
  EXPECT_EQ(registrations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Worker, RunIOThreadNoMemTest,
                         ::testing::Values(nomem_case{"ExtentMap", 1, "could not allocate extent map!"},
                                           nomem_case{"Registration", 2, "could not add thread!"}),
                         [](const ::testing::TestParamInfo<nomem_case> &i) { return std::string(i.param.name); });

struct buffer_case {
  const char *name;
  // Signed, so that a negative size can reach the driver's check.
  int buffer_size;
  bool null_addr;
};
void PrintTo(const buffer_case &c, std::ostream *os) { *os << c.name; }

class RunIOThreadBufferTest : public RunIOThreadTest, public ::testing::WithParamInterface<buffer_case> {
protected:
  // The session is put on the global list because RunIOThread looks it up by number; otherwise the
  // missing session would end the call before the buffer check.
  void SetUp() override {
    RunIOThreadTest::SetUp();
    cs = new_backing_session(BLK, 3);
    add_worker_queue(cs);
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
  }
  void TearDown() override {
    down(&session_list_lock);
    // Unlinked before the reference is dropped, so the list does not keep a pointer to a released
    // session.
    list_del(&cs->list);
    up(&session_list_lock);
    put_cow_session(cs);
    RunIOThreadTest::TearDown();
  }
  cow_session *cs = nullptr;
  staging mem{16384};
};

// A read window of one block and a write window of at least one more.
TEST_P(RunIOThreadBufferTest, UnusableBufferIsRefusedBeforeTheThreadAttaches) {
  const buffer_case &c = GetParam();
  unsigned long addr = c.null_addr ? 0 : mem.addr();
  // The 7 comes back in the expected message, and 3 matches the session made in SetUp.
  zn_thread_info zti = {7, 3, 0, c.buffer_size, addr};

  EXPECT_EQ(run(zti), -EINVAL);
  char text[160];
  emu_snprintf(text, sizeof(text),
               "zlv: ERROR: COW Thread (7) was given an unusable buffer %p + %d: it must hold two blocks of "
               "4096 bytes.",
               (void *)addr, c.buffer_size);
  EXPECT_EQ(errors(), std::vector<std::string>{text});
  // Not attached: the session can still get its worker; a wait for this
  // thread ends all the same.
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
  // A count of 1 means the completion was signalled once with nobody waiting, so a later wait
  // returns at once.
  EXPECT_EQ(cs->thread_info->io_thread_done.done, 1u);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(is_error(cs), 0);
  EXPECT_EQ(registrations(), 0u);
}

// Two blocks need 2 * 4096 = 8192 bytes, so 8191 is the largest size refused. NullAddress has an
// ample size, which leaves the address as the sole reason.
INSTANTIATE_TEST_SUITE_P(Worker, RunIOThreadBufferTest,
                         ::testing::Values(buffer_case{"NullAddress", 65536, true},
                                           buffer_case{"OnlyTheReadWindow", 4096, false},
                                           buffer_case{"OneByteShort", 8191, false},
                                           buffer_case{"Negative", -65536, false}),
                         [](const ::testing::TestParamInfo<buffer_case> &i) { return std::string(i.param.name); });

} // namespace
