// Proves the block-to-file mapping: chunks get zeroed slots in first-write
// order, blocks and sectors land at their slot positions, reads find them
// and never see bytes older than the newest written, zeroing falls back to
// few large window writes, and every failure fails the bio and the session
// with its messages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/zlvdriver/backing_support.h"

using namespace zlvtest;

namespace {

constexpr int BLK_ERR = 10; // BLK_STS_IOERR
constexpr int WINDOW = 61440; // 64 KiB donated, one block of it the read window

// The members are public because the arrange functions of the failure cases are plain function
// pointers that work on a MappingTest from outside the class.
class MappingTest : public DriverPlatformTest {
public:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    // The slab caches come first because the extent nodes of the map are allocated from them, as
    // the slab faults of the failure cases show.
    ASSERT_EQ(extent_init_slabs(), 1);
    ASSERT_GE(backing.open(), 0);
    file = backing.get();
    ASSERT_NE(file, nullptr);
    cs = new_backing_session();
    ASSERT_EQ(init_extent_map(&em), 1);
    // The two windows split the 65536 staging bytes without overlap: the read window takes [0,
    // 4096) and the write window [4096, 65536), which is 61440 bytes. Changing BLK, WINDOW or the
    // staging size means adjusting all three.
    ubread.addr = mem.addr(0);
    ubread.size = BLK;
    ubwrite.addr = mem.addr(BLK);
    ubwrite.size = WINDOW;
  }
  void TearDown() override {
    // Faults a test left armed are cleared first so that they cannot hit the teardown. After that
    // the order mirrors SetUp: the map gives back its nodes before the slab caches go, and the
    // driver closes its file before the host file is closed.
    emu::clear_alloc_faults();
    free_extent_map(em);
    put_cow_session(cs);
    kernel_close_file(file);
    backing.close();
    extent_destory_slabs();
    DriverPlatformTest::TearDown();
  }

  // Drives one bio through the driver with the fixture's state, so pos, the map and both windows
  // carry over from one call to the next. A bio has to be ended exactly once: no end would hang
  // its submitter, and a second would complete it twice.
  int run(test_bio &b) {
    processBIO(cs, &pos, &ubread, &ubwrite, em, file, b.get());
    EXPECT_EQ(b.ends(), 1);
    return b.status();
  }
  int write_block(u64 blk, const std::vector<unsigned char> &data) {
    // A block is 8 sectors of 512 bytes, so block 40 starts at sector 320.
    test_bio b(REQ_OP_WRITE, blk * (BLK / 512), {BLK});
    b.fill(data);
    return run(b);
  }
  std::vector<unsigned char> read(sector_t sector, unsigned len, int *status = nullptr) {
    test_bio b(REQ_OP_READ, sector, {len});
    int st = run(b);
    if (status)
      *status = st;
    // Success is expected even when the caller asks for the status, so a read that is meant to
    // fail must build its own test_bio and call run.
    EXPECT_EQ(st, 0) << emu::log_dump();
    return b.data();
  }
  // Written data waits in the write window, so tests call this before they look at the backing
  // file. The ASSERT leaves just this helper on failure; the calling test goes on.
  void flush() { ASSERT_GE(flush_ub(file, &ubwrite, 0), 0); }
  s64 slot_of(u64 chunk) {
    extent_node *n = extent_search(em, chunk);
    // The value of an extent node is a slot number, so the chunk's bytes start at value * SLOT in
    // the file. A chunk that was never written has no node and gives -1, which no slot number can
    // equal.
    return n ? (s64)n->value : -1;
  }
  emu::file_stats stats() { return emu::get_file_stats(file); }
  void set_faults(const emu::file_faults &f) { ASSERT_EQ(emu::set_file_faults(file, f), 0); }
  void no_fallocate() {
    emu::file_faults f;
    f.no_fallocate = true;
    set_faults(f);
  }
  // Slot 0 written to the file, which then loses it behind our back.
  void write_then_truncate() {
    ASSERT_EQ(write_block(0, pattern(BLK, 1)), 0);
    // The flush must come before the truncation: the block then no longer waits in the write
    // window, and a later read has to go to the file. The map still names slot 0, so that read
    // gets past the lookup and fails with 0 bytes.
    ASSERT_EQ(flush_ub(file, &ubwrite, 1), BLK);
    ASSERT_EQ(truncate(backing.path().c_str(), 0), 0);
  }

  HostBackingFile backing;
  staging mem{65536};
  struct file *file = nullptr;
  cow_session *cs = nullptr;
  extent_map *em = nullptr;
  // Number of slots given out so far, and so the number of the next one. processBIO advances it
  // through the pointer that run passes.
  u64 pos = 0;
  user_buffer ubread = {}, ubwrite = {};
};

// The first vector is taken by value, so appending to it leaves the caller's pattern untouched.
std::vector<unsigned char> join(std::vector<unsigned char> a, const std::vector<unsigned char> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<unsigned char> part(const std::vector<unsigned char> &v, size_t off, size_t len) {
  // Nothing is checked here: off + len must not exceed the size of v.
  return std::vector<unsigned char>(v.begin() + off, v.begin() + off + len);
}

/* ---- layout ---- */

// chunk_len 32: block 40 is chunk 1, block 5 is chunk 0.
TEST_F(MappingTest, ChunksGetZeroedSlotsInFirstWriteOrder) {
  const auto a = pattern(BLK, 1), b = pattern(BLK, 2), c = pattern(BLK, 3);
  backing.put(0, bytes(2 * SLOT, 0x5A)); // stale bytes: only fallocate can make these zeros

  // Block 40 is block 40 % 32 = 8 of its chunk, so it belongs 8 * 4096 = 32768 bytes into the
  // slot. The chunk is written first and gets slot 0 although its number is 1.
  ASSERT_EQ(write_block(40, a), 0);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(slot_of(1), 0);
  ASSERT_EQ(write_block(5, b), 0);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(slot_of(0), 1);
  flush();

  // Both slots have their full length in the file although one block was written to each.
  EXPECT_EQ(backing.size(), 2 * SLOT);
  EXPECT_EQ(backing.contents(0, 32768), bytes(32768, 0));
  EXPECT_EQ(backing.contents(32768, BLK), a);
  EXPECT_EQ(backing.contents(32768 + BLK, SLOT - 32768 - BLK), bytes(SLOT - 32768 - BLK, 0));
  EXPECT_EQ(backing.contents(SLOT, 5 * BLK), bytes(5 * BLK, 0));
  // Block 5 lies in slot 1, at 131072 + 5 * 4096 = 151552.
  EXPECT_EQ(backing.contents(SLOT + 5 * BLK, BLK), b);
  // One call for each new slot: slots 0 and 1 are both zeroed alone, before the extents begin to
  // grow.
  EXPECT_EQ(stats().fallocate_calls, 2);

  // A never-written block of a slot reads as zeros.
  EXPECT_EQ(read(7 * 8, BLK), bytes(BLK, 0));

  // The chunk keeps its slot.
  ASSERT_EQ(write_block(40, c), 0);
  EXPECT_EQ(pos, 2u);
  flush();
  EXPECT_EQ(backing.contents(32768, BLK), c);
  EXPECT_EQ(read(40 * 8, BLK), c);
  EXPECT_EQ(read(5 * 8, BLK), b);
}

TEST_F(MappingTest, SectorWriteLandsAtItsPlaceInTheBlock) {
  const auto d = pattern(512, 4);
  // Sector 9 is the second sector of block 1, so its bytes belong at 4096 + 512 = 4608.
  test_bio w(REQ_OP_WRITE, 9, {512});
  w.fill(d);

  ASSERT_EQ(run(w), 0);
  flush();
  EXPECT_EQ(backing.contents(BLK + 512, 512), d);
  // The sectors before and after the written one must stay zero, which shows that the write did
  // not spread to the whole block.
  EXPECT_EQ(backing.contents(BLK, 512), bytes(512, 0));
  EXPECT_EQ(backing.contents(BLK + 1024, BLK - 1024), bytes(BLK - 1024, 0));
  EXPECT_EQ(read(9, 512), d);
}

TEST_F(MappingTest, UnalignedBlockReadIsServedSectorBySectorFromOneFill) {
  const auto a = pattern(BLK, 1), b = pattern(BLK, 2);
  ASSERT_EQ(write_block(0, a), 0);
  ASSERT_EQ(write_block(1, b), 0);
  ASSERT_EQ(flush_ub(file, &ubwrite, 1), 2 * BLK);
  // The count is taken after the flush, so the difference below covers the one read under test.
  long reads = stats().read_calls;

  // Sectors 4..11: the second half of block 0 and the first of block 1.
  EXPECT_EQ(read(4, BLK), join(part(a, 2048, 2048), part(b, 0, 2048)));
  // The request starts at byte 2048 and ends at 6144, which is exactly one read window of 4096
  // bytes. The first sector fills the window and the other seven are served from it; a fill for
  // each sector would count 8.
  EXPECT_EQ(stats().read_calls, reads + 1);
}

TEST_F(MappingTest, EachSegmentStartsAtTheSectorWhereTheLastEnded) {
  const auto d = pattern(BLK, 6);
  // Sectors 16 to 19 come from the first segment, and the second must go on at sector 20, byte
  // 10240. If the sector did not advance, the second half would overwrite the first.
  test_bio w(REQ_OP_WRITE, 16, {2048, 2048});
  w.fill(d);

  ASSERT_EQ(run(w), 0);
  flush();
  EXPECT_EQ(backing.contents(2 * BLK, BLK), d);
}

TEST_F(MappingTest, BioWithoutDataCompletesAtOnce) {
  test_bio flushbio(REQ_OP_WRITE | REQ_PREFLUSH, 0, {});

  EXPECT_EQ(run(flushbio), 0);
  EXPECT_EQ(pos, 0u);
  // No slot may be given and no file call made for a bio that carries no data.
  EXPECT_EQ(stats().fallocate_calls + stats().write_calls + stats().read_calls, 0);
}

TEST_F(MappingTest, BioOfAnEndedSessionFailsWithoutMessageOrIO) {
  atomic_inc(&cs->sd);
  // Marking the log here lets the check below cover just the refused bio.
  uint64_t mark = emu::log_mark();

  EXPECT_EQ(write_block(0, pattern(BLK, 1)), BLK_ERR);
  EXPECT_TRUE(emu::log_since(mark).empty());
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(stats().fallocate_calls, 0);
}

/* ---- reads see the newest bytes ---- */

// A snapshot-device write of one sector leaves the write window holding
// [8704, 9216) dirty; the block read of [8192, 12288) only partly overlaps it.
TEST_F(MappingTest, BlockReadPartlyInsideTheDirtyWriteWindowSeesItsBytes) {
  const auto a = pattern(BLK, 1), d = pattern(512, 2);
  ASSERT_EQ(write_block(2, a), 0);
  // Flushing first empties the write window, so the sector write that follows starts a new one
  // with nothing but its own 512 bytes.
  ASSERT_EQ(flush_ub(file, &ubwrite, 1), BLK);
  test_bio w(REQ_OP_WRITE, 2 * 8 + 1, {512});
  w.fill(d);
  ASSERT_EQ(run(w), 0);
  // A window's pos counts the bytes it holds and file_pos is the file offset of their end, so the
  // difference is the start: 9216 - 512 = 8704.
  ASSERT_EQ(ubwrite.file_pos - ubwrite.pos, 2 * BLK + 512);
  ASSERT_EQ(ubwrite.dirty, 1);

  auto expect = a;
  std::copy(d.begin(), d.end(), expect.begin() + 512);
  // The write window does not hold the block whole, so the read goes through the read window. The
  // dirty sector has to reach the file before that fill, or the read would return the old bytes of
  // a.
  EXPECT_EQ(read(2 * 8, BLK), expect);
  EXPECT_EQ(backing.contents(2 * BLK, BLK), expect); // flushed, not dropped
}

// The read of sector 7 fills the read window with [3584, 7680), which
// reaches into the dirty bytes of block 1.
TEST_F(MappingTest, ReadWindowFillNeverCachesBytesOlderThanTheWriteWindow) {
  const auto b = pattern(BLK, 2);
  ASSERT_EQ(write_block(1, b), 0);

  // Sector 7 belongs to block 0, which was never written, so it reads as zeros. What matters is
  // the fill behind it, which also takes in bytes 4096 to 7679 of block 1.
  EXPECT_EQ(read(7, 512), bytes(512, 0));
  ASSERT_EQ(write_block(20, pattern(BLK, 3)), 0); // the write window moves on
  // The write window no longer holds block 1, so stale zeros cached by the earlier fill would show
  // up here.
  EXPECT_EQ(read(8, 512), part(b, 0, 512));
}

// A snapshot-device write of a block the read window holds.
TEST_F(MappingTest, RewriteOfACachedBlockIsSeenByTheNextRead) {
  const auto a = pattern(BLK, 1), c = pattern(BLK, 3);
  ASSERT_EQ(write_block(2, a), 0);
  ASSERT_EQ(flush_ub(file, &ubwrite, 1), BLK);
  // This read leaves the old contents of block 2 in the read window, the state the test needs.
  EXPECT_EQ(read(2 * 8, BLK), a);

  ASSERT_EQ(write_block(2, c), 0);
  // Moving the write window to block 20 makes sure that the new bytes of block 2 are not simply
  // served from it.
  ASSERT_EQ(write_block(20, pattern(BLK, 4)), 0);
  EXPECT_EQ(read(2 * 8, BLK), c);
  EXPECT_EQ(read(2 * 8 + 3, 512), part(c, 3 * 512, 512));
}

/* ---- zeroing in few large writes ---- */

// Slot s given past the zeroed end zeroes min(s, 64) slots at once: slots
// 0 and 1 alone, then [2, 4), [4, 8), [8, 16) and so on.
TEST_F(MappingTest, SlotsAreZeroedInExtentsThatGrowWithTheFile) {
  // 80 chunks go past slot 64, where the growth of the extents reaches its limit of 64 slots.
  constexpr u64 CHUNKS = 80;
  backing.put(0, bytes(20 * SLOT, 0x5A)); // stale bytes: only zeroing makes these zeros
  // Each chunk gets one block, at index c % 32, so the written block moves through the slot from
  // its first to its last place. Chunk 33, for example, gets block 33 * 32 + 1 = 1057.
  for (u64 c = 0; c < CHUNKS; c++)
    ASSERT_EQ(write_block(c * CHUNK_LEN + c % CHUNK_LEN, pattern(BLK, (unsigned char)(c + 1))), 0);
  flush();

  EXPECT_EQ(pos, CHUNKS);
  // 0, 1, 2, 4, 8, 16, 32, 64: eight calls; the last covers [64, 128).
  EXPECT_EQ(stats().fallocate_calls, 8);
  // Slot 64 was the last to trigger zeroing and brought 64 slots with it, so the file ends at slot
  // 128 although 80 are in use.
  EXPECT_EQ(backing.size(), 128 * SLOT);
  for (u64 c = 0; c < CHUNKS; c++) {
    u64 k = c % CHUNK_LEN;
    loff_t at = slot_of(c) * SLOT;
    ASSERT_EQ(slot_of(c), (s64)c);
    EXPECT_EQ(backing.contents(at, k * BLK), bytes(k * BLK, 0)) << c;
    EXPECT_EQ(backing.contents(at + k * BLK, BLK), pattern(BLK, (unsigned char)(c + 1))) << c;
    EXPECT_EQ(backing.contents(at + (k + 1) * BLK, SLOT - (k + 1) * BLK), bytes(SLOT - (k + 1) * BLK, 0)) << c;
    // Reads the block after the written one through the driver. The modulo wraps index 31 to block
    // 0, since the next block would belong to another chunk.
    EXPECT_EQ(read(c * CHUNK_LEN * 8 + ((k + 1) % CHUNK_LEN) * 8, BLK), bytes(BLK, 0)) << c;
  }
}

// A file system without room for an extent still takes the one slot
// without a message; only a slot that does not fit fails, as before.
TEST_F(MappingTest, AnExtentWithoutRoomZeroesTheOneSlot) {
  emu::file_faults f;
  // Room for exactly three slots: slot 2 asks for two slots at once and gets past the limit, but
  // fits when it asks for itself alone.
  f.space = 3 * SLOT;
  set_faults(f);
  uint64_t mark = emu::log_mark();

  for (u64 c = 0; c < 3; c++)
    ASSERT_EQ(write_block(c * CHUNK_LEN, pattern(BLK, (unsigned char)(c + 1))), 0) << c;
  EXPECT_TRUE(emu::log_texts_since(mark).empty()) << emu::log_dump();
  // Slot 2's extent [2, 4) failed, slot 2 alone fitted.
  EXPECT_EQ(stats().fallocate_calls, 4);
  flush();
  EXPECT_EQ(backing.size(), 3 * SLOT);
  for (u64 c = 0; c < 3; c++)
    EXPECT_EQ(read(c * CHUNK_LEN * 8, BLK), pattern(BLK, (unsigned char)(c + 1))) << c;

  // The fourth slot fits in no form, so the write fails. Nothing was logged since the mark until
  // now, so the first line must come from this write; -28 is ENOSPC.
  EXPECT_EQ(write_block(3 * CHUNK_LEN, pattern(BLK, 4)), BLK_ERR);
  auto lines = emu::log_texts_since(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), err("zeroBlock: fallocate failed: -28"));
}

TEST_F(MappingTest, WithoutFallocateASlotIsZeroedThroughTheWindowInFewWrites) {
  emu::file_faults f;
  f.no_fallocate = true;
  set_faults(f);
  const auto d = pattern(BLK, 8);

  ASSERT_EQ(write_block(3, d), 0);
  // 32 zero blocks and the data block: two full windows, the zero tail when
  // the data block does not join it; the data block waits in the window.
  EXPECT_EQ(stats().write_calls, 3);
  // A slot is 131072 bytes: two windows of 61440 and a tail of 8192, which is two blocks. The data
  // block is not in this sum because it is still waiting.
  EXPECT_EQ(stats().write_bytes, 2 * WINDOW + 2 * BLK);
  flush();
  // The flush adds the one write of the data block. It could not join the zero tail, which ends at
  // block 31, while the data goes to block 3.
  EXPECT_EQ(stats().write_calls, 4);
  EXPECT_EQ(backing.contents(0, 3 * BLK), bytes(3 * BLK, 0));
  EXPECT_EQ(backing.contents(3 * BLK, BLK), d);
  EXPECT_EQ(backing.contents(4 * BLK, SLOT - 4 * BLK), bytes(SLOT - 4 * BLK, 0));
}

TEST_F(MappingTest, NeighbouringBlocksOfAChunkReachTheFileInFewWrites) {
  for (u64 blk = 0; blk < CHUNK_LEN; blk++)
    ASSERT_EQ(write_block(blk, pattern(BLK, (unsigned char)blk)), 0);
  EXPECT_EQ(stats().fallocate_calls, 1);
  // Blocks 0 to 14 and 15 to 29 fill the window twice; blocks 30 and 31 wait for the flush.
  EXPECT_EQ(stats().write_calls, 2); // a window of 15 blocks filled twice
  flush();
  EXPECT_EQ(stats().write_calls, 3);
  for (u64 blk = 0; blk < CHUNK_LEN; blk++)
    EXPECT_EQ(backing.contents(blk * BLK, BLK), pattern(BLK, (unsigned char)blk)) << blk;
}

struct fallocate_case {
  const char *name;
  // A positive errno; the driver logs it negated, so EIO appears as -5.
  int error;
  const char *message; // null: none
};
// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const fallocate_case &c, std::ostream *os) { *os << c.name; }

class FallocateFallbackTest : public MappingTest, public ::testing::WithParamInterface<fallocate_case> {};

TEST_P(FallocateFallbackTest, ZeroingFallsBackToWritingZeroBlocks) {
  emu::file_faults f;
  f.fallocate_error = GetParam().error;
  set_faults(f);
  backing.put(0, bytes(SLOT, 0x5A)); // stale bytes where the slot goes
  uint64_t mark = emu::log_mark();

  ASSERT_EQ(write_block(0, pattern(BLK, 1)), 0);
  flush();
  EXPECT_EQ(backing.contents(BLK, SLOT - BLK), bytes(SLOT - BLK, 0));
  std::vector<std::string> expect;
  // The whole log is compared, so a message for the unsupported call, which is an expected
  // condition, would fail the test just like a missing one for the I/O error.
  if (GetParam().message)
    expect.push_back(err(GetParam().message));
  EXPECT_EQ(emu::log_texts_since(mark), expect);
}

INSTANTIATE_TEST_SUITE_P(Mapping, FallocateFallbackTest,
                         ::testing::Values(fallocate_case{"NotSupported", EOPNOTSUPP, nullptr},
                                           fallocate_case{"IoError", EIO, "zeroBlock: fallocate failed: -5"}),
                         [](const ::testing::TestParamInfo<fallocate_case> &i) { return std::string(i.param.name); });

/* ---- failures ---- */

struct failure_case {
  const char *name;
  // Prepares the state or the faults before the bio runs; null when a fresh session is enough.
  // Lambdas listed here must not capture, or they would not convert to a function pointer.
  void (*arrange)(MappingTest *t);
  unsigned op;
  sector_t sector;
  unsigned len;
  std::vector<std::string> lines; // "@" stands for " @ <write window address>"
  // Slots used after the failure. A failed map insertion leaves pos as it was, but a failure while
  // zeroing comes after the slot was given, so that slot stays used.
  u64 pos_after;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class MappingFailureTest : public MappingTest, public ::testing::WithParamInterface<failure_case> {};

const failure_case failure_cases[] = {
    {"ReadBeforeWrite",
     [](MappingTest *t) {
       // Blocks 40 and 5 map chunks 1 and 0 and bring pos to 2. Block 100 belongs to chunk 3,
       // which stays unmapped.
       ASSERT_EQ(t->write_block(40, pattern(BLK, 1)), 0);
       ASSERT_EQ(t->write_block(5, pattern(BLK, 2)), 0);
     },
     REQ_OP_READ, 100 * 8, BLK,
     {err("READ BEFORE WRITE: blk: 100, RW: 0, POS: 2"),
      err("Failed to do IO on block, return value -1 expected 4096"), err("Failed to do file io!")},
     2},
    {"SectorReadBeforeWrite", nullptr, REQ_OP_READ, 3, 512,
     {err("READ BEFORE WRITE: blk: 0, RW: 0, POS: 0"), err("Failed to do file io!")}, 0},
    {"NoExtentNode", [](MappingTest *) { emu::fail_nth_alloc(1, emu::mem_kind::slab); }, REQ_OP_WRITE, 0, BLK,
     {err("Failed to allocate extent size: " + std::to_string(sizeof(extent_node))), err("processBlocks: Failed to add extent 0 -> 0 "),
      err("Failed to do IO on block, return value -1 expected 4096"), err("Failed to do file io!")},
     0},
    {"NoExtentNodeForSector", [](MappingTest *) { emu::fail_nth_alloc(1, emu::mem_kind::slab); }, REQ_OP_WRITE,
     1, 512,
     {err("Failed to allocate extent size: " + std::to_string(sizeof(extent_node))), err("processSectors: Failed to add extent 0 -> 0"),
      err("Failed to do file io!")},
     0},
    {"NoZeroPage",
     [](MappingTest *t) {
       t->no_fallocate();
       // Matching by flag makes the retry fail as well. A fault on the first allocation alone
       // would not do, since zeroing then succeeds from the reserves.
       emu::fail_allocs_with_gfp(__GFP_NOWARN);
     },
     REQ_OP_WRITE, 0, BLK,
     {err("zeroBlock: Failed to allocate page!"), err("processBlocks: Failed to zero out extent 0 -> 0"),
      err("Failed to do IO on block, return value -1 expected 4096"), err("Failed to do file io!")},
     1},
    {"NoZeroPageForSector",
     [](MappingTest *t) {
       t->no_fallocate();
       emu::fail_allocs_with_gfp(__GFP_NOWARN);
     },
     REQ_OP_WRITE, 1, 512,
     {err("zeroBlock: Failed to allocate page!"), err("processSectors: Failed to zero out extent 0 -> 0"),
      err("Failed to do file io!")},
     1},
    {"ZeroWriteFails",
     [](MappingTest *t) {
       emu::file_faults f;
       f.no_fallocate = true;
       // Fails the first write, which is the first full window of zeros at offset 0, before the
       // data block is handled.
       f.fail_write = 1;
       t->set_faults(f);
     },
     REQ_OP_WRITE, 0, BLK,
     {err("An error occurred while writing to file: offset 0, length 61440, got -5 @"),
      err("An error occurred while writing to backing buffer!"),
      err("processBlocks: Failed to zero out extent 0 -> 0"),
      err("Failed to do IO on block, return value -1 expected 4096"), err("Failed to do file io!")},
     1},
    // Slot 0 fits in the file system's room, slot 1 does not: fallocate and
    // then the zero blocks written instead run out of space.
    {"OutOfSpaceForANewSlot",
     [](MappingTest *t) {
       emu::file_faults f;
       // The first write uses up all the room with slot 0. The bio under test starts at sector
       // 256, block 32, and so needs slot 1 at offset 131072.
       f.space = SLOT;
       t->set_faults(f);
       ASSERT_EQ(t->write_block(0, pattern(BLK, 1)), 0);
     },
     REQ_OP_WRITE, CHUNK_LEN * 8, BLK,
     {err("zeroBlock: fallocate failed: -28"), err("Out of space on file: offset 131072, length 61440"),
      err("An error occurred while writing to backing buffer!"),
      err("processBlocks: Failed to zero out extent 1 -> 1"),
      err("Failed to do IO on block, return value -1 expected 4096"), err("Failed to do file io!")},
     2},
    {"BlockReadFails", [](MappingTest *t) { t->write_then_truncate(); }, REQ_OP_READ, 0,
     BLK,
     {err("An error occurred while reading from file: offset 0, length 4096, got 0, needed 4096"),
      err("An error occurred while reading from backing buffer!"),
      err("Failed to do IO on block, return value 0 expected 4096"), err("Failed to do file io!")},
     1},
    {"SectorReadFails", [](MappingTest *t) { t->write_then_truncate(); }, REQ_OP_READ, 2,
     512,
     {err("An error occurred while reading from file: offset 1024, length 4096, got 0, needed 512"),
      err("An error occurred while reading from backing buffer!"),
      err("Failed to do IO on sector, return value 0"), err("Failed to do file io!")},
     1},
};

TEST_P(MappingFailureTest, FailsTheBioAndTheSession) {
  const failure_case &c = GetParam();
  // The bio is built and filled before the faults are armed, so that they hit the driver and not
  // the test's own set-up.
  test_bio b(c.op, c.sector, {c.len});
  b.fill(pattern(c.len, 9));
  if (c.arrange)
    c.arrange(this);
  // Marked after arrange, so messages from the preparation are not compared.
  uint64_t mark = emu::log_mark();

  EXPECT_EQ(run(b), BLK_ERR);
  // Cleared before the test goes on, so that the last write fails because of the session's state
  // and not because of a fault that is still armed.
  emu::clear_alloc_faults();
  std::vector<std::string> expect;
  for (const std::string &l : c.lines) {
    std::string line = l;
    // The window's address differs from run to run, so the table holds a bare @ at the end of the
    // line and the address is put in here.
    if (line.size() > 1 && line.back() == '@')
      line.replace(line.size() - 1, 1, "@ " + kptr((void *)ubwrite.addr));
    expect.push_back(line);
  }
  EXPECT_EQ(emu::log_texts_since(mark), expect);
  EXPECT_EQ(pos, c.pos_after);
  EXPECT_EQ(is_error(cs), 1);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");

  // Every later bio fails at once, without a message.
  mark = emu::log_mark();
  EXPECT_EQ(write_block(1, pattern(BLK, 1)), BLK_ERR);
  EXPECT_TRUE(emu::log_since(mark).empty());
}

INSTANTIATE_TEST_SUITE_P(Mapping, MappingFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

TEST_F(MappingTest, ZeroPageComesFromTheReservesWhenTheFirstAttemptFails) {
  emu::file_faults f;
  f.no_fallocate = true;
  set_faults(f);
  // Built before the fault is armed: write_block would create its bio afterwards, and that could
  // use up the fault meant for the zero page.
  test_bio w(REQ_OP_WRITE, 0, {BLK});
  emu::fail_nth_alloc(1, emu::mem_kind::page);

  EXPECT_EQ(run(w), 0);
  // Shows that the fault really struck; without this the test would also pass if no page were ever
  // requested.
  EXPECT_EQ(emu::alloc_faults_injected(), 1u);
  EXPECT_FALSE(is_error(cs));
}

// Only a first attempt without the reserve bit fails: GFP_NOFS and
// __GFP_NOWARN, and no __GFP_FS, which would mean GFP_KERNEL.
struct reserve_case {
  const char *name;
  // The bit the retry is expected to add. Each case checks one bit, so losing either of them fails
  // a case of its own.
  gfp_t reserve_bit;
};
void PrintTo(const reserve_case &c, std::ostream *os) { *os << c.name; }

class ZeroPageReserveTest : public MappingTest, public ::testing::WithParamInterface<reserve_case> {};

TEST_P(ZeroPageReserveTest, SecondAttemptAddsTheReserveBits) {
  no_fallocate();
  unsigned long injected = emu::alloc_faults_injected();
  // Allocations fail when they carry all bits of the first argument and none of the second. A
  // retry that adds the reserve bit no longer matches and goes through; a retry without it would
  // fail again, and the write with it.
  emu::fail_allocs_with_gfp(GFP_NOFS | __GFP_NOWARN, __GFP_FS | GetParam().reserve_bit);

  EXPECT_EQ(write_block(0, pattern(BLK, 1)), 0);
  // Counted as a difference from the start of the test; exactly one means that the first attempt
  // failed and the second did not.
  EXPECT_EQ(emu::alloc_faults_injected() - injected, 1u);
  EXPECT_FALSE(is_error(cs));
}

INSTANTIATE_TEST_SUITE_P(Mapping, ZeroPageReserveTest,
                         ::testing::Values(reserve_case{"High", __GFP_HIGH}, reserve_case{"Atomic", __GFP_ATOMIC}),
                         [](const ::testing::TestParamInfo<reserve_case> &i) { return std::string(i.param.name); });

/* ---- window choice ---- */

struct pick_case {
  const char *name;
  // 1 for a write and 0 for a read, the same value the driver logs as RW.
  u64 rw;
  loff_t pos;
  s64 len;
  bool write_window;
};
void PrintTo(const pick_case &c, std::ostream *os) { *os << c.name; }

class PickTest : public MappingTest, public ::testing::WithParamInterface<pick_case> {};

// The write window holds [8192, 16384).
TEST_P(PickTest, ReadsUseTheWriteWindowOnlyWhenItHoldsThemWhole) {
  const pick_case &c = GetParam();
  // 8192 bytes held, ending at file offset 16384, give the window its start at 8192. No data is
  // needed, since the choice depends on the range alone.
  ubwrite.pos = 8192;
  ubwrite.file_pos = 16384;
  EXPECT_EQ(pickUB(cs, c.rw, c.pos, c.len, &ubread, &ubwrite), c.write_window ? &ubwrite : &ubread);
}

INSTANTIATE_TEST_SUITE_P(Mapping, PickTest,
                         ::testing::Values(pick_case{"AnyWrite", 1, 0, 512, true},
                                           pick_case{"Inside", 0, 8192, 8192, true},
                                           pick_case{"EndsAtItsEnd", 0, 15872, 512, true},
                                           pick_case{"OneByteBefore", 0, 8191, 512, false},
                                           pick_case{"OneByteBeyond", 0, 15873, 512, false},
                                           pick_case{"Outside", 0, 32768, 4096, false}),
                         [](const ::testing::TestParamInfo<pick_case> &i) { return std::string(i.param.name); });

TEST_F(MappingTest, EmptyWriteWindowServesNoRead) {
  // The read starts where the empty window starts, at offset 0, so only its length can rule the
  // window out: [0, 0) does not hold 512 bytes.
  EXPECT_EQ(pickUB(cs, 0, 0, 512, &ubread, &ubwrite), &ubread);
}

} // namespace
