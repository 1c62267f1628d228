#include "agent/agent.h"

#include <malloc.h>

#include <set>
#include <thread>

#include "agent/diag/discover.h"
#include "agent/diag/redact.h"
#include "agent/pin.h"
#include "agent/priority.h"

namespace ambervane::agent {

namespace {
constexpr int kMaxBatches = 5;
// Times a results report waits out a busy server before its results are given up.
constexpr int kMaxResultsWaits = 5;
}  // namespace

repoState newRepoState(RepoConfig cfg) {
  std::vector<std::string> env{"RESTIC_REPOSITORY=" + cfg.Repo};
  if (!cfg.PasswordFile.empty()) env.push_back("RESTIC_PASSWORD_FILE=" + cfg.PasswordFile);
  if (!cfg.PasswordCommand.empty()) {
    env.push_back("RESTIC_PASSWORD_COMMAND=" + cfg.PasswordCommand);
  }
  env.insert(env.end(), cfg.Env.begin(), cfg.Env.end());
  if (!cfg.Password.empty()) env.push_back("RESTIC_PASSWORD=" + cfg.Password);
  repoState r;
  r.cli = restic::New(cfg.Repo, std::move(env));
  r.cfg = std::move(cfg);
  return r;
}

std::string redactLocation(std::string_view location) { return diag::redactURLs(location); }

Agent::Agent(common::Logger& log, Config cfg, Options opts)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      log_(log),
      client_(newHTTPClient(cfg_.ServerPin)),
      diag_(opts_.diagnoser ? *opts_.diagnoser : diag::Diagnoser::New()) {
  reportSec_ = cfg_.ReportInterval.Seconds();
}

std::unique_ptr<Agent> Agent::New(common::Logger& log, Config cfg, Options opts) {
  std::unique_ptr<Agent> a(new Agent(log, std::move(cfg), std::move(opts)));
  if (a->opts_.lower_priority) {
    if (auto s = lowerPriority(); !s) {
      log.Warn("could not lower the agent's CPU/IO priority", {{"err", s.error()}});
    }
  }
  a->loadUpdateState();
  for (const RepoConfig& r : a->cfg_.Repos) a->repos_.push_back(newRepoState(r));
  a->discover();
  if (a->repos_.empty()) {
    log.Warn(
        "no restic repositories configured or found — add repos to agent.yaml; the agent keeps "
        "reporting and looks again every hour");
  }
  return a;
}

void Agent::discover() {
  if (!cfg_.autoDiscover()) return;
  lastDiscover_ = Clock::now();
  std::set<std::string> locations;
  std::set<std::string> names;
  for (const repoState& r : repos_) {
    locations.insert(diag::normRepo(r.cfg.Repo));
    names.insert(r.cfg.Name);
  }
  for (diag::Found& f : diag_.Discover()) {
    if (!locations.insert(diag::normRepo(f.Repo)).second) continue;
    if (f.PasswordFile.empty() && f.PasswordCommand.empty() && f.Password.empty()) {
      log_.Warn("found a restic repository but not its password — add it to agent.yaml",
                {{"repo", redactLocation(f.Repo)}, {"found_in", f.Source}});
      continue;
    }
    std::string name = f.Name;
    for (int n = 2; names.contains(name); ++n) name = f.Name + "-" + std::to_string(n);
    names.insert(name);
    log_.Info("discovered restic repository",
              {{"name", name}, {"repo", redactLocation(f.Repo)}, {"found_in", f.Source}});
    repos_.push_back(newRepoState(RepoConfig{
        .Name = name,
        .Repo = f.Repo,
        .PasswordFile = f.PasswordFile,
        .PasswordCommand = f.PasswordCommand,
        .BackupUnit = f.Unit,
        .Env = f.Env,
        .Password = f.Password,
        .Discovered = f.Source,
    }));
  }
}

common::Status Agent::Run(const common::Cancel& cancel) {
  using std::chrono::seconds;
  auto updated = [&] {
    return opts_.update_check ? opts_.update_check(cancel) : maybeUpdate(cancel, Clock::now());
  };
  auto updatedError = [] {
    return common::Fail("agent updated — restarting", common::ErrorKind::kAgentUpdated);
  };
  Clock::time_point nextPoll = Clock::now() + opts_.poll_period;
  if (reportSec() != 0) reportCycle(cancel);
  int64_t armed = reportSec();
  std::optional<Clock::time_point> nextReport;
  if (armed > 0) nextReport = Clock::now() + seconds(armed);
  if (updated()) return updatedError();

  // Advances a timer past `fired`, dropping the ticks it missed: like a ticker whose channel
  // holds one tick, at most one overdue tick fires after a long cycle.
  auto advance = [](Clock::time_point& next, Clock::duration period, Clock::time_point fired) {
    while (next <= fired) next += period;
  };
  while (true) {
    Clock::time_point wake = nextPoll;
    if (nextReport && *nextReport < wake) wake = *nextReport;
    const std::optional<Clock::time_point> owed = gate_.Due();
    if (owed && *owed < wake) wake = *owed;
    if (cancel.WaitFor(std::max(wake - Clock::now(), Clock::duration::zero()))) {
      return std::unexpected(cancel.Reason());
    }
    const Clock::time_point now = Clock::now();
    if (nextPoll <= now) {
      advance(nextPoll, opts_.poll_period, now);
      protocol::WorkResponse work;
      if (getJSON(cancel, "/api/v1/pending", work)) {
        reportSec_ = work.ReportSec;
        if (work.Work) reportCycle(cancel);
      }
    } else if (nextReport && *nextReport <= now) {
      advance(*nextReport, seconds(armed), now);
      reportCycle(cancel);
    } else if (owed && *owed <= now) {
      sendOwed(cancel);
    }
    if (cancel.Stopped()) return std::unexpected(cancel.Reason());
    if (int64_t sec = reportSec(); sec != armed) {
      const int64_t old = armed;
      armed = sec;
      nextReport.reset();
      if (sec > 0) nextReport = Clock::now() + seconds(sec);
      if (old <= 0 && sec > 0) reportCycle(cancel);
    }
    if (updated()) return updatedError();
  }
}

void Agent::reportCycle(const common::Cancel& cancel) {
  if (!gate_.MayRunCycle(Clock::now())) return;
  // This cycle's report is newer than any kept one.
  owedReport_.reset();
  if (!lastDiscover_ || Clock::now() - *lastDiscover_ > opts_.rediscover_after) discover();

  std::string joined;
  for (size_t i = 0; i < repos_.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += repos_[i].cfg.Name;
  }
  if (!repos_.empty() && joined != lastFound_) {
    protocol::Report announce = baseReport();
    announce.Partial = true;
    for (const repoState& r : repos_) announce.Found.push_back(r.cfg.Name);
    if (auto res = push(cancel, announce); !res) {
      log_.Warn("announce failed", {{"err", res.error()}});
      // Turned away: the whole cycle comes again once the server takes reports.
      if (!gate_.MayRunCycle(Clock::now())) return;
    } else {
      lastFound_ = joined;
    }
  }

  auto stopKeepAlive = keepAlive(cancel);
  protocol::HostFacts hf = facts(cancel);
  stopKeepAlive();

  protocol::Report full = baseReport();
  full.Facts = std::move(hf);
  full.Update = updateNote_;
  // A keep-alive may have been turned away while the facts were collected: then the report
  // waits like one turned away itself.
  std::optional<common::Result<protocol::ReportResponse>> answer;
  if (gate_.Open(Clock::now())) answer = push(cancel, full);
  if (!answer || (!*answer && !gate_.Open(Clock::now()))) {
    log_.Info("server busy: the report goes again when it asks");
    owedReport_ = std::move(full);
    gate_.OweResend();
    return;
  }
  finishCycle(cancel, std::move(*answer));
}

void Agent::sendOwed(const common::Cancel& cancel) {
  switch (gate_.Take(Clock::now())) {
    case ReportGate::Owed::kNothing:
      return;
    case ReportGate::Owed::kCycle:
      return reportCycle(cancel);
    case ReportGate::Owed::kResend:
      break;
  }
  if (!owedReport_) return;
  // The facts as collected, sent now: the base fields say when and at what cadence.
  protocol::Report full = baseReport();
  full.Facts = std::move(owedReport_->Facts);
  full.Update = updateNote_;
  owedReport_.reset();
  auto answer = push(cancel, full);
  if (!answer && !gate_.Open(Clock::now())) {
    owedReport_ = std::move(full);
    gate_.OweResend();
    return;
  }
  finishCycle(cancel, std::move(answer));
}

void Agent::finishCycle(const common::Cancel& cancel,
                        common::Result<protocol::ReportResponse> answer) {
  const bool reached = answer.has_value();
  runBatches(cancel, std::move(answer));
  // A new program that got through a whole cycle stays: the start guard leaves it alone.
  if (reached) settle();
  // A batch's snapshot lists, restic output and results are freed by now, but malloc keeps the
  // pages; the agent then sleeps for most of an hour, so they go back to the system.
  malloc_trim(0);
}

void Agent::runBatches(const common::Cancel& cancel,
                       common::Result<protocol::ReportResponse> last) {
  damaged_.clear();
  // A batch handed out while the agent stops is not started: the server hands it out again
  // after the next start.
  for (int round = 0; round < kMaxBatches && last && !last->Tasks.empty() && !cancel.Stopped();
       ++round) {
    BatchResult batch = runTasks(cancel, *last);
    protocol::Report results = baseReport();
    results.Run = last->Run;
    results.Results = std::move(batch.results);
    results.Cancelled = batch.cancelled;
    last = pushResults(cancel, std::move(results));
  }
  if (!last) log_.Error("report failed", {{"err", last.error()}});
}

common::Result<protocol::ReportResponse> Agent::pushResults(const common::Cancel& cancel,
                                                            protocol::Report results) {
  for (int waits = 0;; ++waits) {
    // Results are delivered even while the agent shuts down: their limit is their own.
    auto answer = push(common::Cancel().WithTimeout(opts_.results_timeout), results);
    if (answer || gate_.Open(Clock::now()) || waits == kMaxResultsWaits) return answer;
    // Stopping ends the wait: the server hands the work out again after the next start.
    if (cancel.WaitFor(gate_.OpensAt() - Clock::now())) return answer;
    results.SentAt = common::Time::Now();
  }
}

repoState* Agent::findRepo(const std::string& name) {
  for (repoState& r : repos_) {
    if (r.cfg.Name == name) return &r;
  }
  return nullptr;
}

}  // namespace ambervane::agent
