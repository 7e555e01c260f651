// The shim against the control device served over the socket by this test
// process: an unmodified C program under LD_PRELOAD opens /dev/zlvdriver,
// sees it as the driver's character device, issues ioctls from many threads,
// from a fork's child and from a signal handler without allocating, and reads
// the platform's kallsyms; a device the daemon does not serve stays missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/client/shim_support.h"
#include "tests/daemon/control_support.h"

#include <emu/log.h>

namespace {

class ShimControlTest : public ControlServerTest {
protected:
  ShimControlTest() : ControlServerTest("zlv-shim-") {}
  shimtest::ran probe(std::vector<std::string> steps) {
    steps.insert(steps.begin(), ZLV_SHIM_PROBE);
    return shimtest::run(steps, {std::string("LD_PRELOAD=") + ZLV_SHIM, "ZLV_STATE=" + dir_});
  }
};

TEST_F(ShimControlTest, AnUnmodifiedProgramDrivesTheControlDevice) {
  shimtest::ran r = probe({"stat", "/dev/zlvdriver", "lstat", "/dev/zlvdriver", "fstat", "/dev/zlvdriver",
                           "statx", "/dev/zlvdriver", "version", "fork-version", "threads", "kallsyms", "open",
                           "/dev/zlv3", "stat", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "stat chr 120:0\n"
                   "lstat chr 120:0\n"
                   "fstat chr 120:0\n"
                   "statx chr 120:0\n"
                   "version 4.18.414.269\n"
                   "child 4.18.414.269 4.18.414.269\n"
                   "parent 4.18.414.269\n"
                   "threads ok\n"
                   "kallsyms found\n"
                   "open -1 ENOENT\n"
                   "stat chr 1:3\n");
}

TEST_F(ShimControlTest, ASignalHandlersCallsAllocateNothing) {
  shimtest::ran r = probe({"signal", "noalloc", "-"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "signal ok\nnoalloc ok 0\n");
}

} // namespace
