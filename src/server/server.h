// The Server: owns the configuration, the TLS setup, the router and the long-lived services
// (dispatcher, outbox, dead-man's switch, scheduler), builds the components (metrics, agent API)
// that add their own routes, holds the dashboard's handlers, and serves until the stop signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/error.h"
#include "common/log.h"
#include "protocol/records.h"
#include "server/agents/agent_api.h"
#include "server/agents/api.h"
#include "server/agents/live_work.h"
#include "server/alert/deadman.h"
#include "server/alert/dispatcher.h"
#include "server/alert/schedule.h"
#include "server/alert/sender.h"
#include "server/config.h"
#include "server/http/http_server.h"
#include "server/http/router.h"
#include "server/http/tls.h"
#include "server/metrics/metrics.h"
#include "server/metrics/metrics_api.h"
#include "server/notify_form.h"
#include "server/pages.h"
#include "server/view/host_view.h"
#include "server/view/snapshot_cache.h"

namespace ambervane::store {
class Store;
struct CheckIn;
}  // namespace ambervane::store

namespace ambervane::server {

class Server : public http::HttpService {
 public:
  // Builds the server: routes, and the TLS setup unless plain HTTP is configured.
  static common::Result<std::unique_ptr<Server>> New(store::Store& store, common::Logger& log,
                                                     Config cfg);

  // Serves until `stop` fires; returns after the listener shut down (at most 5 seconds for
  // running requests). A listen error is returned at once. `listening` is told the bound port.
  common::Status Start(const common::Cancel& stop,
                       std::function<void(unsigned short)> listening = {});

  // http::HttpService: the request logger around the sign-in check around the routes.
  http::RouteOptions Options(std::string_view method, std::string_view raw_path) const override;
  Response Handle(Request& request) override;
  // Shutdown gave up waiting: the store fails every further operation at once.
  void Abandon() override;

  // Adds a route of the agent API (see agents::AddAgentRoute). Call before Start.
  void AddAgentRoute(std::string method, std::string pattern, agents::AgentHandler handler,
                     http::RouteOptions options = {});

  // The work running on hosts as their agents last posted it.
  agents::LiveWork& live() { return live_; }

  // The verification report since `from` as a message with the stand-alone report file
  // attached: what the scheduler and "send the report now" send.
  common::Result<alert::Notification> reportNotification(const common::Time& from);

  const http::Router& Routes() const { return router_; }
  alert::Dispatcher& dispatcher() { return *disp_; }
  alert::Outbox& outbox() { return *outbox_; }
  const Config& config() const { return cfg_; }

 private:
  Server(store::Store& store, common::Logger& log, Config cfg);
  void RegisterRoutes();
  Response withAuth(Request& request);
  Response Dispatch(Request& request);
  Response handleCheckIn(Request& request);
  Response handleStatic(Request& request);
  Response handleCatchAll(Request& request);
  // The answer to a dashboard request from another machine while sign-in is off.
  Response localOnly(Request& request);

  // Host management actions (host_actions.cc).
  void RegisterHostActions();
  Response handleAddHost(Request& request);
  Response handleDeleteHost(Request& request);
  Response handleHostSettings(Request& request);
  Response handleVerifySnapshots(Request& request);
  Response handleCancelVerify(Request& request);
  Response handleCancelCheck(Request& request);
  Response handleTriggerRestoreTest(Request& request);
  Response handleGetProgress(Request& request);
  // The public-key pin agents check when the server made its own certificate, else empty.
  std::string serverPin() const;

  // The dashboard's pages (dashboard.cc).
  void RegisterDashboardRoutes();
  Response handleOverview(Request& request);
  Response handleDetail(Request& request);

  // Sign-in (login.cc).
  void RegisterLoginRoutes();
  Response handleLoginPage(Request& request);
  Response handleLogin(Request& request);
  Response handleLogout(Request& request);
  Response renderLogin(bool failed);
  // A rendered page, or the short text `fallback` (logged with `what`) when rendering failed.
  Response pageReply(std::string_view page, const mustache::data& model, std::string_view what,
                     std::string_view fallback = "server error");

  // The derived model as JSON (view_routes.cc).
  void RegisterViewRoutes();
  common::Result<view::Dashboard> buildDashboard();
  Response handleOverviewJSON(Request& request);
  Response handleHostSummary(Request& request);
  // One host's archives with their snapshot rows (a demo host's too when demo mode is on);
  // none for an unknown host.
  common::Result<std::optional<std::vector<view::Archive>>> hostArchives(const std::string& name);
  Response handleHostSnapshots(Request& request);
  Response handleHostArchivesJSON(Request& request);
  Response handleUpdateNoteJSON(Request& request);

  // The verification report (report_routes.cc).
  void RegisterReportRoutes();
  Response handleReport(Request& request);

  // The notifications page (notifications.cc).
  void RegisterNotificationRoutes();
  mustache::data notifyView(const store::NotifySettings& settings);
  common::Result<NotifyForm> postedNotifyForm(const Request& request);
  Response handleNotifications(Request& request);
  Response handleSaveNotifications(Request& request);
  Response handleTestNotification(Request& request);
  Response handleSendReportNow(Request& request);
  // POST /notifications/outbox {"action": "resend" | "discard", "ids": [...]}.
  Response handleOutboxAction(Request& request);

  // Constant after construction.
  const Config cfg_;
  store::Store& store_;
  common::Logger& log_;
  std::optional<http::TlsSetup> tls_;
  std::unique_ptr<PageSet> pages_;
  http::Router router_;
  std::unique_ptr<alert::Dispatcher> disp_;
  std::unique_ptr<alert::Deadman> dm_;
  std::unique_ptr<alert::Scheduler> sched_;
  // Declared after disp_: its destructor stops and joins the senders that use the dispatcher.
  std::unique_ptr<alert::Outbox> outbox_;

  // Progress, found jobs and cancels of running work; locks itself.
  agents::LiveWork live_;

  // The dashboard's reads with every repository's decoded snapshot list; locks itself.
  view::CachedRows rows_{store_};

  // Check results and agent request latencies since start; locks itself.
  metrics::ServerStats stats_;
  std::unique_ptr<metrics::MetricsApi> metrics_;
  std::unique_ptr<agents::AgentApi> agents_;
  // The HTTP front while Serve runs, for the connection count of GET /metrics.
  std::atomic<const http::HttpServer*> http_{nullptr};
};

}  // namespace ambervane::server
