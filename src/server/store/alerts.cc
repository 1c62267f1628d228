// Alert episodes in the `alert` table: open one unless the same problem is open already, close
// the open ones, and the silence rule of the dead-man's switch.
#include <SQLiteCpp/Statement.h>

#include "server/store/store.h"

namespace ambervane::store {
namespace {

// The open episodes of a kind: per repository for a repository alert, per host (repo_id null)
// for a host alert.
const char* openWhere(const std::optional<int64_t>& repo_id) {
  return repo_id ? "repo_id = ?1 AND kind = ?2 AND acknowledged_at IS NULL"
                 : "host_id = ?1 AND repo_id IS NULL AND kind = ?2 AND acknowledged_at IS NULL";
}

void bindSelection(SQLite::Statement& q, int64_t host_id, const std::optional<int64_t>& repo_id,
                   const std::string& kind) {
  q.bind(1, repo_id ? *repo_id : host_id);
  q.bind(2, kind);
}

std::string openCount(const std::optional<int64_t>& repo_id) {
  return std::string("SELECT count(*) FROM alert WHERE ") + openWhere(repo_id);
}

std::string closeOpen(const std::optional<int64_t>& repo_id) {
  return std::string("UPDATE alert SET acknowledged_at = CURRENT_TIMESTAMP WHERE ") +
         openWhere(repo_id);
}

constexpr std::string_view kInsertAlert =
    "INSERT INTO alert (host_id, repo_id, kind, severity, detail) VALUES (?, ?, ?, ?, ?)";

}  // namespace

// Every report looks up the episodes of each repository it touches: prepared statements.
common::Result<bool> Store::raiseAlert(int64_t host_id, std::optional<int64_t> repo_id,
                                       const std::string& kind, const std::string& severity,
                                       const std::string& detail) {
  // One transaction: the count and the insert must see the same table.
  return Transact([&](SQLite::Database& db) -> common::Result<bool> {
    SQLite::Statement& open = Prepared(db, openCount(repo_id));
    bindSelection(open, host_id, repo_id, kind);
    open.executeStep();
    if (open.getColumn(0).getInt64() > 0) return false;
    SQLite::Statement& ins = Prepared(db, kInsertAlert);
    ins.bind(1, host_id);
    if (repo_id) {
      ins.bind(2, *repo_id);
    } else {
      ins.bind(2);
    }
    ins.bind(3, kind);
    ins.bind(4, severity);
    ins.bind(5, detail);
    ins.exec();
    return true;
  });
}

common::Result<int64_t> Store::ackAlerts(int64_t host_id, std::optional<int64_t> repo_id,
                                         const std::string& kind) {
  return With([&](SQLite::Database& db) -> common::Result<int64_t> {
    SQLite::Statement& q = Prepared(db, closeOpen(repo_id));
    bindSelection(q, host_id, repo_id, kind);
    return q.exec();
  });
}

common::Result<RepoAlertFacts> Store::RepoForAlerts(int64_t host_id, const std::string& name) {
  return With([&](SQLite::Database& db) -> common::Result<RepoAlertFacts> {
    SQLite::Statement q(db,
                        "SELECT r.id, coalesce(s.snapshots_json, ''), coalesce(r.free_hist, '') "
                        "FROM repository r LEFT JOIN repository_snapshots s ON s.repo_id = r.id "
                        "WHERE r.host_id = ? AND r.name = ?");
    q.bind(1, host_id);
    q.bind(2, name);
    if (!q.executeStep()) return common::Fail("no rows");
    return RepoAlertFacts{.ID = q.getColumn(0).getInt64(),
                          .SnapshotsJSON = q.getColumn(1).getString(),
                          .FreeHist = q.getColumn(2).getString()};
  });
}

// The silence rule: E + max(E / 2, 30) seconds without a report, by the database's clock. A
// host that never reported is silent at once.
constexpr std::string_view kSilent =
    "(last_seen IS NULL OR "
    "CAST(strftime('%s', 'now') AS INTEGER) - CAST(strftime('%s', last_seen) AS INTEGER) > "
    "expected_report_interval + max(expected_report_interval / 2, 30))";

common::Result<std::vector<OverdueHost>> Store::OverdueHosts() {
  return Read([&](SQLite::Database& db) -> common::Result<std::vector<OverdueHost>> {
    // A paused host (cadence 0) is never silent.
    SQLite::Statement q(db, "SELECT id, name FROM host WHERE cfg_poll_sec != 0 AND " +
                                std::string(kSilent) + " ORDER BY id");
    std::vector<OverdueHost> out;
    while (q.executeStep()) {
      out.push_back({.ID = q.getColumn(0).getInt64(), .Name = q.getColumn(1).getString()});
    }
    return out;
  });
}

common::Result<bool> Store::RaiseSilentAlert(int64_t host_id, const std::string& detail) {
  return Transact([&](SQLite::Database& db) -> common::Result<bool> {
    SQLite::Statement open(db,
                           "SELECT count(*) FROM alert WHERE host_id = ? AND kind = 'silent' "
                           "AND acknowledged_at IS NULL");
    open.bind(1, host_id);
    open.executeStep();
    if (open.getColumn(0).getInt64() > 0) return false;
    SQLite::Statement ins(db,
                          "INSERT INTO alert (host_id, kind, severity, detail) "
                          "VALUES (?, 'silent', 'critical', ?)");
    ins.bind(1, host_id);
    ins.bind(2, detail);
    ins.exec();
    return true;
  });
}

common::Status Store::EachFreshnessCandidate(
    const std::function<void(const FreshnessFacts&)>& visit) {
  return Read([&](SQLite::Database& db) -> common::Status {
    // A silent host raises its "silent" alert only, not one "stale" alert per repository.
    SQLite::Statement q(
        db,
        "SELECT h.id, h.name, r.id, r.name, h.cfg_fresh_hours, coalesce(r.free_bytes, 0), "
        "coalesce(r.size_bytes, 0), coalesce(s.snapshots_json, ''), coalesce(r.job_json, ''), "
        "CAST(strftime('%s', 'now') AS INTEGER) - CAST(strftime('%s', r.last_backup_at) AS "
        "INTEGER) FROM repository r JOIN host h ON h.id = r.host_id "
        "LEFT JOIN repository_snapshots s ON s.repo_id = r.id "
        "WHERE r.last_backup_at IS NOT NULL AND h.cfg_poll_sec != 0 AND NOT " +
            std::string(kSilent));
    FreshnessFacts row;
    while (q.executeStep()) {
      row = {.HostID = q.getColumn(0).getInt64(),
             .Host = q.getColumn(1).getString(),
             .RepoID = q.getColumn(2).getInt64(),
             .Repo = q.getColumn(3).getString(),
             .FreshHours = q.getColumn(4).getInt64(),
             .FreeBytes = q.getColumn(5).getInt64(),
             .SizeBytes = q.getColumn(6).getInt64(),
             .SnapshotsJSON = q.getColumn(7).getString(),
             .JobJSON = q.getColumn(8).getString(),
             .AgeSeconds = q.getColumn(9).getInt64()};
      visit(row);
    }
    return {};
  });
}

}  // namespace ambervane::store
