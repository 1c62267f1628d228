// Verdict wording: the statuses and sentences of every check the planner records, and the
// number formatters those sentences use. Everything here is pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"
#include "server/brain/state.h"

namespace ambervane::brain {

// ---- Formatters (distinct from the dashboard's humanAge/humanSize; they differ on purpose) ----

// Binary units: "%d B" below 1024 (negatives too), then "%.1f KB", "%.1f MB", "%.1f GB" from
// 2^10, 2^20, 2^30 bytes. One decimal, rounded half to even on the exact value as printf does,
// so 1048575 bytes reads "1024.0 KB" (the unit follows the byte range, not the rounded text).
std::string humanBytes(int64_t n);
// The large-size form: "%.1f MB" below 2^30 bytes (negatives too), "%.1f GB" from there on.
std::string humanGB(int64_t n);
// Whole units, fraction dropped: "%dm" below one hour, "%dh" below 48 hours, "%dd" (whole
// hours ÷ 24) from there on. A lock age in seconds passes as std::chrono::seconds.
std::string humanDur(std::chrono::nanoseconds d);

// An error text longer than 200 bytes is cut to 200 bytes plus "…"; shorter ones pass as they
// are. The cut never splits a UTF-8 sequence: it backs off to the start of the character that
// straddles byte 200, so the quoted text stays valid UTF-8 (and may then be a little shorter).
// (`short` in the planner's vocabulary; that word is taken by C++.)
std::string shortErr(std::string_view err);
// The same cut for any byte limit; shared with the job log's error lines (240 bytes).
std::string cutText(std::string_view text, size_t limit);

// ---- Check verdicts ----

// The "metadata" verdict of a facts report: timed out, snapshot error, "%d snapshots" or no
// snapshots. `snapshot_count` is the number of snapshots the agent listed.
protocol::CheckResult metadataResult(const protocol::RepoFacts& f);

// The "lock" verdict when the repository holds a lock of the given age: "warn", worded as a
// stuck backup when the lock is older than the usual gap between `snapshots`, else as a backup
// that is running right now.
protocol::CheckResult lockResult(std::chrono::nanoseconds age,
                                 const std::vector<protocol::SnapshotInfo>& snapshots);
// The "lock" verdict when no lock is held: always "ok" with the same text.
protocol::CheckResult noLockResult();
// True for the lock verdict that means a stale lock: held longer than backups usually come, so
// it blocks the next backups. Both lock verdicts are "warn"; only this one raises an alert.
bool isStaleLock(const protocol::CheckResult& r);

// The usual gap between backups: the median (upper middle for an even count) of the positive
// gaps between the newest 8 dated snapshots. None with 2 or fewer dated snapshots or fewer
// than 2 positive gaps.
std::optional<std::chrono::nanoseconds> cadence(
    const std::vector<protocol::SnapshotInfo>& snapshots);

// The verdict of a "check" task: a rotation part ("integrity_subset" while the sweep runs,
// "integrity_full" for its last part or a failure, with `subset_done`/`subset_total`) when the
// task carried a `subset` and `part` (the repository's planned part) is given; otherwise
// "integrity_full" with read data, else "integrity". `duration_ms` is left to the caller.
protocol::CheckResult checkResult(const std::optional<SubsetPart>& part,
                                  const protocol::TaskResult& r, const protocol::Task& t);

// The "restore_test" verdict of a restore of snapshot `snapshotId`: sample no longer there
// ("warn"), read back in full ("ok"), no sample chosen or the read failed ("fail").
protocol::CheckResult restoreResult(std::string_view snapshotId, const protocol::TaskResult& r);

// The verdict of one dump file read back from a snapshot (`path`, `snapshot` from the task;
// `format`, `size_bytes` from the agent's DumpFact when it has one). DumpFact.err is quoted
// as received, without the 200-byte cut.
protocol::DumpCheck dumpCheck(const protocol::Task& t, const protocol::TaskResult& r);
// Whether the verdict says the dump was read back to its end and found whole. An "ok" verdict
// also stands for dumps that were found but not read (too large for a nightly read, an archive
// version or compression that is not walked); their details say "not checked", and they prove
// nothing about the dump's completeness.
bool dumpReadToItsEnd(const protocol::DumpCheck& d);
// Whether the dump was read in a backup older than the newest listed one (`newest`, its id; ""
// when no list is known): the dump search reads a new snapshot at the check after it appeared,
// so until then its verdict is the previous backup's. A dump without a snapshot id counts as
// the newest's.
bool dumpOfEarlierBackup(const protocol::DumpCheck& d, std::string_view newest);

}  // namespace ambervane::brain
