// The planner's memory between reports: HostState in host.brain_json, RepoState in
// repository.brain_json, and the operator's requests handed to exactly one planning step.
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <string_view>

#include "protocol/json.h"
#include "protocol/json_codec.h"
#include "protocol/records_json.h"
#include "server/store/pending_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

// A column that does not decode keeps what could be read: the planner then treats the rest as
// seen for the first time, which is safe, while refusing the report would stall the host.
template <class T>
void decodeLenient(const std::string& text, T& out) {
  if (text.empty()) return;
  if (auto v = protocol::ParseFirstValue(text)) (void)brain::FromJson(*v, out);
}

common::Result<BrainLoad> loadBrain(SQLite::Database& db, int64_t host_id) {
  BrainLoad load;
  SQLite::Statement h(db, "SELECT brain_json FROM host WHERE id = ?");
  h.bind(1, host_id);
  if (!h.executeStep()) return common::Fail("no rows");
  decodeLenient(h.getColumn(0).getString(), load.State);

  SQLite::Statement r(db,
                      "SELECT r.name, COALESCE(r.path, ''), r.brain_json, s.snapshots_json "
                      "FROM repository r LEFT JOIN repository_snapshots s ON s.repo_id = r.id "
                      "WHERE r.host_id = ?");
  r.bind(1, host_id);
  while (r.executeStep()) {
    std::string name = r.getColumn(0).getString();
    brain::RepoState state;
    decodeLenient(r.getColumn(2).getString(), state);
    if (state.Path.empty()) state.Path = r.getColumn(1).getString();
    load.Repos[name] = std::move(state);
    std::string snaps = r.getColumn(3).getString();
    if (snaps.empty()) continue;
    auto list = protocol::FromJsonText<std::vector<protocol::SnapshotInfo>>(snaps);
    if (list) load.Snaps[name] = std::move(*list);
  }
  return load;
}

// Most reports leave the planner's state as it was: a row whose state is unchanged is not
// rewritten, and a save that changes nothing commits without writing to the disk.
constexpr std::string_view kSaveHostBrain =
    "UPDATE host SET brain_json = ?1 WHERE id = ?2 AND brain_json IS NOT ?1";
constexpr std::string_view kSaveRepoBrain =
    "UPDATE repository SET brain_json = ?1 WHERE host_id = ?2 AND name = ?3 "
    "AND brain_json IS NOT ?1";

void saveBrain(const std::function<SQLite::Statement&(std::string_view)>& prepare, int64_t host_id,
               const std::map<std::string, brain::RepoState>& repos,
               const brain::HostState& state) {
  SQLite::Statement& h = prepare(kSaveHostBrain);
  h.bind(1, protocol::Serialize(brain::ToJson(state)));
  h.bind(2, host_id);
  h.exec();
  SQLite::Statement& r = prepare(kSaveRepoBrain);
  for (const auto& [name, repo] : repos) {
    r.bind(1, protocol::Serialize(brain::ToJson(repo)));
    r.bind(2, host_id);
    r.bind(3, name);
    r.exec();  // a repository without a row (removed by this check-in) updates nothing
    r.reset();
  }
}

struct PendingColumns {
  bool check_now = false;
  std::string verify_json;  // NULL reads as ""
};

common::Result<PendingColumns> readPending(SQLite::Database& db, int64_t host_id) {
  SQLite::Statement q(db, kSelectPending);
  q.bind(1, host_id);
  if (!q.executeStep()) return common::Fail("no rows");
  return PendingColumns{q.getColumn(0).getInt64() != 0, q.getColumn(1).getString()};
}

common::Result<brain::Pending> takePending(SQLite::Database& db, int64_t host_id) {
  auto cols = readPending(db, host_id);
  if (!cols) return std::unexpected(cols.error());
  brain::Pending pending;
  // Nothing asked for (every poll-free report): nothing to clear, and nothing to write.
  if (!cols->check_now && cols->verify_json.empty()) return pending;
  pending.CheckNow = cols->check_now;
  if (!cols->verify_json.empty()) {
    auto v = protocol::ParseFirstValue(cols->verify_json);
    if (!v || !protocol::codec::Decode(*v, pending.Verify)) pending.Verify.clear();
  }
  SQLite::Statement u(db,
                      "UPDATE host SET pending_restore_test = 0, pending_verify_json = NULL "
                      "WHERE id = ?");
  u.bind(1, host_id);
  u.exec();
  return pending;
}

}  // namespace

common::Result<BrainLoad> Store::LoadBrain(int64_t host_id) {
  // A reader sees every committed report: the host's previous report committed its state
  // before the next one could load it (the agent API's lock per host).
  return Read([&](SQLite::Database& db) { return loadBrain(db, host_id); });
}

void Store::writeBrain(SQLite::Database& db, int64_t host_id,
                       const std::map<std::string, brain::RepoState>& repos,
                       const brain::HostState& state) {
  saveBrain(preparer(db), host_id, repos, state);
}

common::Status Store::SaveBrain(int64_t host_id,
                                const std::map<std::string, brain::RepoState>& repos,
                                const brain::HostState& state) {
  return Transact([&](SQLite::Database& db) -> common::Status {
    writeBrain(db, host_id, repos, state);
    return {};
  });
}

common::Result<brain::Pending> Store::TakePending(int64_t host_id) {
  // Nearly every report finds nothing asked for: a reader says so without waiting for the
  // writer. A request queued just after that read is left for the next step, as one queued
  // just after the step would be.
  auto cols = Read([&](SQLite::Database& db) { return readPending(db, host_id); });
  if (!cols) return std::unexpected(cols.error());
  if (!cols->check_now && cols->verify_json.empty()) return brain::Pending{};
  return Transact([&](SQLite::Database& db) { return takePending(db, host_id); });
}

common::Result<bool> Store::HasWork(int64_t host_id) {
  // Every agent's poll asks this: a prepared statement on a reader.
  return Read([&](SQLite::Database& db) -> common::Result<bool> {
    SQLite::Statement& q = Prepared(db, kSelectPending);
    q.bind(1, host_id);
    if (!q.executeStep()) return common::Fail("no rows");
    return WorkWaits(q.getColumn(0).getInt64() != 0, q.getColumn(1).getString());
  });
}

}  // namespace ambervane::store
