// Proves that sessions side by side keep to their own devices: two
// partitions of one disk and two disks snapshotted at once, copied at once
// and tracked apart, and the limit of 16 running sessions.
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

class Sessions : public E2ETest {
protected:
  // Two volumes snapshotted together, copied concurrently (the second copy
  // from a child process of the agent's main task), each verified against
  // its own frozen-point image; then their records are drained and checked
  // against what was written on each.
  void snapshot_both(volume *a, volume *b) {
    let_write(50);
    backup_session sa, sb;
    ASSERT_EQ(start(a, &sa, "a.cow"), 0) << emu::log_dump();
    ASSERT_EQ(start(b, &sb, "b.cow"), 0) << emu::log_dump();
    EXPECT_NE(sa.id(), sb.id());
    std::vector<session_list> listed;
    in_agent([&] { ASSERT_GE(ctl_.list_sessions(&listed), 0); });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, sa.id());
    EXPECT_EQ(listed[1].id, sb.id());
    EXPECT_EQ(listed[0].block_size, a->sb_block_size);
    EXPECT_EQ(listed[1].block_size, b->sb_block_size);
    EXPECT_EQ(listed[0].mode, MODE_CHANGE_TRACKING | USER_SPACE_FILE);
    EXPECT_EQ(listed[0].error, 0);

    task_struct *helper = emu::create_process("wyr-copy", main_.task());
    copy_result ca, cb;
    emu::task_thread other = emu::start_task(helper, [&] {
      cb = copy_device(snapshot_path(sb.id()), path("b.img"), nullptr);
    });
    in_agent([&] { ca = copy_device(snapshot_path(sa.id()), path("a.img"), nullptr); });
    other.join();
    emu::exit_process(helper);
    ASSERT_EQ(ca.err, 0);
    ASSERT_EQ(cb.err, 0);
    verify_result ra = verify_file(path("a.img"), a->load->image(1)->data);
    verify_result rb = verify_file(path("b.img"), b->load->image(1)->data);
    EXPECT_TRUE(ra.identical) << "a differs at " << ra.first_diff;
    EXPECT_TRUE(rb.identical) << "b differs at " << rb.first_diff;

    let_write(50);
    // Writes that completed before the drain have their records queued.
    std::vector<write_entry> wa = a->load->writes_in(1, 2), wb = b->load->writes_in(1, 2);
    std::vector<change_record_usr_v2> records;
    int tracking = -1;
    in_agent([&] { ASSERT_GE(drain_changes(&ctl_, &records, &tracking), 0); });
    EXPECT_EQ(tracking, 1);
    for (auto [v, writes] : {std::pair{a, &wa}, std::pair{b, &wb}}) {
      extents written;
      for (const write_entry &w : *writes)
        written.add(w.pos / 512, (w.pos + w.len + 511) / 512 - w.pos / 512);
      written.normalise();
      extents changed = record_extents(records, MAJOR(v->dev()), MINOR(v->dev()));
      EXPECT_GT(written.sectors(), 0u);
      EXPECT_EQ(written.minus(changed).sectors(), 0u) << emu::disk_path(v->disk, v->partno);
      // Nothing recorded for one device lies outside it.
      ASSERT_FALSE(changed.ranges().empty());
      EXPECT_LE(changed.ranges().back().second * 512, v->bytes());
    }
    EXPECT_EQ(stop(&sa), 0);
    EXPECT_EQ(stop(&sb), 0);
  }
};

TEST_P(Sessions, TwoPartitionsOfOneDiskAtOnce) {
  emu::test_disk *d = make_disk("sdb", 24);
  ASSERT_NE(d, nullptr);
  volume *a = mount(d, 1, 4096, 3, 200);
  volume *b = mount(d, 2, 1024, 3, 200);
  ASSERT_TRUE(a && b);
  snapshot_both(a, b);
}

TEST_P(Sessions, TwoDisksAtOnce) {
  emu::test_disk *d1 = make_disk("sdb", 12, 1);
  emu::test_disk *d2 = make_disk("sdc", 12, 1);
  ASSERT_TRUE(d1 && d2);
  volume *a = mount(d1, 1, 2048, 3, 200);
  volume *b = mount(d2, 1, 4096, 3, 200);
  ASSERT_TRUE(a && b);
  snapshot_both(a, b);
}

TEST_P(Sessions, SixteenRunAtOnceAndASeventeenthWaitsForAStop) {
  std::vector<volume *> vols;
  const char *names[] = {"sdb", "sdc", "sdd", "sde", "sdf"};
  for (const char *name : names) {
    emu::test_disk *d = make_disk(name, 9, 4);
    ASSERT_NE(d, nullptr);
    for (int p = 1; p <= 4; p++) {
      volume *v = mount(d, p, 4096, 1, 2000);
      ASSERT_NE(v, nullptr);
      vols.push_back(v);
    }
  }
  std::vector<std::unique_ptr<backup_session>> sessions;
  for (int i = 0; i < 16; i++) {
    sessions.push_back(std::make_unique<backup_session>());
    ASSERT_EQ(start(vols[(size_t)i], sessions.back().get(), "s" + std::to_string(i) + ".cow"), 0)
        << "session " << i << "\n"
        << emu::log_dump();
  }
  backup_session extra;
  uint64_t mark = emu::log_mark();
  EXPECT_LT(start(vols[16], &extra, "s16.cow"), 0);
  auto lines = emu::log_texts_since(mark);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "zlv: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!"),
            lines.end());
  int count = 0;
  in_agent([&] { ctl_.session_count(&count); });
  EXPECT_EQ(count, 16);

  ASSERT_EQ(stop(sessions[5].get()), 0);
  ASSERT_EQ(start(vols[16], &extra, "s16.cow"), 0) << emu::log_dump();
  copy_result c = copy(extra.id(), "s16.img");
  ASSERT_EQ(c.err, 0);
  EXPECT_TRUE(verify_file(path("s16.img"), vols[16]->load->image(1)->data).identical);
  EXPECT_EQ(stop(&extra), 0);
  for (auto &s : sessions)
    EXPECT_EQ(stop(s.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, Sessions, testing::ValuesIn(kDiskModes), mode_name);

} // namespace
} // namespace e2e
