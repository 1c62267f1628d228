// Facts intake: a full report's repositories into planner state, records and routine tasks.
#include "server/brain/facts.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "server/brain/job.h"
#include "server/brain/stepper.h"
#include "server/brain/words.h"

namespace ambervane::brain {
namespace {

constexpr auto kDaily = std::chrono::hours(24);
constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trimSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string joinLines(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

std::vector<protocol::SnapshotInfo> snapshotInfos(
    const std::vector<protocol::SnapshotFact>& facts) {
  std::vector<protocol::SnapshotInfo> list;
  list.reserve(facts.size());
  for (const protocol::SnapshotFact& f : facts) {
    protocol::SnapshotInfo info{.ID = f.ID, .Time = f.Time, .Paths = f.Paths};
    if (f.HasSummary) {
      info.Files = f.Files;
      info.ContentBytes = f.Bytes;
      info.Measured = true;
    }
    list.push_back(std::move(info));
  }
  return list;
}

bool hasTask(const std::vector<protocol::Task>& tasks, std::string_view repo,
             std::string_view kind) {
  return std::any_of(tasks.begin(), tasks.end(),
                     [&](const protocol::Task& t) { return t.Repo == repo && t.Kind == kind; });
}

}  // namespace

std::vector<std::string> cleanRequired(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string_view> kept;
  for (const std::string& entry : list) {
    std::string_view p = trimSpace(entry);
    if (p != "/") p = trimSlashes(p);
    if (p.empty() || p.front() != '/' || kept.contains(p)) continue;
    kept.insert(p);
    out.emplace_back(p);
  }
  return out;
}

bool covers(const std::vector<std::string>& paths, std::string_view p) {
  p = trimSlashes(p);
  for (const std::string& path : paths) {
    const std::string_view sp = trimSlashes(path);
    if (sp.empty() || sp == p) return true;
    if (p.size() > sp.size() && p.starts_with(sp) && p[sp.size()] == '/') return true;
  }
  return false;
}

const protocol::SnapshotFact* newestSnap(const std::vector<protocol::SnapshotFact>& snapshots) {
  const protocol::SnapshotFact* newest = nullptr;
  for (const protocol::SnapshotFact& s : snapshots) {
    if (newest == nullptr || s.Time > newest->Time) newest = &s;
  }
  return newest;
}

void trackRetention(RepoState& s, const std::vector<protocol::SnapshotFact>& snapshots,
                    const common::Time& now) {
  if (s.WatchingSince.IsZero()) s.WatchingSince = now;
  std::unordered_set<std::string_view> reported;
  reported.reserve(snapshots.size());
  for (const protocol::SnapshotFact& f : snapshots) reported.insert(f.ID);
  int64_t gone = 0;
  for (const std::string& id : s.Seen) gone += reported.contains(id) ? 0 : 1;
  if (gone > 0) {
    s.LastRemoved = now;
    s.RemovedCount = gone;
    s.RemovedFrom = static_cast<int64_t>(s.Seen.size());
  }
  s.Seen.clear();
  s.Seen.reserve(snapshots.size());
  for (const protocol::SnapshotFact& f : snapshots) s.Seen.push_back(f.ID);
}

protocol::RepoHealth health(const RepoState& s) {
  protocol::RepoHealth h{.Required = s.Required,
                         .RequiredSnap = s.ReqSnap,
                         .Keys = s.Keys,
                         .PasswordFile = s.PasswordFile,
                         .PasswordFileMode = s.PasswordFileMode};
  if (!s.WatchingSince.IsZero()) {
    protocol::Retention r{.WatchingSince = s.WatchingSince,
                          .LastRemovedCount = s.RemovedCount,
                          .RemovedFrom = s.RemovedFrom};
    if (!s.LastRemoved.IsZero()) r.LastRemoved = s.LastRemoved;
    if (s.Job) r.ForgetInJob = s.Job->RunsForget;
    h.Retention = std::move(r);
  }
  return h;
}

void step::facts(const std::vector<protocol::RepoFacts>& repos) {
  const common::Time& now = in_.Now;
  // A facts report ends whatever run was open: that run's last batch never came back (the
  // agent was stopped in it, or its results were lost). Its work is taken up below.
  std::optional<Run> open = std::move(out_.State.Run);
  out_.State.Run.reset();
  std::vector<protocol::Task> tasks;
  for (const protocol::RepoFacts& f : repos) {
    RepoState& s = repo(f.Name);
    s.Path = f.Path;
    s.Discovered = f.Discovered;
    s.PasswordFile = f.PasswordFile;
    s.PasswordFileMode = f.PasswordFileMode;
    out_.CheckIn.RepoNames.push_back(f.Name);

    protocol::RepoReport& r = report(f.Name);
    r.FreeBytes = f.FreeBytes;
    r.Results.push_back(metadataResult(f));
    // The agent may send snapshots together with an error; their time still counts.
    if (const protocol::SnapshotFact* n = newestSnap(f.Snapshots)) r.LastBackupAt = n->Time;
    if (f.SnapshotsErr.empty()) {
      setSnapList(f.Name, snapshotInfos(f.Snapshots));
      trackRetention(s, f.Snapshots, now);
      if (auto t = requiredTask(f.Name, s, f.Snapshots)) tasks.push_back(std::move(*t));
    }
    if (f.Job) {
      s.Job = f.Job;
      if (f.Job->Found && f.Job->LogMark != s.LogMark) {
        // The job ran again: read its log first; the diagnosis comes with the answer.
        tasks.push_back(protocol::Task{.Repo = f.Name, .Kind = std::string(protocol::kTaskJobLog)});
      } else {
        r.Job = jobDiag(s);
      }
    }
  }

  if (now.Sub(out_.State.Scanned) >= kDaily) {
    out_.State.Scanned = now;
    tasks.push_back(protocol::Task{.Kind = std::string(protocol::kTaskHostScan)});
  }

  auto [mode, planned] = plan(repos);

  for (const protocol::RepoFacts& f : repos) {
    RepoState& s = repo(f.Name);
    // Keys change rarely: count them once a day, alongside a lock check (or the first time).
    if (f.SnapshotsErr.empty() &&
        (hasTask(planned, f.Name, protocol::kTaskLock) || s.KeysChecked.IsZero()) &&
        now.Sub(s.KeysChecked) >= kDaily) {
      tasks.push_back(protocol::Task{.Repo = f.Name, .Kind = std::string(protocol::kTaskKeys)});
    }
    report(f.Name).Health = health(s);
  }

  tasks.insert(tasks.end(), std::make_move_iterator(planned.begin()),
               std::make_move_iterator(planned.end()));
  const bool request = mode == protocol::kProgressLive || mode == protocol::kProgressVerify;
  size_t resumed = 0;
  if (open && !request) {
    // An operator's new request replaces the interrupted work; otherwise it goes out again.
    for (protocol::Task& t : outstanding(*open, repos)) {
      if (std::find(tasks.begin(), tasks.end(), t) != tasks.end()) continue;
      tasks.push_back(std::move(t));
      ++resumed;
    }
  }
  if (resumed > 0) {
    startRun(resumedMode(open->Mode, mode), std::move(tasks), &*open);
  } else {
    if (open && !request) {
      // Nothing of it goes out again: close it as a stopped run, so that its progress does
      // not stay active and its dump verdicts are kept. (A request's own progress replaces
      // it.)
      out_.State.Run = std::move(open);
      end(true);
    }
    startRun(mode, std::move(tasks));
  }
  finish();
}

void step::setSnapList(const std::string& name, std::vector<protocol::SnapshotInfo> list) {
  if (auto stored = in_.Snaps.find(name); stored != in_.Snaps.end()) {
    std::unordered_map<std::string_view, const protocol::SnapshotInfo*> byID;
    byID.reserve(stored->second.size());
    for (const protocol::SnapshotInfo& old : stored->second) byID.emplace(old.ID, &old);
    for (protocol::SnapshotInfo& info : list) {
      auto it = byID.find(info.ID);
      if (it == byID.end()) continue;
      const protocol::SnapshotInfo& old = *it->second;
      info.Status = old.Status;
      info.VerifiedAt = old.VerifiedAt;
      info.SizeBytes = old.SizeBytes;
      if (!info.Measured && old.Measured) {
        info.Files = old.Files;
        info.ContentBytes = old.ContentBytes;
        info.Measured = true;
      }
    }
  }
  // Newest first, report order among equal times. Sorting positions and then moving each
  // record once is cheaper than merging the large records (restic lists oldest first).
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return list[a].Time > list[b].Time; });
  std::vector<protocol::SnapshotInfo> sorted;
  sorted.reserve(list.size());
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  snaps_[name] = std::move(sorted);
}

std::pair<std::vector<std::string>, std::string> step::required() const {
  std::vector<std::string> req = cleanRequired(in_.Settings.Required);
  std::string key = joinLines(req);
  return {std::move(req), std::move(key)};
}

std::optional<protocol::Task> step::requiredTask(const std::string& name, RepoState& s,
                                                 const std::vector<protocol::SnapshotFact>& snaps) {
  const protocol::SnapshotFact* n = newestSnap(snaps);
  if (n == nullptr) return std::nullopt;
  auto [req, key] = required();
  if (s.ReqKnown && s.ReqSnap == n->ID && s.ReqKey == key) return std::nullopt;
  std::vector<std::string> covered;
  for (const std::string& p : req) {
    if (covers(n->Paths, p)) covered.push_back(p);
  }
  if (!covered.empty()) {
    // The answer completes the state (results.cc).
    return protocol::Task{.Repo = name,
                          .Kind = std::string(protocol::kTaskExists),
                          .Snapshot = n->ID,
                          .Paths = std::move(covered)};
  }
  // Nothing to look up in this snapshot: the check is complete as it stands.
  s.Required.clear();
  s.Covered.clear();
  s.ReqSnap = n->ID;
  s.ReqKey = std::move(key);
  s.ReqKnown = true;
  return std::nullopt;
}

protocol::HostHealth step::hostHealth() const {
  protocol::HostHealth h{.Caches = out_.State.Caches, .ResticVersion = out_.State.ResticVersion};
  auto [req, key] = required();
  if (req.empty()) {
    h.RequiredChecked = true;
    return h;
  }
  // A facts report judges the repositories it lists; a results report all of them.
  const std::vector<std::string>& names = out_.CheckIn.RepoNames;
  const std::unordered_set<std::string_view> listed(names.begin(), names.end());
  std::unordered_set<std::string_view> union_;
  for (const auto& [name, s] : out_.Repos) {
    if (!listed.empty() && !listed.contains(name)) continue;
    if (!s.ReqKnown || s.ReqKey != key) return h;  // not complete yet
    union_.insert(s.Covered.begin(), s.Covered.end());
  }
  for (const std::string& p : req) {
    if (!union_.contains(p)) h.Uncovered.push_back(p);
  }
  h.RequiredChecked = true;
  return h;
}

}  // namespace ambervane::brain
