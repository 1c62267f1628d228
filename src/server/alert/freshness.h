// The freshness scan: repositories whose newest backup is older than their window, each opening
// one "stale" episode with a detail that says why backups may have stopped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "server/alert/dispatcher.h"
#include "server/store/alert_row.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// The detail of a "stale" episode, or none when the repository is within its window (or has
// none). `now` is the scan's time; the age is the database's.
std::optional<std::string> staleDetail(const store::FreshnessFacts& repo, const common::Time& now);

// The events of the episodes this scan opened. On a failed query or insert, the events made
// before it come back beside the error.
struct StaleScan {
  std::vector<store::AlertEvent> Events{};
  std::optional<common::Error> Err{};
};
// Hosts that have not reported since `watching_since` are not judged; each opened episode's
// messages (`announce`, when given) are queued with it.
StaleScan StaleBackups(store::Store& store, const common::Time& now,
                       const common::Time& watching_since = {}, const Announcer& announce = {});

}  // namespace ambervane::alert
