// The dashboard: sign-in and its sessions, the overview and host pages, the host actions, the
// notifications page, the verification report and the JSON API, with their templates and static
// files. Every request of the server passes its sign-in check (Admit) before it is routed.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/time.h"
#include "server/config.h"
#include "server/http/router.h"
#include "server/view/host_view.h"
#include "server/web/notify_form.h"
#include "server/web/pages.h"
#include "server/web/sign_in_limits.h"
#include "server/web/signed_out.h"

namespace ambervane::store {
class Store;
struct NotifySettings;
}  // namespace ambervane::store
namespace ambervane::view {
class CachedRows;
struct Archive;
}  // namespace ambervane::view
namespace ambervane::alert {
class Dispatcher;
class Outbox;
struct Notification;
}  // namespace ambervane::alert
namespace ambervane::agents {
class LiveWork;
}

namespace ambervane::web {

// The verification report since `from` as a message with the stand-alone report file attached:
// what the scheduler and "send the report now" send.
common::Result<alert::Notification> ReportNotification(store::Store& store, const PageSet& pages,
                                                       const common::Time& from);

class WebApp {
 public:
  // `pin` is the public-key pin agents check when the server made its own certificate, else
  // empty; it goes into the install commands of new hosts. `live` is the running work agents
  // post; the pages read it and the host actions set it. Test messages go out through
  // `dispatcher`; `outbox` is woken when its waiting messages may go now.
  WebApp(const server::Config& cfg, std::string pin, const PageSet& pages, store::Store& store,
         view::CachedRows& rows, agents::LiveWork& live, alert::Dispatcher& dispatcher,
         alert::Outbox& outbox, common::Logger& log);

  void AddRoutes(http::Router& router);

  // The answer to a request that may not reach its route: a redirect to its clean path or to the
  // sign-in page, 401 without a session, or the page a remote browser gets while sign-in is off.
  // Nothing when it may go on.
  std::optional<Response> Admit(const Request& request) const;
  // The refusal of a write from another site to a route that takes none, or nothing.
  std::optional<Response> AdmitWrite(const Request& request, const http::RouteOptions& route) const;

 private:
  void AddLoginRoutes(http::Router& router);
  void AddHostActions(http::Router& router);
  void AddViewRoutes(http::Router& router);
  void AddDashboardRoutes(http::Router& router);
  void AddNotificationRoutes(http::Router& router);
  void AddReportRoutes(http::Router& router);

  // A rendered page, or the short text `fallback` (logged with `what`) when rendering failed.
  Response pageReply(std::string_view page, const mustache::data& model, std::string_view what,
                     std::string_view fallback = "server error") const;
  bool authEnabled() const { return !cfg_.AdminPassword.empty(); }
  // Logs a refused cross-site write: a few lines a minute, the rest counted.
  void logCrossSite(const std::string& expected, const std::string& came) const;

  // Pages (dashboard.cc).
  Response handleCatchAll(Request& request);
  Response handleOverview(Request& request);
  Response handleDetail(Request& request);
  Response handleStatic(Request& request);
  Response handleReport(Request& request);

  // Sign-in (login.cc).
  Response handleLoginPage(Request& request);
  Response handleLogin(Request& request);
  Response handleLogout(Request& request);
  // `wait`, when set, tells a refused client how long to wait before trying again.
  Response renderLogin(bool failed, const std::string& wait = {}) const;

  // Host actions (host_actions.cc).
  Response handleAddHost(Request& request);
  Response handleDeleteHost(Request& request);
  Response handleHostSettings(Request& request);
  Response handleVerifySnapshots(Request& request);
  Response handleCancelVerify(Request& request);
  Response handleCancelCheck(Request& request);
  Response handleTriggerRestoreTest(Request& request);
  Response handleGetProgress(Request& request);

  // The derived model as JSON and fragments (view_routes.cc).
  common::Result<view::Dashboard> buildDashboard();
  Response handleOverviewJSON(Request& request);
  Response handleHostSummary(Request& request);
  // One host's archives with their snapshot rows (a demo host's too when demo mode is on, and
  // then `demo` is set); none for an unknown host.
  common::Result<std::optional<std::vector<view::Archive>>> hostArchives(const std::string& name,
                                                                         bool* demo = nullptr);
  Response handleHostSnapshots(Request& request);
  Response handleHostArchivesJSON(Request& request);
  Response handleUpdateNoteJSON(Request& request);
  Response handleHistoryJSON(Request& request);

  // The notifications page (notifications.cc).
  mustache::data notifyView(const store::NotifySettings& settings);
  common::Result<NotifyForm> postedNotifyForm(const Request& request);
  Response handleNotifications(Request& request);
  Response handleSaveNotifications(Request& request);
  Response handleTestNotification(Request& request);
  Response handleSendReportNow(Request& request);
  // POST /notifications/outbox {"action": "resend" | "discard", "ids": [...]}.
  Response handleOutboxAction(Request& request);

  const server::Config& cfg_;
  const std::string pin_;
  const PageSet& pages_;
  store::Store& store_;
  view::CachedRows& rows_;
  agents::LiveWork& live_;
  alert::Dispatcher& disp_;
  alert::Outbox& outbox_;
  common::Logger& log_;

  SignInLimits limits_;
  struct CrossSiteLog {
    std::chrono::steady_clock::time_point window{};  // start of the current minute
    int64_t lines = 0;                                // written in it
    int64_t left_out = 0;                             // not written since the last line
  };
  mutable std::mutex cross_site_mu_;
  mutable CrossSiteLog cross_site_;
  SignedOut signed_out_{store_, log_};
};

}  // namespace ambervane::web
