// What the dashboard reads: hosts, their repositories and the check results that decide the
// repositories' verdicts. One query per table, whether for one host or the whole fleet, so a
// page costs the same three statements for ten hosts or a thousand.
#include "server/store/view_rows.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "protocol/records.h"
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
             "last_tls, COALESCE(health_json, ''), clock_skew, ") +
         kSettingsColumns + " FROM host" + (one ? " WHERE name = ?" : "") + " ORDER BY id";
}

std::string repoQuery(bool one) {
  return std::string(
             "SELECT id, host_id, name, COALESCE(path, ''), last_backup_at, size_bytes, "
             "free_bytes, snapshots_rev, COALESCE(job_json, ''), "
             "COALESCE(dumps_json, ''), COALESCE(discovered_from, ''), "
             "COALESCE(health_json, ''), COALESCE(free_hist, '') FROM repository") +
         (one ? " WHERE host_id = (SELECT id FROM host WHERE name = ?)" : "") +
         " ORDER BY host_id, name";
}

// Every result of the fleet (or of one host) in the index's order — by repository, newest
// first, then by id — so that SQLite sorts nothing; CheckPicker keeps the ones the view reads.
// (A query that picked them with window functions sorted the whole history twice, and cost
// more than the rest of an overview's reads together.)
std::string checkQuery(bool one) {
  return std::string(
             "SELECT id, repo_id, ts, kind, COALESCE(snapshot_id, ''), status, "
             "COALESCE(detail, ''), COALESCE(duration_ms, 0), COALESCE(subset_done, 0), "
             "COALESCE(subset_total, 0), COALESCE(bytes, 0), COALESCE(live, '') "
             "FROM check_result") +
         (one ? " WHERE repo_id IN (SELECT id FROM repository "
                "WHERE host_id = (SELECT id FROM host WHERE name = ?))"
              : "") +
         " ORDER BY repo_id, ts DESC, id";
}

// Of each repository's history, read newest first: every result at the newest time stamp of
// its kind (several may share it), and each snapshot's newest restore test (of several at one
// time stamp, the last stored), for why a snapshot failed. Only those rows are read in full.
class CheckPicker {
 public:
  explicit CheckPicker(std::vector<CheckRecord>& out) : out_(out) {}

  void Visit(SQLite::Statement& q) {
    const int64_t repo = q.getColumn(1).getInt64();
    if (repo != repo_) {
      flush();
      repo_ = repo;
    }
    const int64_t id = q.getColumn(0).getInt64();
    const char* ts = q.getColumn(2).getText();
    const std::string kind = q.getColumn(3).getString();
    auto [newest, first_of_kind] = newest_.try_emplace(kind, ts);
    const bool of_kind = first_of_kind || newest->second == ts;
    Tested* tested = nullptr;
    if (kind == protocol::kCheckRestoreTest) {
      std::string snapshot = q.getColumn(4).getString();
      if (!snapshot.empty()) {
        auto [it, first] = tested_.try_emplace(std::move(snapshot), Tested{ts, id, 0});
        // Rows of one time stamp come by id, so a later one at the same time stamp wins.
        if (first || it->second.ts == ts) tested = &it->second;
      }
    }
    if (!of_kind && tested == nullptr) return;
    if (tested != nullptr) {
      if (tested->id != id) picked_[tested->index].newest_test = false;
      *tested = {ts, id, picked_.size()};
    }
    picked_.push_back({readCheck(q, kind), of_kind, tested != nullptr});
  }
  // After the last row.
  void Finish() { flush(); }

 private:
  struct Tested {
    std::string ts;
    int64_t id = 0;
    size_t index = 0;  // into picked_
  };
  struct Picked {
    CheckRecord record;
    bool newest_of_kind = false;
    bool newest_test = false;
  };

  static CheckRecord readCheck(SQLite::Statement& q, std::string kind) {
    return CheckRecord{.ID = q.getColumn(0).getInt64(),
                       .RepoID = q.getColumn(1).getInt64(),
                       .TS = q.getColumn(2).getString(),
                       .Kind = std::move(kind),
                       .Status = q.getColumn(5).getString(),
                       .Detail = q.getColumn(6).getString(),
                       .DurationMs = q.getColumn(7).getInt64(),
                       .SubsetDone = q.getColumn(8).getInt64(),
                       .SubsetTotal = q.getColumn(9).getInt64(),
                       .SnapshotID = q.getColumn(4).getString(),
                       .Bytes = q.getColumn(10).getInt64(),
                       .Live = q.getColumn(11).getString()};
  }

  void flush() {
    for (Picked& p : picked_) {
      if (p.newest_of_kind || p.newest_test) out_.push_back(std::move(p.record));
    }
    picked_.clear();
    newest_.clear();
    tested_.clear();
  }

  std::vector<CheckRecord>& out_;
  int64_t repo_ = -1;
  std::vector<Picked> picked_;                          // this repository's, in read order
  std::unordered_map<std::string, std::string> newest_;  // kind → its newest time stamp
  std::unordered_map<std::string, Tested> tested_;       // snapshot id → its newest test
};

// The stored snapshot lists of the repositories whose ids `ids` lists (a JSON array), in the
// same read transaction as the rows: one statement however many there are.
constexpr const char* kSnapshotTexts =
    "SELECT repo_id, snapshots_json FROM repository_snapshots "
    "WHERE repo_id IN (SELECT value FROM json_each(?))";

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
  if (!q.getColumn(8).isNull()) h.ClockSkew = q.getColumn(8).getInt64();
  h.Settings = settingsFromColumns(q, 9);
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
  r.SnapshotsRevision = q.getColumn(7).getInt64();
  r.JobJSON = q.getColumn(8).getString();
  r.DumpsJSON = q.getColumn(9).getString();
  r.DiscoveredFrom = q.getColumn(10).getString();
  r.HealthJSON = q.getColumn(11).getString();
  r.FreeHist = q.getColumn(12).getString();
  return r;
}

// Fills each repository's snapshot list: the decoded one the caller holds for its revision,
// else the stored text.
void readSnapshots(SQLite::Database& db, std::vector<HostRows>& hosts,
                   const HeldSnapshots& held) {
  std::unordered_map<int64_t, RepoRecord*> missing;
  std::string ids = "[";
  for (HostRows& host : hosts) {
    for (RepoRecord& r : host.Repos) {
      if (held) r.Snapshots = held(r.ID, r.SnapshotsRevision);
      if (r.Snapshots) continue;
      if (!missing.empty()) ids += ',';
      ids += std::to_string(r.ID);
      missing[r.ID] = &r;
    }
  }
  if (missing.empty()) return;
  SQLite::Statement q(db, kSnapshotTexts);
  q.bind(1, ids + "]");
  while (q.executeStep()) {
    auto it = missing.find(q.getColumn(0).getInt64());
    if (it != missing.end()) it->second->SnapshotsJSON = q.getColumn(1).getString();
  }
}

common::Result<std::vector<HostRows>> readViewRows(SQLite::Database& db, const std::string* name,
                                                   const HeldSnapshots& held) {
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
    std::vector<CheckRecord> checks;
    CheckPicker picker(checks);
    SQLite::Statement q(db, checkQuery(one));
    if (one) q.bind(1, *name);
    while (q.executeStep()) picker.Visit(q);
    picker.Finish();
    for (CheckRecord& c : checks) {
      auto h = repo_host.find(c.RepoID);
      if (h == repo_host.end()) continue;  // a repository added after the repository query ran
      hosts[h->second].Checks.push_back(std::move(c));
    }
  }
  readSnapshots(db, hosts, held);
  return hosts;
}

}  // namespace

const SnapshotList::List& SnapshotList::none() {
  static const List none;
  return none;
}

common::Result<std::vector<HostRows>> Store::readRows(const std::string* name,
                                                      const HeldSnapshots& held) {
  // On a read-only connection, in one read transaction: the pages see one consistent state
  // and never wait for a check-in's write or its fsync.
  return Read([&](SQLite::Database& db) { return readViewRows(db, name, held); });
}

common::Result<std::vector<HostRows>> Store::FleetRows(const HeldSnapshots& held) {
  return readRows(nullptr, held);
}

common::Result<std::optional<HostRows>> Store::HostRowsByName(const std::string& name,
                                                              const HeldSnapshots& held) {
  auto rows = readRows(&name, held);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace ambervane::store
