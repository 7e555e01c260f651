// Test fixtures: boot the platform (and load the driver), and on teardown
// prove that nothing the test allocated is left outstanding.
#pragma once

#include <gtest/gtest.h>

#include <emu/boot.h>
#include <emu/log.h>
#include <emu/mem.h>
#include <emu/module.h>

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    emu::boot();
    emu::log_clear();
  }
  void TearDown() override {
    emu::shutdown();
    EXPECT_EQ(emu::mem_outstanding(), 0u) << emu::mem_report();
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
