// zlvbench's options as a user meets them: a bad value is refused before
// anything runs, with one line that names the option and a pointer to
// --help (exit 2); --help lists every suite; an option given twice takes
// its last value, as `make bench BENCH_ARGS=...` relies on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "host/takedown.h"
#include "tests/support/watchdog.h"

namespace {

// Returns the whole file byte for byte, newlines included. A file that cannot be opened gives the
// same empty string as an empty one.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names the help test looks for. Their order in the help text is not checked.
const char *const kSuites[] = {"bitmaps", "records", "writes", "reads", "freeze", "realfs", "daemon"};

// Runs the binary as a child process and keeps what it printed. The captured output goes to
// scratch_, so tmpdir_ holds only what the child itself leaves in its $TMPDIR, and tmpdir_empty()
// can show that nothing stayed behind.
class BenchCli : public ::testing::Test {
protected:
  zlvhost::temp_dir scratch_{"zlvbench-cli-"};
  zlvhost::temp_dir tmpdir_{"zlvbench-cli-tmp-"};
  std::string out_, err_;

  // zlvbench with args, its $TMPDIR the test's own; its exit status.
  int run(const std::vector<std::string> &args) {
    // Both files are truncated on each run, so out_ and err_ describe the latest run only.
    out_ = scratch_.path() + "/stdout";
    err_ = scratch_.path() + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TMPDIR", tmpdir_.path().c_str(), 1);
      // The pointers borrow from args, which stays alive until execv replaces the process. execv
      // needs the closing null pointer.
      std::vector<char *> argv{(char *)ZLVBENCH_BINARY};
      for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
      argv.push_back(nullptr);
      execv(ZLVBENCH_BINARY, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and 127 matches neither status the tests expect, 0 or 2.
      _exit(127);
    }
    // Made after the fork, so only the parent has it, and it stays in scope across the blocking
    // waitpid.
    zlvtest::watchdog limit("zlvbench to end", 240);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives 128 plus its number, so signal 9 reads as 137 and cannot
    // pass for a normal 0 or 2.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  bool tmpdir_empty() const { return std::filesystem::is_empty(tmpdir_.path()); }
};

// One refused command line. name becomes the test's suffix, and said is the start of the expected
// message after "zlvbench: ", so it may stop short of the full text.
struct bad_args {
  const char *name;
  std::vector<std::string> args;
  const char *said;
};

class BenchBadArgs : public BenchCli, public ::testing::WithParamInterface<bad_args> {};

TEST_P(BenchBadArgs, AreRefusedBeforeAnythingRuns) {
  std::vector<std::string> args = GetParam().args;
  std::string json = scratch_.path() + "/figures.json";
  // Rows without their own --json get one, so a figures file would betray a run. For
  // PairsWithoutValue this makes the line "--pairs --json <path>": the value is missing although
  // more arguments follow.
  if (std::find(args.begin(), args.end(), "--json") == args.end())
    args.insert(args.end(), {"--json", json});
  EXPECT_EQ(run(args), 2);
  std::string err = slurp(err_);
  // rfind with position 0 matches only at the very start, so nothing may be printed before the
  // message.
  EXPECT_EQ(err.rfind("zlvbench: " + std::string(GetParam().said), 0), 0u) << err;
  EXPECT_NE(err.find("zlvbench --help"), std::string::npos) << err;
  EXPECT_EQ(slurp(out_), "") << "no suite ran";
  EXPECT_FALSE(std::filesystem::exists(json));
  EXPECT_TRUE(tmpdir_empty());
}

// Several values would pass under a careless parse: "7x" read up to the letter is 7, "1e1" is 10,
// and 18446744073709551623 is 2^64 + 7, which wraps to 7, inside the range 5 to 1000.
INSTANTIATE_TEST_SUITE_P(
    Options, BenchBadArgs,
    ::testing::Values(
        bad_args{"TooFewPairs", {"--pairs", "3"}, "--pairs: 3 is out of range: a whole number from 5 to 1000"},
        bad_args{"TooManyPairs", {"--pairs", "1001"}, "--pairs: 1001 is out of range"},
        bad_args{"NegativePairs", {"--pairs", "-7"}, "--pairs: \"-7\" is not a whole number from 5 to 1000"},
        bad_args{"TrailingLetters", {"--pairs", "7x"}, "--pairs: \"7x\" is not a whole number"},
        bad_args{"ExponentPairs", {"--pairs", "1e1"}, "--pairs: \"1e1\" is not a whole number"},
        bad_args{"PairsPastUint64", {"--pairs", "18446744073709551623"}, "--pairs: 18446744073709551623 is out of range"},
        bad_args{"PairsWithoutValue", {"--pairs"}, "--pairs"},
        bad_args{"UnknownSuite", {"--only", "bitmaps,nosuch"}, "--only: no suite named \"nosuch\" (suites: bitmaps"},
        bad_args{"EmptySuiteList", {"--only", ","}, "--only"},
        bad_args{"JsonInMissingDirectory", {"--json", "/nonexistent-zlvbench/x.json"},
                 "--json: no directory /nonexistent-zlvbench to write /nonexistent-zlvbench/x.json in"},
        bad_args{"MissingHostDirectory", {"--dir", "/nonexistent-zlvbench"}, "--dir: no directory /nonexistent-zlvbench"},
        bad_args{"UnknownOption", {"--pair", "7"}, "The following argument"},
        bad_args{"StrayArgument", {"bitmaps"}, "The following argument was not expected: bitmaps"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BenchCli, HelpListsTheOptionsAndEverySuite) {
  ASSERT_EQ(run({"--help"}), 0);
  std::string help = slurp(out_);
  for (const char *opt : {"--quick", "--pairs", "--json", "--dir", "--only", "--figure"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt << " in\n" << help;
  // Suite names are searched from this heading on, so a mention among the options above does not
  // count.
  size_t suites = help.find("Suites, in the order they run:");
  ASSERT_NE(suites, std::string::npos) << help;
  for (const char *s : kSuites)
    EXPECT_NE(help.find(s, suites), std::string::npos) << s;
  EXPECT_EQ(slurp(err_), "");
  EXPECT_TRUE(tmpdir_empty());
}

// make bench puts its own --json before BENCH_ARGS; --only lists add up.
TEST_F(BenchCli, RepeatedOptionTakesItsLastValueAndSuitesAddUp) {
  std::string first = scratch_.path() + "/first.json", last = scratch_.path() + "/last.json";
  ASSERT_EQ(run({"--quick", "--json", first, "--pairs", "9", "--only", "bitmaps", "--json", last, "--pairs", "5",
                 "--only", "records"}),
            0)
      << slurp(err_);
  EXPECT_FALSE(std::filesystem::exists(first));
  nlohmann::json j = nlohmann::json::parse(slurp(last));
  EXPECT_EQ(j["pairs"], 5);
  bool bitmaps = false, records = false, others = false;
  // Figures are tied to suites by name prefix; one with neither prefix means another suite ran.
  for (const auto &f : j["figures"]) {
    std::string name = f["name"];
    bitmaps |= name.rfind("bitmap_", 0) == 0;
    records |= name.rfind("records_", 0) == 0;
    others |= name.rfind("bitmap_", 0) != 0 && name.rfind("records_", 0) != 0;
  }
  EXPECT_TRUE(bitmaps && records) << j.dump(1);
  EXPECT_FALSE(others) << "only the suites asked for ran";
  std::string out = slurp(out_);
  EXPECT_NE(out.find("figures written to " + last), std::string::npos) << out;
  // The last line says how many figures meet their goals.
  ASSERT_FALSE(out.empty());
  // Starting at size - 2 steps over the final newline: in "a\nb\n" the search from index 2 finds
  // the newline at 1, leaving "b\n". With no earlier newline, npos + 1 is 0 and the whole output
  // is taken.
  std::string last_line = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_TRUE(std::regex_match(last_line, std::regex("[0-9]+ of [0-9]+ figures meet their goals\n"))) << last_line;
  EXPECT_TRUE(tmpdir_empty()) << "the host directory it made is gone";
}

}  // namespace
