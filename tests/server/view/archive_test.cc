// The archive view: snapshot and archive classes, the counts, the order and the attention
// phrases.
#include "server/view/archive.h"

#include <gtest/gtest.h>

#include "server/view/attention.h"
#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using protocol::SnapshotInfo;
using testing::At;
using testing::Snap;

// A snapshot with a chosen id and restore-test result: "ok", "fail", or empty for one that was not
// tested.
SnapshotInfo tested(common::Time t, std::string status, std::string id) {
  SnapshotInfo s = Snap(t);
  s.ID = std::move(id);
  s.Status = std::move(status);
  return s;
}

// Sets just the fields the classification cases need; everything else keeps its default, and a
// test changes further fields on the returned row.
RepoRow repo(std::string name, std::string status, std::string detail,
             std::vector<SnapshotInfo> snaps) {
  return RepoRow{.Name = std::move(name),
                 .Status = std::move(status),
                 .Detail = std::move(detail),
                 .snapshots = std::move(snaps)};
}

// Keeps the order of the archive's list, so comparing the result also checks that the newest
// snapshot comes first.
std::vector<std::string> statuses(const Archive& a) {
  std::vector<std::string> out;
  for (const Snapshot& s : a.Snapshots) out.push_back(s.Name + ":" + s.Status);
  return out;
}

TEST(Archive, ClassFromChecksAndSnapshots) {
  struct Case {
    std::string name;
    RepoRow row;
    std::string status;
    std::vector<std::string> snaps;  // newest first
  };
  // The two levels are judged apart: the denied repository makes the archive "noaccess", while its
  // tested snapshot stays "restoreable".
  RepoRow deniedButTested =
      repo("r", "fail", "restic: open config: permission denied", {tested(At(1), "ok", "a")});
  // The input runs oldest first and the expected rows newest first. One passed test, though not on
  // the newest snapshot, is enough to make the whole archive "restoreable".
  RepoRow oneTested =
      repo("r", "proven", "ok",
           {tested(At(1), "", "a"), tested(At(2), "ok", "b"), tested(At(3), "", "c")});
  RepoRow noneTested = repo("r", "proven", "ok", {tested(At(1), "", "a"), tested(At(2), "", "b")});
  // The same untested snapshots as noneTested, now with a passed full read, which lifts each from
  // "unverified" to "fullyrestoreable".
  RepoRow fully = noneTested;
  fully.Fully = true;
  fully.FullyAt = "2026-03-04 03:00:00";
  // The full read must not hide a failed restore test: c stays "corrupted" and takes the archive
  // with it, while a and b are still lifted.
  RepoRow fullyWithCorrupt = fully;
  fullyWithCorrupt.snapshots = {{tested(At(1), "", "a"), tested(At(2), "", "b"),
                                 tested(At(3), "fail", "c")}};
  // The row's overrides turned it to warn; the checks alone said proven.
  RepoRow overridden = repo("r", "warn", "database dump db.sql — cut off", {});
  // With Status "warn" and checkStatus "proven", the expected "restoreable" shows that the status
  // from before the overrides decides.
  overridden.checkStatus = "proven";
  overridden.checkDetail = "all checks passed";
  // With no snapshot to lift, Fully alone must still outrank the "warn" status.
  RepoRow fullyNoSnaps = repo("r", "warn", "no checks reported yet", {});
  fullyNoSnaps.Fully = true;
  const Case cases[] = {
      {"no access wins over tested snapshots", deniedButTested, "noaccess", {"a:restoreable"}},
      {"one of three tested",
       oneTested,
       "restoreable",
       {"c:unverified", "b:restoreable", "a:unverified"}},
      {"none tested", noneTested, "unverified", {"b:unverified", "a:unverified"}},
      {"whole read-data check passed",
       fully,
       "fullyrestoreable",
       {"b:fullyrestoreable", "a:fullyrestoreable"}},
      {"a corrupted one stays corrupted",
       fullyWithCorrupt,
       "corrupted",
       {"c:corrupted", "b:fullyrestoreable", "a:fullyrestoreable"}},
      {"classified from the checks before overrides", overridden, "restoreable", {}},
      {"no snapshots, failed checks",
       repo("r", "fail", "integrity check failed", {}),
       "corrupted",
       {}},
      {"no snapshots, fully checked", fullyNoSnaps, "fullyrestoreable", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [archives, summary] = archivesFromRepos({c.row});
    // Stops here on a wrong count, since the lines below index archives[0].
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].Status, c.status);
    EXPECT_EQ(statuses(archives[0]), c.snaps);
    EXPECT_EQ(snapshotCount(archives[0]), static_cast<int64_t>(c.snaps.size()));
    // Without the rows (the overview) everything else stays the same.
    const auto [counted, counted_summary] = archivesFromRepos({c.row}, SnapshotRows::kCounted);
    // Clearing the rows from the full result gives exactly what kCounted should return. Comparing
    // whole objects means that any other field that depends on the rows being listed fails here.
    Archive listed = archives[0];
    listed.Snapshots.clear();
    EXPECT_EQ(counted, std::vector<Archive>{listed});
    EXPECT_EQ(counted_summary, summary);
  }
}

TEST(Archive, SnapshotFields) {
  // Three snapshots, one for each outcome: a1 passed, b2 failed, c3 was not tested. Only a1 has a
  // size and a verification time.
  SnapshotInfo measured = tested(At(1, 2, 15), "ok", "a1");
  measured.SizeBytes = 3 << 20;
  // 09:00 on March 4 is 04:00 at -05:00, so the date shown is March 4 in either zone.
  measured.VerifiedAt = At(4, 9).In(-5 * 3600);
  RepoRow row = repo("main", "fail", "restore test failed",
                     {measured, tested(At(2, 2, 15), "fail", "b2"), tested(At(3, 2, 15), "", "c3")});
  // Reasons are looked up by snapshot id. The one for a1 must not appear, because that snapshot
  // passed.
  row.SnapWhy = {{"b2", "hash mismatch in /etc/passwd"}, {"a1", "ignored: it passed"}};
  const auto [archives, summary] = archivesFromRepos({row});
  const Archive& a = archives[0];
  ASSERT_EQ(a.Snapshots.size(), 3u);
  // In order: id, time, size, status, last verification and reason. An unmeasured size is shown as
  // a dash, not as zero.
  EXPECT_EQ(a.Snapshots[0], (Snapshot{"c3", "2026-03-03 02:15", "—", "unverified", "", ""}));
  EXPECT_EQ(a.Snapshots[1], (Snapshot{"b2", "2026-03-02 02:15", "—", "corrupted", "",
                                      "Hash mismatch in /etc/passwd"}));
  EXPECT_EQ(a.Snapshots[2], (Snapshot{"a1", "2026-03-01 02:15", "3.0 MB", "restoreable",
                                      "Last verified: 2026-03-04", ""}));
  // Only b2 counts as bad; the untested c3 does not. The latest good snapshot is a1, the oldest of
  // the three, because neither newer one passed a test.
  EXPECT_EQ(a.Bad, 1);
  EXPECT_EQ(a.LatestGood, "a1 · 2026-03-01 02:15");
  ASSERT_FALSE(a.Notes.empty());
  // The note on where to restore from comes last, after any others.
  EXPECT_EQ(a.Notes.back(),
            (Note{.Level = "ok",
                  .Icon = "✓",
                  .Text = "Latest restorable: a1 · 2026-03-01 02:15",
                  .Title = "The newest snapshot that passed its restore test — restore from this "
                           "one"}));
  // Worst status first. Statuses without a snapshot, here "fullyrestoreable" and "noaccess", get
  // no entry.
  EXPECT_EQ(a.SnapCounts, (std::vector<SnapCount>{{"corrupted", "corrupted", 1},
                                                   {"unverified", "not verified", 1},
                                                   {"restoreable", "restorable", 1}}));
}

// Snapshots are counted one by one, and an archive without any may stand in as a single entry.
// Total 5 is two from a and one each from d, e and f. Restoreable 3 is snapshot 1, e and snapshot
// 3. NoAccess stays 0 although f is denied, because f is counted through its snapshot.
TEST(Archive, SummaryCountsSnapshotsAndSnapshotlessArchives) {
  const std::vector<RepoRow> rows = {
      repo("a", "proven", "ok", {tested(At(1), "ok", "1"), tested(At(2), "fail", "2")}),
      repo("b", "fail", "integrity check failed", {}),                     // not counted
      repo("c", "warn", "repository is unreachable", {}),                  // not counted
      repo("d", "warn", "no checks reported yet", {}),                     // one unverified entry
      repo("e", "proven", "ok", {}),                                       // one restorable entry
      repo("f", "fail", "permission denied", {tested(At(1), "ok", "3")}),  // its snapshot counts
  };
  const auto [archives, summary] = archivesFromRepos(rows);
  EXPECT_EQ(summary, (ArchiveSummary{.Total = 5,
                                     .Restoreable = 3,
                                     .FullyRestoreable = 0,
                                     .Corrupted = 1,
                                     .NoAccess = 0,
                                     .Unverified = 1}));
}

// A broken list must neither throw nor lower the status: the archive simply has no snapshots, and
// "proven" still gives "restoreable".
TEST(Archive, UnparsableSnapshotListLeavesChecksToDecide) {
  RepoRow row = repo("r", "proven", "ok", {});
  row.SnapshotsJSON = "[{not json";
  const auto [archives, summary] = archivesFromRepos({row});
  EXPECT_TRUE(archives[0].Snapshots.empty());
  EXPECT_EQ(archives[0].Status, "restoreable");
}

TEST(Archive, BrokenFirstThenTroubledThenUnverified) {
  // The names tell the cases apart and are not the sort key: "stale" has to come before "job".
  // Both have a good status but rank above "unverified", because a stale backup or a bad job needs
  // attention sooner.
  std::vector<Archive> archives = {
      {.Name = "ok", .Status = "restoreable"},
      {.Name = "unverified", .Status = "unverified"},
      {.Name = "stale", .Status = "restoreable", .Stale = true},
      {.Name = "corrupted", .Status = "corrupted"},
      {.Name = "job", .Status = "fullyrestoreable", .JobBad = true},
      {.Name = "noaccess", .Status = "noaccess"},
      {.Name = "fully", .Status = "fullyrestoreable"},
  };
  SortArchives(archives);
  std::vector<std::string> names;
  for (const Archive& a : archives) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"corrupted", "noaccess", "stale", "job", "unverified",
                                             "ok", "fully"}));
}

// A reason is shown, with a capital letter, for a snapshot that is corrupted or unverified. One
// that passed drops it, and an empty reason stays empty.
TEST(Archive, SnapWhy) {
  EXPECT_EQ(snapWhy("corrupted", "hash mismatch"), "Hash mismatch");
  EXPECT_EQ(snapWhy("unverified", "sample file gone"), "Sample file gone");
  EXPECT_EQ(snapWhy("noaccess", ""), "");
  EXPECT_EQ(snapWhy("restoreable", "hash mismatch"), "");
  EXPECT_EQ(snapWhy("fullyrestoreable", "x"), "");
}

TEST(Attention, RepoProblemsInOrder) {
  // Every problem is set at once, so the expected list fixes the full order. The one-letter
  // reasons must not show up, as the phrases have fixed wording; only StaleDays is filled in, as
  // "3d".
  RepoRow all{.Stale = true,
              .StaleDays = 3,
              .Job = protocol::JobDiag{.Found = true, .Timer = "backup.timer"},
              .JobBad = true,
              .Shrunk = true,
              .DumpBad = true,
              .Missing = {"/srv"},
              .SkipWhy = "s",
              .RetentionWhy = "r",
              .OneKey = true,
              .MassWhy = "m",
              .StuckWhy = "h",
              .FillWhy = "f",
              .FrozenWhy = "z",
              .PwWhy = "p"};
  // "restore test failed" comes from the status argument, not from the row. JobBad adds no phrase
  // of its own here, since the hanging job and the stopped timer already explain it.
  EXPECT_EQ(repoProblems("corrupted", all),
            (std::vector<std::string>{
                "many backups deleted at once", "restore test failed", "required file missing",
                "backup job hanging", "backup timer stopped", "no new backup for 3d",
                "database dump incomplete", "backup much smaller than usual", "files skipped",
                "disk fills up soon", "old backups never removed", "contents not changing",
                "password file readable by all", "only one password"}));
  // With an empty row, the status alone supplies the phrase, and a good status supplies none.
  EXPECT_EQ(repoProblems("noaccess", RepoRow{}),
            std::vector<std::string>{"can't open the repository"});
  EXPECT_EQ(repoProblems("unverified", RepoRow{}), std::vector<std::string>{"not verified yet"});
  EXPECT_TRUE(repoProblems("restoreable", RepoRow{}).empty());
  // A failing job is named only when it is not hanging and its timer runs.
  EXPECT_EQ(repoProblems("restoreable", RepoRow{.JobBad = true}),
            std::vector<std::string>{"backup job failing"});
  EXPECT_EQ(repoProblems("restoreable", RepoRow{.JobBad = true, .StuckWhy = "h"}),
            std::vector<std::string>{"backup job hanging"});
}

}  // namespace
}  // namespace ambervane::view
