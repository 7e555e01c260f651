// Proves the verdict of `zlv run` as its two checks give it: an image is
// verified only when every byte and its size equal the point-in-time
// image (a difference at the first, a middle or the last byte of a copy
// chunk, or a short or long image, fails it), and the change records pass
// only when they cover every sector a write touched, a partial sector at
// either end of an unaligned write included.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/report.h"
#include "agent/verdict.h"
#include "host/takedown.h"

namespace {

using namespace zlvagent;

constexpr uint64_t kChunk = 1 << 20;             // what the image check reads at a time
constexpr uint64_t kImage = 3 * kChunk + 1000;   // three whole chunks and a partial one

// A report of a run whose every check passed, but the one a case makes.
job_report passing_report() {
  job_report rep;
  rep.full.verified = rep.incr.verified = true;
  rep.full.image_bytes = rep.incr.image_bytes = kImage;
  rep.live_intact = true;
  rep.tracking_complete = true;
  return rep;
}

std::vector<char> point_in_time() {
  std::vector<char> v(kImage);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char &c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = (char)x;
  }
  return v;
}

bool write_file(const std::string &path, const std::vector<char> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// The image written: what the point-in-time image holds, changed by the case.
struct image_case {
  const char *name;
  std::function<void(std::vector<char> *)> change;  // null: the image as it must be
  uint64_t first_diff;                              // when it differs
};

std::vector<image_case> image_cases() {
  auto flip = [](uint64_t at) { return [at](std::vector<char> *v) { (*v)[at] ^= 0x20; }; };
  auto size = [](uint64_t n) { return [n](std::vector<char> *v) { v->resize(n, 0); }; };
  return {
      {"Identical", nullptr, 0},
      {"FirstByte", flip(0), 0},
      {"MiddleOfTheFirstChunk", flip(kChunk / 2), kChunk / 2},
      {"LastOfTheFirstChunk", flip(kChunk - 1), kChunk - 1},
      {"FirstOfAMiddleChunk", flip(kChunk), kChunk},
      {"MiddleOfAMiddleChunk", flip(kChunk + kChunk / 2 + 1), kChunk + kChunk / 2 + 1},
      {"LastOfAMiddleChunk", flip(2 * kChunk - 1), 2 * kChunk - 1},
      {"FirstOfThePartialChunk", flip(3 * kChunk), 3 * kChunk},
      {"LastByte", flip(kImage - 1), kImage - 1},
      {"ShortByOneByte", size(kImage - 1), kImage - 1},
      {"ShortByTheLastChunk", size(3 * kChunk), 3 * kChunk},
      {"ShortByAWholeChunkAndMore", size(kChunk), kChunk},
      {"Empty", size(0), 0},
      {"LongByOneByte", size(kImage + 1), kImage},
  };
}

class ImageVerdictTest : public ::testing::TestWithParam<image_case> {};

TEST_P(ImageVerdictTest, EveryDifferenceFailsTheVerdict) {
  const image_case &c = GetParam();
  zlvhost::temp_dir dir("zlv-verdict-");
  ASSERT_TRUE(dir.ok());
  const std::vector<char> expected = point_in_time();
  std::vector<char> image = expected;
  if (c.change)
    c.change(&image);
  ASSERT_TRUE(write_file(dir.path() + "/full.img", image));

  job_report rep = passing_report();
  verify_result v = check_image(&rep, &rep.full, dir.path(), "full.img", expected);
  if (!c.change) {
    EXPECT_TRUE(v.identical);
    EXPECT_EQ(v.bytes, kImage);
    EXPECT_TRUE(rep.ok()) << rep.error;
    EXPECT_EQ(verdict_line(rep), "verified: full 3 MiB identical, incremental 3 MiB identical");
    return;
  }
  EXPECT_FALSE(v.identical);
  EXPECT_FALSE(rep.full.verified);
  EXPECT_EQ(rep.full.first_diff, c.first_diff);
  EXPECT_FALSE(rep.ok());
  EXPECT_EQ(verdict_line(rep),
            "FAILED: full.img differs from the point-in-time image at byte " + std::to_string(c.first_diff));
}

TEST(ImageVerdict, AMissingImageFailsTheVerdict) {
  zlvhost::temp_dir dir("zlv-verdict-");
  ASSERT_TRUE(dir.ok());
  job_report rep = passing_report();
  EXPECT_FALSE(check_image(&rep, &rep.incr, dir.path(), "incr.img", point_in_time()).identical);
  EXPECT_FALSE(rep.ok());
  EXPECT_EQ(verdict_line(rep).rfind("FAILED: incr.img differs from the point-in-time image", 0), 0u)
      << verdict_line(rep);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageVerdictTest, ::testing::ValuesIn(image_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes (bytes) between the two frozen points against the sectors the
// records name.
struct coverage_case {
  const char *name;
  std::vector<write_entry> writes;
  std::vector<std::pair<uint64_t, uint64_t>> records;  // start sector, sectors
  uint64_t written, uncovered;
};

const coverage_case kCoverageCases[] = {
    {"AlignedAndCovered", {{8192, 4096, 1}}, {{16, 8}}, 8, 0},
    {"UnalignedAndCoveredWhole", {{8192 + 100, 1000, 1}}, {{16, 3}}, 3, 0},
    {"MergedRecordsCoverOneWrite", {{0, 4096, 1}}, {{4, 4}, {0, 4}}, 8, 0},
    // 8292..9291: sectors 16, 17 and the start of 18.
    {"UnalignedEndNotCovered", {{8192 + 100, 1000, 1}}, {{16, 2}}, 3, 1},
    {"UnalignedStartNotCovered", {{8192 + 100, 1000, 1}}, {{17, 2}}, 3, 1},
    // One byte into the next sector is a sector of its own.
    {"OneByteIntoTheNextSector", {{8192, 513, 1}}, {{16, 1}}, 2, 1},
    {"AlignedStartOneByteShortOfTheEnd", {{8192, 1023, 1}}, {{16, 1}}, 2, 1},
    {"SecondWriteNotCovered", {{0, 512, 1}, {1 << 20, 512, 2}}, {{0, 1}}, 2, 1},
    {"NoRecords", {{4096, 4096, 1}}, {}, 8, 8},
};

class CoverageVerdictTest : public ::testing::TestWithParam<coverage_case> {};

TEST_P(CoverageVerdictTest, AnUncoveredSectorFailsTheVerdict) {
  const coverage_case &c = GetParam();
  extents changed;
  for (const auto &r : c.records)
    changed.add(r.first, r.second);
  changed.normalise();

  job_report rep = passing_report();
  check_coverage(&rep, c.writes, changed);
  EXPECT_EQ(rep.written_sectors, c.written);
  EXPECT_EQ(rep.uncovered_sectors, c.uncovered);
  if (!c.uncovered) {
    EXPECT_TRUE(rep.ok()) << rep.error;
    EXPECT_EQ(verdict_line(rep).rfind("verified: ", 0), 0u) << verdict_line(rep);
    return;
  }
  EXPECT_FALSE(rep.ok());
  EXPECT_EQ(verdict_line(rep),
            "FAILED: " + std::to_string(c.uncovered) + " written sectors are not covered by a change record");

}

INSTANTIATE_TEST_SUITE_P(Writes, CoverageVerdictTest, ::testing::ValuesIn(kCoverageCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
