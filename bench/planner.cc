// Planner step time: a facts report of 20 repositories × 1,000 snapshots (a routine report and
// one that plans a deep pass everywhere), and a results report of 50 tasks over the same host.
// Run by hand: bench_planner. The input is copied outside the timed region; Step takes it by
// value as the report handler hands it over.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "server/brain/step.h"

namespace {

using ambervane::common::Time;
using ambervane::protocol::RepoFacts;
using ambervane::protocol::SnapshotFact;
using ambervane::protocol::SnapshotInfo;
using ambervane::protocol::Task;
using ambervane::protocol::TaskResult;
namespace brain = ambervane::brain;

constexpr int kRepos = 20;
constexpr int kSnapshots = 1000;
constexpr int64_t kHour = 3600;

const Time kNow = Time::FromUnix(1772704800);  // 2026-03-05T10:00:00Z

std::string repoName(int r) { return fmt::format("repo{:02}", r); }
std::string snapID(int r, int s) { return fmt::format("{:04x}{:04x}", r, s); }
// Hourly snapshots, the newest an hour before now.
Time snapTime(int s) { return Time::FromUnix(kNow.UnixSeconds() - (kSnapshots - s) * kHour); }

// A host that reported before: every repository known, its snapshots stored, half of them
// verified at some point, the newest measured.
brain::StepInput knownHost() {
  brain::StepInput in;
  in.Now = kNow;
  in.Settings = brain::PlanSettings{.PollSec = 900,
                                    .RecheckDays = 7,
                                    .Coverage = 2,
                                    .StartTime = "02:00",
                                    .Integrity = true,
                                    .Restore = true,
                                    .Required = {"/srv/data", "/etc"}};
  in.State.Scanned = kNow;
  in.Report = ambervane::protocol::Report{.HostName = "bench",
                                          .AgentVersion = "106",
                                          .SentAt = kNow,
                                          .Facts = ambervane::protocol::HostFacts{}};
  for (int r = 0; r < kRepos; ++r) {
    const std::string name = repoName(r);
    RepoFacts f{.Name = name, .Path = "/backup/" + name};
    std::vector<SnapshotInfo> stored;
    brain::RepoState& s = in.Repos[name];
    s.Path = f.Path;
    s.LastDeep = Time::FromUnix(kNow.UnixSeconds() - kHour);
    s.KeysChecked = s.LastDeep;
    s.WatchingSince = Time::FromUnix(kNow.UnixSeconds() - 100 * 24 * kHour);
    for (int i = 0; i < kSnapshots; ++i) {
      SnapshotFact snap{.ID = snapID(r, i), .Time = snapTime(i), .Paths = {"/srv", "/etc"}};
      SnapshotInfo info{.ID = snap.ID, .Time = snap.Time, .Paths = snap.Paths};
      if (i % 2 == 0) {
        info.Status = "ok";
        info.VerifiedAt = Time::FromUnix(kNow.UnixSeconds() - (i % 40) * 24 * kHour);
        info.SizeBytes = 1 << 20;
      }
      s.Seen.push_back(snap.ID);
      f.Snapshots.push_back(std::move(snap));
      stored.push_back(std::move(info));
    }
    s.ReqKnown = true;
    s.ReqSnap = snapID(r, kSnapshots - 1);
    s.ReqKey = "/srv/data\n/etc";
    s.Covered = {"/srv/data", "/etc"};
    s.DumpSnap = s.ReqSnap;
    in.Report.Facts->Repos.push_back(std::move(f));
    in.Snaps[name] = std::move(stored);
  }
  return in;
}

void runStep(benchmark::State& bm, const brain::StepInput& input) {
  size_t tasks = 0;
  for (auto _ : bm) {
    bm.PauseTiming();
    brain::StepInput in = input;
    bm.ResumeTiming();
    brain::StepOutput out = brain::Step(std::move(in));
    tasks = out.Response.Tasks.size();
    benchmark::DoNotOptimize(out);
  }
  bm.counters["tasks"] = static_cast<double>(tasks);
}

// Nothing due: intake, snapshot lists with their stored verdicts, retention, health.
void BM_FactsRoutine(benchmark::State& bm) { runStep(bm, knownHost()); }

// A deep pass everywhere: restore candidates picked from 1,000 snapshots per repository.
void BM_FactsDeepPass(benchmark::State& bm) {
  brain::StepInput in = knownHost();
  in.Pending.CheckNow = true;
  runStep(bm, in);
}

// 50 results of one run: per repository of ten a lock, a check, a restore with its size and a
// content measurement, stamped into 1,000-entry snapshot lists.
void BM_Results50(benchmark::State& bm) {
  brain::StepInput in = knownHost();
  in.Report.Facts.reset();
  brain::Run run{.ID = "1", .Mode = "scheduled"};
  std::vector<TaskResult> results;
  for (int r = 0; r < 10; ++r) {
    const std::string name = repoName(r);
    const std::string snap = snapID(r, r * 7);
    for (const char* kind : {"lock", "check", "restore", "snapshot_size", "content_size"}) {
      Task t{.ID = ++run.NextID, .Repo = name, .Kind = kind, .Snapshot = snap};
      run.Tasks.push_back(t);
      results.push_back(TaskResult{.ID = t.ID,
                                   .Repo = name,
                                   .Kind = kind,
                                   .DurationMs = 1000,
                                   .Bytes = 4096,
                                   .Files = 10,
                                   .Path = "/srv/data/file"});
    }
  }
  in.Report.Run = run.ID;
  in.Report.Results = std::move(results);
  in.State.Run = std::move(run);
  runStep(bm, in);
}

BENCHMARK(BM_FactsRoutine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FactsDeepPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Results50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
