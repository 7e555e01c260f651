// Proves the agent's backups end to end under live writes, on both disk
// kinds and both completion modes: the snapshot device reads as the image
// taken at the frozen point (also during heavy writes and after writes to
// the snapshot device itself), and the incremental rebuilt from the change
// records equals the second frozen-point image, every written sector
// covered by a record.
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>

#include <emu/syscalls.h>

namespace e2e {
namespace {

class Backup : public E2ETest {};

TEST_P(Backup, SnapshotImageEqualsTheFrozenPointImage) {
  emu::test_disk *d = make_disk("sdb", 24);
  ASSERT_NE(d, nullptr);
  volume *v = mount(d, 1);
  ASSERT_NE(v, nullptr);
  let_write(100);

  backup_session s;
  ASSERT_EQ(start(v, &s, "full.cow"), 0) << emu::log_dump();
  ASSERT_EQ(v->load->images(), 1);
  EXPECT_EQ(s.reply().mode & MODE_STARTED, MODE_STARTED);
  uint64_t writes0 = v->load->writes_completed();
  copy_result c = copy(s.id(), "full.img");
  uint64_t during = v->load->writes_completed() - writes0;
  ASSERT_EQ(c.err, 0);
  EXPECT_EQ(c.bytes, v->bytes());
  EXPECT_GT(during, 0u) << "the writers must keep writing during the copy";

  verify_result r = verify_file(path("full.img"), v->load->image(1)->data);
  EXPECT_TRUE(r.identical) << "first difference at byte " << r.first_diff;
  EXPECT_EQ(session_error(s.id()), "");
  EXPECT_EQ(stop(&s), 0);
  EXPECT_EQ(s.worker_result(), 0);
}

TEST_P(Backup, ReadsDuringHeavyWritesAndSnapshotWritesReturnTheRightBytes) {
  emu::test_disk *d = make_disk("sdb", 16);
  ASSERT_NE(d, nullptr);
  volume *v = mount(d, 1, 4096, 4, /*pause_us=*/0);
  ASSERT_NE(v, nullptr);
  let_write(50);
  backup_session s;
  ASSERT_EQ(start(v, &s, "snap.cow"), 0) << emu::log_dump();
  std::vector<char> expect = v->load->image(1)->data;
  const uint64_t size = v->bytes();

  // Random reads, aligned and not, while the writers go on at full speed.
  in_agent([&] {
    device_reader dev;
    ASSERT_EQ(dev.open(snapshot_path(s.id())), 0);
    rng r(5);
    std::vector<char> buf(70000);
    for (int i = 0; i < 200; i++) {
      size_t len = 1 + (size_t)r.below(65536);
      uint64_t pos = r.below(2) ? r.below(size - len) : r.below((size - len) / 4096) * 4096;
      ASSERT_EQ(dev.read(pos, buf.data(), len), (long)len);
      ASSERT_TRUE(same_bytes(expect, pos, buf.data(), len)) << "read " << i << " at " << pos << "+" << len;
    }
  });

  // Writes to the snapshot device land there, and only there.
  struct piece {
    uint64_t pos;
    size_t len;
  };
  const piece pieces[] = {{0, 4096}, {4096 * 7 + 512, 1024}, {size / 2 + 100, 9000}, {size - 8192, 8192}};
  in_agent([&] {
    long fd = sys_open(snapshot_path(s.id()).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    rng r(9);
    for (const piece &p : pieces) {
      std::vector<char> data(p.len);
      r.fill(data.data(), data.size());
      ASSERT_EQ(sys_pwrite((unsigned)fd, data.data(), data.size(), (loff_t)p.pos), (ssize_t)p.len);
      memcpy(expect.data() + p.pos, data.data(), p.len);
    }
    sys_close((unsigned)fd);
  });
  copy_result c = copy(s.id(), "after-writes.img");
  ASSERT_EQ(c.err, 0);
  verify_result r = verify_file(path("after-writes.img"), expect);
  EXPECT_TRUE(r.identical) << "first difference at byte " << r.first_diff;
  EXPECT_EQ(session_error(s.id()), "");
  EXPECT_EQ(stop(&s), 0);
}

TEST_P(Backup, IncrementalFromChangeRecordsEqualsTheSecondImage) {
  emu::test_disk *d = make_disk("sdb", 24);
  ASSERT_NE(d, nullptr);
  volume *v = mount(d, 1, 4096, 3, 100);
  ASSERT_NE(v, nullptr);
  let_write(50);

  backup_session full;
  ASSERT_EQ(start(v, &full, "full.cow"), 0) << emu::log_dump();
  ASSERT_EQ(copy(full.id(), "full.img").err, 0);
  ASSERT_TRUE(verify_file(path("full.img"), v->load->image(1)->data).identical);
  ASSERT_EQ(stop(&full), 0);
  let_write(150);  // tracking goes on after the stop

  backup_session incr;
  ASSERT_EQ(start(v, &incr, "incr.cow"), 0) << emu::log_dump();
  ASSERT_EQ(v->load->images(), 2);
  std::vector<change_record_usr_v2> records;
  int tracking = -1;
  long got = -1;
  in_agent([&] { got = drain_changes(&ctl_, &records, &tracking); });
  ASSERT_GE(got, 0);
  EXPECT_EQ(tracking, 1);
  extents changed = record_extents(records, MAJOR(v->dev()), MINOR(v->dev()));

  // Every sector written between the two starts has a record.
  extents written;
  std::vector<write_entry> between = v->load->writes_in(1, 2);
  ASSERT_FALSE(between.empty());
  for (const write_entry &w : between)
    written.add(w.pos / 512, (w.pos + w.len + 511) / 512 - w.pos / 512);
  written.normalise();
  EXPECT_EQ(written.minus(changed).sectors(), 0u)
      << written.sectors() << " sectors written, " << changed.sectors() << " covered by " << records.size()
      << " records";

  copy_result c;
  in_agent([&] {
    c = build_incremental(snapshot_path(incr.id()), path("full.img"), path("incr.img"), changed, nullptr);
  });
  ASSERT_EQ(c.err, 0);
  EXPECT_EQ(c.bytes, changed.sectors() * 512) << "the incremental reads exactly what changed";
  verify_result r = verify_file(path("incr.img"), v->load->image(2)->data);
  EXPECT_TRUE(r.identical) << "first difference at byte " << r.first_diff;
  EXPECT_EQ(stop(&incr), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, Backup, testing::ValuesIn(kDiskModes), mode_name);

} // namespace
} // namespace e2e
