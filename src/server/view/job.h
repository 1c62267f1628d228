// The backup job that writes a repository: is it failing or not being started, did it run
// without producing a snapshot, its one-line description and its note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/time.h"
#include "protocol/records.h"
#include "server/view/note.h"

namespace ambervane::view {

// The job_json column; none when empty or unreadable.
std::optional<protocol::JobDiag> parseJob(std::string_view json);

// (bad, text): the job's timer is stopped, or its last run failed (with the time, exit code or
// result, and the main error). Never bad for a job that was not found or is running now.
std::pair<bool, std::string> jobProblem(const std::optional<protocol::JobDiag>& job);

// A job that ran cleanly at least an hour after the last backup without a new snapshot; ""
// otherwise. `lastBackup` is the zero time when the repository has no backup.
std::string jobRanButNoSnapshot(const std::optional<protocol::JobDiag>& job,
                                const common::Time& lastBackup);

// "Backup job: backup.service (timer backup.timer) · last run 2024-05-01 02:15 — OK · next run
// 2024-05-02 02:15"; "" without a diagnosis.
std::string jobLine(const std::optional<protocol::JobDiag>& job);

// What an exit code usually means ("usually restic: wrong password"); "" for codes without one.
std::string exitHint(int64_t code);

// (note, present): the job's note under its archive; absent without a diagnosis.
std::pair<Note, bool> jobNote(const std::optional<protocol::JobDiag>& job);

}  // namespace ambervane::view
