// The planner: one pure step per agent report, from facts and task results to tasks and records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/brain/state.h"
#include "server/store/checkin.h"

namespace ambervane::brain {

// The host's check settings as the planner needs them (built from its HostSettings by the
// report handler; Required is the required_paths text split at line feeds, lines trimmed,
// empty lines dropped).
struct PlanSettings {
  int64_t PollSec = 0;
  int64_t RecheckDays = 0;
  int64_t Coverage = 0;
  std::string StartTime{};  // "HH:MM" in the agent's local time; unreadable means no start time
  bool Integrity = false;
  bool ReadData = false;
  int64_t ReadDataSubset = 0;
  bool Restore = false;
  std::string RestorePath{};
  std::vector<std::string> Required{};
  bool operator==(const PlanSettings&) const = default;
};

struct StepInput {
  common::Time Now{};         // the server's clock when the report arrived
  protocol::Report Report{};  // as received from the agent
  PlanSettings Settings{};
  HostState State{};                         // as loaded; the zero record when none is stored
  std::map<std::string, RepoState> Repos{};  // as loaded; may be empty
  // Stored snapshot list per repository (repository_snapshots) with earlier verdicts.
  std::map<std::string, std::vector<protocol::SnapshotInfo>> Snaps{};
  // Operator requests; the zero record unless the report carries facts and is not partial.
  brain::Pending Pending{};
};

struct StepOutput {
  // What the caller stores with SaveCheckIn and hands to the alert sync.
  store::CheckIn CheckIn{};
  // The new planner state; saved (with Repos) unless the report was partial.
  HostState State{};
  // The input's map, updated in place and with new repositories added.
  std::map<std::string, RepoState> Repos{};
  protocol::ReportResponse Response{};  // the answer to the agent
  // When present, the caller publishes it as the host's progress.
  std::optional<protocol::Progress> Progress{};
};

// Takes in the report's facts (planning the next run) or the results of the host's current
// run (digesting them, handing out follow-up tasks or ending the run). A partial report, or
// results for another run, change nothing but the check-in's header. Reads no clock, does no
// I/O and never fails. Calls for one host must not overlap (the caller holds its lock).
StepOutput Step(StepInput in);

// The closing text of a live run: per repository (byte order) "name — detail" of its most
// severe result, one per line; "No repositories reported." without any.
std::string summary(const Run& run);

// Severity of a status: "fail" 3, "warn" 2, "ok" 1, anything else 0.
int rank(std::string_view status);

}  // namespace ambervane::brain
