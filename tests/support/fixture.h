// Test fixtures: boot the platform (and load the driver), and on teardown
// prove that nothing the test allocated is left outstanding.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <emu/boot.h>
#include <emu/lockdep.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>

#include "zlvdriver/lock_order.h"

// --- lock validator reports ---
// Fails the running test for every lock validator report (emu/lockdep.h)
// it did not take itself, and forgets them. Every fixture calls it at
// teardown, next to the leak check.
inline void expect_no_lock_reports() {
  std::vector<std::string> left = emu::take_lock_reports();
  std::string all;
  for (const std::string &r : left)
    all += "\n" + r;
  EXPECT_TRUE(left.empty()) << left.size() << " lock validator report(s):" << all;
}

// The lock validator holds every test to the driver's lock order.
inline void declare_driver_lock_order() {
  static std::vector<emu::lock_level> levels = [] {
    std::vector<emu::lock_level> v;
    for (const zlv_lock_level &l : zlv_lock_order)
      v.push_back({l.name, l.file, l.level});
    return v;
  }();
  // The driver's directory, from this file's place in the tree.
  static const std::string dir = [] {
    std::string here = __FILE__;
    return here.substr(0, here.size() - std::string("tests/support/fixture.h").size()) + "zlvdriver/";
  }();
  emu::lockdep_declare_order(dir.c_str(), levels.data(), levels.size());
}
// --- end lock validator reports ---

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    declare_driver_lock_order();
    emu::boot();
    emu::log_clear();
  }
  void TearDown() override {
    emu::shutdown();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_lock_reports();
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
