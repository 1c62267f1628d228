// Watch findings, each with the history that triggers it and the one that just does not.
#include "server/view/watch.h"

#include <gtest/gtest.h>

#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using protocol::JobDiag;
using protocol::RepoHealth;
using protocol::SnapshotInfo;
using testing::At;
using testing::FreeHistory;
using testing::Regular;

// Seconds, as Regular takes its spacing.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// A binary gigabyte, as in the texts: 35 * GB is written as 35.0 GB.
constexpr int64_t GB = int64_t{1} << 30;

// Builds a health record in which `count` of `from` snapshots went at `when`. WatchingSince stays
// at March 1, before all the removals used here.
RepoHealth removed(int64_t count, int64_t from, common::Time when) {
  return RepoHealth{.Retention = protocol::Retention{.WatchingSince = At(1),
                                                     .LastRemoved = when,
                                                     .LastRemovedCount = count,
                                                     .RemovedFrom = from}};
}

// A removal is reported if it took at least 5 snapshots, at least 30 % of those there before, and
// lies no more than 7 days back. Each case without a finding fails one of these conditions or
// lacks the data for them.
TEST(Watch, MassDeletion) {
  const common::Time now = At(20, 12);
  const std::string five =
      "5 of 12 snapshots disappeared at once (Mar 14, 12:00) — if that wasn't a planned "
      "cleanup, someone may be deleting the backups";
  struct Case {
    std::string name;
    std::optional<RepoHealth> health;
    std::optional<std::string> want;
  };
  // 5 of 12 is about 42 %, 5 of 20 is 25 % and 6 of 20 is just 30 %, while 4 of 5 is 80 % but too
  // few. Counted back from March 20, 12:00, the 7 days end at March 13, 12:00, which still counts;
  // 11:59:59 does not.
  const Case cases[] = {
      {"5 of 12, 6 days ago", removed(5, 12, At(14, 12)), five},
      {"4 of 5: too few", removed(4, 5, At(14, 12)), std::nullopt},
      {"5 of 20: under 30 %", removed(5, 20, At(14, 12)), std::nullopt},
      {"6 of 20: exactly 30 %", removed(6, 20, At(14, 12)),
       "6 of 20 snapshots disappeared at once (Mar 14, 12:00) — if that wasn't a planned "
       "cleanup, someone may be deleting the backups"},
      {"exactly 7 days ago", removed(5, 12, At(13, 12)),
       "5 of 12 snapshots disappeared at once (Mar 13, 12:00) — if that wasn't a planned "
       "cleanup, someone may be deleting the backups"},
      {"8 days ago", removed(5, 12, At(12, 12)), std::nullopt},
      {"one second over 7 days", removed(5, 12, At(13, 11, 59, 59)), std::nullopt},
      {"nothing known before", removed(5, 0, At(14, 12)), std::nullopt},
      {"nothing removed yet", RepoHealth{.Retention = protocol::Retention{.WatchingSince = At(1)}},
       std::nullopt},
      {"no retention record", RepoHealth{}, std::nullopt},
      {"no health record", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Found also fails the case if the rule returns a text together with "not found".
    EXPECT_EQ(testing::Found(massDeletion(c.health, now)), c.want);
  }
  // The removal time is written in the server's zone, which `now` carries.
  EXPECT_EQ(massDeletion(removed(5, 12, At(14, 12)), now.In(2 * 3600)).second,
            "5 of 12 snapshots disappeared at once (Mar 14, 14:00) — if that wasn't a planned "
            "cleanup, someone may be deleting the backups");
}

// How long a job may run depends on how often backups come. The table sets the limit at 2 hours
// for hourly backups and at 12 hours when no cadence is known; for daily ones it lies above 23h59m
// and no higher than 25 hours.
TEST(Watch, StuckBackup) {
  const common::Time now = At(20, 12);
  // Eight snapshots 24 hours apart and eight 60 minutes apart give the two cadences that the texts
  // quote.
  const std::vector<SnapshotInfo> daily = Regular(At(10, 2), 8, kDay);
  const std::vector<SnapshotInfo> hourly = Regular(At(19), 8, kHour);
  // Sets the last run back from now by the wanted time, so the running time is exactly `for_` and
  // a case can sit one minute below a limit.
  const auto running = [&](std::chrono::seconds for_) {
    return JobDiag{
        .Found = true, .Unit = "backup.service", .LastRun = now.Add(-for_), .Running = true};
  };
  const std::string tail = " — it may be stuck on a hung network share or ssh connection";
  struct Case {
    std::string name;
    std::optional<JobDiag> job;
    std::vector<SnapshotInfo> snaps;
    std::optional<std::string> want;
  };
  // The last cases use the daily history and take away one condition each: the job is not running,
  // was not found, has no last run, or there is no job at all. The first two would otherwise be 48
  // hours in and well past the limit.
  const Case cases[] = {
      {"3 hours of a daily job", running(3h), daily, std::nullopt},
      {"23h59m of a daily job", running(24h - 1min), daily, std::nullopt},
      {"25 hours of a daily job", running(25h), daily,
       "the backup job backup.service has been running for 25h (backups usually come every "
       "24h)" +
           tail},
      {"11h59m without a cadence", running(12h - 1min), {}, std::nullopt},
      {"12 hours without a cadence",
       running(12h),
       {},
       "the backup job backup.service has been running for 12h" + tail},
      {"1h59m of an hourly job", running(2h - 1min), hourly, std::nullopt},
      {"2 hours of an hourly job", running(2h), hourly,
       "the backup job backup.service has been running for 2h (backups usually come every 60m)" +
           tail},
      {"not running", JobDiag{.Found = true, .Unit = "backup.service", .LastRun = now.Add(-48h)},
       daily, std::nullopt},
      {"not found", JobDiag{.LastRun = now.Add(-48h), .Running = true}, daily, std::nullopt},
      {"no last run", JobDiag{.Found = true, .Running = true}, daily, std::nullopt},
      {"no job", std::nullopt, daily, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::Found(stuckBackup(c.job, c.snaps, now)), c.want);
  }
}

// The forecast divides the free space by the daily loss and is reported up to 14 days ahead. It
// needs at least four samples, and these have to span more than two days.
TEST(Watch, DiskFilling) {
  struct Case {
    std::string name;
    std::string history;
    int64_t free;
    std::optional<std::string> want;
  };
  // With a loss of 10 GB a day, 35 GB last 3.5 days and read as about 4, 140 GB last exactly 14
  // and are still reported, 141 GB last 14.1 and are not, and 4 GB last 0.4, which reads as
  // "within a day". The case over two days has its four samples only because day 20502 appears
  // twice. Text that cannot be parsed counts as no history.
  const Case cases[] = {
      {"10 GB a day, 35 GB left",
       FreeHistory({{20500, 65 * GB}, {20501, 55 * GB}, {20502, 45 * GB}, {20503, 35 * GB}}),
       35 * GB,
       "the disk with this repository fills up in about 4 days at the current rate (35.0 GB "
       "free, about 10.0 GB less every day)"},
      {"10 GB a day, 200 GB left",
       FreeHistory({{20500, 230 * GB}, {20501, 220 * GB}, {20502, 210 * GB}, {20503, 200 * GB}}),
       200 * GB, std::nullopt},
      {"exactly 14 days left",
       FreeHistory({{20500, 170 * GB}, {20501, 160 * GB}, {20502, 150 * GB}, {20503, 140 * GB}}),
       140 * GB,
       "the disk with this repository fills up in about 14 days at the current rate (140.0 GB "
       "free, about 10.0 GB less every day)"},
      {"just over 14 days left",
       FreeHistory({{20500, 171 * GB}, {20501, 161 * GB}, {20502, 151 * GB}, {20503, 141 * GB}}),
       141 * GB, std::nullopt},
      {"full within a day",
       FreeHistory({{20500, 34 * GB}, {20501, 24 * GB}, {20502, 14 * GB}, {20503, 4 * GB}}), 4 * GB,
       "the disk with this repository fills up within a day at the current rate (4.0 GB free, "
       "about 10.0 GB less every day)"},
      {"three samples", FreeHistory({{20501, 55 * GB}, {20502, 45 * GB}, {20503, 35 * GB}}),
       35 * GB, std::nullopt},
      {"four samples over two days",
       FreeHistory({{20501, 55 * GB}, {20502, 45 * GB}, {20502, 40 * GB}, {20503, 35 * GB}}),
       35 * GB, std::nullopt},
      {"growing",
       FreeHistory({{20500, 35 * GB}, {20501, 45 * GB}, {20502, 55 * GB}, {20503, 65 * GB}}),
       65 * GB, std::nullopt},
      {"flat", FreeHistory({{20500, GB}, {20501, GB}, {20502, GB}, {20503, GB}}), GB, std::nullopt},
      {"unreadable", "[{\"d\":\"x\"}", GB, std::nullopt},
      {"empty", "", GB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::Found(diskFilling(c.history, c.free)), c.want);
  }
  // Uses the first case, so that one has to stay at the front of the table. Here the forecast is
  // read before any rounding: 35 GB at 10 GB a day is 3.5 days.
  const std::optional<DiskForecast> f = diskForecast(cases[0].history);
  // Has to be fatal, because the next lines read through the optional.
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->daysUntilFull, 3.5);
  EXPECT_DOUBLE_EQ(f->lossPerDay, 10.0 * GB);
}

// Looks at the run of equal snapshots that ends with the newest one. It is reported from five
// snapshots and three days on, and no more than ten are looked at.
TEST(Watch, FrozenSource) {
  const int64_t MB = 1 << 20;
  // By default each snapshot holds 100 files and 1 MB, the content quoted in the texts.
  const auto daily = [](int count, int64_t files = 100, int64_t bytes = 1 << 20) {
    return Regular(At(1), count, kDay, files, bytes);
  };
  std::vector<SnapshotInfo> newestUnmeasured = daily(10);
  // The nine snapshots before it are still equal and measured, so this shows that an unmeasured
  // newest one is enough to stay silent.
  newestUnmeasured.back().Measured = false;
  // All ten are equal here too, but with no files and no bytes in them.
  std::vector<SnapshotInfo> newestEmpty = daily(10, 0, 0);
  std::vector<SnapshotInfo> changedBefore = daily(10);
  // The first four get 90 to 93 files, which leaves the six from March 5 to March 10 equal: a run
  // of 5 days.
  for (int i = 0; i < 4; ++i) changedBefore[i].Files = 90 + i;
  std::vector<SnapshotInfo> fourSame = daily(10);
  // The first six differ in size, from MB to MB + 5. The very first has the same size as the last
  // four, but those between them break the run, so it stays at four.
  for (int i = 0; i < 6; ++i) fourSame[i].ContentBytes = MB + i;
  std::vector<SnapshotInfo> otherPaths = daily(6);
  // These two come last in the list but are earlier in time than the newest /data snapshot. Taken
  // by position, the unmeasured /etc one would be the newest and hide the finding; the six /data
  // snapshots must be judged on their own.
  otherPaths.push_back(testing::Snap(At(2, 12), 5, 5, true, {"/etc"}));
  otherPaths.push_back(testing::Snap(At(3, 12), 0, 0, false, {"/etc"}));

  struct Case {
    std::string name;
    std::vector<SnapshotInfo> snaps;
    std::optional<std::string> want;
  };
  // The span runs from the first to the last snapshot of the run, so ten daily ones make 9 days,
  // and fourteen make the same because only ten count. Five snapshots have four gaps: 4 * 17 hours
  // is 68 and too short, 4 * 18 is 72 and just reaches three days.
  const Case cases[] = {
      {"ten identical daily backups", daily(10),
       "the last 10 backups hold exactly the same 100 files (1.0 MB) for 9d — is the source "
       "still being written?"},
      {"only the newest ten are looked at", daily(14),
       "the last 10 backups hold exactly the same 100 files (1.0 MB) for 9d — is the source "
       "still being written?"},
      {"six identical after changing ones", changedBefore,
       "the last 6 backups hold exactly the same 100 files (1.0 MB) for 5d — is the source "
       "still being written?"},
      {"five over four days", daily(5),
       "the last 5 backups hold exactly the same 100 files (1.0 MB) for 4d — is the source "
       "still being written?"},
      {"five within three days", Regular(At(1), 5, 17 * kHour), std::nullopt},
      {"five over exactly three days", Regular(At(1), 5, 18 * kHour),
       "the last 5 backups hold exactly the same 100 files (1.0 MB) for 3d — is the source "
       "still being written?"},
      {"four identical", fourSame, std::nullopt},
      {"newest not measured", newestUnmeasured, std::nullopt},
      {"newest empty", newestEmpty, std::nullopt},
      {"other paths are passed over", otherPaths,
       "the last 6 backups hold exactly the same 100 files (1.0 MB) for 5d — is the source "
       "still being written?"},
      {"no snapshots", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::Found(frozenSource(c.snaps)), c.want);
  }
}

TEST(Watch, PlainHTTP) {
  for (std::string_view yes :
       {"rest:http://backup:8000/", "REST:HTTP://backup/", "s3:http://minio/b"})
    EXPECT_TRUE(plainHTTP(yes)) << yes;
  for (std::string_view no : {"rest:https://backup/", "sftp:backup:/srv",
                              "s3:https://s3.amazonaws.com/b", "/srv/repo", ""})
    EXPECT_FALSE(plainHTTP(no)) << no;
}

// Parts are compared as numbers, not as text: 0.9 is less than 0.16 although "9" sorts after "1".
// A leading v is passed over, a missing part counts as 0, so 0.16 equals 0.16.0, and text without
// numbers ranks below 0.0.1.
TEST(Watch, VersionLess) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const Case cases[] = {
      {"0.15.2", "0.16.0", true},   {"0.16.0", "0.16.0", false}, {"0.9", "0.16.0", true},
      {"v0.17.1", "0.16.0", false}, {"0.16", "0.16.0", false},   {"0.16.0-dev", "0.16.1", true},
      {"x.y", "0.0.1", true},       {"1.0.0", "0.99.99", false},
  };
  for (const Case& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// The note starts below 0.16.0, so 0.14.0 gets one and 0.16.0 itself does not.
TEST(Watch, OldRestic) {
  const auto [found, note] = oldResticNote(protocol::HostHealth{.ResticVersion = "0.14.0"});
  // Fatal, because the note's fields mean nothing without a finding.
  ASSERT_TRUE(found);
  const Note* old = &note;
  EXPECT_EQ(old->Level, "warn");
  EXPECT_EQ(old->Icon, "!");
  EXPECT_EQ(old->Text, "restic 0.14.0 is old");
  EXPECT_TRUE(old->Title.starts_with(
      "What happened\nThis host runs restic 0.14.0; versions before 0.16.0 are several years "
      "behind.\n\nWhy it matters\nNewer restic compresses backups"))
      << old->Title;
  EXPECT_TRUE(old->Title.ends_with(
      "\n• A repository created by an old version keeps working; `restic migrate "
      "upgrade_repo_v2` turns on compression."))
      << old->Title;

  EXPECT_FALSE(oldResticNote(protocol::HostHealth{.ResticVersion = "0.16.0"}).first);
  // A record without a version gives no note: an unknown version must not pass for an old one,
  // although versionLess ranks text without numbers lowest.
  EXPECT_FALSE(oldResticNote(protocol::HostHealth{}).first);
  EXPECT_FALSE(oldResticNote(std::nullopt).first);
}

}  // namespace
}  // namespace ambervane::view
