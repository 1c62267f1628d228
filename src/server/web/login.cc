// Dashboard sign-in and sign-out: the password page, the session cookie, the growing cost of
// a wrong password, and sign-out that ends the session on the server too.
#include <algorithm>
#include <chrono>

#include "common/crypto.h"
#include "server/agents/api.h"
#include "server/http/router.h"
#include "server/web/auth.h"
#include "server/web/sign_in_limits.h"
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

// "45 seconds", "4 minutes": how long a refused client waits, rounded up.
std::string WaitText(std::chrono::seconds wait) {
  const int64_t s = wait.count();
  if (s < 120) return std::to_string(s) + (s == 1 ? " second" : " seconds");
  return std::to_string((s + 59) / 60) + " minutes";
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

Response WebApp::renderLogin(bool failed, const std::string& wait) const {
  mustache::data model;
  model.set("Failed", failed);
  if (!wait.empty()) model.set("Wait", wait);
  return pageReply("login.html", model, "render login", "login page unavailable");
}

Response WebApp::handleLoginPage(Request&) {
  if (cfg_.AdminPassword.empty()) return RedirectReply(http::status::see_other, "/");
  return renderLogin(false);
}

// The password counts only from the posted form: one in the URL would stay in logs and in the
// browser's history. An attempt that comes before its address's wait is over is refused without
// looking at the password, so parallel connections do not multiply the guesses.
Response WebApp::handleLogin(Request& request) {
  if (cfg_.AdminPassword.empty()) return RedirectReply(http::status::see_other, "/");
  const std::string client = clientKey(request.remote, request.Header("X-Forwarded-For"));
  const auto now = SignInLimits::Clock::now();
  Response r;
  if (SignInLimits::Verdict v = limits_.Admit(client, now); !v.allowed) {
    r = renderLogin(false, WaitText(v.retry_after));
    r.http.result(http::status::too_many_requests);
    r.http.set(http::field::retry_after, std::to_string(v.retry_after.count()));
  } else if (std::string password = FormValue(request.http.body(), "password");
             !common::ConstantTimeEqual(password, cfg_.AdminPassword)) {
    SignInLimits::Failure failure = limits_.Failed(client, now);
    if (failure.log) {
      log_.Warn("failed dashboard login", {{"from", client}, {"failures", failure.failures}});
    }
    r = renderLogin(true);
    r.delay = failure.hold;
  } else {
    limits_.Succeeded(client, now);
    r = RedirectReply(http::status::see_other, "/");
    r.http.set(http::field::set_cookie, SessionCookie(makeSession(cfg_.AdminPassword, NowUnix()),
                                                      kSessionSeconds, http::viaTLS(request)));
  }
  if (auto summary = limits_.TakeSummary(now)) {
    // What the lines above left out since the last summary.
    log_.Warn("failed dashboard logins",
              {{"failed", summary->failed}, {"refused", summary->refused}});
  }
  return r;
}

// The token is remembered as signed out until it expires, so a copy kept elsewhere stops
// working too.
Response WebApp::handleLogout(Request& request) {
  std::string_view token = CookieValue(request.Header(http::field::cookie), kSessionCookie);
  const int64_t now = NowUnix();
  if (authEnabled() && validSession(cfg_.AdminPassword, token, now)) {
    if (auto stored = signed_out_.Add(token, now); !stored) {
      log_.Error("store sign-out", {{"err", stored.error()}});
    }
  }
  Response r = RedirectReply(http::status::see_other, "/login");
  r.http.set(http::field::set_cookie, SessionCookie("", 0, false));
  return r;
}

}  // namespace ambervane::web
