// How long a full restore of a repository's newest backup would take, estimated from the
// throughput its own restore tests measured.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/records.h"
#include "server/store/view_rows.h"

namespace ambervane::view {

// One restore test's figures: bytes read back and the time the test took.
struct RestoreSample {
  int64_t Bytes = 0;
  int64_t DurationMs = 0;
};

// The estimate, or why there is none (then Seconds is 0 and Text says why).
struct RestoreTime {
  int64_t Seconds = 0;      // of the full restore; 0 = no estimate
  int64_t SizeBytes = 0;    // the backup it is for
  int64_t BytesPerSec = 0;  // the throughput measured
  int64_t Tests = 0;        // restore tests the throughput rests on
  int64_t StartupMs = 0;    // restic's start-up, subtracted from each test
  std::string About{};      // "about 3 h"; "" without an estimate
  std::string Text{};
  bool operator==(const RestoreTime&) const = default;
};

// Restore tests taken into account: the newest this many.
inline constexpr size_t kRestoreWindow = 10;
// Tests of files up to this size time little but restic's start-up, which they measure.
inline constexpr int64_t kStartupSampleBytes = int64_t{1} << 20;
// A passing test counts for throughput only when it read at least this much. restic cuts files
// into chunks of 0.5 to 8 MiB (1 MiB on average) kept in packs of several MiB; a test that
// reads fewer bytes times the look-up and fetch of a handful of chunks, not the streaming a
// full restore does, and multiplied up to a whole backup its error grows with the backup.
// 32 MiB spans dozens of chunks over several packs.
inline constexpr int64_t kMinThroughputBytes = int64_t{32} << 20;
// ... and only when reading took at least this much longer than the start-up: below it, the
// start-up's own jitter would be most of what it measures.
inline constexpr int64_t kMinTransferMs = 200;
// Throughput needs at least this many such tests.
inline constexpr size_t kMinThroughputTests = 3;

// `samples` (passing tests) newest first; `backupBytes` the size of the backup a full restore
// would write (0 when not measured). The throughput is the median over the measurable tests,
// so one test slowed or sped up by something else does not move it; the text says how many
// tests of which sizes it rests on. The caller gives no estimate beside a failing restore test.
RestoreTime estimateRestore(std::span<const RestoreSample> samples, int64_t backupBytes);

// The passed restore tests among a repository's stored results, newest first.
std::vector<RestoreSample> restoreSamples(std::span<const store::CheckRecord> checks);

// The restore size of the newest backup whose content was measured; 0 when none was.
int64_t newestBackupBytes(const std::vector<protocol::SnapshotInfo>& snapshots);

}  // namespace ambervane::view
