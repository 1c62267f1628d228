// What GET /metrics shows: the fleet's families derived from the dashboard's view model on
// every scrape (nothing of it is stored), and the server's own counters since it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "server/metrics/metrics_text.h"
#include "server/store/outbox.h"
#include "server/store/view_rows.h"

namespace ambervane::metrics {

// Upper bounds, in seconds, of the request latency histograms.
inline const std::vector<double> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                   0.5,   1,    2.5,   5,    10};

struct Histogram {
  std::vector<uint64_t> counts = std::vector<uint64_t>(kLatencyBounds.size() + 1);
  double sum = 0;
  void Observe(double seconds);
};

// A copy of the server's counters, taken under their lock.
struct ServerCounts {
  std::map<std::pair<std::string, std::string>, uint64_t> results;  // (kind, status) → count
  std::map<std::pair<std::string, bool>, uint64_t> deliveries;      // (channel, delivered)
  // Read from the HTTP front when the counts are taken.
  int64_t agent_connections = 0;
  uint64_t reports_refused = 0;  // answered 503 as too many were waiting
  uint64_t deadman_scans = 0;
  Histogram report;
  Histogram poll;
};

// What the HTTP front counts itself.
struct FrontCounts {
  int64_t agent_connections = 0;
  uint64_t reports_refused = 0;
};

// The server's own counters; every member function may be called from any thread.
class ServerStats {
 public:
  void CountResult(std::string_view kind, std::string_view status);
  void CountDelivery(std::string_view channel, bool delivered);
  void CountScan();
  void ObserveReport(std::chrono::nanoseconds d);
  void ObservePoll(std::chrono::nanoseconds d);
  ServerCounts Read() const;

 private:
  // mu_ guards counts_.
  mutable std::mutex mu_;
  ServerCounts counts_;
};

// Host and repository families of the fleet as the view model judges it at `now`.
std::vector<Family> FleetFamilies(const std::vector<store::HostRows>& fleet,
                                  const common::Time& now);
// The server's own families; `db_bytes` below 0 leaves the database size out.
std::vector<Family> ServerFamilies(const ServerCounts& counts, int64_t db_bytes);
// Each channel's queue in the outbox at `now`: messages by state, whether it is failing and
// the age of its oldest failed message.
std::vector<Family> OutboxFamilies(const std::vector<store::ChannelBacklog>& backlog,
                                   const common::Time& now);

}  // namespace ambervane::metrics
