#include "server/server.h"

#include <chrono>
#include <thread>

#include "common/embed.h"
#include "common/time.h"
#include "server/agents/api.h"
#include "server/auth.h"
#include "server/store/store.h"

namespace ambervane::server {
namespace {

std::string_view ContentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Percent-encodes what may not stand in a path as it is, for Location headers.
std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Server::Server(store::Store& store, common::Logger& log, Config cfg)
    : cfg_(std::move(cfg)), store_(store), log_(log) {}

common::Result<std::unique_ptr<Server>> Server::New(store::Store& store, common::Logger& log,
                                                    Config cfg) {
  if (cfg.AdminPassword.empty()) {
    log.Warn(
        "dashboard auth is OFF (admin_password not set) — anyone on the network can view and "
        "manage hosts");
  }
  if (auto seeded = store.SeedNotifySettings(SettingsFromConfig(cfg.Notify)); !seeded) {
    log.Error("seed notification settings", {{"err", seeded.error()}});
  }
  std::unique_ptr<Server> s(new Server(store, log, std::move(cfg)));
  auto pages = PageSet::Load(common::Embedded_web());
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
      [srv = s.get()](const common::Time& from) { return srv->reportNotification(from); }, log,
      alert::Scheduler::wallClock, alert::localOffset, wake);
  if (!s->cfg_.PlainHTTP) {
    auto tls = http::loadTLS(s->cfg_.TLSCert, s->cfg_.TLSKey, http::dataDirOf(s->cfg_.DBPath));
    if (!tls) return std::unexpected(tls.error());
    s->tls_ = std::move(*tls);
  }
  s->metrics_ = std::make_unique<metrics::MetricsApi>(
      s->cfg_.MetricsToken, s->cfg_.DBPath, s->rows_, store, s->stats_,
      [srv = s.get()]() -> int64_t {
        // Requests are answered only while the HTTP front serves, so it is there.
        const http::HttpServer* front = srv->http_.load();
        return front ? front->AgentConnections() : 0;
      },
      log);
  s->agents_ = std::make_unique<agents::AgentApi>(s->cfg_, s->serverPin(), store, s->live_,
                                                  s->stats_, *s->disp_, *s->outbox_, log);
  s->RegisterRoutes();
  return s;
}

void Server::RegisterRoutes() {
  auto bind = [this](Response (Server::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  router_.Add("POST", "/api/v1/checkin", bind(&Server::handleCheckIn),
              {.on_io_thread = true, .cross_site = true});
  router_.Add("GET", "/static/", bind(&Server::handleStatic), {.on_io_thread = true});
  router_.Add("GET", "/", bind(&Server::handleCatchAll));
  metrics_->AddRoutes(router_);
  agents_->AddRoutes(router_);
  RegisterLoginRoutes();
  RegisterHostActions();
  RegisterViewRoutes();
  RegisterDashboardRoutes();
  RegisterReportRoutes();
  RegisterNotificationRoutes();
}

http::RouteOptions Server::Options(std::string_view method, std::string_view raw_path) const {
  http::RouteMatch m = router_.Find(method, raw_path);
  return m.route ? m.route->options : http::RouteOptions{};
}

Response Server::Handle(Request& request) {
  auto start = std::chrono::steady_clock::now();
  Response response = withAuth(request);
  SetSecurityHeaders(response, pages_->ContentSecurityPolicy());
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

Response Server::withAuth(Request& request) {
  std::string decoded = http::PercentDecode(request.path);
  if (std::string clean = http::CleanPath(decoded); clean != decoded) {
    std::string location = EncodePath(clean);
    if (!request.query.empty()) location += "?" + request.query;
    return RedirectReply(http::status::moved_permanently, location);
  }
  // Judged on the path as the router will split it, never on a decoded copy of it.
  bool open = authPublicRaw(request.path);
  if (cfg_.AdminPassword.empty()) {
    // Without a password the dashboard (which can enrol and delete hosts) answers only this
    // machine; the Host check keeps a rebound DNS name from reading it through the browser.
    if (!open &&
        (!loopbackClient(request.remote) || !loopbackHost(request.Header(http::field::host)))) {
      return localOnly(request);
    }
    return Dispatch(request);
  }
  if (open) return Dispatch(request);
  std::string_view token = CookieValue(request.Header(http::field::cookie), kSessionCookie);
  if (!token.empty() && validSession(cfg_.AdminPassword, token, NowUnix())) {
    return Dispatch(request);
  }
  if (request.http.method() == http::verb::get &&
      request.Header(http::field::accept).find("text/html") != std::string_view::npos) {
    return RedirectReply(http::status::see_other, "/login");
  }
  return JsonReply(http::status::unauthorized, boost::json::object{{"error", "not signed in"}});
}

Response Server::localOnly(Request&) {
  return BodyReply(http::status::forbidden, "text/html; charset=utf-8",
                   "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                   "<title>Ambervane — sign-in is off</title></head><body>"
                   "<h1>Sign-in is off</h1><p>This server has no admin password, so its "
                   "dashboard answers only browsers on the server itself (http://localhost).</p>"
                   "<p>To open it from this machine, set <code>admin_password</code> in "
                   "server.yaml and restart the server.</p></body></html>\n");
}

Response Server::Dispatch(Request& request) {
  http::RouteMatch m = router_.Find(request.http.method_string(), request.path);
  switch (m.outcome) {
    case http::RouteOutcome::kFound: {
      auto method = request.http.method();
      if (method != http::verb::get && method != http::verb::head && !m.route->options.cross_site &&
          !sameOrigin(request.Header(http::field::origin), request.Header(http::field::referer),
                      request.Header(http::field::host), http::viaTLS(request), cfg_.PublicURL)) {
        return JsonReply(http::status::forbidden,
                         boost::json::object{{"error", "cross-site request refused"}});
      }
      request.params = std::move(m.params);
      return m.route->handler(request);
    }
    case http::RouteOutcome::kMethodNotAllowed: {
      Response r = TextReply(http::status::method_not_allowed, "Method Not Allowed");
      r.http.set(http::field::allow, m.allow);
      return r;
    }
    case http::RouteOutcome::kNotFound:
      break;
  }
  return TextReply(http::status::not_found, "404 page not found");
}

Response Server::pageReply(std::string_view page, const mustache::data& model,
                           std::string_view what, std::string_view fallback) {
  auto html = pages_->Render(page, model);
  if (!html) {
    log_.Error(what, {{"err", html.error()}});
    return TextReply(http::status::internal_server_error, fallback);
  }
  Response r = BodyReply(http::status::ok, "text/html; charset=utf-8", std::move(*html));
  r.http.set(http::field::cache_control, "no-store");
  return r;
}

Response Server::handleCheckIn(Request&) {
  return TextReply(http::status::gone, "this agent is too old for this server — update it");
}

Response Server::handleStatic(Request& request) {
  std::string name =
      "static/" + http::PercentDecode(request.path).substr(std::string_view("/static/").size());
  auto file = common::FindEmbedded(common::Embedded_web(), name);
  if (!file) return TextReply(http::status::not_found, "404 page not found");
  return BodyReply(http::status::ok, ContentTypeOf(name), std::string(*file));
}

common::Status Server::Start(const common::Cancel& stop,
                             std::function<void(unsigned short)> listening) {
  // The senders, the dead-man's switch and the scheduler run until the stop signal fires or
  // serving ends otherwise.
  outbox_->Start();
  const common::Cancel background = stop.Child();
  std::thread deadman([this, background] { dm_->Run(background, cfg_.DeadmanInterval()); });
  std::thread scheduler([this, background] { sched_->Run(background); });
  struct StopBackground {
    const common::Cancel& cancel;
    std::thread& thread;
    std::thread& scheduler;
    alert::Outbox& outbox;
    ~StopBackground() {
      cancel.RequestStop();
      thread.join();
      scheduler.join();
      // Sends in progress end now without counting as failures: their messages stay queued
      // and go out after the next start.
      outbox.Stop();
    }
  } stop_background{background, deadman, scheduler, *outbox_};

  auto address = SplitListenAddress(cfg_.Addr);
  if (!address) return std::unexpected(address.error());
  http::HttpServerOptions options{.host = address->host,
                                  .port = address->port,
                                  .max_connections = static_cast<size_t>(cfg_.MaxConnections)};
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
