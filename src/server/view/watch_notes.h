// The watch findings on a repository row, the notes the dashboard opens from them, and the
// host's restic cache line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/view/note.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

// Sets MassWhy, StuckWhy, FillWhy, FrozenWhy and PwWhy of `row` (each "" without a finding)
// from its health, job, free space and location, the repository's snapshots and its daily
// free-space history.
void FillWatch(RepoRow& row, const std::vector<protocol::SnapshotInfo>& snapshots,
               std::string_view history, const common::Time& now);

// One note per finding, in a fixed order, plus one for a repository reached over plain HTTP.
std::vector<Note> watchNotes(const RepoRow& row);

// "restic cache 1.2 GB (40.0 GB free)" from the host's first cache directory; "" without one.
// The rows are not read.
std::string hostInfo(const std::optional<protocol::HostHealth>& host,
                     const std::vector<RepoRow>& rows);
inline std::string HostInfo(const std::optional<protocol::HostHealth>& host,
                            const std::vector<RepoRow>& rows) {
  return hostInfo(host, rows);
}

}  // namespace ambervane::view
