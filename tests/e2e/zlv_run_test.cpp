// `zlv run`, as users start it, loads the driver and reports its version.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct run_result {
  int status;
  std::string out;
};

run_result run(const std::string &args) {
  run_result r{-1, ""};
  std::string cmd = std::string(ZLV_BINARY) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ZlvRun, PrintsTheBannerAndTheVersion) {
  for (const char *args : {"run", ""}) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("zlv: INFO: zlv driver loaded: 4.18.414 269, NR_CPUS: 8192\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nzlvdriver 4.18.414 build 269\n"), std::string::npos) << r.out;
  }
}

TEST(ZlvRun, UnknownCommandIsAUsageError) {
  run_result r = run("frobnicate");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("usage: zlv"), std::string::npos) << r.out;
}

} // namespace
