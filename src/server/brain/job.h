// Job diagnosis: judges the backup job that writes a repository (found, last and next run,
// failed or running, errors logged, files restic could not read) from its facts and its log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/brain/state.h"

namespace ambervane::brain {

// How many error lines and skipped files the planner keeps of a run.
inline constexpr size_t kJobLogLimit = 5;

// The diagnosis stored with the repository, made from the state alone (`Job`, `Errors`,
// `Skipped`, `SkippedFiles`, `Incomplete`), so a stored state gives the same answer on every
// report until the log changes. Without a found job the diagnosis is empty; a systemd unit
// that is gone (LoadState "not-found") keeps only kind and unit. Systemd jobs get run state
// (last run, result, exit code, running, failed, timer); cron jobs only the static fields. A
// run that ended with restic's exit code 3 (snapshot made, some files unreadable) is not
// failed when the log shows skipped files or an incomplete snapshot. Never fails: bad values
// read as empty, 0 or no time. Needs no clock.
protocol::JobDiag jobDiag(const RepoState& s);

// Digests a "job_log" result into the state: `LogMark` moves to the job's current mark (the
// log is read up to it; unchanged without a job); the lines are the journal lines plus the
// tail of the log file after its last start-of-run line, the latter only when the file was
// written no earlier than 60 seconds before the service's last start (an older file belongs
// to an earlier run). `Errors`, `Skipped`, `SkippedFiles`, `Incomplete` are replaced from
// those lines, 5 errors and 5 skipped files at most.
void readLog(RepoState& s, const protocol::TaskResult& r);

// A systemd time property: "@" and decimal seconds since 1970-01-01 UTC, greater than 0 and
// not past the year 9999. Anything else ("n/a", "", other formats) is no time.
std::optional<common::Time> unixProp(std::string_view v);

// The lines after the last start-of-run line (none when it is the last line); all lines when
// no line marks a start.
std::vector<std::string> lastRunLines(const std::vector<std::string>& lines);

// The trimmed lines that look like errors, each once (first occurrence kept in order), cut to
// 240 bytes plus "…"; the last `limit` of them.
std::vector<std::string> errorLines(const std::vector<std::string>& lines, size_t limit);

// Files restic reported it could not read, from its text output ("error: open /p: reason")
// or its JSON error lines (errors during "restore" ignored).
struct Unreadable {
  int64_t Count = 0;                 // every distinct path
  std::vector<std::string> Files{};  // the first `limit` as "path — reason"
  bool Incomplete = false;           // "at least one source file could not be read" was seen
  bool operator==(const Unreadable&) const = default;
};
Unreadable skippedFiles(const std::vector<std::string>& lines, size_t limit);

}  // namespace ambervane::brain
