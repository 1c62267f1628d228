// Result digestion: task results into check results, verdicts, state and follow-up dump reads.
#include "server/brain/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/brain/facts.h"
#include "server/brain/job.h"
#include "server/brain/plan.h"
#include "server/brain/stepper.h"
#include "server/brain/words.h"

namespace ambervane::brain {
namespace {

using protocol::Task;
using protocol::TaskResult;

// Shell-style match of `name` against `pattern` with "*" (any run) and "?" (one byte).
bool wildcard(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A lock age in seconds as the agent sent it, held to what nanoseconds can carry.
std::chrono::nanoseconds lockAge(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::clamp<int64_t>(seconds, -kMax, kMax));
}

}  // namespace

bool isDumpName(std::string_view path) {
  std::string name(baseName(path));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(dumpPatterns.begin(), dumpPatterns.end(),
                     [&](std::string_view pattern) { return wildcard(pattern, name); });
}

std::vector<Task> step::unanswered() const {
  std::vector<Task> out;
  const Run& run = *out_.State.Run;
  // A verify batch ends at its time limit; what it did not reach is dropped.
  if (run.Mode == protocol::kProgressVerify) return out;
  std::set<int64_t> answered;
  for (const TaskResult& r : in_.Report.Results) answered.insert(r.ID);
  // The agent always runs a batch's first task first: the smallest answered id of the run
  // opens the batch these results answer.
  auto first = std::find_if(run.Tasks.begin(), run.Tasks.end(),
                            [&](const Task& t) { return answered.contains(t.ID); });
  for (auto it = first; it != run.Tasks.end(); ++it) {
    if (answered.contains(it->ID)) continue;
    out.push_back(*it);
    out.back().ID = 0;
  }
  return out;
}

void step::results() {
  // Tasks of the batch that came back without a result were set aside by the agent (a
  // repository that showed damage waits behind the others): they go out again after the
  // follow-ups.
  std::vector<Task> again = unanswered();
  std::vector<Task> follow;
  for (const TaskResult& r : in_.Report.Results) {
    const Run& run = *out_.State.Run;
    auto it = std::find_if(run.Tasks.begin(), run.Tasks.end(),
                           [&](const Task& t) { return t.ID == r.ID; });
    if (it == run.Tasks.end() || r.Skipped) continue;
    const Task t = *it;  // a copy: digesting may hand out tasks to the same run
    digest(t, r, follow);
  }
  follow.insert(follow.end(), again.begin(), again.end());
  if (follow.empty() || in_.Report.Cancelled) {
    end(in_.Report.Cancelled);
  } else {
    hand(std::move(follow));
  }
  finish();
}

void step::digest(const Task& t, const TaskResult& r, std::vector<Task>& follow) {
  const common::Time& now = in_.Now;
  if (t.Kind == protocol::kTaskHostScan) {
    if (r.Err.empty()) {
      out_.State.Caches = r.Caches;
      out_.State.ResticVersion = r.ResticVersion;
    }
    return;
  }
  RepoState& s = repo(t.Repo);
  protocol::RepoReport& rep = report(t.Repo);
  auto record = [&](protocol::CheckResult res) {
    res.DurationMs = r.DurationMs;
    rep.Results.push_back(res);
    noteWorst(t.Repo, res);
    return res;
  };

  if (t.Kind == protocol::kTaskKeys) {
    if (r.Err.empty()) s.Keys = r.Count;
    s.KeysChecked = now;  // a failed count is not retried before tomorrow either
  } else if (t.Kind == protocol::kTaskLock) {
    // The verdict rests on `locked` alone; a lock check that failed reads as no lock.
    record(r.Locked ? lockResult(lockAge(r.LockAge), snapList(t.Repo)) : noLockResult());
  } else if (t.Kind == protocol::kTaskCheck) {
    record(checkResult(s.Part, r, t));
  } else if (t.Kind == protocol::kTaskStats) {
    if (r.Err.empty()) rep.SizeBytes = r.Bytes;
  } else if (t.Kind == protocol::kTaskExists) {
    if (r.Err.empty()) {
      s.Required.clear();
      for (const std::string& p : t.Paths) {
        auto found = r.Exists.find(p);
        s.Required.push_back({.Path = p, .Found = found != r.Exists.end() && found->second});
      }
      s.Covered = t.Paths;
      s.ReqSnap = t.Snapshot;
      s.ReqKnown = true;
      s.ReqKey = required().second;
    }
  } else if (t.Kind == protocol::kTaskJobLog) {
    readLog(s, r);
    rep.Job = jobDiag(s);
  } else if (t.Kind == protocol::kTaskRestore) {
    const protocol::CheckResult res = record(restoreResult(t.Snapshot, r));
    // Later tests of this snapshot restore the same file.
    if (!r.Path.empty() && in_.Settings.RestorePath.empty()) s.Samples[t.Snapshot] = r.Path;
    // A pass ends the repeats: a later failure is repeated at the next cycle again.
    if (res.Status == protocol::kStatusOk) std::erase(s.Retested, t.Snapshot);
    // Any verdict, "fail" included, records when the snapshot was last tested.
    stamp(t.Repo, t.Snapshot, [&](protocol::SnapshotInfo& info) {
      info.Status = res.Status;
      info.VerifiedAt = now;
    });
    ++out_.State.Run->Done;
  } else if (t.Kind == protocol::kTaskContentSize) {
    if (r.Err.empty()) {
      stamp(t.Repo, t.Snapshot, [&](protocol::SnapshotInfo& info) {
        info.Files = r.Files;
        info.ContentBytes = r.Bytes;
        info.Measured = true;
      });
    }
  } else if (t.Kind == protocol::kTaskSnapshotSize) {
    if (r.Err.empty()) {
      stamp(t.Repo, t.Snapshot, [&](protocol::SnapshotInfo& info) { info.SizeBytes = r.Bytes; });
    }
  } else if (t.Kind == protocol::kTaskFind || t.Kind == protocol::kTaskLs) {
    for (Task& next : dumpsFound(s, t, r)) follow.push_back(std::move(next));
  } else if (t.Kind == protocol::kTaskDump) {
    dumpRead(s, t, r);
  }
  rep.Health = health(s);
}

std::vector<Task> step::dumpsFound(RepoState& s, const Task& t, const TaskResult& r) {
  const bool search = t.Kind == protocol::kTaskFind;
  if (search) s.DumpSearched = in_.Now;  // whatever the outcome: searches are weekly at most
  if (!r.Err.empty()) return {};

  std::vector<protocol::FileFact> kept;
  for (const protocol::FileFact& file : r.Found) {
    if (search) {
      std::string dir = dirPart(file.Path);
      if (std::find(s.DumpDirs.begin(), s.DumpDirs.end(), dir) == s.DumpDirs.end()) {
        s.DumpDirs.push_back(std::move(dir));
      }
    }
    // A listing shows every file of the directories; only dump files count.
    if (search || isDumpName(file.Path)) kept.push_back(file);
  }
  s.DumpSnap = t.Snapshot;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.Path < b.Path; });

  std::set<std::string> holding;
  for (const protocol::FileFact& file : kept) holding.insert(dirPart(file.Path));
  std::vector<Task> reads;
  std::vector<protocol::DumpCheck> verdicts;
  for (size_t i = 0; i < kept.size() && i < kMaxDumpFiles; ++i) {
    const protocol::FileFact& file = kept[i];
    if (file.Size <= kMaxDumpRead) {
      reads.push_back(
          Task{.Repo = t.Repo,
               .Kind = std::string(protocol::kTaskDump),
               .Label = "reading back " + std::string(baseName(file.Path)) + " — " + t.Repo + "…",
               .Snapshot = t.Snapshot,
               .Path = file.Path});
    } else {
      verdicts.push_back(protocol::DumpCheck{
          .Path = file.Path,
          .Snapshot = t.Snapshot,
          .SizeBytes = file.Size,
          .Status = std::string(protocol::kStatusOk),
          .Detail = fmt::format("present, {} — too large to read back every night, not checked",
                                humanGB(file.Size))});
    }
  }
  for (const std::string& dir : s.DumpDirs) {
    if (holding.contains(dir)) continue;
    std::string detail = "missing: no database dump in " + dir + " in the newest backup";
    if (auto last = s.DumpName.find(dir); last != s.DumpName.end() && !last->second.empty()) {
      detail += " — earlier backups had " + std::string(baseName(last->second));
    }
    verdicts.push_back(protocol::DumpCheck{.Path = dir + "/",
                                           .Snapshot = t.Snapshot,
                                           .Status = std::string(protocol::kStatusFail),
                                           .Detail = std::move(detail)});
  }

  if (!reads.empty()) {
    // The verdicts wait in the run until the last read of this repository is digested.
    Run& run = *out_.State.Run;
    run.Dumps[t.Repo] = std::move(verdicts);
    run.DumpLeft[t.Repo] = static_cast<int64_t>(reads.size());
    return reads;
  }
  // Without verdicts the repository's stored ones stay.
  report(t.Repo).Dumps = std::move(verdicts);
  return {};
}

void step::dumpRead(RepoState& s, const Task& t, const TaskResult& r) {
  protocol::DumpCheck v = dumpCheck(t, r);
  const std::string dir = dirPart(t.Path);
  const auto previous = s.DumpSize.find(dir);
  if (v.Status == protocol::kStatusOk && previous != s.DumpSize.end() && previous->second > 0 &&
      static_cast<__int128>(v.SizeBytes) * 100 < static_cast<__int128>(previous->second) * 50) {
    v.Status = protocol::kStatusWarn;
    v.Detail = fmt::format(
        "much smaller than the previous dump: {} now vs {} before — a database may be missing "
        "from it",
        humanGB(v.SizeBytes), humanGB(previous->second));
  }
  // A shrunken dump does not become the new reference.
  if (v.Status == protocol::kStatusOk) s.DumpSize[dir] = v.SizeBytes;
  s.DumpName[dir] = t.Path;

  Run& run = *out_.State.Run;
  std::vector<protocol::DumpCheck>& collected = run.Dumps[t.Repo];
  collected.push_back(std::move(v));
  if (--run.DumpLeft[t.Repo] > 0) return;
  // The last read of the repository: its verdicts go out together.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const auto& a, const auto& b) { return a.Path < b.Path; });
  report(t.Repo).Dumps = std::move(collected);
  run.Dumps.erase(t.Repo);
  run.DumpLeft.erase(t.Repo);
}

}  // namespace ambervane::brain
