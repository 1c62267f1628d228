// Enrollment and agent tokens: host rows, token rows holding only hashes, token look-up.
#include <SQLiteCpp/Statement.h>

#include "common/crypto.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

constexpr size_t kTokenBytes = 24;  // 48 hex digits

// A new agent token from the system's cryptographic random source.
std::string randomToken() { return common::RandomHex(kTokenBytes); }

// What the database keeps instead of the token, so a copy of the file lets nobody report as
// a host.
std::string hashToken(std::string_view token) { return common::Sha256Hex(token); }

common::Result<std::string> enrollHost(SQLite::Database& db, const std::string& name,
                                       const std::string& token_hash) {
  // On a name conflict the row is kept (the update changes nothing) and still returned.
  SQLite::Statement host(db,
                         "INSERT INTO host (name) VALUES (?) "
                         "ON CONFLICT (name) DO UPDATE SET name = excluded.name RETURNING id");
  host.bind(1, name);
  if (!host.executeStep()) return common::Fail("enroll host: no id returned");
  int64_t host_id = host.getColumn(0).getInt64();
  host.reset();

  SQLite::Statement token(db, "INSERT INTO agent_token (host_id, token_hash) VALUES (?, ?)");
  token.bind(1, host_id);
  token.bind(2, token_hash);
  token.exec();
  return {};
}

}  // namespace

common::Result<std::string> Store::EnrollHost(const std::string& name) {
  std::string token = randomToken();
  auto done = Transact([&](SQLite::Database& db) -> common::Status {
    if (auto r = enrollHost(db, name, hashToken(token)); !r) return std::unexpected(r.error());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return token;
}

common::Result<bool> Store::HostExists(const std::string& name) {
  return Read([&](SQLite::Database& db) -> common::Result<bool> {
    SQLite::Statement q(db, "SELECT count(*) FROM host WHERE name = ?");
    q.bind(1, name);
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  });
}

common::Result<bool> Store::DeleteHost(const std::string& name) {
  return With([&](SQLite::Database& db) -> common::Result<bool> {
    SQLite::Statement q(db, "DELETE FROM host WHERE name = ?");
    q.bind(1, name);
    return q.exec() > 0;
  });
}

common::Result<int64_t> Store::AuthToken(std::string_view token) {
  // The same error value for "no token" and "no such token", told apart from database
  // failures by its kind.
  const common::Error unauthorized("unauthorized", common::ErrorKind::kUnauthorized);
  if (token.empty()) return std::unexpected(unauthorized);
  std::string hash = hashToken(token);
  // Every agent request asks this: a prepared statement on a reader.
  return Read([&](SQLite::Database& db) -> common::Result<int64_t> {
    SQLite::Statement& q =
        Prepared(db, "SELECT host_id FROM agent_token WHERE token_hash = ? AND revoked_at IS NULL");
    q.bind(1, hash);
    if (!q.executeStep()) return std::unexpected(unauthorized);
    return q.getColumn(0).getInt64();
  });
}

common::Result<std::string> Store::HostNameByID(int64_t host_id) {
  return Read([&](SQLite::Database& db) -> common::Result<std::string> {
    SQLite::Statement& q = Prepared(db, "SELECT name FROM host WHERE id = ?");
    q.bind(1, host_id);
    if (!q.executeStep()) return common::Fail("no rows");
    return q.getColumn(0).getString();
  });
}

}  // namespace ambervane::store
