// The planning step's frame: dispatch, partial and stray reports, and the life of a run.
#include "server/brain/step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"

namespace ambervane::brain {
namespace {

using protocol::Task;
using protocol::TaskResult;
using namespace scenario;

// A run's ID is its start time in nanoseconds since the Unix epoch, so this instant, half second
// included, gives the 1772704800500000000 expected in the tests below.
const common::Time kNow = T("2026-03-05T10:00:00.5Z");

Task MakeTask(int64_t id, std::string repo, std::string_view kind, std::string snapshot = "") {
  return Task{.ID = id,
              .Repo = std::move(repo),
              .Kind = std::string(kind),
              .Snapshot = std::move(snapshot)};
}

// The partial report arrives while a run is open and a check-now request is waiting, so there are
// two reasons to plan work. The step must act on neither: it answers with header fields alone, and
// the repository facts in the report stay out of the check-in.
TEST(Step, PartialReportOnlyCopiesTheHeader) {
  Host h;
  h.state.Scanned = T("2026-03-01T00:00:00Z");
  h.state.Run =
      brain::Run{.ID = "7", .Mode = "live", .Tasks = {MakeTask(1, "a", protocol::kTaskLock)}};
  // Copied before Send because Host carries the state from one step to the next; h.state itself
  // may have moved on afterwards.
  const HostState before = h.state;
  protocol::Report r = FactsReport(kNow, {Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")})});
  r.Partial = true;
  r.Found = {"a", "b"};

  const StepOutput out = h.Send(kNow, r, Pending{.CheckNow = true});

  EXPECT_EQ(out.CheckIn.HostName, "db1");
  EXPECT_EQ(out.CheckIn.AgentVersion, "106");
  EXPECT_EQ(out.CheckIn.ReportInterval, protocol::Duration(std::chrono::minutes(15)));
  EXPECT_EQ(out.CheckIn.SentAt, kNow);
  EXPECT_TRUE(out.CheckIn.Partial);
  EXPECT_TRUE(out.CheckIn.Repos.empty());
  EXPECT_TRUE(out.CheckIn.RepoNames.empty());
  EXPECT_FALSE(out.CheckIn.Health.has_value());
  EXPECT_TRUE(out.Response.Accepted);
  EXPECT_EQ(out.Response.ReportSec, 900);
  EXPECT_TRUE(out.Response.Tasks.empty());
  EXPECT_TRUE(out.Response.Run.empty());
  EXPECT_FALSE(out.Progress.has_value());
  EXPECT_EQ(out.State, before);
  EXPECT_TRUE(out.Repos.empty());
}

// The result's task ID, repository and kind all fit the open run's task; the run ID alone is
// wrong. The run ID has to decide, because each new run numbers its tasks from 1 and task IDs
// repeat between runs.
TEST(Step, ResultsForAnotherRunAreDropped) {
  Host h;
  h.state.Run = brain::Run{
      .ID = "100", .Mode = "", .Tasks = {MakeTask(1, "a", protocol::kTaskStats)}, .NextID = 1};
  const HostState before = h.state;
  TaskResult stats{.ID = 1, .Repo = "a", .Kind = "stats", .Bytes = 5000};

  // An empty run ID is a mismatch too, not a wildcard. The second pass also relies on the first
  // having left the host's state untouched.
  for (const std::string run : {"99", ""}) {
    const StepOutput out = h.Send(kNow, ResultsReport(run, {stats}));
    EXPECT_TRUE(out.Response.Tasks.empty()) << run;
    EXPECT_TRUE(out.Response.Run.empty()) << run;
    EXPECT_TRUE(out.CheckIn.Repos.empty()) << run;
    EXPECT_FALSE(out.CheckIn.Health.has_value()) << run;
    EXPECT_EQ(out.State, before) << run;
  }
}

// A due host scan needs a run to carry it, but that run has no mode. With an empty mode there is
// nothing to show: no progress, no mode in the response and a timeout of 0. The scan time is
// stamped on hand-out, before any answer.
TEST(Step, HostScanAloneStartsARunWithoutMode) {
  Host h;
  h.state.Scanned = T("2026-03-04T09:59:00Z");  // a day and a minute ago
  const StepOutput out = h.Send(kNow, FactsReport(kNow, {}));

  EXPECT_EQ(Kinds(out.Response.Tasks), std::vector<std::string>{"host_scan"});
  EXPECT_EQ(out.Response.Tasks[0].ID, 1);
  EXPECT_EQ(out.Response.Run, "1772704800500000000");
  EXPECT_EQ(out.Response.Progress, "");
  EXPECT_EQ(out.Response.TimeoutSec, 0);
  EXPECT_FALSE(out.Progress.has_value());
  ASSERT_TRUE(out.State.Run.has_value());
  EXPECT_EQ(out.State.Run->Mode, "");
  EXPECT_EQ(out.State.Scanned, kNow);
  ASSERT_TRUE(out.CheckIn.Health.has_value());
  EXPECT_TRUE(out.CheckIn.Health->RequiredChecked);

  // Scanned a moment ago (and the scan came back): nothing to do, no run.
  h.AnswerAll(kNow, out);
  const StepOutput again = h.Send(kNow.Add(std::chrono::hours(1)), FactsReport(kNow, {}));
  EXPECT_TRUE(again.Response.Tasks.empty());
  EXPECT_TRUE(again.Response.Run.empty());
  EXPECT_FALSE(again.State.Run.has_value());
}

// A check-now request gets a visible answer even when it yields no task. The run opens and closes
// within one step: the response still carries its ID and the live mode, while the returned state
// holds no run and the progress already has the closing text.
TEST(Step, CheckNowWithNothingToCheckStartsAndEndsTheRun) {
  const struct {
    std::string name;
    std::vector<protocol::RepoFacts> repos;
    std::string label;
  } cases[] = {
      {"no repositories", {}, "No repositories reported."},
      {"repositories without snapshots",
       {Repo("b"),
        [] {
          protocol::RepoFacts f = Repo("a");
          f.SnapshotsErr = "unable to open config file";
          return f;
        }()},
       "a — could not read snapshots: unable to open config file\n"
       "b — repository has no snapshots"},
  };
  for (const auto& c : cases) {
    Host h;
    // Scan and key checks count as just done; otherwise a host_scan or keys task would fall due
    // and keep the run open.
    h.state.Scanned = kNow;
    for (const auto& f : c.repos) h.repos[f.Name].KeysChecked = kNow;
    const StepOutput out = h.Send(kNow, FactsReport(kNow, c.repos), Pending{.CheckNow = true});

    EXPECT_TRUE(out.Response.Tasks.empty()) << c.name;
    EXPECT_EQ(out.Response.Run, "1772704800500000000") << c.name;
    EXPECT_EQ(out.Response.Progress, "live") << c.name;
    EXPECT_FALSE(out.State.Run.has_value()) << c.name;
    ASSERT_TRUE(out.Progress.has_value()) << c.name;
    // The second case also fixes the order of the lines: b is reported before a, yet the label
    // names a first.
    EXPECT_EQ(*out.Progress, (protocol::Progress{.Label = c.label})) << c.name;
  }
}

// The facts report alone starts this run, without a request. Its progress carries the Scheduled
// mark at both ends, and unlike a live run it closes with an empty label.
TEST(Step, ScheduledRunShowsStartThenEnd) {
  Host h;
  h.settings.Restore = false;
  h.state.Scanned = kNow;
  const StepOutput out =
      h.Send(kNow, FactsReport(kNow, {Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")})}));

  // The keys task is here because this host has no KeysChecked time for a; tests that set it to
  // kNow get none.
  EXPECT_EQ(Kinds(out.Response.Tasks),
            (std::vector<std::string>{"a:keys", "a:lock", "a:stats", "a:check"}));
  EXPECT_EQ(out.Response.Progress, "scheduled");
  ASSERT_TRUE(out.Progress.has_value());
  EXPECT_EQ(*out.Progress,
            (protocol::Progress{.Active = true, .Label = "starting check…", .Scheduled = true}));
  // The metadata verdict is the run's first worst result.
  ASSERT_TRUE(out.State.Run.has_value());
  // No task has been answered yet: this verdict comes from the snapshot list in the facts report
  // itself.
  EXPECT_EQ(out.State.Run->Worst.at("a").Kind, "metadata");

  const StepOutput done = h.AnswerAll(kNow.Add(std::chrono::minutes(5)), out);
  EXPECT_TRUE(done.Response.Tasks.empty());
  EXPECT_FALSE(done.State.Run.has_value());
  ASSERT_TRUE(done.Progress.has_value());
  EXPECT_EQ(*done.Progress, (protocol::Progress{.Scheduled = true}));
  ASSERT_TRUE(done.CheckIn.Health.has_value());
}

// A live run over repositories a and b answered with the given results; the run's closing text
// names each repository's most severe result.
TEST(Step, LiveRunSummaryKeepsTheWorstResult) {
  const std::vector<Task> tasks = {
      MakeTask(1, "a", protocol::kTaskLock), MakeTask(2, "a", protocol::kTaskCheck),
      MakeTask(3, "a", protocol::kTaskRestore, "s1"), MakeTask(4, "b", protocol::kTaskLock)};
  const TaskResult locked{.ID = 1, .Repo = "a", .Kind = "lock", .Locked = true, .LockAge = 60};
  const TaskResult unlocked{.ID = 1, .Repo = "a", .Kind = "lock"};
  const TaskResult checkFailed{.ID = 2, .Repo = "a", .Kind = "check", .Err = "boom"};
  const TaskResult checkOk{.ID = 2, .Repo = "a", .Kind = "check"};
  const TaskResult restored{
      .ID = 3, .Repo = "a", .Kind = "restore", .Bytes = 1024, .Path = "/srv/f"};
  const TaskResult restoreFailed{
      .ID = 3, .Repo = "a", .Kind = "restore", .Err = "bad blob", .Path = "/srv/f"};
  const TaskResult bUnlocked{.ID = 4, .Repo = "b", .Kind = "lock"};
  const std::string kNoLock =
      "no repository lock — backups are not blocked by a stuck restic process";
  // The two tie cases work as a pair. Both results are ok, so their ranks are equal, 1 against 1.
  // If an equal rank replaced the kept result, the check would push out the restore in the second
  // case; if it did not, the lock would stay in the first. The restore therefore has to win by its
  // kind, whichever comes first.
  const struct {
    std::string name;
    std::vector<TaskResult> results;
    std::string want;
  } cases[] = {
      {"nothing", {}, "No repositories reported."},
      {"warn then fail", {locked, checkFailed}, "a — restic check failed: boom"},
      {"fail then warn", {checkFailed, locked}, "a — restic check failed: boom"},
      {"restore wins a tie",
       {unlocked, restored},
       "a — restored /srv/f (1.0 KB) and read it back in full"},
      {"a tie keeps the restore",
       {restored, checkOk},
       "a — restored /srv/f (1.0 KB) and read it back in full"},
      {"two repositories",
       {bUnlocked, restoreFailed},
       "a — a backup here can't be restored — reading /srv/f failed: bad blob\nb — " + kNoLock},
  };
  for (const auto& c : cases) {
    Host h;
    h.state.Run = brain::Run{.ID = "5", .Mode = "live", .Tasks = tasks, .NextID = 4};
    // The tasks a case does not answer come back skipped, as a locked repository's do.
    std::vector<TaskResult> results = c.results;
    for (const Task& t : tasks) {
      // A case without results is sent as it is, so the report answers nothing and the run closes
      // without a verdict on either repository.
      if (!c.results.empty() && std::none_of(c.results.begin(), c.results.end(),
                                             [&](const TaskResult& r) { return r.ID == t.ID; })) {
        // A skipped answer settles its task without a verdict. In "warn then fail" task 4 is
        // skipped, and the wanted text has no line for b.
        results.push_back({.ID = t.ID, .Repo = t.Repo, .Kind = t.Kind, .Skipped = true});
      }
    }
    const StepOutput out = h.Send(kNow, ResultsReport("5", results));
    ASSERT_TRUE(out.Progress.has_value()) << c.name;
    EXPECT_EQ(*out.Progress, (protocol::Progress{.Label = c.want})) << c.name;
    EXPECT_FALSE(out.State.Run.has_value()) << c.name;
  }
}

TEST(Step, SummaryWordsAnEmptyDetailAsChecked) {
  const brain::Run run{.Worst = {{"b", {.Kind = "lock", .Status = "ok"}},
                                 {"a", {.Kind = "lock", .Status = "ok", .Detail = "fine"}}}};
  EXPECT_EQ(summary(run), "a — fine\nb — checked");
}

// The rank decides which result a run keeps as a repository's worst; higher is more severe. The
// match is exact, so an empty or differently cased status falls to 0, below ok.
TEST(Step, RankOrdersStatuses) {
  EXPECT_EQ(rank("fail"), 3);
  EXPECT_EQ(rank("warn"), 2);
  EXPECT_EQ(rank("ok"), 1);
  EXPECT_EQ(rank(""), 0);
  EXPECT_EQ(rank("FAIL"), 0);
}

// The run stops after the first of six tasks. Progress counts snapshots, not tasks: s1, s2 and s3
// each have a restore and a size task, so Total is 3, and one answered restore makes Done 1 even
// with the size of s1 still open.
TEST(Step, CancelledVerifyRunCountsWhatWasVerified) {
  Host h;
  // Only s1 and s2 are stored, while the run also covers s3. Total has to come from the run's
  // tasks, or it would read 2.
  h.snaps["a"] = {{.ID = "s1", .Time = T("2026-03-01T00:00:00Z")},
                  {.ID = "s2", .Time = T("2026-03-02T00:00:00Z")}};
  h.state.Run = brain::Run{.ID = "9",
                           .Mode = "verify",
                           .Tasks = {MakeTask(1, "a", protocol::kTaskRestore, "s1"),
                                     MakeTask(2, "a", protocol::kTaskSnapshotSize, "s1"),
                                     MakeTask(3, "a", protocol::kTaskRestore, "s2"),
                                     MakeTask(4, "a", protocol::kTaskSnapshotSize, "s2"),
                                     MakeTask(5, "a", protocol::kTaskRestore, "s3"),
                                     MakeTask(6, "a", protocol::kTaskSnapshotSize, "s3")},
                           .NextID = 6};
  const TaskResult first{.ID = 1, .Repo = "a", .Kind = "restore", .Bytes = 10, .Path = "/f"};

  const StepOutput out = h.Send(kNow, ResultsReport("9", {first}, /*cancelled=*/true));

  ASSERT_TRUE(out.Progress.has_value());
  EXPECT_EQ(*out.Progress,
            (protocol::Progress{
                .Total = 3, .Done = 1, .Label = "Cancelled — 1 of 3 verified", .Cancelled = true}));
  EXPECT_FALSE(out.State.Run.has_value());
  const protocol::RepoReport& a = RepoOf(out.CheckIn, "a");
  ASSERT_EQ(a.Snapshots.size(), 2u);
  EXPECT_EQ(a.Snapshots[0].Status, "ok");
  EXPECT_EQ(a.Snapshots[0].VerifiedAt, kNow);
  // The restore of s2 was not answered, so its status stays empty instead of turning into a
  // failure.
  EXPECT_EQ(a.Snapshots[1].Status, "");
}

// The find answer names a new dump file, which would normally be read next. A cancelled run must
// not hand out that read, but verdicts that need only the find answer are still reported.
TEST(Step, CancelledLiveRunHandsOutNoFollowUpButKeepsDumpVerdicts) {
  Host h;
  // The repository remembers /old as a dump directory. The find answer below lists nothing from
  // it, and that absence is what gives the fail verdict.
  h.repos["a"] = RepoState{.DumpDirs = {"/old"}, .DumpName = {{"/old", "/old/app.sql"}}};
  h.state.Run = brain::Run{.ID = "3",
                           .Mode = "live",
                           .Tasks = {MakeTask(1, "a", protocol::kTaskFind, "s1")},
                           .NextID = 1};
  TaskResult found{.ID = 1, .Repo = "a", .Kind = "find"};
  found.Found = {{.Path = "/db/main.sql", .Size = 100}};

  const StepOutput out = h.Send(kNow, ResultsReport("3", {found}, /*cancelled=*/true));

  EXPECT_TRUE(out.Response.Tasks.empty());
  EXPECT_FALSE(out.State.Run.has_value());
  ASSERT_TRUE(out.Progress.has_value());
  EXPECT_EQ(
      *out.Progress,
      (protocol::Progress{.Label = "Cancelled — what was checked before the stop keeps its result",
                          .Cancelled = true}));
  const protocol::RepoReport& a = RepoOf(out.CheckIn, "a");
  ASSERT_EQ(a.Dumps.size(), 1u);
  // The verdict is filed under the directory, with a slash at its end, and not under the
  // remembered /old/app.sql.
  EXPECT_EQ(a.Dumps[0].Path, "/old/");
  EXPECT_EQ(a.Dumps[0].Status, "fail");
}

// The agent stopped in a run's first batch (its results never came): the next facts report
// hands the run's tasks out again, once, and the run's progress ends either way.
TEST(Step, AnInterruptedRunGoesOutAgainOnceAndItsProgressEnds) {
  Host h;
  h.state.Scanned = kNow;
  h.repos["a"] = RepoState{.KeysChecked = kNow};
  const protocol::Report facts = FactsReport(
      kNow, {Repo("a", {Snap("s1", "2026-03-04T01:00:00Z"), Snap("s2", "2026-03-05T01:00:00Z")})});
  const StepOutput first = h.Send(kNow, facts, Pending{.CheckNow = true});
  ASSERT_EQ(Kinds(first.Response.Tasks),
            (std::vector<std::string>{"a:lock", "a:stats", "a:check", "a:restore",
                                      "a:snapshot_size", "a:restore", "a:snapshot_size",
                                      "a:content_size", "a:content_size", "a:find"}));

  // The same facts and no new request, so the live mode comes from the stored run. Tasks 1 to 10
  // return as 11 to 20, in the same order and otherwise equal.
  const StepOutput again = h.Send(kNow + std::chrono::minutes(10), facts);
  std::vector<Task> want = first.Response.Tasks;
  for (Task& t : want) t.ID += 10;  // the numbering goes on
  EXPECT_EQ(again.Response.Tasks, want);
  EXPECT_EQ(again.Response.Progress, "live");
  ASSERT_TRUE(again.Progress.has_value());
  EXPECT_EQ(*again.Progress, (protocol::Progress{.Active = true, .Label = "starting check…"}));

  // Answered this time: the live run ends with its summary.
  Host answered = h;
  // The answers go to a copy made after the second hand-out; h itself stays unanswered, which the
  // last step below needs.
  const StepOutput done = answered.AnswerAll(kNow + std::chrono::minutes(20), again);
  EXPECT_FALSE(done.State.Run.has_value());
  ASSERT_TRUE(done.Progress.has_value());
  EXPECT_FALSE(done.Progress->Active);
  std::vector<std::string> kinds;
  for (const protocol::CheckResult& r : RepoOf(done.CheckIn, "a").Results) kinds.push_back(r.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"lock", "integrity", "restore_test", "restore_test"}));

  // Stopped a second time: nothing goes out again, the progress ends as a stopped run's.
  const StepOutput stopped = h.Send(kNow + std::chrono::minutes(20), facts);
  EXPECT_TRUE(stopped.Response.Tasks.empty());
  // One repeat is the limit, so an agent that stops on the same task each time is not given it
  // without end.
  EXPECT_FALSE(stopped.State.Run.has_value());
  ASSERT_TRUE(stopped.Progress.has_value());
  EXPECT_EQ(
      *stopped.Progress,
      (protocol::Progress{.Label = "Cancelled — what was checked before the stop keeps its result",
                          .Cancelled = true}));
}

// The agent stopped in the dump reads of a run: only those reads go out again, and the
// verdicts gathered before the stop come with theirs.
TEST(Step, InterruptedDumpReadsGoOutAgainWithTheVerdictsGatheredBefore) {
  Host h;
  h.state.Scanned = kNow;
  h.repos["a"] = RepoState{.LastDeep = kNow, .KeysChecked = kNow};
  Task first = MakeTask(2, "a", protocol::kTaskDump, "s1");
  first.Path = "/db/a.sql";
  Task second = MakeTask(3, "a", protocol::kTaskDump, "s1");
  second.Path = "/db/b.sql";
  // This is the state after the find was answered and the reads went out. The find task is still
  // listed, but DumpLeft, two reads open for a, shows how far the run had come. NextID holds the
  // last number given out, 3, so the repeated reads become 4 and 5.
  h.state.Run = brain::Run{.ID = "3",
                           .Mode = "scheduled",
                           .Tasks = {MakeTask(1, "a", protocol::kTaskFind, "s1"), first, second},
                           .NextID = 3,
                           .Dumps = {{"a", {{.Path = "/old/", .Status = "fail"}}}},
                           .DumpLeft = {{"a", 2}}};

  const StepOutput out =
      h.Send(kNow, FactsReport(kNow, {Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")})}));
  first.ID = 4;
  second.ID = 5;
  EXPECT_EQ(out.Response.Tasks, (std::vector<Task>{first, second}));
  EXPECT_EQ(out.Response.Progress, "scheduled");
  ASSERT_TRUE(out.State.Run.has_value());
  // The count stays at 2. The repeated reads replace the lost ones; added to them, they would
  // leave the run waiting after both had answered.
  EXPECT_EQ(out.State.Run->DumpLeft, (std::map<std::string, int64_t>{{"a", 2}}));

  const StepOutput done = h.AnswerAll(kNow, out);
  std::vector<std::string> paths;
  for (const protocol::DumpCheck& d : RepoOf(done.CheckIn, "a").Dumps) paths.push_back(d.Path);
  // The verdict on /old/ was gathered first but comes last, as the list is in path order.
  EXPECT_EQ(paths, (std::vector<std::string>{"/db/a.sql", "/db/b.sql", "/old/"}));
  EXPECT_FALSE(done.State.Run.has_value());
}

// When nothing of an interrupted run goes out again, its progress still ends and the dump
// verdicts it gathered are kept; an operator's new request simply replaces it.
TEST(Step, AnInterruptedRunWithNothingLeftToDoIsClosed) {
  const protocol::RepoFacts unreadable{.Name = "a", .SnapshotsErr = "wrong password"};
  // Each case rules out repeating the open read in its own way: the repository cannot be read,
  // snapshot s1 is gone and only s9 is there, or a request starts a fresh run. In the first two
  // the old run's closing progress and its /old/ verdict come out. In the third the new run's
  // starting progress takes their place and the verdict is absent.
  const struct {
    std::string name;
    protocol::RepoFacts repo;
    Pending pending;
    std::optional<protocol::Progress> progress;
    std::vector<std::string> dumps;
  } cases[] = {
      {"repository unreadable now", unreadable, {}, protocol::Progress{.Scheduled = true},
       {"/old/"}},
      {"snapshot gone", Repo("a", {Snap("s9", "2026-03-05T02:00:00Z")}), {},
       protocol::Progress{.Scheduled = true}, {"/old/"}},
      {"check-now instead", Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")}),
       Pending{.CheckNow = true},
       protocol::Progress{.Active = true, .Label = "starting check…"}, {}},
  };
  for (const auto& c : cases) {
    Host h;
    h.state.Scanned = kNow;
    h.repos["a"] = RepoState{.LastDeep = kNow, .KeysChecked = kNow};
    Task read = MakeTask(2, "a", protocol::kTaskDump, "s1");
    read.Path = "/db/a.sql";
    h.state.Run = brain::Run{.ID = "3",
                             .Mode = "scheduled",
                             .Tasks = {MakeTask(1, "a", protocol::kTaskFind, "s1"), read},
                             .NextID = 2,
                             .Dumps = {{"a", {{.Path = "/old/", .Status = "fail"}}}},
                             .DumpLeft = {{"a", 1}}};

    const StepOutput out = h.Send(kNow, FactsReport(kNow, {c.repo}), c.pending);
    EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskDump).empty()) << c.name;
    // A task that does go out belongs to a new run, numbered from 1; an ID of 3 would mean that
    // the old run was carried on.
    if (!out.Response.Tasks.empty()) EXPECT_EQ(out.Response.Tasks[0].ID, 1) << c.name;
    EXPECT_EQ(out.Progress, c.progress) << c.name;
    std::vector<std::string> dumps;
    for (const protocol::DumpCheck& d : RepoOf(out.CheckIn, "a").Dumps) dumps.push_back(d.Path);
    EXPECT_EQ(dumps, c.dumps) << c.name;
  }
}

}  // namespace
}  // namespace ambervane::brain
