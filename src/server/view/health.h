// Health findings and notes: required files missing from the newest backup, files the last
// backup skipped, old snapshots never removed, a single key, and the host's cache disk and
// uncovered paths. Absent or unreadable health records give no findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/view/note.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

// The health_json columns of a repository and of a host; none when empty or unreadable.
std::optional<protocol::RepoHealth> parseRepoHealth(std::string_view json);
std::optional<protocol::HostHealth> parseHostHealth(std::string_view json);

// Sets Missing, MissingWhy, SkipWhy, RetentionWhy and OneKey of `row` from its health record
// and job diagnosis; `snapshots` is the number of snapshots the repository holds.
void FillHealth(RepoRow& row, size_t snapshots, const common::Time& now);

// The required paths missing from the newest backup, and the text naming them ("" for none).
std::pair<std::vector<std::string>, std::string> missingRequired(
    const std::optional<protocol::RepoHealth>& health);
// Each finding as (found, text).
std::pair<bool, std::string> skippedProblem(const std::optional<protocol::JobDiag>& job);
std::pair<bool, std::string> retentionProblem(const std::optional<protocol::RepoHealth>& health,
                                              int64_t snapshots, const common::Time& now);
std::pair<bool, std::string> cacheDiskProblem(const std::optional<protocol::HostHealth>& host);
std::pair<bool, std::string> uncoveredProblem(const std::optional<protocol::HostHealth>& host);

// Notes under a repository: required files, skipped files, retention, single key.
std::vector<Note> healthNotes(const RepoRow& row);
// Notes under a host: paths no repository covers, a nearly full cache disk.
std::vector<Note> hostNotes(const std::optional<protocol::HostHealth>& host);
// hostNotes followed by the old-restic note when there is one.
std::vector<Note> HostNotes(const std::optional<protocol::HostHealth>& host);

// (text, present): "1.2 GB · /root/.cache/restic · 40.0 GB free on its disk".
std::pair<std::string, bool> hostCacheFact(const std::optional<protocol::HostHealth>& host);

// The location of the first repository kept in a cloud store (s3:, b2:, azure:, gs:, rclone:,
// swift:), as stored; "" when none is.
std::string cloudRepo(const std::vector<RepoRow>& rows);

}  // namespace ambervane::view
