// The verification report over stored rows: the dump-check column beside the restore tests, and
// every date in the server's zone with the period's first day counted whole.
#include "server/view/report.h"

#include <gtest/gtest.h>

namespace ambervane::view {
namespace {

// The server's zone in these cases: two hours east of UTC.
int32_t PlusTwo(const common::Time&) { return 7200; }

store::ReportRows Rows() {
  store::ReportRows rows;
  rows.Repos.push_back({.ID = 1,
                        .Host = "db-01",
                        .Name = "pg",
                        .LastBackupAt = "2026-03-09 22:30:00",  // 00:30 on the 10th, local
                        .SizeBytes = 1 << 30});
  auto check = [&](std::string ts, std::string kind, std::string status) {
    rows.Checks.push_back({.RepoID = 1, .TS = ts, .Kind = kind, .Status = status});
  };
  check("2026-03-02 02:00:00", "restore_test", "ok");
  check("2026-03-02 02:00:00", "dump", "ok");
  check("2026-03-05 02:00:00", "restore_test", "ok");
  check("2026-03-05 23:10:00", "dump", "ok");  // 01:10 on the 6th, local
  check("2026-03-09 02:00:00", "restore_test", "ok");
  check("2026-03-09 02:00:00", "dump", "fail");  // the newest dump is cut off
  return rows;
}

TEST(Report, TheDumpChecksHaveTheirOwnColumn) {
  const common::Time now = common::Time::FromCivil(2026, 3, 10, 12, 0, 0, 0, 7200);
  const Report r =
      BuildReport(Rows(), DayStart(now.Add(-std::chrono::hours(24 * 30)), PlusTwo), now, PlusTwo);
  ASSERT_EQ(r.Hosts.size(), 1u);
  const ReportRepo& pg = r.Hosts[0].Repos[0];
  // Before: "3/3 restore tests passed" and nothing about the cut-off dump.
  EXPECT_EQ(pg.RestorePass, 3);
  EXPECT_EQ(pg.RestoreRuns, 3);
  EXPECT_EQ(pg.DumpPass, 2);
  EXPECT_EQ(pg.DumpRuns, 3);
  EXPECT_EQ(pg.LastDumpOK, "2026-03-06");
  EXPECT_EQ(r.DumpPass, 2);
  EXPECT_EQ(r.DumpRuns, 3);
}

TEST(Report, DatesInTheServersZoneAndTheFirstDayWhole) {
  const common::Time now = common::Time::FromCivil(2026, 3, 10, 12, 0, 0, 0, 7200);
  const common::Time start =
      DayStart(common::Time::FromCivil(2026, 3, 1, 18, 5, 0, 0, 7200), PlusTwo);
  // 2026-03-01 00:00 local is 2026-02-28 22:00 UTC: results of the first evening count.
  EXPECT_EQ(start.SQL(), "2026-02-28 22:00:00");
  const Report r = BuildReport(Rows(), start, now, PlusTwo);
  EXPECT_EQ(r.From, "2026-03-01");
  EXPECT_EQ(r.To, "2026-03-10");
  const ReportRepo& pg = r.Hosts[0].Repos[0];
  // Before: the UTC dates "2026-03-09" and "2026-03-05".
  EXPECT_EQ(pg.LastBackup, "2026-03-10");
  EXPECT_EQ(pg.LastRestoreOK, "2026-03-09");
}

}  // namespace
}  // namespace ambervane::view
