// The Server is the wiring: it owns the configuration, the TLS setup, the router and the
// long-lived services (store readers, dispatcher, outbox, dead-man's switch, scheduler), builds
// the components (agent API, dashboard, metrics) that add their own routes, and serves until the
// stop signal. It has no behaviour of its own beyond timing and logging each request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/error.h"
#include "common/log.h"
#include "server/agents/api.h"
#include "server/agents/live_work.h"
#include "server/config.h"
#include "server/http/router.h"
#include "server/http/service.h"
#include "server/http/tls.h"
#include "server/metrics/metrics.h"
#include "server/view/snapshot_cache.h"

// The components and services are held by pointer, so that what includes this header (the
// program's main and the server tests) does not compile their headers, nor Asio's.
namespace ambervane::store {
class Store;
}
namespace ambervane::alert {
class Deadman;
class Dispatcher;
class Outbox;
class Scheduler;
}  // namespace ambervane::alert
namespace ambervane::http {
class HttpServer;
}
namespace ambervane::metrics {
class MetricsApi;
}
namespace ambervane::agents {
class AgentApi;
}
namespace ambervane::web {
class PageSet;
class WebApp;
}  // namespace ambervane::web

namespace ambervane::server {

class Server : public http::HttpService {
 public:
  // Builds the server: its services, its components and their routes, and the TLS setup unless
  // plain HTTP is configured.
  static common::Result<std::unique_ptr<Server>> New(store::Store& store, common::Logger& log,
                                                     Config cfg);
  ~Server() override;

  // Serves until `stop` fires; returns after the listener shut down (at most 5 seconds for
  // running requests). A listen error is returned at once. `listening` is told the bound port.
  common::Status Start(const common::Cancel& stop,
                       std::function<void(unsigned short)> listening = {});

  // http::HttpService: the dashboard's sign-in check, then the route, timed and logged.
  http::RouteOptions Options(std::string_view method, std::string_view raw_path) const override;
  http::Response Handle(http::Request& request) override;
  // Shutdown gave up waiting: the store fails every further operation at once.
  void Abandon() override;

  // Adds a route of the agent API (see agents::AddAgentRoute). Call before Start.
  void AddAgentRoute(std::string method, std::string pattern, agents::AgentHandler handler,
                     http::RouteOptions options = {});

  // The work running on hosts as their agents last posted it.
  agents::LiveWork& live() { return live_; }
  const http::Router& Routes() const { return router_; }
  alert::Dispatcher& dispatcher() { return *disp_; }
  alert::Outbox& outbox() { return *outbox_; }
  const Config& config() const { return cfg_; }

 private:
  Server(store::Store& store, common::Logger& log, Config cfg);
  // The public-key pin agents check when the server made its own certificate, else empty.
  std::string serverPin() const { return tls_ ? tls_->pin : std::string(); }

  // Constant after construction.
  const Config cfg_;
  store::Store& store_;
  common::Logger& log_;
  std::optional<http::TlsSetup> tls_;
  std::unique_ptr<web::PageSet> pages_;
  http::Router router_;
  std::unique_ptr<alert::Dispatcher> disp_;
  std::unique_ptr<alert::Deadman> dm_;
  std::unique_ptr<alert::Scheduler> sched_;
  // Declared after disp_: its destructor stops and joins the senders that use the dispatcher.
  std::unique_ptr<alert::Outbox> outbox_;

  // Progress, found jobs and cancels of running work: the agent API writes, the pages read.
  agents::LiveWork live_;
  // The dashboard's reads with every repository's decoded snapshot list; locks itself.
  view::CachedRows rows_{store_};
  // Check results and agent request latencies since start; locks itself.
  metrics::ServerStats stats_;

  std::unique_ptr<metrics::MetricsApi> metrics_;
  std::unique_ptr<agents::AgentApi> agents_;
  std::unique_ptr<web::WebApp> web_;
  // The HTTP front while Serve runs, for the connection count of GET /metrics.
  std::atomic<const http::HttpServer*> http_{nullptr};
};

}  // namespace ambervane::server
