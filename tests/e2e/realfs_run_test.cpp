// `zlv run --real-fs` as users start it: ext4 on the live partition through
// FUSE and loop under a real workload, a snapshot taken at a real freeze,
// the snapshot device checked with e2fsck -fn and its files compared with
// the frozen point; and the clear refusal on a machine without what it
// needs. The program checks its own kernel memory at its end (reported as
// leaked_allocations).
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/host.h"

namespace {

TEST(ZlvRunRealFs, SnapshotOfALiveExt4ChecksCleanAndHoldsTheFrozenFiles) {
  std::string missing = zlvhost::missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "a real file system needs " << missing << " on this machine";
  std::vector<std::string> argv = {ZLV_BINARY, "run", "--real-fs", "--json", "--duration", "0.5", "--seed", "7"};
  zlvhost::command_result r = zlvhost::run_command(argv, 240);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  // The report is the last line.
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::string last = out.substr(out.rfind('\n') + 1);
  nlohmann::json j = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.output;
  EXPECT_TRUE(j["ok"].get<bool>()) << j["error"];
  EXPECT_EQ(j["version"], "4.18.414 build 269");
  EXPECT_TRUE(j["e2fsck"]["ran"].get<bool>());
  EXPECT_EQ(j["e2fsck"]["status"], 0);
  EXPECT_TRUE(j["snapshot_checked"].get<bool>());
  EXPECT_TRUE(j["differences"].empty()) << j["differences"];
  EXPECT_GT(j["manifest"]["files"].get<int>(), 0);
  EXPECT_GT(j["manifest"]["changed_after"].get<int>(), 0) << "the live files moved on after the snapshot";
  for (const char *phase : {"no_driver", "cow", "tracking_only"}) {
    EXPECT_TRUE(j[phase]["measured"].get<bool>()) << phase;
    EXPECT_GT(j[phase]["bytes"].get<uint64_t>(), 0u) << phase;
  }
  EXPECT_GT(j["freeze"]["host_fifreeze_s"].get<double>(), 0);
  EXPECT_GT(j["change_records"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["workload"]["errors"], 0);
  EXPECT_GT(j["workload"]["renames"].get<uint64_t>(), 0u);
  EXPECT_GT(j["workload"]["deletes"].get<uint64_t>(), 0u);
  EXPECT_EQ(j["leaked_allocations"], 0);
}

TEST(ZlvRunRealFs, WithoutRootItSaysSoAndExitsWithStatus2) {
  if (geteuid() != 0 || !zlvhost::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv to drop root";
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   ZLV_BINARY, "run", "--real-fs"};
  zlvhost::command_result r = zlvhost::run_command(argv, 60);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("zlv: --real-fs needs root on this machine"), std::string::npos) << r.output;
}

}  // namespace
