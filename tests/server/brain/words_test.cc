// Verdict wording: every status and sentence, and the formatters at their unit boundaries.
#include "server/brain/words.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "protocol/records_json.h"

namespace ambervane::protocol {
// Failures show records as their stored JSON instead of raw bytes. Internal linkage keeps
// these printers private to this file.
static void PrintTo(const CheckResult& r, std::ostream* os) { *os << Serialize(ToJson(r)); }
// GoogleTest finds PrintTo through the namespace of the printed type, so both overloads have to
// stand in protocol. Moved into the unnamed namespace of the tests below, they would not be picked
// up.
static void PrintTo(const DumpCheck& r, std::ostream* os) { *os << Serialize(ToJson(r)); }
}  // namespace ambervane::protocol

namespace ambervane::brain {
namespace {

using namespace std::chrono_literals;
using protocol::CheckResult;
using protocol::DumpCheck;
using protocol::DumpFact;
using protocol::SnapshotInfo;
using protocol::Task;
using protocol::TaskResult;

// The 64-bit type carries over to the products in the tables: 60 * kGiB is 64424509440, far beyond
// a 32-bit int.
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;

// The unit is chosen from the raw byte count, in steps of 1024, and only then is the figure
// rounded to one decimal. Counts below 1024, negative ones included, are printed as whole bytes.
// GB is the largest unit, so 5 TiB reads 5120.0 GB.
TEST(HumanBytes, UnitBoundariesAndRounding) {
  const struct {
    int64_t n;
    std::string want;
  } cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},         // 1.25 exactly: printf rounds the tie to even
      {1792, "1.8 KB"},         // 1.75 exactly: to even, upwards
      {kMiB - 1, "1024.0 KB"},  // the unit follows the byte range, not the rounded figure
      {kMiB, "1.0 MB"},
      {kGiB - 1, "1024.0 MB"},
      {kGiB, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {5 * 1024 * kGiB, "5120.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanBytes(c.n), c.want) << "n=" << c.n;
  }
}

// Unlike humanBytes, this formatter has just two units and goes no lower than MB: 524288 bytes
// give 0.5 MB, and 1000 bytes vanish into 0.0 MB. From exactly one gibibyte on it prints GB.
TEST(HumanGB, MegabytesBelowOneGibibyte) {
  const struct {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0.0 MB"},          {-kMiB, "-1.0 MB"},      {524288, "0.5 MB"}, {1000, "0.0 MB"},
      {40 * kMiB, "40.0 MB"}, {kGiB - 1, "1024.0 MB"}, {kGiB, "1.0 GB"},   {60 * kGiB, "60.0 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanGB(c.n), c.want) << "n=" << c.n;
  }
}

// Below one hour the result is in minutes, below 48 hours in hours, and from 48 hours on in days.
// The step to days comes at two days, not one, so 30h stays 30h. Each division drops the rest: 71h
// is 2d, not 3d.
TEST(HumanDur, WholeUnitsFractionDropped) {
  const struct {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0m"},           {59s, "0m"}, {59min + 59s, "59m"}, {1h, "1h"},  {1h + 59min, "1h"},
      {47h + 59min, "47h"}, {48h, "2d"}, {71h, "2d"},          {72h, "3d"}, {30h, "30h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanDur(c.d), c.want) << "d=" << c.d.count() << "ns";
  }
}

// "é" is two bytes (0xC3 0xA9), "€" three (0xE2 0x82 0xAC).
TEST(ShortErr, CutAt200BytesWithoutSplittingACharacter) {
  // The limit counts bytes of the kept text, and the ellipsis comes on top: 201 letters become 200
  // letters plus a three-byte "…", 203 bytes in all. Text of exactly 200 bytes is returned
  // unchanged. When the cut falls inside a character, the result is shorter, 199 bytes for the
  // split "é" and 198 for "€".
  const std::string a199(199, 'a'), a200(200, 'a'), a201(201, 'a');
  const struct {
    std::string err;
    std::string want;
  } cases[] = {
      {"", ""},
      {a199, a199},
      {a200, a200},
      {a201, a200 + "…"},
      {std::string(300, 'x'), std::string(200, 'x') + "…"},
      // "é" occupies bytes 199–200: cutting at 200 would split it, so it goes whole.
      {a199 + "é" + "tail", a199 + "…"},
      // "é" occupies bytes 198–199 and ends right at the cut: it stays.
      {std::string(198, 'a') + "é" + "tail", std::string(198, 'a') + "é" + "…"},
      // "€" occupies bytes 198–200.
      {std::string(198, 'a') + "€" + "tail", std::string(198, 'a') + "…"},
      // Exactly 200 bytes ending in a multi-byte character: nothing to cut.
      {std::string(197, 'a') + "€", std::string(197, 'a') + "€"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortErr(c.err), c.want) << "err (" << c.err.size() << " bytes)=" << c.err;
  }
}

// The checks run in a fixed order: a timeout comes before a read error, and either of them before
// the number of snapshots. A repository that answers with an empty list fails too, as there is
// nothing to restore from.
TEST(MetadataResult, Verdicts) {
  const std::string long_err(300, 'e');
  const struct {
    const char* name;
    protocol::RepoFacts f;
    std::string status;
    std::string detail;
    // The number of snapshots in the facts, filled in on failures as well: the timeout and error
    // cases that carry one snapshot expect 1 beside their fail status.
    int64_t count;
  } cases[] = {
      {"timed out 45s",
       {.TimedOut = true, .TimeoutSec = 45},
       "fail",
       "no answer from the repository for 45s — is its storage reachable?",
       0},
      {"timed out 2m",
       {.TimedOut = true, .TimeoutSec = 120},
       "fail",
       "no answer from the repository for 2m0s — is its storage reachable?",
       0},
      {"timed out 1h",
       {.TimedOut = true, .TimeoutSec = 3600},
       "fail",
       "no answer from the repository for 1h0m0s — is its storage reachable?",
       0},
      {"timed out no limit",
       {.TimedOut = true},
       "fail",
       "no answer from the repository for 0s — is its storage reachable?",
       0},
      {"timeout wins over error",
       {.Snapshots = {{.ID = "a"}}, .SnapshotsErr = "boom", .TimedOut = true, .TimeoutSec = 45},
       "fail",
       "no answer from the repository for 45s — is its storage reachable?",
       1},
      {"snapshot error",
       {.Snapshots = {{.ID = "a"}}, .SnapshotsErr = "wrong password"},
       "fail",
       "could not read snapshots: wrong password",
       1},
      {"long snapshot error",
       {.SnapshotsErr = long_err},
       "fail",
       "could not read snapshots: " + std::string(200, 'e') + "…",
       0},
      {"snapshots", {.Snapshots = {{.ID = "a"}, {.ID = "b"}, {.ID = "c"}}}, "ok", "3 snapshots", 3},
      {"one snapshot", {.Snapshots = {{.ID = "a"}}}, "ok", "1 snapshots", 1},
      {"no snapshots", {}, "fail", "repository has no snapshots", 0},
  };
  for (const auto& c : cases) {
    const CheckResult got = metadataResult(c.f);
    // Comparing whole records also proves that fields not named here stay at their defaults, so a
    // metadata verdict carries no snapshot ID, for instance.
    EXPECT_EQ(
        got,
        (CheckResult{
            .Kind = "metadata", .Status = c.status, .Detail = c.detail, .SnapshotCount = c.count}))
        << c.name;
  }
}

// Snapshots at the given hours after a fixed midnight (a negative hour: an undated snapshot).
std::vector<SnapshotInfo> snapsAt(std::vector<int> hours) {
  const common::Time midnight = common::Time::FromCivil(2024, 3, 1, 0, 0, 0);
  std::vector<SnapshotInfo> out;
  for (int h : hours) {
    // The IDs follow the order of the input, s0, s1 and so on, not the order in time, which
    // matters for the shuffled case.
    SnapshotInfo s{.ID = "s" + std::to_string(out.size())};
    // An undated snapshot keeps the default Time, which cadence has to leave out instead of
    // reading it as a very old backup.
    if (h >= 0) s.Time = midnight.Add(std::chrono::hours(h));
    out.push_back(s);
  }
  return out;
}

// The gaps are taken between neighbours in time, so the input order does not matter: hours 0, 6,
// 12, 13 give 6, 6, 1, sorted 1, 6, 6, median 6h. Gaps of zero do not count, and at least two
// positive gaps are needed. That is why 5, 5, 9 gives no cadence: its gaps are 0 and 4, which
// leaves just one.
TEST(Cadence, MedianOfNewestGaps) {
  const struct {
    const char* name;
    std::vector<int> hours;
    // An empty optional means there is too little history to speak of a usual interval; lockResult
    // then has nothing to compare a lock's age with.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"6h 6h 1h", {0, 6, 12, 13}, 6h},
      {"order does not matter", {13, 0, 12, 6}, 6h},
      {"two snapshots", {0, 24}, std::nullopt},
      {"three dated of four", {0, 24, 48, -1}, 24h},
      {"two dated of four", {0, 24, -1, -1}, std::nullopt},
      {"same instant", {5, 5, 5}, std::nullopt},
      {"one positive gap", {5, 5, 9}, std::nullopt},
      // Ten snapshots: gaps 10,10 | 1,1,1,1,10,10,10. The two oldest fall out, leaving a
      // median of 1h; counting them would give 10h.
      {"newest 8", {0, 10, 20, 21, 22, 23, 24, 34, 44, 54}, 1h},
      // Gaps 1h, 2h, 3h, 4h: the upper middle.
      {"even count", {0, 1, 3, 6, 10}, 3h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cadence(snapsAt(c.hours)), c.want) << c.name;
  }
}

// A lock counts as stuck only when it is older than the usual gap between backups. At 30h against
// 24h it is; at exactly 24h it still passes for a running backup. With two snapshots there is no
// cadence, so even a lock of 300h is described as running. The status is warn either way, and only
// the wording differs.
TEST(LockResult, StuckOrRunning) {
  // Three gaps of 24h, so the cadence is 24h.
  const std::vector<int> daily = {0, 24, 48, 72};
  const struct {
    const char* name;
    std::chrono::nanoseconds age;
    std::vector<int> hours;
    std::string detail;
  } cases[] = {
      {"30h lock, daily backups", 30h, daily,
       "repository locked for 30h — longer than the usual 24h between backups; a previous "
       "backup looks stuck and new backups can't run until this lock is cleared"},
      {"3 days lock, daily backups", 72h + 5min, daily,
       "repository locked for 3d — longer than the usual 24h between backups; a previous "
       "backup looks stuck and new backups can't run until this lock is cleared"},
      {"lock as old as the cadence", 24h, daily,
       "repository is locked — a backup looks to be running right now"},
      {"short lock", 10min, daily, "repository is locked — a backup looks to be running right now"},
      {"two snapshots only",
       300h,
       {0, 24},
       "repository is locked — a backup looks to be running right now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockResult(c.age, snapsAt(c.hours)),
              (CheckResult{.Kind = "lock", .Status = "warn", .Detail = c.detail}))
        << c.name;
  }
  // The absence of a lock is reported as an ok result of the same kind.
  EXPECT_EQ(noLockResult(),
            (CheckResult{.Kind = "lock",
                         .Status = "ok",
                         .Detail = "no repository lock — backups are not blocked by a stuck "
                                   "restic process"}));
}

// The rotation wording needs both a planned part and a Subset in the task; with only one of them
// the check is worded as a whole one. Within the rotation, a failed part and a clean last part are
// both integrity_full, while a clean middle part is only integrity_subset, since the repository
// has not been read through yet. For whole checks ReadData decides between integrity_full and
// integrity.
TEST(CheckResult, RotationPartsAndWholeChecks) {
  const std::string long_err = std::string(250, 'x');
  // The end of the rotation is marked by its own flag, Last, which has to be set along with Part
  // equal to Total.
  const SubsetPart mid{.Part = 2, .Total = 7}, last{.Part = 7, .Total = 7, .Last = true};
  const struct {
    const char* name;
    std::optional<SubsetPart> part;
    Task t;
    std::string err;
    CheckResult want;
  } cases[] = {
      {"part fails",
       mid,
       {.Subset = "2/7"},
       "pack abc: ciphertext verification failed",
       {.Kind = "integrity_full",
        .Status = "fail",
        .Detail = "full check part 2/7 failed: pack abc: ciphertext verification failed",
        .SubsetDone = 2,
        .SubsetTotal = 7}},
      {"part fails, long error",
       mid,
       {.Subset = "2/7"},
       long_err,
       {.Kind = "integrity_full",
        .Status = "fail",
        .Detail = "full check part 2/7 failed: " + std::string(200, 'x') + "…",
        .SubsetDone = 2,
        .SubsetTotal = 7}},
      {"last part",
       last,
       {.Subset = "7/7"},
       "",
       {.Kind = "integrity_full",
        .Status = "ok",
        .Detail = "full repository check complete — every byte re-read over 7 parts, no errors",
        .SubsetDone = 7,
        .SubsetTotal = 7}},
      {"middle part",
       mid,
       {.Subset = "2/7"},
       "",
       {.Kind = "integrity_subset",
        .Status = "ok",
        .Detail = "full check in progress — 2 of 7 parts re-read, no errors",
        .SubsetDone = 2,
        .SubsetTotal = 7}},
      {"subset without planned part",
       std::nullopt,
       {.Subset = "2/7"},
       "",
       {.Kind = "integrity", .Status = "ok", .Detail = "restic check passed — no errors"}},
      {"planned part but whole check",
       mid,
       {.ReadData = true},
       "",
       {.Kind = "integrity_full",
        .Status = "ok",
        .Detail = "full restic check passed — every byte re-read, no errors"}},
      {"read data fails",
       std::nullopt,
       {.ReadData = true},
       "repository contains errors",
       {.Kind = "integrity_full",
        .Status = "fail",
        .Detail = "restic check failed: repository contains errors"}},
      {"plain check fails",
       std::nullopt,
       {},
       "repository contains errors",
       {.Kind = "integrity",
        .Status = "fail",
        .Detail = "restic check failed: repository contains errors"}},
      {"plain check",
       std::nullopt,
       {},
       "",
       {.Kind = "integrity", .Status = "ok", .Detail = "restic check passed — no errors"}},
  };
  for (const auto& c : cases) {
    // The result carries nothing but the error text, so an empty Err is what makes a check pass.
    EXPECT_EQ(checkResult(c.part, TaskResult{.Err = c.err}, c.t), c.want) << c.name;
  }
}

// NotFound is looked at first, even when an error is set, and gives a warning, because a missing
// sample says nothing about whether the backup can be restored. After that an error is a failure,
// and Path tells which one: without a path no sample was chosen, with one the reading of that file
// failed. An empty file restored without error passes at 0 B.
TEST(RestoreResult, Verdicts) {
  const struct {
    const char* name;
    TaskResult r;
    std::string status;
    std::string detail;
    int64_t bytes = 0;  // kept with passed tests only, with the live-file comparison
    std::string live{};
  } cases[] = {
      {"not found wins",
       {.Err = "gone", .NotFound = true, .Bytes = 10, .Path = "/etc/hosts", .Live = "missing"},
       "warn",
       "not verified this cycle — the sample file was no longer in the snapshot"},
      // Before: a failure, "could not select a sample file".
      {"the snapshot holds no file to restore: not a failure",
       {.NotFound = true},
       "warn",
       "no restore test made — the snapshot holds no file to restore"},
      {"restored",
       {.Bytes = 1536, .Path = "/etc/hosts", .Live = "identical"},
       "ok",
       "restored /etc/hosts (1.5 KB) and read it back in full",
       1536,
       "identical"},
      {"restored empty file",
       {.Path = "/etc/empty"},
       "ok",
       "restored /etc/empty (0 B) and read it back in full"},
      {"no sample",
       {.Err = "no regular file in snapshot"},
       "fail",
       "could not select a sample file: no regular file in snapshot"},
      {"read failed",
       {.Err = "unexpected EOF", .Bytes = 4096, .Path = "/srv/db.sql"},
       "fail",
       "a backup here can't be restored — reading /srv/db.sql failed: unexpected EOF"},
      {"read failed, long error",
       {.Err = std::string(201, 'z'), .Path = "/a"},
       "fail",
       "a backup here can't be restored — reading /a failed: " + std::string(200, 'z') + "…"},
  };
  for (const auto& c : cases) {
    // Bytes and Live appear in the record only after a pass. The failed read of /srv/db.sql had
    // 4096 bytes and the not-found case had 10 bytes and a Live value, yet for both the record
    // expects zero and an empty string.
    EXPECT_EQ(restoreResult("abc123", c.r), (CheckResult{.Kind = "restore_test",
                                                         .Status = c.status,
                                                         .Detail = c.detail,
                                                         .SnapshotID = "abc123",
                                                         .Bytes = c.bytes,
                                                         .Live = c.live}))
        << c.name;
  }
}

// The verdict is settled in stages. A missing file comes first, even if a dump fact says complete;
// then a missing dump fact. The states empty and damaged outrank the task's error, because they
// describe the trouble more closely, while an error outranks the state complete: a dump that could
// not be read back is not reported as good.
TEST(DumpCheck, Verdicts) {
  const Task t{.Snapshot = "snap1", .Path = "/var/backups/db.sql.gz"};
  // Multiplied before it is divided, since 3 / 2 in integers would be 1. The value is 1572864
  // bytes.
  const int64_t size = 3 * kMiB / 2;  // "1.5 MB"
  // Some pairs of rows differ in one point. A damaged gzip file of format sql with 0 bytes read is
  // called unreadable, but a recognised format such as pg_custom gets the broken-stream wording
  // even at 0 B. The dump fact's own error is quoted whole at 250 characters, while the task's
  // error is cut at 200. A table count of 0 is left out of the text. States that could not be
  // checked count as ok, and the detail says that completeness was not checked.
  const struct {
    const char* name;
    TaskResult r;
    std::string status;
    std::string detail;
    bool fromDump;  // format and size copied from the DumpFact
  } cases[] = {
      {"not in snapshot",
       {.NotFound = true, .Dump = DumpFact{.State = "complete"}},
       "fail",
       "missing from the newest backup",
       false},
      {"no dump fact",
       {.Err = "restic dump: exit 1"},
       "fail",
       "could not be read back from the backup: restic dump: exit 1",
       false},
      {"no dump fact, no error", {}, "fail", "could not be read back from the backup: ", false},
      {"error on complete dump",
       {.Err = std::string(205, 'q'), .Dump = DumpFact{.Format = "sql", .State = "complete"}},
       "fail",
       "could not be read back from the backup: " + std::string(200, 'q') + "…",
       false},
      {"empty",
       {.Err = "x", .Dump = DumpFact{.Format = "sql", .State = "empty"}},
       "fail",
       "empty: the dump file has 0 bytes",
       true},
      {"damaged gzip header",
       {.Dump = DumpFact{.Format = "sql",
                         .State = "damaged",
                         .Err = "invalid header",
                         .Compressed = "gzip"}},
       "fail",
       "damaged: not a readable gzip file (invalid header)",
       true},
      {"damaged gzip stream",
       {.Err = "read failed",
        .Dump = DumpFact{.Format = "sql",
                         .Size = size,
                         .State = "damaged",
                         .Err = "unexpected EOF",
                         .Compressed = "gzip"}},
       "fail",
       "damaged: the gzip stream is broken after 1.5 MB (unexpected EOF)",
       true},
      {"damaged gzip, other format at 0 bytes",
       {.Dump =
            DumpFact{
                .Format = "pg_custom", .State = "damaged", .Err = "bad", .Compressed = "gzip"}},
       "fail",
       "damaged: the gzip stream is broken after 0 B (bad)",
       true},
      {"damaged plain file",
       {.Dump = DumpFact{.Format = "sql", .Size = size, .State = "damaged", .Err = "I/O error"}},
       "fail",
       "damaged: the file could not be read to the end after 1.5 MB (I/O error)",
       true},
      {"damaged, long dump error quoted whole",
       {.Dump =
            DumpFact{
                .Format = "sql", .Size = 10, .State = "damaged", .Err = std::string(250, 'd')}},
       "fail",
       "damaged: the file could not be read to the end after 10 B (" + std::string(250, 'd') + ")",
       true},
      {"complete pg_custom",
       {.Dump = DumpFact{.Format = "pg_custom", .Size = size, .State = "complete"}},
       "ok",
       "pg_dump custom-format archive, 1.5 MB — readable to the end",
       true},
      {"complete pg_custom with its tables counted",
       {.Dump = DumpFact{.Format = "pg_custom", .Size = size, .State = "complete", .Tables = 12}},
       "ok",
       "pg_dump custom-format archive, 1.5 MB, 12 tables — readable to the end",
       true},
      {"complete pg_tar of one table",
       {.Dump = DumpFact{.Format = "pg_tar", .Size = size, .State = "complete", .Tables = 1}},
       "ok",
       "pg_dump tar-format archive, 1.5 MB, 1 table — readable to the end",
       true},
      {"archive cut off in a table's data",
       {.Dump = DumpFact{.Format = "pg_custom",
                         .Size = size,
                         .State = "incomplete",
                         .Tables = 3,
                         .StoppedIn = "TABLE DATA public.orders"}},
       "fail",
       "incomplete: the pg_dump custom-format archive stops after 1.5 MB in TABLE DATA "
       "public.orders — the dump was cut off, restoring it would lose data",
       true},
      {"archive with a broken structure",
       {.Dump =
            DumpFact{
                .Format = "pg_custom", .Size = size, .State = "damaged", .Err = "chunk length -3"}},
       "fail",
       "damaged: the pg_dump custom-format archive is malformed after 1.5 MB (chunk length -3)",
       true},
      {"archive of a version not walked",
       {.Dump = DumpFact{.Format = "pg_custom",
                         .Size = size,
                         .State = "unknown",
                         .Err = "archive version 1.16 is newer than this agent reads"}},
       "ok",
       "pg_dump custom-format archive, 1.5 MB — completeness not checked (archive version 1.16 "
       "is newer than this agent reads)",
       true},
      {"complete mysql",
       {.Dump = DumpFact{.Format = "mysqldump", .Size = size, .State = "complete"}},
       "ok",
       "mysqldump, 1.5 MB — complete",
       true},
      {"incomplete",
       {.Dump = DumpFact{.Format = "pg_dump", .Size = size, .State = "incomplete"}},
       "fail",
       "incomplete: pg_dump stops after 1.5 MB without its end-of-dump marker — the dump was "
       "cut off, restoring it would lose data",
       true},
      {"zstd, unknown state",
       {.Dump = DumpFact{.Format = "zstd", .Size = size, .State = ""}},
       "ok",
       "present (zstd-compressed — completeness not checked)",
       true},
      {"unknown format",
       {.Dump = DumpFact{.Format = "sql", .Size = size, .State = "unknown"}},
       "ok",
       "SQL file, 1.5 MB — readable (format unknown, completeness not checked)",
       true},
  };
  for (const auto& c : cases) {
    DumpCheck want{.Path = t.Path, .Snapshot = t.Snapshot, .Status = c.status, .Detail = c.detail};
    // Rows without a dump fact must carry false here, because the lines below read through Dump.
    // The failures settled before the state is looked at also carry false: their records expect no
    // format and no size, even where the fact has one.
    if (c.fromDump) {
      want.Format = c.r.Dump->Format;
      want.SizeBytes = c.r.Dump->Size;
    }
    // Path and Snapshot are expected from the task, not from the result, so a verdict can be
    // assigned to its file even when the read returned nothing.
    EXPECT_EQ(dumpCheck(t, c.r), want) << c.name;
  }
}

}  // namespace
}  // namespace ambervane::brain
