// The planning step's frame: dispatch, report records, and the life of a run.
#include "server/brain/step.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "server/brain/facts.h"
#include "server/brain/stepper.h"

namespace ambervane::brain {
namespace {

constexpr int64_t kVerifyTimeoutSec = 900;

// Decimal nanoseconds since 1970 of `t`; wide arithmetic so that no time overflows.
std::string runID(const common::Time& t) {
  __int128 n = static_cast<__int128>(t.UnixSeconds()) * 1'000'000'000 + t.Nanos();
  const bool negative = n < 0;
  if (negative) n = -n;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return negative ? "-" + digits : digits;
}

int64_t countKind(const Run& run, std::string_view kind) {
  int64_t n = 0;
  for (const protocol::Task& t : run.Tasks) n += t.Kind == kind ? 1 : 0;
  return n;
}

}  // namespace

int rank(std::string_view status) {
  if (status == protocol::kStatusFail) return 3;
  if (status == protocol::kStatusWarn) return 2;
  if (status == protocol::kStatusOk) return 1;
  return 0;
}

std::string summary(const Run& run) {
  if (run.Worst.empty()) return "No repositories reported.";
  std::string text;
  // std::map orders its keys by byte value already.
  for (const auto& [name, result] : run.Worst) {
    if (!text.empty()) text += '\n';
    text += name + " — " + (result.Detail.empty() ? std::string("checked") : result.Detail);
  }
  return text;
}

StepOutput Step(StepInput in) {
  step s(std::move(in));
  s.run();
  return s.take();
}

step::step(StepInput in) : in_(std::move(in)) {
  out_.State = std::move(in_.State);
  out_.Repos = std::move(in_.Repos);
}

void step::run() {
  const protocol::Report& r = in_.Report;
  out_.CheckIn.HostName = r.HostName;
  out_.CheckIn.AgentVersion = r.AgentVersion;
  out_.CheckIn.ReportInterval = r.ReportInterval;
  out_.CheckIn.SentAt = r.SentAt;
  out_.CheckIn.Partial = r.Partial;
  out_.Response.Accepted = true;
  out_.Response.ReportSec = in_.Settings.PollSec;
  if (r.Partial) return;
  if (r.Facts) {
    facts(r.Facts->Repos);
  } else if (!r.Run.empty() && out_.State.Run && out_.State.Run->ID == r.Run) {
    results();
  }
  // Results for any other run are dropped without a trace.
}

protocol::RepoReport& step::report(const std::string& name) {
  if (auto it = reports_.find(name); it != reports_.end()) return it->second;
  const RepoState& s = repo(name);
  protocol::RepoReport& r = reports_[name];
  r.Name = name;
  r.Path = s.Path;
  r.Type = std::string(protocol::kRepoTypeRestic);
  r.Discovered = s.Discovered;
  order_.push_back(name);
  return r;
}

RepoState& step::repo(const std::string& name) { return out_.Repos[name]; }

protocol::List<protocol::SnapshotInfo>& step::snapList(const std::string& name) {
  if (auto it = snaps_.find(name); it != snaps_.end()) return it->second;
  protocol::List<protocol::SnapshotInfo>& list = snaps_[name];
  if (auto stored = in_.Snaps.find(name); stored != in_.Snaps.end()) list = stored->second;
  return list;
}

void step::finish() {
  for (const std::string& name : order_) {
    protocol::RepoReport& r = reports_[name];
    // An empty list is not sent, so the store keeps the list it has.
    if (auto it = snaps_.find(name); it != snaps_.end() && !it->second.empty()) {
      r.Snapshots = std::move(it->second);  // the step ends here
    }
    out_.CheckIn.Repos.push_back(std::move(r));
  }
  out_.CheckIn.Health = hostHealth();
}

void step::startRun(const std::string& mode, std::vector<protocol::Task> tasks,
                    const Run* interrupted) {
  const bool request = mode == protocol::kProgressLive || mode == protocol::kProgressVerify;
  if (tasks.empty() && !request) return;  // no run; the old one was ended by the intake
  const bool empty = tasks.empty();
  if (interrupted != nullptr) {
    std::map<std::string, int64_t> reads;
    for (const protocol::Task& t : tasks) {
      if (t.Kind == protocol::kTaskDump && interrupted->DumpLeft.contains(t.Repo)) ++reads[t.Repo];
    }
    newRun(mode, std::move(tasks), interrupted->NextID);
    Run& run = *out_.State.Run;
    run.Worst = interrupted->Worst;
    for (const auto& [repo, left] : reads) {
      run.DumpLeft[repo] = left;
      if (auto it = interrupted->Dumps.find(repo); it != interrupted->Dumps.end()) {
        run.Dumps[repo] = it->second;
      }
    }
  } else {
    newRun(mode, std::move(tasks));
  }
  if (mode == protocol::kProgressLive || mode == protocol::kProgressScheduled) {
    out_.Progress = protocol::Progress{.Active = true,
                                       .Label = "starting check…",
                                       .Scheduled = mode == protocol::kProgressScheduled};
  }
  // The metadata verdicts of this report count towards the run's worst results.
  for (const std::string& name : order_) {
    for (const protocol::CheckResult& result : reports_[name].Results) noteWorst(name, result);
  }
  // An operator request for a host with nothing to check ends at once.
  if (empty) end(false);
}

void step::newRun(const std::string& mode, std::vector<protocol::Task> tasks, int64_t lastID) {
  out_.State.Run = Run{.ID = runID(in_.Now), .Mode = mode, .NextID = lastID};
  hand(std::move(tasks));
}

std::string resumedMode(const std::string& interrupted, const std::string& planned) {
  if (interrupted == protocol::kProgressLive || interrupted == protocol::kProgressVerify) {
    return interrupted;
  }
  return planned.empty() ? interrupted : planned;
}

std::vector<protocol::Task> step::outstanding(const Run& run,
                                              const std::vector<protocol::RepoFacts>& repos) const {
  std::vector<protocol::Task> out;
  // A run that took up an interrupted one continued its numbering: work that stopped the
  // agent twice waits for its repositories' next pass instead of stopping it again and again.
  if (run.Tasks.empty() || run.Tasks.front().ID != 1) return out;
  std::map<std::string_view, const protocol::RepoFacts*> facts;
  for (const protocol::RepoFacts& f : repos) facts.emplace(f.Name, &f);
  auto stillThere = [&](const protocol::Task& t) {
    if (t.Repo.empty()) return true;  // the host scan
    auto it = facts.find(t.Repo);
    if (it == facts.end() || !it->second->SnapshotsErr.empty()) return false;
    if (t.Snapshot.empty()) return true;
    const auto& snaps = it->second->Snapshots;
    return std::any_of(snaps.begin(), snaps.end(),
                       [&](const protocol::SnapshotFact& s) { return s.ID == t.Snapshot; });
  };
  // Follow-up batches hold dump reads and tasks handed out again (copies of earlier ones):
  // the trailing run of those is what the last follow-ups handed out; without follow-ups the
  // run is its first batch. Of the follow-ups, the reads still outstanding and the tasks handed
  // out again were lost.
  auto sameWork = [](protocol::Task a, protocol::Task b) {
    a.ID = b.ID = 0;
    return a == b;
  };
  size_t begin = run.Tasks.size();
  while (begin > 0) {
    const protocol::Task& t = run.Tasks[begin - 1];
    const bool copy = std::any_of(run.Tasks.begin(), run.Tasks.begin() + begin - 1,
                                  [&](const protocol::Task& earlier) { return sameWork(earlier, t); });
    if (t.Kind != protocol::kTaskDump && !copy) break;
    --begin;
  }
  const bool followUps = begin < run.Tasks.size();
  auto lost = [&](const protocol::Task& t) {
    if (!followUps || t.Kind != protocol::kTaskDump) return true;
    if (!run.DumpLeft.contains(t.Repo)) return false;
    auto got = run.Dumps.find(t.Repo);
    return got == run.Dumps.end() ||
           std::none_of(got->second.begin(), got->second.end(),
                        [&](const protocol::DumpCheck& d) { return d.Path == t.Path; });
  };
  for (size_t i = followUps ? begin : 0; i < run.Tasks.size(); ++i) {
    const protocol::Task& t = run.Tasks[i];
    if (!lost(t) || !stillThere(t)) continue;
    if (std::any_of(out.begin(), out.end(),
                    [&](const protocol::Task& kept) { return sameWork(kept, t); })) {
      continue;
    }
    out.push_back(t);
    out.back().ID = 0;
  }
  return out;
}

void step::hand(std::vector<protocol::Task> tasks) {
  Run& run = *out_.State.Run;
  for (protocol::Task& t : tasks) t.ID = ++run.NextID;
  run.Tasks.insert(run.Tasks.end(), tasks.begin(), tasks.end());
  out_.Response.Run = run.ID;
  out_.Response.Tasks = std::move(tasks);
  out_.Response.Progress = run.Mode;
  out_.Response.TimeoutSec = run.Mode == protocol::kProgressVerify ? kVerifyTimeoutSec : 0;
}

void step::noteWorst(const std::string& repo, const protocol::CheckResult& result) {
  if (!out_.State.Run) return;
  auto& worst = out_.State.Run->Worst;
  auto it = worst.find(repo);
  if (it == worst.end()) {
    worst.emplace(repo, result);
    return;
  }
  const int now = rank(result.Status);
  const int before = rank(it->second.Status);
  // On equal severity a restore test tells more than the check it follows.
  if (now > before || (now == before && result.Kind == protocol::kCheckRestoreTest &&
                       it->second.Kind != protocol::kCheckRestoreTest)) {
    it->second = result;
  }
}

void step::end(bool cancelled) {
  if (!out_.State.Run) return;
  Run run = std::move(*out_.State.Run);
  out_.State.Run.reset();
  // Dump verdicts gathered so far are stored even when reads are outstanding.
  for (auto& [name, dumps] : run.Dumps) {
    if (!dumps.empty()) report(name).Dumps = dumps;
  }
  if (run.Mode == protocol::kProgressLive) {
    protocol::Progress p;
    if (cancelled) {
      p.Cancelled = true;
      p.Label = "Cancelled — what was checked before the stop keeps its result";
    } else {
      p.Label = summary(run);
    }
    out_.Progress = p;
  } else if (run.Mode == protocol::kProgressVerify) {
    protocol::Progress p{.Total = countKind(run, protocol::kTaskRestore), .Done = run.Done};
    p.Cancelled = cancelled;
    if (cancelled) p.Label = fmt::format("Cancelled — {} of {} verified", p.Done, p.Total);
    out_.Progress = p;
  } else if (run.Mode == protocol::kProgressScheduled) {
    out_.Progress = protocol::Progress{.Scheduled = true};
  } else {
    out_.Progress.reset();
  }
}

}  // namespace ambervane::brain
