// The stored rows the verification report reads: every repository with its host's name, and
// the restore tests and integrity checks of a period.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ambervane::store {

// One `repository` row with its host's name; text columns are "" when NULL.
struct ReportRepoRecord {
  int64_t ID = 0;
  std::string Host{};
  std::string Name{};
  std::string Path{};
  std::string LastBackupAt{};  // as stored, "YYYY-MM-DD HH:MM:SS"; "" when NULL
  int64_t SizeBytes = 0;
  std::string SnapshotsJSON{};
};

// One `check_result` row of a kind the report counts.
struct ReportCheckRecord {
  int64_t RepoID = 0;
  std::string TS{};  // as stored, UTC
  std::string Kind{};
  std::string Status{};
};

// Repositories ordered by host name, then name; results in time-stamp order.
struct ReportRows {
  std::vector<ReportRepoRecord> Repos{};
  std::vector<ReportCheckRecord> Checks{};
};

}  // namespace ambervane::store
