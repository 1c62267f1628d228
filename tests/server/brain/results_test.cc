// Result digestion: verdicts and state from task results, and the dump flow across batches.
#include "server/brain/results.h"

#include <fmt/format.h>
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
using protocol::DumpCheck;
using protocol::DumpFact;
using protocol::FileFact;
using protocol::Task;
using protocol::TaskResult;

// The tests post task results to a host that is already in a run and check where the outcome
// lands: the next batch in the response, the check-in record, or the state kept for the next step.
// Running stores a run with numbered tasks, Result and DumpRead build answers carrying those
// numbers, and Send passes them to the planner and keeps the new state in the host. The numbers
// have to match, since an answer with an unknown one is dropped. A search that finds dumps to read
// prolongs the run with read tasks, and the dump verdicts wait until these are answered.
const common::Time kNow = T("2026-03-05T10:00:00Z");
// Binary units: the verdict texts print 150 * kMiB as "150.0 MB" and 60 * kGiB as "60.0 GB", so
// multiples of these give round figures.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// A host in the middle of run "1" with the given tasks handed out.
Host Running(std::vector<Task> tasks, std::string mode = "scheduled") {
  Host h;
  // Numbers start at 1 whatever ID the caller set, so a test answers the n-th task of its list
  // with ID n.
  for (size_t i = 0; i < tasks.size(); ++i) tasks[i].ID = static_cast<int64_t>(i + 1);
  // Taken before the list is moved into the run: the initializers below run in order, so
  // tasks.size() in .NextID would read a moved-from vector. The value is the last number handed
  // out; with two tasks it is 2, and the next task becomes 3.
  const auto next = static_cast<int64_t>(tasks.size());
  h.state.Run =
      brain::Run{.ID = "1", .Mode = std::move(mode), .Tasks = std::move(tasks), .NextID = next};
  return h;
}

// With Err left empty this is a successful answer. Tests pass "" as the repository for a
// host_scan, which belongs to none.
TaskResult Result(int64_t id, std::string_view kind, std::string repo = "a") {
  return TaskResult{.ID = id, .Repo = std::move(repo), .Kind = std::string(kind)};
}

// Takes ID, repository and kind from the task by way of Answer, so `t` must already carry the
// number it has in the run.
TaskResult DumpRead(const Task& t, int64_t size, std::string state = "complete") {
  TaskResult r = Answer(t);
  r.Dump = DumpFact{.Format = "sql", .Size = size, .State = std::move(state)};
  return r;
}

// Just the part after the last slash counts, hence "/db.sql/readme" is no dump. The ending must
// close the name, so "x.dump.bz2.part" fails, as does "sql" without its dot. A bare ".sql" passes:
// no stem is needed.
TEST(IsDumpName, PatternsOnTheLowerCasedFileName) {
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/db/main.sql", true},   {"/db/MAIN.SQL.GZ", true},
      {"/db/x.sql.zst", true},  {"/db/x.dump", true},
      {"/db/x.pgdump", true},   {"x.sql", true},
      {"/db/x.sql.bak", false}, {"/db.sql/readme", false},
      {"/db/sql", false},       {"/db/x.tar.gz", false},
      {".sql", true},           {"/db/x.sql.xz", true},
      {"/db/x.SQL.BZ2", true},  {"/db/x.dump.zst", true},
      {"/db/x.dump.gz", true},  {"/db/x.dump.bz2.part", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDumpName(c.path), c.want) << c.path;
}

TEST(Results, DumpFlowOverTwoResultsPosts) {
  Host h =
      Running({{.Repo = "a", .Kind = "lock"}, {.Repo = "a", .Kind = "find", .Snapshot = "s1"}});
  // The repository already knows /old and the last dump seen there, but the search below finds
  // nothing in it. That leads to the "missing" verdict at the end, which takes "app.sql" from this
  // name.
  h.repos["a"] = RepoState{.DumpDirs = {"/old"}, .DumpName = {{"/old", "/old/app.sql"}}};
  TaskResult found = Result(2, "find");
  // /db2 comes first here, but /db/main.sql is the first to be read back, so the order of the
  // reads is not the order of the search result.
  found.Found = {{.Path = "/db2/app.sql", .Size = 10 * kMiB},
                 {.Path = "/db/main.sql", .Size = 150 * kMiB}};

  StepOutput out = h.Send(kNow, ResultsReport("1", {Result(1, "lock"), found}));

  // The reads go out as a further batch of the same run, numbered on.
  EXPECT_EQ(out.Response.Run, "1");
  EXPECT_EQ(Kinds(out.Response.Tasks), (std::vector<std::string>{"a:dump", "a:dump"}));
  ASSERT_EQ(out.Response.Tasks.size(), 2u);
  // NextID was 2 after the two opening tasks, so the reads get 3 and 4.
  EXPECT_EQ(out.Response.Tasks[0].ID, 3);
  EXPECT_EQ(out.Response.Tasks[0].Path, "/db/main.sql");
  // The search result sets no snapshot; the read gets "s1" from the find task stored in the run.
  EXPECT_EQ(out.Response.Tasks[0].Snapshot, "s1");
  EXPECT_EQ(out.Response.Tasks[0].Label, "reading back main.sql — a…");
  EXPECT_EQ(out.Response.Tasks[1].ID, 4);
  EXPECT_EQ(out.Response.Tasks[1].Path, "/db2/app.sql");
  EXPECT_FALSE(out.Progress.has_value());
  // Even the verdict on /old, which needs no read, is held back until the reads are in, so the
  // list later goes out complete.
  EXPECT_TRUE(RepoOf(out.CheckIn, "a").Dumps.empty());
  // New directories go behind the known ones in the order of the search result. /old stays
  // although it is empty now, and so still gets a verdict.
  EXPECT_EQ(h.repos["a"].DumpDirs, (std::vector<std::string>{"/old", "/db2", "/db"}));
  EXPECT_EQ(h.repos["a"].DumpSnap, "s1");
  EXPECT_EQ(h.repos["a"].DumpSearched, kNow);
  ASSERT_TRUE(h.state.Run.has_value());
  // The reads are added to the run's list and replace nothing: 2 + 2 = 4. Their answers are
  // matched against this list in the next post.
  EXPECT_EQ(h.state.Run->Tasks.size(), 4u);
  // Counts the reads still open for the repository; the verdicts go out once both are answered.
  EXPECT_EQ(h.state.Run->DumpLeft.at("a"), 2);

  // A copy, because `out` is overwritten by the next step while the tasks are still needed to
  // build the answers.
  const std::vector<Task> reads = out.Response.Tasks;
  // The answers come in reverse order, yet the verdicts below start with /db/main.sql: their order
  // does not depend on the agent's.
  out = h.Send(kNow + 1min,
               ResultsReport("1", {DumpRead(reads[1], 10 * kMiB), DumpRead(reads[0], 150 * kMiB)}));

  EXPECT_TRUE(out.Response.Tasks.empty());
  EXPECT_FALSE(h.state.Run.has_value());
  // Progress was absent after the first post, when the reads were still to come, and appears now
  // that the run has ended.
  EXPECT_EQ(out.Progress, (protocol::Progress{.Scheduled = true}));
  // The trailing slash in "/old/" marks a verdict on a directory instead of a file. It has no
  // format or size, as nothing was read there.
  const std::vector<DumpCheck> want = {
      {.Path = "/db/main.sql",
       .Snapshot = "s1",
       .Format = "sql",
       .SizeBytes = 150 * kMiB,
       .Status = "ok",
       .Detail = "sql, 150.0 MB — complete"},
      {.Path = "/db2/app.sql",
       .Snapshot = "s1",
       .Format = "sql",
       .SizeBytes = 10 * kMiB,
       .Status = "ok",
       .Detail = "sql, 10.0 MB — complete"},
      {.Path = "/old/",
       .Snapshot = "s1",
       .Status = "fail",
       .Detail = "missing: no database dump in /old in the newest backup — earlier backups had "
                 "app.sql"},
  };
  EXPECT_EQ(RepoOf(out.CheckIn, "a").Dumps, want);
  // After a good read, this size becomes the reference that the next dump from /db is measured
  // against.
  EXPECT_EQ(h.repos["a"].DumpSize.at("/db"), 150 * kMiB);
  EXPECT_EQ(h.repos["a"].DumpName.at("/db2"), "/db2/app.sql");
}

TEST(Results, WhatASearchOrListingYields) {
  // One dump in each of /d00 to /d11, two more than the ten that are read back after one search.
  const auto twelve = [] {
    std::vector<FileFact> files;
    for (int i = 0; i < 12; ++i) files.push_back({.Path = fmt::format("/d{:02}/x.sql", i)});
    return files;
  }();
  const struct {
    std::string name;
    std::string kind;
    std::vector<std::string> dirs;  // known before
    std::vector<FileFact> found;
    std::string err;
    // Dump tasks expected in the response. Where this is above 0, `dumps` is empty, because the
    // verdicts wait for the reads.
    size_t reads;
    std::vector<DumpCheck> dumps;  // verdicts in the check-in when nothing is read
  } cases[] = {
      {"twelve dumps in twelve directories", "find", {}, twelve, "", 10, {}},
      {"a dump too large to read back",
       "find",
       {},
       {{.Path = "/db/big.sql", .Size = 60 * kGiB}},
       "",
       0,
       {{.Path = "/db/big.sql",
         .Snapshot = "s1",
         .SizeBytes = 60 * kGiB,
         .Status = "ok",
         .Detail = "present, 60.0 GB — too large to read back every night, not checked"}}},
      {"a listing keeps dump files only",
       "ls",
       {"/db"},
       {{.Path = "/db/readme.txt", .Size = 5}, {.Path = "/db/X.SQL.GZ", .Size = 5}},
       "",
       1,
       {}},
      {"a listing without dumps",
       "ls",
       {"/db"},
       {{.Path = "/db/readme.txt", .Size = 5}},
       "",
       0,
       {{.Path = "/db/",
         .Snapshot = "s1",
         .Status = "fail",
         .Detail = "missing: no database dump in /db in the newest backup"}}},
      {"a search that failed", "find", {"/db"}, {}, "repository is locked", 0, {}},
  };
  for (const auto& c : cases) {
    Host h = Running({{.Repo = "a", .Kind = c.kind, .Snapshot = "s1"}});
    // The listing without dumps fails for "/db" because the directory is known from before; a file
    // that is no dump does not count as its content.
    h.repos["a"].DumpDirs = c.dirs;
    TaskResult r = Result(1, c.kind);
    r.Found = c.found;
    r.Err = c.err;
    const StepOutput out = h.Send(kNow, ResultsReport("1", {r}));
    EXPECT_EQ(OfKind(out.Response.Tasks, protocol::kTaskDump).size(), c.reads) << c.name;
    // RepoOf fails the test when there is no record at all, so even the failed search must report
    // the repository, only without dump verdicts.
    EXPECT_EQ(RepoOf(out.CheckIn, "a").Dumps, c.dumps) << c.name;
    // A search stamps its time even when it failed; a listing leaves the stamp at zero.
    EXPECT_EQ(h.repos["a"].DumpSearched.IsZero(), c.kind != "find") << c.name;
    // The snapshot is noted on success only. After "repository is locked" the state has a search
    // time but no snapshot, so the two fields must not be taken for one another.
    EXPECT_EQ(h.repos["a"].DumpSnap, c.err.empty() ? "s1" : "") << c.name;
    if (c.reads > 0) {
      // The entry itself has to exist, since at() throws without it: the run already holds a list
      // for the repository, with no verdict in it yet.
      EXPECT_TRUE(h.state.Run->Dumps.at("a").empty()) << c.name;
    }
  }
}

TEST(Results, DumpReadAgainstThePreviousGoodDump) {
  const struct {
    std::string name;
    int64_t previous;  // size of the last good dump from the directory; 0 for none
    int64_t size;
    std::string state;
    std::string status;
    int64_t reference;  // the directory's reference size afterwards
  } cases[] = {
      {"under half the previous size", 100 * kMiB, 40 * kMiB, "complete", "warn", 100 * kMiB},
      {"more than half", 100 * kMiB, 60 * kMiB, "complete", "ok", 60 * kMiB},
      {"first dump", 0, 1024, "complete", "ok", 1024},
      {"damaged", 100 * kMiB, 5 * kMiB, "damaged", "fail", 100 * kMiB},
  };
  for (const auto& c : cases) {
    // Has no number yet. Running numbers its own copy, so `sent` below has to be given the same 1
    // by hand.
    const Task read{.Repo = "a", .Kind = "dump", .Snapshot = "s1", .Path = "/db/main.sql"};
    Host h = Running({read});
    // For 0 the entry is left out altogether, so "first dump" covers a directory without a
    // reference, not one with a stored size of 0.
    if (c.previous > 0) h.repos["a"].DumpSize["/db"] = c.previous;
    // The search that would have set this count is not played here. With one read open, the single
    // answer below releases the verdict at once.
    h.state.Run->DumpLeft["a"] = 1;
    Task sent = read;
    sent.ID = 1;
    const StepOutput out = h.Send(kNow, ResultsReport("1", {DumpRead(sent, c.size, c.state)}));
    const auto& dumps = RepoOf(out.CheckIn, "a").Dumps;
    ASSERT_EQ(dumps.size(), 1u) << c.name;
    EXPECT_EQ(dumps[0].Status, c.status) << c.name;
    // The reference moves with an "ok" verdict only. Half of 100 MiB is 50: a dump of 40 warns and
    // leaves 100 in place, one of 60 passes and becomes the reference. If the 40 were taken over,
    // the next dump of that size would look normal.
    EXPECT_EQ(h.repos["a"].DumpSize["/db"], c.reference) << c.name;
    // Unlike the size, the name is recorded for a small or damaged dump too.
    EXPECT_EQ(h.repos["a"].DumpName["/db"], "/db/main.sql") << c.name;
    if (c.status == "warn") {
      EXPECT_EQ(dumps[0].Detail,
                "much smaller than the previous dump: 40.0 MB now vs 100.0 MB before — a "
                "database may be missing from it");
    }
  }
}

TEST(Results, RestoreVerdictStampsTheSnapshot) {
  const struct {
    std::string name;
    bool notFound;
    std::string err;
    std::string settingsPath;
    std::string status;
    std::string sample;  // recorded sample afterwards
  } cases[] = {
      {"restored", false, "", "", "ok", "/srv/f"},
      {"sample gone", true, "", "", "warn", "/srv/f"},
      {"read failed", false, "bad blob", "", "fail", "/srv/f"},
      {"host setting names the file", false, "", "/etc/hosts", "ok", ""},
  };
  for (const auto& c : cases) {
    Host h = Running({{.Repo = "a", .Kind = "restore", .Snapshot = "s1"}}, "verify");
    // The result names /srv/f in all four cases, but with a path in the settings no sample is
    // recorded for the snapshot.
    h.settings.RestorePath = c.settingsPath;
    // s1 is neither the first entry nor untested: it has an "ok" from February. The new stamp must
    // land on the snapshot named by the task and replace the old one.
    h.snaps["a"] = {{.ID = "s2", .Time = T("2026-03-02T00:00:00Z")},
                    {.ID = "s1",
                     .Time = T("2026-03-01T00:00:00Z"),
                     .Status = "ok",
                     .VerifiedAt = T("2026-02-01T00:00:00Z")}};
    TaskResult r = Result(1, "restore");
    r.NotFound = c.notFound;
    r.Err = c.err;
    r.Path = "/srv/f";
    r.DurationMs = 1500;
    const StepOutput out = h.Send(kNow, ResultsReport("1", {r}));

    const protocol::RepoReport& a = RepoOf(out.CheckIn, "a");
    ASSERT_EQ(a.Results.size(), 1u) << c.name;
    EXPECT_EQ(a.Results[0].Kind, "restore_test") << c.name;
    EXPECT_EQ(a.Results[0].Status, c.status) << c.name;
    EXPECT_EQ(a.Results[0].SnapshotID, "s1") << c.name;
    EXPECT_EQ(a.Results[0].DurationMs, 1500) << c.name;
    ASSERT_EQ(a.Snapshots.size(), 2u) << c.name;
    // The new verdict replaces the stored "ok" also when it is worse, as for a sample that is gone
    // ("warn") or a read error ("fail").
    EXPECT_EQ(a.Snapshots[1].Status, c.status) << c.name;
    // Moves to now even after a failure, so it tells when the snapshot was last tested, not when
    // it last passed.
    EXPECT_EQ(a.Snapshots[1].VerifiedAt, kNow) << c.name;
    EXPECT_EQ(a.Snapshots[0].VerifiedAt, std::nullopt) << c.name;
    const auto& samples = h.repos["a"].Samples;
    // `samples` is a const reference, which rules out operator[]; a snapshot without a sample
    // reads as "".
    EXPECT_EQ(samples.contains("s1") ? samples.at("s1") : "", c.sample) << c.name;
    // The test counts as done whatever its verdict, a failed read included.
    EXPECT_EQ(out.Progress, (protocol::Progress{.Total = 1, .Done = 1})) << c.name;
  }
}

TEST(Results, MeasurementsAndScans) {
  Host h = Running({{.Kind = "host_scan"},
                    {.Repo = "a", .Kind = "stats"},
                    {.Repo = "a", .Kind = "content_size", .Snapshot = "s1"},
                    {.Repo = "a", .Kind = "snapshot_size", .Snapshot = "s1"},
                    {.Repo = "a", .Kind = "snapshot_size", .Snapshot = "gone"}});
  h.snaps["a"] = {{.ID = "s1", .Time = T("2026-03-01T00:00:00Z")}};
  TaskResult scan = Result(1, "host_scan", "");
  scan.Caches = {{.Path = "/root/.cache/restic", .Bytes = 10, .FreeBytes = 20, .TotalBytes = 30}};
  scan.ResticVersion = "restic 0.16.4";
  TaskResult stats = Result(2, "stats");
  // What Bytes means depends on the kind: here the size of the repository (5000), for content_size
  // the snapshot's ContentBytes (3400), for snapshot_size its SizeBytes (800).
  stats.Bytes = 5000;
  TaskResult content = Result(3, "content_size");
  content.Files = 12;
  content.Bytes = 3400;
  TaskResult size = Result(4, "snapshot_size");
  size.Bytes = 800;
  // The host lists no snapshot "gone", so this answer must neither add one nor touch s1, whose
  // size stays 800.
  TaskResult gone = Result(5, "snapshot_size");
  gone.Bytes = 1;

  const StepOutput out = h.Send(kNow, ResultsReport("1", {scan, stats, content, size, gone}));

  EXPECT_EQ(h.state.ResticVersion, "restic 0.16.4");
  ASSERT_TRUE(out.CheckIn.Health.has_value());
  EXPECT_EQ(out.CheckIn.Health->Caches, scan.Caches);
  EXPECT_EQ(out.CheckIn.Health->ResticVersion, "restic 0.16.4");
  const protocol::RepoReport& a = RepoOf(out.CheckIn, "a");
  EXPECT_EQ(a.SizeBytes, 5000);
  // Measurements are no verdicts; the list stays null, which is more than being empty.
  EXPECT_TRUE(a.Results.IsNull());
  ASSERT_EQ(a.Snapshots.size(), 1u);
  EXPECT_EQ(a.Snapshots[0], (protocol::SnapshotInfo{.ID = "s1",
                                                    .Time = T("2026-03-01T00:00:00Z"),
                                                    .SizeBytes = 800,
                                                    .Files = 12,
                                                    .ContentBytes = 3400,
                                                    .Measured = true}));
}

TEST(Results, FailedMeasurementsChangeNothing) {
  Host h = Running({{.Kind = "host_scan"},
                    {.Repo = "a", .Kind = "stats"},
                    {.Repo = "a", .Kind = "content_size", .Snapshot = "s1"},
                    {.Repo = "a", .Kind = "exists", .Snapshot = "s1", .Paths = {"/srv"}}});
  h.state.ResticVersion = "restic 0.14.0";
  h.snaps["a"] = {{.ID = "s1", .Time = T("2026-03-01T00:00:00Z")}};
  std::vector<TaskResult> results;
  for (int64_t id = 1; id <= 4; ++id) {
    // IDs count from 1 and the list from 0. The first task is the host scan, the one without a
    // repository.
    TaskResult r = Result(id, h.state.Run->Tasks[id - 1].Kind, id == 1 ? "" : "a");
    r.Err = "timed out";
    // A value that must not get through: with Err set, the repository size below stays 0 instead
    // of 99.
    r.Bytes = 99;
    results.push_back(r);
  }
  const StepOutput out = h.Send(kNow, ResultsReport("1", results));
  EXPECT_EQ(h.state.ResticVersion, "restic 0.14.0");
  EXPECT_EQ(RepoOf(out.CheckIn, "a").SizeBytes, 0);
  // A failed path check leaves the answer open; it does not count /srv as missing.
  EXPECT_FALSE(h.repos["a"].ReqKnown);
  EXPECT_TRUE(RepoOf(out.CheckIn, "a").Snapshots.empty());  // nothing changed, nothing sent
}

TEST(Results, LockVerdicts) {
  // Four snapshots exactly one day apart, which is where the "usual 24h between backups" in the
  // expected text comes from.
  const auto daily = [] {
    std::vector<protocol::SnapshotInfo> snaps;
    for (int d = 1; d <= 4; ++d) {
      snaps.push_back(
          {.ID = fmt::format("s{}", d), .Time = T(fmt::format("2026-03-0{}T01:00:00Z", d))});
    }
    return snaps;
  }();
  const struct {
    std::string name;
    bool locked;
    // In seconds: 30 * 3600 is the "30h" of the text.
    int64_t age;
    std::string status;
    std::string detail;
  } cases[] = {
      {"no lock", false, 0, "ok",
       "no repository lock — backups are not blocked by a stuck restic process"},
      {"failed lock check reads as no lock", false, 500, "ok",
       "no repository lock — backups are not blocked by a stuck restic process"},
      {"locked for 30 hours", true, 30 * 3600, "warn",
       "repository locked for 30h — longer than the usual 24h between backups; a previous "
       "backup looks stuck and new backups can't run until this lock is cleared"},
      {"locked for an hour", true, 3600, "warn",
       "repository is locked — a backup looks to be running right now"},
  };
  for (const auto& c : cases) {
    Host h = Running({{.Repo = "a", .Kind = "lock"}}, "live");
    h.snaps["a"] = daily;
    TaskResult r = Result(1, "lock");
    // The age matters only together with this flag: 500 seconds without a lock still give "ok".
    r.Locked = c.locked;
    r.LockAge = c.age;
    const StepOutput out = h.Send(kNow, ResultsReport("1", {r}));
    const auto& results = RepoOf(out.CheckIn, "a").Results;
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].Status, c.status) << c.name;
    // Both locks are a "warn", so the text alone tells them apart: 30 hours exceed the 24 between
    // backups and read as stuck, one hour reads as a running backup.
    EXPECT_EQ(results[0].Detail, c.detail) << c.name;
  }
}

// Tasks the agent set aside (they came back without a result, before or after answered ones)
// go out again after the follow-up reads; a verify batch cut at its limit and a cancelled one
// hand nothing out again.
TEST(Results, TasksSetAsideGoOutAgainAfterTheFollowUps) {
  const std::vector<Task> tasks = {{.Repo = "a", .Kind = "lock"},
                                   {.Repo = "a", .Kind = "check"},
                                   {.Repo = "a", .Kind = "restore", .Snapshot = "s1"},
                                   {.Repo = "a", .Kind = "find", .Snapshot = "s1"},
                                   {.Repo = "b", .Kind = "lock"},
                                   {.Repo = "b", .Kind = "find", .Snapshot = "t1"}};
  // A task that failed has still been answered, so the check is not among those sent again.
  TaskResult failed = Result(2, "check");
  failed.Err = "pack 1234: unexpected file size";
  TaskResult found = Result(6, "find", "b");
  found.Found = {{.Path = "/db/x.sql", .Size = 100}};
  // Tasks 3 and 4 have no result although 5 and 6 do: a gap in the middle of the batch.
  const std::vector<TaskResult> answered = {Result(1, "lock"), failed, Result(5, "lock", "b"),
                                            found};
  const struct {
    std::string name;
    std::string mode;
    bool cancelled;
    // The whole next batch in order: first the read that follows from the search in "b", then the
    // tasks set aside, in their old order.
    std::vector<std::string> again;
  } cases[] = {
      {"scheduled", "scheduled", false, {"b:dump", "a:restore", "a:find"}},
      {"live", "live", false, {"b:dump", "a:restore", "a:find"}},
      {"verify cut at its limit", "verify", false, {"b:dump"}},
      {"cancelled", "live", true, {}},
  };
  for (const auto& c : cases) {
    Host h = Running(tasks, c.mode);
    // When the run is cancelled, even the dump found in "b" is not read back.
    const StepOutput out = h.Send(kNow, ResultsReport("1", answered, c.cancelled));
    EXPECT_EQ(Kinds(out.Response.Tasks), c.again) << c.name;
    if (c.again.size() == 3) {
      // A repeated task gets a new number: six were handed out, the read takes 7 and the restore
      // 8, not its former 3.
      EXPECT_EQ(out.Response.Tasks[1].ID, 8) << c.name;
      EXPECT_EQ(out.Response.Tasks[1].Snapshot, "s1") << c.name;
    }
  }
  // A batch cut at its end (nothing answered after the gap) is the same: its rest goes out again.
  Host h = Running(tasks);
  const StepOutput out = h.Send(kNow, ResultsReport("1", {Result(1, "lock")}));
  EXPECT_EQ(Kinds(out.Response.Tasks),
            (std::vector<std::string>{"a:check", "a:restore", "a:find", "b:lock", "b:find"}));
}

TEST(Results, SkippedAndUnknownResultsAreIgnored) {
  Host h = Running({{.Repo = "a", .Kind = "stats"}}, "live");
  TaskResult skipped = Result(1, "stats");
  skipped.Skipped = true;
  skipped.Bytes = 5;
  // The run has a single task, so ID 7 matches nothing.
  TaskResult stray = Result(7, "stats", "b");
  stray.Bytes = 6;
  const StepOutput out = h.Send(kNow, ResultsReport("1", {skipped, stray}));
  EXPECT_TRUE(out.CheckIn.Repos.empty());
  EXPECT_TRUE(out.CheckIn.Health.has_value());
  // A skipped result settles its task. One that came back without a result would go out again and
  // keep the run open.
  EXPECT_FALSE(h.state.Run.has_value());
  EXPECT_EQ(out.Progress, (protocol::Progress{.Label = "No repositories reported."}));
  // contains() leaves the map alone, while h.repos["b"] would create the entry it looks for.
  EXPECT_FALSE(h.repos.contains("b"));
}

TEST(Results, CheckVerdictCarriesItsDuration) {
  // The result says no more than "check"; that every byte was read is known from ReadData on the
  // stored task, which makes the verdict "integrity_full".
  Host h = Running({{.Repo = "a", .Kind = "check", .ReadData = true}});
  TaskResult r = Result(1, "check");
  r.DurationMs = 42000;
  const StepOutput out = h.Send(kNow, ResultsReport("1", {r}));
  const auto& results = RepoOf(out.CheckIn, "a").Results;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (protocol::CheckResult{
                            .Kind = "integrity_full",
                            .Status = "ok",
                            .Detail = "full restic check passed — every byte re-read, no errors",
                            .DurationMs = 42000}));
}

}  // namespace
}  // namespace ambervane::brain
