// Backup cadence and the freshness window it gives.
#include "server/view/cadence.h"

#include <gtest/gtest.h>

#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using protocol::SnapshotInfo;
using testing::At;
using testing::Regular;
using testing::Snap;

// In seconds, the unit of the step passed to Regular.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// Takes the list by value and appends at the end whatever the date, so some cases below are not in
// time order.
std::vector<SnapshotInfo> with(std::vector<SnapshotInfo> list, const SnapshotInfo& extra) {
  list.push_back(extra);
  return list;
}

TEST(Cadence, FromRegularIrregularAndTooShortHistories) {
  struct Case {
    std::string name;
    std::vector<SnapshotInfo> snaps;
    std::optional<std::chrono::nanoseconds> cadence;
    int64_t window;  // automatic freshness window in hours
    std::string phrase;
  };
  // The window is twice the cadence, rounded up to whole hours: 90 minutes gives 3, and 36 seconds
  // more gives 3 h 1 min 12 s, so 4. Without a cadence it is 26. The phrase rounds down instead,
  // so 90 minutes reads "1h". Gaps under 10 minutes are dropped, and at least two must remain: the
  // burst has gaps of 3 min, 3 min and almost a day, which leaves one.
  const Case cases[] = {
      {"daily at 02:00", Regular(At(1, 2), 10, kDay), 24h, 48,
       "usually a new backup lands about every 24h"},
      {"daily plus a manual run 5 minutes after one",
       with(Regular(At(1, 2), 6, kDay), Snap(At(3, 2, 5))), 24h, 48,
       "usually a new backup lands about every 24h"},
      {"hourly", Regular(At(1), 12, kHour), 1h, 2, "usually a new backup lands about every 60m"},
      {"every 90 minutes", Regular(At(1), 5, 90 * 60), 90min, 3,
       "usually a new backup lands about every 1h"},
      {"just over 90 minutes rounds up", Regular(At(1), 5, 90 * 60 + 36), 90min + 36s, 4,
       "usually a new backup lands about every 1h"},
      {"weekly", Regular(At(1), 4, 7 * kDay), 168h, 336,
       "usually a new backup lands about every 7d"},
      // Gaps 1d, 3d, 1d, 2d: sorted 1d 1d 2d 3d, the upper middle is 2d.
      {"irregular",
       {Snap(At(1)), Snap(At(2)), Snap(At(5)), Snap(At(6)), Snap(At(8))},
       48h,
       96,
       "usually a new backup lands about every 2d"},
      // Only the newest 8 count: the first, a month earlier, falls away.
      {"newest eight",
       with(Regular(At(10), 8, kDay), Snap(common::Time::FromCivil(2026, 2, 1, 0, 0, 0))), 24h, 48,
       "usually a new backup lands about every 24h"},
      {"two snapshots", Regular(At(1), 2, kDay), std::nullopt, 26, ""},
      {"no snapshots", {}, std::nullopt, 26, ""},
      {"undated snapshots do not count",
       {Snap(At(1)), Snap(At(2)), Snap(common::Time()), Snap(common::Time())},
       std::nullopt,
       26,
       ""},
      {"a burst of manual runs leaves one gap",
       {Snap(At(1)), Snap(At(1, 0, 3)), Snap(At(1, 0, 6)), Snap(At(2))},
       std::nullopt,
       26,
       ""},
      {"a gap of exactly 10 minutes counts", Regular(At(1), 3, 600), 10min, 1,
       "usually a new backup lands about every 10m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inferCadence(c.snaps), c.cadence);
    // -1 asks for the automatic window.
    EXPECT_EQ(freshWindowHours(-1, c.snaps), c.window);
    EXPECT_EQ(cadencePhrase(c.snaps), c.phrase);
  }
}

// Zero and positive settings are returned as they are; only -1 falls back to the cadence, where
// hourly backups give 2.
TEST(Cadence, WindowSettingWinsOverTheCadence) {
  const std::vector<SnapshotInfo> hourly = Regular(At(1), 12, kHour);
  EXPECT_EQ(freshWindowHours(0, hourly), 0);  // no freshness check
  EXPECT_EQ(freshWindowHours(72, hourly), 72);
  EXPECT_EQ(freshWindowHours(-1, hourly), 2);
}

}  // namespace
}  // namespace ambervane::view
