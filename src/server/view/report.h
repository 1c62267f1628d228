// The verification report: per host and repository, how many restore tests, integrity checks
// and full read-data checks ran in a period and how many passed — proof for an auditor that
// backups were tested, not only made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/time.h"
#include "server/store/report_rows.h"

namespace ambervane::view {

struct ReportRepo {
  int64_t ID = 0;  // the repository's row id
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
  // The database dumps inside the backups: one check per report that read them back.
  int64_t DumpRuns = 0;
  int64_t DumpPass = 0;
  std::string LastDumpOK;
  // The period's verdicts by day (see history.h), filled by addCalendars; "" until then.
  std::string Calendar;
  std::string CalendarSummary;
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
  int64_t DumpRuns = 0;
  int64_t DumpPass = 0;
};

// Seconds east of UTC in force at an instant: the zone the report's dates are printed in.
using ZoneOf = std::function<int32_t(const common::Time&)>;

// The report of `rows` (read since `from`). Every date — the period's, the last backup's, the
// last passes' — is printed in `zone`, the server's own, so that a result of 00:30 local time
// is not dated the day before; `from` and `now` are printed in the zone they carry.
Report BuildReport(const store::ReportRows& rows, const common::Time& from, const common::Time& now,
                   const ZoneOf& zone);

// The start of the day `t` falls on in `zone`: a report's first day counts whole.
common::Time DayStart(const common::Time& t, const ZoneOf& zone);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM" of a time in its own zone.
std::string dateText(const common::Time& t);
std::string minuteText(const common::Time& t);

}  // namespace ambervane::view
