// The dashboard's front door against a hostile client, in the real server: the cost of a wrong
// password as the handler sets it, sign-out that holds across a restart, no caching of JSON
// answers, the refusal of writes from elsewhere as a browser sees it, and the loopback-only
// mode behind a proxy.
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/test_client.h"
#include "server/web/auth.h"
#include "testutil/temp_dir.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;
using Header = std::pair<std::string, std::string>;

// Seconds since the Unix epoch, the time form that makeSession() takes here, so a test can mint a
// session cookie without going through the sign-in form.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Leaves DBPath as PlainConfig() set it unless a path is given. Two fixtures built with the same
// path open the same database file, which is how the sign-out test imitates a restart.
server::Config WithPassword(std::string db_path = "") {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.AdminPassword = "pw";
  if (!db_path.empty()) cfg.DBPath = std::move(db_path);
  return cfg;
}

std::string Own(const ServerFixture& f) { return "127.0.0.1:" + std::to_string(f.port()); }

// A sign-in form post from `remote`, handed to the server as its listener would.
http::Response PostPassword(ServerFixture& f, const std::string& password,
                            const std::string& remote) {
  // The request is built by hand because the client address has to be chosen: everything sent
  // through Fetch() comes from this machine. No listener parses it, so both the HTTP target and
  // the separate path field must be filled in here.
  http::Request request;
  request.http.method(http::verb::post);
  request.http.target("/login");
  request.path = "/login";
  request.remote = remote;
  // Host and Origin agree, so the post counts as one from the dashboard's own page and is not
  // refused as cross-site before the password is looked at.
  request.http.set(http::field::host, Own(f));
  request.http.set(http::field::origin, "http://" + Own(f));
  request.http.set(http::field::content_type, "application/x-www-form-urlencoded");
  // The password goes into the form body unescaped, so pass only characters that need no
  // percent-encoding, such as letters and digits.
  request.http.body() = "password=" + password;
  return f.server().Handle(request);
}

TEST(WrongPassword, TheAnswerWaitsAndAnEarlyRetryIsRefused) {
  ServerFixture f(WithPassword());
  http::Response wrong = PostPassword(f, "guess", "198.51.100.7:4000");
  // A wrong password is an ordinary page with status 200. The wait is read from the response's
  // delay field and not measured with a clock.
  EXPECT_EQ(wrong.http.result_int(), 200);
  EXPECT_EQ(wrong.delay, std::chrono::seconds(1));
  EXPECT_NE(wrong.http.body().find("Wrong password."), std::string::npos);

  // Even the right password is not looked at before the wait is over.
  for (const char* password : {"guess2", "pw"}) {
    // The port differs from the first attempt (4001 after 4000), so a refusal shows that the wait
    // is tied to the address alone. These posts rely on running within the one second that the
    // wrong guess started.
    http::Response early = PostPassword(f, password, "198.51.100.7:4001");
    EXPECT_EQ(early.http.result_int(), 429) << password;
    EXPECT_EQ(early.http[http::field::retry_after], "1") << password;
    // The refusal carries no delay of its own: the client is told at once how long to wait, both
    // in Retry-After and in the page text.
    EXPECT_EQ(early.delay, std::chrono::seconds(0)) << password;
    EXPECT_NE(early.http.body().find("Try again in 1 second."), std::string::npos) << password;
    // No session may be handed out with a refusal, which matters for the second round, where the
    // right password is sent.
    EXPECT_EQ(early.http[http::field::set_cookie], "") << password;
  }
  http::Response other = PostPassword(f, "pw", "198.51.100.8:4000");
  EXPECT_EQ(other.http.result_int(), 303) << "another address signs in";
  // The log names the address without its port, together with the number of failures counted for
  // it.
  EXPECT_NE(f.logs().find("msg=\"failed dashboard login\" from=198.51.100.7 failures=1"),
            std::string::npos)
      << f.logs();
}

// Keeps the "name=value" part of Set-Cookie and drops the attributes after the first semicolon, so
// the result can be sent back unchanged as a Cookie header. Without a semicolon the whole value is
// returned.
std::string SessionOf(const Reply& signed_in) {
  std::string cookie = signed_in.header(http::field::set_cookie);
  return cookie.substr(0, cookie.find(';'));
}

// Uses a route that needs a session as a probe: 200 while the server accepts the cookie, 401 once
// it does not.
int OverviewStatus(const ServerFixture& f, const std::string& cookie) {
  return Fetch(f.port(), {.target = "/api/v1/overview", .headers = {{"Cookie", cookie}}}).status;
}

TEST(SignOut, EndsTheSessionOnTheServerAcrossARestart) {
  // Declared before both servers so that it is destroyed after them, and the database file stays
  // in place for as long as either one is running.
  testing::TempDir dir;
  const server::Config cfg = WithPassword((dir.path() / "server.db").string());
  // Another browser's session, made earlier, which signing out here leaves alone.
  const std::string other = std::string(kSessionCookie) + "=" + makeSession("pw", NowUnix() - 60);
  // Lives outside the block because the cookie must outlast the first server and be tried again on
  // the second.
  std::string kept;
  {
    // The inner scope ends this server before the next one opens the same database file.
    ServerFixture f(cfg);
    Reply in = Fetch(f.port(), {.method = "POST",
                                .target = "/login",
                                .body = "password=pw",
                                .headers = {{"Host", Own(f)}, {"Origin", "http://" + Own(f)}}});
    ASSERT_EQ(in.status, 303);
    kept = SessionOf(in);
    // Proves that the cookie works first; otherwise the 401 after signing out would show nothing.
    EXPECT_EQ(OverviewStatus(f, kept), 200);
    Reply out = Fetch(f.port(), {.method = "POST",
                                 .target = "/logout",
                                 .headers = {{"Host", Own(f)},
                                             {"Origin", "http://" + Own(f)},
                                             {"Cookie", kept}}});
    EXPECT_EQ(out.status, 303);
    // The test sends the cookie again although the client was signed out, so 401 can only come
    // from the server's own knowledge that this session has ended.
    EXPECT_EQ(OverviewStatus(f, kept), 401) << "a copy of the signed-out cookie";
    EXPECT_EQ(OverviewStatus(f, other), 200);
  }
  // A new server on the same file and password. The ended session must still be refused, so the
  // sign-out has to be stored and not just held in memory, while the other session still gets in.
  ServerFixture restarted(cfg);
  EXPECT_EQ(OverviewStatus(restarted, kept), 401);
  EXPECT_EQ(OverviewStatus(restarted, other), 200);
}

TEST(JsonAnswers, NoneIsKeptInACache) {
  ServerFixture f(WithPassword());
  const Header session{"Cookie",
                       std::string(kSessionCookie) + "=" + makeSession("pw", NowUnix())};
  const Header origin{"Origin", "http://" + Own(f)};
  // No host "x" is enrolled, and the last call has no cookie, so the list covers error answers as
  // well as good ones. The status is not checked, just printed on failure, because the header rule
  // holds whatever the outcome.
  const Call calls[] = {
      {.target = "/api/v1/overview", .headers = {session}},
      {.target = "/api/v1/host/x", .headers = {session}},
      {.target = "/api/v1/host/x/history", .headers = {session}},
      {.target = "/api/v1/host/x/update", .headers = {session}},
      {.target = "/host/x/summary", .headers = {session}},
      {.target = "/host/x/progress", .headers = {session}},
      {.method = "POST",
       .target = "/api/v1/hosts",
       .body = R"({"name":"db-01"})",
       .headers = {session, origin, {"Host", Own(f)}}},
      {.method = "POST", .target = "/host/x/delete", .headers = {session, origin, {"Host", Own(f)}}},
      {.target = "/api/v1/overview"},  // not signed in
  };
  for (const Call& c : calls) {
    Reply r = Fetch(f.port(), c);
    EXPECT_EQ(r.header(http::field::content_type), "application/json") << c.target;
    EXPECT_EQ(r.header(http::field::cache_control), "no-store") << c.target << " " << r.status;
  }
}

TEST(CrossSiteWrites, ABrowserIsToldWhichSettingToFix) {
  ServerFixture f(WithPassword());
  const Header session{"Cookie",
                       std::string(kSessionCookie) + "=" + makeSession("pw", NowUnix())};
  // `page` says whether the refusal should be an HTML page for a person or a short JSON error for
  // a program.
  struct Case {
    std::vector<Header> headers;
    bool page;
  };
  // An Accept that names text/html, or either content type that an HTML form can send, gets the
  // page. Explicit JSON, or no hint at all, gets the JSON error.
  const Case cases[] = {
      {{{"Accept", "text/html,application/xhtml+xml"}}, true},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, true},
      {{{"Content-Type", "multipart/form-data; boundary=x"}}, true},
      {{{"Accept", "application/json"}, {"Content-Type", "application/json"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // Host names this server while Origin names another site, and the session is valid, so the
    // mismatch is the reason for the 403.
    Call call{.method = "POST",
              .target = "/host/x/delete",
              .headers = {{"Host", Own(f)}, {"Origin", "https://backup.example.org"}, session}};
    call.headers.insert(call.headers.end(), c.headers.begin(), c.headers.end());
    Reply r = Fetch(f.port(), call);
    std::string what = c.headers.empty() ? "no headers" : c.headers[0].second;
    EXPECT_EQ(r.status, 403) << what;
    if (c.page) {
      EXPECT_EQ(r.header(http::field::content_type), "text/html; charset=utf-8") << what;
      // The page has to show the setting to change, the origin that came and the origin that was
      // expected, so that an administrator can compare the two.
      for (const std::string& part :
           std::vector<std::string>{"<code>public_url</code>",
                                    "<code>https://backup.example.org</code>",
                                    "<code>http://" + Own(f) + "</code>"}) {
        EXPECT_NE(r.body().find(part), std::string::npos) << what << ": " << part;
      }
    } else {
      EXPECT_EQ(r.body(), "{\"error\":\"cross-site request refused\"}\n") << what;
    }
  }
  EXPECT_NE(f.logs().find("msg=\"cross-site request refused\" expected=http://" + Own(f) +
                          " came=https://backup.example.org"),
            std::string::npos)
      << f.logs();

  // The Accept header asks for the page form, which repeats the Origin it received. Markup in that
  // value must arrive as text, so the escaped form has to be present and the raw tag absent.
  Reply hostile = Fetch(f.port(), {.method = "POST",
                                   .target = "/host/x/delete",
                                   .headers = {{"Host", Own(f)},
                                               {"Origin", "http://<img src=x onerror=alert(1)>"},
                                               {"Accept", "text/html"},
                                               session}});
  EXPECT_EQ(hostile.status, 403);
  EXPECT_EQ(hostile.body().find("<img"), std::string::npos);
  EXPECT_NE(hostile.body().find("&lt;img"), std::string::npos);

  // A page posting in a loop, with a new Origin each time, does not fill the log.
  for (int k = 0; k < 30; ++k) {
    Fetch(f.port(), {.method = "POST",
                     .target = "/host/x/delete",
                     .headers = {{"Host", Own(f)},
                                 {"Origin", "http://evil" + std::to_string(k) + ".example"},
                                 session}});
  }
  size_t lines = 0;
  const std::string logs = f.logs();
  // Moving one character past each hit keeps find() from returning the same position for ever.
  for (size_t at = 0; (at = logs.find("cross-site request refused", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  // The log covers the whole test: 5 cases, the markup request and 30 from the loop make 36
  // refusals, of which 5 are written.
  EXPECT_EQ(lines, 5u) << logs;
}

// Without a password the dashboard answers this machine's browsers only; a proxy on this
// machine would make every browser look like one of them.
TEST(SignInOff, NothingThroughAProxy) {
  // The default fixture sets no admin_password, which the startup log line confirms.
  ServerFixture f;
  EXPECT_NE(f.logs().find("dashboard auth is OFF (admin_password not set) — the dashboard "
                          "answers only browsers on this machine"),
            std::string::npos)
      << f.logs();
  struct Case {
    // Empty means a direct request with no proxy header, the one case that is answered.
    std::optional<Header> forwarded;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 200},
      {Header{"X-Forwarded-For", "198.51.100.7"}, 403},
      {Header{"X-Forwarded-For", "127.0.0.1"}, 403},
      {Header{"X-Forwarded-Host", "backup.example.org"}, 403},
      {Header{"X-Forwarded-Proto", "https"}, 403},
      {Header{"Forwarded", "for=198.51.100.7;proto=https"}, 403},
  };
  for (const Case& c : cases) {
    Call call{.target = "/api/v1/overview", .headers = {{"Host", Own(f)}}};
    if (c.forwarded) call.headers.push_back(*c.forwarded);
    Reply r = Fetch(f.port(), call);
    std::string what = c.forwarded ? c.forwarded->first : "none";
    EXPECT_EQ(r.status, c.status) << what;
    // The refusal has to name the setting that turns sign-in on.
    if (c.status == 403) EXPECT_NE(r.body().find("admin_password"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace ambervane::web
