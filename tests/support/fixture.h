// Test fixtures: boot the platform (and load the driver), and on teardown
// prove that nothing the test allocated is left outstanding and that no
// warning went unseen.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <emu/boot.h>
#include <emu/disk.h>
#include <emu/lockdep.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>
#include <emu/task.h>

#include "tests/support/watchdog.h"
#include "zlvdriver/lock_order.h"

// --- lock validator reports ---
// Every report is also a warning (below); this gives its whole text, the
// chains and sites, when a test ends with one it did not take.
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

// Takes the lock validator's reports so far and expects exactly n, each
// holding text; each report is a warning too, taken as well.
inline std::vector<std::string> expect_lock_reports(size_t n, const std::string &text) {
  std::vector<std::string> got = emu::take_lock_reports();
  std::string all;
  for (const std::string &r : got)
    all += "\n" + r;
  EXPECT_EQ(got.size(), n) << "reports:" << all;
  for (const std::string &r : got)
    EXPECT_NE(r.find(text), std::string::npos) << r;
  expect_warnings(n, text);
  return got;
}

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    declare_driver_lock_order();
    emu::boot();
    emu::log_clear();
    // A task blocked this long on a loaded machine may only be slow.
    emu::set_hung_task_timeout((int)(60 * zlvtest::load_factor()));
  }

private:
  // The whole test, set-up to teardown, under the test-wide limit.
  zlvtest::watchdog test_limit_{"the test to end", zlvtest::kTestLimitSeconds};

protected:
  void TearDown() override {
    emu::shutdown();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
    expect_no_unexpected_warnings();
    expect_no_lock_reports();
  }
};

// The platform for driver tests. Test disks made in such a test (any
// emu::disk_config constructed once the fixture exists, fixture members
// included) complete from the interrupt thread after a random delay of
// kDriverDiskDelayMinUs..kDriverDiskDelayMaxUs, so completion callbacks run
// in interrupt context and after the request function returned, as on real
// hardware. A test that needs inline completion says so on its config:
//   emu::disk_config c;  c.irq_completion = false;
// (or emu::disk_set_completion(disk, false) on a disk). Concurrency tests
// add interrupt threads with emu::set_irq_threads(n) before SetUp.
constexpr unsigned kDriverDiskDelayMinUs = 0;
constexpr unsigned kDriverDiskDelayMaxUs = 300;

class DriverPlatformTest : public PlatformTest {
protected:
  DriverPlatformTest() : saved_(emu::get_completion_defaults()) {
    emu::set_completion_defaults({true, kDriverDiskDelayMinUs, kDriverDiskDelayMaxUs});
  }
  ~DriverPlatformTest() override { emu::set_completion_defaults(saved_); }

private:
  emu::completion_defaults saved_;
};

// The driver loaded into a booted platform; unloaded again at teardown.
// Disks complete as DriverPlatformTest says.
class DriverTest : public DriverPlatformTest {
protected:
  void SetUp() override {
    DriverPlatformTest::SetUp();
    ASSERT_EQ(emu::insmod("zlvdriver"), 0);
  }
  void TearDown() override {
    EXPECT_EQ(emu::rmmod("zlvdriver"), 0);
    DriverPlatformTest::TearDown();
  }
};
