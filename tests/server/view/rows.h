// Stored-row fixtures for the view model's rules: snapshots, times and histories in a line each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"

namespace ambervane::view::testing {

// 2026-03-<day> <hour>:<minute> UTC (days past the month's end carry over).
common::Time At(int day, int hour = 0, int minute = 0, int second = 0);

// A measured snapshot of /data unless told otherwise.
protocol::SnapshotInfo Snap(common::Time t, int64_t files = 0, int64_t bytes = 0,
                            bool measured = true, std::vector<std::string> paths = {"/data"});

// Snapshots at `first`, then every `every` seconds, all measured with the same content.
std::vector<protocol::SnapshotInfo> Regular(common::Time first, int count, int64_t every,
                                            int64_t files = 100, int64_t bytes = 1 << 20);

// A (found, text) finding as an optional text, so tables can hold "no finding" as nullopt. A
// text without a finding fails the test.
std::optional<std::string> Found(const std::pair<bool, std::string>& finding);

// The free_hist column text of (day, free bytes) samples.
std::string FreeHistory(const std::vector<std::pair<int64_t, int64_t>>& samples);

}  // namespace ambervane::view::testing
