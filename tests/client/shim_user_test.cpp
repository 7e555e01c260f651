// The shim with no daemon: the driver's paths are missing as they are
// without the module, every other file is untouched, and programs that
// never touch the driver run exactly as they do without the shim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/takedown.h"
#include "tests/client/shim_support.h"

namespace {

using shimtest::run;

class ShimNoDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // A state directory with no daemon in it, and a file of ours.
    std::filesystem::create_directory(dir_ + "/state");
    std::ofstream(dir_ + "/data") << "some bytes of a file\n";
  }
  std::vector<std::string> shim_env() const {
    return {std::string("LD_PRELOAD=") + ZLV_SHIM, "ZLV_STATE=" + dir_ + "/state"};
  }
  zlvhost::temp_dir tmp_{"zlv-shim-", "/tmp"};
  std::string dir_;
};

TEST_F(ShimNoDaemon, TheDriversPathsAreMissingAsWithoutTheModule) {
  std::string data = dir_ + "/data";
  shimtest::ran r = run({ZLV_SHIM_PROBE, "open", "/dev/zlvdriver", "openat", "/dev/zlvdriver", "open64",
                         "/dev/zlvdriver", "fopen", "/dev/zlvdriver", "stat", "/dev/zlvdriver", "statx",
                         "/dev/zlvdriver", "open", "/dev/zlv1", "stat", "/dev/zlv7", "fopen", "/dev/zlv1",
                         "version", "open", data.c_str(), "fstat", data.c_str(), "fopen", data.c_str(), "stat",
                         "/dev/null", "fstat", "/dev/null", "size", data.c_str()},
                        shim_env());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "open -1 ENOENT\n"
                   "openat -1 ENOENT\n"
                   "open64 -1 ENOENT\n"
                   "fopen NULL ENOENT\n"
                   "stat -1 ENOENT\n"
                   "statx -1 ENOENT\n"
                   "open -1 ENOENT\n"
                   "stat -1 ENOENT\n"
                   "fopen NULL ENOENT\n"
                   "version -1 ENOENT\n"
                   "open ok\n"
                   "fstat reg\n"
                   "fopen ok\n"
                   "stat chr 1:3\n"
                   "fstat chr 1:3\n"
                   "size -1 ENOTTY\n");
}

TEST_F(ShimNoDaemon, ProgramsThatNeverTouchTheDriverRunAsWithoutIt) {
  // Files, stat of every kind, device nodes, a pipeline, dd, a fork and exec.
  std::string script = "cd " + dir_ + " && cat data && stat -c '%F %s %h' data /dev/null . && ls -la . | wc -l"
                       " && dd if=data of=copy bs=7 status=none && cmp data copy && sha256sum copy"
                       " && head -c 100000 /dev/zero | od -An -tx1 | sort -u"
                       " && (sh -c 'exit 3'; echo child status $?) && rm copy && ls";
  shimtest::ran plain = run({"sh", "-c", script});
  shimtest::ran shimmed = run({"sh", "-c", script}, shim_env());
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(shimmed.status, plain.status);
  EXPECT_EQ(shimmed.out, plain.out);
  EXPECT_NE(plain.out.find("child status 3"), std::string::npos) << plain.out;
}

} // namespace
