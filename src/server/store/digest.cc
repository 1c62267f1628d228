// The alert digest: open alerts and the alerts opened or closed since a point in time.
#include <SQLiteCpp/Statement.h>

#include "server/store/store.h"

namespace ambervane::store {
namespace {

// Host and repository names come from joins, so alerts of deleted rows read "".
std::vector<AlertRow> alertRows(SQLite::Database& db, const char* where, const std::string* since) {
  std::string sql =
      "SELECT coalesce(h.name, ''), coalesce(r.name, ''), a.kind, a.severity, "
      "coalesce(a.detail, ''), a.acknowledged_at IS NOT NULL "
      "FROM alert a LEFT JOIN host h ON h.id = a.host_id "
      "LEFT JOIN repository r ON r.id = a.repo_id WHERE ";
  sql += where;
  sql += " ORDER BY a.created_at, a.id";
  SQLite::Statement q(db, sql);
  if (since != nullptr) q.bind(1, *since);
  std::vector<AlertRow> rows;
  while (q.executeStep()) {
    rows.push_back({.Host = q.getColumn(0).getString(),
                    .Repo = q.getColumn(1).getString(),
                    .Kind = q.getColumn(2).getString(),
                    .Severity = q.getColumn(3).getString(),
                    .Detail = q.getColumn(4).getString(),
                    .Recovered = q.getColumn(5).getInt() != 0});
  }
  return rows;
}

}  // namespace

common::Result<AlertDigestRows> Store::AlertDigest(const common::Time& since) {
  // Time stamps are stored as UTC text, which orders like the times themselves.
  const std::string since_text = since.SQL();
  return With([&](SQLite::Database& db) -> common::Result<AlertDigestRows> {
    AlertDigestRows d;
    d.Open = alertRows(db, "a.acknowledged_at IS NULL", nullptr);
    d.OpenedSince = alertRows(db, "a.created_at >= ?", &since_text);
    d.ClosedSince = alertRows(db, "a.acknowledged_at >= ?", &since_text);
    return d;
  });
}

}  // namespace ambervane::store
