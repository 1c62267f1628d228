// The verification report: per host and repository, how many restore tests, integrity checks
// and full read-data checks ran in a period and how many passed — proof for an auditor that
// backups were tested, not only made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/time.h"
#include "server/store/report_rows.h"

namespace ambervane::view {

struct ReportRepo {
  std::string Name;
  std::string Location;    // the repository path
  std::string LastBackup;  // YYYY-MM-DD, or "—"
  int64_t Snapshots = 0;
  std::string SizeHuman;
  int64_t RestoreRuns = 0;
  int64_t RestorePass = 0;
  std::string LastRestoreOK;  // YYYY-MM-DD of the newest pass, "" when none passed
  int64_t IntegrityRuns = 0;
  int64_t IntegrityPass = 0;
  std::string LastIntegrityOK;
  int64_t FullRuns = 0;
  int64_t FullPass = 0;
  std::string LastFullOK;
};

struct ReportHost {
  std::string Name;
  std::vector<ReportRepo> Repos;
};

struct Report {
  std::string From;       // YYYY-MM-DD: the period's start
  std::string To;         // YYYY-MM-DD: today
  std::string Generated;  // YYYY-MM-DD HH:MM
  std::vector<ReportHost> Hosts;  // only hosts with repositories
  int64_t HostCount = 0;
  int64_t RepoCount = 0;
  int64_t RestoreRuns = 0;
  int64_t RestorePass = 0;
  int64_t IntegrityRuns = 0;
  int64_t IntegrityPass = 0;
  int64_t FullRuns = 0;
  int64_t FullPass = 0;
};

// The report of `rows` (read since `from`). Dates are printed in the zone `from` and `now`
// carry, so callers hand in the server's local time.
Report BuildReport(const store::ReportRows& rows, const common::Time& from,
                   const common::Time& now);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM" of a time in its own zone.
std::string dateText(const common::Time& t);
std::string minuteText(const common::Time& t);

}  // namespace ambervane::view
