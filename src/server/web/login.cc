// Dashboard sign-in and sign-out: the password page, the session cookie and the one-second
// cost of a wrong password.
#include <algorithm>
#include <chrono>

#include "common/crypto.h"
#include "server/agents/api.h"
#include "server/http/router.h"
#include "server/web/auth.h"
#include "server/web/web_app.h"

namespace ambervane::web {

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value of `key` in an application/x-www-form-urlencoded body ("+" is a space).
std::string FormValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::replace(name.begin(), name.end(), '+', ' ');
    if (http::PercentDecode(name) != key) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return http::PercentDecode(value);
  }
  return {};
}

std::string SessionCookie(std::string_view value, int64_t max_age, bool secure) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(value) +
                  "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=Lax";
  if (secure) c += "; Secure";
  return c;
}

}  // namespace

void WebApp::AddLoginRoutes(http::Router& router) {
  auto bind = [this](Response (WebApp::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  router.Add("GET", "/login", bind(&WebApp::handleLoginPage));
  router.Add("POST", "/login", bind(&WebApp::handleLogin), {.body_limit = 4096});
  router.Add("POST", "/logout", bind(&WebApp::handleLogout));
}

Response WebApp::renderLogin(bool failed) const {
  mustache::data model;
  model.set("Failed", failed);
  return pageReply("login.html", model, "render login", "login page unavailable");
}

Response WebApp::handleLoginPage(Request&) {
  if (cfg_.AdminPassword.empty()) return RedirectReply(http::status::see_other, "/");
  return renderLogin(false);
}

// The password counts only from the posted form: one in the URL would stay in logs and in the
// browser's history.
Response WebApp::handleLogin(Request& request) {
  if (cfg_.AdminPassword.empty()) return RedirectReply(http::status::see_other, "/");
  std::string password = FormValue(request.http.body(), "password");
  if (!common::ConstantTimeEqual(password, cfg_.AdminPassword)) {
    log_.Warn("failed dashboard login", {{"from", request.remote}});
    Response r = renderLogin(true);
    r.delay = std::chrono::seconds(1);
    return r;
  }
  Response r = RedirectReply(http::status::see_other, "/");
  r.http.set(http::field::set_cookie, SessionCookie(makeSession(cfg_.AdminPassword, NowUnix()),
                                                    kSessionSeconds, http::viaTLS(request)));
  return r;
}

Response WebApp::handleLogout(Request&) {
  Response r = RedirectReply(http::status::see_other, "/login");
  r.http.set(http::field::set_cookie, SessionCookie("", 0, false));
  return r;
}

}  // namespace ambervane::web
