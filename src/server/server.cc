#include "server/server.h"

#include <chrono>
#include <thread>

#include "common/embed.h"
#include "common/time.h"
#include "server/agents/agent_api.h"
#include "server/agents/api.h"
#include "server/alert/deadman.h"
#include "server/alert/dispatcher.h"
#include "server/alert/schedule.h"
#include "server/alert/sender.h"
#include "server/http/http_server.h"
#include "server/metrics/metrics_api.h"
#include "server/store/store.h"
#include "server/web/pages.h"
#include "server/web/web_app.h"

namespace ambervane::server {
namespace {

// Threads that handle agent reports (the lane of work that may wait).
constexpr unsigned kReportWorkers = 16;

}  // namespace

Server::Server(store::Store& store, common::Logger& log, Config cfg)
    : cfg_(std::move(cfg)), store_(store), log_(log) {}

Server::~Server() = default;

common::Result<std::unique_ptr<Server>> Server::New(store::Store& store, common::Logger& log,
                                                    Config cfg) {
  if (cfg.AdminPassword.empty()) {
    log.Warn(
        "dashboard auth is OFF (admin_password not set) — the dashboard answers only browsers "
        "on this machine (a loopback address and Host, no proxy in between); agents are not "
        "affected");
  }
  if (auto seeded = store.SeedNotifySettings(SettingsFromConfig(cfg.Notify)); !seeded) {
    log.Error("seed notification settings", {{"err", seeded.error()}});
  }
  std::unique_ptr<Server> s(new Server(store, log, std::move(cfg)));
  auto pages = web::PageSet::Load(common::Embedded_web());
  if (!pages) return std::unexpected(pages.error());
  s->pages_ = std::move(*pages);
  s->disp_ = std::make_unique<alert::Dispatcher>(
      store, log, alert::WebhookConfig{.URL = s->cfg_.Notify.Webhook.URL}, alert::pickChannels,
      [srv = s.get()](std::string_view channel, bool delivered) {
        srv->stats_.CountDelivery(channel, delivered);
      });
  if (auto names = s->disp_->Channels(); !names.empty()) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
    log.Info("notifications enabled", {{"channels", list}});
  } else {
    log.Info("no notification channels configured — alerts show on the dashboard only");
  }
  s->outbox_ = std::make_unique<alert::Outbox>(store, log, *s->disp_, s->cfg_.Outbox);
  auto wake = [outbox = s->outbox_.get()] { outbox->Wake(); };
  s->dm_ = std::make_unique<alert::Deadman>(
      store, log, *s->disp_,
      alert::DeadmanHooks{.queued = wake, .scanned = [srv = s.get()] { srv->stats_.CountScan(); }});
  s->sched_ = std::make_unique<alert::Scheduler>(
      store, *s->disp_,
      [&store, pages = s->pages_.get()](const common::Time& from) {
        return web::ReportNotification(store, *pages, from);
      },
      log, alert::Scheduler::wallClock, alert::localOffset, wake);
  if (!s->cfg_.PlainHTTP) {
    auto tls = http::loadTLS(s->cfg_.TLSCert, s->cfg_.TLSKey, http::dataDirOf(s->cfg_.DBPath));
    if (!tls) return std::unexpected(tls.error());
    s->tls_ = std::move(*tls);
  }
  s->metrics_ = std::make_unique<metrics::MetricsApi>(
      s->cfg_.MetricsToken, s->cfg_.DBPath, s->rows_, store, s->stats_,
      [srv = s.get()]() -> metrics::FrontCounts {
        // Requests are answered only while the HTTP front serves, so it is there. The lane
        // that may wait holds the agents' reports.
        const http::HttpServer* front = srv->http_.load();
        if (!front) return {};
        return {.agent_connections = front->AgentConnections(),
                .reports_refused = front->BusyRefusals()};
      },
      log);
  s->agents_ = std::make_unique<agents::AgentApi>(s->cfg_, s->serverPin(), store, s->live_,
                                                  s->stats_, *s->disp_, *s->outbox_, log);
  s->web_ = std::make_unique<web::WebApp>(s->cfg_, s->serverPin(), *s->pages_, store, s->rows_,
                                          s->live_, *s->disp_, *s->outbox_, log);
  s->agents_->AddRoutes(s->router_);
  s->web_->AddRoutes(s->router_);
  s->metrics_->AddRoutes(s->router_);
  return s;
}

http::RouteOptions Server::Options(std::string_view method, std::string_view raw_path) const {
  http::RouteMatch m = router_.Find(method, raw_path);
  return m.route ? m.route->options : http::RouteOptions{};
}

http::Response Server::Handle(http::Request& request) {
  auto start = std::chrono::steady_clock::now();
  std::optional<http::Response> refused = web_->Admit(request);
  http::Response response =
      refused ? std::move(*refused)
              : router_.Serve(request, [this](const http::Request& r, const http::RouteOptions& o) {
                  return web_->AdmitWrite(r, o);
                });
  // Handled again on a worker, and timed and logged there.
  if (response.on_worker) return response;
  web::SetSecurityHeaders(response, pages_->ContentSecurityPolicy());
  if (request.path == "/api/v1/report") {
    stats_.ObserveReport(std::chrono::steady_clock::now() - start);
  } else if (request.path == "/api/v1/pending") {
    stats_.ObservePoll(std::chrono::steady_clock::now() - start);
  }
  log_.Debug("request", {{"method", std::string(request.http.method_string())},
                         {"path", request.path},
                         {"dur", std::chrono::steady_clock::now() - start}});
  return response;
}

void Server::Abandon() { store_.Abandon(); }

void Server::AddAgentRoute(std::string method, std::string pattern, agents::AgentHandler handler,
                           http::RouteOptions options) {
  agents::AddAgentRoute(router_, store_, log_, std::move(method), std::move(pattern),
                        std::move(handler), options);
}

common::Status Server::Start(const common::Cancel& stop,
                             std::function<void(unsigned short)> listening) {
  // The senders, the dead-man's switch and the scheduler run until the stop signal fires or
  // serving ends otherwise.
  outbox_->Start();
  const common::Cancel background = stop.Child();
  std::thread deadman([this, background] { dm_->Run(background, cfg_.DeadmanInterval()); });
  std::thread scheduler([this, background] { sched_->Run(background); });
  // Polls are answered from memory, which the store keeps in step with its own writes; a token
  // revoked by another process (an operator's sqlite3) is noticed here within a second.
  std::thread outside([this, background] {
    while (!background.WaitFor(std::chrono::seconds(1))) store_.NoticeOutsideWrites();
  });
  struct StopBackground {
    const common::Cancel& cancel;
    std::thread& thread;
    std::thread& scheduler;
    std::thread& outside;
    alert::Outbox& outbox;
    ~StopBackground() {
      cancel.RequestStop();
      thread.join();
      scheduler.join();
      outside.join();
      // Sends in progress end now without counting as failures: their messages stay queued
      // and go out after the next start.
      outbox.Stop();
    }
  } stop_background{background, deadman, scheduler, outside, *outbox_};

  auto address = SplitListenAddress(cfg_.Addr);
  if (!address) return std::unexpected(address.error());
  http::HttpServerOptions options{
      .host = address->host,
      .port = address->port,
      // Report workers spend most of their time waiting for the store's shared commit; the
      // more reports wait together, the more of them one sync of the disk stores.
      .waiting_workers = kReportWorkers,
      .max_connections = static_cast<size_t>(cfg_.MaxConnections),
      .max_connections_per_address = static_cast<size_t>(cfg_.MaxConnectionsPerAddress)};
  if (tls_) options.tls = tls_->context;
  http::HttpServer http(std::move(options), *this, log_);
  if (auto s = http.Listen(); !s) return s;
  http_ = &http;
  struct Forget {
    std::atomic<const http::HttpServer*>& http;
    ~Forget() { http = nullptr; }
  } forget_http{http_};

  // The port actually bound, so that a server told to listen on port 0 can be found.
  const unsigned port = http.Port();
  if (cfg_.PlainHTTP) {
    log_.Warn("HTTPS is off (plain_http: true) — only do this behind a reverse proxy that does TLS",
              {{"addr", cfg_.Addr}, {"port", port}});
  } else if (!tls_->pin.empty()) {
    log_.Info("server listening (HTTPS, own certificate)",
              {{"addr", cfg_.Addr},
               {"port", port},
               {"certificate_sha256", tls_->fingerprint},
               {"agent_server_pin", tls_->pin}});
  } else {
    log_.Info("server listening (HTTPS)",
              {{"addr", cfg_.Addr}, {"port", port}, {"certificate_sha256", tls_->fingerprint}});
  }
  if (listening) listening(http.Port());
  http.Serve(stop);
  return {};
}

}  // namespace ambervane::server
