// Operator requests kept on the host row until the planner takes them: check now
// (pending_restore_test) and snapshots to verify (pending_verify_json).
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>

#include "protocol/json.h"
#include "protocol/json_codec.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

// Repository name → snapshot ids; an empty list stands for every snapshot.
using VerifyRequests = std::map<std::string, std::vector<std::string>>;

// A missing, empty or unreadable column means no requests.
VerifyRequests decodeVerify(const std::string& text) {
  VerifyRequests out;
  if (text.empty()) return out;
  auto v = protocol::ParseFirstValue(text);
  if (!v || !protocol::codec::Decode(*v, out)) return {};
  return out;
}

void mergeVerify(VerifyRequests& requests, const std::string& repo,
                 const std::vector<std::string>& ids) {
  if (ids.empty()) {
    requests[repo].clear();  // every snapshot
    return;
  }
  auto it = requests.find(repo);
  if (it != requests.end() && it->second.empty()) return;  // every snapshot already asked for
  std::vector<std::string>& queued = requests[repo];
  for (const std::string& id : ids) {
    if (std::find(queued.begin(), queued.end(), id) == queued.end()) queued.push_back(id);
  }
}

common::Result<bool> queueVerify(SQLite::Database& db, const std::string& host,
                                 const std::string& repo, const std::vector<std::string>& ids) {
  SQLite::Statement q(db, "SELECT id, pending_verify_json FROM host WHERE name = ?");
  q.bind(1, host);
  if (!q.executeStep()) return false;
  const int64_t host_id = q.getColumn(0).getInt64();
  VerifyRequests requests = decodeVerify(q.getColumn(1).getString());  // NULL reads as ""
  q.reset();

  mergeVerify(requests, repo, ids);
  SQLite::Statement u(db, "UPDATE host SET pending_verify_json = ? WHERE id = ?");
  u.bind(1, protocol::Serialize(protocol::codec::Encode(requests)));
  u.bind(2, host_id);
  u.exec();
  return true;
}

// Runs one UPDATE with the host name as its only parameter; true when a row changed.
common::Result<bool> updateByName(SQLite::Database& db, const char* sql, const std::string& host) {
  SQLite::Statement q(db, sql);
  q.bind(1, host);
  return q.exec() > 0;
}

}  // namespace

common::Result<bool> Store::QueueVerify(const std::string& host, const std::string& repo,
                                        const std::vector<std::string>& snapshot_ids) {
  return Transact([&](SQLite::Database& db) { return queueVerify(db, host, repo, snapshot_ids); });
}

common::Result<bool> Store::SetPendingRestoreTest(const std::string& host) {
  return With([&](SQLite::Database& db) {
    return updateByName(db, "UPDATE host SET pending_restore_test = 1 WHERE name = ?", host);
  });
}

common::Result<bool> Store::ClearCheckNow(const std::string& host) {
  return With([&](SQLite::Database& db) {
    return updateByName(
        db, "UPDATE host SET pending_restore_test = 0 WHERE name = ? AND pending_restore_test <> 0",
        host);
  });
}

common::Result<bool> Store::ClearVerify(const std::string& host) {
  return With([&](SQLite::Database& db) {
    return updateByName(
        db,
        "UPDATE host SET pending_verify_json = NULL WHERE name = ? AND pending_verify_json IS NOT "
        "NULL",
        host);
  });
}

}  // namespace ambervane::store
