// Proves the query commands as the agent issues them: the two listings and
// the count, the device lookup, the three string queries, the lock
// listing, SetCowFile and SetDefaultRequestFn (named by its distance from
// printk, read from /proc/kallsyms), with records at addresses that fault
// and sizes that no allocation can meet.
#include <linux/blk-mq.h>

#include <map>
#include <sstream>

#include "tests/zlvdriver/lifecycle_support.h"

namespace {

using namespace zlvtest;

// Fixture for the query tests. Sessions get their ids in start order, so after start_three the ids
// 1, 2 and 3 match the partition numbers, and the expectations on ids, modes and backing file
// names rest on that.
class QueryTest : public LifecycleTest {
protected:
  // Three sessions, on partitions 1, 2 and 3, started in that order.
  void start_three() {
    mount(2);
    mount(3);
    for (int i = 1; i <= 3; i++) {
      // Only session 2 tracks changes, so a listing that mixed up the modes of two sessions would
      // show.
      snap_shot_request r = start_request(dev(i), USER_SPACE_FILE | (i == 2 ? MODE_CHANGE_TRACKING : 0),
                                          "/backup/q" + std::to_string(i));
      // A failed ASSERT leaves only this helper; the calling test carries on.
      ASSERT_EQ(start(&r), 0);
    }
  }
  // Symbol addresses as the agent reads them from /proc/kallsyms.
  std::map<std::string, unsigned long> kallsyms() {
    std::string text;
    as_agent([&] {
      long fd = sys_open("/proc/kallsyms", O_RDONLY, 0);
      // If the open fails, the lambda returns, the text stays empty and so does the map; callers
      // check for the symbols they need.
      ASSERT_GE(fd, 0);
      char buf[4096];
      ssize_t n;
      // A read may end in the middle of a line, so the whole text is gathered before it is parsed.
      while ((n = sys_read((unsigned)fd, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
      sys_close((unsigned)fd);
    });
    std::map<std::string, unsigned long> syms;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string addr, type, name;
      // Reads address, type and name; anything after the name on the line is ignored. A name that
      // occurs twice keeps its last address.
      ls >> addr >> type >> name;
      syms[name] = std::stoul(addr, nullptr, 16);
    }
    return syms;
  }
  long set_default_fn(uint64_t offset) { return ioctl(SetDefaultRequestFn, &offset); }
  // GetZVList2 into n records pre-filled with 0xAB bytes.
  long list2(session_list *sl, int n) {
    // The fill makes driver writes visible: a field that reads 0 afterwards was written as 0, and
    // one still holding 0xAB was left alone.
    memset(sl, 0xAB, sizeof(session_list) * (size_t)n);
    session_list_request slr{};
    slr.size = n;
    slr.sl = sl;
    return ioctl(GetZVList2, &slr);
  }
};

TEST_F(QueryTest, NothingRunning) {
  session_list sl[4];
  EXPECT_EQ(list2(sl, 4), 0);
  for (const auto &s : sl)
    EXPECT_EQ(s.id, 0);

  EXPECT_EQ(session_count_of_agent(), 0);

  snap_shot_request r = start_request(dev(1), USER_SPACE_FILE);
  // The ioctl fails, yet the record is still read for its answer: the id has to be -7.
  EXPECT_EQ(ioctl(GetZVDev, &r), -1);
  EXPECT_EQ(r.id, -7);

  get_string gs;
  memset(&gs, 0x5A, sizeof(gs));
  gs.id = 1;
  EXPECT_EQ(ioctl(GetDevPath, &gs), -1);
  // The 0x5A fill is still there, so a refused lookup leaves the caller's string alone.
  EXPECT_EQ((unsigned char)gs.string[0], 0x5A);
  EXPECT_EQ(ioctl(GetBackingFile, &gs), -1);

  memset(&gs, 0x5A, sizeof(gs));
  gs.id = 1;
  EXPECT_EQ(ioctl(GetSessionError, &gs), 0);
  EXPECT_STREQ(gs.string, "NO ERROR");
  // Starts at index 8, the terminator, and runs to the end of the buffer: none of the 0x5A fill
  // may remain behind the text.
  for (size_t i = strlen("NO ERROR"); i < sizeof(gs.string); i++)
    ASSERT_EQ(gs.string[i], 0) << i;
}

TEST_F(QueryTest, ListingsFillFromTheRegistryInStartOrder) {
  start_three();

  session_list two[2];
  // Three sessions run but only two records are offered: the list is cut after session 2 and this
  // is no error.
  ASSERT_EQ(list2(two, 2), 0);
  EXPECT_EQ(two[0].id, 1);
  EXPECT_EQ(two[1].id, 2);
  EXPECT_EQ(two[1].mode, USER_SPACE_FILE | MODE_CHANGE_TRACKING);
  EXPECT_EQ(two[0].block_size, LC_BLK);
  EXPECT_EQ(two[0].changed_blocks, 0u);
  EXPECT_EQ(two[0].error, 0);
  EXPECT_GT(two[0].time, 0u);

  session_list v1[16];
  // GetZVList is passed a bare array with no size, unlike GetZVList2.
  memset(v1, 0xAB, sizeof(v1));
  ASSERT_EQ(ioctl(GetZVList, v1), 0);
  EXPECT_EQ(v1[2].id, 3);
  // The caller's bytes stay where the driver writes nothing.
  EXPECT_EQ(v1[0].changed_blocks, 0xABABABABABABABABull);
  // Index 3 is the first record past the three sessions. GetZVList2 zeroes the ids of unused
  // records, as NothingRunning shows; this command leaves them as they were.
  EXPECT_EQ(v1[3].id, (int32_t)0xABABABAB);

  EXPECT_EQ(session_count_of_agent(), 3);

  // The request does not repeat the mode session 2 was started with; the device is enough to find
  // it.
  snap_shot_request r = start_request(dev(2), 0);
  ASSERT_EQ(ioctl(GetZVDev, &r), 0);
  EXPECT_EQ(r.id, 2);

  get_string gs{};
  gs.id = 3;
  ASSERT_EQ(ioctl(GetBackingFile, &gs), 0);
  // The path given at start, /backup/q3, with .cow_zlv3 appended.
  EXPECT_STREQ(gs.string, "/backup/q3.cow_zlv3");
  gs = {};
  gs.id = 2;
  ASSERT_EQ(ioctl(GetSessionError, &gs), 0);
  EXPECT_STREQ(gs.string, "");
}

TEST_F(QueryTest, SessionListSizes) {
  session_list sl[2];
  memset(sl, 0xAB, sizeof(sl));
  session_list_request slr{};
  slr.sl = sl;

  slr.size = 0;
  // Size 0 succeeds and writes no record.
  EXPECT_EQ(ioctl(GetZVList2, &slr), 0);
  EXPECT_EQ(sl[0].id, (int32_t)0xABABABAB);

  // No allocation can meet these: refused as a failed allocation, with no
  // warning from the allocator.
  for (int size : {-1, -2147483647, 1 << 30, 58255}) {
    // A negative size becomes huge once converted to an unsigned byte count. With a record size
    // divisible by 4, 1 << 30 records come to a multiple of 2^32 bytes, which would turn into 0 if
    // the product were cut to 32 bits.
    slr.size = size;
    uint64_t mark = emu::log_mark();
    EXPECT_EQ(ioctl(GetZVList2, &slr), -1) << size;
    auto lines = emu::log_since(mark);
    ASSERT_EQ(lines.size(), 1u) << size << emu::log_dump();
    EXPECT_EQ(lines[0].text, lc_err("Could not allocate session list.")) << size;
  }
  // The largest list an allocation can hold is answered.
  std::vector<session_list> big(KMALLOC_MAX_SIZE / sizeof(session_list));
  // The division rounds down, so this is the highest count whose bytes still fit in
  // KMALLOC_MAX_SIZE.
  slr.size = (int)big.size();
  slr.sl = big.data();
  EXPECT_EQ(ioctl(GetZVList2, &slr), 0);
}

TEST_F(QueryTest, ChangeRecordFetchSizesBeyondTheCapAreRefused) {
  for (int size : {-1, 1 << 30}) {
    change_recrod_request_v2 req{};
    req.size = size;
    uint64_t mark = emu::log_mark();
    EXPECT_EQ(ioctl(GetChangedRecordsV2, &req), -1);
    auto lines = emu::log_since(mark);
    ASSERT_EQ(lines.size(), 1u) << emu::log_dump();
    EXPECT_EQ(lines[0].text, lc_err("Could not allocate cru."));
    change_recrod_request r1{};
    r1.size = size;
    EXPECT_EQ(ioctl(GetChangedRecords, &r1), -1);
  }
}

// One row per command. The return value is part of each row because the commands share no single
// failure code: seven give -1, SetCowFile gives 1 and SetDefaultRequestFn -12.
struct fault_case {
  const char *name;
  unsigned cmd;
  long rc;
  const char *message; // null: none
};

class FaultingRecordTest : public QueryTest, public ::testing::WithParamInterface<fault_case> {};

TEST_P(FaultingRecordTest, RefusedWithItsMessage) {
  start_three();
  // Marked after the sessions have started, so that their own log lines are not counted.
  uint64_t mark = emu::log_mark();
  EXPECT_EQ(ioctl(GetParam().cmd, faulting_address()), GetParam().rc);
  auto lines = emu::log_texts_since(mark);
  if (GetParam().message) {
    ASSERT_EQ(lines.size(), 1u) << emu::log_dump();
    EXPECT_EQ(lines[0], lc_err(GetParam().message));
  } else {
    EXPECT_TRUE(lines.empty()) << emu::log_dump();
  }
  // The count goes through a working request, which shows that the fault left the three sessions
  // registered.
  EXPECT_EQ(session_count_of_agent(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FaultingRecordTest,
    ::testing::Values(fault_case{"GetZVList", GetZVList, -1, nullptr},
                      fault_case{"GetZVList2", GetZVList2, -1, "Could not copy session list requset from user space."},
                      fault_case{"GetZVListCount", GetZVListCount, -1, nullptr},
                      fault_case{"GetZVDev", GetZVDev, -1, "Could not copy snapshot request from user space."},
                      fault_case{"GetDevPath", GetDevPath, -1, "Could not copy string request from user space."},
                      fault_case{"GetBackingFile", GetBackingFile, -1, "Could not copy string request from user space."},
                      fault_case{"GetSessionError", GetSessionError, -1,
                                 "Could not copy string request from user space."},
                      fault_case{"SetCowFile", SetCowFile, 1, "Could not copy set file requset from user space."},
                      fault_case{"SetDefaultRequestFn", SetDefaultRequestFn, -12,
                                 "could not copy default_request_fn_addr from user space."}),
    [](const ::testing::TestParamInfo<fault_case> &info) { return std::string(info.param.name); });

// A listing whose array the driver cannot write back.
TEST_F(QueryTest, UnwritableAnswers) {
  start_three();
  read_only_record rec(sizeof(session_list) * 16);
  rec.seal();
  EXPECT_EQ(ioctl(GetZVList, rec.get()), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Could not copy session list to user space.")));

  // The request itself stays writable; only the array it points to is sealed, so the fault comes
  // when the list is copied out.
  session_list_request slr{};
  slr.size = 2;
  slr.sl = (session_list *)rec.get();
  EXPECT_EQ(ioctl(GetZVList2, &slr), -1);

  read_only_record gs(sizeof(get_string));
  ((get_string *)gs.get())->id = 1;
  // The id has to be stored before the seal. The driver can then still read the request, and only
  // writing the answer fails.
  gs.seal();
  EXPECT_EQ(ioctl(GetDevPath, gs.get()), -1);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("Could not copy string erquest to user space.")));
}

TEST_F(QueryTest, SetCowFileAcceptsAnyRecordAndChangesNothing) {
  start_three();
  set_cow_file scf;
  memset(&scf, 0x11, sizeof(scf));
  // 1 is also the result for a faulting record in the table above; only the log message tells the
  // two apart.
  EXPECT_EQ(ioctl(SetCowFile, &scf), 1);
  EXPECT_EQ(session_count_of_agent(), 3);
}

TEST_F(QueryTest, ListLocksNamesSessionsWithAWorker) {
  start_three();
  donate(2);
  snap_shot_request w = id_request(2);
  // Waits until the worker has attached, so that the listing finds it and its attach line falls
  // before the mark.
  ASSERT_EQ(ioctl(ThreadWaitTimeout, &w), 0);
  uint64_t mark = emu::log_mark();
  // The faulting address shows that this command does not use its argument.
  EXPECT_EQ(ioctl(ListLokcs, faulting_address()), 0);
  auto lines = emu::log_texts_since(mark);
  // Sessions 1 and 3 were given no worker and get no line.
  ASSERT_EQ(lines.size(), 1u) << emu::log_dump();
  EXPECT_EQ(lines[0], lc_info("SESSION 2: tid: 0, bio_list_count: 0"));
}

// The worker's attach line is printed while a wait for the worker still
// waits: a listing the agent asks for once the wait returns is not cut
// into by it.
TEST_F(QueryTest, WorkerAttachIsLoggedBeforeTheWaitForItReturns) {
  start_three();
  struct completion *attached = nullptr;
  struct cow_session *cs;
  // The lock covers only the walk. The pointer is used after it is released, which holds because
  // session 2 keeps running for the rest of the test.
  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == 2)
      attached = &cs->thread_info->io_thread_done;
  }
  up(&session_list_lock);
  ASSERT_NE(attached, nullptr);
  // Staying at -1 means the attach line never appeared, so the final check for 0 also fails in
  // that case.
  std::atomic<int> waiters_free{-1};   // at the attach line: 1 if a wait would already return
  // Installed before the worker is donated, or the attach line could pass unseen.
  emu::log_set_sink([&](const emu::log_line &l) {
    if (l.text.find("zlv_io: Thread(0) with user space address") != std::string::npos)
      waiters_free = completion_done(attached) ? 1 : 0;
  });
  donate(2);
  snap_shot_request w = id_request(2);
  long rc = ioctl(ThreadWaitTimeout, &w);
  // The sink refers to locals of this test, so it is removed before the ASSERT below can return
  // early.
  emu::log_set_sink({});
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(waiters_free.load(), 0) << emu::log_dump();
}

TEST_F(QueryTest, DefaultRequestFunctionIsNamedByItsDistanceFromPrintk) {
  auto syms = kallsyms();
  // Checked first because operator[] would insert a missing symbol with address 0 and yield a
  // meaningless distance.
  ASSERT_TRUE(syms.count("printk") && syms.count("blk_mq_make_request") && syms.count("generic_make_request"));

  // Distance 0 is printk itself, refused with a different message from the wrong name below.
  EXPECT_EQ(set_default_fn(0), -22);
  EXPECT_TRUE(emu::log_find(kLogErr, lc_err("invalid default request function address")));

  // If the function lies below printk, the unsigned subtraction wraps, and adding printk's address
  // wraps back to the right one.
  uint64_t other = syms["generic_make_request"] - syms["printk"];
  EXPECT_EQ(set_default_fn(other), -22);
  EXPECT_TRUE(emu::log_find(
      kLogErr, lc_err("invalid default request fn (generic_make_request) instead of (blk_mq_make_request)")));
  EXPECT_EQ(READ_ONCE(default_request_fn), nullptr);

  uint64_t mq = syms["blk_mq_make_request"] - syms["printk"];
  EXPECT_EQ(set_default_fn(mq), 0);
  EXPECT_TRUE(emu::log_find(kLogInfo, lc_info("setting default request function")));
  EXPECT_EQ(READ_ONCE(default_request_fn), &blk_mq_make_request);

  // A refused name leaves the earlier choice in place.
  EXPECT_EQ(set_default_fn(other), -22);
  EXPECT_EQ(READ_ONCE(default_request_fn), &blk_mq_make_request);

  // An address inside the function names it too, but is no entry to call.
  WRITE_ONCE(default_request_fn, nullptr);
  EXPECT_EQ(set_default_fn(mq + 4), -22);
  // Matched only up to the slash, since the function's size follows it and depends on the build.
  EXPECT_TRUE(emu::log_contains_substr("invalid default request fn (blk_mq_make_request+0x4/"));
  // The pointer was reset to null before the call, so a stored address would show here instead of
  // being hidden by the earlier valid choice.
  EXPECT_EQ(READ_ONCE(default_request_fn), nullptr);
}

} // namespace
