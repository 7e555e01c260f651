// zlvd's control server in the test process, serving the driver loaded by
// DriverTest from a state directory of the test's own: made under /tmp
// (the socket's path must stay short) and removed on every way out.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/control.h"
#include "host/takedown.h"
#include "tests/support/fixture.h"

class ControlServerTest : public DriverTest {
protected:
  // prefix names the state directory: /tmp/<prefix>XXXXXX.
  explicit ControlServerTest(const char *prefix) : prefix_(prefix) {}

  // What a fixture adds to the server's settings (state_dir is set).
  virtual void configure(zlvd::control_config *) {}

  void SetUp() override {
    DriverTest::SetUp();
    state_ = std::make_unique<zlvhost::temp_dir>(prefix_, "/tmp");
    ASSERT_TRUE(state_->ok());
    dir_ = state_->path();
    zlvd::control_config c;
    c.state_dir = dir_;
    configure(&c);
    std::string error;
    ASSERT_EQ(zlvd::control_start(c, &error), 0) << error;
  }
  void TearDown() override {
    zlvd::control_stop();
    DriverTest::TearDown();
    state_.reset();
  }

  std::string dir_;

private:
  const char *prefix_;
  std::unique_ptr<zlvhost::temp_dir> state_;
};
