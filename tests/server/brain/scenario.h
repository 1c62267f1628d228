// Builders for planner scenarios: small reports, answers to tasks, and a host whose planner
// state carries over from step to step as the report handler and the store keep it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/brain/state.h"
#include "server/brain/step.h"

namespace ambervane::brain::scenario {

// An RFC 3339 time; a bad text fails the test that wrote it.
common::Time T(std::string_view rfc3339);
inline common::Time operator+(const common::Time& t, std::chrono::nanoseconds d) {
  return t.Add(d);
}

protocol::SnapshotFact Snap(std::string id, std::string_view time,
                            std::vector<std::string> paths = {"/srv"});
protocol::RepoFacts Repo(std::string name, std::vector<protocol::SnapshotFact> snaps = {});

// A new host's settings: poll 900 s, recheck 7 days, coverage 2, start 02:00, integrity and
// restore on, read data off.
PlanSettings Defaults();

// A full report built at `sentAt` (agent offset `tz` seconds east of UTC).
protocol::Report FactsReport(const common::Time& sentAt, std::vector<protocol::RepoFacts> repos,
                             int64_t tz = 0);
protocol::Report ResultsReport(std::string run, std::vector<protocol::TaskResult> results,
                               bool cancelled = false);

// A successful answer to `t` with nothing measured.
protocol::TaskResult Answer(const protocol::Task& t);

// "repo:kind" per task ("kind" for tasks without a repository), to compare batches at a glance.
std::vector<std::string> Kinds(const std::vector<protocol::Task>& tasks);
// The tasks of one kind (and repository, when given), in order.
std::vector<protocol::Task> OfKind(const std::vector<protocol::Task>& tasks, std::string_view kind,
                                   std::string_view repo = {});
// The check-in's record of a repository; fails the test when there is none.
const protocol::RepoReport& RepoOf(const store::CheckIn& c, std::string_view name);

struct Host {
  PlanSettings settings = Defaults();
  HostState state;
  std::map<std::string, RepoState> repos;
  std::map<std::string, std::vector<protocol::SnapshotInfo>> snaps;

  // One planning step; afterwards the state is what the report handler would have saved and
  // the stored snapshot lists what SaveCheckIn would have kept.
  StepOutput Send(const common::Time& now, protocol::Report report, Pending pending = {});
  // Answers every task of `out`'s batch with Answer() and sends the results.
  StepOutput AnswerAll(const common::Time& now, const StepOutput& out);
};

}  // namespace ambervane::brain::scenario
