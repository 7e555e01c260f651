// Test fixtures: boot the platform (and load the driver), and on teardown
// prove that nothing the test allocated is left outstanding and that no
// warning went unseen.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <emu/boot.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>

// Fails the running test for every warning (emu::warnings) it did not take
// itself with emu::take_warnings, and forgets them. Every fixture calls it
// at teardown, next to the leak check.
inline void expect_no_unexpected_warnings() {
  std::vector<std::string> left = emu::take_warnings();
  std::string all;
  for (const std::string &w : left)
    all += "\n  " + w;
  EXPECT_TRUE(left.empty()) << left.size() << " unexpected warning(s):" << all;
}

// Takes the warnings so far and expects exactly n, each holding text: how a
// test says that it expects a warning.
inline void expect_warnings(size_t n, const std::string &text) {
  std::vector<std::string> got = emu::take_warnings();
  std::string all;
  for (const std::string &w : got)
    all += "\n  " + w;
  EXPECT_EQ(got.size(), n) << "warnings:" << all;
  for (const std::string &w : got)
    EXPECT_NE(w.find(text), std::string::npos) << w;
}

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    emu::boot();
    emu::log_clear();
  }
  void TearDown() override {
    emu::shutdown();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
  }
};

// The driver loaded into a booted platform; unloaded again at teardown.
class DriverTest : public PlatformTest {
protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    PlatformTest::TearDown();
  }
};
