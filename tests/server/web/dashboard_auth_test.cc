// Sign-in, sign-out and the guards around the dashboard through real connections: the session
// cookie, the path the sign-in check judges, same-origin writes, the loopback-only mode and the
// security headers of every answer.
#include <gtest/gtest.h>

#include "common/embed.h"
#include "server/server.h"
#include "server/server_fixture.h"
#include "server/test_client.h"
#include "server/web/auth.h"
#include "server/web/pages.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;
using Header = std::pair<std::string, std::string>;

// The space is deliberate: a form may send it as "+" or "%20", so the tests cover decoding as well
// as comparison.
constexpr std::string_view kPassword = "correct horse";

// The server judges sessions by the current time, so tokens sent to it need the real clock rather
// than a fixed moment.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a plain HTTP server with an admin password. GoogleTest builds a new fixture object for each
// test, so each one starts its own server. The port is known only once that server runs, which is
// why the origin and host helpers work it out on each call.
class SignIn : public ::testing::Test {
 protected:
  static server::Config WithPassword() {
    server::Config cfg = ServerFixture::PlainConfig();
    cfg.AdminPassword = std::string(kPassword);
    return cfg;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(f.port()); }
  Header Host() const { return {"Host", "127.0.0.1:" + std::to_string(f.port())}; }
  // Makes the cookie directly from the password, so tests that merely need a signed-in browser do
  // not depend on the login form.
  Header Session() const {
    return {"Cookie",
            std::string(kSessionCookie) + "=" + makeSession(std::string(kPassword), NowUnix())};
  }
  // A form post from our own login page, through a proxy on this machine when `client` is set.
  Reply PostLogin(const std::string& body, const std::string& query = "",
                  const std::string& client = "") {
    Call call{.method = "POST",
              .target = "/login" + query,
              .body = body,
              .headers = {Host(),
                          {"Origin", Origin()},
                          {"Content-Type", "application/x-www-form-urlencoded"}}};
    // The connection itself comes from loopback. This header is what makes the server see a
    // different client, as the logged address in the wrong-password test shows.
    if (!client.empty()) call.headers.push_back({"X-Forwarded-For", client});
    return Fetch(f.port(), call);
  }

  // Initialised while the fixture object is still being built, so the function that makes its
  // configuration is static and uses no members.
  ServerFixture f{WithPassword()};
};

TEST_F(SignIn, TheRightPasswordSetsTheSessionCookie) {
  // The "+" decodes to the space in the password.
  Reply r = PostLogin("password=correct+horse");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header(http::field::location), "/");
  std::string cookie = r.header(http::field::set_cookie);
  EXPECT_TRUE(cookie.starts_with("mg_session=")) << cookie;
  // 11 is the length of "mg_session=", so this cuts out what stands between the equals sign and
  // the first semicolon.
  std::string token = cookie.substr(11, cookie.find(';') - 11);
  EXPECT_TRUE(validSession(std::string(kPassword), token, NowUnix()));
  // 604800 seconds are 7 days.
  EXPECT_NE(cookie.find("; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: no Secure";
}

TEST_F(SignIn, AWrongPasswordShowsThePageAgainAndLogsTheClient) {
  struct Case {
    std::string body, query;
  };
  // The last two carry the right password only in the URL, which never counts.
  const Case cases[] = {{"password=wrong", ""},
                        {"", ""},
                        {"password=correct%20horsex", ""},
                        {"", "?password=correct+horse"},
                        {"pass=correct+horse", "?password=correct%20horse"}};
  // Each from an address of its own: one address's second guess would have to wait.
  int client = 0;
  for (const Case& c : cases) {
    Reply r = PostLogin(c.body, c.query, "192.0.2." + std::to_string(++client));
    // A wrong guess is answered with the page itself and not with an error status, so the text and
    // the missing cookie are what tell it from a success.
    EXPECT_EQ(r.status, 200) << c.body << c.query;
    EXPECT_NE(r.body().find("Wrong password."), std::string::npos) << c.body << c.query;
    EXPECT_EQ(r.header(http::field::set_cookie), "") << c.body << c.query;
  }
  EXPECT_NE(f.logs().find("msg=\"failed dashboard login\" from=192.0.2.1 failures=1"),
            std::string::npos)
      << f.logs();
}

TEST_F(SignIn, TheLoginPageAndLogout) {
  Reply page = Fetch(f.port(), {.target = "/login"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body().find("Admin password"), std::string::npos);
  EXPECT_EQ(page.body().find("Wrong password."), std::string::npos);

  // Signing out is a write, so it carries our own origin as well as the session.
  Reply out = Fetch(f.port(), {.method = "POST",
                               .target = "/logout",
                               .headers = {Host(), Session(), {"Origin", Origin()}}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header(http::field::location), "/login");
  // An empty value with Max-Age=0 makes the browser drop the cookie. Name and path must match
  // those set at sign-in, or the browser would keep the old one.
  EXPECT_EQ(out.header(http::field::set_cookie),
            "mg_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(SignInOverTls, TheCookieIsSecure) {
  server::Config cfg = ServerFixture::PlainConfig();
  // Switches the fixture's server to TLS, so the request below has to be made with TLS too.
  cfg.PlainHTTP = false;
  cfg.AdminPassword = "pw";
  ServerFixture f(cfg);
  std::string origin = "https://127.0.0.1:" + std::to_string(f.port());
  Reply r = Fetch(f.port(),
                  {.method = "POST",
                   .target = "/login",
                   .body = "password=pw",
                   .headers = {{"Host", origin.substr(8)}, {"Origin", origin}}},
                  /*tls=*/true);
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(r.header(http::field::set_cookie).ends_with("; Secure"))
      << r.header(http::field::set_cookie);
}

// Without an admin password there is nothing to sign in to. Both the page and the form post lead
// to the overview, and no cookie is set even though a password was sent.
TEST(SignInOff, LoginRoutesLeadToTheOverview) {
  ServerFixture f;
  std::string origin = "http://127.0.0.1:" + std::to_string(f.port());
  for (const Call& c :
       {Call{.target = "/login"}, Call{.method = "POST",
                                  .target = "/login",
                                  .body = "password=x",
                                  .headers = {{"Host", origin.substr(7)}, {"Origin", origin}}}}) {
    Reply r = Fetch(f.port(), c);
    EXPECT_EQ(r.status, 303) << c.method;
    EXPECT_EQ(r.header(http::field::location), "/") << c.method;
    EXPECT_EQ(r.header(http::field::set_cookie), "") << c.method;
  }
}

// The sign-in check and the router must see the same path: an encoded slash makes one segment
// for the router, so it may never count as a public prefix for the check.
TEST_F(SignIn, EncodedPublicPrefixesAreNotPublic) {
  const Header browser{"Accept", "text/html"};
  // Both spellings of the encoded slash are tried, on prefixes and on exact paths. The last target
  // is encoded twice: one decoding turns "%252F" into "%2F", which is still not a slash.
  for (const char* target :
       {"/static%2Fx", "/static%2fapp.css", "/static%2F", "/download%2Fagent%2Flinux-amd64",
        "/download%2fagent/x", "/install%2Fagent.sh", "/api%2Fv1%2Freport", "/login%2F",
        "/static%252Fx"}) {
    Reply r = Fetch(f.port(), {.target = target, .headers = {browser}});
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header(http::field::location), "/login") << target;
  }
  // Encoding a letter changes nothing for either of them: still the public static file.
  Reply css = Fetch(f.port(), {.target = "/%73tatic/app.css"});
  // "%73" is the letter s, so the path is /static/app.css. Comparing the body with the embedded
  // file proves that the file came back and not the login page.
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body(), *common::FindEmbedded(common::Embedded_web(), "static/app.css"));
}

// The request deletes a host that does not exist. A write that passes the guard therefore ends in
// 404 from the handler, a refused one in 403, and no case changes anything.
TEST_F(SignIn, WritesOnlyFromOurOwnPages) {
  struct Case {
    std::vector<Header> headers;
    bool accepted;
  };
  const std::string own = Origin();
  // An origin has to match in scheme, host and port, though a trailing slash is allowed. The
  // Referer counts only when there is no Origin, so a foreign Origin is refused even beside a
  // Referer of ours. Our address later in a foreign Referer does not help, and neither does a user
  // name before the host. With neither header the write is refused.
  const Case cases[] = {
      {{}, false},
      {{{"Origin", own}}, true},
      {{{"Origin", own + "/"}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(f.port())}}, false},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Referer", own + "/host/x"}}, true},
      {{{"Referer", "http://evil.example/" + own}}, false},
      {{{"Origin", "http://evil.example"}, {"Referer", own + "/"}}, false},
      {{{"Origin", "http://user@127.0.0.1:" + std::to_string(f.port())}}, false},
  };
  for (const Case& c : cases) {
    Call call{.method = "POST", .target = "/host/nobody/delete", .headers = {Host(), Session()}};
    for (const Header& h : c.headers) call.headers.push_back(h);
    Reply r = Fetch(f.port(), call);
    std::string what = c.headers.empty() ? "none" : c.headers[0].second;
    if (c.accepted) {
      EXPECT_EQ(r.status, 404) << what;
      EXPECT_EQ(r.body(), "{\"error\":\"no such host\"}\n") << what;
    } else {
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body(), "{\"error\":\"cross-site request refused\"}\n") << what;
    }
  }
  // A form post to /login from another site is refused too (no login CSRF).
  Reply login = Fetch(f.port(), {.method = "POST",
                                 .target = "/login",
                                 .body = "password=correct+horse",
                                 .headers = {Host(), {"Origin", "http://evil.example"}}});
  // The body holds the right password, so the refusal is due to the origin alone.
  EXPECT_EQ(login.status, 403);
}

TEST(SameOrigin, PublicUrlCountsAsOurOwn) {
  // The configured URL may end in a slash and a space, and it counts even though the Host header
  // names another address.
  EXPECT_TRUE(sameOrigin("https://backup.example.org", "", "127.0.0.1:47000", false,
                         "https://backup.example.org/ "));
  // Host names compare without regard to case, and 443 is the default port of https, so both forms
  // are the same origin.
  EXPECT_TRUE(
      sameOrigin("https://Backup.example.org:443", "", "x", false, "https://backup.example.org"));
  // The whole host has to match, not just its beginning.
  EXPECT_FALSE(
      sameOrigin("https://backup.example.org.evil", "", "x", false, "https://backup.example.org"));
  EXPECT_FALSE(sameOrigin("", "", "127.0.0.1:1", false, ""));
}

TEST(Loopback, ClientsAndHostNames) {
  for (const char* remote : {"127.0.0.1:5", "127.1.2.3:80", "[::1]:9", "[::ffff:127.0.0.1]:7"}) {
    EXPECT_TRUE(loopbackClient(remote)) << remote;
  }
  // "127.evil" starts like a loopback address but is none, so a test of the prefix would not do.
  for (const char* remote :
       {"10.0.0.1:5", "[::ffff:10.0.0.1]:7", "[2001:db8::1]:9", "128.0.0.1:1", "", "127.evil:1"}) {
    EXPECT_FALSE(loopbackClient(remote)) << remote;
  }
  for (const char* host : {"localhost", "localhost:47000", "127.0.0.1:8", "[::1]:47000"}) {
    EXPECT_TRUE(loopbackHost(host)) << host;
  }
  for (const char* host : {"", "evil.example:47000", "localhost.evil.example", "10.1.1.1"}) {
    EXPECT_FALSE(loopbackHost(host)) << host;
  }
}

// Without a password only this machine may use the dashboard; the Host header must name it
// too, so a page on a rebound DNS name cannot read it. Agents are never affected.
TEST(SignInOff, AForeignHostNameGetsTheHowToSetAPasswordPage) {
  ServerFixture f;
  // The connection comes from loopback, so the foreign Host header is the one thing that can cause
  // the refusal.
  Reply r = Fetch(f.port(), {.target = "/", .headers = {{"Host", "rebound.example:47000"}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body().find("admin_password"), std::string::npos);
  // 401 and not 403: the request got past the host name guard and failed only because it carries
  // no agent token.
  Reply agent = Fetch(
      f.port(), {.target = "/api/v1/pending", .headers = {{"Host", "rebound.example:47000"}}});
  EXPECT_EQ(agent.status, 401) << agent.body();
  Reply css =
      Fetch(f.port(), {.target = "/static/app.css", .headers = {{"Host", "rebound.example"}}});
  EXPECT_EQ(css.status, 200);
}

TEST_F(SignIn, EveryAnswerCarriesThePolicyHeaders) {
  // No session is sent, so the third request is turned away by the sign-in check, and that answer
  // needs the headers as well.
  for (const Call& c : {Call{.target = "/login"}, Call{.target = "/static/app.js"},
                        Call{.target = "/host/x/progress"}, Call{.target = "/favicon.ico"}}) {
    Reply r = Fetch(f.port(), c);
    std::string csp(r.message["Content-Security-Policy"]);
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << c.target << csp;
    for (const char* part : {"object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << c.target << " " << part;
    }
    // Cuts the policy down to its script-src part, so that "unsafe" in another directive would not
    // fail the test.
    std::string scripts = csp.substr(csp.find("script-src"));
    scripts = scripts.substr(0, scripts.find(';'));
    EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << scripts;
    EXPECT_EQ(r.message["X-Content-Type-Options"], "nosniff") << c.target;
    EXPECT_EQ(r.message["Referrer-Policy"], "same-origin") << c.target;
  }
  // The login page's own inline scripts are among those the policy allows.
  Reply page = Fetch(f.port(), {.target = "/login"});
  auto hashes = inlineScriptHashes(page.body());
  ASSERT_TRUE(hashes);
  ASSERT_FALSE(hashes->empty());
  std::string csp(page.message["Content-Security-Policy"]);
  // The hashes come as one string with spaces between them. Each is looked up by itself, so their
  // order in the policy does not matter.
  for (size_t at = 0; at < hashes->size();) {
    size_t end = hashes->find(' ', at);
    std::string one = hashes->substr(at, end == std::string::npos ? end : end - at);
    EXPECT_NE(csp.find(one), std::string::npos) << one;
    at = end == std::string::npos ? hashes->size() : end + 1;
  }
}

// A hash covers the exact text of a script. A value filled in later would change that text and the
// browser would block the script, so a placeholder in a script or its tag gives no result.
// Placeholders elsewhere are fine, and a script loaded by src needs no hash, hence success with an
// empty string.
TEST(PageTemplates, AValueInsideAScriptIsRefused) {
  EXPECT_FALSE(inlineScriptHashes("<script>var x = \"{{name}}\";</script>"));
  EXPECT_FALSE(inlineScriptHashes("<script data-x=\"{{name}}\">1</script>"));
  auto ok = inlineScriptHashes("<p>{{name}}</p><script src=\"/static/app.js\"></script>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "");
}

// Pairs of backticks become code elements, a single one left over stays as it is, and markup is
// escaped both inside and outside them.
TEST(PageHelpers, Ticks) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain <b>", "plain &lt;b&gt;"},
      {"run `restic check` now", "run <code>restic check</code> now"},
      {"a `b` c `d", "a <code>b</code> c `d"},
      {"`<x>`", "<code>&lt;x&gt;</code>"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ticks(in), want) << in;
}

TEST(PageHelpers, Labels) {
  EXPECT_EQ(statusLabel("idle"), "No signal");
  EXPECT_EQ(statusLabel("proven"), "OK");
  // A status without a label of its own is shown as it stands.
  EXPECT_EQ(statusLabel("other"), "other");
  EXPECT_EQ(archLabel("fullyrestoreable"), "fully restorable");
  EXPECT_EQ(archLabel("corrupted"), "corrupted");
  // The slash is encoded too, so a name containing one stays a single path segment.
  EXPECT_EQ(pathSegment("<img src=x>/a"), "%3Cimg%20src%3Dx%3E%2Fa");
}

}  // namespace
}  // namespace ambervane::web
