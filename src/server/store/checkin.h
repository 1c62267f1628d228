// CheckIn: what one agent report changes in the store, and the free-space history samples.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/duration.h"
#include "protocol/records.h"

namespace ambervane::store {

// Filled by the planning step from one report; stored by Store::SaveCheckIn and then handed to
// the alert sync.
struct CheckIn {
  std::string HostName{};      // the report's host_name
  std::string AgentVersion{};  // the report's agent_version
  protocol::Duration ReportInterval{};
  common::Time SentAt{};  // the agent's clock
  // The server's clock when the report arrived; the zero time when unknown (then SentAt
  // stands in). It is the host's last_seen, the latest time a result may carry, and what the
  // agent's clock is measured against.
  common::Time ReceivedAt{};
  // One record per repository the report touched, in the order first touched.
  std::vector<protocol::RepoReport> Repos{};
  bool Partial = false;
  // Names of every repository in the report's facts, in report order; empty without facts.
  // A non-partial check-in with names removes the host's other repositories.
  std::vector<std::string> RepoNames{};
  // Present whenever the planner digested facts or results of the current run.
  std::optional<protocol::HostHealth> Health{};
};

// The time a check-in's results are stored with: the agent's send time, but never later than
// the server received the report, so that a clock running ahead cannot date a result in the
// future and keep it "newest" over what comes after it.
common::Time ResultTime(const CheckIn& checkin);

// The repository's free-space history (`free_hist`) with one more sample: a JSON list, oldest
// first, of {"d": day number since 1970-01-01 UTC, "f": free bytes}. A day keeps its latest
// value and only the last 30 days stay. Unreadable history counts as empty.
std::string AddFreeSample(std::string_view history, int64_t free_bytes, const common::Time& t);

// One sample of that history, and the history read back; empty when it does not read.
struct FreeSample {
  int64_t day = 0;
  int64_t free = 0;
};
std::vector<FreeSample> ParseFreeHistory(std::string_view history);

}  // namespace ambervane::store
