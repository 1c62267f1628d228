// Alert episodes of stored check-ins on a real database: one episode per problem, recoveries
// with the passing detail, passed-check events, the stale-lock verdict, and each finding's
// episode opened once, left alone while unjudged and closed with its recovery text.
#include "server/alert/episodes.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/brain/words.h"
#include "server/store/temp_store.h"
#include "server/view/repo_rows.h"

namespace ambervane::alert {
namespace {

using namespace std::chrono_literals;
using protocol::CheckResult;
using protocol::JobDiag;
using protocol::RepoReport;
using store::AlertEvent;
using store::testing::TempStore;

CheckResult result(std::string_view kind, std::string_view status, std::string detail) {
  return {.Kind = std::string(kind), .Status = std::string(status), .Detail = std::move(detail)};
}

// Each test plays one host, db-01, sending check-ins to a fresh database. The episodes live in
// that database, so what a report yields depends on the reports sent before it in the same test.
class EpisodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // EnrollHost gives a token and AuthToken turns it into the host's id. Both are dereferenced
    // unchecked: without a host no test here can run.
    host_ = *s_->AuthToken(*s_->EnrollHost("db-01"));
  }
  // Stores a check-in of repository pg-wal with these results, then syncs the episodes.
  std::vector<AlertEvent> report(std::vector<CheckResult> results) {
    RepoReport r{.Name = "pg-wal", .Type = "restic"};
    for (auto& x : results) r.Results.push_back(std::move(x));
    return report(std::move(r));
  }
  // Returns everything the check-in would announce: first the episodes opened or closed, then the
  // events for passed checks.
  std::vector<AlertEvent> report(RepoReport r, std::optional<protocol::HostHealth> health = {}) {
    store::CheckIn c{.HostName = "db-01", .SentAt = now_, .Health = std::move(health)};
    c.Repos.push_back(std::move(r));
    // Saving comes before syncing, because the episodes are judged on the repository as this
    // report leaves it, and a repository's first report also creates its row.
    EXPECT_TRUE(s_->SaveCheckIn(host_, c));
    auto events = SyncCheckAlerts(*s_, host_, c, now_);
    EXPECT_TRUE(events) << events.error().message();
    // A failed sync has already failed the test above; the empty list lets the helper finish
    // without reading a value that is not there.
    auto all = events.value_or(std::vector<AlertEvent>{});
    // PassedChecks is handed the events so far, so it can hold back a "restore_ok" or
    // "integrity_ok" when a recovery in the same report already tells the good news.
    auto passed = PassedChecks("db-01", all, c);
    all.insert(all.end(), passed.begin(), passed.end());
    return all;
  }
  // An episode is open while acknowledged_at is NULL. An empty string means none is open. The
  // query has no ORDER BY, so compare its text only where at most one episode can be open.
  std::string open() {
    return s_.Rows("SELECT kind, severity, detail FROM alert WHERE acknowledged_at IS NULL");
  }
  TempStore s_;
  int64_t host_ = 0;
  // Fixed once per test, so report times and judgements are measured from the same instant and
  // cannot drift between two reports.
  const common::Time now_ = common::Time::Now();
};

// The event expected when an episode opens. Recovered keeps its default, which the finding tests
// check to be false.
AlertEvent opened(std::string kind, std::string severity, std::string detail) {
  return {.Host = "db-01", .Repo = "pg-wal", .Kind = std::move(kind),
          .Severity = std::move(severity), .Detail = std::move(detail)};
}
// The event expected when an episode closes: the kind is still that of the problem, and only the
// severity "ok" and the Recovered flag mark it as good news.
AlertEvent recovered(std::string kind, std::string detail) {
  return {.Host = "db-01", .Repo = "pg-wal", .Kind = std::move(kind), .Severity = "ok",
          .Detail = std::move(detail), .Recovered = true};
}

TEST_F(EpisodesTest, ARestoreFailureOpensOnceAndClosesWithThePassingDetail) {
  const auto fail = result("restore_test", "fail", "pack missing");
  EXPECT_EQ(report({fail}), (std::vector{opened("restore_fail", "fail", "pack missing")}));
  // A second failure with another text brings no event, and the open episode keeps the detail it
  // was opened with, as the next check shows.
  EXPECT_TRUE(report({result("restore_test", "fail", "other text")}).empty());
  EXPECT_EQ(open(), "restore_fail|fail|pack missing\n");
  // The recovery says it already: no "restore_ok" beside it.
  EXPECT_EQ(report({result("restore_test", "ok", "restored /etc/fstab")}),
            (std::vector{recovered("restore_fail", "restored /etc/fstab")}));
  EXPECT_EQ(open(), "");
  // With no episode left to close, the same passing result now yields a plain "restore_ok".
  EXPECT_EQ(report({result("restore_test", "ok", "again")}),
            (std::vector{AlertEvent{.Host = "db-01", .Repo = "pg-wal", .Kind = "restore_ok",
                                    .Severity = "ok", .Detail = "again"}}));
}

// A report with snapshot A's failure and snapshot B's pass: the episode follows what the
// repository is after both, not the order of the results.
TEST_F(EpisodesTest, TheRestoreEpisodeFollowsTheRepositoryAfterAllItsResults) {
  const common::Time older = common::Time::FromCivil(2026, 3, 1, 2, 0, 0);
  const common::Time newer = common::Time::FromCivil(2026, 3, 2, 2, 0, 0);
  // Builds a report in which A is the older and B the newer snapshot. `a` and `b` are the statuses
  // in the snapshot list; `results` are the tests run for this report. The two are set apart
  // because the list can still hold a failure that no result in the report mentions.
  auto listed = [&](std::string a, std::string b, std::vector<CheckResult> results) {
    RepoReport r{.Name = "pg-wal", .Type = "restic"};
    r.Snapshots = {{.ID = "A", .Time = older, .Status = std::move(a)},
                   {.ID = "B", .Time = newer, .Status = std::move(b)}};
    for (auto& x : results) r.Results.push_back(std::move(x));
    return r;
  };
  // Ties a result to the snapshot it was run on.
  auto of = [](CheckResult c, std::string snapshot) {
    c.SnapshotID = std::move(snapshot);
    return c;
  };
  const CheckResult a_fails = of(result("restore_test", "fail", "pack missing"), "A");
  const CheckResult b_passes = of(result("restore_test", "ok", "restored /b"), "B");

  // Before: the episode opened and closed in this report, and "restore_ok" went out too.
  EXPECT_EQ(report(listed("fail", "ok", {a_fails, b_passes})),
            (std::vector{opened("restore_fail", "fail", "pack missing")}));
  // B passes again while A is still there: nothing recovers, no good news.
  EXPECT_TRUE(report(listed("fail", "ok", {b_passes})).empty());
  EXPECT_EQ(open(), "restore_fail|fail|pack missing\n");
  // A passes at last.
  EXPECT_EQ(report(listed("ok", "ok", {of(result("restore_test", "ok", "restored /a"), "A")})),
            (std::vector{recovered("restore_fail", "restored /a")}));

  // The same with A the newer snapshot: it fails, an older one passes.
  EXPECT_EQ(report(listed("ok", "fail",
                          {of(result("restore_test", "ok", "restored /a"), "A"),
                           of(result("restore_test", "fail", "pack gone"), "B")})),
            (std::vector{opened("restore_fail", "fail", "pack gone")}));
  // B leaves the repository: the facts report's list no longer holds a failing snapshot.
  RepoReport gone{.Name = "pg-wal", .Type = "restic"};
  // No result comes with this report, so there is no passing detail to quote. The episode closes
  // because the list now holds only A, which passed, and the recovery uses a text of its own.
  gone.Snapshots = {{.ID = "A", .Time = older, .Status = "ok"}};
  EXPECT_EQ(report(gone),
            (std::vector{recovered("restore_fail",
                                   "no snapshot that failed its restore test is left in "
                                   "db-01/pg-wal")}));
}

TEST_F(EpisodesTest, ALiveFileThatDiffersOpensItsOwnEpisode) {
  // The restore itself passed, yet the file on the host is not the same. That opens "restore_live"
  // as a warning, with the live verdict joined to the result's detail by "; ", and no "restore_ok"
  // goes out beside it.
  CheckResult differs = result("restore_test", "ok", "restored /etc/app.conf (2 KB)");
  differs.Live = "differs";
  EXPECT_EQ(report({differs}),
            (std::vector{opened("restore_live", "warn",
                                "restored /etc/app.conf (2 KB); " + view::liveText("differs"))}));
  // Copied from the failing result, so the Live verdict is the only thing that changes.
  CheckResult same = differs;
  same.Live = "identical";
  EXPECT_EQ(report({same}),
            (std::vector{recovered("restore_live",
                                   "the restored sample of db-01/pg-wal matches its live file "
                                   "again")}));
}

TEST_F(EpisodesTest, KindsAndSeveritiesOfCheckResults) {
  // Four results give two events. "integrity_full" is filed under the kind "integrity", and a
  // metadata failure is lowered to a warning. The lock of a backup in progress and an integrity
  // result that merely warns open nothing.
  EXPECT_EQ(report({result("integrity_full", "fail", "damaged"), result("metadata", "fail", "pw"),
                    result("lock", "warn", "repository is locked — a backup looks to be running right now"),
                    result("integrity", "warn", "slow")}),
            (std::vector{opened("integrity", "fail", "damaged"), opened("metadata", "warn", "pw")}));
  // Any passing integrity kind closes the episode; two of them give one good-news event at most.
  EXPECT_EQ(report({result("integrity_subset", "ok", "part 1 fine"),
                    result("integrity", "ok", "fine")}),
            (std::vector{recovered("integrity", "part 1 fine")}));
  // The integrity episode was closed just above, so these passes count as good news. Two of them
  // still make one event, which takes the detail of the first, "a".
  EXPECT_EQ(report({result("integrity", "ok", "a"), result("integrity_full", "ok", "b")}),
            (std::vector{AlertEvent{.Host = "db-01", .Repo = "pg-wal", .Kind = "integrity_ok",
                                    .Severity = "ok", .Detail = "a"}}));
}

TEST_F(EpisodesTest, AStaleLockOpensTheLockEpisode) {
  std::vector<protocol::SnapshotInfo> daily;
  // Five backups, one every 24 hours, give lockResult a daily rhythm to hold the lock's age
  // against: 72 hours is three whole intervals and counts as stale, five minutes looks like a
  // backup still running.
  for (int d = 1; d <= 5; ++d) {
    daily.push_back({.ID = std::to_string(d), .Time = common::Time::FromCivil(2026, 3, d, 2, 0, 0)});
  }
  const CheckResult stale = brain::lockResult(std::chrono::hours(72), daily);
  const CheckResult running = brain::lockResult(std::chrono::minutes(5), daily);
  ASSERT_EQ(stale.Status, "warn");
  EXPECT_TRUE(brain::isStaleLock(stale));
  EXPECT_FALSE(brain::isStaleLock(running));
  EXPECT_TRUE(report({running}).empty());
  EXPECT_EQ(report({stale}), (std::vector{opened("lock", "warn", stale.Detail)}));
  // The lock episode needs a result that says there is no lock; its detail is used as the recovery
  // text.
  EXPECT_EQ(report({brain::noLockResult()}),
            (std::vector{recovered("lock", brain::noLockResult().Detail)}));
}

TEST_F(EpisodesTest, AnyReportClosesTheSilentEpisode) {
  ASSERT_TRUE(s_->RaiseSilentAlert(host_, "no report within expected window").value_or(false));
  // The vector type is spelled out because a bare {} would fit both overloads of report. The event
  // names no repository, since silence belongs to the host.
  EXPECT_EQ(report(std::vector<CheckResult>{}), (std::vector{AlertEvent{.Host = "db-01", .Kind = "silent",
                                                .Severity = "ok",
                                                .Detail = "the agent on db-01 is reporting again",
                                                .Recovered = true}}));
  // True means a new episode was opened, which is possible here because the report closed the
  // earlier one.
  EXPECT_TRUE(s_->RaiseSilentAlert(host_, "x").value_or(false));  // a new silence
}

// One finding's episode: a report that shows the problem, one that leaves it unjudged (none
// for findings that are always judged) and one that shows it gone.
using Shape = std::function<void(const common::Time& now, RepoReport&,
                                 std::optional<protocol::HostHealth>&)>;
// One row of the table below. The shapes fill in a bare report, so each must set everything its
// verdict rests on; nothing is carried over from the shape sent before it.
struct FindingCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores. `kind` may repeat: "dump" and "missing" do.
  std::string name;
  std::string kind;
  std::string severity;
  std::string detail_has;  // a piece of the finding's own text
  Shape problem;
  // Left empty, the step is skipped, as in "anomaly" and "dump_warn".
  Shape unjudged;
  Shape fixed;
  // Compared whole, unlike detail_has, which need only occur in the text.
  std::string recovery;
  // The episode belongs to the host: the event's Repo is empty and the row's repo_id is NULL.
  bool host_level = false;
  bool falling_disk = false;  // the stored free-space history falls by 10 GB a day
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FindingCase. A failing case is then printed by name and not as raw bytes.
void PrintTo(const FindingCase& c, std::ostream* os) { *os << c.name; }

// `n` daily snapshots of /srv, the newest a day old; measured ones hold `files` files.
protocol::List<protocol::SnapshotInfo> daily(const common::Time& now, int n, int64_t files = 0) {
  protocol::List<protocol::SnapshotInfo> out;
  // Counts down so that the list runs from oldest to newest, and back() is the newest. The number
  // in an ID is the age in days: daily(now, 4) gives s4, s3, s2, s1.
  for (int i = n; i >= 1; --i) {
    out.push_back({.ID = "s" + std::to_string(i),
                   .Time = now.Add(-24h * i),
                   .Paths = {"/srv"},
                   .Files = files,
                   .ContentBytes = files * 1000,
                   .Measured = files > 0});
  }
  return out;
}

// Four daily backups of the same paths, the newest a thousandth of the others.
protocol::List<protocol::SnapshotInfo> shrunk(const common::Time& now) {
  // The newest backup, s1, drops from 10000 files and 10,000,000 bytes to 10 files and 10,000
  // bytes.
  auto out = daily(now, 4, 10000);
  out.back().Files = 10;
  out.back().ContentBytes = 10000;
  return out;
}

// A healthy job that ran an hour ago. The shapes call this first and then spoil one field; it also
// has to come first because r.Job is empty until it is assigned.
JobDiag job(const common::Time& now) {
  return {.Found = true, .Kind = "systemd", .Unit = "backup.service", .LastRun = now.Add(-1h)};
}

std::string fallingHistory(const common::Time& now) {
  // Days are counted whole since the Unix epoch.
  const int64_t today = now.UnixSeconds() / 86400;
  std::string out = "[";
  for (int i = 5; i >= 1; --i) {
    // Nine zeros are appended to i * 10 as text, so i = 5 gives 50,000,000,000 bytes free five
    // days ago and i = 1 gives 10,000,000,000 yesterday. The comma is left off after the last
    // entry to keep the JSON valid.
    out += "{\"d\":" + std::to_string(today - i) + ",\"f\":" + std::to_string(i * 10) +
           "000000000}" + (i > 1 ? "," : "");
  }
  return out + "]";
}

// Watched for 90 days, with the last removal an hour ago, when `count` of `from` snapshots went
// away.
protocol::Retention removed(const common::Time& now, int64_t count, int64_t from) {
  return {.WatchingSince = now.Add(-24h * 90), .LastRemoved = now.Add(-1h),
          .LastRemovedCount = count, .RemovedFrom = from};
}

using Health = std::optional<protocol::HostHealth>;

// Each row is run through the same sequence of problem, problem again, unjudged and fixed. The
// unjudged shape sits close to the fixed one on purpose: it lacks just the piece of evidence
// without which the episode must not be closed.
const std::vector<FindingCase> kFindings = {
    {.name = "job",
     .kind = "job", .severity = "warn", .detail_has = "backup.service failed on its last run",
     .problem = [](auto now, RepoReport& r, auto&) {
       r.Job = job(now);
       r.Job->Failed = true;
       r.Job->ExitCode = 3;
     },
     .unjudged = [](auto now, RepoReport& r, auto&) {
       r.Job = job(now);
       // While the job runs, its outcome is not known, so the earlier failure stands. LastRun is
       // still only an hour old, so this does not open a "stuck" episode either.
       r.Job->Running = true;
     },
     .fixed = [](auto now, RepoReport& r, auto&) { r.Job = job(now); },
     .recovery = "the backup job backup.service on db-01 ran successfully"},
    {.name = "anomaly",
     .kind = "anomaly", .severity = "warn", .detail_has = "much smaller than usual",
     .problem = [](auto now, RepoReport& r, auto&) { r.Snapshots = shrunk(now); },
     .fixed = [](auto now, RepoReport& r, auto&) {
       r.Snapshots = shrunk(now);  // and a newer backup of the usual size
       // The copied snapshot comes with the ID s1 and an age of one day, both already taken by the
       // shrunken backup. The next two lines give it its own ID and make it the newest.
       r.Snapshots.push_back(daily(now, 1, 10000).front());
       r.Snapshots.back().ID = "s0";
       r.Snapshots.back().Time = now.Add(-1h);
     },
     .recovery = "the newest backup of db-01/pg-wal is back to its usual size"},
    {.name = "skipped",
     .kind = "skipped", .severity = "warn", .detail_has = "could not read 3 files",
     .problem = [](auto now, RepoReport& r, auto&) {
       r.Job = job(now);
       r.Job->Skipped = 3;
     },
     .unjudged = [](auto now, RepoReport& r, auto&) {
       r.Job = job(now);
       // Without a last run, a skipped count of nothing does not show that any backup read every
       // file.
       r.Job->LastRun.reset();
     },
     .fixed = [](auto now, RepoReport& r, auto&) { r.Job = job(now); },
     .recovery = "the last backup of db-01/pg-wal read every file"},
    {.name = "missing",
     .kind = "missing", .severity = "fail", .detail_has = "not in the newest backup: /etc/app.conf",
     .problem = [](auto, RepoReport& r, auto&) {
       // Found is not set, so the file counts as missing. The unjudged shape has an empty
       // RepoHealth instead: with no required files listed, there is no verdict on them.
       r.Health = protocol::RepoHealth{.Required = {{.Path = "/etc/app.conf"}}};
     },
     .unjudged = [](auto, RepoReport& r, auto&) { r.Health = protocol::RepoHealth{}; },
     .fixed = [](auto, RepoReport& r, auto&) {
       r.Health = protocol::RepoHealth{.Required = {{.Path = "/etc/app.conf", .Found = true}}};
     },
     .recovery = "every required file is in the newest backup of db-01/pg-wal"},
    {.name = "retention",
     .kind = "retention", .severity = "warn", .detail_has = "the repository only grows",
     .problem = [](auto now, RepoReport& r, auto&) {
       // Thirty daily snapshots, 90 days of watching and no removal ever seen: that is what makes
       // the repository one that only grows.
       r.Snapshots = daily(now, 30);
       r.Health = protocol::RepoHealth{
           .Retention = protocol::Retention{.WatchingSince = now.Add(-24h * 90)}};
     },
     .unjudged = [](auto, RepoReport& r, auto&) { r.Health = protocol::RepoHealth{}; },
     .fixed = [](auto now, RepoReport& r, auto&) {
       // A single removal an hour ago is enough to show that old backups are being cleared again.
       r.Health = protocol::RepoHealth{.Retention = removed(now, 1, 30)};
     },
     .recovery = "old backups of db-01/pg-wal are being removed again"},
    {.name = "mass_delete",
     .kind = "mass_delete", .severity = "critical", .detail_has = "10 of 20 snapshots disappeared",
     .problem = [](auto now, RepoReport& r, auto&) {
       // Half of the snapshots went in one removal. The fixed shape below has a removal just as
       // recent, but of 1 in 20, so the share removed decides and not the fact that something was
       // removed.
       r.Health = protocol::RepoHealth{.Retention = removed(now, 10, 20)};
     },
     .unjudged = [](auto, RepoReport& r, auto&) { r.Health = protocol::RepoHealth{}; },
     .fixed = [](auto now, RepoReport& r, auto&) {
       r.Health = protocol::RepoHealth{.Retention = removed(now, 1, 20)};
     },
     .recovery = "no more snapshots disappearing on db-01/pg-wal"},
    {.name = "stuck",
     .kind = "stuck", .severity = "warn", .detail_has = "has been running for 13h",
     .problem = [](auto now, RepoReport& r, auto&) {
       r.Job = job(now);
       r.Job->Running = true;
       // Running with a LastRun 13 hours back is what reads as hanging; the healthy job has the
       // same field one hour back and is not running.
       r.Job->LastRun = now.Add(-13h);
     },
     .unjudged = [](auto now, RepoReport& r, auto&) {
       r.Job = job(now);
       // If the job was not found, its not running proves nothing, so the episode stays open.
       r.Job->Found = false;
     },
     .fixed = [](auto now, RepoReport& r, auto&) { r.Job = job(now); },
     .recovery = "the backup job of db-01/pg-wal is no longer hanging"},
    {.name = "disk_full",
     .kind = "disk_full", .severity = "warn", .detail_has = "",
     .problem = [](auto, RepoReport& r, auto&) { r.FreeBytes = 1'000'000'000; },
     .unjudged = [](auto, RepoReport&, auto&) {},
     .fixed = [](auto, RepoReport& r, auto&) { r.FreeBytes = 900'000'000'000; },
     .recovery = "the disk with db-01/pg-wal is no longer filling up fast",
     .falling_disk = true},
    {.name = "dump_fail",
     .kind = "dump", .severity = "fail",
     .detail_has = "database dump app.sql.gz in the newest backup — cut off",
     .problem = [](auto, RepoReport& r, auto&) {
       // Two bad dumps make one episode, not two. It takes the worse severity, "fail", and its
       // text includes the dump that failed.
       r.Dumps = {{.Path = "/db/app.sql.gz", .Status = "fail", .Detail = "cut off"},
                  {.Path = "/db/b.sql", .Status = "warn", .Detail = "small"}};
     },
     // Found again but not read back (it grew too large): nothing says it is whole now.
     .unjudged = [](auto, RepoReport& r, auto&) {
       // The status alone would pass for a recovery; the detail says the dump was not checked. The
       // other dump is complete here, so this one is what keeps the episode open.
       r.Dumps = {{.Path = "/db/app.sql.gz",
                   .Status = "ok",
                   .Detail = "present, 900 GB — too large to read back every night, not checked"},
                  {.Path = "/db/b.sql", .Status = "ok", .Detail = "complete"}};
     },
     .fixed = [](auto, RepoReport& r, auto&) {
       r.Dumps = {{.Path = "/db/app.sql.gz", .Status = "ok", .Detail = "complete"}};
     },
     .recovery = "the database dumps in the newest backup of db-01/pg-wal are complete"},
    // s1 is the newest of the two daily backups, s2 the one before.
    {.name = "dump_fail_newest",
     .kind = "dump", .severity = "fail",
     .detail_has = "database dump app.sql.gz in the newest backup — cut off",
     .problem = [](auto now, RepoReport& r, auto&) {
       r.Snapshots = daily(now, 2);
       // The dump names the snapshot it was found in, so the verdict can be tied to the newest
       // backup, s1.
       r.Dumps = {{.Path = "/db/app.sql.gz", .Snapshot = "s1", .Status = "fail",
                   .Detail = "cut off"}};
     },
     // Read back whole, but in the backup before the newest: nothing says the newest is whole.
     .unjudged = [](auto now, RepoReport& r, auto&) {
       r.Snapshots = daily(now, 2);
       r.Dumps = {{.Path = "/db/app.sql.gz", .Snapshot = "s2", .Status = "ok",
                   .Detail = "complete"}};
     },
     .fixed = [](auto now, RepoReport& r, auto&) {
       r.Snapshots = daily(now, 2);
       // Differs from the unjudged shape only in the snapshot, s1 in place of s2, and that is what
       // allows the episode to close.
       r.Dumps = {{.Path = "/db/app.sql.gz", .Snapshot = "s1", .Status = "ok",
                   .Detail = "complete"}};
     },
     .recovery = "the database dumps in the newest backup of db-01/pg-wal are complete"},
    {.name = "dump_warn",
     .kind = "dump", .severity = "warn", .detail_has = "b.sql in the newest backup — small",
     .problem = [](auto, RepoReport& r, auto&) {
       r.Dumps = {{.Path = "/db/b.sql", .Status = "warn", .Detail = "small"}};
     },
     .fixed = [](auto, RepoReport& r, auto&) {
       r.Dumps = {{.Path = "/db/b.sql", .Status = "ok", .Detail = "complete"}};
     },
     .recovery = "the database dumps in the newest backup of db-01/pg-wal are complete"},
    {.name = "host_missing",
     .kind = "missing", .severity = "fail", .detail_has = "not backed up by any repository: /srv",
     .problem = [](auto, RepoReport&, Health& h) {
       // RequiredChecked says that the host did look. An empty Uncovered list closes the episode
       // only with this flag set, as the unjudged and fixed shapes show.
       h = protocol::HostHealth{.Uncovered = {"/srv"}, .RequiredChecked = true};
     },
     .unjudged = [](auto, RepoReport&, Health& h) { h = protocol::HostHealth{}; },
     .fixed = [](auto, RepoReport&, Health& h) {
       h = protocol::HostHealth{.RequiredChecked = true};
     },
     .recovery = "every required path on db-01 is backed up",
     .host_level = true},
    {.name = "host_disk",
     .kind = "disk", .severity = "warn", .detail_has = "restic cache /root/.cache/restic",
     .problem = [](auto, RepoReport&, Health& h) {
       // 1 MiB free on a disk of 1 TiB, beside a cache of 1 GiB. The total needs 1LL, because
       // shifting a 32-bit int by 40 is undefined.
       h = protocol::HostHealth{.Caches = {{.Path = "/root/.cache/restic", .Bytes = 1 << 30,
                                            .FreeBytes = 1 << 20, .TotalBytes = 1LL << 40}}};
     },
     .unjudged = [](auto, RepoReport&, Health& h) { h = protocol::HostHealth{}; },
     .fixed = [](auto, RepoReport&, Health& h) {
       // Half of the disk, 512 GiB, is free now. The cache is as large as before, so it is the
       // free space that settles the verdict.
       h = protocol::HostHealth{.Caches = {{.Path = "/root/.cache/restic", .Bytes = 1 << 30,
                                            .FreeBytes = 1LL << 39, .TotalBytes = 1LL << 40}}};
     },
     .recovery = "the disk with the restic cache on db-01 has room again",
     .host_level = true},
};

// GoogleTest builds a new fixture for each row of the table, so every case starts from an empty
// database and rows cannot affect each other.
class FindingEpisodes : public EpisodesTest, public ::testing::WithParamInterface<FindingCase> {
 protected:
  std::vector<AlertEvent> send(const Shape& shape) {
    // Built afresh for each call; only the database remembers the earlier reports.
    RepoReport r{.Name = "pg-wal", .Type = "restic"};
    Health health;
    shape(now_, r, health);
    return report(std::move(r), std::move(health));
  }
};

TEST_P(FindingEpisodes, OpensOnceWaitsWhileUnjudgedAndClosesWithItsRecovery) {
  const FindingCase& c = GetParam();
  const std::string repo = c.host_level ? "" : "pg-wal";
  ASSERT_TRUE(send([](auto, auto&, auto&) {}).empty());  // a bare report judges nothing
  // Has to follow the bare report, which created the repository's row. No WHERE is needed, as that
  // row is the only one. The history falls from 50 GB to 10 GB by yesterday, and the problem shape
  // then reports 1 GB free today.
  if (c.falling_disk) s_.Exec("UPDATE repository SET free_hist = '" + fallingHistory(now_) + "'");

  auto events = send(c.problem);
  // An ASSERT, because the checks below read events[0].
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].Repo, repo);
  EXPECT_EQ(events[0].Kind, c.kind);
  EXPECT_EQ(events[0].Severity, c.severity);
  EXPECT_FALSE(events[0].Recovered);
  EXPECT_NE(events[0].Detail.find(c.detail_has), std::string::npos) << events[0].Detail;
  // Exactly one open row may exist. For "job" the line reads "job|warn|0"; for a finding of the
  // host the last field is 1.
  EXPECT_EQ(s_.Rows("SELECT kind, severity, repo_id IS NULL FROM alert "
                    "WHERE acknowledged_at IS NULL"),
            c.kind + "|" + c.severity + "|" + (c.host_level ? "1" : "0") + "\n");

  EXPECT_TRUE(send(c.problem).empty()) << "an open episode is not opened again";
  if (c.unjudged) {
    EXPECT_TRUE(send(c.unjudged).empty()) << "unjudged, nothing closes";
  }

  EXPECT_EQ(send(c.fixed), (std::vector{AlertEvent{.Host = "db-01", .Repo = repo, .Kind = c.kind,
                                                   .Severity = "ok", .Detail = c.recovery,
                                                   .Recovered = true}}));
  EXPECT_EQ(s_.Int("SELECT count(*) FROM alert WHERE acknowledged_at IS NULL"), 0);
  // A recovery is told once: the same good report again finds no open episode and stays quiet.
  EXPECT_TRUE(send(c.fixed).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FindingEpisodes, ::testing::ValuesIn(kFindings),
                         [](const auto& info) { return info.param.name; });

// A report's newest backup closes a "stale" episode when it lies within the freshness window
// (the host's setting; 0 turns the window off). A report never opens one.
TEST_F(EpisodesTest, AFreshBackupClosesTheStaleEpisode) {
  struct Case {
    int64_t fresh_hours;
    std::chrono::hours age;
    bool closes;
  };
  // With -1, a backup 2 hours old closes the episode and one 27 hours old does not. With 6, the
  // line falls between 5 and 7 hours. With 0, even a backup 400 days old closes it.
  for (const Case& c : {Case{-1, 2h, true}, Case{-1, 27h, false}, Case{6, 5h, true},
                        Case{6, 7h, false}, Case{0, 24h * 400, true}}) {
    SCOPED_TRACE(::testing::Message() << c.fresh_hours << " h, backup " << c.age.count()
                                      << " h old");
    s_.Exec("UPDATE host SET cfg_fresh_hours = " + std::to_string(c.fresh_hours));
    // Sent without a backup time, just so that the repository has a row and an ID to raise the
    // alert on.
    report(RepoReport{.Name = "pg-wal", .Type = "restic"});
    auto repo = s_->RepoForAlerts(host_, "pg-wal");
    ASSERT_TRUE(repo);
    // A case that does not close its episode leaves it open, and raiseAlert would then not report
    // a new one in the next round.
    s_.Exec("DELETE FROM alert");
    // Raised directly in the store, since no report can open a "stale" episode.
    ASSERT_TRUE(s_->raiseAlert(host_, repo->ID, "stale", "warn", "no new backup").value_or(false));
    const auto events = report(RepoReport{.Name = "pg-wal", .Type = "restic",
                                          .LastBackupAt = now_.Add(-c.age)});
    if (c.closes) {
      EXPECT_EQ(events, (std::vector{recovered("stale", "a new backup arrived on db-01/pg-wal")}));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // The last case leaves its closed episode behind as a row, and the count below includes closed
  // ones.
  s_.Exec("DELETE FROM alert");
  EXPECT_TRUE(report(RepoReport{.Name = "pg-wal", .Type = "restic",
                                .LastBackupAt = now_.Add(-24h * 400)})
                  .empty());
  EXPECT_EQ(s_.Int("SELECT count(*) FROM alert"), 0);
}

}  // namespace
}  // namespace ambervane::alert
