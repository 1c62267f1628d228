// Repository rows: each repository's status word and detail from its newest check results, its
// freshness, its job, its content, its health and watch findings, in a fixed override order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

// One row per repository of the host, in the order of rows.Repos (by name).
std::vector<RepoRow> repoRows(const HostRows& rows, const common::Time& now);

// One repository; `checks` are its stored check results (newest first, as the store reads them).
RepoRow repoRow(const RepoRecord& repo, std::span<const CheckRecord> checks,
                const store::HostSettings& settings, const common::Time& now);

// A restore test's comparison with the live file in words; "" when none was made.
std::string liveText(std::string_view live);
// The newest restore test: at the newest time stamp, a failure before a warning before the
// rest, then the lowest id. None without restore tests.
std::optional<RestoreRun> lastRestoreRun(std::span<const CheckRecord> checks);
// Snapshot id → detail of its newest restore test, for snapshots whose newest one did not pass.
std::map<std::string, std::string> snapshotFailures(std::span<const CheckRecord> checks);
// "re-reading every byte: 3 of 12 parts (~63 days to full coverage)" while a rotating
// read-data sweep is under way and no whole check has passed since its last part; else "".
std::string fullSweepPhrase(int64_t done, int64_t total, std::string_view sub_ts, bool fully,
                            std::string_view fully_at, int64_t recheck_days);
// A check status as the dashboard words it: "ok" → "proven", "fail" → "fail", else "warn".
std::string protoToUI(std::string_view status);

// Why a repository on a nearly full disk may have stopped getting backups.
inline constexpr std::string_view kDiskCause =
    "the disk holding this repo is nearly full — the backup job may be failing to write";

// The JSON columns; empty when the text is empty or does not read.
std::vector<protocol::SnapshotInfo> parseSnapshots(std::string_view json);
std::vector<protocol::DumpCheck> parseDumps(std::string_view json);

}  // namespace ambervane::view
