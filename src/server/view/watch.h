// Watch findings, each as (found, text): dangers that show only in a repository's history — many
// snapshots vanishing at once, a hanging backup job, a disk that fills up, backups that never
// change, a password file every user can read, plain HTTP, an old restic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/view/note.h"

namespace ambervane::view {

// Five or more snapshots, and at least 30 % of those known before, removed at once within the
// last 7 days. The removal time is printed in the zone of `now` (the server's local time).
std::pair<bool, std::string> massDeletion(const std::optional<protocol::RepoHealth>& health,
                                          const common::Time& now);

// A job that has been running for longer than its usual cadence (at least 2 hours), or for 12
// hours when the snapshots give no cadence.
std::pair<bool, std::string> stuckBackup(const std::optional<protocol::JobDiag>& job,
                                         const std::vector<protocol::SnapshotInfo>& snapshots,
                                         const common::Time& now);

// The least-squares trend of the daily free-space history (the free_hist column). Found only
// for a falling trend over at least 4 samples that span more than 2 days.
struct DiskForecast {
  double daysUntilFull = 0;  // the last sample's free space at the current loss
  double lossPerDay = 0;     // bytes
};
std::optional<DiskForecast> diskForecast(std::string_view history);

// The disk fills up within 14 days at the current rate; `free` is the current free space.
std::pair<bool, std::string> diskFilling(std::string_view history, int64_t free);

// At least 5 of the newest measured backups of the same paths hold exactly the same number of
// files and bytes, over at least 3 days.
std::pair<bool, std::string> frozenSource(const std::vector<protocol::SnapshotInfo>& snapshots);

// The repository is reached over http:// (rest: or s3:), without TLS.
bool plainHTTP(std::string_view location);

// Dotted versions compared part by part as integers ("v0.17.1" reads as 0.17.1; a part that
// does not read, or a missing one, counts as 0).
bool versionLess(std::string_view a, std::string_view b);

// (found, note): the warning for a host whose restic is older than 0.16.0.
std::pair<bool, Note> oldResticNote(const std::optional<protocol::HostHealth>& host);

}  // namespace ambervane::view
