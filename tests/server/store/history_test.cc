// The daily history on a real database file: what check-ins add to a repository's days in the
// server's zone, the one-time fill of a file from an earlier release, and the kept range.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using protocol::CheckResult;
using protocol::RepoReport;
using testing::TempStore;

common::Time Utc(int month, int day, int hour, int minute = 0) {
  return common::Time::FromCivil(2026, month, day, hour, minute, 0);
}

// Central European time: +01:00, and +02:00 from 2026-03-29 01:00 UTC.
int32_t berlin(const common::Time& t) { return t < Utc(3, 29, 1) ? 3600 : 7200; }

CheckResult Result(std::string_view kind, std::string_view status) {
  return {.Kind = std::string(kind), .Status = std::string(status)};
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto token = s->EnrollHost("db-01");
    ASSERT_TRUE(token);
    host = *s->AuthToken(*token);
  }

  void Save(const common::Time& at, RepoReport repo) {
    auto r = s->SaveCheckIn(host, {.SentAt = at, .Repos = {std::move(repo)}, .Partial = true});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // day | restore worst, runs, passed | checks … | dumps … | size | snapshots
  std::string Days() {
    return s.Rows(
        "SELECT date(day * 86400, 'unixepoch'), restore, restore_runs, restore_passed, checks, "
        "checks_runs, checks_passed, dumps, dumps_runs, dumps_passed, size_bytes, snapshots "
        "FROM repo_day ORDER BY repo_id, day");
  }

  TempStore s;
  int64_t host = 0;
};

TEST_F(HistoryTest, CheckInsAddUpPerDayInTheServersZone) {
  s->SetDayZone(berlin);
  const struct {
    common::Time at;
    std::vector<CheckResult> results;
  } reports[] = {
      // 23:30 local on the 27th, then 00:30 local on the 28th.
      {Utc(3, 27, 22, 30), {Result("restore_test", "ok")}},
      {Utc(3, 27, 23, 30), {Result("integrity", "ok")}},
      // The 28th: a failed restore test, then a passing one; the day stays failed.
      {Utc(3, 28, 8), {Result("restore_test", "fail"), Result("metadata", "ok")}},
      {Utc(3, 28, 22, 30), {Result("restore_test", "ok"), Result("lock", "warn")}},
      // After the change to summer time 22:30 UTC is 00:30 of the next day.
      {Utc(3, 29, 22, 30), {Result("restore_test", "ok"), Result("restore_test", "skipped")}},
  };
  for (const auto& r : reports) Save(r.at, {.Name = "main", .Results = r.results});
  EXPECT_EQ(Days(),
            "2026-03-27|1|1|1|0|0|0|0|0|0|0|-1\n"
            "2026-03-28|3|2|1|2|3|2|0|0|0|0|-1\n"
            "2026-03-30|1|1|1|0|0|0|0|0|0|0|-1\n");
}

TEST_F(HistoryTest, SizeSnapshotsAndDumpsOfTheDaysLastReport) {
  s->SetDayZone([](const common::Time&) { return 0; });
  protocol::List<protocol::SnapshotInfo> two;
  two.push_back({.ID = "a"});
  two.push_back({.ID = "b"});
  protocol::List<protocol::SnapshotInfo> none;
  none.MarkFilled();
  Save(Utc(5, 1, 8), {.Name = "main", .SizeBytes = 100, .Snapshots = two});
  Save(Utc(5, 1, 9), {.Name = "main", .Dumps = {{.Path = "db.sql", .Status = "fail"}}});
  Save(Utc(5, 1, 10),
       {.Name = "main",
        .Results = {
            {.Kind = "integrity", .Status = "ok", .RepoSizeBytes = 300, .SnapshotCount = 3}}});
  Save(Utc(5, 2, 10), {.Name = "main", .SizeBytes = 50, .Snapshots = none});
  // A report that neither measured nor checked anything leaves no day.
  Save(Utc(5, 3, 10), {.Name = "main"});
  EXPECT_EQ(Days(),
            "2026-05-01|0|0|0|1|1|1|3|1|0|300|3\n"
            "2026-05-02|0|0|0|0|0|0|0|0|0|50|0\n");
}

TEST_F(HistoryTest, DaysOlderThanTheKeptRangeGo) {
  s->SetDayZone([](const common::Time&) { return 0; });
  const common::Time first = Utc(1, 1, 12);
  const struct {
    int later_days;
    int kept;
  } cases[] = {{kHistoryDays, 2}, {kHistoryDays + 1, 2}};
  // The first check-in's day stays for kHistoryDays days after it, and goes the day after.
  Save(first, {.Name = "main", .Results = {Result("integrity", "ok")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later_days);
    Save(first.Add(std::chrono::hours(24) * c.later_days),
         {.Name = "main", .Results = {Result("integrity", "ok")}});
    EXPECT_EQ(s.Int("SELECT count(*) FROM repo_day"), c.kept);
  }
  EXPECT_EQ(s.Text("SELECT date(min(day) * 86400, 'unixepoch') FROM repo_day"), "2027-02-05");
}

TEST_F(HistoryTest, AnEarlierReleasesFileIsFilledOnceFromItsResults) {
  // Days as the check-ins count them in this machine's zone, of results within the kept range.
  const common::Time now = common::Time::Now();
  for (int day : {3, 2, 2, 1}) {
    const common::Time at = now.Add(std::chrono::hours(-24 * day));
    Save(at, {.Name = "main",
              .Results = {Result("restore_test", day == 2 ? "fail" : "ok"),
                          {.Kind = "integrity",
                           .Status = "ok",
                           .RepoSizeBytes = 1000 * day,
                           .SnapshotCount = day}}});
    Save(at, {.Name = "other", .Dumps = {{.Path = "db.sql", .Status = "ok"}}});
  }
  Save(now.Add(std::chrono::hours(-24 * 500)),
       {.Name = "main", .Results = {Result("restore_test", "ok")}});
  const std::string live = Days();
  s.Exec("DROP TABLE repo_day; PRAGMA user_version = 42");
  ASSERT_TRUE(s->Close());

  auto reopen = [&] {
    auto store = Store::Open(s.path());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Close());
  };
  reopen();
  auto again = Store::Open(s.path());
  ASSERT_TRUE(again);
  auto rows = (*again)->HistorySince(0);
  ASSERT_TRUE(rows);
  ASSERT_TRUE((*again)->Close());
  EXPECT_EQ(rows->size(), 2u);

  SQLite::Database db(s.path(), SQLite::OPEN_READWRITE);
  std::string filled;
  SQLite::Statement q(db,
                      "SELECT date(day * 86400, 'unixepoch'), restore, restore_runs, "
                      "restore_passed, checks, checks_runs, checks_passed, dumps, dumps_runs, "
                      "dumps_passed, size_bytes, snapshots FROM repo_day ORDER BY repo_id, day");
  while (q.executeStep()) {
    for (int i = 0; i < q.getColumnCount(); ++i)
      filled += (i ? "|" : "") + q.getColumn(i).getString();
    filled += "\n";
  }
  // The 500-day-old result was not filled; it was in the live table, which kept it as the
  // first check-in of the test (the later ones are within its range).
  EXPECT_EQ(filled, live.substr(live.find('\n') + 1));
  // Filled once: rows removed later stay removed.
  db.exec("DELETE FROM repo_day");
  reopen();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM repo_day").getInt(), 0);
}

TEST_F(HistoryTest, HostHistoryListsEveryRepositoryFromTheFirstDay) {
  s->SetDayZone([](const common::Time&) { return 0; });
  Save(Utc(6, 1, 10), {.Name = "b", .Results = {Result("restore_test", "fail")}});
  Save(Utc(6, 3, 10), {.Name = "b", .Results = {Result("restore_test", "ok")}});
  Save(Utc(6, 3, 10), {.Name = "a"});
  auto h = s->HostHistory("db-01", DayNumber(Utc(6, 2, 0), 0));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].Name, "a");
  EXPECT_TRUE((*h)[0].Days.empty());
  EXPECT_EQ((*h)[1].Name, "b");
  ASSERT_EQ((*h)[1].Days.size(), 1u);
  EXPECT_EQ(DayText((*h)[1].Days[0].Day), "2026-06-03");
  EXPECT_EQ((*h)[1].Days[0].Restore.Worst, DayOutcome::kOk);
  EXPECT_TRUE(s->HostHistory("nobody", 0)->empty());
}

}  // namespace
}  // namespace ambervane::store
