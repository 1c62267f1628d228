// The daily history's reads, and its pure helpers. The check-in writes the rows (checkin.cc);
// the schema and the one-time fill from stored results live with the migrations (store.cc).
#include "server/store/history.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <map>
#include <optional>

#include "server/store/store.h"

namespace ambervane::store {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Readers take these columns by position: 0 is the name, 1 the day, 2 to 10 three tallies, 11 and
// 12 the size and snapshots. HistorySince appends r.id as column 13, so adding or moving a column
// means changing those indexes too.
constexpr std::string_view kDayColumns =
    "r.name, d.day, d.restore, d.restore_runs, d.restore_passed, d.checks, d.checks_runs, "
    "d.checks_passed, d.dumps, d.dumps_runs, d.dumps_passed, d.size_bytes, d.snapshots";

// Reads three adjacent columns starting at `first`: worst outcome, runs, passed. The stored
// integer is cast straight to DayOutcome, so renumbering that enum would change the meaning of
// existing rows.
DayTally tallyAt(SQLite::Statement& q, int first) {
  return {.Worst = static_cast<DayOutcome>(q.getColumn(first).getInt()),
          .Runs = q.getColumn(first + 1).getInt64(),
          .Passed = q.getColumn(first + 2).getInt64()};
}

// Column 1 onwards of kDayColumns; NULL day (a repository without rows) gives nullopt.
std::optional<RepoDay> dayAt(SQLite::Statement& q) {
  if (q.getColumn(1).isNull()) return std::nullopt;
  return RepoDay{.Day = q.getColumn(1).getInt64(),
                 .Restore = tallyAt(q, 2),
                 .Checks = tallyAt(q, 5),
                 .Dumps = tallyAt(q, 8),
                 .SizeBytes = q.getColumn(11).getInt64(),
                 .Snapshots = q.getColumn(12).getInt64()};
}

}  // namespace

// Matching is exact and case-sensitive; any other text, including an empty one, gives kNone.
DayOutcome OutcomeOf(std::string_view status) {
  if (status == "ok") return DayOutcome::kOk;
  if (status == "warn") return DayOutcome::kWarn;
  if (status == "fail") return DayOutcome::kFail;
  return DayOutcome::kNone;
}

// Takes the calendar date at the given offset and counts it as if it were a UTC date. With offset
// 3600, 1970-01-01 23:30 UTC falls on January 2 and gives day 1.
int64_t DayNumber(const common::Time& t, int32_t offset_seconds) {
  const common::Time::Civil c = t.In(offset_seconds).ToCivil();
  const int64_t midnight = common::Time::FromCivil(c.year, c.month, c.day, 0, 0, 0).UnixSeconds();
  // C++ division truncates toward zero, so a negative remainder takes one more off to round down.
  return midnight / kSecondsPerDay - (midnight % kSecondsPerDay < 0 ? 1 : 0);
}

// Day 1 gives "1970-01-02" and day -1 gives "1969-12-31".
std::string DayText(int64_t day) {
  const common::Time::Civil c = common::Time::FromUnix(day * kSecondsPerDay).ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

common::Result<std::vector<RepoHistory>> Store::HostHistory(const std::string& host,
                                                            int64_t from_day) {
  return Read([&](SQLite::Database& db) -> common::Result<std::vector<RepoHistory>> {
    // Repositories without a day in the range still come, with no days.
    SQLite::Statement& q =
        Prepared(db, fmt::format("SELECT {} FROM repository r JOIN host h ON h.id = r.host_id "
                                 "LEFT JOIN repo_day d ON d.repo_id = r.id AND d.day >= ?2 "
                                 "WHERE h.name = ?1 ORDER BY r.name, r.id, d.day",
                                 kDayColumns));
    // The parameters are numbered because ?2 comes before ?1 in the SQL text.
    q.bind(1, host);
    q.bind(2, from_day);
    std::vector<RepoHistory> out;
    while (q.executeStep()) {
      std::string name = q.getColumn(0).getString();
      // The ordering by name keeps a repository's rows together, so comparing with the last entry
      // is enough to group them.
      if (out.empty() || out.back().Name != name) out.push_back({.Name = std::move(name)});
      if (auto day = dayAt(q)) out.back().Days.push_back(*day);
    }
    return out;
  });
}

// The inner join leaves out repositories without a day in the range and guarantees a non-null day,
// which is why dayAt's result is dereferenced unchecked.
common::Result<std::map<int64_t, std::vector<RepoDay>>> Store::HistorySince(int64_t from_day) {
  return Read([&](SQLite::Database& db) -> common::Result<std::map<int64_t, std::vector<RepoDay>>> {
    SQLite::Statement& q = Prepared(
        db, fmt::format("SELECT {}, r.id FROM repository r JOIN repo_day d ON d.repo_id = r.id "
                        "AND d.day >= ? ORDER BY r.id, d.day",
                        kDayColumns));
    q.bind(1, from_day);
    std::map<int64_t, std::vector<RepoDay>> out;
    while (q.executeStep()) out[q.getColumn(13).getInt64()].push_back(*dayAt(q));
    return out;
  });
}

}  // namespace ambervane::store
