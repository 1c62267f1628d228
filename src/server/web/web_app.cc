// The dashboard's construction, its routes, the sign-in check in front of every route, and the
// static files.
#include "server/web/web_app.h"

#include <chrono>

#include "common/embed.h"
#include "server/view/escape.h"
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
                   "dashboard answers only browsers on the server itself (http://localhost), "
                   "and none through a proxy.</p>"
                   "<p>To open it from this machine, set <code>admin_password</code> in "
                   "server.yaml and restart the server.</p></body></html>\n");
}

// A browser's view of a write refused for coming from elsewhere: most often the dashboard
// sits behind a proxy that the server does not know the address of.
Response CrossSiteRefusedPage(std::string_view expected, std::string_view came) {
  return BodyReply(
      http::status::forbidden, "text/html; charset=utf-8",
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Ambervane — request refused</title></head><body>"
      "<h1>Request refused: it did not come from this dashboard's address</h1>"
      "<p>The browser sent it from <code>" +
          view::htmlEscape(came) + "</code>, but the server expected <code>" +
          view::htmlEscape(expected) +
          "</code>.</p><p>If you reach the dashboard through a reverse proxy, set "
          "<code>public_url</code> in server.yaml to the address you open in the browser (for "
          "example https://backup.example.org) and restart the server, or have the proxy pass "
          "the browser's <code>Host</code> header and <code>X-Forwarded-Proto</code>.</p>"
          "<p><a href=\"/\">Back to the dashboard</a></p></body></html>\n");
}

// Whether the client is a browser showing the answer as a page: a form post, or a request
// that asks for HTML. The page's own script asks for JSON and reads the error from it.
bool WantsPage(const Request& request) {
  std::string_view type = request.Header(http::field::content_type);
  return request.Header(http::field::accept).find("text/html") != std::string_view::npos ||
         type.starts_with("application/x-www-form-urlencoded") ||
         type.starts_with("multipart/form-data");
}

// Whether a proxy says it forwarded the request: then the connection's own address tells
// nothing of where the browser is.
bool Forwarded(const Request& request) {
  for (std::string_view name :
       {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded"}) {
    if (!request.Header(name).empty()) return true;
  }
  return false;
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
    if (!open && (!loopbackClient(request.remote) ||
                  !loopbackHost(request.Header(http::field::host)) || Forwarded(request))) {
      return LocalOnly();
    }
    return std::nullopt;
  }
  if (open) return std::nullopt;
  std::string_view token = CookieValue(request.Header(http::field::cookie), kSessionCookie);
  if (!token.empty() && validSession(cfg_.AdminPassword, token, NowUnix()) &&
      !signed_out_.Contains(token)) {
    return std::nullopt;
  }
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
  const std::string_view origin = request.Header(http::field::origin);
  const std::string_view referer = request.Header(http::field::referer);
  const std::string_view host = request.Header(http::field::host);
  const bool tls = http::viaTLS(request);
  if (sameOrigin(origin, referer, host, tls, cfg_.PublicURL)) return std::nullopt;
  const std::string expected = expectedOrigins(host, tls, cfg_.PublicURL);
  const std::string came = claimedOrigin(origin, referer);
  logCrossSite(expected, came);
  if (WantsPage(request)) return CrossSiteRefusedPage(expected, came);
  return JsonReply(http::status::forbidden,
                   boost::json::object{{"error", "cross-site request refused"}});
}

void WebApp::logCrossSite(const std::string& expected, const std::string& came) const {
  // A few lines a minute whatever the headers say: a page posting from elsewhere in a loop
  // (with a new Origin each time) must not fill the log, and a misconfigured proxy still shows
  // at once. The lines left out are counted into the next one.
  constexpr auto kWindow = std::chrono::minutes(1);
  constexpr int64_t kLinesPerWindow = 5;
  const auto now = std::chrono::steady_clock::now();
  int64_t left_out = 0;
  {
    std::lock_guard lock(cross_site_mu_);
    if (now - cross_site_.window >= kWindow) {
      cross_site_.window = now;
      cross_site_.lines = 0;
    }
    if (cross_site_.lines >= kLinesPerWindow) {
      ++cross_site_.left_out;
      return;
    }
    ++cross_site_.lines;
    left_out = std::exchange(cross_site_.left_out, 0);
  }
  log_.Warn("cross-site request refused",
            {{"expected", expected}, {"came", came}, {"hint", "set public_url when behind a proxy"},
             {"left_out", left_out}});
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
