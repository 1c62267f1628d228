// Repository rows from stored-row fixtures: the status of the newest checks, staleness, the job
// rules and the override order of the content, health and watch findings.
#include "server/view/repo_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/view/view_fixture.h"

namespace ambervane::view {
namespace {

using namespace testing;

// Stored as a check's detail and then expected back as the row's detail, so the comparisons show
// that the text reaches the row unaltered.
const std::string kRestoreOk = "restored /etc/hostname from snap0 (12 B), hash matches";

// The size is checked with EXPECT because gtest's ASSERT macros return without a value and cannot
// be used in a function that returns a RepoRow. An empty result yields a default row, so the
// caller's comparisons still run and nothing indexes an empty vector.
RepoRow OneRow(const HostRows& h) {
  std::vector<RepoRow> rows = repoRows(h, Now());
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? RepoRow{} : rows[0];
}

TEST(RepoRows, StatusFromTheNewestResultOfEachKind) {
  const struct {
    std::string name;
    // Files the case's check results into the host. The numeric argument of AddCheck is the
    // result's age in hours, so 1 is newer than 5.
    std::function<void(HostRows&, const RepoRecord&)> checks;
    std::string status, detail;
  } cases[] = {
      {"no results", [](HostRows&, const RepoRecord&) {}, "unproven",
       "not proven yet — the first check is running"},
      {"all ok: the restore test's detail wins among equals",
       [](HostRows& h, const RepoRecord& r) {
         // All three results are ok and equally old. The restore test is filed in the middle, so
         // neither a first-wins nor a last-wins rule would pick its detail.
         AddCheck(h, r, 1, "metadata", "ok", "3 snapshots");
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk);
         AddCheck(h, r, 1, "lock", "ok", "no repository lock");
       },
       "proven", kRestoreOk},
      {"the worst result decides",
       [](HostRows& h, const RepoRecord& r) {
         // The preference for the restore test's detail holds among results of equal rank. Here
         // the integrity failure ranks worse, so it supplies both status and detail.
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk);
         AddCheck(h, r, 1, "integrity", "fail", "pack 3f2a is damaged");
       },
       "fail", "pack 3f2a is damaged"},
      {"an older failure no longer counts",
       [](HostRows& h, const RepoRecord& r) {
         // Newest is judged per kind: the integrity result from 1 hour ago replaces the failure
         // from 5 hours ago, although both are still stored.
         AddCheck(h, r, 5, "integrity", "fail", "pack 3f2a is damaged");
         AddCheck(h, r, 1, "integrity", "ok", "no errors were found");
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk);
       },
       "proven", kRestoreOk},
      {"results sharing the newest time stamp all count",
       [](HostRows& h, const RepoRecord& r) {
         // Same kind and same time stamp, but different snapshots. Keeping a single result per
         // kind would depend on the order here and could hide the failure of snap1.
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk, "snap0");
         AddCheck(h, r, 1, "restore_test", "fail", "hash mismatch", "snap1");
       },
       "fail", "hash mismatch"},
      {"anything but ok and fail reads warn",
       [](HostRows& h, const RepoRecord& r) {
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk);
         AddCheck(h, r, 1, "lock", "skipped", "lock held for 3h by PID 12");
       },
       "warn", "lock held for 3h by PID 12"},
      {"among warnings the restore test's detail wins",
       [](HostRows& h, const RepoRecord& r) {
         // The passing test from 5 hours ago is superseded by the warning from 1 hour ago. The
         // lock warning is filed before that one, so filing order does not explain whose detail
         // shows.
         AddCheck(h, r, 5, "restore_test", "ok", kRestoreOk);
         AddCheck(h, r, 1, "lock", "warn", "lock held for 3h by PID 12");
         AddCheck(h, r, 1, "restore_test", "warn", "sample file not found in snapshot");
       },
       "warn", "sample file not found in snapshot"},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    const RepoRecord& r = AddRepo(h, "data");
    c.checks(h, r);
    RepoRow row = OneRow(h);
    EXPECT_EQ(row.Status, c.status) << c.name;
    EXPECT_EQ(row.Detail, c.detail) << c.name;
    EXPECT_FALSE(row.Stale) << c.name;
  }
}

TEST(RepoRows, StalenessAgainstTheFreshnessWindow) {
  const struct {
    std::string name;
    double backup_hours_ago;
    // -1 keeps the default: 26 hours, or a wider window when the snapshots show a slower cadence.
    // 0 turns the staleness check off, and a positive value is a fixed window in hours.
    int64_t fresh_hours;
    std::string snapshots;
    std::string restore_status;
    // 0 adds no remark about the disk, so it is not read as a full one. 1 << 19 is 512 KiB, low
    // enough to be named as the likely cause.
    int64_t free_bytes;
    std::string status, detail;
    bool stale;
    // Whole days, rounded down: 72 hours give 3 and 30 hours give 1, although the text for the
    // latter says 30h. It is 0 on a row that is not stale.
    int64_t stale_days;
  } cases[] = {
      {"3 days against the default 26 hours", 72, -1, "", "ok", 0, "warn",
       "no new backup for 3d — backups may have stopped", true, 3},
      {"25 hours is within 26", 25, -1, "", "ok", 0, "proven", kRestoreOk, false, 0},
      {"freshness check off", 72, 0, "", "ok", 0, "proven", kRestoreOk, false, 0},
      {"a fixed window of 24 hours", 30, 24, "", "ok", 0, "warn",
       "no new backup for 30h — backups may have stopped", true, 1},
      {"a failed restore test keeps its detail", 72, -1, "", "fail", 0, "fail", "hash mismatch",
       true, 3},
      {"daily backups: window 48 hours, cadence named", 72, -1, DailySnapshots(5, 72), "ok", 0,
       "warn",
       "no new backup for 3d — backups may have stopped (usually a new backup lands about every "
       "24h)",
       true, 3},
      {"daily backups, 47 hours: not yet stale", 47, -1, DailySnapshots(5, 47), "ok", 0, "proven",
       kRestoreOk, false, 0},
      {"a nearly full disk is named as the likely cause", 72, -1, "", "ok", 1 << 19, "warn",
       "no new backup for 3d — backups may have stopped; the disk holding this repo is nearly "
       "full — the backup job may be failing to write",
       true, 3},
  };
  // The two daily cases bracket the learned window: 47 hours is past the default 26 yet still
  // fresh, while 72 hours is past 48 and stale.
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    h.Host.Settings.FreshHours = c.fresh_hours;
    RepoRecord& r = AddRepo(h, "data", c.backup_hours_ago);
    r.SnapshotsJSON = c.snapshots;
    r.FreeBytes = c.free_bytes;
    // The restore test is 1 hour old in each case, so with an ok result the row would be proven. A
    // warning can then come from the age of the backup alone.
    AddCheck(h, r, 1, "restore_test", c.restore_status,
             c.restore_status == "ok" ? kRestoreOk : "hash mismatch");
    RepoRow row = OneRow(h);
    EXPECT_EQ(row.Status, c.status) << c.name;
    EXPECT_EQ(row.Detail, c.detail) << c.name;
    EXPECT_EQ(row.Stale, c.stale) << c.name;
    EXPECT_EQ(row.StaleDays, c.stale_days) << c.name;
    // Staleness is part of the check verdict itself, so checkStatus follows the row's status here.
    // The findings tested further down change Status and leave checkStatus as it was.
    EXPECT_EQ(row.checkStatus, c.status) << c.name;
  }
}

// A job whose last run failed, as the stored JSON column holds it. Exit code 12 is what the row
// text has to translate into a wrong password.
const std::string kFailedJob =
    R"({"found":true,"kind":"systemd","unit":"backup.service","failed":true,"exit_code":12})";
// Serves as the whole detail of a fresh repository and as the tail after "no new backup for 3d — "
// on a stale one, where it takes the place of the guess that backups may have stopped.
const std::string kFailedJobText =
    "the backup job backup.service failed on its last run (exit code 12 — usually restic: wrong "
    "password)";

TEST(RepoRows, JobRules) {
  const struct {
    std::string name;
    double backup_hours_ago;
    std::string restore_status;
    // In the clean-run case the job ran at 10:00, two hours before the fixture's noon, while the
    // newest backup is 72 hours old. The run is therefore later than the backup, which is what
    // makes the missing snapshot worth naming.
    std::string job;
    std::string status, detail;
    // Independent of which text wins: it stays true when a failed check supplies the detail. It is
    // false for a running job even if that job's JSON also says failed.
    bool job_bad;
  } cases[] = {
      {"a failing job explains a stale repository", 72, "ok", kFailedJob, "warn",
       "no new backup for 3d — " + kFailedJobText, true},
      {"a failing job flags a fresh, proven repository", 2, "ok", kFailedJob, "warn",
       kFailedJobText, true},
      {"a failed check outranks the job", 2, "fail", kFailedJob, "fail", "hash mismatch", true},
      {"a job that ran cleanly without a snapshot is named", 72, "ok",
       R"({"found":true,"unit":"backup.service","last_run":"2026-03-10T10:00:00Z"})", "warn",
       "no new backup for 3d — backups may have stopped; the backup job backup.service last ran "
       "without errors (2026-03-10 10:00) but no new snapshot arrived — check that it writes to "
       "this repository",
       false},
      {"a running job is not judged", 2, "ok",
       R"({"found":true,"unit":"backup.service","running":true,"failed":true})", "proven",
       kRestoreOk, false},
      {"an unreadable job column is no job", 2, "ok", "{not json", "proven", kRestoreOk, false},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    RepoRecord& r = AddRepo(h, "data", c.backup_hours_ago);
    // The column is parsed while the row is built. Text that is not JSON has to count as having no
    // job, without an exception and without changing the check's verdict.
    r.JobJSON = c.job;
    AddCheck(h, r, 1, "restore_test", c.restore_status,
             c.restore_status == "ok" ? kRestoreOk : "hash mismatch");
    RepoRow row = OneRow(h);
    EXPECT_EQ(row.Status, c.status) << c.name;
    EXPECT_EQ(row.Detail, c.detail) << c.name;
    EXPECT_EQ(row.JobBad, c.job_bad) << c.name;
  }
}

// Findings on a row in the order of the override table; each case says which one shows.
TEST(RepoRows, FindingsOverrideInOrderAndNeverImproveARow) {
  const std::string missing = R"({"required":[{"path":"/etc/important","found":false}]})";
  const std::string dump_fail =
      R"([{"path":"/var/backups/db.sql","snapshot":"snap0","status":"fail","detail":"cut off"}])";
  // The path names a directory, and the row shows it in full as /var/backups/. The failed dump
  // above names a file and is shown by its base name, db.sql.
  const std::string dump_warn = R"([{"path":"/var/backups/","snapshot":"snap0","status":"warn",)"
                                R"("detail":"missing: no database dump"}])";
  // 8 of 12 snapshots went in one step, two days before the fixture's time, which is enough to
  // count as a mass deletion.
  const std::string mass = R"({"retention":{"watching_since":"2026-01-01T00:00:00Z",)"
                           R"("last_removed":"2026-03-08T12:00:00Z","last_removed_count":8,)"
                           R"("removed_from":12}})";
  // Watched since January with no forget step in the job. The cases pair this with 30 daily
  // snapshots so that the retention finding has a history to judge.
  const std::string retention =
      R"({"retention":{"watching_since":"2026-01-01T00:00:00Z","forget_in_job":"no"}})";
  const struct {
    std::string name;
    std::string check_status, check_detail;
    std::string health, dumps, job, snapshots;
    std::string status;
    std::string detail;  // "" when the case names the finding field instead
    // Points at the row field that holds the expected finding, or is null when detail gives the
    // literal text. This checks which finding won without fixing its wording here.
    std::string RepoRow::*finding;
  } cases[] = {
      {"missing required file", "ok", kRestoreOk, missing, "", "", "", "warn",
       "not in the newest backup: /etc/important", nullptr},
      {"a failed dump fails the row", "ok", kRestoreOk, "", dump_fail, "", "", "fail",
       "database dump db.sql in the newest backup — cut off", nullptr},
      {"a dump warning", "ok", kRestoreOk, "", dump_warn, "", "", "warn",
       "database dump /var/backups/ in the newest backup — missing: no database dump", nullptr},
      {"missing file before the dump", "ok", kRestoreOk, missing, dump_fail, "", "", "warn",
       "not in the newest backup: /etc/important", nullptr},
      {"a failing job closes the row to the content rules", "ok", kRestoreOk, missing, dump_fail,
       kFailedJob, "", "warn", kFailedJobText, nullptr},
      {"mass deletion replaces a warning's detail", "warn", "lock held for 3h by PID 12", mass,
       "", "", "", "warn", "", &RepoRow::MassWhy},
      {"mass deletion beats a failing job", "ok", kRestoreOk, mass, "", kFailedJob, "", "warn", "",
       &RepoRow::MassWhy},
      {"a failed row stays failed", "fail", "hash mismatch", mass, dump_fail, "", "", "fail",
       "hash mismatch", nullptr},
      {"retention only replaces a proven row", "ok", kRestoreOk, retention, "", "",
       DailySnapshots(30, 2), "warn", "", &RepoRow::RetentionWhy},
      {"retention leaves a warning alone", "warn", "lock held for 3h by PID 12", retention, "", "",
       DailySnapshots(30, 2), "warn", "lock held for 3h by PID 12", nullptr},
  };
  // Precedence matters more than severity among the content rules: a failed dump alone makes the
  // row fail, but with a missing required file in front of it the row stays at warn. A failing job
  // in turn hides both, and a failed check keeps its own detail over all of them.
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    RepoRecord& r = AddRepo(h, "data");
    r.HealthJSON = c.health;
    r.DumpsJSON = c.dumps;
    r.JobJSON = c.job;
    r.SnapshotsJSON = c.snapshots;
    // A warning comes from a lock check: a restore test that could not be made leaves a
    // repository not proven yet, which ranks below any warning.
    AddCheck(h, r, 1, c.check_status == "warn" ? "lock" : "restore_test", c.check_status,
             c.check_detail);
    RepoRow row = OneRow(h);
    EXPECT_EQ(row.Status, c.status) << c.name;
    if (c.finding != nullptr) {
      // Without this the next comparison would also pass when the finding and the detail are both
      // empty.
      EXPECT_FALSE((row.*c.finding).empty()) << c.name;
      EXPECT_EQ(row.Detail, row.*c.finding) << c.name;
    } else {
      EXPECT_EQ(row.Detail, c.detail) << c.name;
    }
    // The check's own verdict stays available to the archive view.
    EXPECT_EQ(row.checkStatus, protoToUI(c.check_status)) << c.name;
    EXPECT_EQ(row.checkDetail, c.check_detail) << c.name;
  }
}

TEST(LastRestoreRun, NewestThenFailureFirstThenLowestId) {
  HostRows h = Host("db-01");
  const RepoRecord& r = AddRepo(h, "data");
  AddCheck(h, r, 30, "restore_test", "fail", "old failure", "snap0");
  AddCheck(h, r, 2, "restore_test", "ok", "fine", "snap1");
  AddCheck(h, r, 2, "restore_test", "fail", "hash mismatch", "snap2");
  AddCheck(h, r, 2, "restore_test", "warn", "not completed", "snap3");
  // Index 2 is the third result filed, the failure on snap2. Reordering the AddCheck calls would
  // give the duration to another result. 3240 ms is expected as "3.2 s".
  h.Checks[2].DurationMs = 3240;
  auto run = lastRestoreRun(h.Checks);
  // Reading an empty optional is undefined behaviour, so the test has to stop here if no run was
  // found.
  ASSERT_TRUE(run.has_value());
  // The run is the group of results sharing the newest time stamp. Count is 3 because the failure
  // from 30 hours ago is outside it, and the failure speaks for the group although an ok result
  // was filed first.
  EXPECT_EQ(*run, (RestoreRun{.Status = "fail",
                              .Detail = "hash mismatch",
                              .When = "2026-03-10 10:00 UTC",
                              .Snapshot = "snap2",
                              .Seconds = "3.2 s",
                              .Count = 3}));
  EXPECT_FALSE(lastRestoreRun({}).has_value());
}

TEST(SnapshotFailures, OnlyEachSnapshotsNewestTestCounts) {
  HostRows h = Host("db-01");
  const RepoRecord& r = AddRepo(h, "data");
  AddCheck(h, r, 30, "restore_test", "fail", "hash mismatch", "snap0");  // since passed
  AddCheck(h, r, 2, "restore_test", "ok", "fine", "snap0");
  AddCheck(h, r, 30, "restore_test", "ok", "fine", "snap1");  // since failed
  AddCheck(h, r, 2, "restore_test", "fail", "pack missing", "snap1");
  AddCheck(h, r, 2, "restore_test", "warn", "", "snap2");  // no detail: nothing to say
  AddCheck(h, r, 2, "restore_test", "fail", "no snapshot named", "");
  // snap0 is absent because its later test passed, snap2 because it has no detail to show, and the
  // last failure because an empty snapshot name gives no key to file it under.
  EXPECT_EQ(snapshotFailures(h.Checks),
            (std::map<std::string, std::string>{{"snap1", "pack missing"}}));
}

TEST(FullSweepPhrase, OnlyWhileASweepIsUnderWay) {
  const struct {
    // A phrase needs a sweep that has begun and not ended: 0 of 12, 12 of 12 and 1 of 1 all give
    // an empty string.
    int64_t done, total;
    std::string sub_ts;
    bool fully;
    // Compared with the time of the partial result. An equal stamp means the partial result adds
    // nothing to the full read, so no phrase is due; an older one means that a new sweep has begun
    // since.
    std::string fully_at;
    // Days per remaining part: with 3 of 12 done, 9 parts times 7 days give 63, and times 1 day
    // give 9. With 0 there is no pace to calculate from, so the estimate is left out.
    int64_t recheck_days;
    std::string want;
  } cases[] = {
      {3, 12, "2026-03-09 02:00:00", false, "", 7,
       "re-reading every byte: 3 of 12 parts (~63 days to full coverage)"},
      {3, 12, "2026-03-09 02:00:00", false, "", 0, "re-reading every byte: 3 of 12 parts"},
      {3, 12, "2026-03-09 02:00:00", true, "2026-03-09 02:00:00", 7, ""},
      {3, 12, "2026-03-09 02:00:00", true, "2026-03-01 02:00:00", 1,
       "re-reading every byte: 3 of 12 parts (~9 days to full coverage)"},
      {0, 12, "2026-03-09 02:00:00", false, "", 7, ""},
      {12, 12, "2026-03-09 02:00:00", false, "", 7, ""},
      {1, 1, "2026-03-09 02:00:00", false, "", 7, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fullSweepPhrase(c.done, c.total, c.sub_ts, c.fully, c.fully_at, c.recheck_days),
              c.want)
        << c.done << "/" << c.total;
  }
}

TEST(RepoRows, CopiesTheStoredColumnsAndTheSweep) {
  HostRows h = Host("db-01");
  RepoRecord& r = AddRepo(h, "data");
  r.DiscoveredFrom = "/etc/systemd/system/backup.service";
  // Unreadable text is still copied to the row as it stands, while the parsed snapshot list stays
  // empty.
  r.SnapshotsJSON = "not json";
  AddCheck(h, r, 1, "integrity_subset", "ok", "part 3 of 12", "");
  // back() is the partial check just added, so both counters must be set before the next AddCheck
  // appends another result.
  h.Checks.back().SubsetDone = 3;
  h.Checks.back().SubsetTotal = 12;
  // Older than the partial check, so the row reports the completed full read and, at the same
  // time, the new sweep in progress.
  AddCheck(h, r, 30, "integrity_full", "ok", "every byte read");
  RepoRow row = OneRow(h);
  EXPECT_EQ(row.LastBackup, "2026-03-10");
  EXPECT_EQ(row.Location, "/srv/restic/data");
  EXPECT_EQ(row.DiscoveredFrom, "/etc/systemd/system/backup.service");
  EXPECT_EQ(row.SnapshotsJSON, "not json");
  EXPECT_TRUE(row.snapshots.empty());
  EXPECT_TRUE(row.Fully);
  EXPECT_EQ(row.FullyAt, TsHoursAgo(30));
  EXPECT_EQ(row.FullSweep, "re-reading every byte: 3 of 12 parts (~63 days to full coverage)");

  // r refers to the record inside h, so the change shows in the next OneRow(h). Both the time
  // stamp and the text are cleared, as the row must have no source for a date; an unknown date is
  // shown as a dash and is not stale.
  r.LastBackupAt.reset();
  r.LastBackupText.clear();
  EXPECT_EQ(OneRow(h).LastBackup, "—");
  EXPECT_FALSE(OneRow(h).Stale);
}

}  // namespace
}  // namespace ambervane::view
