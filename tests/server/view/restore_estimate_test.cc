// The full-restore estimate from restore tests' (bytes, duration) figures.
#include "server/view/restore_estimate.h"

#include <gtest/gtest.h>

namespace ambervane::view {
namespace {

// Binary units held in 64 bits: 500 * GB would overflow a 32-bit int.
constexpr int64_t MB = int64_t{1} << 20;
constexpr int64_t GB = int64_t{1} << 30;

TEST(RestoreEstimate, FromTheTestsFigures) {
  // Small tests time restic's start-up (here 500 ms); the large ones read at 10 MB/s on top.
  const RestoreSample small{.Bytes = 64 << 10, .DurationMs = 500};
  // 100 ms per MB is 10 MB/s, plus the 500 ms of start-up: at10(50) takes 5500 ms.
  auto at10 = [](int64_t mb) {
    return RestoreSample{.Bytes = mb * MB, .DurationMs = 500 + mb * 100};
  };
  const struct {
    const char* name;
    std::vector<RestoreSample> samples;
    int64_t backup;
    // 0 stands for no estimate; the text then gives the reason.
    int64_t seconds;
    std::string text;
  } cases[] = {
      {"too few",
       {small, at10(50), at10(80)},
       120 * GB,
       0,
       "no restore-time estimate yet — it needs 3 passing restore tests that each read at least "
       "32.0 MB, 2 so far"},
      {"too small: only start-up",
       {small, small, small, {.Bytes = 2 * MB, .DurationMs = 520}},
       120 * GB,
       0,
       "no restore-time estimate yet — it needs 3 passing restore tests that each read at least "
       "32.0 MB, 0 so far"},
      // Before: "about 41 h" for a 500 GB backup from three files of a little over 1 MiB.
      {"three tests of a little over 1 MiB",
       {{.Bytes = MB + MB / 10, .DurationMs = 800},
        {.Bytes = MB + MB / 10, .DurationMs = 800},
        {.Bytes = MB + MB / 10, .DurationMs = 800}},
       500 * GB,
       0,
       "no restore-time estimate yet — it needs 3 passing restore tests that each read at least "
       "32.0 MB, 0 so far"},
      {"steady",
       {small, at10(50), at10(80), at10(40), small},
       120 * GB,
       12289,
       "a full restore of the newest backup (120.0 GB) would take about 3 h — at 10 MB/s, the "
       "median of the last 3 passing restore tests that read 40.0 MB to 80.0 MB each, after 0.5 "
       "s of restic start-up"},
      // A test slowed to a crawl by something else on the host does not move the median.
      {"one outlier",
       {small, at10(50), {.Bytes = 60 * MB, .DurationMs = 60500}, at10(80), at10(40)},
       120 * GB,
       12289,
       "a full restore of the newest backup (120.0 GB) would take about 3 h — at 10 MB/s, the "
       "median of the last 4 passing restore tests that read 40.0 MB to 80.0 MB each, after 0.5 "
       "s of restic start-up"},
      {"no backup size",
       {small, at10(50), at10(80), at10(40)},
       0,
       0,
       "no restore-time estimate yet — the restore tests measured 10 MB/s, but the newest "
       "backup's size has not been measured"},
  };
  // In the steady case 120 GB is 122880 MB, so 12288 s at 10 MB/s. The 0.5 s of start-up makes
  // 12288.5, rounded to 12289, or about 3 h. The outlier reads 60 MB in 60 s after start-up, 1
  // MB/s: a mean of the four rates would fall to 7.75, while the median stays at 10. Tests below
  // 32 MB do not count towards the three needed.
  for (const auto& c : cases) {
    const RestoreTime got = estimateRestore(c.samples, c.backup);
    EXPECT_EQ(got.Seconds, c.seconds) << c.name;
    EXPECT_EQ(got.Text, c.text) << c.name;
  }
}

TEST(RestoreEstimate, OnlyPassedTestsWithFiguresNewestFirst) {
  // Listed oldest first, so the result has to be reordered. The failed test, the integrity check
  // and the passing test without a size must all be left out.
  std::vector<store::CheckRecord> checks = {
      {.ID = 1,
       .TS = "2026-03-01 02:00:00",
       .Kind = "restore_test",
       .Status = "ok",
       .DurationMs = 900,
       .Bytes = 4096},
      {.ID = 2,
       .TS = "2026-03-03 02:00:00",
       .Kind = "restore_test",
       .Status = "ok",
       .DurationMs = 2000,
       .Bytes = 8 * MB},
      {.ID = 3,
       .TS = "2026-03-04 02:00:00",
       .Kind = "restore_test",
       .Status = "fail",
       .DurationMs = 300},
      {.ID = 4,
       .TS = "2026-03-04 02:00:00",
       .Kind = "integrity",
       .Status = "ok",
       .DurationMs = 5000},
      // Recorded before the size was kept: no figures.
      {.ID = 5,
       .TS = "2026-03-05 02:00:00",
       .Kind = "restore_test",
       .Status = "ok",
       .DurationMs = 700},
  };
  const std::vector<RestoreSample> got = restoreSamples(checks);
  // Both elements are read below, so a wrong count has to end the test here.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Bytes, 8 * MB);
  // The 4096-byte test is kept although it is far below 32 MB: the size limit is applied by
  // estimateRestore, which needs small samples to measure start-up.
  EXPECT_EQ(got[1].Bytes, 4096);
}

}  // namespace
}  // namespace ambervane::view
