// The dashboard's construction, its routes, the sign-in check in front of every route, and the
// static files.
#include "server/web/web_app.h"

#include <chrono>

#include "common/embed.h"
#include "server/web/auth.h"

namespace ambervane::web {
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

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The answer to a dashboard request from another machine while sign-in is off.
Response LocalOnly() {
  return BodyReply(http::status::forbidden, "text/html; charset=utf-8",
                   "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                   "<title>Ambervane — sign-in is off</title></head><body>"
                   "<h1>Sign-in is off</h1><p>This server has no admin password, so its "
                   "dashboard answers only browsers on the server itself (http://localhost).</p>"
                   "<p>To open it from this machine, set <code>admin_password</code> in "
                   "server.yaml and restart the server.</p></body></html>\n");
}

}  // namespace

WebApp::WebApp(const server::Config& cfg, std::string pin, const PageSet& pages,
               store::Store& store, view::CachedRows& rows, agents::LiveWork& live,
               alert::Dispatcher& dispatcher, alert::Outbox& outbox, common::Logger& log)
    : cfg_(cfg),
      pin_(std::move(pin)),
      pages_(pages),
      store_(store),
      rows_(rows),
      live_(live),
      disp_(dispatcher),
      outbox_(outbox),
      log_(log) {}

void WebApp::AddRoutes(http::Router& router) {
  AddDashboardRoutes(router);
  AddLoginRoutes(router);
  AddHostActions(router);
  AddViewRoutes(router);
  AddReportRoutes(router);
  AddNotificationRoutes(router);
}

std::optional<Response> WebApp::Admit(const Request& request) const {
  std::string decoded = http::PercentDecode(request.path);
  if (std::string clean = http::CleanPath(decoded); clean != decoded) {
    // What may not stand in a path as it is gets percent-encoded for the Location header.
    std::string location = http::PercentEncode(clean, "-._~/!$&'()*+,;=:@");
    if (!request.query.empty()) location += "?" + request.query;
    return RedirectReply(http::status::moved_permanently, location);
  }
  // Judged on the path as the router will split it, never on a decoded copy of it.
  bool open = authPublicRaw(request.path);
  if (!authEnabled()) {
    // Without a password the dashboard (which can enrol and delete hosts) answers only this
    // machine; the Host check keeps a rebound DNS name from reading it through the browser.
    if (!open &&
        (!loopbackClient(request.remote) || !loopbackHost(request.Header(http::field::host)))) {
      return LocalOnly();
    }
    return std::nullopt;
  }
  if (open) return std::nullopt;
  std::string_view token = CookieValue(request.Header(http::field::cookie), kSessionCookie);
  if (!token.empty() && validSession(cfg_.AdminPassword, token, NowUnix())) return std::nullopt;
  if (request.http.method() == http::verb::get &&
      request.Header(http::field::accept).find("text/html") != std::string_view::npos) {
    return RedirectReply(http::status::see_other, "/login");
  }
  return JsonReply(http::status::unauthorized, boost::json::object{{"error", "not signed in"}});
}

std::optional<Response> WebApp::AdmitWrite(const Request& request,
                                           const http::RouteOptions& route) const {
  const auto method = request.http.method();
  if (method == http::verb::get || method == http::verb::head || route.cross_site) {
    return std::nullopt;
  }
  if (sameOrigin(request.Header(http::field::origin), request.Header(http::field::referer),
                 request.Header(http::field::host), http::viaTLS(request), cfg_.PublicURL)) {
    return std::nullopt;
  }
  return JsonReply(http::status::forbidden,
                   boost::json::object{{"error", "cross-site request refused"}});
}

Response WebApp::pageReply(std::string_view page, const mustache::data& model,
                           std::string_view what, std::string_view fallback) const {
  auto html = pages_.Render(page, model);
  if (!html) {
    log_.Error(what, {{"err", html.error()}});
    return TextReply(http::status::internal_server_error, fallback);
  }
  Response r = BodyReply(http::status::ok, "text/html; charset=utf-8", std::move(*html));
  r.http.set(http::field::cache_control, "no-store");
  return r;
}

Response WebApp::handleStatic(Request& request) {
  std::string name =
      "static/" + http::PercentDecode(request.path).substr(std::string_view("/static/").size());
  auto file = common::FindEmbedded(common::Embedded_web(), name);
  if (!file) return TextReply(http::status::not_found, "404 page not found");
  return BodyReply(http::status::ok, ContentTypeOf(name), std::string(*file));
}

}  // namespace ambervane::web
