// The stored rows the dashboard's view model reads: a host row, its repository rows and the
// check results that decide their verdicts, as the store reads them (no SQL outside the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "server/store/settings.h"

namespace ambervane::store {

// One `host` row. Silence and ages are left to the view, which is handed `now`.
struct HostRecord {
  int64_t ID = 0;
  std::string Name{};
  std::optional<std::string> AgentVersion{};   // NULL until the first report
  std::optional<common::Time> LastSeen{};      // the agent's clock; NULL until the first report
  common::Time CreatedAt{};                    // stands in for LastSeen before the first report
  int64_t ExpectedReportInterval = 0;          // seconds
  std::optional<bool> LastTLS{};               // NULL until a report recorded its transport
  HostSettings Settings{};
  std::string HealthJSON{};                    // HostHealth; "" when NULL
};

// One `repository` row; text columns are "" when NULL.
struct RepoRecord {
  int64_t ID = 0;
  int64_t HostID = 0;
  std::string Name{};
  std::string Path{};
  std::optional<common::Time> LastBackupAt{};
  std::string LastBackupText{};  // last_backup_at as stored ("" when NULL)
  int64_t SizeBytes = 0;
  int64_t FreeBytes = 0;
  std::string SnapshotsJSON{};
  std::string JobJSON{};
  std::string DumpsJSON{};
  std::string DiscoveredFrom{};
  std::string HealthJSON{};
  std::string FreeHist{};
};

// One `check_result` row. Of a repository's history the store reads only the rows the
// dashboard needs: every result at the newest time stamp of its kind, and the newest restore
// test of each snapshot. Time stamps stay the stored text ("YYYY-MM-DD HH:MM:SS", UTC), which
// orders correctly as text.
struct CheckRecord {
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::string TS{};
  std::string Kind{};
  std::string Status{};
  std::string Detail{};       // "" when NULL
  int64_t DurationMs = 0;     // 0 when NULL
  int64_t SubsetDone = 0;     // 0 when NULL
  int64_t SubsetTotal = 0;    // 0 when NULL
  std::string SnapshotID{};   // "" when NULL
  int64_t Bytes = 0;          // restore_test: bytes read back; 0 when NULL
  std::string Live{};         // restore_test: the live-file comparison; "" when NULL
};

// Everything the view model reads for one host: repositories ordered by name, check results
// ordered by repository id, then time stamp descending, then id.
struct HostRows {
  HostRecord Host{};
  std::vector<RepoRecord> Repos{};
  std::vector<CheckRecord> Checks{};
};

}  // namespace ambervane::store
