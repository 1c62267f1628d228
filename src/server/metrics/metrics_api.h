// GET /metrics: the fleet's families, the server's own counters and the outbox queues, for a
// scraper that shows the bearer token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/log.h"
#include "server/http/router.h"
#include "server/metrics/metrics.h"

namespace ambervane::store {
class Store;
}
namespace ambervane::view {
class CachedRows;
}

namespace ambervane::metrics {

class MetricsApi {
 public:
  // `token` is the metrics_token (empty: the route answers 404); `db_path` the database file
  // whose size is reported; `front` reads the HTTP front's counts while it serves.
  MetricsApi(std::string token, std::string db_path, view::CachedRows& rows, store::Store& store,
             const ServerStats& stats, std::function<FrontCounts()> front, common::Logger& log);

  void AddRoutes(http::Router& router);

 private:
  http::Response Scrape(http::Request& request);

  const std::string token_;
  const std::string db_path_;
  view::CachedRows& rows_;
  store::Store& store_;
  const ServerStats& stats_;
  const std::function<FrontCounts()> front_;
  common::Logger& log_;
};

}  // namespace ambervane::metrics
