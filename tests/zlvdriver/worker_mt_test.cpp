// Proves the donated worker on a real agent thread: it attaches once,
// serves its queue against the agent's backing file through the agent's
// buffer, is recognised as a worker only on its own thread, turns later
// threads away, drains with I/O errors on stop or on a file error (at
// attach or while serving), and wakes queue_wait once fewer than 256 bios
// remain.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <emu/task.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>

#include "tests/zlvdriver/backing_support.h"

using namespace zlvtest;

namespace {

constexpr int BLK_ERR = 10; // BLK_STS_IOERR
constexpr int SESSION = 3;
constexpr int BUFFER = 65536;

// Polls until cond holds (10 s at most: a hang fails the test, it is not
// a timing assertion).
template <typename F> bool eventually(F cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class WorkerTest : public DriverTest {
protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (!extent_node_slab) {
      ASSERT_EQ(extent_init_slabs(), 1);
      own_slab = true;
    }
    int r = emu::mknod("/dev/zlvdriver", S_IFCHR | 0600, MKDEV(120, 0));
    ASSERT_TRUE(r == 0 || r == -EEXIST);
    agent = emu::create_process("wyr-agent");
    emu::run_in_process(agent, [&] {
      backing_fd = backing.open();
      ctl_fd = sys_open("/dev/zlvdriver", O_RDWR, 0);
    });
    ASSERT_GE(backing_fd, 0);
    ASSERT_GE(ctl_fd, 0);
    cs = new_backing_session(BLK, SESSION);
    add_worker_queue(cs);
    iot = cs->thread_info->io_threads[0];
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
  }
  void TearDown() override {
    for (emu::task_thread &t : workers)
      if (t.joinable())
        zlvtest::join(t, "the worker thread to leave");
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
    end_queued_bios(cs);
    put_cow_session(cs);
    emu::exit_process(agent);
    backing.forget();
    if (own_slab)
      extent_destory_slabs();
    DriverTest::TearDown();
  }

  zn_thread_info record(int id, long fd = -2, int size = BUFFER) {
    return zn_thread_info{id, SESSION, (int32_t)(fd == -2 ? backing_fd : fd), size, mem.addr()};
  }
  // Donates an agent thread: RunIOThread on the control device. after runs
  // on the same thread once the command has returned.
  emu::task_thread &donate(zn_thread_info zti, std::atomic<long> *result,
                           std::function<void()> after = nullptr) {
    workers.push_back(emu::start_task(agent, [this, zti, result, after] {
      result->store(sys_ioctl((unsigned)ctl_fd, RunIOThread, (unsigned long)&zti));
      if (after)
        after();
    }));
    return workers.back();
  }
  bool attached() {
    return wait_for_completion_timeout(&cs->thread_info->io_thread_done, msecs_to_jiffies(30000)) > 0;
  }
  // What stop does for the worker.
  void stop() {
    atomic_inc(&cs->thread_info->io_threads_stop);
    if (atomic_read(&iot->started) > 0)
      wake_up(&iot->io_wait);
  }

  HostBackingFile backing;
  staging mem{BUFFER};
  task_struct *agent = nullptr;
  long backing_fd = -1, ctl_fd = -1;
  cow_session *cs = nullptr;
  io_thread *iot = nullptr;
  bool own_slab = false;
  std::list<emu::task_thread> workers; // stable references
};

TEST_F(WorkerTest, ServesItsQueueThroughTheAgentsBufferUntilStopped) {
  std::atomic<long> result{-1};
  uint64_t mark = emu::log_mark();
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(attached());
  EXPECT_EQ(get_users(cs), 1u);

  const auto a = pattern(BLK, 1), b = pattern(BLK, 2);
  test_bio wa(REQ_OP_WRITE, 40 * 8, {BLK}), wb(REQ_OP_WRITE, 0, {BLK});
  test_bio ra(REQ_OP_READ, 40 * 8, {BLK});
  wa.fill(a);
  wb.fill(b);
  produce(cs, wa.get());
  ASSERT_TRUE(eventually([&] { return wa.ends() == 1; }));
  // The write window begins one block into the donated buffer.
  EXPECT_EQ(std::vector<unsigned char>(mem.mem.begin() + BLK, mem.mem.begin() + 2 * BLK), a);

  produce(cs, wb.get()); // another chunk: the window moves on
  produce(cs, ra.get());
  ASSERT_TRUE(eventually([&] { return ra.ends() == 1; }));
  EXPECT_EQ(wa.status(), 0);
  EXPECT_EQ(wb.status(), 0);
  EXPECT_EQ(ra.status(), 0);
  EXPECT_EQ(ra.data(), a);
  // Block 40 came back through the read window, the buffer's first block.
  EXPECT_EQ(std::vector<unsigned char>(mem.mem.begin(), mem.mem.begin() + BLK), a);
  EXPECT_EQ(backing.contents(32768, BLK), a); // chunk 1 took slot 0

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  char info[128];
  emu_snprintf(info, sizeof(info), "zlv: INFO: zlv_io: Thread(0) with user space address %p + %d",
               (void *)mem.addr(), BUFFER);
  EXPECT_TRUE(emu::log_find(6, info)) << emu::log_dump();
  for (const emu::log_line &l : emu::log_since(mark))
    EXPECT_NE(l.level, 3) << l.text;
}

// A buffer of 256 KiB gives a read window of 64 KiB: a copied run of 16
// blocks is one file read, and a block written again after the window was
// filled is read back new, never from the stale window.
TEST_F(WorkerTest, ALargeBufferReadsACopiedRunInOneFileCall) {
  constexpr int LARGE = 262144;
  constexpr unsigned RUN = 16;
  staging big{LARGE};
  emu::file_stats st;
  auto stats = [&] {
    emu::run_in_process(agent, [&] {
      struct file *f = fget((unsigned)backing_fd);
      st = emu::get_file_stats(f);
      fput(f);
    });
    return st;
  };
  auto finish = [&](test_bio &b) {
    produce(cs, b.get());
    ASSERT_TRUE(eventually([&] { return b.ends() == 1; }));
    ASSERT_EQ(b.status(), 0);
  };
  emu::run_in_process(agent, [&] {
    struct file *f = fget((unsigned)backing_fd);
    ASSERT_EQ(emu::set_file_faults(f, emu::file_faults{}), 0);
    fput(f);
  });
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(zn_thread_info{1, SESSION, (int32_t)backing_fd, LARGE, big.addr()}, &result);
  ASSERT_TRUE(attached());

  std::vector<unsigned char> all;
  for (unsigned i = 0; i < RUN; i++) {
    const auto d = pattern(BLK, (unsigned char)(i + 1));
    all.insert(all.end(), d.begin(), d.end());
  }
  test_bio wr(REQ_OP_WRITE, 0, std::vector<unsigned>(RUN, BLK));
  wr.fill(all);
  finish(wr);
  test_bio other(REQ_OP_WRITE, 40 * 8, {BLK}); // another chunk: the run goes to the file
  other.fill(pattern(BLK, 99));
  finish(other);

  long reads = stats().read_calls;
  test_bio rd(REQ_OP_READ, 0, std::vector<unsigned>(RUN, BLK));
  finish(rd);
  EXPECT_EQ(rd.data(), all);
  EXPECT_EQ(stats().read_calls - reads, 1);

  const auto fresh = pattern(BLK, 77);
  test_bio again(REQ_OP_WRITE, 3 * 8, {BLK});
  again.fill(fresh);
  finish(again);
  test_bio move(REQ_OP_WRITE, 41 * 8, {BLK}); // the write window moves on
  move.fill(pattern(BLK, 98));
  finish(move);
  test_bio rd3(REQ_OP_READ, 3 * 8, {BLK});
  finish(rd3);
  EXPECT_EQ(rd3.data(), fresh);
  test_bio rd4(REQ_OP_READ, 4 * 8, {BLK});
  finish(rd4);
  EXPECT_EQ(rd4.data(), pattern(BLK, 5));

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(cs->errorMsg[0], 0) << cs->errorMsg;
}

// Reads of several blocks, with a read window of 64 KiB (a buffer of 256
// KiB) served by runs of blocks that lie back to back in the file and
// otherwise block by block: whatever the runs (across chunks whose slots lie
// apart, partly in a write window not yet written back, over blocks of a
// slot never written, with sector-sized pieces among them), every byte
// comes back as it was last written, as it does with a small buffer.
class RunReadTest : public WorkerTest, public ::testing::WithParamInterface<int> {
protected:
  // The worker's view: block -> contents (blocks of a chunk with a slot
  // that were never written read as zeros).
  std::map<u64, std::vector<unsigned char>> model;
  void write_blocks(u64 first, u64 n, unsigned char gen) {
    std::vector<unsigned char> all;
    for (u64 b = first; b < first + n; b++) {
      auto d = pattern(BLK, (unsigned char)(gen + b));
      all.insert(all.end(), d.begin(), d.end());
      model[b] = d;
      for (u64 c = b / 32 * 32; c < b / 32 * 32 + 32; c++)
        model.emplace(c, std::vector<unsigned char>(BLK, 0));
    }
    test_bio wr(REQ_OP_WRITE, first * 8, std::vector<unsigned>(n, BLK));
    wr.fill(all);
    produce(cs, wr.get());
    ASSERT_TRUE(eventually([&] { return wr.ends() == 1; }));
    ASSERT_EQ(wr.status(), 0);
  }
  void expect_read(sector_t sector, std::vector<unsigned> segs) {
    test_bio rd(REQ_OP_READ, sector, segs);
    produce(cs, rd.get());
    ASSERT_TRUE(eventually([&] { return rd.ends() == 1; }));
    ASSERT_EQ(rd.status(), 0) << "read at sector " << sector;
    std::vector<unsigned char> want;
    size_t bytes = 0;
    for (unsigned l : segs)
      bytes += l;
    for (size_t at = 0; at < bytes; at += 512) {
      u64 s = sector + at / 512;
      const auto &blk = model.at(s / 8);
      want.insert(want.end(), blk.begin() + (long)(s % 8) * 512, blk.begin() + (long)(s % 8 + 1) * 512);
    }
    EXPECT_TRUE(rd.data() == want) << "read at sector " << sector;
  }
};

TEST_P(RunReadTest, ReadsOfSeveralBlocksGiveBackWhatWasLastWritten) {
  staging buf{(size_t)GetParam()};
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(zn_thread_info{1, SESSION, (int32_t)backing_fd, GetParam(), buf.addr()}, &result);
  ASSERT_TRUE(attached());

  // Chunk 0 takes slot 0, chunk 2 slot 1, chunk 1 slot 2.
  write_blocks(0, 16, 1);
  write_blocks(16, 16, 2);
  write_blocks(64, 16, 3);
  write_blocks(32, 10, 4);
  // Across chunks 0 and 1, whose slots lie apart; into blocks never written.
  expect_read(24 * 8, std::vector<unsigned>(16, BLK));
  expect_read(36 * 8, std::vector<unsigned>(16, BLK));
  // Chunk 2 may still be in the write window.
  expect_read(64 * 8, std::vector<unsigned>(16, BLK));
  // Written again after the read window was filled over it.
  write_blocks(26, 2, 9);
  expect_read(24 * 8, std::vector<unsigned>(16, BLK));
  // Sector-sized pieces between whole blocks, and a piece across a block.
  expect_read(2 * 8, {BLK, BLK, 512, 512, 512, 512, 512, 512, 512, 512, BLK, BLK});
  expect_read(2 * 8 + 4, {512, 512, 512, 512, BLK, BLK, BLK});
  // Sixteen blocks of one run more than the window holds at once.
  expect_read(0, std::vector<unsigned>(32, BLK));

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(cs->errorMsg[0], 0) << cs->errorMsg;
}

INSTANTIATE_TEST_SUITE_P(Buffers, RunReadTest, ::testing::Values(BUFFER, 262144, 1048576),
                         [](const auto &info) { return "buffer_" + std::to_string(info.param); });

// A run of blocks whose file read fails fails the session with the same
// messages as a read of its first block alone.
class RunReadFailureTest : public WorkerTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RunReadFailureTest, AFailedFillIsReportedAsThatOfTheFirstBlock) {
  constexpr int LARGE = 262144;
  staging buf{LARGE};
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(zn_thread_info{1, SESSION, (int32_t)backing_fd, LARGE, buf.addr()}, &result);
  ASSERT_TRUE(attached());
  test_bio wr(REQ_OP_WRITE, 0, std::vector<unsigned>(16, BLK));
  produce(cs, wr.get());
  test_bio other(REQ_OP_WRITE, 40 * 8, {BLK}); // the run goes to the file
  produce(cs, other.get());
  ASSERT_TRUE(eventually([&] { return other.ends() == 1; }));
  ASSERT_EQ(wr.status(), 0);
  emu::run_in_process(agent, [&] {
    struct file *f = fget((unsigned)backing_fd);
    emu::file_faults ff;
    ff.on_read.nth = 1;
    ASSERT_EQ(emu::set_file_faults(f, ff), 0);
    fput(f);
  });
  uint64_t mark = emu::log_mark();
  test_bio rd(REQ_OP_READ, 3 * 8, std::vector<unsigned>(GetParam(), BLK));
  produce(cs, rd.get());
  ASSERT_TRUE(eventually([&] { return rd.ends() == 1; }));
  EXPECT_EQ(rd.status(), BLK_ERR);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_EQ(emu::log_texts_since(mark),
            (std::vector<std::string>{
                "zlv: ERROR: An error occurred while reading from file: offset 12288, length 65536, got -5, needed 4096",
                "zlv: ERROR: An error occurred while reading from backing buffer!",
                "zlv: ERROR: Failed to do IO on block, return value 0 expected 4096",
                "zlv: ERROR: Failed to do file io!",
            }));
  stop();
  zlvtest::join(w, "the worker thread to leave");
}

INSTANTIATE_TEST_SUITE_P(Blocks, RunReadFailureTest, ::testing::Values(1u, 16u),
                         [](const auto &info) { return "blocks_" + std::to_string(info.param); });

// A run of blocks written into a window that cannot be written back fails
// the session with the same messages as a write of one block there.
TEST_P(RunReadFailureTest, AFailedWriteBackIsReportedAsThatOfTheFirstBlock) {
  constexpr int LARGE = 262144;
  staging buf{LARGE};
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(zn_thread_info{1, SESSION, (int32_t)backing_fd, LARGE, buf.addr()}, &result);
  ASSERT_TRUE(attached());
  test_bio first(REQ_OP_WRITE, 0, {BLK});
  produce(cs, first.get());
  ASSERT_TRUE(eventually([&] { return first.ends() == 1; }));
  ASSERT_EQ(first.status(), 0);
  emu::run_in_process(agent, [&] {
    struct file *f = fget((unsigned)backing_fd);
    emu::file_faults ff;
    ff.fail_write = 1;
    ASSERT_EQ(emu::set_file_faults(f, ff), 0);
    fput(f);
  });
  uint64_t mark = emu::log_mark();
  // Another chunk: the window holding block 0 must go to the file first.
  test_bio wr(REQ_OP_WRITE, 32 * 8, std::vector<unsigned>(GetParam(), BLK));
  produce(cs, wr.get());
  ASSERT_TRUE(eventually([&] { return wr.ends() == 1; }));
  EXPECT_EQ(wr.status(), BLK_ERR);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_EQ(emu::log_texts_since(mark),
            (std::vector<std::string>{
                "zlv: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5 @ " +
                    kptr((const void *)(buf.addr() + 65536)),
                "zlv: ERROR: An error occurred while writing to backing buffer!",
                "zlv: ERROR: Failed to do IO on block, return value 0 expected 4096",
                "zlv: ERROR: Failed to do file io!",
            }));
  stop();
  zlvtest::join(w, "the worker thread to leave");
}

TEST_F(WorkerTest, ThreadIsMadeAWorkerOfTheAgentProcess) {
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(attached());
  task_struct *t = w.task();

  char comm[TASK_COMM_LEN];
  get_task_comm(comm, t);
  EXPECT_STREQ(comm, "zlv_io/3/0");
  EXPECT_EQ(task_nice(t), -19);
  EXPECT_EQ(t->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), (unsigned)(PF_NOFREEZE | PF_LESS_THROTTLE));
  // Every signal of the agent process is ignored from now on.
  for (int sig = 1; sig <= _NSIG; sig++)
    EXPECT_EQ(agent->sighand->action[sig - 1].sa.sa_handler, SIG_IGN) << sig;
  emu::raise_signal(t, SIGTERM);
  EXPECT_FALSE(signal_pending(t));
  EXPECT_NE(emu::init_task()->sighand->action[SIGTERM - 1].sa.sa_handler, SIG_IGN);

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
  get_task_comm(comm, t);
  EXPECT_STREQ(comm, "zlv_io/3/0");
}

// SIGKILL cannot be ignored: a killed agent's worker would otherwise wake
// at once from every wait and spin there, with nothing queued to fail it.
TEST_F(WorkerTest, KillOfTheAgentEndsAnIdleWorkerAndFailsTheSession) {
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(attached());
  emu::raise_signal(w.task(), SIGKILL);
  zlvtest::join(w, "the killed worker to leave", 10);
  EXPECT_EQ(result.load(), 0);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: COW Thread (1) killed, disabling ZLV session (3).")) << emu::log_dump();

  // What comes later is ended at once; the stop finds no worker to wait for.
  test_bio late(REQ_OP_READ, 0, {BLK});
  produce(cs, late.get());
  EXPECT_EQ(late.ends(), 1);
  EXPECT_EQ(late.status(), BLK_ERR);
  stop();
  EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(WorkerTest, OnlyTheWorkersOwnThreadCountsAsAWorker) {
  std::atomic<long> result{-1};
  std::atomic<int> on_worker{-1}, after_return{-1};
  emu::task_thread &w = donate(record(1), &result, [&] { after_return = is_cow_thread(); });
  ASSERT_TRUE(attached());

  test_bio probe(REQ_OP_WRITE, 0, {});
  probe.result.on_end = [&](struct bio *) { on_worker = is_cow_thread(); };
  produce(cs, probe.get());
  ASSERT_TRUE(eventually([&] { return probe.ends() == 1; }));
  EXPECT_EQ(on_worker.load(), 1);
  EXPECT_EQ(is_cow_thread(), 0);
  std::atomic<int> other{-1};
  emu::run_in_process(agent, [&] { other = is_cow_thread(); });
  EXPECT_EQ(other.load(), 0);

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(after_return.load(), 0);
}

TEST_F(WorkerTest, LaterThreadsAreTurnedAwayWithoutAMessage) {
  std::atomic<long> first{-1}, second{-1}, third{-1};
  uint64_t start = emu::log_mark();
  emu::task_thread &w = donate(record(1), &first);
  ASSERT_TRUE(attached());
  // The worker announces itself just after it attached.
  ASSERT_TRUE(eventually([&] { return emu::log_since(start).size() == 1; }));
  uint64_t mark = emu::log_mark();

  emu::task_thread &w2 = donate(record(2), &second);
  zlvtest::join(w2, "the worker thread to leave");
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(emu::log_since(mark).empty()) << emu::log_dump();
  EXPECT_TRUE(attached()); // the turned-away thread completes it too

  // The first worker goes on.
  test_bio wa(REQ_OP_WRITE, 0, {BLK});
  produce(cs, wa.get());
  ASSERT_TRUE(eventually([&] { return wa.ends() == 1; }));
  EXPECT_EQ(wa.status(), 0);

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(first.load(), 0);

  // A session never gets a second worker, not even after the first ended.
  emu::task_thread &w3 = donate(record(3), &third);
  zlvtest::join(w3, "the worker thread to leave");
  EXPECT_EQ(third.load(), 0);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 3);
  EXPECT_EQ(atomic_read(&iot->started), 1);
  EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(WorkerTest, InvalidDescriptorFailsTheSessionAndDrainsItsQueue) {
  test_bio a(REQ_OP_WRITE, 0, {BLK}), b(REQ_OP_READ, 0, {BLK}), c(REQ_OP_WRITE, 9, {512});
  for (test_bio *t : {&a, &b, &c})
    produce(cs, t->get());
  std::atomic<long> result{-1};
  uint64_t mark = emu::log_mark();

  emu::task_thread &w = donate(record(7, 99), &result);
  zlvtest::join(w, "the worker thread to leave"); // no stop needed: the failed session makes it leave

  EXPECT_EQ(result.load(), 0);
  std::vector<std::string> errors;
  for (const emu::log_line &l : emu::log_since(mark))
    if (l.level == 3)
      errors.push_back(l.text);
  EXPECT_EQ(errors, (std::vector<std::string>{err("COW Thread (7) could not get file handle."),
                                              err("Disabling ZLV session (3) due to file error.")}));
  EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
  EXPECT_TRUE(attached()); // a waiting ThreadWaitTimeout is released all the same
  for (test_bio *t : {&a, &b, &c}) {
    EXPECT_EQ(t->ends(), 1);
    EXPECT_EQ(t->status(), BLK_ERR);
  }
  EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_EQ(get_users(cs), 0u);
}

// The second bio reads a chunk that has no slot: the session fails while
// the worker serves, and the bios behind it are ended without being served.
TEST_F(WorkerTest, FileErrorWhileServingDrainsTheQueueWithoutAStop) {
  test_bio wa(REQ_OP_WRITE, 0, {BLK}), bad(REQ_OP_READ, 100 * 8, {BLK});
  test_bio wb(REQ_OP_WRITE, 8, {BLK}), ra(REQ_OP_READ, 0, {BLK});
  wa.fill(pattern(BLK, 1));
  wb.fill(pattern(BLK, 2));
  for (test_bio *t : {&wa, &bad, &wb, &ra})
    produce(cs, t->get());
  std::atomic<long> result{-1};
  uint64_t mark = emu::log_mark();

  emu::task_thread &w = donate(record(1), &result);
  zlvtest::join(w, "the worker thread to leave");

  EXPECT_EQ(result.load(), 0);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_EQ(wa.status(), 0);
  for (test_bio *t : {&bad, &wb, &ra}) {
    EXPECT_EQ(t->ends(), 1);
    EXPECT_EQ(t->status(), BLK_ERR);
  }
  // Unserved: block 1 never reached the write window, block 0 was not read.
  EXPECT_EQ(std::vector<unsigned char>(mem.mem.begin() + 2 * BLK, mem.mem.begin() + 3 * BLK), bytes(BLK, 0));
  EXPECT_EQ(ra.data(), bytes(BLK, 0xAB));
  std::vector<std::string> errors;
  for (const emu::log_line &l : emu::log_since(mark))
    if (l.level == 3)
      errors.push_back(l.text);
  EXPECT_EQ(errors, (std::vector<std::string>{err("READ BEFORE WRITE: blk: 100, RW: 0, POS: 1"),
                                              err("Failed to do IO on block, return value -1 expected 4096"),
                                              err("Failed to do file io!")}));
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_EQ(get_users(cs), 0u);
}

// A submitter that found the session healthy just before it failed queues
// after the worker's last look: its bios must end at once, not wait for a
// stop that the submitter (a snapshot read in the agent) would itself ask.
TEST_F(WorkerTest, BiosQueuedAfterTheWorkerLeftEndAtOnceWithIOError) {
  test_bio bad(REQ_OP_READ, 100 * 8, {BLK});
  produce(cs, bad.get());
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  zlvtest::join(w, "the worker thread to leave");
  ASSERT_EQ(result.load(), 0);
  ASSERT_STREQ(cs->errorMsg, "FILE IO ERROR");

  test_bio late_read(REQ_OP_READ, 0, {BLK}), late_write(REQ_OP_WRITE, 8, {BLK});
  late_write.fill(pattern(BLK, 3));
  for (test_bio *t : {&late_read, &late_write}) {
    produce(cs, t->get());
    EXPECT_EQ(t->ends(), 1) << "ended by the submit itself";
    EXPECT_EQ(t->status(), BLK_ERR);
  }
  EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(WorkerTest, StopEndsEveryBioStillQueuedWithIOErrorBeforeReturning) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  test_bio first(REQ_OP_WRITE, 0, {BLK});
  std::atomic<bool> in_first{false};
  // Holds the worker inside the first bio's completion.
  first.result.on_end = [&](struct bio *) {
    in_first = true;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
  };
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(attached());
  produce(cs, first.get());
  ASSERT_TRUE(eventually([&] { return in_first.load(); }));

  test_bio a(REQ_OP_WRITE, 8, {BLK}), b(REQ_OP_READ, 0, {BLK}), c(REQ_OP_WRITE, 16, {BLK, BLK});
  for (test_bio *t : {&a, &b, &c})
    produce(cs, t->get());
  stop();
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  zlvtest::join(w, "the worker thread to leave");

  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(first.status(), 0);
  for (test_bio *t : {&a, &b, &c}) {
    EXPECT_EQ(t->ends(), 1);
    EXPECT_EQ(t->status(), BLK_ERR);
  }
  EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(is_error(cs), 0); // a stop is no failure
}

// What each wake-up of queue_wait saw remaining; the worker wakes it under
// io_threads_lock, so the count is the one right after the take.
constexpr int QUEUED = 300;
std::atomic<int> wake_seen[QUEUED + 1];
std::atomic<int> wakes;
io_thread *watched;
int record_wake(wait_queue_entry *, unsigned, int, void *) {
  int i = wakes.fetch_add(1);
  if (i < QUEUED)
    wake_seen[i] = atomic_read(&watched->bio_list_count);
  return 0;
}

// The worker takes everything queued in one hold of the lock: 300 bios
// queued before it attaches are one batch, and queue_wait is woken once,
// with nothing left queued.
TEST_F(WorkerTest, QueueWaitIsWokenOnceForAWholeBatch) {
  std::vector<std::unique_ptr<test_bio>> bios;
  for (int i = 0; i < QUEUED; i++) {
    bios.push_back(std::make_unique<test_bio>(REQ_OP_WRITE, 0, std::vector<unsigned>{}));
    produce(cs, bios.back()->get());
  }
  bios.back()->result.on_end = [&](struct bio *) { stop(); };
  wait_queue_entry watcher;
  init_waitqueue_entry(&watcher, current);
  watcher.func = record_wake;
  watched = iot;
  wakes = 0;
  add_wait_queue(&iot->queue_wait, &watcher);

  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  zlvtest::join(w, "the worker thread to leave");
  remove_wait_queue(&iot->queue_wait, &watcher);

  EXPECT_EQ(result.load(), 0);
  ASSERT_EQ(wakes.load(), 1);
  EXPECT_EQ(wake_seen[0].load(), 0);
  for (auto &b : bios)
    EXPECT_EQ(b->status(), 0);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
}

// Block copies queued in any order, in runs with gaps and across chunks,
// served as one batch: each chunk gets its slot in the order its first
// block was queued, every block lands at its place in its slot, and reads
// queued behind the writes in the same batch see them.
TEST_F(WorkerTest, OneBatchLaysOutTheFileAsOneBioAtATime) {
  const std::vector<u64> blocks = {70, 3, 4, 5, 40, 9, 71, 2, 100, 41, 8, 33};
  std::vector<std::unique_ptr<test_bio>> writes, reads;
  for (u64 b : blocks) {
    writes.push_back(std::make_unique<test_bio>(REQ_OP_WRITE, b * 8, std::vector<unsigned>{BLK}));
    writes.back()->fill(pattern(BLK, (unsigned char)b));
    produce(cs, writes.back()->get());
  }
  for (u64 b : blocks) {
    reads.push_back(std::make_unique<test_bio>(REQ_OP_READ, b * 8, std::vector<unsigned>{BLK}));
    produce(cs, reads.back()->get());
  }
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(attached());
  ASSERT_TRUE(eventually([&] { return reads.back()->ends() == 1; }));
  EXPECT_LT(w.task()->nvcsw.load(), blocks.size()) << "served without a sleep per bio";
  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
  for (size_t i = 0; i < blocks.size(); i++) {
    EXPECT_EQ(writes[i]->status(), 0);
    EXPECT_EQ(reads[i]->status(), 0);
    EXPECT_EQ(reads[i]->data(), pattern(BLK, (unsigned char)blocks[i])) << "block " << blocks[i];
  }

  // Chunks (32 blocks each) in first-queued order: 2 (block 70), 0, 1, 3.
  // Each write but the last left the write window for another range, so
  // the file holds it at its place in its chunk's slot.
  const std::map<u64, u64> slot_of_chunk = {{2, 0}, {0, 1}, {1, 2}, {3, 3}};
  for (size_t i = 0; i + 1 < blocks.size(); i++) {
    u64 b = blocks[i];
    u64 slot = slot_of_chunk.at(b / CHUNK_LEN);
    EXPECT_EQ(backing.contents((loff_t)(slot * CHUNK_LEN + b % CHUNK_LEN) * BLK, BLK), pattern(BLK, (unsigned char)b))
        << "block " << b;
  }
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  EXPECT_EQ(get_users(cs), 0u);
}

// SIGKILL while the worker is inside a batch: the bio it is on finishes,
// the rest of the batch ends with the I/O-error status, the session fails
// with the kill's text, and nothing stays counted or held.
TEST_F(WorkerTest, KillInTheMiddleOfABatchEndsTheRestOfIt) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> in_first{false};
  test_bio first(REQ_OP_WRITE, 0, {BLK});
  first.fill(pattern(BLK, 1));
  first.result.on_end = [&](struct bio *) {
    in_first = true;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return release; });
  };
  test_bio a(REQ_OP_WRITE, 8, {BLK}), b(REQ_OP_READ, 0, {BLK}), c(REQ_OP_WRITE, 16, {BLK, BLK});
  a.fill(pattern(BLK, 2));
  c.fill(pattern(2 * BLK, 3));
  for (test_bio *t : {&first, &a, &b, &c})
    produce(cs, t->get());  // one batch: all queued before the worker comes
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(eventually([&] { return in_first.load(); }));
  emu::raise_signal(w.task(), SIGKILL);
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  zlvtest::join(w, "the killed worker to leave", 10);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(first.status(), 0);
  for (test_bio *t : {&a, &b, &c}) {
    EXPECT_EQ(t->ends(), 1);
    EXPECT_EQ(t->status(), BLK_ERR);
  }
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: COW Thread (1) killed, disabling ZLV session (3).")) << emu::log_dump();
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), 0);
  stop();
  EXPECT_EQ(get_users(cs), 0u);
}

// 65536 donated bytes: a write window of 61440 bytes from the buffer's
// second block, so 15 neighbouring blocks make one file write and the 16th
// starts the window again at that block.
TEST_F(WorkerTest, WriteWindowIsTheBufferAfterItsFirstBlock) {
  struct file *f = nullptr;
  emu::run_in_process(agent, [&] { f = fget((unsigned)backing_fd); });
  ASSERT_NE(f, nullptr);
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1), &result);
  ASSERT_TRUE(attached());

  std::vector<std::unique_ptr<test_bio>> bios;
  for (unsigned blk = 0; blk < 16; blk++) {
    bios.push_back(std::make_unique<test_bio>(REQ_OP_WRITE, blk * 8, std::vector<unsigned>{BLK}));
    bios.back()->fill(pattern(BLK, (unsigned char)blk));
    produce(cs, bios.back()->get());
  }
  ASSERT_TRUE(eventually([&] { return bios.back()->ends() == 1; }));

  emu::file_stats st = emu::get_file_stats(f);
  EXPECT_EQ(st.write_calls, 1);
  EXPECT_EQ(st.write_bytes, BUFFER - BLK);
  for (unsigned blk = 0; blk < 15; blk++)
    EXPECT_EQ(backing.contents(blk * BLK, BLK), pattern(BLK, (unsigned char)blk)) << blk;
  EXPECT_EQ(std::vector<unsigned char>(mem.mem.begin() + BLK, mem.mem.begin() + 2 * BLK), pattern(BLK, 15));
  for (auto &b : bios)
    EXPECT_EQ(b->status(), 0);

  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
  kernel_close_file(f);
}

TEST_F(WorkerTest, SmallestUsableBufferServesWithAOneBlockWriteWindow) {
  std::atomic<long> result{-1};
  emu::task_thread &w = donate(record(1, -2, 2 * BLK), &result);
  ASSERT_TRUE(attached());
  const auto a = pattern(BLK, 1), b = pattern(BLK, 2);
  test_bio wa(REQ_OP_WRITE, 8, {BLK}), wb(REQ_OP_WRITE, 16, {BLK});
  test_bio ra(REQ_OP_READ, 8, {BLK}), rb(REQ_OP_READ, 16, {BLK});
  wa.fill(a);
  wb.fill(b);
  for (test_bio *t : {&wa, &wb, &ra, &rb})
    produce(cs, t->get());
  ASSERT_TRUE(eventually([&] { return rb.ends() == 1; }));

  EXPECT_EQ(ra.data(), a);
  EXPECT_EQ(rb.data(), b);
  EXPECT_FALSE(is_error(cs)) << cs->errorMsg;
  stop();
  zlvtest::join(w, "the worker thread to leave");
  EXPECT_EQ(result.load(), 0);
}

} // namespace
