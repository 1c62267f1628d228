// Alert episodes in the `alert` table: open one unless the same problem is open already, close
// the open ones, and the silence rule of the dead-man's switch.
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "server/store/alerts_sql.h"
#include "server/store/outbox_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

// The open episodes of a kind: per repository for a repository alert, per host (repo_id null)
// for a host alert.
const char* openWhere(const std::optional<int64_t>& repo_id) {
  // Both texts number their parameters the same way, so bindSelection can fill either one. The
  // repository form needs no host check because the repository id alone selects the rows. The host
  // form must ask for a null repo_id, or an open alert of one repository would count as the host's
  // own.
  return repo_id ? "repo_id = ?1 AND kind = ?2 AND acknowledged_at IS NULL"
                 : "host_id = ?1 AND repo_id IS NULL AND kind = ?2 AND acknowledged_at IS NULL";
}

void bindSelection(SQLite::Statement& q, int64_t host_id, const std::optional<int64_t>& repo_id,
                   const std::string& kind) {
  // This choice must follow the same test as openWhere: with repo_id 7 on host 3 the text compares
  // repo_id with 7, without a repo_id it compares host_id with 3. If the two drifted apart, a host
  // id would be matched against repository ids.
  q.bind(1, repo_id ? *repo_id : host_id);
  q.bind(2, kind);
}

std::string openCount(const std::optional<int64_t>& repo_id) {
  return std::string("SELECT count(*) FROM alert WHERE ") + openWhere(repo_id);
}

// Closing sets the very column that openWhere tests for null, so a closed episode stays in the
// table as history, keeps its first closing time when this runs again, and no longer blocks a new
// one.
std::string closeOpen(const std::optional<int64_t>& repo_id) {
  return std::string("UPDATE alert SET acknowledged_at = CURRENT_TIMESTAMP WHERE ") +
         openWhere(repo_id);
}

constexpr std::string_view kInsertAlert =
    "INSERT INTO alert (host_id, repo_id, kind, severity, detail) VALUES (?, ?, ?, ?, ?)";

}  // namespace

// Every report looks up the episodes of each repository it touches: prepared statements.
bool raiseIn(SQLite::Database& db, const Prepare& prepare, int64_t host_id,
             std::optional<int64_t> repo_id, const std::string& kind, const std::string& severity,
             const std::string& detail, const OutboxMaker& announce) {
  // The check and the insert are two statements, so the caller must already hold a transaction;
  // without one, another writer could open the same episode between them.
  SQLite::Statement& open = prepare(openCount(repo_id));
  bindSelection(open, host_id, repo_id, kind);
  // A count without GROUP BY yields exactly one row even on an empty table, so the result of the
  // step needs no test.
  open.executeStep();
  // False means the problem is already open: nothing is inserted and announce is not called, so a
  // problem that persists over many reports is announced once per episode.
  if (open.getColumn(0).getInt64() > 0) return false;
  SQLite::Statement& ins = prepare(kInsertAlert);
  ins.bind(1, host_id);
  if (repo_id) {
    ins.bind(2, *repo_id);
  } else {
    // Binding without a value stores NULL, which is what the host form of openWhere looks for. Any
    // other value here would hide the row from later lookups, and each report would open another
    // episode.
    ins.bind(2);
  }
  ins.bind(3, kind);
  ins.bind(4, severity);
  ins.bind(5, detail);
  ins.exec();
  // The messages are made only once the row is in. If making or queueing them throws, the row is
  // undone by the caller's transaction or savepoint, not here.
  if (announce) insertOutbox(db, announce());
  return true;
}

int64_t ackIn(SQLite::Database& db, const Prepare& prepare, int64_t host_id,
              std::optional<int64_t> repo_id, const std::string& kind,
              const OutboxMaker& announce) {
  SQLite::Statement& q = prepare(closeOpen(repo_id));
  bindSelection(q, host_id, repo_id, kind);
  // The count of changed rows decides whether to announce: closing two open episodes returns 2 and
  // queues the messages once, and a repeated call returns 0 and queues none.
  const int64_t closed = q.exec();
  if (closed > 0 && announce) insertOutbox(db, announce());
  return closed;
}

common::Result<RepoAlertFacts> repoForAlertsIn(SQLite::Database& db, int64_t host_id,
                                               const std::string& name) {
  // The left join keeps a repository that has no snapshot row yet; its list then reads as an empty
  // string. Only an unknown name on this host ends in "no rows".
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
}

common::Result<bool> Store::raiseAlert(int64_t host_id, std::optional<int64_t> repo_id,
                                       const std::string& kind, const std::string& severity,
                                       const std::string& detail, const OutboxMaker& announce) {
  // One transaction: the count and the insert must see the same table, and the episode and
  // the messages announcing it land together or not at all.
  return Transact([&](SQLite::Database& db) -> common::Result<bool> {
    return raiseIn(db, preparer(db), host_id, repo_id, kind, severity, detail, announce);
  });
}

common::Result<int64_t> Store::ackAlerts(int64_t host_id, std::optional<int64_t> repo_id,
                                         const std::string& kind, const OutboxMaker& announce) {
  auto close = [&](SQLite::Database& db) -> common::Result<int64_t> {
    return ackIn(db, preparer(db), host_id, repo_id, kind, announce);
  };
  // Without messages to queue, the update is a transaction by itself.
  if (!announce) return With(close);
  // With messages there are two writes, the update and the queueing. Sharing one transaction keeps
  // a failure between them from closing episodes without their message.
  return Transact(close);
}

common::Result<RepoAlertFacts> Store::RepoForAlerts(int64_t host_id, const std::string& name) {
  return With([&](SQLite::Database& db) { return repoForAlertsIn(db, host_id, name); });
}

template <class T, class F>
common::Result<T> TxEpisodes::inSavepoint(F&& write) {
  // Stands outside the try block: if the savepoint cannot be set, there is nothing to roll back
  // to, and the exception goes to the caller.
  prepare_("SAVEPOINT episode").exec();
  try {
    T out = write();
    // Inside an open transaction a release commits nothing; it merges the write into the caller's
    // transaction, which can still undo it.
    prepare_("RELEASE episode").exec();
    return out;
  } catch (const std::exception& e) {
    // Autocommit is off (0) while a transaction is open, so a nonzero answer means SQLite has
    // rolled all of it back. Returning an error instead of throwing would let the caller go on
    // writing outside any transaction.
    if (sqlite3_get_autocommit(db_.getHandle()) != 0) throw;  // the transaction is gone
    // ROLLBACK TO undoes the write but leaves the savepoint on the stack, so the release has to
    // follow it.
    prepare_("ROLLBACK TO episode").exec();
    prepare_("RELEASE episode").exec();
    return common::Fail(e.what());
  }
}

common::Result<bool> TxEpisodes::Raise(int64_t host_id, std::optional<int64_t> repo_id,
                                       const std::string& kind, const std::string& severity,
                                       const std::string& detail, const OutboxMaker& announce) {
  return inSavepoint<bool>(
      [&] { return raiseIn(db_, prepare_, host_id, repo_id, kind, severity, detail, announce); });
}

common::Result<int64_t> TxEpisodes::Ack(int64_t host_id, std::optional<int64_t> repo_id,
                                        const std::string& kind, const OutboxMaker& announce) {
  return inSavepoint<int64_t>(
      [&] { return ackIn(db_, prepare_, host_id, repo_id, kind, announce); });
}

common::Result<RepoAlertFacts> TxEpisodes::Repo(int64_t host_id, const std::string& name) {
  // A read leaves nothing to undo, so it takes no savepoint. The autocommit test is still needed,
  // since a failed read can end the transaction too.
  try {
    return repoForAlertsIn(db_, host_id, name);
  } catch (const std::exception& e) {
    if (sqlite3_get_autocommit(db_.getHandle()) != 0) throw;
    return common::Fail(e.what());
  }
}

common::Status TxEpisodes::Enqueue(const std::vector<OutboxMessage>& messages) {
  if (messages.empty()) return {};
  // inSavepoint needs a value to return, so the lambda gives a plain true; only the error, if
  // there is one, is passed on. All messages share one savepoint and are queued together or not at
  // all.
  auto queued = inSavepoint<bool>([&] {
    insertOutbox(db_, messages);
    return true;
  });
  if (!queued) return std::unexpected(queued.error());
  return {};
}

// Unlike TxEpisodes, this class works outside a caller's transaction: its calls go through the
// Store's own operations, so an episode raised here is not undone by a later failure of the
// caller.
common::Result<bool> StoreEpisodes::Raise(int64_t host_id, std::optional<int64_t> repo_id,
                                          const std::string& kind, const std::string& severity,
                                          const std::string& detail, const OutboxMaker& announce) {
  return store_.raiseAlert(host_id, repo_id, kind, severity, detail, announce);
}

common::Result<int64_t> StoreEpisodes::Ack(int64_t host_id, std::optional<int64_t> repo_id,
                                           const std::string& kind, const OutboxMaker& announce) {
  return store_.ackAlerts(host_id, repo_id, kind, announce);
}

common::Result<RepoAlertFacts> StoreEpisodes::Repo(int64_t host_id, const std::string& name) {
  return store_.RepoForAlerts(host_id, name);
}

common::Status StoreEpisodes::Enqueue(const std::vector<OutboxMessage>& messages) {
  return store_.Enqueue(messages);
}

// The silence rule: E + max(E / 2, 30) seconds without a report, by the database's clock,
// counted from the last report or from when the server began watching (parameter ?1, Unix
// seconds), whichever is later. A host that never reported is silent once that much time has
// passed since the server began watching; a server that never says when is always watching.
constexpr std::string_view kSilent =
    "(CAST(strftime('%s', 'now') AS INTEGER) - "
    "max(coalesce(CAST(strftime('%s', last_seen) AS INTEGER), ?1), ?1) > "
    "expected_report_interval + max(expected_report_interval / 2, 30))";

namespace {
// Zero switches the watching start off: in kSilent, max(last_seen, 0) is just last_seen, and a
// host that never reported counts from 1970 and is silent at once.
int64_t watchingSince(const common::Time& t) { return t.IsZero() ? 0 : t.UnixSeconds(); }
}  // namespace

// With an expected interval of 900 seconds a host is overdue after more than 900 + 450 = 1350
// seconds; with 40 the floor applies, 40 + 30 = 70. The comparison is strict, so exactly 1350 is
// not yet silent.
common::Result<std::vector<OverdueHost>> Store::OverdueHosts(const common::Time& watching_since) {
  return Read([&](SQLite::Database& db) -> common::Result<std::vector<OverdueHost>> {
    // A paused host (cadence 0) is never silent.
    SQLite::Statement q(db, "SELECT id, name FROM host WHERE cfg_poll_sec != 0 AND " +
                                std::string(kSilent) + " ORDER BY id");
    q.bind(1, watchingSince(watching_since));
    std::vector<OverdueHost> out;
    while (q.executeStep()) {
      out.push_back({.ID = q.getColumn(0).getInt64(), .Name = q.getColumn(1).getString()});
    }
    return out;
  });
}

common::Result<bool> Store::RaiseSilentAlert(int64_t host_id, const std::string& detail,
                                             const OutboxMaker& announce) {
  return Transact([&](SQLite::Database& db) -> common::Result<bool> {
    // The same check and insert as raiseIn, with kind and severity fixed. The insert leaves
    // repo_id out, so it is NULL and ackAlerts without a repository finds and closes this episode.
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
    if (announce) insertOutbox(db, announce());
    return true;
  });
}

common::Status Store::EachFreshnessCandidate(
    const std::function<void(const FreshnessFacts&)>& visit, const common::Time& watching_since) {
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
            std::string(kSilent) +
            " AND (?1 = 0 OR CAST(strftime('%s', h.last_seen) AS INTEGER) >= ?1)");
    // One bind fills every ?1, both in kSilent and in the last condition. That condition skips
    // hosts that have not reported since the server began watching, so backups made during a
    // server outage are not called stale before the host could tell of them. Zero turns it off.
    q.bind(1, watchingSince(watching_since));
    // One row object is reused for the whole loop, so visit must copy whatever it wants to keep
    // beyond its call.
    FreshnessFacts row;
    while (q.executeStep()) {
      // Columns are read by position, so this order must match the SELECT list. AgeSeconds is the
      // database's clock minus the last backup time and goes negative when that time lies ahead.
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
      // Runs while the query is still open, so a slow visitor holds the read for longer, and an
      // exception from it ends the walk.
      visit(row);
    }
    return {};
  });
}

}  // namespace ambervane::store
