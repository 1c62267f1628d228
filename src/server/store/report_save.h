// What one agent report writes once the planner has stepped, stored as one unit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/records.h"
#include "server/brain/state.h"
#include "server/store/checkin.h"
#include "server/store/episode_store.h"

namespace ambervane::store {

struct ReportSave {
  const store::CheckIn& CheckIn;
  bool TLS = false;  // whether the report arrived over HTTPS
  // Written when set: the agent's word on the program it was offered (none clears it).
  std::optional<std::optional<protocol::UpdateNote>> UpdateNote{};
  // The planner's new state; both null for a partial report, which keeps the stored one.
  const brain::HostState* State = nullptr;
  const std::map<std::string, brain::RepoState>* Repos = nullptr;
  // Syncs the alert episodes with the stored check-in, inside the unit: run after the writes
  // above, and run again should the unit be retried. A failed episode costs only itself.
  std::function<void(EpisodeStore&)> Alerts{};
};

inline constexpr std::string_view kStepSaveCheckIn = "save check-in";
inline constexpr std::string_view kStepSaveBrain = "save brain";
inline constexpr std::string_view kStepSyncAlerts = "sync alerts";

struct ReportSaveResult {
  // The check-in, the planner state and the alert episodes: all stored, or none.
  common::Status Status{};
  std::string_view FailedStep{};  // with an error: one of the kStep names above
  // The transport flag and the update note are stored apart from the rest when they fail
  // (then the rest is kept): a lost one only dims a hint on the dashboard.
  common::Status Transport{};
  common::Status UpdateNote{};
};

}  // namespace ambervane::store
