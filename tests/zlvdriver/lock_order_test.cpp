// Proves that the lock validator sees the driver's real paths: one session
// with change tracking, its worker, live writes copied from completions in
// interrupt context, snapshot reads, record fetches and the stop take the
// driver's locks in the nestings its declared order (zlvdriver/lock_order.h)
// lists, and every nesting seen between two listed locks goes to a higher
// level. The fixtures fail any test with a validator report, so the rest
// of the suite holds the order too; this test shows it has something to
// hold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <emu/lockdep.h>

#include "tests/zlvdriver/lifecycle_support.h"
#include "zlvdriver/lock_order.h"

namespace {

using namespace zlvtest;

class LockOrderTest : public LifecycleTest {};

std::string last_ident(const std::string &s) {
  size_t end = s.size();
  auto word = [](char c) { return isalnum((unsigned char)c) || c == '_'; };
  while (end > 0 && !word(s[end - 1]))
    end--;
  size_t b = end;
  while (b > 0 && word(s[b - 1]))
    b--;
  return s.substr(b, end - b);
}

TEST_F(LockOrderTest, SessionPathsTakeTheDocumentedNestings) {
  emu::disk_set_completion(disk_, true, 10, 300);
  // The starting task owns the snapshot device: it reads it once the
  // worker has served the live writes' copies.
  snap_shot_request r = start_request(dev(1), MODE_CHANGE_TRACKING | USER_SPACE_FILE);
  std::atomic<long> started{-100};
  std::atomic<bool> written{false};
  ssize_t got = -1;
  emu::task_thread starter = emu::start_task(agent_, [&] {
    started = sys_ioctl((unsigned)ctl_, StartZV2, (unsigned long)&r);
    while (!written.load())
      std::this_thread::yield();
    long fd = sys_open("/dev/zlv1", O_RDONLY, 0);
    if (fd < 0)
      return;
    std::vector<char> buf(4 * LC_BLK);
    got = sys_pread((unsigned)fd, buf.data(), buf.size(), 0);
    sys_close((unsigned)fd);
  });
  while (started.load() == -100)
    std::this_thread::yield();
  ASSERT_EQ(started.load(), 0) << emu::log_dump();
  ASSERT_EQ(r.id, 1);
  donate(1);
  snap_shot_request w = id_request(1);
  EXPECT_EQ(ioctl(ThreadWaitTimeout, &w), 0);

  std::vector<char> block(LC_BLK, 'n');
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(emu::fs_write(sb(1), (loff_t)i * 3 * LC_BLK, block.data(), block.size()), (ssize_t)block.size());
  written = true;
  starter.join();
  EXPECT_EQ(got, (ssize_t)(4 * LC_BLK));
  ASSERT_EQ(ioctl(UnblockChangeRecords, nullptr), 0);
  std::vector<change_record_usr_v2> recs(64);
  change_recrod_request_v2 req{};
  req.size = 64;
  req.cru = recs.data();
  EXPECT_GT(ioctl(GetChangedRecordsV2, &req), 0);
  ASSERT_EQ(stop(1), 0);
  workers_[0]->thread.join();
  EXPECT_EQ(workers_[0]->result.load(), 0);

  std::vector<emu::lock_dependency> deps = emu::lock_dependencies();
  auto seen = [&](const char *held, const char *taken) {
    for (const emu::lock_dependency &d : deps)
      if (last_ident(d.held) == held && last_ident(d.taken) == taken)
        return true;
    return false;
  };
  EXPECT_TRUE(seen("workLock", "session_list_lock"));
  EXPECT_TRUE(seen("workLock", "registry_srcu"));     // a stop's grace period
  EXPECT_TRUE(seen("registry_srcu", "users_lock"));   // a copy started by the request path
  EXPECT_TRUE(seen("registry_srcu", "lock"));         // a bitmap's, for a claim
  EXPECT_TRUE(seen("workLock", "rw_mutex"));
  EXPECT_TRUE(seen("rw_mutex", "open_mutex"));
  EXPECT_TRUE(seen("open_mutex", "device_users_lock"));
  EXPECT_TRUE(seen("io_threads_lock", "queue_wait"));
  EXPECT_TRUE(seen("workLock", "mrf_mapping_lock"));

  // Read apart from the validator: every nesting of two listed names goes
  // up in level.
  std::map<std::string, int> level;
  for (const zlv_lock_level &l : zlv_lock_order)
    if (std::string(l.file).rfind("zlvdriver/", 0) == 0)
      level[l.name] = l.level;
  level.erase("lock");   // the bitmaps' name is not unique across the table
  for (const emu::lock_dependency &d : deps) {
    auto a = level.find(last_ident(d.held)), b = level.find(last_ident(d.taken));
    if (a != level.end() && b != level.end()) {
      EXPECT_LT(a->second, b->second) << d.held << " -> " << d.taken;
    }
  }
}

}  // namespace
