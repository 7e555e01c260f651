// The zlv program's edges as a new user meets them: numbers refused with
// their own message, the --keep rules and what a kept directory holds, the
// kernel log only when asked, --version and the exit codes in --help, and
// every way out of a run: a signal at any moment leaves no temporary file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/takedown.h"
#include "tests/support/watchdog.h"

namespace {

// The arguments go to execv without a shell in between, so each option and each value is an
// element of its own; the 13 MiB in the expected verdict goes with this disk size.
const char *kShort[] = {"--disk-size", "16", "--duration", "0.2"};

// A file that cannot be opened reads as an empty string, with no error raised.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// zlv started with args, its stdout and stderr in files of dir, $TMPDIR
// set to tmpdir so that whatever it leaves there can be seen.
struct zlv_process {
  // Holds the child from fork until wait() has reaped it. Until then the kernel cannot give the
  // number to another process, so a test may send a signal to it even if zlv has already ended.
  pid_t pid = -1;
  // Paths of the files that take the two streams, not their text: a test reads them with slurp()
  // once the process has ended.
  std::string out, err;
  int status = -1;  // exit status, or 128 + the signal that ended it
  bool signalled = false;

  // Returns in the parent as soon as the child is forked, so zlv may not have started its work
  // yet. The redirections and $TMPDIR are set in the child alone, which leaves the test's own
  // environment as it was. Every process started needs one wait() to collect it.
  zlv_process(const std::vector<std::string> &args, const std::string &dir, const std::string &tmpdir) {
    out = dir + "/stdout";
    err = dir + "/stderr";
    pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      std::vector<char *> argv{(char *)ZLV_BINARY};
      for (const std::string &a : args)
        argv.push_back((char *)a.c_str());
      // execv finds the end of the arguments by this null pointer. The others point into the
      // strings of args, which live until the new program replaces this one.
      argv.push_back(nullptr);
      execv(ZLV_BINARY, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
      // from the test process, which exit would run and flush a second time. The status 127
      // matches none that these tests expect.
      _exit(127);
    }
  }
  // Blocks until zlv ends, with the watchdog bounding the wait. An exit with 130 and a death by
  // SIGINT (128 + 2) both give status 130; signalled is what tells them apart. Call it once for
  // each process: a second waitpid would find no child and leave st at 0, which reads as a
  // successful exit.
  int wait() {
    zlvtest::watchdog limit("zlv to end", 240);
    int st = 0;
    waitpid(pid, &st, 0);
    signalled = WIFSIGNALED(st);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
};

class ZlvCli : public ::testing::Test {
protected:
  // Takes the captured output, the plain files and the kept directories. It is apart from tmpdir_
  // so that an entry there can only come from a run, and an empty tmpdir_ means the run cleaned
  // up.
  zlvhost::temp_dir scratch_{"zlv-cli-"};
  zlvhost::temp_dir tmpdir_{"zlv-cli-tmp-"};

  // Every start within one test writes to the same two files and truncates them first, so the
  // output of one run must be read before the next one starts.
  zlv_process start(std::vector<std::string> args) { return zlv_process(args, scratch_.path(), tmpdir_.path()); }
  zlv_process run(std::vector<std::string> args) {
    zlv_process p = start(std::move(args));
    p.wait();
    return p;
  }
  // Takes its own copy of args and puts the short-run options after those of the case.
  static std::vector<std::string> with_short(std::vector<std::string> args) {
    for (const char *a : kShort)
      args.push_back(a);
    return args;
  }
  // What the runs left in their $TMPDIR.
  std::vector<std::string> left_in_tmpdir() {
    // Only the top level is listed: a temporary directory counts as one name whatever it holds.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(tmpdir_.path()))
      names.push_back(e.path().filename().string());
    return names;
  }
};

// One refused option; said is a part of the message that must appear, so a case may stop before
// the wording or the limit it does not pin down.
struct bad_number {
  const char *name;
  std::vector<std::string> args;
  const char *said;
};

class ZlvBadNumber : public ZlvCli, public ::testing::WithParamInterface<bad_number> {};

// Besides the message, a refusal must leave stdout empty and create nothing in $TMPDIR.
TEST_P(ZlvBadNumber, IsRefusedWithItsOwnMessage) {
  zlv_process p = run(GetParam().args);
  EXPECT_EQ(p.status, 2);
  std::string err = slurp(p.err);
  EXPECT_NE(err.find(GetParam().said), std::string::npos) << err;
  // The first newline must also be the last character. Empty text would satisfy this too, as both
  // sides would then be npos, but the search for the message above has already failed in that
  // case.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_EQ(slurp(p.out), "");
  EXPECT_TRUE(left_in_tmpdir().empty());
}

// The cases separate text that is not a number in the accepted form from a number outside the
// limits. 18446744073709551616 is 2^64, one past the largest 64-bit value, and must be reported as
// out of range rather than wrap to 0. Forms such as -3, 1e3 and 0x10 are ones the C conversion
// functions can accept, so they check that zlv is stricter than those.
INSTANTIATE_TEST_SUITE_P(
    Options, ZlvBadNumber,
    ::testing::Values(
        bad_number{"NegativeSeed", {"--seed", "-3"}, "--seed: \"-3\" is not a whole number from 0 to "},
        bad_number{"SeedPastTheMaximum",
                   {"--seed", "18446744073709551616"},
                   "--seed: 18446744073709551616 is out of range: a whole number from 0 to 18446744073709551615"},
        bad_number{"WordForASize", {"--disk-size", "abc"}, "--disk-size: \"abc\" is not a whole number from 8 to 2048"},
        bad_number{"SizeTooSmall", {"--disk-size", "4"}, "--disk-size: 4 is out of range"},
        bad_number{"FractionOfAWriter", {"--writers", "2.5"}, "--writers: \"2.5\" is not a whole number"},
        bad_number{"ExponentDuration", {"--duration", "1e3"}, "--duration: \"1e3\" is not a number from 0 to 600"},
        bad_number{"NegativeDuration", {"--duration", "-1"}, "--duration: \"-1\" is not a number"},
        bad_number{"OddBlockSize", {"--block-size", "1000"}, "--block-size: 1000 is not 1024, 2048 or 4096"},
        bad_number{"HexPause", {"--write-pause-us", "0x10"}, "--write-pause-us: \"0x10\" is not a whole number"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZlvCli, KeepRefusesWhatIsNotADirectoryAndMakesNoWholePaths) {
  std::string file = scratch_.path() + "/plain-file";
  std::ofstream(file) << "not a directory";
  zlv_process p = run(with_short({"--keep", file}));
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(slurp(p.err).find("exists and is not a directory"), std::string::npos) << slurp(p.err);
  // The refused run must not have truncated or replaced the file.
  EXPECT_EQ(slurp(file), "not a directory");

  // Two parents of this path are missing as well. A directory whose parent exists is created, as
  // the next test relies on; here not even the first missing level, "no", may appear.
  std::string deep = scratch_.path() + "/no/such/dir";
  p = run(with_short({"--keep", deep}));
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(slurp(p.err).find("is not an existing directory"), std::string::npos) << slurp(p.err);
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/no"));

  p = run(with_short({"--force"}));
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(slurp(p.err).find("--force goes with --keep"), std::string::npos);
}

// One kept run: what it holds and what each file says; a second run into
// it is refused, and with --force it overwrites.
TEST_F(ZlvCli, KeptDirectoryHoldsTheRunAndRefusesASecondWithoutForce) {
  // Does not exist yet, but its parent does, so the run has to create it.
  std::string dir = scratch_.path() + "/kept";
  zlv_process p = run(with_short({"--keep", dir, "--json"}));
  ASSERT_EQ(p.status, 0) << slurp(p.err);
  for (const char *name : {"README", "report.txt", "report.json", "changes.tsv", "disk.img", "full.img", "incr.img",
                           "full.cow", "incr.cow"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  std::string readme = slurp(dir + "/README");
  for (const char *name : {"report.txt", "report.json", "changes.tsv", "disk.img", "full.cow", "full.img", "incr.img"})
    EXPECT_NE(readme.find(name), std::string::npos) << name;
  EXPECT_NE(readme.find("128 KiB slots"), std::string::npos) << "the backing file's layout";
  nlohmann::json j = nlohmann::json::parse(slurp(dir + "/report.json"));
  // The kept report and the one on stdout are compared as parsed values, so differences in layout
  // or key order do not count.
  EXPECT_EQ(j, nlohmann::json::parse(slurp(p.out)));
  EXPECT_EQ(j["schema"], 1);
  std::string text = slurp(dir + "/report.txt");
  // The leading newline requires the verdict to start a line. The incremental size is left open.
  EXPECT_NE(text.find("\nverified: full 13 MiB identical, incremental "), std::string::npos) << text;
  // One line a record after the header, as many as the report counts.
  std::ifstream changes(dir + "/changes.tsv");
  std::string line;
  // The header is taken off first, so that the loop below counts records alone.
  std::getline(changes, line);
  EXPECT_EQ(line, "# major\tminor\tstart_sector\tnum_sectors");
  long records = 0;
  while (std::getline(changes, line)) {
    unsigned long long major, minor, start, count;
    // A result of 4 means that all the fields were read as numbers; a missing column gives less.
    EXPECT_EQ(sscanf(line.c_str(), "%llu\t%llu\t%llu\t%llu", &major, &minor, &start, &count), 4) << line;
    EXPECT_GT(count, 0u) << line;
    records++;
  }
  EXPECT_EQ(records, j["change_records"]["records"].get<long>());

  // Taken before the refused run, so that an equal time afterwards shows that the run stopped
  // before it wrote the image again.
  auto before = std::filesystem::last_write_time(dir + "/full.img");
  p = run(with_short({"--keep", dir}));
  EXPECT_EQ(p.status, 2);
  EXPECT_NE(slurp(p.err).find("holds an earlier run (--force to overwrite its files)"), std::string::npos);
  EXPECT_EQ(std::filesystem::last_write_time(dir + "/full.img"), before);
  p = run(with_short({"--keep", dir, "--force"}));
  EXPECT_EQ(p.status, 0) << slurp(p.err);
}

TEST_F(ZlvCli, KernelLogOnlyWithLogAndOnlyOnStderr) {
  // A line the driver logs when it loads, so its presence or absence stands for the whole kernel
  // log.
  const std::string loaded = "zlv: INFO: zlv driver loaded: 4.18.414 269, NR_CPUS: 8192";
  zlv_process quiet = run(with_short({}));
  ASSERT_EQ(quiet.status, 0) << slurp(quiet.err);
  EXPECT_EQ(slurp(quiet.out).find(loaded), std::string::npos) << slurp(quiet.out);
  EXPECT_EQ(slurp(quiet.err).find(loaded), std::string::npos) << slurp(quiet.err);
  // rfind with position 0 can only match at the start, so this asks whether the output begins with
  // the version line.
  EXPECT_EQ(slurp(quiet.out).rfind("zlvdriver 4.18.414 build 269\n", 0), 0u) << "the report comes first";
  zlv_process logged = run(with_short({"--log"}));
  ASSERT_EQ(logged.status, 0) << slurp(logged.err);
  EXPECT_EQ(slurp(logged.out).find(loaded), std::string::npos);
  EXPECT_NE(slurp(logged.err).find(loaded), std::string::npos) << slurp(logged.err);
}

// The result 2 needs both numbers to be whole: for "12.5 ms" the conversion would stop at 12, the
// point would not match " ms", and sscanf would return 1.
TEST_F(ZlvCli, FreezeWindowIsTheDriversInWholeMillisecondsWithTheCaptureApart) {
  zlv_process p = run(with_short({}));
  ASSERT_EQ(p.status, 0) << slurp(p.err);
  std::string out = slurp(p.out);
  size_t at = out.find("  freeze window: ");
  ASSERT_NE(at, std::string::npos) << out;
  unsigned long window = 0, freeze = 0;
  EXPECT_EQ(sscanf(out.c_str() + at, "  freeze window: %lu ms as the driver timed it (freeze request to thaw; %lu ms "
                                     "to freeze)",
                   &window, &freeze),
            2)
      << out.substr(at, 120);
  // The time to freeze is a part of the window, which runs on from the freeze request to the thaw.
  EXPECT_LE(freeze, window);
  EXPECT_NE(out.find("    of it this job's capture of the verification image while frozen: "), std::string::npos);
}

// The phrases searched for are those a user depends on, above all the exit statuses that the other
// tests here check.
TEST_F(ZlvCli, VersionAndHelpSayWhatAUserNeeds) {
  zlv_process v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(slurp(v.out), "zlv 4.18.414 build 269\n");
  zlv_process h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  std::string help = slurp(h.out);
  for (const char *text : {"Exit status: 0 the run verified; 1 it failed", "2 a bad option", "130 SIGINT",
                           "143 SIGTERM", "--version", "--log", "--force",
                           "the same seed repeats these, but how many writes land before each snapshot"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
  // The type name UINT must not stand in the help as the description of a value.
  EXPECT_EQ(help.find("UINT"), std::string::npos) << help;
}

// SIGINT, SIGTERM and SIGHUP during a run: one line, 128 + the signal, and
// nothing left in $TMPDIR.
struct signal_case {
  const char *name;
  int sig;
};

class ZlvSignal : public ZlvCli, public ::testing::WithParamInterface<signal_case> {};

TEST_P(ZlvSignal, SaysInterruptedRemovesItsFilesAndExitsWithTheSignal) {
  // A larger disk and a long duration keep the run going well past the moment the signal is sent;
  // a short run could finish first and exit with 0.
  zlv_process p = start({"--disk-size", "128", "--duration", "30"});
  // Under way: its temporary directory exists.
  ASSERT_TRUE(zlvtest::await([&] { return !left_in_tmpdir().empty(); }, "zlv's temporary directory", 60));
  // The directory appears early in a run, so the pause lets zlv get further into its work before
  // it is interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(p.pid, GetParam().sig);
  // SIGINT is 2, SIGTERM 15 and SIGHUP 1, giving 130, 143 and 129.
  EXPECT_EQ(p.wait(), 128 + GetParam().sig);
  EXPECT_FALSE(p.signalled) << "ended by its own take-down, not by the signal";
  std::string err = slurp(p.err);
  EXPECT_GE(err.size(), 17u);
  // 17 is the length of "zlv: interrupted" with its newline, so this compares the end of stderr.
  EXPECT_EQ(err.substr(err.size() - 17), "zlv: interrupted\n") << err;
  EXPECT_EQ(slurp(p.out), "");
  EXPECT_TRUE(left_in_tmpdir().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ZlvSignal,
                         ::testing::Values(signal_case{"Sigint", SIGINT}, signal_case{"Sigterm", SIGTERM},
                                           signal_case{"Sighup", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

// Twenty runs, each ended by a random signal (SIGKILL among them) at a
// random moment of its whole run: none leaves anything in $TMPDIR, and the
// run after them passes.
TEST_F(ZlvCli, SignalsAtRandomMomentsLeaveNothingBehind) {
  // The fixed seed repeats the same signals and delays on each execution; where in a run they land
  // still depends on the speed of the machine.
  std::mt19937 rng(20);
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
  int interrupted = 0;
  for (int i = 0; i < 20; i++) {
    zlv_process p = start(with_short({}));
    int sig = sigs[rng() % 4];
    // From 0 to 2999 ms, so a signal may come before zlv has set anything up or after it has
    // finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3000));
    kill(p.pid, sig);
    int status = p.wait();
    // Status 0 means the run was over before the signal arrived, which is allowed. Otherwise 128 +
    // sig holds both for an exit by zlv's own take-down and for a death by the signal, as with
    // SIGKILL (137), so signalled is not checked here.
    if (status != 0) {
      EXPECT_EQ(status, 128 + sig) << "run " << i << ": " << slurp(p.err);
      interrupted++;
    }
    // After a SIGKILL the reaper removes the directory once zlv is gone.
    EXPECT_TRUE(zlvtest::await([&] { return left_in_tmpdir().empty(); }, "run " + std::to_string(i) +
                                                                             "'s files to go (signal " +
                                                                             std::to_string(sig) + ")"));
  }
  // If every run had finished before its signal, the loop would have shown nothing about
  // interruption.
  EXPECT_GT(interrupted, 0);
  zlv_process last = run(with_short({}));
  EXPECT_EQ(last.status, 0) << slurp(last.err);
  EXPECT_TRUE(left_in_tmpdir().empty());
}

}  // namespace
