// Fixture for tests that put a real file system on emulated devices
// through the host: skips where the machine lacks root, /dev/fuse or loop
// devices; runs in a mount namespace of its own; boots the platform; and at
// teardown proves that no mount and no loop device of the test is left,
// then that the platform holds nothing allocated.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <emu/boot.h>
#include <emu/log.h>
#include <emu/mem.h>

#include "host/file_workload.h"
#include "host/host.h"

class RealFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = zlvhost::missing_prerequisite();
    if (!missing.empty()) GTEST_SKIP() << "a real file system needs " << missing << " on this machine";
    // Where the process already has threads (ThreadSanitizer's own) the
    // namespace cannot be had; the teardown checks below hold either way.
    if (zlvhost::enter_private_mounts() == 0) {
      // A test killed outright (a time limit's SIGKILL) must not hang in
      // its own exit on the mounts over the files it served.
      std::string held = zlvhost::hold_mount_namespace();
      ASSERT_EQ(held, "");
    }
    work_ = std::make_unique<zlvhost::temp_dir>("zlv-realfs-");
    ASSERT_TRUE(work_->ok());
    emu::boot();
    emu::log_clear();
  }
  void TearDown() override {
    if (!emu::booted()) return;
    TearDownHost();
    emu::shutdown();
    if (work_) {
      EXPECT_EQ(MountsUnder(work_->path()), "") << "mounts left behind";
      EXPECT_EQ(LoopsOver(work_->path()), "") << "loop devices left behind";
      work_.reset();
    }
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
  }
  // Takes down what the test set up on the host (before the platform stops).
  virtual void TearDownHost() {}

  // Lines of /proc/self/mountinfo naming a path under dir.
  static std::string MountsUnder(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line))
      if (line.find(" " + dir) != std::string::npos) found += line + "\n";
    return found;
  }
  // Loop devices whose backing file is under dir.
  static std::string LoopsOver(const std::string &dir) {
    zlvhost::command_result r = zlvhost::run_command({"losetup", "-a"}, 20);
    std::istringstream in(r.output);
    std::string line, found;
    while (std::getline(in, line))
      if (line.find(dir) != std::string::npos) found += line + "\n";
    return found;
  }
  std::string WorkDir() const { return work_->path(); }

  std::unique_ptr<zlvhost::temp_dir> work_;
};
