// What the alert sync of a check-in reads and writes — episodes, the repository rows they judge,
// the outbox — either through the Store's own operations (each one transaction) or inside the
// transaction of a report's stored unit (Store::SaveReport).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/store/alert_row.h"
#include "server/store/outbox.h"

namespace ambervane::store {

class Store;

class EpisodeStore {
 public:
  virtual ~EpisodeStore() = default;
  // As Store::raiseAlert, ackAlerts, RepoForAlerts and Enqueue.
  virtual common::Result<bool> Raise(int64_t host_id, std::optional<int64_t> repo_id,
                                     const std::string& kind, const std::string& severity,
                                     const std::string& detail, const OutboxMaker& announce) = 0;
  virtual common::Result<int64_t> Ack(int64_t host_id, std::optional<int64_t> repo_id,
                                      const std::string& kind, const OutboxMaker& announce) = 0;
  virtual common::Result<RepoAlertFacts> Repo(int64_t host_id, const std::string& name) = 0;
  virtual common::Status Enqueue(const std::vector<OutboxMessage>& messages) = 0;
};

// The Store's own operations.
class StoreEpisodes final : public EpisodeStore {
 public:
  explicit StoreEpisodes(Store& store) : store_(store) {}
  common::Result<bool> Raise(int64_t host_id, std::optional<int64_t> repo_id,
                             const std::string& kind, const std::string& severity,
                             const std::string& detail, const OutboxMaker& announce) override;
  common::Result<int64_t> Ack(int64_t host_id, std::optional<int64_t> repo_id,
                              const std::string& kind, const OutboxMaker& announce) override;
  common::Result<RepoAlertFacts> Repo(int64_t host_id, const std::string& name) override;
  common::Status Enqueue(const std::vector<OutboxMessage>& messages) override;

 private:
  Store& store_;
};

}  // namespace ambervane::store
