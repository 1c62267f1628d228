// The alert episodes' statements inside a caller's transaction, for the Store's own operations
// and for the alert sync inside a report's stored unit.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <string_view>

#include "server/store/episode_store.h"

namespace ambervane::store {

// Hands out a prepared statement of the transaction's connection (Store::Prepared).
using Prepare = std::function<SQLite::Statement&(std::string_view sql)>;

// The statements throw SQLite's exceptions.
bool raiseIn(SQLite::Database& db, const Prepare& prepare, int64_t host_id,
             std::optional<int64_t> repo_id, const std::string& kind, const std::string& severity,
             const std::string& detail, const OutboxMaker& announce);
int64_t ackIn(SQLite::Database& db, const Prepare& prepare, int64_t host_id,
              std::optional<int64_t> repo_id, const std::string& kind, const OutboxMaker& announce);
common::Result<RepoAlertFacts> repoForAlertsIn(SQLite::Database& db, int64_t host_id,
                                               const std::string& name);

// Inside the caller's transaction, each write in a savepoint of its own: a failed one leaves
// nothing half-written and costs only itself, unless it ended the whole transaction (then it
// throws, and the caller's unit fails with it).
class TxEpisodes final : public EpisodeStore {
 public:
  TxEpisodes(SQLite::Database& db, Prepare prepare) : db_(db), prepare_(std::move(prepare)) {}
  common::Result<bool> Raise(int64_t host_id, std::optional<int64_t> repo_id,
                             const std::string& kind, const std::string& severity,
                             const std::string& detail, const OutboxMaker& announce) override;
  common::Result<int64_t> Ack(int64_t host_id, std::optional<int64_t> repo_id,
                              const std::string& kind, const OutboxMaker& announce) override;
  common::Result<RepoAlertFacts> Repo(int64_t host_id, const std::string& name) override;
  common::Status Enqueue(const std::vector<OutboxMessage>& messages) override;

 private:
  template <class T, class F>
  common::Result<T> inSavepoint(F&& write);

  SQLite::Database& db_;
  const Prepare prepare_;
};

}  // namespace ambervane::store
