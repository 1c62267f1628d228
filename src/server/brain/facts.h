// Facts intake helpers: required paths, snapshot coverage, retention watching, repository health.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/brain/state.h"

namespace ambervane::brain {

// The required-path setting as the planner uses it: each entry trimmed, trailing "/" removed
// (except from "/" itself), relative and empty entries and repeats dropped, order kept.
std::vector<std::string> cleanRequired(const std::vector<std::string>& list);

// Whether a snapshot of `paths` contains path `p`: some snapshot path (trailing "/" ignored)
// is the root, equals p or is a directory above it.
bool covers(const std::vector<std::string>& paths, std::string_view p);

// The snapshot with the latest time, the first of equal times; none for an empty list.
const protocol::SnapshotFact* newestSnap(const std::vector<protocol::SnapshotFact>& snapshots);

// Notes snapshots that disappeared since the last facts report (a removal stays recorded until
// the next one) and remembers the reported ids. Watching starts with the first call.
void trackRetention(RepoState& s, const std::vector<protocol::SnapshotFact>& snapshots,
                    const common::Time& now);

// The repository's health record stored with it: required paths, keys, retention, password
// file.
protocol::RepoHealth health(const RepoState& s);

}  // namespace ambervane::brain
