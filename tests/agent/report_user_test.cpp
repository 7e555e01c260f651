// What `zlv run` shows: byte counts in binary units, the progress line on a
// terminal and in a log, and the text report, each exactly as users and
// scripts read them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "agent/report.h"

namespace {

using zlvagent::human_bytes;

// name becomes the suffix of the generated test's name, so it must be unique in the list and made
// of characters googletest accepts there.
struct bytes_case {
  const char *name;
  uint64_t bytes;
  const char *text;
};

class HumanBytes : public ::testing::TestWithParam<bytes_case> {};

TEST_P(HumanBytes, ReadsAsUsersExpect) { EXPECT_EQ(human_bytes(GetParam().bytes), GetParam().text); }

// One decimal is shown, and dropped when it is zero: 1536 / 1024 gives 1.5, while 1076 / 1024 =
// 1.0508 is expected as 1.1, so the figure is rounded up there and not to the nearest tenth. TiB
// is the last unit, so 2000 TiB stays as it is, and UINT64_MAX, just under 2^64, shows as 2^24 =
// 16777216 TiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, HumanBytes,
    ::testing::Values(bytes_case{"Zero", 0, "0 B"}, bytes_case{"Bytes", 512, "512 B"},
                      bytes_case{"JustBelowKiB", 1023, "1023 B"}, bytes_case{"OneKiB", 1024, "1 KiB"},
                      bytes_case{"HalfStep", 1536, "1.5 KiB"},
                      bytes_case{"NearWholeRoundsDown", 1075, "1 KiB"},  // 1.0498: no false decimal
                      bytes_case{"JustPastWhole", 1076, "1.1 KiB"}, bytes_case{"Mebibytes", 223ull << 20, "223 MiB"},
                      bytes_case{"HalfMebibyte", (75ull << 20) / 2, "37.5 MiB"},
                      bytes_case{"Gibibytes", 5ull << 30, "5 GiB"},
                      bytes_case{"PastTheLastUnit", 2000ull << 40, "2000 TiB"},
                      bytes_case{"Largest", UINT64_MAX, "16777216 TiB"}),
    [](const auto &info) { return std::string(info.param.name); });

// The printer's output, through a memory stream.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream allocates and grows the buffer itself and stores its address and length through
    // these two pointers, so both members must outlive the stream.
    out_ = open_memstream(&buf_, &len_);
    // A fatal failure here keeps the test body from running with a null stream; TearDown still
    // runs, hence its check of out_.
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    // Closed before the free below, because fclose still writes pending output to the buffer. The
    // buffer itself is left to the caller to free.
    if (out_) fclose(out_);
    free(buf_);
  }
  std::string text() {
    // buf_ and len_ are only current after a flush, and later writes may move the buffer, so the
    // text is copied out. Nothing is consumed: the expectations call this twice, for the match and
    // for the failure message.
    fflush(out_);
    return std::string(buf_, len_);
  }
  FILE *out_ = nullptr;
  char *buf_ = nullptr;
  size_t len_ = 0;
};

// A rate as the printer shows one (the figure itself depends on the clock).
const std::string kRate = "[0-9]+(\\.[0-9])? (B|KiB|MiB|GiB|TiB)/s";

TEST_F(Progress, LogGetsOneLinePerUpdateWithPercentAndRate) {
  // An interval of zero lets all three updates through. The steps are 0, 1 and 4 of 4 MiB, hence
  // 0%, 25% and 100%, padded to one width.
  zlvagent::progress_printer p(out_, false, std::chrono::milliseconds(0));
  p("copy", 0, 4 << 20);
  p("copy", 1 << 20, 4 << 20);
  p("copy", 4 << 20, 4 << 20);
  std::regex want("copy:   0% 0 B of 4 MiB, " + kRate + "\n" + "copy:  25% 1 MiB of 4 MiB, " + kRate + "\n" +
                  "copy: 100% 4 MiB of 4 MiB, " + kRate + "\n");
  // regex_match must cover the whole output, so an extra or missing line fails too.
  EXPECT_TRUE(std::regex_match(text(), want)) << text();
}

// Between two lines at least the interval passes, but the end of a step
// is always shown.
TEST_F(Progress, LogSkipsUpdatesWithinTheIntervalButNotTheEnd) {
  // No test run lasts an hour, so the update at 50 is held back whatever the machine's speed. The
  // first update has no predecessor to wait for, and 100 of 100 is the end.
  zlvagent::progress_printer p(out_, false, std::chrono::hours(1));
  p("verify", 0, 100);
  p("verify", 50, 100);
  p("verify", 100, 100);
  std::regex want("verify:   0% 0 B of 100 B, " + kRate + "\nverify: 100% 100 B of 100 B, " + kRate + "\n");
  EXPECT_TRUE(std::regex_match(text(), want)) << text();
}

TEST_F(Progress, TerminalRedrawsOneBarInPlace) {
  zlvagent::progress_printer p(out_, true);
  p("full", 0, 4 << 20);
  p("full", 1 << 20, 4 << 20);  // within 100 ms of the last drawing: skipped
  p("full", 4 << 20, 4 << 20);
  // The bar is 30 cells wide: all blanks at 0%, all # at 100%.
  std::string bar0 = "\\[" + std::string(30, ' ') + "\\]";
  std::string bar1 = "\\[" + std::string(30, '#') + "\\]";
  // Each drawing starts with a carriage return to overwrite the previous one and ends with the
  // escape that erases the rest of the line, so a shorter text leaves no remains. The line feed
  // comes only after the finished bar.
  std::regex want("\rfull         " + bar0 + "   0% 0 B / 4 MiB " + kRate + "\x1b\\[K" + "\rfull         " + bar1 +
                  " 100% 4 MiB / 4 MiB " + kRate + "\x1b\\[K\n");
  EXPECT_TRUE(std::regex_match(text(), want)) << text();
}

TEST_F(Progress, TerminalBarFillsInProportion) {
  zlvagent::progress_printer p(out_, true);
  p("incr", 1, 3);  // a third: 10 of 30
  // The step is unfinished, so the expected text ends at the erase sequence with no line feed.
  std::regex want("\rincr         \\[" + std::string(10, '#') + std::string(20, ' ') + "\\]  33% 1 B / 3 B " + kRate +
                  "\x1b\\[K");
  EXPECT_TRUE(std::regex_match(text(), want)) << text();
}

// The input for both report tests. Changing a value here changes the exact text they expect, often
// in more than one line.
zlvagent::job_report sample_report() {
  zlvagent::job_report r;
  r.version = "4.18.414 build 269";
  r.options.disk_mib = 256;
  r.options.kind = zlvagent::disk_kind::multi_queue;
  r.options.completion = zlvagent::completion_kind::irq;
  r.options.delay_min_us = 5;
  r.options.delay_max_us = 80;
  r.options.writers = 3;
  r.options.seed = 42;
  r.partition_bytes = 255ull << 20;
  // scale shrinks the amounts and the copy time but not the freeze times, so both copies show the
  // same window. At 0.25, 1200 blocks become 300, 12 MiB becomes 3 MiB and 3400 writes become 850.
  auto fill = [](zlvagent::copy_report &c, int id, double scale) {
    c.done = true;
    c.session_id = id;
    c.sec_get_freez = 0.002;
    c.sec_froze = 0.0157;
    c.frozen_to_thawed_s = 0.0151234;
    c.capture_s = 0.0123456;
    c.blocks_cowed = (uint64_t)(1200 * scale);
    c.backing_bytes = (uint64_t)(scale * (12ull << 20));
    c.snapshot_bytes_read = (uint64_t)(scale * (255ull << 20));
    c.copy_s = 1.5 * scale;
    c.live_writes_during_copy = (uint64_t)(3400 * scale);
    // Must follow the assignment of snapshot_bytes_read, whose scaled value it takes.
    c.image_bytes = c.snapshot_bytes_read;
    c.verified = true;
  };
  fill(r.full, 1, 1);
  fill(r.incr, 2, 0.25);
  r.records = 17;
  r.record_sectors = 81920;
  r.written_sectors = 80000;
  r.uncovered_sectors = 0;
  r.tracking_complete = true;
  r.writes_total = 123456;
  r.live_intact = true;
  r.elapsed_s = 12.34;
  return r;
}

TEST(Report, TextReportReadsExactly) {
  zlvagent::job_report r = sample_report();
  // The figures are rounded for display: 0.0157 s reads as 16 ms, 0.0123456 s as 12.346 ms, and a
  // quarter of 255 MiB, 63.75, as 63.8 MiB. Size and time scale together, so 255 / 1.5 and 63.75 /
  // 0.375 both give 170 MiB/s.
  EXPECT_EQ(zlvagent::format_report(r),
            "zlvdriver 4.18.414 build 269\n"
            "disk: 256 MiB, multi-queue, interrupt completion (5-80 us); partition 1: 255 MiB, block size 4096; 3 "
            "writers, seed 42\n"
            "full backup (zlv1):\n"
            "  freeze window: 16 ms as the driver timed it (freeze request to thaw; 2 ms to freeze)\n"
            "    of it this job's capture of the verification image while frozen: 12.346 ms; frozen to thawed as "
            "measured here: 15.123 ms\n"
            "  blocks copied on write: 1200, backing file 12 MiB\n"
            "  read from snapshot device: 255 MiB in 1.50 s (170 MiB/s)\n"
            "  live writes completed during the copy: 3400\n"
            "incremental (zlv2):\n"
            "  freeze window: 16 ms as the driver timed it (freeze request to thaw; 2 ms to freeze)\n"
            "    of it this job's capture of the verification image while frozen: 12.346 ms; frozen to thawed as "
            "measured here: 15.123 ms\n"
            "  blocks copied on write: 300, backing file 3 MiB\n"
            "  read from snapshot device: 63.8 MiB in 0.38 s (170 MiB/s)\n"
            "  live writes completed during the copy: 850\n"
            "change records: 17 covering 81920 sectors; written between the two starts: 80000 sectors, 0 not "
            "covered; tracking complete\n"
            "application writes: 123456, failed 0; live partition holds exactly what was written\n"
            "leaks: none\n"
            "elapsed: 12.3 s\n"
            "verified: full 255 MiB identical, incremental 63.8 MiB identical\n");
}

TEST(Report, FailuresAndDefaultsReadExactly) {
  zlvagent::job_report r = sample_report();
  r.version.clear();
  // Back to default options, so the two header lines below also pin the defaults: 256 MiB, 4
  // writers, seed 1, and no delay range with inline completion.
  r.options = zlvagent::job_options();
  // Stands for an incremental copy that did not take place. r.records is still 17, yet the change
  // records line is expected to be gone along with the incremental section.
  r.incr = zlvagent::copy_report();
  r.full.verified = false;
  r.full.session_error = "snapshot overflow";
  r.write_errors = 2;
  r.live_intact = false;
  r.leaked_allocations = 3;
  // The line break inside the message is deliberate input: the expected FAILED line ends where the
  // message's first line does.
  r.error = "the full image differs\nat byte 4096";
  r.elapsed_s = 0.04;
  std::string s = zlvagent::format_report(r);
  // The inner find stops at the end of the first line and the outer one at the end of the second;
  // the final + 1 keeps that line feed, so exactly two lines are compared.
  EXPECT_EQ(s.substr(0, s.find('\n', s.find('\n') + 1) + 1),
            "zlvdriver (no version)\n"
            "disk: 256 MiB, own request function, inline completion; partition 1: 255 MiB, block size 4096; 4 "
            "writers, seed 1\n");
  EXPECT_NE(s.find("  session error: snapshot overflow\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("incremental"), std::string::npos) << s;
  EXPECT_EQ(s.find("change records"), std::string::npos) << s;
  // Searched as one string, so these four lines must follow each other directly. The elapsed 0.04
  // s rounds to 0.0.
  EXPECT_NE(s.find("application writes: 123456, failed 2; live partition DIFFERS from what was written\n"
                   "leaks: 3 allocations\n"
                   "elapsed: 0.0 s\n"
                   "FAILED: the full image differs\n"),
            std::string::npos)
      << s;
}

}  // namespace
