// Builders for planner scenarios.
#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace ambervane::brain::scenario {

// Builds reports and task answers from a few values and plays them through the planner with a
// Host, which takes the place of the stored data between two steps. A scenario sends a report with
// Send, looks at the returned output and answers its batch, either by hand or with AnswerAll. Send
// feeds the output's state, repositories and snapshot lists into the next step, so the order of
// the calls matters.
common::Time T(std::string_view rfc3339) {
  auto t = common::Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  // EXPECT_TRUE records the failure but does not leave the function, so a bad text still needs a
  // value to return: the zero time.
  return t.value_or(common::Time());
}

protocol::SnapshotFact Snap(std::string id, std::string_view time, std::vector<std::string> paths) {
  return protocol::SnapshotFact{.ID = std::move(id), .Time = T(time), .Paths = std::move(paths)};
}

protocol::RepoFacts Repo(std::string name, std::vector<protocol::SnapshotFact> snaps) {
  // Built before `name` is moved into the record below.
  std::string path = "/backup/" + name;
  return protocol::RepoFacts{
      .Name = std::move(name), .Path = std::move(path), .Snapshots = std::move(snaps)};
}

PlanSettings Defaults() {
  return PlanSettings{.PollSec = 900,
                      .RecheckDays = 7,
                      .Coverage = 2,
                      .StartTime = "02:00",
                      .Integrity = true,
                      .Restore = true};
}

protocol::Report FactsReport(const common::Time& sentAt, std::vector<protocol::RepoFacts> repos,
                             int64_t tz) {
  // Carries facts and no run or results; ResultsReport is its counterpart and carries no facts.
  return protocol::Report{.HostName = "db1",
                          .AgentVersion = "106",
                          .ReportInterval = std::chrono::minutes(15),
                          .SentAt = sentAt,
                          .TZOffset = tz,
                          .Facts = protocol::HostFacts{.Repos = std::move(repos)}};
}

protocol::Report ResultsReport(std::string run, std::vector<protocol::TaskResult> results,
                               bool cancelled) {
  return protocol::Report{.HostName = "db1",
                          .AgentVersion = "106",
                          .Run = std::move(run),
                          .Results = std::move(results),
                          .Cancelled = cancelled};
}

protocol::TaskResult Answer(const protocol::Task& t) {
  return protocol::TaskResult{.ID = t.ID, .Repo = t.Repo, .Kind = t.Kind, .DurationMs = 10};
}

std::vector<std::string> Kinds(const std::vector<protocol::Task>& tasks) {
  std::vector<std::string> out;
  for (const protocol::Task& t : tasks)
    out.push_back(t.Repo.empty() ? t.Kind : t.Repo + ":" + t.Kind);
  return out;
}

std::vector<protocol::Task> OfKind(const std::vector<protocol::Task>& tasks, std::string_view kind,
                                   std::string_view repo) {
  std::vector<protocol::Task> out;
  for (const protocol::Task& t : tasks) {
    // An empty `repo` matches any repository, so it can't be used to pick just the tasks that have
    // none.
    if (t.Kind == kind && (repo.empty() || t.Repo == repo)) out.push_back(t);
  }
  return out;
}

const protocol::RepoReport& RepoOf(const store::CheckIn& c, std::string_view name) {
  // Static, because a reference to it is returned. Otherwise the result points into `c`, which
  // must outlive it.
  static const protocol::RepoReport kNone;
  auto it = std::find_if(c.Repos.begin(), c.Repos.end(),
                         [&](const protocol::RepoReport& r) { return r.Name == name; });
  EXPECT_NE(it, c.Repos.end()) << "no report for " << name;
  return it == c.Repos.end() ? kNone : *it;
}

StepOutput Host::Send(const common::Time& now, protocol::Report report, Pending pending) {
  StepInput in{.Now = now,
               .Report = std::move(report),
               .Settings = settings,
               .State = state,
               .Repos = repos,
               .Snaps = snaps,
               .Pending = std::move(pending)};
  // Read before `in` is moved into Step.
  const bool partial = in.Report.Partial;
  StepOutput out = Step(std::move(in));
  // A partial report leaves the host's state and repositories as they were, though the output is
  // still returned.
  if (!partial) {
    state = out.State;
    repos = out.Repos;
  }
  for (const protocol::RepoReport& r : out.CheckIn.Repos) {
    // An empty list means that nothing changed, so the stored one is kept; a list that is sent
    // replaces it as a whole.
    if (!r.Snapshots.empty()) snaps[r.Name] = r.Snapshots;
  }
  return out;
}

StepOutput Host::AnswerAll(const common::Time& now, const StepOutput& out) {
  std::vector<protocol::TaskResult> results;
  for (const protocol::Task& t : out.Response.Tasks) results.push_back(Answer(t));
  // Uses the run ID of the response, so `out` should be the latest step that handed out tasks.
  return Send(now, ResultsReport(out.Response.Run, std::move(results)));
}

}  // namespace ambervane::brain::scenario
