// Proves the staging windows: neighbouring writes gather into one file
// write, a full window stays a clean copy, reads are served from memory
// while the window covers them, and every failure of a transfer, a fill, a
// flush or a user copy is reported with its message and result.
#include <gtest/gtest.h>

#include "tests/zlvdriver/backing_support.h"

using namespace zlvtest;

namespace {

// Checks how segments of a page travel through a user-memory window to and from a backing file. A
// user_buffer covers the file range [file_pos - pos, file_pos), and dirty says whether the file
// still lacks its bytes. The window tests pass segments to bvec_to_file_f_op, then compare these
// fields, the file's call counters, its contents and the log. KfcReadTest adds file data and
// KfcFaultTest inaccessible memory, while TransferTest and KfcIterTest replace the file's methods
// with scripted ones to test a single transfer.
class KfcTest : public DriverPlatformTest {
protected:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    ASSERT_GE(backing.open(), 0);
    file = backing.get();
    ASSERT_NE(file, nullptr);
    page = alloc_page(GFP_KERNEL);
    ASSERT_NE(page, nullptr);
  }
  void TearDown() override {
    // Tear-down also runs when an assertion stopped SetUp early, so the page may be missing.
    if (page)
      __free_page(page);
    // Gives back the reference taken by backing.get() before the backing file itself is closed; a
    // null file is accepted.
    kernel_close_file(file);
    backing.close();
    DriverPlatformTest::TearDown();
  }

  // Returns an empty, clean window: size is its capacity, and all other fields start at zero. The
  // memory belongs to mem, so off + size must stay within its 65536 bytes.
  user_buffer window(size_t off, int size) {
    user_buffer ub = {};
    ub.addr = mem.addr(off);
    ub.size = size;
    return ub;
  }
  // A segment of len bytes of the test page, holding data.
  bio_vec seg(const std::vector<unsigned char> &data, unsigned offset = 0) {
    // All segments share the one test page, so building a new one overwrites the last at the same
    // offset. The data must fit between offset and the end of the page.
    memcpy((char *)page_address(page) + offset, data.data(), data.size());
    return bio_vec{page, (unsigned)data.size(), offset};
  }
  bio_vec empty_seg(unsigned len, unsigned offset = 0) {
    // Zeroed first, so that the expected bytes can only have come from the read under test.
    memset((char *)page_address(page) + offset, 0, len);
    return bio_vec{page, len, offset};
  }
  std::vector<unsigned char> page_bytes(unsigned len, unsigned offset = 0) {
    const unsigned char *p = (const unsigned char *)page_address(page) + offset;
    return std::vector<unsigned char>(p, p + len);
  }
  // The first argument of bvec_to_file_f_op is the direction, 1 for a write and 0 for a read. It
  // returns the segment length, or 0 on failure.
  s64 write(user_buffer *ub, loff_t pos, const std::vector<unsigned char> &data) {
    bio_vec bv = seg(data);
    return bvec_to_file_f_op(1, file, ub, &bv, pos);
  }
  emu::file_stats stats() { return emu::get_file_stats(file); }

  HostBackingFile backing;
  staging mem{65536};
  struct file *file = nullptr;
  struct page *page = nullptr;
};

/* ---- write window ---- */

TEST_F(KfcTest, NeighbouringWritesBecomeOneFileWriteWhenTheWindowFills) {
  user_buffer ub = window(0, 16384);

  // Three of the window's four quarters: it now holds [0, 12288) and the file has seen nothing.
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(write(&ub, i * 4096, pattern(4096, (unsigned char)(i + 1))), 4096);
  EXPECT_EQ(ub.pos, 12288);
  EXPECT_EQ(ub.file_pos, 12288);
  EXPECT_EQ(ub.dirty, 1);
  EXPECT_EQ(stats().write_calls, 0);

  // 12288 + 4096 reaches the size of 16384, which triggers the single write of the whole window.
  ASSERT_EQ(write(&ub, 12288, pattern(4096, 4)), 4096);
  EXPECT_EQ(stats().write_calls, 1);
  EXPECT_EQ(stats().write_bytes, 16384);
  // Full: written, and kept as a clean copy of [0, 16384).
  EXPECT_EQ(ub.dirty, 0);
  EXPECT_EQ(ub.pos, 16384);
  EXPECT_EQ(ub.file_pos, 16384);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(backing.contents(i * 4096, 4096), pattern(4096, (unsigned char)(i + 1))) << i;
}

TEST_F(KfcTest, FullCleanWindowIsRewrittenWholeAndDroppedWithoutWriteByAFarWrite) {
  user_buffer ub = window(0, 16384);
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(write(&ub, i * 4096, pattern(4096, (unsigned char)(i + 1))), 4096);

  // Joins the full window: all of it goes to the file again.
  ASSERT_EQ(write(&ub, 0, pattern(4096, 9)), 4096);
  EXPECT_EQ(stats().write_calls, 2);
  // Two writes of 16384 each: replacing 4096 bytes leaves the window full, so all of it is written
  // again.
  EXPECT_EQ(stats().write_bytes, 32768);
  EXPECT_EQ(backing.contents(0, 4096), pattern(4096, 9));
  EXPECT_EQ(backing.contents(4096, 4096), pattern(4096, 2));

  // No room left: the clean window is emptied, nothing is written.
  ASSERT_EQ(write(&ub, 16384, pattern(4096, 10)), 4096);
  EXPECT_EQ(stats().write_calls, 2);
  // The window now starts at 16384 and ends at 20480, holding only the new 4096 bytes.
  EXPECT_EQ(ub.file_pos - ub.pos, 16384);
  EXPECT_EQ(ub.file_pos, 20480);
  EXPECT_EQ(ub.dirty, 1);
}

TEST_F(KfcTest, WriteAwayFromADirtyWindowFlushesItAndStartsThere) {
  user_buffer ub = window(0, 16384);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(write(&ub, i * 4096, pattern(4096, (unsigned char)(i + 1))), 4096);

  // The window ends at 12288, so a write at 32768 would leave a gap. The 12288 dirty bytes go out
  // first, then the window restarts at the new offset.
  ASSERT_EQ(write(&ub, 32768, pattern(4096, 7)), 4096);
  EXPECT_EQ(stats().write_calls, 1);
  EXPECT_EQ(stats().write_bytes, 12288);
  // The file ends at 12288, which shows that the bytes for 32768 are still only in the window.
  EXPECT_EQ(backing.size(), 12288);
  EXPECT_EQ(backing.contents(8192, 4096), pattern(4096, 3));
  EXPECT_EQ(ub.pos, 4096);
  EXPECT_EQ(ub.file_pos, 32768 + 4096);
  EXPECT_EQ(ub.dirty, 1);
}

TEST_F(KfcTest, OverlappingWriteGrowsTheWindowByThePartBeyondItsEnd) {
  user_buffer ub = window(0, 16384);
  ASSERT_EQ(write(&ub, 0, pattern(4096, 1)), 4096);
  ASSERT_EQ(write(&ub, 4096, pattern(4096, 2)), 4096);

  // The window holds [0, 8192) and the write covers [6144, 10240): 2048 bytes replace old ones and
  // 2048 extend it, so pos becomes 10240 and not 12288.
  ASSERT_EQ(write(&ub, 6144, pattern(4096, 3)), 4096);
  EXPECT_EQ(ub.pos, 10240);
  EXPECT_EQ(ub.file_pos, 10240);
  // A last argument of 1 also empties the window after the flush; with 0 it stays as a clean copy.
  ASSERT_EQ(flush_ub(file, &ub, 1), 10240);
  EXPECT_EQ(backing.contents(0, 4096), pattern(4096, 1));
  std::vector<unsigned char> expect = pattern(4096, 2);
  // From 4096 on, the first 2048 bytes of the second write survive, followed by all 4096 of the
  // third.
  expect.resize(2048);
  std::vector<unsigned char> tail = pattern(4096, 3);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(backing.contents(4096, 6144), expect);
  EXPECT_EQ(ub.pos, 0);
  EXPECT_EQ(ub.file_pos, 0);
  EXPECT_EQ(ub.used, 0);
}

TEST_F(KfcTest, FlushOfACleanOrEmptyWindowWritesNothing) {
  user_buffer ub = window(0, 16384);
  EXPECT_EQ(flush_ub(file, &ub, 0), 0);
  ASSERT_EQ(write(&ub, 0, pattern(4096, 1)), 4096);
  // This flush clears dirty, so the next one returns 0 without calling the file.
  ASSERT_EQ(flush_ub(file, &ub, 0), 4096);
  EXPECT_EQ(flush_ub(file, &ub, 0), 0);
  EXPECT_EQ(stats().write_calls, 1);
  EXPECT_EQ(ub.pos, 4096); // without reset the window stays valid
}

TEST_F(KfcTest, FlushThatRunsOutOfSpaceReportsAndDropsTheDirtyBytes) {
  user_buffer ub = window(0, 16384);
  // An empty window takes its start from the first write, so after two writes it holds [4096,
  // 12288).
  ASSERT_EQ(write(&ub, 4096, pattern(4096, 1)), 4096);
  ASSERT_EQ(write(&ub, 8192, pattern(4096, 2)), 4096);
  emu::file_faults faults;
  // Room for 4096 bytes is less than the 8192 the flush has to write.
  faults.space = 4096;
  ASSERT_EQ(emu::set_file_faults(file, faults), 0);

  EXPECT_EQ(flush_ub(file, &ub, 0), -1);
  EXPECT_TRUE(emu::log_find(3, err("Out of space on file: offset 4096, length 8192"))) << emu::log_dump();
  // The window counts as clean even though the flush failed, so a later flush does not try these
  // bytes again.
  EXPECT_EQ(ub.dirty, 0);
}

TEST_F(KfcTest, FailedFlushOnTheWayFailsTheWrite) {
  user_buffer ub = window(0, 16384);
  ASSERT_EQ(write(&ub, 0, pattern(4096, 1)), 4096);
  emu::file_faults faults;
  faults.fail_write = 1;
  ASSERT_EQ(emu::set_file_faults(file, faults), 0);

  bio_vec bv = seg(pattern(4096, 2));
  // The write at 65536 has to flush [0, 4096) first. A failed flush gives -1 here, while a failed
  // user copy gives 0.
  EXPECT_EQ(bvec_buffered_write(file, &ub, &bv, 65536), -1);
  EXPECT_EQ(bvec_to_file_f_op(1, file, &ub, &bv, 65536), 4096); // the fault fired once
  EXPECT_TRUE(emu::log_find(3, err("An error occurred while writing to file: offset 0, length 4096, got -5 @ " +
                                   kptr((void *)ub.addr))))
      << emu::log_dump();
  EXPECT_EQ(ub.file_pos, 65536 + 4096);
}

/* ---- read window ---- */

class KfcReadTest : public KfcTest {
protected:
  void SetUp() override {
    KfcTest::SetUp();
    backing.put(0, pattern(16384, 5));
  }
  // Cuts the wanted range out of the same pattern that SetUp put in the file. There is no range
  // check, so off + len must not exceed 16384.
  std::vector<unsigned char> expected(loff_t off, size_t len) {
    std::vector<unsigned char> all = pattern(16384, 5);
    return std::vector<unsigned char>(all.begin() + off, all.begin() + off + len);
  }
};

TEST_F(KfcReadTest, ReadsInsideTheWindowAreServedFromMemory) {
  user_buffer ub = window(0, 4096);
  bio_vec bv = empty_seg(512);

  // An empty window misses, so it is filled with its full 4096 bytes from the requested offset and
  // covers [1024, 5120), though only 512 were asked for.
  ASSERT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 1024), 512);
  EXPECT_EQ(page_bytes(512), expected(1024, 512));
  EXPECT_EQ(stats().read_calls, 1);
  EXPECT_EQ(ub.file_pos - ub.pos, 1024);
  EXPECT_EQ(ub.file_pos, 1024 + 4096);

  bv = empty_seg(512);
  // 4608 + 512 = 5120 is exactly the end of the window and still counts as inside, so the file is
  // not read.
  ASSERT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 4608), 512);
  EXPECT_EQ(page_bytes(512), expected(4608, 512));
  EXPECT_EQ(stats().read_calls, 1);

  // One byte beyond the window: filled again from the file.
  bv = empty_seg(512);
  ASSERT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 1024 + 4096 - 511), 512);
  EXPECT_EQ(page_bytes(512), expected(1024 + 4096 - 511, 512));
  EXPECT_EQ(stats().read_calls, 2);
}

TEST_F(KfcReadTest, FillNearTheEndOfTheFileFailsAndForgetsWhatTheWindowHeld) {
  user_buffer ub = window(0, 4096);
  bio_vec bv = empty_seg(4096);
  // Fills the window with valid data first, so that the failed fill below has something to forget.
  ASSERT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 0), 4096);

  // Only 2048 bytes are left at 14336: fewer than the 4096 needed.
  EXPECT_EQ(populate_ub(file, &ub, 14336, 4096), -1);
  // The offset in the message is the position after the short read: 14336 + 2048 = 16384.
  EXPECT_TRUE(emu::log_find(
      3, err("An error occurred while reading from file: offset 16384, length 4096, got 2048, needed 4096")))
      << emu::log_dump();

  // The failed read overwrote the window's memory: [0, 4096) must come
  // from the file again, not from the window.
  EXPECT_EQ(ub.pos, 0);
  bv = empty_seg(512);
  ASSERT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 0), 512);
  EXPECT_EQ(page_bytes(512), expected(0, 512));
}

TEST_F(KfcReadTest, ShortReadBeyondTheEndFailsTheSegment) {
  user_buffer ub = window(0, 4096);
  bio_vec bv = empty_seg(4096);

  // Only 1024 bytes remain from 15360, fewer than the segment's 4096. The failed fill is -1 at
  // this level and becomes 0 in bvec_to_file_f_op.
  EXPECT_EQ(bvec_buffered_read(file, &ub, &bv, 16384 - 1024), -1);
  EXPECT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 16384 - 1024), 0);
  EXPECT_TRUE(emu::log_find(3, err("An error occurred while reading from backing buffer!")));
}

/* ---- user copies that fault ---- */

class KfcFaultTest : public KfcTest {
protected:
  void SetUp() override {
    KfcTest::SetUp();
    // PROT_NONE reserves the addresses but makes every access fault, so a copy to or from them
    // fails without touching other memory.
    hole = mmap(nullptr, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
  }
  void TearDown() override {
    munmap(hole, 65536);
    KfcTest::TearDown();
  }
  void *hole = nullptr;
};

TEST_F(KfcFaultTest, UnwritableWindowFailsTheWriteWithBothMessages) {
  user_buffer ub = {};
  ub.addr = (unsigned long)hole;
  ub.size = 16384;
  bio_vec bv = seg(pattern(4096, 1));

  EXPECT_EQ(bvec_buffered_write(file, &ub, &bv, 0), 0);
  EXPECT_EQ(bvec_to_file_f_op(1, file, &ub, &bv, 0), 0);
  EXPECT_TRUE(emu::log_find(3, err("Error copying 4096 bytes to user space at address " + kptr(hole) +
                                   "! PAGE_SIZE(4096)")))
      << emu::log_dump();
  EXPECT_TRUE(emu::log_find(3, err("An error occurred while writing to backing buffer!")));
  // The segment that could not be copied must not be counted as held, or a later flush would write
  // bytes that never arrived.
  EXPECT_EQ(ub.pos, 0);
  EXPECT_EQ(ub.dirty, 0);
  EXPECT_EQ(ub.used, 0);
}

TEST_F(KfcFaultTest, UnreadableWindowFailsTheReadWithBothMessages) {
  // A window that claims [0, 4096) over memory that cannot be read.
  user_buffer ub = {};
  ub.addr = (unsigned long)hole;
  ub.size = 4096;
  // Set by hand so that the read at 1024 is a hit: no fill takes place, and the copy from the
  // window is the first thing to fail.
  ub.pos = 4096;
  ub.file_pos = 4096;
  bio_vec bv = empty_seg(512);

  EXPECT_EQ(bvec_buffered_read(file, &ub, &bv, 1024), 0); // not -1: no fill failed
  EXPECT_EQ(bvec_to_file_f_op(0, file, &ub, &bv, 1024), 0);
  // The address follows from the window's start: 1024 - (4096 - 4096) gives offset 1024 into the
  // memory.
  EXPECT_TRUE(emu::log_find(3, err("Error copying 512 bytes from user space at address " +
                                   kptr((char *)hole + 1024) + "!")))
      << emu::log_dump();
  EXPECT_TRUE(emu::log_find(3, err("An error occurred while reading from backing buffer!")));
  EXPECT_EQ(stats().read_calls, 0);
}

TEST_F(KfcTest, DirectionOtherThanReadOrWriteMovesNothing) {
  user_buffer ub = window(0, 16384);
  bio_vec bv = seg(pattern(2048, 1));

  // The full length comes back although no byte moves, so only the message shows that the
  // direction was refused.
  EXPECT_EQ(bvec_to_file_f_op(2, file, &ub, &bv, 0), 2048);
  EXPECT_TRUE(emu::log_find(3, err("I/O on file was not a READ or a WRITE!")));
  EXPECT_EQ(ub.pos, 0);
  EXPECT_EQ(stats().write_calls + stats().read_calls, 0);
}

TEST_F(KfcTest, ClosingDropsOneReferenceAndIgnoresNull) {
  // Takes a second reference, so that closing it leaves the fixture's file open and its count can
  // still be read.
  struct file *extra = backing.get();
  long before = file_count(file);
  kernel_close_file(extra);
  EXPECT_EQ(file_count(file), before - 1);
  kernel_close_file(nullptr);
}

/* ---- one transfer: results and messages of the file methods ---- */

// A file whose methods answer what the case says; they advance the
// position by a positive answer.
struct scripted {
  ssize_t result;
  // The position on entry, stored before any advance; the tests preset -1, which means no call was
  // made.
  loff_t seen_pos;
  int calls;
  int iter_flags;
  bool iter_sync;
};
// Global because file methods are plain functions with no room for test state. Each test assigns
// it anew before its calls, which also resets the counters.
scripted script;

ssize_t scripted_rw(struct file *, const char __user *, size_t, loff_t *pos) {
  script.calls++;
  script.seen_pos = *pos;
  // Zero and negative results leave the position alone, so messages about them carry the original
  // offset.
  if (script.result > 0)
    *pos += script.result;
  return script.result;
}
ssize_t scripted_read(struct file *f, char __user *buf, size_t len, loff_t *pos) {
  return scripted_rw(f, buf, len, pos);
}
ssize_t scripted_iter(struct kiocb *kiocb, struct iov_iter *iter) {
  script.calls++;
  script.seen_pos = kiocb->ki_pos;
  script.iter_flags = kiocb->ki_flags;
  script.iter_sync = is_sync_kiocb(kiocb);
  if (script.result > 0) {
    // Both the iterator and the kiocb position move on by the result, as a real iter method leaves
    // them.
    iov_iter_advance(iter, (size_t)script.result);
    kiocb->ki_pos += script.result;
  }
  return script.result;
}

const file_operations rw_ops = {.read = scripted_read, .write = scripted_rw};
// With no read or write method in this table, a transfer has to go through the iter methods;
// no_ops below offers neither kind.
const file_operations iter_ops = {.read_iter = scripted_iter, .write_iter = scripted_iter};
const file_operations no_ops = {};

struct transfer_case {
  const char *name;
  int rw;
  const file_operations *ops; // null: no file at all
  ssize_t result;
  // The fewest bytes a read must deliver: 300 of 512 is enough when 256 are needed, but 256 is an
  // error when 512 are.
  s64 need;
  s64 expect;
  std::vector<std::string> lines; // "@" stands for " @ <user address>"
};
// Lets googletest print the case by name instead of dumping the bytes of the struct.
void PrintTo(const transfer_case &c, std::ostream *os) { *os << c.name; }

class TransferTest : public DriverPlatformTest, public ::testing::WithParamInterface<transfer_case> {};

TEST_P(TransferTest, ResultAndMessage) {
  const transfer_case &c = GetParam();
  static char user_mem[512];
  struct file f{};
  f.f_op = c.ops;
  // Lets the iter cases check that the file's append flag arrives in the kiocb as IOCB_APPEND.
  f.f_flags = O_APPEND;
  script = {c.result, -1, 0, 0, false};
  uint64_t mark = emu::log_mark();

  // The offset of 100 and length of 512 are the ones that appear in the expected messages.
  s64 got = buf_to_file_f_op(c.rw, c.ops ? &f : nullptr, (unsigned long)user_mem, 100, 512, c.need);

  EXPECT_EQ(got, c.expect);
  std::vector<std::string> expect;
  for (const std::string &l : c.lines) {
    std::string line = l;
    // The user address is known only at run time, so a line ending in " @" gets it appended here;
    // other lines are compared as they stand.
    size_t at = line.find(" @");
    if (at != std::string::npos)
      line.replace(at, 2, " @ " + kptr(user_mem));
    expect.push_back(line);
  }
  EXPECT_EQ(emu::log_texts_since(mark), expect);
  if (c.ops == &iter_ops) {
    EXPECT_EQ(script.seen_pos, 100);
    EXPECT_TRUE(script.iter_sync);
    EXPECT_EQ(script.iter_flags & IOCB_APPEND, IOCB_APPEND);
  }
}

// Offsets in the expected lines are taken after the call: an error leaves 100, a short read of 256
// gives 356, and 513 bytes give 613. A missing method logs its own line and is then reported like
// a result of -5.
const transfer_case transfer_cases[] = {
    {"Whole", 1, &rw_ops, 512, 512, 512, {}},
    {"ShortButEnough", 0, &rw_ops, 300, 256, 300, {}},
    {"WholeThroughIter", 1, &iter_ops, 512, 512, 512, {}},
    {"ReadThroughIter", 0, &iter_ops, 512, 512, 512, {}},
    {"NoFile", 1, nullptr, 0, 512, 0, {err("An IO error occurred: file no longer exists.")}},
    {"NoWriteMethod", 1, &no_ops, 0, 512, 0,
     {err("I don't know how to write with this file!"),
      err("An error occurred while writing to file: offset 100, length 512, got -5 @")}},
    {"NoReadMethod", 0, &no_ops, 0, 512, 0,
     {err("I don't know how to read with this file!"),
      err("An error occurred while reading from file: offset 100, length 512, got -5, needed 512")}},
    {"ShortRead", 0, &rw_ops, 256, 512, 0,
     {err("An error occurred while reading from file: offset 356, length 512, got 256, needed 512")}},
    {"FailedIterRead", 0, &iter_ops, -5, 512, 0,
     {err("An error occurred while reading from file: offset 100, length 512, got -5, needed 512")}},
    {"OutOfSpace", 1, &rw_ops, -ENOSPC, 512, 0, {err("Out of space on file: offset 100, length 512")}},
    {"WriteError", 1, &rw_ops, -EIO, 512, 0,
     {err("An error occurred while writing to file: offset 100, length 512, got -5 @")}},
    {"ShortWrite", 1, &iter_ops, 100, 512, 0,
     {err("An error occurred while writing to file: offset 200, length 512, got 100 @")}},
    // More than was asked for: the method overran the window's memory.
    {"ReadTooMuch", 0, &rw_ops, 513, 256, 0,
     {err("An IO error occurred while reading from file: offset 613, length 512"), ", needed 256, got 513"}},
    {"WriteTooMuch", 1, &rw_ops, 513, 256, 0,
     {err("An IO error occurred while writing to file: offset 613, length 512")}},
};

INSTANTIATE_TEST_SUITE_P(Kfc, TransferTest, ::testing::ValuesIn(transfer_cases),
                         [](const ::testing::TestParamInfo<transfer_case> &i) { return std::string(i.param.name); });

class KfcIterTest : public DriverPlatformTest {};

TEST_F(KfcIterTest, PositionAdvancesOnlyOnSuccess) {
  static char user_mem[512];
  struct file f{};
  f.f_op = &iter_ops;
  loff_t pos = 1000;

  script = {-EIO, -1, 0, 0, false};
  EXPECT_EQ(read_iter(&f, user_mem, sizeof(user_mem), &pos), -EIO);
  EXPECT_EQ(pos, 1000);
  // Both directions fail with the same scripted error, and neither may move pos from 1000.
  EXPECT_EQ(write_iter(&f, user_mem, sizeof(user_mem), &pos), -EIO);
  EXPECT_EQ(pos, 1000);

  script = {200, -1, 0, 0, false};
  EXPECT_EQ(write_iter(&f, user_mem, sizeof(user_mem), &pos), 200);
  EXPECT_EQ(pos, 1200);
  EXPECT_EQ(read_iter(&f, user_mem, sizeof(user_mem), &pos), 200);
  EXPECT_EQ(pos, 1400);
  // The write moved pos from 1000 to 1200, so the read that followed must have started there; the
  // two calls are counted from the second script assignment.
  EXPECT_EQ(script.seen_pos, 1200);
  EXPECT_EQ(script.calls, 2);
}

} // namespace
