// Alert episodes of check-ins: which stored check-in opens or closes which episode, the events
// that go to the dispatcher, and the passed-check events of good news.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "protocol/records.h"
#include "server/alert/dispatcher.h"
#include "server/store/alert_row.h"
#include "server/store/checkin.h"
#include "server/store/episode_store.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// The alert kind and severity a check result belongs to: "lock" → ("lock", "warn");
// "integrity", "integrity_subset", "integrity_full" → ("integrity", "fail"); "restore_test" →
// ("restore_fail", "fail"); any other → ("metadata", "warn").
std::pair<std::string, std::string> alertKindFor(std::string_view check_kind);

// Syncs the host's episodes with a check-in that is already stored; the events in the order
// made. Each event's messages (`announce`, when given) are queued with its episode's change.
// Fails only when the host's name cannot be read; a failed single step only loses its event.
common::Result<std::vector<store::AlertEvent>> SyncCheckAlerts(store::Store& store,
                                                               int64_t host_id,
                                                               const store::CheckIn& checkin,
                                                               const common::Time& now,
                                                               const Announcer& announce = {});
// The same through `store` (inside a report's stored unit, for one), with the host's name and
// freshness window (none: the freshness item is skipped) as the caller read them.
std::vector<store::AlertEvent> SyncCheckAlerts(store::EpisodeStore& store, int64_t host_id,
                                               const std::string& host,
                                               std::optional<int64_t> fresh_hours,
                                               const store::CheckIn& checkin,
                                               const common::Time& now,
                                               const Announcer& announce = {});

// Good news of the check-in: at most one "integrity_ok" and one "restore_ok" per repository,
// none where a recovery of the same failure is among `events` already.
std::vector<store::AlertEvent> PassedChecks(const std::string& host,
                                            const std::vector<store::AlertEvent>& events,
                                            const store::CheckIn& checkin);

}  // namespace ambervane::alert
