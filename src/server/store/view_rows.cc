// What the dashboard reads: hosts, their repositories and the check results that decide the
// repositories' verdicts. One query per table, whether for one host or the whole fleet, so a
// page costs the same three statements for ten hosts or a thousand.
#include "server/store/view_rows.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "server/store/settings_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

std::optional<common::Time> optionalTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  auto t = common::Time::ParseSQL(c.getString());
  if (!t) return std::nullopt;
  return *t;
}

// `where` narrows each query to one host (by its name as parameter 1) or is empty.
std::string hostQuery(bool one) {
  return std::string(
             "SELECT id, name, agent_version, last_seen, created_at, expected_report_interval, "
             "last_tls, COALESCE(health_json, ''), ") +
         kSettingsColumns + " FROM host" + (one ? " WHERE name = ?" : "") + " ORDER BY id";
}

std::string repoQuery(bool one) {
  return std::string(
             "SELECT id, host_id, name, COALESCE(path, ''), last_backup_at, size_bytes, "
             "free_bytes, COALESCE(snapshots_json, ''), COALESCE(job_json, ''), "
             "COALESCE(dumps_json, ''), COALESCE(discovered_from, ''), "
             "COALESCE(health_json, ''), COALESCE(free_hist, '') FROM repository") +
         (one ? " WHERE host_id = (SELECT id FROM host WHERE name = ?)" : "") +
         " ORDER BY host_id, name";
}

// Of each repository's history: every result at the newest time stamp of its kind (several
// may share it), and each snapshot's newest restore test (for why a snapshot failed).
std::string checkQuery(bool one) {
  return std::string(
             "WITH c AS (SELECT c.id, c.repo_id, c.ts, c.kind, c.status, "
             "COALESCE(c.detail, '') AS detail, COALESCE(c.duration_ms, 0) AS duration_ms, "
             "COALESCE(c.subset_done, 0) AS subset_done, "
             "COALESCE(c.subset_total, 0) AS subset_total, "
             "COALESCE(c.snapshot_id, '') AS snapshot_id, "
             "COALESCE(c.bytes, 0) AS bytes, COALESCE(c.live, '') AS live, "
             "MAX(c.ts) OVER (PARTITION BY c.repo_id, c.kind) AS newest, "
             "CASE WHEN c.kind = 'restore_test' AND COALESCE(c.snapshot_id, '') <> '' THEN "
             "ROW_NUMBER() OVER (PARTITION BY c.repo_id, c.kind, c.snapshot_id "
             "ORDER BY c.ts DESC, c.id DESC) END AS per_snapshot "
             "FROM check_result c") +
         (one ? " JOIN repository r ON r.id = c.repo_id "
                "WHERE r.host_id = (SELECT id FROM host WHERE name = ?)"
              : "") +
         ") SELECT id, repo_id, ts, kind, status, detail, duration_ms, subset_done, "
         "subset_total, snapshot_id, bytes, live FROM c WHERE ts = newest OR per_snapshot = 1 "
         "ORDER BY repo_id, ts DESC, id";
}

HostRecord readHost(SQLite::Statement& q) {
  HostRecord h;
  h.ID = q.getColumn(0).getInt64();
  h.Name = q.getColumn(1).getString();
  if (!q.getColumn(2).isNull()) h.AgentVersion = q.getColumn(2).getString();
  h.LastSeen = optionalTime(q.getColumn(3));
  h.CreatedAt = optionalTime(q.getColumn(4)).value_or(common::Time{});
  h.ExpectedReportInterval = q.getColumn(5).getInt64();
  if (!q.getColumn(6).isNull()) h.LastTLS = q.getColumn(6).getInt64() != 0;
  h.HealthJSON = q.getColumn(7).getString();
  h.Settings = settingsFromColumns(q, 8);
  return h;
}

RepoRecord readRepo(SQLite::Statement& q) {
  RepoRecord r;
  r.ID = q.getColumn(0).getInt64();
  r.HostID = q.getColumn(1).getInt64();
  r.Name = q.getColumn(2).getString();
  r.Path = q.getColumn(3).getString();
  if (!q.getColumn(4).isNull()) r.LastBackupText = q.getColumn(4).getString();
  r.LastBackupAt = optionalTime(q.getColumn(4));
  r.SizeBytes = q.getColumn(5).getInt64();
  r.FreeBytes = q.getColumn(6).getInt64();
  r.SnapshotsJSON = q.getColumn(7).getString();
  r.JobJSON = q.getColumn(8).getString();
  r.DumpsJSON = q.getColumn(9).getString();
  r.DiscoveredFrom = q.getColumn(10).getString();
  r.HealthJSON = q.getColumn(11).getString();
  r.FreeHist = q.getColumn(12).getString();
  return r;
}

CheckRecord readCheck(SQLite::Statement& q) {
  return CheckRecord{.ID = q.getColumn(0).getInt64(),
                     .RepoID = q.getColumn(1).getInt64(),
                     .TS = q.getColumn(2).getString(),
                     .Kind = q.getColumn(3).getString(),
                     .Status = q.getColumn(4).getString(),
                     .Detail = q.getColumn(5).getString(),
                     .DurationMs = q.getColumn(6).getInt64(),
                     .SubsetDone = q.getColumn(7).getInt64(),
                     .SubsetTotal = q.getColumn(8).getInt64(),
                     .SnapshotID = q.getColumn(9).getString(),
                     .Bytes = q.getColumn(10).getInt64(),
                     .Live = q.getColumn(11).getString()};
}

common::Result<std::vector<HostRows>> readViewRows(SQLite::Database& db,
                                                   const std::string* name) {
  const bool one = name != nullptr;
  std::vector<HostRows> hosts;
  std::unordered_map<int64_t, size_t> host_index;
  {
    SQLite::Statement q(db, hostQuery(one));
    if (one) q.bind(1, *name);
    while (q.executeStep()) {
      host_index[q.getColumn(0).getInt64()] = hosts.size();
      hosts.push_back(HostRows{.Host = readHost(q)});
    }
  }
  if (hosts.empty()) return hosts;

  std::unordered_map<int64_t, size_t> repo_host;  // repository id → index into hosts
  {
    SQLite::Statement q(db, repoQuery(one));
    if (one) q.bind(1, *name);
    while (q.executeStep()) {
      RepoRecord r = readRepo(q);
      auto h = host_index.find(r.HostID);
      if (h == host_index.end()) continue;  // a host added after the host query ran
      repo_host[r.ID] = h->second;
      hosts[h->second].Repos.push_back(std::move(r));
    }
  }
  {
    SQLite::Statement q(db, checkQuery(one));
    if (one) q.bind(1, *name);
    while (q.executeStep()) {
      CheckRecord c = readCheck(q);
      auto h = repo_host.find(c.RepoID);
      if (h == repo_host.end()) continue;
      hosts[h->second].Checks.push_back(std::move(c));
    }
  }
  return hosts;
}

}  // namespace

common::Result<std::vector<HostRows>> Store::readRows(const std::string* name) {
  // On a read-only connection, in one read transaction: the pages see one consistent state
  // and never wait for a check-in's write or its fsync.
  return Read([&](SQLite::Database& db) { return readViewRows(db, name); });
}

common::Result<std::vector<HostRows>> Store::FleetRows() { return readRows(nullptr); }

common::Result<std::optional<HostRows>> Store::HostRowsByName(const std::string& name) {
  auto rows = readRows(&name);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace ambervane::store
