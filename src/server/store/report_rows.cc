// The verification report's reads: two statements whatever the size of the fleet.
#include "server/store/report_rows.h"

#include <SQLiteCpp/Statement.h>

#include "server/store/store.h"

namespace ambervane::store {
namespace {

common::Result<ReportRows> readReportRows(SQLite::Database& db, const std::string& since) {
  ReportRows rows;
  {
    SQLite::Statement q(db,
                        "SELECT r.id, h.name, r.name, COALESCE(r.path, ''), "
                        "COALESCE(r.last_backup_at, ''), r.size_bytes, "
                        "COALESCE(s.snapshots_json, '') FROM repository r "
                        "JOIN host h ON h.id = r.host_id "
                        "LEFT JOIN repository_snapshots s ON s.repo_id = r.id "
                        "ORDER BY h.name, r.name, r.id");
    while (q.executeStep()) {
      rows.Repos.push_back({.ID = q.getColumn(0).getInt64(),
                            .Host = q.getColumn(1).getString(),
                            .Name = q.getColumn(2).getString(),
                            .Path = q.getColumn(3).getString(),
                            .LastBackupAt = q.getColumn(4).getString(),
                            .SizeBytes = q.getColumn(5).getInt64(),
                            .SnapshotsJSON = q.getColumn(6).getString()});
    }
  }
  // Rotating partial read-data results do not count: only whole checks prove a repository.
  SQLite::Statement q(db,
                      "SELECT repo_id, ts, kind, status FROM check_result WHERE ts >= ? "
                      "AND kind IN ('restore_test', 'integrity', 'integrity_full', 'dump') "
                      "ORDER BY ts, id");
  q.bind(1, since);
  while (q.executeStep()) {
    rows.Checks.push_back({.RepoID = q.getColumn(0).getInt64(),
                           .TS = q.getColumn(1).getString(),
                           .Kind = q.getColumn(2).getString(),
                           .Status = q.getColumn(3).getString()});
  }
  return rows;
}

}  // namespace

common::Result<ReportRows> Store::ReportRowsSince(const common::Time& since) {
  // Time stamps are stored as UTC text, which orders like the times themselves.
  const std::string since_text = since.SQL();
  return Read([&](SQLite::Database& db) { return readReportRows(db, since_text); });
}

}  // namespace ambervane::store
