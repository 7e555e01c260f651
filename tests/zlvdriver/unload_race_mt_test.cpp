// Proves that the unload command frees no session that a live write still
// uses: an application keeps writing the snapshotted partition while the
// agent asks for the unload, many times over (the fuzzer's finding: a write
// that found the session between its stop and its unlink used it after the
// free).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/live_system.h"
#include "zlvdriver/zlvdriver.h"

namespace {

using namespace zlvtest;

TEST(UnloadRaceTest, UnloadWhileTheApplicationWrites) {
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string err;
    {
      live_system sys;
      ASSERT_EQ(sys.start(), "");
      void *m = sys.user_mem(sizeof(snap_shot_request));
      snap_shot_request q{};
      q.major = (int)MAJOR(sys.dev(1));
      q.minor = (int)MINOR(sys.dev(1));
      q.mode = MODE_CHANGE_TRACKING | USER_SPACE_FILE;
      strncpy(q.backing_file, sys.backing_path(0).c_str(), sizeof(q.backing_file) - 1);
      memcpy(m, &q, sizeof(q));
      ASSERT_EQ(sys.ioctl(StartZV2, m), 0);
      if (round % 2) {   // with a worker, and without (writes then wait on its queue)
        long fd = sys.open_backing(0);
        sys.keep_backing_fd(fd);
        sys.donate(1, fd, 65536);
      }
      // More writers on blocks of their own (the system's writer takes any).
      std::atomic<bool> stop{false};
      std::vector<emu::task_thread> writers;
      for (unsigned w = 0; w < 4; w++)
        writers.push_back(emu::start_task(sys.app(), [&sys, &stop, w] {
          for (unsigned i = 0; !stop.load(); i++)
            sys.app_write(LS_PART_BLOCKS / 2 + w * 32 + i % 32);
        }));
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5)));
      EXPECT_EQ(sys.ioctl(Unload, nullptr), 0);
      stop = true;
      for (auto &t : writers)
        t.join();
      err = sys.finish();
    }
    EXPECT_EQ(err, "");
  }
}

}  // namespace
