// The host roll-up and the overview model from stored-row fixtures: status, reason and short
// line per host, worst-first order, fleet counts and tips; the detail, first-check and summary
// views.
#include "server/view/host_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/view/host_detail.h"
#include "server/view/repo_rows.h"
#include "server/view/view_fixture.h"

namespace ambervane::view {
namespace {

using namespace testing;

// The text of a passed restore test. The roll-up does not repeat it, since a proven host has a
// fixed reason; HostSummary hands it on as the repository's detail.
const std::string kRestoreOk = "restored /etc/hostname, hash matches";

// Makes a row by hand, without stored records or repoRows. The check's status and detail equal the
// row's own, as when no other finding has changed them. Flags such as Stale, JobBad or MassWhy
// stay at their defaults for the tests to set.
RepoRow Row(const std::string& name, const std::string& status, const std::string& detail = "") {
  RepoRow r;
  r.Name = name;
  r.Status = status;
  r.Detail = detail;
  r.checkStatus = status;
  r.checkDetail = detail;
  return r;
}

// The highest severity gives the status, and on a tie the first row does. Its name is put before
// the reason only when there are several rows. Other rows with a warning or failure are named at
// the end; proven and not yet proven ones are not. A row without a detail gives its status word as
// the reason.
TEST(HostRollup, WorstRowDecidesAndTheOthersAreNamed) {
  const struct {
    std::string name;
    std::vector<RepoRow> rows;
    std::string status, reason;
  } cases[] = {
      {"no repositories", {}, "warn", "reporting, but no repositories yet"},
      {"one proven repository",
       {Row("data", "proven", kRestoreOk)},
       "proven",
       "backed up, restore test passed, no check found a problem"},
      {"one not proven yet: its own word, not named beside a worse one",
       {Row("alpha", "unproven", "not proven yet — restore tests are off for this host"),
        Row("beta", "proven", kRestoreOk)},
       "unproven",
       "alpha: not proven yet — restore tests are off for this host"},
      {"a warning outranks one not proven yet, which is no attention case",
       {Row("alpha", "unproven", "not proven yet"), Row("beta", "warn", "lock held")},
       "warn",
       "beta: lock held"},
      {"one failing repository", {Row("data", "fail", "hash mismatch")}, "fail", "hash mismatch"},
      {"a detail-less warning names its status", {Row("data", "warn")}, "warn", "warn"},
      {"two equally bad: the first by name gives the reason",
       {Row("alpha", "warn", "lock held"), Row("beta", "warn", "no new backup for 3d"),
        Row("gamma", "proven", kRestoreOk)},
       "warn",
       "alpha: lock held · also needs attention: beta"},
      {"the worse one wins whatever its place",
       {Row("alpha", "warn", "lock held"), Row("beta", "fail", "hash mismatch")},
       "fail",
       "beta: hash mismatch · also needs attention: alpha"},
  };
  for (const auto& c : cases) {
    Rollup r = hostRollup(c.rows);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
  }
}

// One line has to stand for the whole host, so the kind of problem decides, not the row order or
// the status: a warning about mass deletion comes before a corrupted archive. The row is named
// only when there are several, and "+N more" counts the other rows that are not fine: with a and b
// unproven and c proven it is +1.
TEST(HostShort, FirstProblemByPriorityWithTheRowNamed) {
  // Takes the row by value and returns the changed copy, so a row with flags can be written inside
  // the table.
  auto with = [](RepoRow r, const std::function<void(RepoRow&)>& f) {
    f(r);
    return r;
  };
  auto stale = [](int64_t days) {
    // The returned function runs after stale() has ended, so it has to hold days by value.
    return [days](RepoRow& r) {
      r.Stale = true;
      r.StaleDays = days;
    };
  };
  // Read together, the cases fix the order in which problems are tried, for example locked before
  // can't open, a missing file before a bad dump, and a hanging job before a failing one. Two
  // combine several rows: two corrupted archives become a count without names, and staleness
  // joined by a failing job gives one line that names the stalest row, b with 5 days, although the
  // failing job is c's.
  const struct {
    std::string name;
    std::vector<RepoRow> rows;
    std::string want;
  } cases[] = {
      {"none", {}, "no repositories yet"},
      {"all good, no cadence", {Row("data", "proven")}, "All good"},
      // Before: "All good" for each of these.
      {"not proven yet",
       {Row("a", "unproven"), Row("b", "unproven"), Row("c", "proven")},
       "a: not proven yet · +1 more"},
      {"an older snapshot failed its restore test",
       {with(Row("data", "warn", "snapshot 3f2a failed its restore test"),
             [](RepoRow& r) {
               // The failure is recorded on one snapshot in the list while the row itself is only
               // a warning. That is why the line speaks of an older backup and does not call the
               // archive corrupted.
               r.snapshots = store::SnapshotList::List{{.ID = "3f2a", .Status = "fail"}};
             })},
       "an older backup failed its restore test"},
      {"the live file differs",
       {with(Row("data", "warn", "the live file differs"),
             [](RepoRow& r) { r.cause = std::string(kCauseLive); })},
       "live file differs from its backup"},
      {"a warning of no kind of its own: its finding, shortened",
       {Row("data", "warn", "not verified this cycle — the sample file was no longer there")},
       "not verified this cycle"},
      {"one corrupted archive, alone",
       {Row("data", "fail", "hash mismatch")},
       "archive corrupted — restore may fail"},
      {"one corrupted among two, another flagged",
       {Row("a", "fail", "hash mismatch"), with(Row("b", "warn"), stale(3))},
       "a: archive corrupted — restore may fail · +1 more"},
      {"two corrupted", {Row("a", "fail", "x"), Row("b", "fail", "y")}, "2 archives corrupted"},
      {"mass deletion first",
       {Row("a", "fail", "x"), with(Row("b", "warn"), [](RepoRow& r) { r.MassWhy = "8 of 12"; })},
       "b: many backups deleted at once · +1 more"},
      {"locked before can't open",
       {Row("a", "fail", "permission denied"), Row("b", "warn", "repository is locked")},
       "b: repository locked — backup may be stuck · +1 more"},
      {"can't open", {Row("a", "fail", "Permission denied")}, "can't open repository"},
      {"stale with a failing job: the stalest is named",
       {with(Row("a", "warn"), stale(2)), with(Row("b", "warn"), stale(5)),
        with(Row("c", "warn"), [](RepoRow& r) { r.JobBad = true; })},
       "b: no new backup for 5d — backup job failing · +2 more"},
      {"stale only", {with(Row("a", "warn"), stale(3))}, "no new backup for 3d"},
      {"stale 0 days counts as no stale line",
       {with(Row("a", "warn"), stale(0)),
        with(Row("b", "warn"), [](RepoRow& r) { r.JobBad = true; })},
       "b: backup job failing · +1 more"},
      {"dump before missing? no: missing first",
       {with(Row("a", "warn"), [](RepoRow& r) { r.DumpBad = true; }),
        with(Row("b", "warn"), [](RepoRow& r) { r.Missing = {"/etc/x"}; })},
       "b: a required file is missing from the backup · +1 more"},
      {"fill, shrunk, skip, retention in that order",
       {with(Row("a", "warn"), [](RepoRow& r) { r.RetentionWhy = "x"; }),
        with(Row("b", "warn"), [](RepoRow& r) { r.SkipWhy = "x"; }),
        with(Row("c", "warn"), [](RepoRow& r) { r.Shrunk = true; }),
        with(Row("d", "warn"), [](RepoRow& r) { r.FillWhy = "x"; })},
       "d: backup disk fills up soon · +3 more"},
      {"hanging before failing",
       {with(Row("a", "warn"), [](RepoRow& r) { r.JobBad = true; }),
        with(Row("b", "warn"), [](RepoRow& r) { r.StuckWhy = "x"; })},
       "b: backup job hanging · +1 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostShort(c.rows), c.want) << c.name;
}

// Goes through stored records and repoRows, unlike the hand-made rows above, because the cadence
// is worked out from the times of the snapshots: five daily ones give 24h.
TEST(HostShort, AllGoodNamesTheCadence) {
  HostRows h = Host("db-01");
  const RepoRecord& r = AddRepo(h, "data");
  h.Repos.back().SnapshotsJSON = DailySnapshots(5, 2);
  AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk, "snap0");
  std::vector<RepoRow> rows = repoRows(h, Now());
  EXPECT_EQ(hostShort(rows), "All good — backups every 24h");
}

// The third argument changes its role with the status: for fail it is the explanation itself, for
// idle it is the length of the silence, and an empty one reads "for a while".
TEST(VerdictCopy, EveryStatusAndTheUnknown) {
  EXPECT_EQ(verdictCopy("fail", "db-01", "hash mismatch").Explanation, "hash mismatch");
  EXPECT_EQ(verdictCopy("idle", "db-01", "").Explanation,
            "The agent on db-01 hasn't sent any info for a while. We can't tell whether the "
            "archives on this host can be restored, because the agent isn't reporting — the host "
            "may be offline.");
  EXPECT_EQ(verdictCopy("idle", "db-01", "3h").WhatToDo.front(),
            "Check the agent is running on db-01 — it may have stopped.");
  EXPECT_EQ(verdictCopy("warn", "db-01", "x").Verdict, "Needs attention");
  EXPECT_EQ(verdictCopy("paused", "db-01", "").Verdict, "Monitoring paused");
  EXPECT_EQ(verdictCopy("proven", "db-01", "").Verdict, "All OK");
  // A status without a text of its own passes through: its word becomes the verdict, the reason
  // becomes the explanation, and there is nothing to advise.
  VerdictCopy other = verdictCopy("checking", "db-01", "found 2 repositories");
  EXPECT_EQ(other.Verdict, "checking");
  EXPECT_EQ(other.Explanation, "found 2 repositories");
  EXPECT_TRUE(other.WhatToDo.empty());
}

// Decides between silent, paused and reporting before the repositories are looked at. A silent
// host is idle and shows no repositories, because old results would pass for current ones. A
// paused host is silent by choice, so it keeps its repositories and its last known state.
TEST(HostView, SilentPausedAndEmptyHosts) {
  const struct {
    std::string name;
    double last_seen_hours_ago;  // < 0: never reported
    int64_t poll_sec;
    bool with_repo;
    std::string status, reason, short_line, verdict;
    size_t repos;
  } cases[] = {
      {"reporting, no repositories", 0.1, 900, false, "warn", "reporting, but no repositories yet",
       "no repositories yet", "Needs attention", 0},
      {"silent with polling on", 3, 900, true, "idle", "no info from host agent 3h", "",
       "No signal from agent", 0},
      {"never reported", -1, 900, true, "idle", "no info from host agent 30d", "",
       "No signal from agent", 0},
      {"silent but paused keeps its last state", 3, 0, true, "paused",
       "monitoring paused · last known state: All good", "", "Monitoring paused", 1},
      {"just within the interval and a half", 0.37, 900, true, "proven",
       "backed up, restore test passed, no check found a problem", "All good", "All OK", 1},
  };
  // Silence starts after one and a half polling intervals: 900 s gives 1350 s, and 0.37 hours are
  // 1332 s, so the last case still counts as reporting. A host that never reported gets a length
  // of silence too, 30d with this fixture.
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    // An interval of 0 means polling is off, and that is checked before the silence: three hours
    // without a report give idle at 900 and paused at 0.
    h.Host.Settings.PollSec = c.poll_sec;
    if (c.last_seen_hours_ago < 0) {
      h.Host.LastSeen.reset();
    } else {
      h.Host.LastSeen = HoursAgo(c.last_seen_hours_ago);
    }
    if (c.with_repo) {
      const RepoRecord& r = AddRepo(h, "data");
      AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk);
    }
    HostView v = hostView(h, Now());
    EXPECT_EQ(v.Status, c.status) << c.name;
    EXPECT_EQ(v.Reason, c.reason) << c.name;
    EXPECT_EQ(v.Short, c.short_line) << c.name;
    EXPECT_EQ(v.Verdict, c.verdict) << c.name;
    EXPECT_EQ(v.Repos.size(), c.repos) << c.name;
    // The risk is tied to the repositories shown, so an idle host raises none even though a
    // repository is stored for it.
    EXPECT_EQ(v.RiskNoOffsite, c.repos > 0) << c.name;
  }
}

// Sizes are added up over the repositories: 1 GB and 0.5 GB give 1.5 GB. One remote repository is
// enough to clear the offsite risk for the whole host, though the other is local.
TEST(HostView, FactsSizesAndHostInfo) {
  HostRows h = Host("db-01");
  h.Host.LastTLS = false;
  RepoRecord& a = AddRepo(h, "a");
  a.SizeBytes = 1 << 30;
  // The LL is needed here: 5 shifted by 30 does not fit a 32-bit int, while 1 shifted by 30 above
  // does.
  a.FreeBytes = 5LL << 30;
  RepoRecord& b = AddRepo(h, "b");
  b.SizeBytes = 1 << 29;
  b.Path = "sftp:backup@nas:/srv/b";
  HostView v = hostView(h, Now());
  // The age is 60 s and not 1m because humanAge changes to minutes only at 90 s.
  EXPECT_EQ(v.Facts, (std::vector<Fact>{{"Agent version", "106"}, {"Last report", "60s ago"}}));
  EXPECT_EQ(v.SizeHuman, "1.5 GB");
  EXPECT_EQ(v.FreeHuman, "5.0 GB");
  EXPECT_FALSE(v.RiskNoOffsite);
  EXPECT_EQ(v.HostInfo, "last report 60s ago · plain HTTP");
  EXPECT_EQ(v.Archives.size(), 2u);
}

// The repository itself is proven, so the warning can come only from the host's note, whose text
// then serves as both the reason and the short line. required_checked has to be true, or the
// uncovered paths would be ignored and the host would stay proven.
TEST(HostView, AHostNoteTurnsAProvenHostToWarn) {
  HostRows h = Host("db-01");
  h.Host.HealthJSON =
      R"({"uncovered":["/srv/www","/etc/nginx"],"required_checked":true})";
  const RepoRecord& r = AddRepo(h, "data");
  AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk);
  HostView v = hostView(h, Now());
  // front() on an empty list is undefined, so the test must stop here if there is no note.
  ASSERT_FALSE(v.HostNotes.empty());
  EXPECT_EQ(v.Status, "warn");
  EXPECT_EQ(v.Reason, v.HostNotes.front().Text);
  EXPECT_EQ(v.Reason, "2 paths not in any backup");
  EXPECT_EQ(v.Short, "2 paths not in any backup");
  EXPECT_EQ(v.Verdict, "Needs attention");
}

// A view with just a name and a status, which is enough for sorting and counting.
HostView Named(const std::string& name, const std::string& status) {
  HostView v;
  v.Name = name;
  v.Status = status;
  return v;
}

// Joins name and status so that one comparison covers the order and shows it readably when it
// fails.
std::vector<std::string> Names(const std::vector<HostView>& hosts) {
  std::vector<std::string> out;
  for (const HostView& h : hosts) out.push_back(h.Name + ":" + h.Status);
  return out;
}

// The order is idle, fail, warn, unproven, proven, then paused and checking, and by name within a
// rank: app before db. The counts add up to 8 for 9 hosts, since a host in its first check is not
// counted. The summary calls a silent host critical and lists it apart from the failed ones.
TEST(BuildDashboard, WorstFirstThenByNameWithCountsAndTips) {
  std::vector<HostView> hosts = {
      Named("web", "proven"), Named("db", "fail"),      Named("b-new", "checking"),
      Named("mail", "warn"),  Named("a-off", "paused"), Named("zz", "idle"),
      Named("app", "fail"),   Named("cache", "proven"), Named("logs", "unproven")};
  // The indexes belong to the unsorted list: 0 is web and 3 is mail. The tip has to name them the
  // other way round, because mail is a warning and sorts before web.
  hosts[0].RiskNoOffsite = true;
  hosts[3].RiskNoOffsite = true;
  Dashboard d = BuildDashboard(hosts);
  EXPECT_EQ(Names(d.Hosts), (std::vector<std::string>{"zz:idle", "app:fail", "db:fail", "mail:warn",
                                                      "logs:unproven", "cache:proven", "web:proven",
                                                      "a-off:paused", "b-new:checking"}));
  EXPECT_EQ(d.Counts,
            (Counts{.Proven = 2, .Warn = 1, .Fail = 2, .Silent = 1, .Unproven = 1, .Paused = 1}));
  EXPECT_EQ(d.Verdict, "NOT OK");
  EXPECT_EQ(d.Summary,
            "1 host critical · 2 failed · 1 need attention · 1 not proven yet · 2 healthy · 1 "
            "paused");
  ASSERT_EQ(d.Tips.size(), 3u);
  EXPECT_EQ(d.Tips[0].Affected, (std::vector<std::string>{"mail", "web"}));  // sorted order
  EXPECT_TRUE(d.Tips[0].Detected);
  EXPECT_FALSE(d.Tips[1].Detected);
}

// The tips are there even without hosts, just with nobody affected.
TEST(BuildDashboard, NoHosts) {
  Dashboard d = BuildDashboard({});
  EXPECT_TRUE(d.Hosts.empty());
  // Nothing was measured: no claim that all is OK.
  EXPECT_EQ(d.Verdict, "NOT PROVEN YET");
  EXPECT_EQ(d.Summary, "no hosts reporting yet");
  ASSERT_EQ(d.Tips.size(), 3u);
  EXPECT_TRUE(d.Tips[0].Affected.empty());
  // The number decides the form: "2 hosts critical" here, "1 host critical" in the test above.
  EXPECT_EQ(summarize(Counts{.Silent = 2}), "2 hosts critical");
  // Before: "ALL OK" beside a paused host.
  EXPECT_EQ(BuildDashboard({Named("a", "proven"), Named("b", "paused")}).Verdict, "NOT PROVEN YET");
  // All OK needs every host proven; a single paused one, as in the check above, is enough to
  // withhold it.
  EXPECT_EQ(BuildDashboard({Named("a", "proven")}).Verdict, "ALL OK");
}

// Changes a finished view in place, so it has to run after hostView. It acts only on a host that
// reports and has no repositories yet; the number found is passed in, since no row exists to
// count.
TEST(FirstCheck, OnlyAReportingHostWithoutRepositories) {
  HostRows h = Host("db-01");
  HostView v = hostView(h, Now());
  FirstCheck(v, 3);
  EXPECT_EQ(v.Status, "checking");
  EXPECT_EQ(v.Short, "found 3 repositories — first check running");
  // The two must agree, as the list shows one and the host's own page the other would otherwise
  // tell different stories.
  EXPECT_EQ(v.Reason, v.Short);
  EXPECT_EQ(v.Reading, "Reading 3 repositories — first check running…");
  EXPECT_EQ(v.Verdict, "First check running");

  HostView one = hostView(h, Now());
  FirstCheck(one, 1);
  EXPECT_EQ(one.Short, "found 1 repository — first check running");
  EXPECT_EQ(one.Explanation,
            "The agent on db-01 found 1 repository and is reading it now. Results show here when "
            "the first check finishes.");

  // Now a repository is stored, so there are real results that the first-check text must not
  // cover. Comparing with a copy checks every field, not just the status.
  AddRepo(h, "data");
  HostView with_repo = hostView(h, Now());
  HostView before = with_repo;
  FirstCheck(with_repo, 2);
  EXPECT_EQ(with_repo, before);

  // This host has no repositories either, but being paused comes first: no check is going to run,
  // so the view may not promise one.
  HostRows paused = Host("db-02");
  paused.Host.Settings.PollSec = 0;
  HostView p = hostView(paused, Now());
  FirstCheck(p, 2);
  EXPECT_EQ(p.Status, "paused");
}

// One fixture is changed step by step, from reporting to paused to silent. The details have to
// follow the rules of hostView: paused keeps the repositories, idle drops them. An unknown host
// comes in as nullopt and is marked by Found, not by an error.
TEST(HostDetail, UnknownPausedAndReporting) {
  EXPECT_FALSE(hostDetail(std::nullopt, Now()).Found);

  HostRows h = Host("db-01");
  const RepoRecord& r = AddRepo(h, "data");
  AddCheck(h, r, 1, "restore_test", "fail", "hash mismatch");
  HostDetail d = hostDetail(h, Now());
  EXPECT_TRUE(d.Found);
  EXPECT_EQ(d.Status, "fail");
  EXPECT_EQ(d.Verdict, "Backup is bad");
  EXPECT_EQ(d.Explanation, "hash mismatch");
  // The facts are a map here and a list in hostView, so here they have no order of their own.
  EXPECT_EQ(d.Facts, (std::map<std::string, std::string>{{"Agent version", "106"},
                                                         {"Last report", "60s ago"}}));
  ASSERT_EQ(d.Repos.size(), 1u);

  h.Host.Settings.PollSec = 0;
  HostDetail paused = hostDetail(h, Now());
  EXPECT_EQ(paused.Status, "paused");
  EXPECT_EQ(paused.Verdict, "Monitoring paused");
  EXPECT_NE(paused.Explanation.find("db-01"), std::string::npos);
  EXPECT_EQ(paused.Repos.size(), 1u);

  // Polling must be switched on again first, because pausing wins over silence and the host would
  // stay paused.
  h.Host.Settings.PollSec = 900;
  h.Host.LastSeen = HoursAgo(5);
  HostDetail idle = hostDetail(h, Now());
  EXPECT_EQ(idle.Status, "idle");
  EXPECT_TRUE(idle.Repos.empty());
  // The length of the silence reaches the explanation, in place of the "for a while" used when it
  // is not known.
  EXPECT_NE(idle.Explanation.find("for 5h."), std::string::npos);
}

// Repository a gets two lock checks, an old warning and a newer ok, and the newer one must be
// reported whatever order they were added in. Repository b has no lock check, which gives an empty
// text and not an invented result.
TEST(HostSummary, OneEntryPerRepositoryWithItsNewestLock) {
  HostRows h = Host("db-01");
  RepoRecord& a = AddRepo(h, "a");
  a.SnapshotsJSON = DailySnapshots(4, 2);
  // The 72 makes this repository's newest backup old enough to be stale. It has no snapshot list,
  // so its count is 0.
  const RepoRecord& b = AddRepo(h, "b", 72);
  AddCheck(h, h.Repos[0], 5, "lock", "warn", "old lock");
  AddCheck(h, h.Repos[0], 1, "lock", "ok", "no repository lock");
  AddCheck(h, h.Repos[0], 1, "restore_test", "ok", kRestoreOk);
  AddCheck(h, b, 1, "restore_test", "ok", kRestoreOk);
  std::vector<RepoSummary> s = HostSummary(h, Now());
  ASSERT_EQ(s.size(), 2u);
  // The whole entry is compared, so a field that is added to RepoSummary and filled in will show
  // up here.
  EXPECT_EQ(s[0], (RepoSummary{.Name = "a",
                               .Status = "proven",
                               .Detail = kRestoreOk,
                               .Stale = false,
                               .Lock = "no repository lock",
                               .LastBackup = "2026-03-10",
                               .Size = "10.0 MB",
                               .Snapshots = 4}));
  EXPECT_EQ(s[1].Lock, "");
  EXPECT_TRUE(s[1].Stale);
  EXPECT_EQ(s[1].Snapshots, 0);
}

}  // namespace
}  // namespace ambervane::view

namespace ambervane::view {
namespace {

// The first argument holds the entries, the second the number of repositories, the third whether
// the host has notes of its own. Without entries the text speaks of the host. A host's single
// repository is "the repository" without numbers; otherwise the entries are counted against all.
// Notes do not change the text once there are entries.
TEST(AttentionHead, ByEntriesArchivesAndHostNotes) {
  const std::vector<Attention> one = {{"data", {"restore test failed"}}};
  const std::vector<Attention> two = {{"a", {"x"}}, {"b", {"y"}}};
  EXPECT_EQ(AttentionHead({}, 2, true), "this host needs a look");
  EXPECT_EQ(AttentionHead(one, 1, false), "the repository needs a look");
  EXPECT_EQ(AttentionHead(one, 3, false), "1 of 3 repositories need a look");
  EXPECT_EQ(AttentionHead(two, 3, true), "2 of 3 repositories need a look");
}

// Reached through hostView on stored checks: a and c pass and b fails, so the list holds one entry
// although three repositories exist.
TEST(FinishAttention, ListsTheArchivesWithProblemsInTheirOrder) {
  HostRows h = testing::Host("db-01");
  const RepoRecord& a = testing::AddRepo(h, "a");
  const RepoRecord& b = testing::AddRepo(h, "b");
  const RepoRecord& c = testing::AddRepo(h, "c");
  testing::AddCheck(h, a, 1, "restore_test", "ok", "fine");
  testing::AddCheck(h, b, 1, "restore_test", "fail", "hash mismatch");
  testing::AddCheck(h, c, 1, "restore_test", "ok", "fine");
  HostView v = hostView(h, testing::Now());
  ASSERT_FALSE(v.Attention.empty());
  EXPECT_EQ(v.Attention.front().Repo, "b");  // the corrupted archive sorts first
  // The problem is given as a short label; the check's own words, "hash mismatch", are not
  // repeated here.
  EXPECT_EQ(v.Attention.front().Problems.front(), "restore test failed");
  // Only b needs a look: the number a reader counts, not the list's own size.
  EXPECT_EQ(v.AttentionHead, "1 of 3 repositories need a look");
  EXPECT_EQ(v.Attention.size(), 1u);

  // No repositories and one uncovered path: the list stays empty and the heading rests on the
  // host's note alone. In the view it starts with a capital, while AttentionHead returns it in
  // lower case.
  HostRows quiet = testing::Host("db-02");
  quiet.Host.HealthJSON = R"({"uncovered":["/srv/www"],"required_checked":true})";
  HostView q = hostView(quiet, testing::Now());
  EXPECT_TRUE(q.Attention.empty());
  EXPECT_EQ(q.AttentionHead, "This host needs a look");
}

}  // namespace
}  // namespace ambervane::view
