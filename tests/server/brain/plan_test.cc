// Task planning: deep-pass timing, the read-data sweep, restore candidates, requests, dumps.
#include "server/brain/plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"
#include "server/brain/step.h"

namespace ambervane::brain {
namespace {

using namespace std::chrono_literals;
using namespace scenario;
using protocol::RepoFacts;
using protocol::Task;

// Ten in the morning UTC, well past the 02:00 start time, so a report sent at kNow is never held
// back by the time of day and only the age of the last pass decides.
const common::Time kNow = T("2026-03-05T10:00:00Z");

// Keeps the order of the tasks and any repeats, so comparing its result checks the order in which
// snapshots are planned as well as the choice of them.
std::vector<std::string> Snapshots(const std::vector<Task>& tasks, std::string_view kind) {
  std::vector<std::string> out;
  for (const Task& t : OfKind(tasks, kind)) out.push_back(t.Snapshot);
  return out;
}

// The hour may have one or two digits, the minutes need exactly two, and the last valid minute is
// 23 * 60 + 59 = 1439. Everything else, surrounding space included, yields no value rather than 0,
// because 0 is a real start time: midnight.
TEST(StartMinutes, ReadsHoursAndMinutesOnly) {
  const struct {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"02:00", 120}, {"2:00", 120}, {"0:00", 0},    {"23:59", 1439},  {"24:00", {}},
      {"2:5", {}},    {"02:60", {}}, {"02:00 ", {}}, {"", {}},         {"002:00", {}},
      {"ab:cd", {}},  {":00", {}},   {"-1:00", {}},  {"02:00:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(startMinutes(c.text), c.want) << c.text;
}

// The last component is dropped first and the rest is then cleaned: "/a//b/../c/x.sql" loses
// x.sql, and "/a//b/../c" shrinks to "/a/c". A trailing slash means an empty file name, so "/a/b/"
// gives "/a/b", and a bare file name gives "." instead of an empty string.
TEST(DirPart, CleanedDirectoryOfAPath) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/var/backups/db.sql", "/var/backups"},
      {"db.sql", "."},
      {"/db.sql", "/"},
      {"/a//b/../c/x.sql", "/a/c"},
      {"rel/x.sql", "rel"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirPart(c.path), c.want) << c.path;
}

// Whether a facts report plans a deep pass for a repository last deep-checked at `lastDeep`
// (zero: never), with the agent's clock and zone as given and start time 02:00.
TEST(Plan, DeepPassTimingAroundTheAgentsStartTime) {
  const struct {
    std::string name;
    std::string lastDeep;  // "" for never
    std::string sentAt;    // agent clock, UTC
    // Seconds east of UTC. With 10800, 23:30 UTC is 02:30 on the next local day, so the start time
    // has passed; with -18000, 06:30 UTC is 01:30 local, which blocks the pass although two days
    // have gone by.
    int64_t tz;
    std::string start;
    // With 0 there is no minimum age, so one minute after the last pass is enough, but the start
    // time still applies: 01:59 waits and 02:01 does not.
    int64_t recheckDays;
    bool want;
  } cases[] = {
      {"never checked, before the start time", "", "2026-03-05T01:00:00Z", 0, "02:00", 1, true},
      {"a day later, before the start time", "2026-03-04T02:00:00Z", "2026-03-05T01:30:00Z", 0,
       "02:00", 1, false},
      {"a day later, at the start time", "2026-03-04T02:00:00Z", "2026-03-05T02:00:00Z", 0, "02:00",
       1, true},
      {"past the start time, under a day", "2026-03-04T02:30:00Z", "2026-03-05T02:10:00Z", 0,
       "02:00", 1, false},
      {"UTC+3 is past 02:00 at 23:30 UTC", "2026-03-03T23:30:00Z", "2026-03-04T23:30:00Z", 10800,
       "02:00", 1, true},
      {"UTC-5 is at 01:30 at 06:30 UTC", "2026-03-03T06:30:00Z", "2026-03-05T06:30:00Z", -18000,
       "02:00", 1, false},
      {"unreadable start time is ignored", "2026-03-03T01:00:00Z", "2026-03-05T01:00:00Z", 0,
       "25:00", 1, true},
      {"recheck 0 waits for the start time", "2026-03-05T01:58:00Z", "2026-03-05T01:59:00Z", 0,
       "02:00", 0, false},
      {"recheck 0 after the start time", "2026-03-05T02:00:00Z", "2026-03-05T02:01:00Z", 0, "02:00",
       0, true},
      {"recheck 0 without start time", "2026-03-05T01:00:00Z", "2026-03-05T01:01:00Z", 0, "", 0,
       true},
      {"recheck 7, six days", "2026-02-27T03:00:00Z", "2026-03-05T03:00:00Z", 0, "02:00", 7, false},
      {"recheck 7, seven days", "2026-02-26T03:00:00Z", "2026-03-05T03:00:00Z", 0, "02:00", 7,
       true},
  };
  for (const auto& c : cases) {
    Host h;
    h.settings.StartTime = c.start;
    h.settings.RecheckDays = c.recheckDays;
    const common::Time sent = T(c.sentAt);
    // Indexing the map creates the entry, so the "never" row leaves it alone and the repository
    // reaches the planner as a new one.
    if (!c.lastDeep.empty()) h.repos["a"].LastDeep = T(c.lastDeep);
    const StepOutput out =
        h.Send(sent, FactsReport(sent, {Repo("a", {Snap("s1", "2026-03-01T00:00:00Z")})}, c.tz));
    // The lock task stands for the whole deep pass here: a due pass plans exactly one for the
    // repository. Progress must agree with it, and stays empty when nothing is scheduled.
    EXPECT_EQ(OfKind(out.Response.Tasks, protocol::kTaskLock).size(), c.want ? 1u : 0u) << c.name;
    EXPECT_EQ(out.Response.Progress, c.want ? "scheduled" : "") << c.name;
  }
}

// Send takes the server's time and FactsReport the agent's, two hours apart here. By the server
// exactly 24 hours have passed since 03:00 the day before, which satisfies one re-check day; the
// agent reads 01:00, which is before 02:00, and that alone stops the pass.
TEST(Plan, ServerClockDecidesTheAgeAgentClockTheStartTime) {
  Host h;
  h.settings.RecheckDays = 1;
  h.repos["a"].LastDeep = T("2026-03-04T03:00:00Z");
  // The server is past a day since the last pass, but the agent's clock is before 02:00.
  const StepOutput out = h.Send(
      T("2026-03-05T03:00:00Z"),
      FactsReport(T("2026-03-05T01:00:00Z"), {Repo("a", {Snap("s1", "2026-03-01T00:00:00Z")})}));
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskLock).empty());
}

TEST(Plan, FirstDeepPassSkipsContentTheNextIncludesIt) {
  Host h;
  // With integrity and restore off, no check or restore tasks mix into the exact task lists
  // compared below.
  h.settings.Integrity = false;
  h.settings.Restore = false;
  h.state.Scanned = kNow;
  const RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")});

  // No minimum age, so the second report, nine hours after the first, is due for another pass.
  h.settings.RecheckDays = 0;
  // Before the start time, but the repository is new.
  const common::Time early = T("2026-03-05T01:00:00Z");
  StepOutput out = h.Send(early, FactsReport(early, {a}));
  EXPECT_EQ(Kinds(out.Response.Tasks), (std::vector<std::string>{"a:keys", "a:lock", "a:stats"}));
  // The run has to be answered before the second report, so that the repository counts as
  // deep-checked and its keys as looked at. That is why "a:keys" is gone from the next list and
  // the content tasks appear.
  h.AnswerAll(early, out);

  out = h.Send(kNow, FactsReport(kNow, {a}));
  EXPECT_EQ(Kinds(out.Response.Tasks),
            (std::vector<std::string>{"a:lock", "a:stats", "a:content_size", "a:find"}));
  // Compared in order and in full, so a pattern added to the planner's dump search, or moved
  // within it, has to be changed here too.
  EXPECT_EQ(out.Response.Tasks[3].Paths,
            (std::vector<std::string>{"*.sql", "*.sql.gz", "*.sql.zst", "*.dump", "*.pgdump",
                                      "*.sql.xz", "*.sql.bz2", "*.dump.gz", "*.dump.zst",
                                      "*.dump.xz", "*.dump.bz2"}));
  EXPECT_EQ(out.Response.Tasks[3].Snapshot, "s1");
  EXPECT_EQ(out.Response.Tasks[0].Label, "checking for a lock — a…");
  EXPECT_EQ(out.Response.Tasks[1].Label, "reading a…");
  EXPECT_EQ(out.Response.Tasks[2].Label, "checking backup contents — a…");
}

// Each pass reads one part, and the position is kept in the repository's state between passes.
// After 4/4 the sweep wraps to 1/4. When the setting changes from 4 to 3 parts it restarts at 1/3
// instead of going on with 2/3, since parts of different splits do not add up to one full read.
TEST(Plan, ReadDataSweepRotatesAndRestartsOnANewPartCount) {
  Host h;
  h.settings.ReadData = true;
  h.settings.ReadDataSubset = 4;
  h.settings.RecheckDays = 0;
  h.settings.Restore = false;
  h.state.Scanned = kNow;
  const RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")});
  const struct {
    int64_t parts;
    std::string subset;
    bool last;
    std::string verdict;  // kind of the digested check result
  } passes[] = {
      {4, "1/4", false, "integrity_subset"}, {4, "2/4", false, "integrity_subset"},
      {4, "3/4", false, "integrity_subset"}, {4, "4/4", true, "integrity_full"},
      {4, "1/4", false, "integrity_subset"}, {3, "1/3", false, "integrity_subset"},
      {3, "2/3", false, "integrity_subset"},
  };
  common::Time at = kNow;
  for (const auto& p : passes) {
    h.settings.ReadDataSubset = p.parts;
    // Seven steps of an hour run from 11:00 to 17:00, all past the start time on the same day;
    // with re-check days at 0 each of them is due.
    at = at + 1h;
    const StepOutput out = h.Send(at, FactsReport(at, {a}));
    const auto checks = OfKind(out.Response.Tasks, protocol::kTaskCheck);
    ASSERT_EQ(checks.size(), 1u) << p.subset;
    EXPECT_EQ(checks[0].Subset, p.subset);
    EXPECT_TRUE(checks[0].ReadData) << p.subset;
    EXPECT_EQ(checks[0].Label, "full check part " + p.subset + " — a…");
    // Looked at before the agent answers: the part is recorded when the check is planned, and its
    // Last flag is what sets 4/4 apart from the parts before it.
    ASSERT_TRUE(h.repos["a"].Part.has_value()) << p.subset;
    EXPECT_EQ(h.repos["a"].Part->Last, p.last) << p.subset;

    const StepOutput done = h.AnswerAll(at, out);
    const auto& results = RepoOf(done.CheckIn, "a").Results;
    ASSERT_FALSE(results.empty()) << p.subset;
    // Only the part that completes the sweep is reported as a full read; the earlier ones count as
    // subsets, though each check read its data without error.
    EXPECT_EQ(results.back().Kind, p.verdict) << p.subset;
    EXPECT_EQ(results.back().SubsetTotal, p.parts) << p.subset;
  }
}

// Either setting alone is enough to plan a check, and read-data decides whether it reads the data.
// A part count does nothing by itself: 4 parts with both settings off plan no check. Counts of 0
// and 1 both mean the whole repository, so the subset stays empty.
TEST(Plan, IntegrityAndReadDataSettingsShapeTheCheck) {
  const struct {
    bool integrity, readData;
    int64_t parts;
    std::optional<Task> want;  // the check task's read_data and subset, or no check
  } cases[] = {
      {true, false, 0, Task{.ReadData = false}},
      {false, true, 0, Task{.ReadData = true}},
      {true, true, 1, Task{.ReadData = true}},
      {false, false, 4, std::nullopt},
      {false, true, 4, Task{.ReadData = true, .Subset = "1/4"}},
  };
  for (const auto& c : cases) {
    Host h;
    h.settings.Integrity = c.integrity;
    h.settings.ReadData = c.readData;
    h.settings.ReadDataSubset = c.parts;
    const StepOutput out =
        h.Send(kNow, FactsReport(kNow, {Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")})}));
    const auto checks = OfKind(out.Response.Tasks, protocol::kTaskCheck);
    const std::string name =
        ::testing::PrintToString(std::vector<int64_t>{c.integrity, c.readData, c.parts});
    ASSERT_EQ(checks.size(), c.want ? 1u : 0u) << name;
    if (!c.want) continue;
    EXPECT_EQ(checks[0].ReadData, c.want->ReadData) << name;
    EXPECT_EQ(checks[0].Subset, c.want->Subset) << name;
    // An undivided check must not leave a sweep position behind, or a later split could take it
    // for progress already made.
    if (c.want->Subset.empty()) {
      EXPECT_FALSE(h.repos["a"].Part.has_value()) << name;
    }
  }
}

// Snapshots A (newest, verified yesterday), B (never), C (10 days ago), D (40 days ago).
TEST(Plan, RestoreCandidatesByCoverage) {
  const struct {
    std::string name;
    int64_t recheckDays, coverage;
    bool live;
    std::vector<std::string> want;
  } cases[] = {
      {"recheck 7, coverage 2", 7, 2, false, {"B", "D"}},
      {"coverage 3", 7, 3, false, {"B", "D", "C"}},
      {"coverage 0", 7, 0, false, {}},
      {"live: everything is due", 7, 2, true, {"A", "B", "D"}},
      {"recheck 0: everything is due", 0, 2, false, {"A", "B", "D"}},
      {"recheck 30", 30, 5, false, {"B", "D"}},
  };
  for (const auto& c : cases) {
    Host h;
    h.settings.RecheckDays = c.recheckDays;
    h.settings.Coverage = c.coverage;
    // 63 days before kNow, so a deep pass is due under every re-check value in the table, 30
    // included, and the repository does not count as new.
    h.repos["a"].LastDeep = T("2026-01-01T00:00:00Z");
    // B is left out on purpose: a snapshot the agent reports but the stored list lacks is one that
    // was never verified.
    h.snaps["a"] = {
        {.ID = "A", .Time = T("2026-03-05T01:00:00Z"), .Status = "ok", .VerifiedAt = kNow + -24h},
        {.ID = "C", .Time = T("2026-03-03T01:00:00Z"), .Status = "ok", .VerifiedAt = kNow + -240h},
        {.ID = "D",
         .Time = T("2026-03-02T01:00:00Z"),
         .Status = "fail",
         .VerifiedAt = kNow + -960h},
    };
    // Reported oldest first, so the expected order has to come from the planner and not from the
    // order of the report.
    const RepoFacts a =
        Repo("a", {Snap("D", "2026-03-02T01:00:00Z"), Snap("C", "2026-03-03T01:00:00Z"),
                   Snap("B", "2026-03-04T01:00:00Z"), Snap("A", "2026-03-05T01:00:00Z")});
    const StepOutput out = h.Send(kNow, FactsReport(kNow, {a}), Pending{.CheckNow = c.live});
    EXPECT_EQ(Snapshots(out.Response.Tasks, protocol::kTaskRestore), c.want) << c.name;
    // Every restore test comes with a size task for the same snapshot, in the same order.
    EXPECT_EQ(Snapshots(out.Response.Tasks, protocol::kTaskSnapshotSize), c.want) << c.name;
  }
}

// The stored list's entry of a snapshot of repository "a".
protocol::SnapshotInfo& Stored(Host& h, const std::string& id) {
  for (protocol::SnapshotInfo& s : h.snaps["a"]) {
    if (s.ID == id) return s;
  }
  // ADD_FAILURE records the failure but does not stop the test, and a fatal assertion cannot be
  // used in a function that returns a value. The caller still needs a valid reference, so a fresh
  // entry is added for it.
  ADD_FAILURE() << "no snapshot " << id;
  return h.snaps["a"].emplace_back();
}

// A restore test that failed is repeated at the next cycle, though the re-check days have not
// passed; once more only at the deep passes from then on, until it passes.
TEST(Plan, AFailedRestoreTestIsRepeatedAtTheNextCycle) {
  Host h;
  h.state.Scanned = kNow;
  h.settings.RecheckDays = 7;
  h.repos["a"].LastDeep = kNow + -1h;  // no deep pass due for a week
  h.snaps["a"] = {
      {.ID = "A", .Time = T("2026-03-04T01:00:00Z"), .Status = "fail", .VerifiedAt = kNow + -1h},
      {.ID = "B", .Time = T("2026-03-05T01:00:00Z"), .Status = "ok", .VerifiedAt = kNow + -1h},
  };
  const RepoFacts a =
      Repo("a", {Snap("A", "2026-03-04T01:00:00Z"), Snap("B", "2026-03-05T01:00:00Z")});
  // Fails the restore tasks only and answers the others normally, so the run still completes and
  // the restore result is the one thing that differs from a good cycle.
  auto fail = [](const Task& t) {
    protocol::TaskResult r = Answer(t);
    if (t.Kind == protocol::kTaskRestore) {
      r.Path = "/srv/a.db";
      r.Err = "pack 3f2a91c0 not found";
    }
    return r;
  };

  // The next cycle: A alone (before: nothing until the week was over).
  common::Time at = kNow + 15min;
  StepOutput out = h.Send(at, FactsReport(at, {a}));
  EXPECT_EQ(Snapshots(out.Response.Tasks, protocol::kTaskRestore), std::vector<std::string>{"A"});
  EXPECT_EQ(out.Response.Progress, protocol::kProgressScheduled);
  // Answered by hand because AnswerAll would make the restore pass. The run id from the response
  // ties the results to the run that asked for them.
  std::vector<protocol::TaskResult> answers;
  for (const Task& t : out.Response.Tasks) answers.push_back(fail(t));
  h.Send(at, ResultsReport(out.Response.Run, answers));

  // Failed again: the cycle after leaves it to the deep passes.
  at = at + 15min;
  out = h.Send(at, FactsReport(at, {a}));
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskRestore).empty());

  // The next deep pass tests it though it was verified within the re-check days.
  at = kNow + 8 * 24h;
  // Without this B would have been verified eight days ago, past the seven re-check days, and
  // would be planned next to A.
  Stored(h, "B").VerifiedAt = at + -1h;
  out = h.Send(at, FactsReport(at, {a}));
  EXPECT_EQ(Snapshots(out.Response.Tasks, protocol::kTaskRestore), std::vector<std::string>{"A"});
  h.AnswerAll(at, out);  // it passes

  // A later failure is repeated at the next cycle again, unless restore tests are off.
  Stored(h, "A").Status = "fail";
  at = at + 15min;
  // Copied before the next Send, which changes the host's state, so both hosts start from the same
  // failed snapshot and differ only in the restore setting.
  Host off = h;
  off.settings.Restore = false;
  out = h.Send(at, FactsReport(at, {a}));
  EXPECT_EQ(Snapshots(out.Response.Tasks, protocol::kTaskRestore), std::vector<std::string>{"A"});
  out = off.Send(at, FactsReport(at, {a}));
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskRestore).empty());
}

TEST(Plan, RestorePathAndLabel) {
  const struct {
    std::string name;
    std::string settingsPath, sample, agentPath;
    std::string want;
  } cases[] = {
      {"the host setting wins", "/etc/hosts", "/srv/a", "/srv/b", "/etc/hosts"},
      {"then the file tested before", "", "/srv/a", "/srv/b", "/srv/a"},
      {"then the agent's configured file", "", "", "/srv/b", "/srv/b"},
      {"else the agent chooses", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Host h;
    h.settings.RestorePath = c.settingsPath;
    if (!c.sample.empty()) h.repos["a"].Samples["s1"] = c.sample;
    // The offset matters: the label below shows 07:09, the snapshot's own local time, and not
    // 06:09, the same moment in UTC.
    RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T07:09:00+01:00")});
    a.RestorePath = c.agentPath;
    const StepOutput out = h.Send(kNow, FactsReport(kNow, {a}));
    const auto restores = OfKind(out.Response.Tasks, protocol::kTaskRestore);
    ASSERT_EQ(restores.size(), 1u) << c.name;
    EXPECT_EQ(restores[0].Path, c.want) << c.name;
    EXPECT_EQ(restores[0].Label, "test-restoring the backup of Mar 5, 07:09 — a…") << c.name;
  }
}

// An empty id list asks for all snapshots of the repository, giving a restore and a size task for
// each of the two. Neither repository was ever deep-checked, yet no lock or stats task shows up: a
// verify request takes the place of the deep pass in that cycle.
TEST(Plan, VerifyRequestsRestoreChosenSnapshotsOnly) {
  const std::vector<RepoFacts> repos = [] {
    RepoFacts broken = Repo("b", {Snap("t1", "2026-03-05T01:00:00Z")});
    // The repository still lists a snapshot, so it is the error alone that keeps tasks from being
    // planned for it.
    broken.SnapshotsErr = "wrong password";
    return std::vector<RepoFacts>{
        Repo("a", {Snap("s1", "2026-03-04T01:00:00Z"), Snap("s2", "2026-03-05T01:00:00Z")}),
        broken};
  }();
  const struct {
    std::string name;
    Pending pending;
    std::vector<std::string> want;
  } cases[] = {
      {"every snapshot",
       {.Verify = {{"a", {}}}},
       {"a:restore", "a:snapshot_size", "a:restore", "a:snapshot_size"}},
      {"chosen ids; gone ones dropped",
       {.Verify = {{"a", {"gone", "s2"}}}},
       {"a:restore", "a:snapshot_size"}},
      {"check-now has no effect beside it",
       {.CheckNow = true, .Verify = {{"a", {"s1"}}}},
       {"a:restore", "a:snapshot_size"}},
      {"repository with a snapshot error", {.Verify = {{"b", {}}}}, {}},
  };
  for (const auto& c : cases) {
    Host h;
    h.state.Scanned = kNow;
    // New repositories get a keys task, which would otherwise appear in the exact lists.
    for (const auto& f : repos) h.repos[f.Name].KeysChecked = kNow;
    const StepOutput out = h.Send(kNow, FactsReport(kNow, repos), c.pending);
    EXPECT_EQ(Kinds(out.Response.Tasks), c.want) << c.name;
    EXPECT_EQ(out.Response.Progress, "verify") << c.name;
    EXPECT_EQ(out.Response.TimeoutSec, 900) << c.name;
    EXPECT_FALSE(out.Response.Run.empty()) << c.name;
    // A request that yields no task still gets a run id and the "verify" progress in the response,
    // but no run is stored, since no answer would ever come to end it. The zero progress reports
    // it as finished; with tasks planned, progress stays unset until results arrive.
    if (c.want.empty()) {
      // Consumed: the run starts and ends at once.
      EXPECT_FALSE(out.State.Run.has_value()) << c.name;
      EXPECT_EQ(out.Progress, (protocol::Progress{})) << c.name;
    } else {
      EXPECT_FALSE(out.Progress.has_value()) << c.name;
    }
  }
}

TEST(Plan, VerifyRunEndsWithItsCount) {
  Host h;
  h.state.Scanned = kNow;
  h.repos["a"].KeysChecked = kNow;
  const StepOutput out =
      h.Send(kNow,
             FactsReport(kNow, {Repo("a", {Snap("s1", "2026-03-04T01:00:00Z"),
                                           Snap("s2", "2026-03-05T01:00:00Z")})}),
             Pending{.Verify = {{"a", {}}}});
  const StepOutput done = h.AnswerAll(kNow + 1min, out);
  ASSERT_TRUE(done.Progress.has_value());
  // Counts snapshots, not tasks: the two snapshots take four tasks, a restore and a size task
  // each, but the total is 2.
  EXPECT_EQ(*done.Progress, (protocol::Progress{.Total = 2, .Done = 2}));
}

TEST(Plan, ContentMeasuresTheThreeNewestUnmeasuredSnapshots) {
  Host h;
  h.settings.Integrity = false;
  h.settings.Restore = false;
  // The old LastDeep makes this a later pass, which includes content, and DumpSnap names the
  // newest snapshot, so its dumps are not looked for again.
  h.repos["a"] = RepoState{.LastDeep = T("2026-01-01T00:00:00Z"), .DumpSnap = "s4"};
  h.snaps["a"] = {{.ID = "s3", .Time = T("2026-03-03T00:00:00Z"), .Files = 1, .Measured = true}};
  protocol::SnapshotFact s2 = Snap("s2", "2026-03-02T00:00:00Z");
  s2.HasSummary = true;
  const RepoFacts a =
      Repo("a", {Snap("s1", "2026-03-01T00:00:00Z"), s2, Snap("s3", "2026-03-03T00:00:00Z"),
                 Snap("s4", "2026-03-04T00:00:00Z")});
  const StepOutput out = h.Send(kNow, FactsReport(kNow, {a}));
  // s4 unmeasured, s3 measured before, s2 has a summary; s1 is not among the three newest.
  EXPECT_EQ(Snapshots(out.Response.Tasks, protocol::kTaskContentSize),
            std::vector<std::string>{"s4"});
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskFind).empty());  // s4 searched already
  EXPECT_TRUE(OfKind(out.Response.Tasks, protocol::kTaskLs).empty());
}

// Both dump files lie in /var/backups, so the directory is listed once. Paths named by the job
// replace the pattern search even though the job itself was not found, and the hint is remembered
// in the repository's state for later passes.
TEST(Plan, DumpPathsOfTheJobGiveTheDirectoriesToList) {
  Host h;
  h.repos["a"].LastDeep = T("2026-01-01T00:00:00Z");
  RepoFacts a = Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")});
  a.Job = protocol::JobFacts{.Found = false,
                             .DumpPaths = {"/var/backups/db.sql", "/var/backups/app.sql"}};
  const StepOutput out = h.Send(kNow, FactsReport(kNow, {a}));
  const auto ls = OfKind(out.Response.Tasks, protocol::kTaskLs);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].Paths, std::vector<std::string>{"/var/backups"});
  EXPECT_EQ(ls[0].Snapshot, "s1");
  EXPECT_TRUE(h.repos["a"].DumpHinted);
}

// A search is repeated only after more than seven days: 168 hours is still too early, 192 is
// enough. In between, known directories are listed and an empty result plans nothing. Directories
// hinted by the job are listed even after 720 hours, with no new search.
TEST(Plan, DumpSearchIsRepeatedWeekly) {
  const struct {
    std::string name;
    std::vector<std::string> dirs;
    bool hinted;
    std::optional<std::chrono::hours> searchedAgo;
    std::string want;  // "find", "ls" or "" for no dump task
  } cases[] = {
      {"never searched", {}, false, std::nullopt, "find"},
      {"found nothing 3 days ago", {}, false, 72h, ""},
      {"found nothing 7 days ago", {}, false, 168h, ""},
      {"found nothing 8 days ago", {}, false, 192h, "find"},
      {"found dumps 3 days ago", {"/db"}, false, 72h, "ls"},
      {"found dumps 8 days ago", {"/db"}, false, 192h, "find"},
      {"hinted by the job", {"/db"}, true, 720h, "ls"},
  };
  for (const auto& c : cases) {
    Host h;
    RepoState& s = h.repos["a"];
    s.LastDeep = T("2026-01-01T00:00:00Z");
    // Differs from s1, so the newest snapshot has not been looked at for dumps and only the search
    // date and the known directories decide.
    s.DumpSnap = "older";
    s.DumpDirs = c.dirs;
    s.DumpHinted = c.hinted;
    if (c.searchedAgo) s.DumpSearched = kNow + -*c.searchedAgo;
    const StepOutput out =
        h.Send(kNow, FactsReport(kNow, {Repo("a", {Snap("s1", "2026-03-05T01:00:00Z")})}));
    const auto finds = OfKind(out.Response.Tasks, protocol::kTaskFind);
    const auto lists = OfKind(out.Response.Tasks, protocol::kTaskLs);
    EXPECT_EQ(finds.size(), c.want == "find" ? 1u : 0u) << c.name;
    EXPECT_EQ(lists.size(), c.want == "ls" ? 1u : 0u) << c.name;
    // The size expectation above does not stop the test when it fails, so the list is checked
    // again before its first element is read.
    if (c.want == "ls" && !lists.empty()) {
      EXPECT_EQ(lists[0].Paths, c.dirs) << c.name;
    }
  }
}

}  // namespace
}  // namespace ambervane::brain
