// A repository's day-by-day history: for each day (in the server's time zone) the worst outcome
// of its restore tests, of its other checks and of its dump checks, how many ran and passed, and
// its size and snapshot count at the day's last report. One row per repository and day, written
// with each check-in and kept for kHistoryDays, so drawing a year reads about 365 rows per
// repository instead of the raw results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace ambervane::store {

inline constexpr int64_t kHistoryDays = 400;

// Outcome ranks as stored: a day's column keeps the highest rank of its results.
enum class DayOutcome : int { kNone = 0, kOk = 1, kWarn = 2, kFail = 3 };
// "ok" 1, "warn" 2, "fail" 3; any other status 0 (not counted as a run).
DayOutcome OutcomeOf(std::string_view status);

// Days since 1970-01-01 of the calendar date `t` shows at `offset_seconds` east of UTC.
int64_t DayNumber(const common::Time& t, int32_t offset_seconds);
// "YYYY-MM-DD" of a day number.
std::string DayText(int64_t day);

// How one kind of check went on one day.
struct DayTally {
  DayOutcome Worst = DayOutcome::kNone;
  int64_t Runs = 0;
  int64_t Passed = 0;  // results "ok"
};

struct RepoDay {
  int64_t Day = 0;  // DayNumber in the server's zone
  DayTally Restore{};
  DayTally Checks{};  // every check kind other than restore tests and dump checks
  DayTally Dumps{};
  int64_t SizeBytes = 0;   // 0 when no report of the day measured it
  int64_t Snapshots = -1;  // -1 when no report of the day listed them
};

// One repository's days, oldest first.
struct RepoHistory {
  std::string Name{};
  std::vector<RepoDay> Days{};
};

}  // namespace ambervane::store
