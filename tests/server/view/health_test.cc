// Health findings and notes of repositories and hosts.
#include "server/view/health.h"

#include <gtest/gtest.h>

#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using protocol::CacheDir;
using protocol::HostHealth;
using protocol::JobDiag;
using protocol::RepoHealth;
using protocol::Retention;
using testing::At;
using testing::Found;

// Being 64-bit keeps products such as 100 * GB from overflowing an int. It is 2^30, the same unit
// humanSize prints, so 4 * GB reads 4.0 GB.
constexpr int64_t GB = int64_t{1} << 30;

// A stored column is taken whole or not at all: empty text, JSON null, broken JSON, the wrong
// outer type or one field of the wrong type gives nullopt, not a half-filled record.
TEST(Health, ParseColumns) {
  const std::optional<RepoHealth> h =
      parseRepoHealth(R"({"keys":1,"password_file":"/etc/pw","password_file_mode":"0644"})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Keys, 1);
  EXPECT_EQ(h->PasswordFileMode, "0644");
  for (std::string_view bad : {"", "null", "[", "[]", R"({"keys":"one"})"}) {
    EXPECT_FALSE(parseRepoHealth(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"", "null", "{", R"({"restic_version":5})"}) {
    EXPECT_FALSE(parseHostHealth(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseHostHealth(R"({"restic_version":"0.14.0"})")->ResticVersion, "0.14.0");
}

// The result is a pair: the paths marked false, in list order, and a sentence built from them. The
// snapshot is named only when RequiredSnap is set. With nothing missing, or no health record, the
// result is empty.
TEST(Health, MissingRequired) {
  const RepoHealth h{.Required = {{"/etc/passwd", true}, {"/srv/db", false}, {"/home", false}},
                     .RequiredSnap = "4f2a9c1e"};
  const auto [missing, text] = missingRequired(h);
  EXPECT_EQ(missing, (std::vector<std::string>{"/srv/db", "/home"}));
  EXPECT_EQ(text, "not in the newest backup: /srv/db, /home (snapshot 4f2a9c1e)");
  EXPECT_EQ(missingRequired(RepoHealth{.Required = {{"/srv/db", false}}}).second,
            "not in the newest backup: /srv/db");
  EXPECT_TRUE(missingRequired(RepoHealth{.Required = {{"/etc", true}}}).first.empty());
  EXPECT_TRUE(missingRequired(std::nullopt).second.empty());
}

// Wording depends on the count and the names known: one file is "it is not in it", several are
// "they are". Only the first name is shown, with an ellipsis when there are more. Incomplete
// without a count says "some files". A running job or one that was not found gives no finding,
// even with a count of 2.
TEST(Health, SkippedFiles) {
  struct Case {
    std::string name;
    std::optional<JobDiag> job;
    // nullopt stands for no finding.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"one file", JobDiag{.Found = true, .Skipped = 1, .SkippedFiles = {"/srv/a"}},
       "the last backup could not read 1 file — it is not in it (/srv/a)"},
      {"five files, two listed",
       JobDiag{.Found = true, .Skipped = 5, .SkippedFiles = {"/srv/a", "/srv/b"}},
       "the last backup could not read 5 files — they are not in it (/srv/a, …)"},
      {"count without names", JobDiag{.Found = true, .Skipped = 3},
       "the last backup could not read 3 files — they are not in it"},
      {"incomplete only", JobDiag{.Found = true, .Incomplete = true},
       "the last backup could not read some files — they are not in it"},
      {"clean", JobDiag{.Found = true}, std::nullopt},
      {"running now", JobDiag{.Found = true, .Running = true, .Skipped = 2}, std::nullopt},
      {"job not found", JobDiag{.Skipped = 2}, std::nullopt},
      {"no diagnosis", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Found(skippedProblem(c.job)), c.want);
  }
}

TEST(Health, Retention) {
  // Days given to At() may be zero or negative and then lie further back: from day -334 to day 31
  // is 365 days, the number the first expected text names.
  const common::Time now = At(31, 12);
  // No removal has been seen here, so the span is counted from WatchingSince. A forget value of
  // "no" swaps the closing question for the statement that the script never runs restic forget.
  const auto watching = [](common::Time since, std::string forget = "") {
    return RepoHealth{.Retention = Retention{.WatchingSince = since, .ForgetInJob = forget}};
  };
  // Watching began 331 days before now, yet the expected text says 30 days: a known removal is the
  // start of the span, not the start of watching.
  const auto removedAt = [](common::Time when) {
    return RepoHealth{.Retention = Retention{.WatchingSince = At(-300), .LastRemoved = when}};
  };
  struct Case {
    std::string name;
    RepoHealth health;
    int64_t snapshots;
    std::optional<std::string> want;
  };
  // Two limits must both be met, and both are inclusive: 30 days and 30 snapshots. A year with 29
  // snapshots gives no finding, and neither does a removal one second less than 30 days ago.
  const Case cases[] = {
      {"a year, 30 snapshots", watching(At(-334, 12)), 30,
       "no old backup was removed in 365 days (30 snapshots) — the repository only grows; is "
       "restic forget --prune scheduled?"},
      {"a year, 29 snapshots", watching(At(-334, 12)), 29, std::nullopt},
      {"the script never forgets", watching(At(-334, 12), "no"), 40,
       "no old backup was removed in 365 days (40 snapshots) — the repository only grows; the "
       "backup script never runs restic forget"},
      {"last removal exactly 30 days ago", removedAt(At(1, 12)), 30,
       "no old backup was removed in 30 days (30 snapshots) — the repository only grows; is "
       "restic forget --prune scheduled?"},
      {"last removal one second short of 30 days", removedAt(At(1, 12, 0, 1)), 30, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Found(retentionProblem(c.health, c.snapshots, now)), c.want);
  }
  // Without retention data there is no span to judge, so even 100 snapshots give no finding.
  EXPECT_FALSE(retentionProblem(RepoHealth{}, 100, now).first);
  EXPECT_FALSE(retentionProblem(std::nullopt, 100, now).first);
}

// A share alone cannot explain these cases: 1.5 GB free of 10 GB is 15 % and is reported, while 5
// GB of 100 GB is 5 % and is not. So there is a limit below 5 % and also an absolute one, which
// 1.5 GB falls under and 3 GB does not.
TEST(Health, CacheDisk) {
  const auto cache = [](int64_t total, int64_t free) {
    return HostHealth{
        .Caches = {CacheDir{
            .Path = "/root/.cache/restic", .Bytes = GB, .FreeBytes = free, .TotalBytes = total}}};
  };
  EXPECT_EQ(Found(cacheDiskProblem(cache(100 * GB, 4 * GB))),
            "the disk with the restic cache /root/.cache/restic (1.0 GB) has only 4.0 GB free — "
            "backups and checks can fail when it fills; clean it with restic cache --cleanup or "
            "move it (RESTIC_CACHE_DIR)");
  EXPECT_FALSE(cacheDiskProblem(cache(10 * GB, 3 * GB)).first);
  EXPECT_TRUE(cacheDiskProblem(cache(10 * GB, 3 * GB / 2)).first);
  EXPECT_FALSE(cacheDiskProblem(cache(100 * GB, 5 * GB)).first);  // exactly 5 %
  EXPECT_FALSE(cacheDiskProblem(cache(0, 1)).first);              // disk size unknown
  EXPECT_FALSE(cacheDiskProblem(std::nullopt).first);
}

// One call has to fill all four findings. Day -100 to day 31 gives the 131 days in the retention
// text, and 30 snapshots just reach its limit.
TEST(Health, FillHealthSetsTheRowsFindings) {
  RepoRow row{.Job = JobDiag{.Found = true, .Skipped = 1},
              .Health = RepoHealth{.Required = {{"/srv/db", false}},
                                   .Keys = 1,
                                   .Retention = Retention{.WatchingSince = At(-100)}}};
  FillHealth(row, 30, At(31));
  EXPECT_EQ(row.Missing, std::vector<std::string>{"/srv/db"});
  EXPECT_EQ(row.MissingWhy, "not in the newest backup: /srv/db");
  EXPECT_EQ(row.SkipWhy, "the last backup could not read 1 file — it is not in it");
  EXPECT_TRUE(row.RetentionWhy.starts_with("no old backup was removed in 131 days"));
  EXPECT_TRUE(row.OneKey);

  // The same row goes through again, so FillHealth must clear findings that no longer hold, not
  // only set new ones: 29 snapshots empty RetentionWhy and a second key takes OneKey back.
  row.Health->Keys = 2;
  FillHealth(row, 29, At(31));
  EXPECT_EQ(row.RetentionWhy, "");
  EXPECT_FALSE(row.OneKey);
}

TEST(Health, RepositoryNotes) {
  RepoRow row{.Name = "main",
              .Location = "/srv/restic",
              .Job = JobDiag{.Found = true, .Skipped = 5, .SkippedFiles = {"/a", "/b"}},
              .Health = RepoHealth{.Required = {{"/srv/db", false}, {"/etc", true}},
                                   .RequiredSnap = "4f2a9c1e"},
              .OneKey = true};
  FillHealth(row, 3, At(1));
  // FillHealth writes these two fields itself, so values set by hand have to come after the call
  // or they would be lost.
  row.OneKey = true;
  row.RetentionWhy = "no old backup was removed in 40 days (31 snapshots) — grows";
  // The notes have a fixed order that the indexes below rely on: missing files, skipped files,
  // retention, single password.
  const std::vector<Note> notes = healthNotes(row);
  ASSERT_EQ(notes.size(), 4u);
  // Joining the two strings checks level and icon in one comparison.
  EXPECT_EQ(notes[0].Level + notes[0].Icon, "bad✗");
  EXPECT_EQ(notes[0].Text, "Not in the newest backup: /srv/db (snapshot 4f2a9c1e)");
  EXPECT_TRUE(notes[0].Title.starts_with(
      "What happened\nThe newest backup (snapshot 4f2a9c1e) of main does not contain:\n• "
      "/srv/db\nThese are on this host's list of files that must be in every backup (Host "
      "settings).\n\nWhy it matters\nIf you restore from this backup, these files will not come "
      "back.\n\nWhat to do\n• Check the backup job's paths"))
      << notes[0].Title;
  EXPECT_EQ(notes[1].Text, "The last backup could not read 5 files — they are not in it (/a, …)");
  // The short text names one file, while the title lists every name known and counts the rest: 5
  // skipped less 2 listed leaves "and 3 more".
  EXPECT_TRUE(notes[1].Title.starts_with(
      "What happened\nrestic finished the last backup of main but could not read some files, so "
      "they are not in it.\n• /a\n• /b\n…and 3 more\n\nWhy it matters\n"))
      << notes[1].Title;
  EXPECT_EQ(notes[2].Text, "No old backup was removed in 40 days (31 snapshots) — grows");
  EXPECT_EQ(notes[3].Text, "Only one password opens this repository");
  // The command carries the row's Location, so it can be pasted as it stands.
  EXPECT_NE(notes[3].Title.find("• Add a second password: `restic -r /srv/restic key add`."),
            std::string::npos);
}

// The green note needs a required list with every entry found. One file is named without a number,
// two or more with their count. An empty list gives no note at all, since nothing was asked for.
TEST(Health, RequiredFilesAllFoundGiveAGreenNote) {
  RepoRow row{.Name = "main", .Health = RepoHealth{.Required = {{"/etc", true}}}};
  FillHealth(row, 3, At(1));
  std::vector<Note> notes = healthNotes(row);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Level, "ok");
  EXPECT_EQ(notes[0].Text, "Required file in the newest backup");
  EXPECT_EQ(notes[0].Title,
            "What happened\nEvery file on this host's required list is in the newest backup of "
            "main:\n• /etc");
  // healthNotes reads the list itself, so the changed row needs no second FillHealth for the new
  // count.
  row.Health->Required.push_back({"/srv", true});
  EXPECT_EQ(healthNotes(row)[0].Text, "2 required files in the newest backup");
  EXPECT_TRUE(healthNotes(RepoRow{.Health = RepoHealth{}}).empty());
  EXPECT_TRUE(healthNotes(RepoRow{}).empty());
}

// Two functions differ only in the case of their first letter: hostNotes gives the notes on paths
// and cache, HostNotes gives the same two and adds the one on an old restic version.
TEST(Health, HostNotes) {
  HostHealth host{
      .Caches = {CacheDir{
          .Path = "/root/.cache/restic", .Bytes = GB, .FreeBytes = GB, .TotalBytes = 100 * GB}},
      .Uncovered = {"/srv/www"},
      .RequiredChecked = true,
      .ResticVersion = "0.14.0"};
  std::vector<Note> notes = hostNotes(host);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Text, "/srv/www not in any backup");
  EXPECT_TRUE(
      notes[0].Title.starts_with("What happened\nNo repository on this host backs up:\n• "
                                 "/srv/www\nNone of their newest backups"));
  EXPECT_EQ(notes[1].Text, "restic cache disk almost full");
  EXPECT_TRUE(notes[1].Title.starts_with(
      "What happened\nThe disk with the restic cache /root/.cache/restic (1.0 GB) has only 1.0 "
      "GB free"));

  const std::vector<Note> all = HostNotes(host);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Text, "restic 0.14.0 is old");

  // A single uncovered path is named in the text; from two on the text gives their number.
  host.Uncovered.push_back("/home");
  EXPECT_EQ(hostNotes(host)[0].Text, "2 paths not in any backup");
  host.RequiredChecked = false;
  EXPECT_EQ(hostNotes(host).size(), 1u);  // the paths were not looked up this time
  EXPECT_TRUE(hostNotes(std::nullopt).empty());
  EXPECT_TRUE(HostNotes(std::nullopt).empty());
}

// The fact is a pair of the text and a flag that says whether there is anything to show; it is
// false without caches or without a health record.
TEST(Health, CacheFactAndCloudRepo) {
  const CacheDir c{
      .Path = "/root/.cache/restic", .Bytes = GB, .FreeBytes = 40 * GB, .TotalBytes = 100 * GB};
  EXPECT_EQ(
      hostCacheFact(HostHealth{.Caches = {c}}),
      std::make_pair(std::string("1.0 GB · /root/.cache/restic · 40.0 GB free on its disk"), true));
  CacheDir unknown = c;
  // A total of 0 means the disk's size is unknown, so the free space is left out although
  // FreeBytes still holds 40 GB.
  unknown.TotalBytes = 0;
  EXPECT_EQ(hostCacheFact(HostHealth{.Caches = {unknown}}).first, "1.0 GB · /root/.cache/restic");
  EXPECT_FALSE(hostCacheFact(HostHealth{}).second);
  EXPECT_FALSE(hostCacheFact(std::nullopt).second);

  // Takes the list by value so that each string can be moved into its row.
  const auto rows = [](std::vector<std::string> locations) {
    std::vector<RepoRow> out;
    for (std::string& l : locations) out.push_back(RepoRow{.Location = std::move(l)});
    return out;
  };
  // Returns the first cloud location in row order, so b2:c is not reached. Remote is not the same
  // as cloud: sftp: and rest: pass remoteRepo but are skipped here.
  EXPECT_EQ(cloudRepo(rows({"/srv/a", "sftp:b:/x", "S3:s3.amazonaws.com/b", "b2:c"})),
            "S3:s3.amazonaws.com/b");
  EXPECT_EQ(cloudRepo(rows({"/srv/a", "rest:https://r/", "sftp:b:/x"})), "");
}

}  // namespace
}  // namespace ambervane::view
