// `zlv run`, as users start it: a short full and incremental backup that
// verifies, its report as text and as JSON, the images it keeps, its help,
// and a one-line error with status 2 for every bad option.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A status of -1 means that there was no exit status: the command could not be started or was
// ended by a signal.
struct run_result {
  int status;
  std::string out;
};

// popen hands the command to a shell, which splits args at spaces and applies redirect. By default
// stderr joins stdout, so out holds both streams; a caller that needs stdout alone passes another
// redirect.
run_result run(const std::string &args, const char *redirect = "2>&1") {
  run_result r{-1, ""};
  std::string cmd = std::string(ZLV_BINARY) + " " + args + " " + redirect;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return r;
  char buf[512];
  size_t n;
  // Reads to the end of the pipe before pclose, which waits for the command: closing earlier could
  // end it with SIGPIPE while it still writes.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Newlines at the end are skipped first, then the search runs back from the last character that
// remains. For "a\nb\n\n" end becomes 3, the newline is found at 1, and the result is "b". Text
// without a newline is returned whole.
std::string last_line(const std::string &s) {
  size_t end = s.size();
  while (end && s[end - 1] == '\n')
    end--;
  size_t start = s.rfind('\n', end ? end - 1 : 0);
  return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// One string, unlike an argument array, because the shell splits it.
const char *kShort = "--disk-size 16 --duration 0.2";

// The empty command checks that options without "run" start the same run.
TEST(ZlvRun, ShortRunVerifiesBothImagesAndSaysSo) {
  for (const char *cmd : {"run", ""}) {
    run_result r = run(std::string(cmd) + " --log " + kShort);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("zlv: INFO: zlv driver loaded: 4.18.414 269, NR_CPUS: 8192\n"), std::string::npos) << r.out;
    // The newline in front holds because --log puts driver lines before the report in the merged
    // output.
    EXPECT_NE(r.out.find("\nzlvdriver 4.18.414 build 269\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("leaks: none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 0 not covered; tracking complete\n"), std::string::npos) << r.out;
    std::string verdict = last_line(r.out);
    EXPECT_EQ(verdict.rfind("verified: full 13 MiB identical, incremental ", 0), 0u) << verdict;
    // 10 is the length of " identical" with its leading space; the incremental size before it is
    // not fixed.
    EXPECT_EQ(verdict.substr(verdict.size() - 10), " identical") << verdict;
  }
}

TEST(ZlvRun, JsonReportIsOneObjectThatScriptsCanRead) {
  // stderr is dropped so that anything printed there cannot mix with the JSON. The disk kind,
  // completion and block size given here must come back under "options".
  run_result r = run(std::string("run --json --disk-kind mq --completion irq --block-size 2048 --seed 3 ") + kShort,
                     "2>/dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["version"], "4.18.414 build 269");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["options"]["disk_kind"], "mq");
  EXPECT_EQ(j["options"]["completion"], "irq");
  EXPECT_EQ(j["options"]["block_size"], 2048);
  EXPECT_EQ(j["full"]["verified"], true);
  EXPECT_EQ(j["incremental"]["verified"], true);
  EXPECT_EQ(j["full"]["snapshot_bytes_read"], j["partition_bytes"]);
  // With no records at all, the incremental part of the run would have had no changes to show.
  EXPECT_GT(j["change_records"]["records"].get<long>(), 0);
  EXPECT_EQ(j["change_records"]["sectors_uncovered"], 0);
  EXPECT_EQ(j["live_intact"], true);
  EXPECT_EQ(j["leaked_allocations"], 0);
  EXPECT_EQ(j["error"], "");
}

TEST(ZlvRun, KeepsTheImagesWhereAsked) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::string dir = (std::filesystem::temp_directory_path() / ("zlv-keep-" + std::to_string(getpid()))).string();
  run_result r = run(std::string("run --keep ") + dir + " " + kShort);
  EXPECT_EQ(r.status, 0) << r.out;
  std::error_code ec;
  // The error_code form reports a missing file through ec instead of throwing, so the test goes on
  // to the clean-up at its end.
  uint64_t full = std::filesystem::file_size(dir + "/full.img", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(full, 13ull << 20);
  // The incremental image is a complete image of the partition, not just the changed blocks, so
  // its size equals that of the full one.
  EXPECT_EQ(std::filesystem::file_size(dir + "/incr.img", ec), full);
  std::filesystem::remove_all(dir, ec);
}

TEST(ZlvRun, HelpNamesEveryOption) {
  run_result r = run("--help");
  EXPECT_EQ(r.status, 0);
  for (const char *opt : {"--disk-size", "--block-size", "--writers", "--duration", "--disk-kind", "--completion",
                          "--delay-min-us", "--delay-max-us", "--seed", "--keep", "--json"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// The cases cover an unknown command, an unknown option, bad values, and a pair of delays whose
// minimum is above the maximum. The usage hint has to fit on the same single line as the error.
TEST(ZlvRun, BadOptionsGetOneLineAndStatusTwo) {
  for (const char *args : {"frobnicate", "--frobnicate", "--block-size 1000", "--writers 0", "--disk-kind nvme",
                           "--completion later", "--disk-size lots", "--delay-min-us 50 --delay-max-us 10"}) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << args << ": " << r.out;
    EXPECT_NE(r.out.find("usage: zlv"), std::string::npos) << args << ": " << r.out;
  }
}

} // namespace
