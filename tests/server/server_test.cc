// The server's front through real connections: routes, public paths, sign-in, static files,
// HTTPS with its own certificate.
#include "server/server.h"

#include <gtest/gtest.h>

#include "common/embed.h"
#include "common/process.h"
#include "server/server_fixture.h"
#include "server/test_client.h"
#include "server/web/auth.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::ServerFixture;
using web::kSessionCookie;
using web::makeSession;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One server answers the whole table. Status and body are compared exactly, so a plain 404 from
// the router cannot pass for an answer with another text.
TEST(Server, PublicPathsWithoutAPageAnswer404) {
  ServerFixture f;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The method counts as much as the path: GET on /api/v1/checkin finds nothing and gives 404,
  // while POST there gives 410 with a note to update the agent. A POST to an unknown path is 405,
  // not 404. HEAD on the style sheet has the status of GET but an empty body.
  const Case cases[] = {
      {"GET", "/favicon.ico", 404, "404 page not found\n"},
      {"GET", "/api/v1/report", 404, "404 page not found\n"},
      {"GET", "/api/v1/checkin", 404, "404 page not found\n"},
      {"GET", "/api/v1/progress", 404, "404 page not found\n"},
      {"GET", "/download/agent/a/b", 404, "404 page not found\n"},
      {"POST", "/api/v1/checkin", 410, "this agent is too old for this server — update it\n"},
      {"POST", "/nonexistent", 405, "Method Not Allowed\n"},
      {"GET", "/static/app.css", 200,
       std::string(*common::FindEmbedded(common::Embedded_web(), "static/app.css"))},
      {"HEAD", "/static/app.css", 200, ""},
      {"GET", "/static/missing.css", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = Fetch(f.port(), {.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body(), c.body) << c.method << " " << c.target;
  }
  // The table compares no headers, so the content type takes a request of its own.
  auto css = Fetch(f.port(), {.target = "/static/app.css"});
  EXPECT_EQ(css.header(http::field::content_type), "text/css; charset=utf-8");
}

// In each target the ".." cancels "static" and leaves "/x". The second hides the dots as %2e%2e,
// so it is only caught if the path is decoded before it is cleaned; the third adds a doubled slash
// that has to collapse first.
TEST(Server, PathsThatClimbOutAreRedirectedToTheirCleanForm) {
  ServerFixture f;
  for (const char* target : {"/static/../x", "/static/%2e%2e/x", "/static//../x"}) {
    auto r = Fetch(f.port(), {.target = target});
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.header(http::field::location), "/x") << target;
  }
}

// An unsigned GET that accepts HTML is sent to /login with 303, and one without that header gets
// 401 and a JSON error. A POST gets the 401 even from a browser.
TEST(Server, SignInGuardsEveryPathButThePublicOnes) {
  Config cfg = ServerFixture::PlainConfig();
  cfg.AdminPassword = "correct horse";
  ServerFixture f(cfg);
  // This header alone makes a request in the table count as a browser's.
  const std::pair<std::string, std::string> browser{"Accept", "text/html,application/xhtml+xml"};
  const std::pair<std::string, std::string> session{
      "Cookie", std::string(kSessionCookie) + "=" + makeSession("correct horse", NowUnix())};
  // Made at the current time but from another password, so the password is the only thing that can
  // make it fail. The table expects the same answer as with no cookie at all.
  const std::pair<std::string, std::string> stale{
      "Cookie", std::string(kSessionCookie) + "=" + makeSession("old password", NowUnix())};
  // The last field holds the Location for a 303 and the body for other statuses; left empty, the
  // body is not compared.
  struct Case {
    Call call;
    int status;
    std::string location_or_body;
  };
  // The row with the valid session shows that the guard lets it through: the request reaches the
  // router, which answers 405 as it does without a password. The last three rows carry no session
  // and still get past the guard.
  const Case cases[] = {
      {{.target = "/host/db-01", .headers = {browser}}, 303, "/login"},
      {{.target = "/host/db-01", .headers = {browser, stale}}, 303, "/login"},
      {{.target = "/host/db-01"}, 401, "{\"error\":\"not signed in\"}\n"},
      {{.target = "/host/db-01/snapshots?repo=main"}, 401, "{\"error\":\"not signed in\"}\n"},
      {{.target = "/host/db-01/snapshots?repo=main", .headers = {browser}}, 303, "/login"},
      {{.target = "/api/v1/host/db-01"}, 401, "{\"error\":\"not signed in\"}\n"},
      {{.method = "POST", .target = "/host/db-01/delete", .headers = {browser}},
       401,
       "{\"error\":\"not signed in\"}\n"},
      {{.method = "POST", .target = "/nonexistent", .headers = {session}},
       405,
       "Method Not Allowed\n"},
      {{.target = "/static/app.css"}, 200, ""},
      {{.method = "POST", .target = "/api/v1/checkin"}, 410, ""},
      {{.target = "/favicon.ico", .headers = {browser}}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = Fetch(f.port(), c.call);
    EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.target;
    if (c.status == 303) {
      EXPECT_EQ(r.header(http::field::location), c.location_or_body) << c.call.target;
    } else if (!c.location_or_body.empty()) {
      EXPECT_EQ(r.body(), c.location_or_body) << c.call.target;
    }
  }
}

TEST(Server, HttpsWithItsOwnCertificateLogsPinAndFingerprint) {
  Config cfg = ServerFixture::PlainConfig();
  cfg.PlainHTTP = false;
  ServerFixture f(cfg);
  auto r = Fetch(f.port(), {.target = "/static/app.css"}, /*tls=*/true);
  EXPECT_EQ(r.status, 200);
  // An assertion, so that the log search below does not run with an empty or cut pin.
  ASSERT_EQ(r.peer_pin.size(), 52u);
  std::string logs = f.logs();
  EXPECT_NE(logs.find("msg=\"server listening (HTTPS, own certificate)\""), std::string::npos);
  // Base64 may end in "=", so the logger quotes the value.
  EXPECT_NE(logs.find("agent_server_pin=\"" + r.peer_pin + "\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("certificate_sha256="), std::string::npos);
  // The config names no database path, so the fixture puts the database in its own directory, and
  // the certificate is expected beside it.
  EXPECT_TRUE(std::filesystem::exists(f.dir() / "tls-cert.pem"));
}

// openssl s_client offering one suite at a time: TLS 1.2 takes AEAD suites only.
TEST(Server, HttpsOffersOnlyAeadSuitesOnTls12) {
  Config cfg = ServerFixture::PlainConfig();
  cfg.PlainHTTP = false;
  ServerFixture f(cfg);
  // The first two suites use CBC with a separate HMAC and must be refused; GCM and
  // ChaCha20-Poly1305 are AEAD. TLS 1.3 defines AEAD suites only, so its row names no cipher.
  const struct {
    std::vector<std::string> offer;
    bool accepted;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(f.port())};
    argv.insert(argv.end(), c.offer.begin(), c.offer.end());
    // The time limit keeps a handshake that hangs from holding up the whole test run.
    auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(r) << r.error().message();
    // The last argument labels failures: the suite's name, or "-tls1_3" itself.
    std::string offer = c.offer.back();
    // Two signs have to agree: the exit code, and the "Cipher is (NONE)" that s_client prints when
    // no suite was negotiated.
    EXPECT_EQ(r->exit_code == 0, c.accepted) << offer << "\n" << r->err;
    EXPECT_EQ(r->out.find("Cipher is (NONE)") == std::string::npos, c.accepted) << offer;
  }
  // A client with OpenSSL's defaults, as the agent is, still gets through.
  EXPECT_EQ(Fetch(f.port(), {.target = "/static/app.css"}, /*tls=*/true).status, 200);
}

TEST(Server, RequestsAreLoggedAtDebugLevel) {
  ServerFixture f;
  Fetch(f.port(), {.target = "/static/app.css"});
  // The client can have its response before the server has written the log line, which includes
  // the duration. Stop joins the server's thread, so the log is read only after that thread has
  // ended.
  f.Stop();
  EXPECT_NE(f.logs().find("level=DEBUG msg=request method=GET path=/static/app.css dur="),
            std::string::npos)
      << f.logs();
}

TEST(Server, AnAddressInUseIsReturnedByStart) {
  ServerFixture first;
  Config cfg = ServerFixture::PlainConfig();
  // The first server still listens on this port. The second has its own directory and store, so
  // the port is all they compete for.
  cfg.Addr = "127.0.0.1:" + std::to_string(first.port());
  ambervane::testing::TempDir dir;
  auto store = store::Store::Open(dir / "db");
  ASSERT_TRUE(store);
  std::ostringstream sink;
  common::Logger log(sink);
  auto srv = Server::New(**store, log, cfg);
  ASSERT_TRUE(srv);
  // Start runs on the test's own thread here, because a failed bind makes it return at once with
  // the error instead of serving.
  auto s = (*srv)->Start(common::Cancel());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("bind: Address already in use"), std::string::npos)
      << s.error().message();
}

}  // namespace
}  // namespace ambervane::server
