// Facts intake: required paths, retention watching, job logs, keys, snapshot lists, task order.
#include "server/brain/facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "scenario.h"
#include "server/brain/step.h"

namespace ambervane::brain {
namespace {

using namespace std::chrono_literals;
using namespace scenario;
using protocol::RepoFacts;
using protocol::SnapshotInfo;
using protocol::TaskResult;

// A fixed clock keeps the results independent of the day the tests run. Snapshot times and the
// later reports are set in relation to it.
const common::Time kNow = T("2026-03-05T10:00:00Z");

TEST(CleanRequired, TrimsDropsAndDeduplicates) {
  // Paths are put into one form before they are compared: blanks trimmed, trailing slashes cut,
  // "//" reduced to "/". So "/b", "/a", "/b/" leaves "/b", "/a", in order of first appearance.
  // Relative and empty entries are dropped.
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{" /srv/data/ ", "/srv/data", "data"}, {"/srv/data"}},
      {{"/", "//", "\t/etc//\t", "relative/x", "", "   "}, {"/", "/etc"}},
      {{"/b", "/a", "/b/"}, {"/b", "/a"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanRequired(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Covers, RootParentsAndPrefixes) {
  // A path covers itself and what lies below it, by whole components: "/srv" covers "/srv/data"
  // but not "/srvx". The reverse doesn't hold, so "/srv/data" doesn't cover "/srv".
  const struct {
    std::vector<std::string> paths;
    std::string p;
    bool want;
  } cases[] = {
      {{"/"}, "/srv/data", true},
      {{"/srv"}, "/srv/data", true},
      {{"/srv"}, "/srvx", false},
      {{"/srv/"}, "/srv", true},
      {{"/srv/data"}, "/srv", false},
      {{"/home", "/srv"}, "/srv/a/b", true},
      {{}, "/srv", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covers(c.paths, c.p), c.want) << ::testing::PrintToString(c.paths) << " " << c.p;
  }
}

TEST(NewestSnap, LatestTimeFirstOfEqualTimes) {
  EXPECT_EQ(newestSnap({}), nullptr);
  // b's midnight at +02:00 is 22:00 UTC on the day before, the same as c. Comparing the texts or
  // the local dates would give a different picture; on a tie the earlier entry in the list wins.
  const std::vector<protocol::SnapshotFact> snaps = {Snap("a", "2026-03-01T00:00:00Z"),
                                                     Snap("b", "2026-03-03T00:00:00+02:00"),
                                                     Snap("c", "2026-03-02T22:00:00Z")};
  // b and c are the same instant; b comes first.
  ASSERT_NE(newestSnap(snaps), nullptr);
  EXPECT_EQ(newestSnap(snaps)->ID, "b");
}

TEST(Facts, RetentionNotesDisappearedSnapshots) {
  Host h;
  RepoFacts a = Repo("a", {Snap("a", "2026-03-01T00:00:00Z"), Snap("b", "2026-03-02T00:00:00Z"),
                           Snap("c", "2026-03-03T00:00:00Z")});
  a.Job = protocol::JobFacts{.Found = false, .RunsForget = "no"};
  // The first report has nothing to compare with, so it starts the watch at kNow and notes no
  // removal. The job's RunsForget is passed on as ForgetInJob even though the job itself was not
  // found.
  StepOutput out = h.Send(kNow, FactsReport(kNow, {a}));
  ASSERT_TRUE(RepoOf(out.CheckIn, "a").Health.has_value());
  EXPECT_EQ(RepoOf(out.CheckIn, "a").Health->Retention,
            (protocol::Retention{.WatchingSince = kNow, .ForgetInJob = "no"}));

  const common::Time later = kNow + 1h;
  a.Snapshots.erase(a.Snapshots.begin() + 1);  // b is gone
  out = h.Send(later, FactsReport(later, {a}));
  EXPECT_EQ(h.repos["a"].Seen, (std::vector<std::string>{"a", "c"}));
  // The stored list a, b, c is compared with the reported a, c: one ID is missing, so the count is
  // 1, and RemovedFrom is 3, the size of the earlier list. WatchingSince keeps the time of the
  // first report.
  EXPECT_EQ(RepoOf(out.CheckIn, "a").Health->Retention, (protocol::Retention{.WatchingSince = kNow,
                                                                             .LastRemoved = later,
                                                                             .ForgetInJob = "no",
                                                                             .LastRemovedCount = 1,
                                                                             .RemovedFrom = 3}));

  // Nothing disappears next time: the last removal stays on record.
  out = h.Send(later + 1h, FactsReport(later + 1h, {a}));
  EXPECT_EQ(h.repos["a"].LastRemoved, later);
  EXPECT_EQ(h.repos["a"].RemovedCount, 1);
}

TEST(Facts, RequiredPathsAreJudgedOnceEveryRepositoryAnswered) {
  Host h;
  h.settings.Required = {"/srv/data", " /etc/ ", "relative"};
  // Marks the host scan as just done, so that no host_scan task joins the answer.
  // RoutineTasksComeBeforePlannedOnes leaves this unset and gets one.
  h.state.Scanned = kNow;
  const RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z", {"/srv"})});
  const RepoFacts b = Repo("b", {Snap("t1", "2026-03-05T01:00:00Z", {"/home"})});

  StepOutput out = h.Send(kNow, FactsReport(kNow, {a, b}));
  const auto exists = OfKind(out.Response.Tasks, protocol::kTaskExists);
  ASSERT_EQ(exists.size(), 1u);  // b's snapshot covers none of the paths
  EXPECT_EQ(exists[0].Repo, "a");
  EXPECT_EQ(exists[0].Snapshot, "s1");
  // The list is cleaned to "/srv/data" and "/etc" first. Repository a holds "/srv", so it is asked
  // about "/srv/data" alone; no repository covers "/etc", so no task is made for it.
  EXPECT_EQ(exists[0].Paths, std::vector<std::string>{"/srv/data"});
  ASSERT_TRUE(out.CheckIn.Health.has_value());
  // While an answer is outstanding there is no verdict at all: Uncovered stays empty although
  // "/etc" is already known to be in no snapshot.
  EXPECT_FALSE(out.CheckIn.Health->RequiredChecked);
  EXPECT_TRUE(out.CheckIn.Health->Uncovered.empty());

  std::vector<TaskResult> results;
  // The run hands out other tasks as well, so each one gets a plain answer from Answer() and the
  // lookup alone gets real content.
  for (const auto& t : out.Response.Tasks) {
    TaskResult r = Answer(t);
    if (t.Kind == protocol::kTaskExists) r.Exists = {{"/srv/data", true}};
    results.push_back(r);
  }
  out = h.Send(kNow + 1min, ResultsReport(out.Response.Run, results));
  ASSERT_TRUE(out.CheckIn.Health.has_value());
  EXPECT_TRUE(out.CheckIn.Health->RequiredChecked);
  // Reported in its trimmed form, "/etc", not as the operator's " /etc/ ".
  EXPECT_EQ(out.CheckIn.Health->Uncovered, std::vector<std::string>{"/etc"});
  const protocol::RepoReport& ra = RepoOf(out.CheckIn, "a");
  ASSERT_TRUE(ra.Health.has_value());
  EXPECT_EQ(ra.Health->Required, (std::vector<protocol::RequiredCheck>{{"/srv/data", true}}));
  // The answer is stored with the snapshot it was given for. That is how the next report can tell
  // that s1 has been looked up already and needs no new task.
  EXPECT_EQ(ra.Health->RequiredSnap, "s1");

  // Same snapshot and list: no new lookup, still judged.
  out = h.Send(kNow + 2min, FactsReport(kNow + 2min, {a, b}));
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskExists).empty());
  EXPECT_TRUE(out.CheckIn.Health->RequiredChecked);

  // A changed list asks again and is not judged until answered.
  h.settings.Required = {"/srv/data", "/srv/www"};
  out = h.Send(kNow + 3min, FactsReport(kNow + 3min, {a, b}));
  // "/srv/data" was answered for s1 before, but the answer belongs to the old list, so a changed
  // list starts the lookup again.
  ASSERT_EQ(OfKind(out.Response.Tasks, protocol::kTaskExists).size(), 1u);
  EXPECT_FALSE(out.CheckIn.Health->RequiredChecked);
}

TEST(Facts, JobLogIsReadWhenTheMarkChanges) {
  Host h;
  h.state.Scanned = kNow;
  RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")});
  a.Job =
      protocol::JobFacts{.Found = true, .Kind = "cron", .Schedule = "0 1 * * *", .LogMark = "m1"};

  StepOutput out = h.Send(kNow, FactsReport(kNow, {a}));
  EXPECT_EQ(OfKind(out.Response.Tasks, protocol::kTaskJobLog).size(), 1u);
  // The diagnosis waits for the log. Reporting the job now would show it without its errors, as if
  // the log had been read and found clean.
  EXPECT_FALSE(RepoOf(out.CheckIn, "a").Job.has_value());

  std::vector<TaskResult> results;
  for (const auto& t : out.Response.Tasks) {
    TaskResult r = Answer(t);
    // "backup started" marks the start of a run and the line after it is its error, so exactly one
    // line ends up in Errors.
    if (t.Kind == protocol::kTaskJobLog) r.Lines = {"backup started", "Fatal: unable to open"};
    results.push_back(r);
  }
  out = h.Send(kNow + 1min, ResultsReport(out.Response.Run, results));
  const protocol::RepoReport& ra = RepoOf(out.CheckIn, "a");
  ASSERT_TRUE(ra.Job.has_value());
  EXPECT_TRUE(ra.Job->Found);
  EXPECT_EQ(ra.Job->Errors, std::vector<std::string>{"Fatal: unable to open"});
  // The mark is stored together with the lines it stands for, after the answer and not when the
  // task is handed out.
  EXPECT_EQ(h.repos["a"].LogMark, "m1");

  // Unchanged mark: the diagnosis comes from the stored state.
  out = h.Send(kNow + 2min, FactsReport(kNow + 2min, {a}));
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskJobLog).empty());
  ASSERT_TRUE(RepoOf(out.CheckIn, "a").Job.has_value());
  EXPECT_EQ(RepoOf(out.CheckIn, "a").Job->Errors,
            std::vector<std::string>{"Fatal: unable to open"});

  // A job that is not found is diagnosed as such at once.
  a.Job = protocol::JobFacts{.Found = false, .LogMark = "m2"};
  out = h.Send(kNow + 3min, FactsReport(kNow + 3min, {a}));
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskJobLog).empty());
  // The mark changed to m2, yet there is no log to ask for. The diagnosis is an empty record: the
  // error stored from the earlier log must not show up in it.
  EXPECT_EQ(RepoOf(out.CheckIn, "a").Job, protocol::JobDiag{});
}

TEST(Facts, KeysAreCountedDailyWithALockCheck) {
  Host h;
  h.settings.Integrity = false;
  h.settings.Restore = false;
  const RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")});
  const struct {
    std::string name;
    common::Time at;
    bool checkNow;
    // The rows run in order on one host, each building on the state before it. After the count at
    // kNow, 25 hours is long enough for a new one, but it waits for a deep pass. At 26 hours
    // CheckNow brings one and the keys are counted; at 30 hours that count is four hours old, so
    // it isn't repeated.
    bool wantKeys;
  } steps[] = {
      {"first report", kNow, false, true},
      {"next day, no deep pass", kNow + 25h, false, false},
      {"next day with a deep pass", kNow + 26h, true, true},
      {"same day with a deep pass", kNow + 30h, true, false},
  };
  for (const auto& s : steps) {
    StepOutput out = h.Send(s.at, FactsReport(s.at, {a}), Pending{.CheckNow = s.checkNow});
    EXPECT_EQ(OfKind(out.Response.Tasks, protocol::kTaskKeys).size(), s.wantKeys ? 1u : 0u)
        << s.name;
    // Answering stores the time of the count and closes the run. Without it the next row would
    // meet open tasks instead of a finished count.
    h.AnswerAll(s.at, out);
  }
}

TEST(Facts, KeysErrorKeepsTheCountButNotesTheAttempt) {
  Host h;
  h.repos["a"].Keys = 2;
  // Puts the host into the middle of a run by hand, with one open keys task. The result below must
  // name the same run and task ID to be matched with it.
  h.state.Run =
      brain::Run{.ID = "1", .Tasks = {{.ID = 1, .Repo = "a", .Kind = "keys"}}, .NextID = 1};
  const StepOutput out =
      h.Send(kNow, ResultsReport("1", {{.ID = 1, .Repo = "a", .Kind = "keys", .Err = "no key"}}));
  EXPECT_EQ(h.repos["a"].Keys, 2);
  // The failed attempt moves the time forward as a successful one would, while the count of 2 from
  // before stays and is still reported.
  EXPECT_EQ(h.repos["a"].KeysChecked, kNow);
  EXPECT_EQ(RepoOf(out.CheckIn, "a").Health->Keys, 2);
}

TEST(Facts, SnapshotErrorStillReportsWhatIsKnown) {
  Host h;
  h.state.Scanned = kNow;
  h.repos["a"].Seen = {"x"};
  RepoFacts a = Repo("a", {Snap("s1", "2026-03-04T01:00:00Z"), Snap("s2", "2026-03-05T01:00:00Z")});
  a.SnapshotsErr = "repository is locked";
  a.FreeBytes = 5000;
  a.PasswordFile = "/etc/restic/pw";
  a.PasswordFileMode = "0644";

  // Even with CheckNow set, no task is planned for a repository whose snapshot list came with an
  // error.
  const StepOutput out = h.Send(kNow, FactsReport(kNow, {a}), Pending{.CheckNow = true});

  EXPECT_TRUE(out.Response.Tasks.empty());
  const protocol::RepoReport& r = RepoOf(out.CheckIn, "a");
  EXPECT_EQ(r.Path, "/backup/a");
  EXPECT_EQ(r.FreeBytes, 5000);
  EXPECT_EQ(r.LastBackupAt, T("2026-03-05T01:00:00Z"));
  // Null, not an empty list, which would read as a repository without snapshots. The failed
  // metadata result below carries the problem instead.
  EXPECT_TRUE(r.Snapshots.IsNull());
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].Kind, "metadata");
  EXPECT_EQ(r.Results[0].Status, "fail");
  ASSERT_TRUE(r.Health.has_value());
  EXPECT_EQ(r.Health->PasswordFileMode, "0644");
  EXPECT_FALSE(r.Health->Retention.has_value());
  // Seen must stay as it was. Had s1 and s2 replaced it, x would count as a removed snapshot,
  // although the list can't be relied on.
  EXPECT_EQ(h.repos["a"].Seen, std::vector<std::string>{"x"});
  EXPECT_EQ(out.CheckIn.RepoNames, std::vector<std::string>{"a"});
}

TEST(Facts, SnapshotListKeepsStoredVerdictsNewestFirst) {
  Host h;
  // What the server remembers: s1 with its verdict and sizes, and s9, which the report below no
  // longer contains.
  h.snaps["a"] = {
      {.ID = "s1",
       .Time = T("2026-03-02T00:00:00Z"),
       .Status = "ok",
       .VerifiedAt = T("2026-03-03T00:00:00Z"),
       .SizeBytes = 100,
       .Files = 5,
       .ContentBytes = 50,
       .Measured = true},
      {.ID = "s9", .Time = T("2026-02-01T00:00:00Z"), .Status = "fail"},
  };
  protocol::SnapshotFact s3 = Snap("s3", "2026-03-03T00:00:00Z");
  // With a summary the figures come straight from the report: 7 files and 70 bytes, and the entry
  // counts as measured without a stats task having been answered.
  s3.HasSummary = true;
  s3.Files = 7;
  s3.Bytes = 70;
  const RepoFacts a =
      Repo("a", {Snap("s0", "2026-03-01T00:00:00Z"), Snap("s1", "2026-03-02T00:00:00Z"), s3});

  const StepOutput out = h.Send(kNow, FactsReport(kNow, {a}));

  // The report lists oldest first and the result newest first. s1 joins its stored verdict with
  // the reported paths, s0 has no figures and stays unmeasured, and s9 is dropped.
  const std::vector<SnapshotInfo> want = {
      {.ID = "s3",
       .Time = T("2026-03-03T00:00:00Z"),
       .Paths = {"/srv"},
       .Files = 7,
       .ContentBytes = 70,
       .Measured = true},
      {.ID = "s1",
       .Time = T("2026-03-02T00:00:00Z"),
       .Paths = {"/srv"},
       .Status = "ok",
       .VerifiedAt = T("2026-03-03T00:00:00Z"),
       .SizeBytes = 100,
       .Files = 5,
       .ContentBytes = 50,
       .Measured = true},
      {.ID = "s0", .Time = T("2026-03-01T00:00:00Z"), .Paths = {"/srv"}},
  };
  const protocol::RepoReport& r = RepoOf(out.CheckIn, "a");
  EXPECT_EQ(std::vector<SnapshotInfo>(r.Snapshots.begin(), r.Snapshots.end()), want);
  EXPECT_EQ(r.LastBackupAt, T("2026-03-03T00:00:00Z"));
}

TEST(Facts, RoutineTasksComeBeforePlannedOnes) {
  Host h;
  h.settings.Integrity = false;
  h.settings.Restore = false;
  // Snap() gives its snapshots the path "/srv", so both repositories cover this entry and each
  // gets an exists task.
  h.settings.Required = {"/srv"};
  RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")});
  a.Job = protocol::JobFacts{.Found = true, .LogMark = "m"};
  const RepoFacts b = Repo("b", {Snap("t1", "2026-03-05T01:00:00Z")});

  const StepOutput out = h.Send(kNow, FactsReport(kNow, {a, b}));

  // First come the tasks that follow from the facts, repository by repository, then the host scan,
  // the key counts, and last lock and stats. b reports no job, so it has no job_log.
  EXPECT_EQ(Kinds(out.Response.Tasks),
            (std::vector<std::string>{"a:exists", "a:job_log", "b:exists", "host_scan", "a:keys",
                                      "b:keys", "a:lock", "a:stats", "b:lock", "b:stats"}));
  std::vector<int64_t> ids;
  for (const auto& t : out.Response.Tasks) ids.push_back(t.ID);
  // IDs are given in the final order, starting at 1 and without gaps, so the numbering also proves
  // that sorting comes before it.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(out.CheckIn.RepoNames, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ambervane::brain
