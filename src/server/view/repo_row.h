// RepoRow: one repository as the dashboard shows it, derived afresh from the stored rows on
// every request, and the newest restore test it carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/store/view_rows.h"
#include "server/view/format.h"
#include "server/view/restore_estimate.h"

namespace ambervane::view {

// The stored rows the rules read (filled by the store; see server/store/view_rows.h).
using store::CheckRecord;
using store::HostRecord;
using store::HostRows;
using store::RepoRecord;

// The newest restore test of a repository.
struct RestoreRun {
  std::string Status{};    // raw check status: "ok", "warn" or "fail"
  std::string Detail{};
  std::string When{};      // "2024-05-01 12:34 UTC", or ""
  std::string Snapshot{};  // snapshot id
  std::string Seconds{};   // "3.2 s", or "" when the duration is unknown
  int64_t Count = 0;       // restore tests recorded at that same newest time stamp
  std::string Live{};      // the restored bytes against the live file (protocol's kLive...)
  std::string LiveText{};  // that comparison in words; "" when none was made
  bool operator==(const RestoreRun&) const = default;
};

// What set a repository row's status (RepoRow::cause), so that the texts built on it name the
// check that caused it: a check kind (protocol::kCheck...), or one of these.
inline constexpr std::string_view kCauseDump = "dump";  // a dump in the newest backup
inline constexpr std::string_view kCauseLive = "live";  // the live file differs from its backup

// Fields in the order the pages and the JSON answer list them. The lower-case members are the
// model's own working state and are not part of the JSON answer.
struct RepoRow {
  std::string Name{};
  std::string Status{};  // "proven", "unproven", "warn" or "fail"
  std::string Detail{};
  std::string Location{};    // repository path or URL; "" when unknown
  std::string LastBackup{};  // date of the last backup (YYYY-MM-DD), or "—"
  int64_t SizeBytes = 0;
  int64_t FreeBytes = 0;       // free space on the repository's disk; 0 = unknown
  std::string SnapshotsJSON{};  // the stored snapshot list as stored, when it was read as text
  bool Fully = false;           // the newest whole read-data check passed
  std::string FullyAt{};        // its time stamp text
  std::string FullSweep{};      // progress of a rotating read-data sweep, or ""
  bool Stale = false;           // no new backup within the freshness window
  int64_t StaleDays = 0;        // whole days since the last backup; set only when Stale
  std::optional<protocol::JobDiag> Job{};
  bool JobBad = false;  // the backup job is failing or not being started
  bool Shrunk = false;  // the newest backup is empty or much smaller than usual
  std::string ShrinkWhy{};
  std::vector<protocol::DumpCheck> Dumps{};
  std::string DiscoveredFrom{};  // file the agent found the repository in; "" = configured
  std::optional<RestoreRun> Restore{};
  // How long a full restore would take; absent until a restore test recorded its size.
  std::optional<RestoreTime> RestoreEstimate{};
  std::map<std::string, std::string> SnapWhy{};  // snapshot id → why its restore test failed
  bool DumpBad = false;  // a dump in the newest backup failed or warned
  std::optional<protocol::RepoHealth> Health{};
  std::vector<std::string> Missing{};  // required files missing from the newest backup
  std::string MissingWhy{};
  std::string SkipWhy{};       // the last backup could not read some files
  std::string RetentionWhy{};  // old snapshots are never removed
  bool OneKey = false;         // only one restic key opens the repository
  // Watch findings; "" when there is none.
  std::string MassWhy{};
  std::string StuckWhy{};
  std::string FillWhy{};
  std::string FrozenWhy{};
  std::string PwWhy{};

  // Status and detail as the check results and the staleness rule left them, before the job,
  // content, health and watch rules overrode them.
  std::string checkStatus{};
  std::string checkDetail{};
  // What set Status (kCause... or a check kind); "" for the other findings (staleness, the
  // job, content, health and watch findings).
  std::string cause{};
  // The snapshot list decoded once (empty when the text is empty or does not read), so that
  // the archive view and the host roll-up need not decode it again; shared with the server's
  // cache of decoded lists when the read came from there (SnapshotsJSON is "" then).
  store::SnapshotList snapshots{};

  // (checkStatus, checkDetail) when checkStatus is set, else (Status, Detail): what archives
  // are classified from.
  std::pair<std::string_view, std::string_view> base() const {
    if (!checkStatus.empty()) return {checkStatus, checkDetail};
    return {Status, Detail};
  }
  bool operator==(const RepoRow&) const = default;
};

}  // namespace ambervane::view
