// Tearing a session down never frees a worker queue that still holds bios:
// each is ended with the I/O-error status and its pages uncounted, before
// anything of the session that a completion may read is freed.
#include <linux/mmzone.h>
#include <linux/vmstat.h>

#include "tests/zlvdriver/backing_support.h"

namespace {

using namespace zlvtest;

class TeardownTest : public DriverTest {};

TEST_F(TeardownTest, BiosLeftOnTheQueueEndWithIOError) {
  cow_session *cs = new_backing_session();
  add_worker_queue(cs);
  long dirty = emu::node_page_state(NR_FILE_DIRTY);
  test_bio a(REQ_OP_WRITE, 0, {BLK});
  test_bio b(REQ_OP_READ, 8, {BLK, BLK});
  produce(cs, a.get());
  produce(cs, b.get());
  ASSERT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty + 3);

  put_cow_session(cs);

  EXPECT_EQ(a.ends(), 1);
  EXPECT_EQ(a.status(), BLK_STS_IOERR);
  EXPECT_EQ(b.ends(), 1);
  EXPECT_EQ(b.status(), BLK_STS_IOERR);
  EXPECT_EQ(emu::node_page_state(NR_FILE_DIRTY), dirty);
}

// A completion that fails the session (as a failed copy does) writes the
// error text: the text is still there while the left bios end.
TEST_F(TeardownTest, LeftBiosEndWhileTheSessionIsWhole) {
  cow_session *cs = new_backing_session();
  add_worker_queue(cs);
  test_bio a(REQ_OP_WRITE, 0, {BLK});
  std::string seen;
  a.result.on_end = [cs, &seen](struct bio *) {
    invalidate_session(cs, "FILE IO ERROR");
    seen = cs->errorMsg;
  };
  produce(cs, a.get());

  put_cow_session(cs);

  EXPECT_EQ(a.ends(), 1);
  EXPECT_EQ(seen, "FILE IO ERROR");
}

TEST_F(TeardownTest, NullSessionIsRefusedWithItsMessage) {
  put_cow_session(nullptr);
  EXPECT_TRUE(emu::log_find(3, "zlv: ERROR: put_cow_session: cs == NULL!"));
}

} // namespace
