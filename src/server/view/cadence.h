// How often a repository's backups usually arrive, and how long it may go without one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/records.h"

namespace ambervane::view {

// The median gap (upper middle for an even count) between the newest 8 dated snapshots,
// counting only gaps of 10 minutes or more so a burst of manual runs does not shorten it.
// None with 2 or fewer dated snapshots or fewer than 2 such gaps.
std::optional<std::chrono::nanoseconds> inferCadence(
    const std::vector<protocol::SnapshotInfo>& snapshots);

// Hours without a new backup before the repository counts as stale. `setting` is the host's
// fresh_hours: 0 turns the check off, a positive value is taken as it is, a negative one asks
// for twice the inferred cadence (rounded up, at least 1), or 26 without a cadence.
int64_t freshWindowHours(int64_t setting, const std::vector<protocol::SnapshotInfo>& snapshots);

// "usually a new backup lands about every 24h"; empty without a cadence.
std::string cadencePhrase(const std::vector<protocol::SnapshotInfo>& snapshots);

}  // namespace ambervane::view
