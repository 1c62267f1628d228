// Verdict wording: statuses and sentences of the planner's checks, and their formatters.
#include "server/brain/words.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "protocol/duration.h"

namespace ambervane::brain {

namespace {

using protocol::CheckResult;

// The units are powers of 1024 although the texts say KB, MB and GB, so 1536 bytes reads "1.5 KB".
constexpr int64_t kKiB = int64_t{1} << 10;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// "%.1f <unit>" of n in units of `unit` bytes.
std::string oneDecimal(int64_t n, int64_t unit, std::string_view name) {
  // Both sides become double before the division; dividing as integers would drop the fraction,
  // and 1536 bytes would read "1.0 KB".
  return fmt::format("{:.1f} {}", static_cast<double>(n) / static_cast<double>(unit), name);
}

// Sets only kind, status and detail. Counts, subset numbers, byte sizes and snapshot ids keep
// their defaults until the calling function fills them in.
CheckResult verdict(std::string_view kind, std::string_view status, std::string detail) {
  return CheckResult{
      .Kind = std::string(kind), .Status = std::string(status), .Detail = std::move(detail)};
}

// The top two bits of a UTF-8 continuation byte are 10. In "é" (C3 A9), C3 masks to C0 and starts
// the character, while A9 masks to 80 and continues it.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string humanBytes(int64_t n) {
  if (n >= kGiB) return oneDecimal(n, kGiB, "GB");
  if (n >= kMiB) return oneDecimal(n, kMiB, "MB");
  // A negative n fails both tests above and ends here, so -2048 reads "-2048 B".
  if (n < kKiB) return fmt::format("{} B", n);
  return oneDecimal(n, kKiB, "KB");
}

std::string humanGB(int64_t n) {
  // There is no step below MB: 512 KiB reads "0.5 MB".
  if (n < kGiB) return oneDecimal(n, kMiB, "MB");
  return oneDecimal(n, kGiB, "GB");
}

std::string humanDur(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  // Any age under an hour takes this branch, so 59m59s reads "59m" and 30 seconds reads "0m".
  if (d < std::chrono::hours(1)) {
    return fmt::format("{}m", duration_cast<std::chrono::minutes>(d).count());
  }
  const int64_t hours = duration_cast<std::chrono::hours>(d).count();
  if (hours < 48) return fmt::format("{}h", hours);
  // Integer division drops the rest of a day: 48 to 71 hours all read "2d".
  return fmt::format("{}d", hours / 24);
}

std::string cutText(std::string_view text, size_t limit) {
  // Beyond this return the text is longer than the limit, which is what makes reading text[cut]
  // below valid.
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Byte `cut` is the first one dropped; when it continues a character, that character would
  // be split, so it goes whole.
  while (cut > 0 && isContinuationByte(text[cut])) --cut;
  // The ellipsis comes on top of the limit and takes 3 bytes itself. With limit 200 and a two-byte
  // character at bytes 199 and 200, cut steps back to 199 and the result is 202 bytes long.
  return std::string(text.substr(0, cut)) + "…";
}

std::string shortErr(std::string_view err) { return cutText(err, 200); }

// The order of the tests is the priority: a timeout hides a read error, and a read error hides any
// snapshots that were listed all the same.
CheckResult metadataResult(const protocol::RepoFacts& f) {
  CheckResult res;
  if (f.TimedOut) {
    const protocol::Duration limit = std::chrono::seconds(f.TimeoutSec);
    res = verdict(protocol::kCheckMetadata, protocol::kStatusFail,
                  fmt::format("no answer from the repository for {} — is its storage reachable?",
                              limit.String()));
  } else if (!f.SnapshotsErr.empty()) {
    res = verdict(protocol::kCheckMetadata, protocol::kStatusFail,
                  "could not read snapshots: " + shortErr(f.SnapshotsErr));
  } else if (!f.Snapshots.empty()) {
    res = verdict(protocol::kCheckMetadata, protocol::kStatusOk,
                  fmt::format("{} snapshots", f.Snapshots.size()));
  } else {
    res = verdict(protocol::kCheckMetadata, protocol::kStatusFail, "repository has no snapshots");
  }
  // Set after the chain because each branch replaces the whole result. Failed verdicts carry the
  // count too.
  res.SnapshotCount = static_cast<int64_t>(f.Snapshots.size());
  return res;
}

// Sorts the dates, takes the gaps between neighbours and picks the middle one, so a single long
// pause hardly moves the result. Snapshots on days 1, 2, 3 and 5 give gaps of 24h, 24h and 48h;
// index 3 / 2 = 1 picks 24h.
std::optional<std::chrono::nanoseconds> cadence(
    const std::vector<protocol::SnapshotInfo>& snapshots) {
  std::vector<common::Time> times;
  for (const auto& s : snapshots) {
    // A zero time means no date. Left in, it would sort away from the real dates and add a false
    // gap.
    if (!s.Time.IsZero()) times.push_back(s.Time);
  }
  if (times.size() <= 2) return std::nullopt;
  // The input order is not relied on. The trimming below takes the newest from the end, and the
  // gaps need neighbours in time order.
  std::sort(times.begin(), times.end());
  constexpr size_t kNewest = 8;
  // Of 10 dates the oldest 2 go, so the median follows the recent rhythm and rests on 7 gaps at
  // most.
  if (times.size() > kNewest) times.erase(times.begin(), times.end() - kNewest);

  std::vector<std::chrono::nanoseconds> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    const auto gap = times[i].Sub(times[i - 1]);
    // After the sort a gap can only be zero or positive. Snapshots with the same time give zero,
    // which would pull the median down.
    if (gap > std::chrono::nanoseconds::zero()) gaps.push_back(gap);
  }
  // Dropping zero gaps can leave too few even when there were three or more dates, hence this
  // second test.
  if (gaps.size() <= 1) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

namespace {
// Shared by lockResult, which writes it, and isStaleLock, which looks for it. The wording for a
// running backup starts with "repository is locked", so it must stay different from this prefix.
constexpr std::string_view kStaleLockStart = "repository locked for ";
}  // namespace

CheckResult lockResult(std::chrono::nanoseconds age,
                       const std::vector<protocol::SnapshotInfo>& snapshots) {
  const auto usual = cadence(snapshots);
  // Without a usual gap, or with an age just equal to it, the lock counts as a running backup.
  // With daily backups a lock held for 30 hours reads "locked for 30h — longer than the usual
  // 24h".
  if (usual && *usual < age) {
    return verdict(protocol::kCheckLock, protocol::kStatusWarn,
                   fmt::format("{}{} — longer than the usual {} between "
                               "backups; a previous backup looks stuck and new backups can't "
                               "run until this lock is cleared",
                               kStaleLockStart, humanDur(age), humanDur(*usual)));
  }
  return verdict(protocol::kCheckLock, protocol::kStatusWarn,
                 "repository is locked — a backup looks to be running right now");
}

// Status alone can't tell the two lock warnings apart, so the start of the sentence decides.
// Rewording the detail elsewhere would make this return false.
bool isStaleLock(const CheckResult& r) {
  return r.Kind == protocol::kCheckLock && r.Status == protocol::kStatusWarn &&
         r.Detail.starts_with(kStaleLockStart);
}

CheckResult noLockResult() {
  return verdict(protocol::kCheckLock, protocol::kStatusOk,
                 "no repository lock — backups are not blocked by a stuck restic process");
}

CheckResult checkResult(const std::optional<SubsetPart>& part, const protocol::TaskResult& r,
                        const protocol::Task& t) {
  // A subset task without a planned part falls through to the plain verdicts below, which carry no
  // part numbers.
  if (!t.Subset.empty() && part) {
    CheckResult res;
    // The error is tested before Last, so a last part that fails is never reported as a completed
    // full check.
    if (!r.Err.empty()) {
      res = verdict(protocol::kCheckIntegrityFull, protocol::kStatusFail,
                    fmt::format("full check part {} failed: {}", t.Subset, shortErr(r.Err)));
    } else if (part->Last) {
      res = verdict(protocol::kCheckIntegrityFull, protocol::kStatusOk,
                    fmt::format("full repository check complete — every byte re-read over {} "
                                "parts, no errors",
                                part->Total));
    } else {
      res = verdict(protocol::kCheckIntegritySubset, protocol::kStatusOk,
                    fmt::format("full check in progress — {} of {} parts re-read, no errors",
                                part->Part, part->Total));
    }
    // Set for failures as well: when part 3 of 10 fails, the result still says 3 and 10.
    res.SubsetDone = part->Part;
    res.SubsetTotal = part->Total;
    return res;
  }
  // Chosen before the error is looked at, so a failure and a success of the same task are filed
  // under the same kind.
  const std::string_view kind =
      t.ReadData ? protocol::kCheckIntegrityFull : protocol::kCheckIntegrity;
  if (!r.Err.empty()) {
    return verdict(kind, protocol::kStatusFail, "restic check failed: " + shortErr(r.Err));
  }
  if (t.ReadData) {
    return verdict(kind, protocol::kStatusOk,
                   "full restic check passed — every byte re-read, no errors");
  }
  return verdict(kind, protocol::kStatusOk, "restic check passed — no errors");
}

// NotFound is tested before Err, so a missing sample stays a warning even when an error text came
// with it. After that, an empty Path beside an error means the run failed before it had a sample
// to name.
CheckResult restoreResult(std::string_view snapshotId, const protocol::TaskResult& r) {
  CheckResult res;
  if (r.NotFound && r.Path.empty()) {
    // Not a failure of the backup: there was nothing to restore.
    res = verdict(protocol::kCheckRestoreTest, protocol::kStatusWarn,
                  "no restore test made — the snapshot holds no file to restore");
  } else if (r.NotFound) {
    res = verdict(protocol::kCheckRestoreTest, protocol::kStatusWarn,
                  "not verified this cycle — the sample file was no longer in the snapshot");
  } else if (r.Err.empty()) {
    res = verdict(
        protocol::kCheckRestoreTest, protocol::kStatusOk,
        fmt::format("restored {} ({}) and read it back in full", r.Path, humanBytes(r.Bytes)));
  } else if (r.Path.empty()) {
    res = verdict(protocol::kCheckRestoreTest, protocol::kStatusFail,
                  "could not select a sample file: " + shortErr(r.Err));
  } else {
    res = verdict(protocol::kCheckRestoreTest, protocol::kStatusFail,
                  fmt::format("a backup here can't be restored — reading {} failed: {}", r.Path,
                              shortErr(r.Err)));
  }
  res.SnapshotID = std::string(snapshotId);
  // Size and live comparison are copied only from a restore that succeeded; the other verdicts
  // keep the defaults. The snapshot id above is set for every outcome.
  if (r.Err.empty() && !r.NotFound) {
    res.Bytes = r.Bytes;
    res.Live = r.Live;
  }
  return res;
}

namespace {

// What a PostgreSQL archive format is called in the sentences; empty for other formats.
std::string_view archiveName(std::string_view format) {
  // The empty answer doubles as a test: the wording functions below use it to tell PostgreSQL
  // archives from other dumps.
  if (format == "pg_custom") return "pg_dump custom-format archive";
  if (format == "pg_tar") return "pg_dump tar-format archive";
  return {};
}

// ", 12 tables" for an archive whose table of contents was read; empty when not counted.
std::string tablesPart(int64_t tables) {
  if (tables <= 0) return "";
  return fmt::format(", {} table{}", tables, tables == 1 ? "" : "s");
}

// Compression is looked at first: when the compressed stream breaks, that is what gets named,
// whatever format lies inside. Then come the archive formats, then any other file.
void wordDamaged(const protocol::DumpFact& d, std::string_view archive, protocol::DumpCheck& v) {
  const std::string size = humanBytes(d.Size);
  v.Status = protocol::kStatusFail;
  if (!d.Compressed.empty()) {
    // With nothing read from an "sql" dump, "broken after 0 B" would say little, so the sentence
    // calls the file unreadable instead.
    v.Detail = d.Size == 0 && d.Format == "sql"
                   ? "damaged: not a readable " + d.Compressed + " file (" + d.Err + ")"
                   : fmt::format("damaged: the {} stream is broken after {} ({})", d.Compressed,
                                 size, d.Err);
  } else if (!archive.empty()) {
    v.Detail = fmt::format("damaged: the {} is malformed after {} ({})", archive, size, d.Err);
  } else {
    v.Detail =
        fmt::format("damaged: the file could not be read to the end after {} ({})", size, d.Err);
  }
}

// The sentence and status for a dump the agent could read at least in part.
void wordDumpState(const protocol::DumpFact& d, protocol::DumpCheck& v) {
  const std::string size = humanBytes(d.Size);
  const std::string_view archive = archiveName(d.Format);
  if (d.State == protocol::kDumpEmpty) {
    v.Status = protocol::kStatusFail;
    v.Detail = "empty: the dump file has 0 bytes";
  } else if (d.State == protocol::kDumpDamaged) {
    wordDamaged(d, archive, v);
  } else if (d.State == protocol::kDumpComplete) {
    v.Status = protocol::kStatusOk;
    // A plain dump is called complete, while an archive is only called readable to the end, with
    // its table count when known: "pg_dump tar-format archive, 3.0 MB, 12 tables — readable to the
    // end".
    v.Detail = archive.empty() ? fmt::format("{}, {} — complete", d.Format, size)
                               : fmt::format("{}, {}{} — readable to the end", archive, size,
                                             tablesPart(d.Tables));
  } else if (d.State == protocol::kDumpIncomplete) {
    v.Status = protocol::kStatusFail;
    v.Detail = archive.empty()
                   ? fmt::format(
                         "incomplete: {} stops after {} without its end-of-dump marker — the "
                         "dump was cut off, restoring it would lose data",
                         d.Format, size)
                   : fmt::format(
                         "incomplete: the {} stops after {}{} — the dump was cut off, "
                         "restoring it would lose data",
                         archive, size, d.StoppedIn.empty() ? "" : " in " + d.StoppedIn);
  } else {
    // Any state not named above lands here as "ok". Each wording in this branch must keep the
    // words "not checked", because dumpReadToItsEnd searches for them to tell these verdicts from
    // proven ones.
    v.Status = protocol::kStatusOk;
    if (!archive.empty()) {
      v.Detail = fmt::format("{}, {} — completeness not checked{}", archive, size,
                             d.Err.empty() ? "" : " (" + d.Err + ")");
    } else {
      v.Detail = d.Format == "zstd" ? "present (zstd-compressed — completeness not checked)"
                                    : "SQL file, " + size +
                                          " — readable (format unknown, completeness not checked)";
    }
  }
}

// States whose sentence already explains a read error.
bool stateExplainsError(std::string_view state) {
  return state == protocol::kDumpDamaged || state == protocol::kDumpEmpty ||
         state == protocol::kDumpIncomplete;
}

}  // namespace

protocol::DumpCheck dumpCheck(const protocol::Task& t, const protocol::TaskResult& r) {
  protocol::DumpCheck v{.Path = t.Path, .Snapshot = t.Snapshot};
  if (r.NotFound) {
    v.Status = protocol::kStatusFail;
    v.Detail = "missing from the newest backup";
    return v;
  }
  // The missing fact is tested first, so State is read only when there is one. An error with one
  // of the explained states goes on to the fuller sentence; with any other state it overrides what
  // the fact says.
  if (!r.Dump || (!r.Err.empty() && !stateExplainsError(r.Dump->State))) {
    v.Status = protocol::kStatusFail;
    v.Detail = "could not be read back from the backup: " + shortErr(r.Err);
    return v;
  }
  // Format and size are known only from here on; the two early returns leave them at their
  // defaults.
  v.Format = r.Dump->Format;
  v.SizeBytes = r.Dump->Size;
  wordDumpState(*r.Dump, v);
  return v;
}

bool dumpReadToItsEnd(const protocol::DumpCheck& d) {
  // "sql, 3.0 MB — complete" passes; an "ok" verdict whose detail ends in "completeness not
  // checked" does not.
  return d.Status == protocol::kStatusOk && d.Detail.find("not checked") == std::string::npos;
}

bool dumpOfEarlierBackup(const protocol::DumpCheck& d, std::string_view newest) {
  // Ids are only compared for being different, not for age, so the caller must pass the id of the
  // newest snapshot.
  return !newest.empty() && !d.Snapshot.empty() && d.Snapshot != newest;
}

}  // namespace ambervane::brain
