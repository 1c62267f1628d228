// The agent API's front door through the real server: bearer tokens, body limits, first-value
// decoding and the transport flag, on a real database file.
#include "server/agents/api.h"

#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"

namespace ambervane::agents {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::RawExchange;
using ambervane::testing::ServerFixture;

// The real server with its agent endpoints, plus a route that records the transport flag.
class AgentApi {
 public:
  // Without an argument the server speaks plain HTTP. The route's handler keeps this and reaches
  // the store through f_ on each request, so the object must stay in place while the server runs.
  explicit AgentApi(server::Config cfg = ServerFixture::PlainConfig())
      : f_(std::move(cfg), [this](server::Server& server) {
          // The transport of a report, as the report handler records it. On a public path like
          // every agent route: without a password, a dashboard path behind a proxy answers
          // nothing.
          server.AddAgentRoute("POST", "/download/agent/transport",
                               [this](Request& r, int64_t host) {
                                 (void)f_.store().SetTransport(host, http::viaTLS(r));
                                 // The reply says nothing of whether SetTransport worked; the test
                                 // finds out by reading last_tls from the database.
                                 return JsonReply(http::status::ok, {{"host", host}});
                               });
        }) {}

  unsigned short port() const { return f_.port(); }
  store::Store& store() { return f_.store(); }
  std::string logs() const { return f_.logs(); }

  // Enrolling a name again gives another token for the same host, and the earlier token stays
  // valid. If enrolling fails, the failure is recorded and the token is empty.
  std::string Enroll(const std::string& name) {
    auto token = f_.store().EnrollHost(name);
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  }
  int64_t HostID(const std::string& token) { return f_.store().AuthToken(token).value_or(-1); }

 private:
  ServerFixture f_;
};

// Takes the whole header value, scheme included, so that tests can send wrong schemes as well.
std::pair<std::string, std::string> Auth(const std::string& value) {
  return {"Authorization", value};
}

// The scheme is "Bearer" in exactly this case, followed by a space; a tab in its place doesn't
// count. Blanks, tabs and line ends around the rest are trimmed, but inner spaces stay, so "Bearer
// a b" gives "a b". A header with the scheme and nothing after it gives an empty token, which is
// not the same as none.
TEST(BearerToken, TakesTheTokenOnlyFromTheExactScheme) {
  const struct {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer    abc   ", "abc"},
      {"Bearer \tabc\r\n", "abc"},
      {"Bearer a b", "a b"},
      {"Bearer ", ""},
      {"Bearer      ", ""},
      {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"Basic YWJj", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bearerToken(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token)
        << "header '" << c.header << "'";
  }
}

TEST(AgentApi, AnAgentIsKnownByItsTokenAlone) {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.AdminPassword = "secret";  // the agent paths must not ask for a dashboard session
  AgentApi api(cfg);
  const std::string token = api.Enroll("db-01");
  const std::string other = api.Enroll("web-02");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{}, 401, "missing token\n"},
      {{Auth("bearer " + token)}, 401, "missing token\n"},
      {{Auth("Basic " + token)}, 401, "missing token\n"},
      {{Auth("Bearer")}, 401, "missing token\n"},
      // The HTTP parser drops trailing blanks of a header value, leaving "Bearer".
      {{Auth("Bearer      ")}, 401, "missing token\n"},
      {{Auth("Bearer " + std::string(48, 'f'))}, 401, "invalid token\n"},
      {{Auth("Bearer " + token + "x")}, 401, "invalid token\n"},
      {{Auth("Bearer    " + token + "   ")}, 200, "{"},
      {{Auth("Bearer " + token)}, 200, "{"},
  };
  // The report names web-02 while the accepted tokens belong to db-01, which lets the end of the
  // test show that the token decides and not the body.
  const Call endpoints[] = {
      {.method = "POST", .target = "/api/v1/report", .body = R"({"host_name":"web-02"})"},
      {.method = "GET", .target = "/api/v1/pending"},
      {.method = "POST", .target = "/api/v1/progress", .body = R"({"active":true})"},
  };
  for (const Call& endpoint : endpoints) {
    for (const Case& c : cases) {
      Call call = endpoint;
      call.headers = c.headers;
      auto r = Fetch(api.port(), call);
      std::string header = c.headers.empty() ? "(none)" : c.headers[0].second;
      EXPECT_EQ(r.status, c.status) << endpoint.target << " with " << header;
      // Only the start is compared, because the three endpoints answer an accepted request with
      // different JSON objects.
      EXPECT_TRUE(r.body().starts_with(c.body))
          << endpoint.target << " with " << header << ": " << r.body();
      if (c.status == 401) {
        EXPECT_EQ(r.header(http::field::content_type), "text/plain; charset=utf-8");
      }
    }
  }
  // The reports named web-02, yet they were db-01's: only its last-seen time moved.
  auto seen = [&](const std::string& name) {
    return api.store().With([&](SQLite::Database& db) -> common::Result<bool> {
      SQLite::Statement q(db, "SELECT last_seen IS NOT NULL FROM host WHERE name = ?");
      q.bind(1, name);
      q.executeStep();
      return q.getColumn(0).getInt() == 1;
    });
  };
  EXPECT_TRUE(*seen("db-01"));
  EXPECT_FALSE(*seen("web-02"));
}

// The host db-01 has two tokens, to show that revoking one leaves the other working. The first two
// ASSERTs prove that the tokens worked before, so the later 401s come from the change.
TEST(AgentApi, RevokedTokensAndDeletedHostsNoLongerAuthenticate) {
  AgentApi api;
  const std::string revoked = api.Enroll("db-01");
  const std::string kept = api.Enroll("db-01");
  const std::string deleted = api.Enroll("web-02");
  const auto status = [&](const std::string& token) {
    auto r = Fetch(api.port(), {.target = "/api/v1/pending", .headers = {Auth("Bearer " + token)}});
    return std::to_string(r.status) + " " + r.body();
  };
  ASSERT_EQ(status(revoked).substr(0, 3), "200");
  ASSERT_EQ(status(deleted).substr(0, 3), "200");

  ASSERT_TRUE(api.store().With([](SQLite::Database& db) -> common::Status {
    // Row 1 is the first token enrolled in this test's database, so the one to be revoked has to
    // be enrolled before the others.
    db.exec("UPDATE agent_token SET revoked_at = CURRENT_TIMESTAMP WHERE id = 1");
    return {};
  }));
  // An error counts as false here, so the test goes on only if the host was really deleted.
  ASSERT_EQ(api.store().DeleteHost("web-02").value_or(false), true);

  EXPECT_EQ(status(revoked), "401 invalid token\n");
  EXPECT_EQ(status(deleted), "401 invalid token\n");
  EXPECT_EQ(status(kept).substr(0, 3), "200");
}

TEST(AgentApi, AFailedLookupIsAServerError) {
  AgentApi api;
  const std::string token = api.Enroll("db-01");
  // The token is enrolled first, since enrolling needs the open store. With the store closed the
  // token can't be looked up, and the answer must be 500: a 401 would tell the agent that its
  // valid token is wrong.
  ASSERT_TRUE(api.store().Close());
  auto r = Fetch(api.port(), {.target = "/api/v1/pending", .headers = {Auth("Bearer " + token)}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body(), "server error\n");
  EXPECT_NE(api.logs().find("level=ERROR msg=\"auth token\" err="), std::string::npos)
      << api.logs();
  // The log has to name the failure without giving away the token.
  EXPECT_EQ(api.logs().find(token), std::string::npos);
}

// A JSON body of exactly `size` bytes that decodes as a Report or a Progress.
std::string BodyOfSize(size_t size) {
  // The head takes 40 bytes and the tail 2, so a size of 100 gets 58 letters of padding. The size
  // must be at least 42; below that the unsigned subtraction wraps to a huge count. Report and
  // Progress each ignore the keys they don't know, pad among them.
  const std::string head = R"({"label":"x","host_name":"db-01","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(AgentApi, BodiesUpToTheEndpointsLimitAreRead) {
  AgentApi api;
  const std::string token = api.Enroll("db-01");
  const struct {
    std::string target;
    size_t limit;
  } cases[] = {{"/api/v1/report", kReportBodyLimit}, {"/api/v1/progress", kProgressBodyLimit}};
  for (const auto& c : cases) {
    auto exact = Fetch(api.port(), {.method = "POST",
                                    .target = c.target,
                                    .body = BodyOfSize(c.limit),
                                    .headers = {Auth("Bearer " + token)}});
    EXPECT_EQ(exact.status, 200) << c.target << ": " << exact.body().substr(0, 80);
    // One byte more is refused as soon as the length is announced, before the body is sent.
    std::string over = RawExchange(
        api.port(), "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Length: " + std::to_string(c.limit + 1) + "\r\n\r\n");
    EXPECT_TRUE(over.starts_with("HTTP/1.1 400")) << c.target << ": " << over.substr(0, 40);
    // The blank line that ends the headers is part of the expected text, so the body must be this
    // message and nothing more.
    EXPECT_TRUE(over.ends_with("\r\n\r\nbad payload\n")) << c.target << ": " << over;
  }
}

// What follows the first complete value is ignored, garbage included, but that value itself must
// be a whole object that decodes as a report. A report_interval of 0 passes without a unit, while
// 3600 is refused.
TEST(AgentApi, OnlyTheFirstJsonValueOfAReportIsRead) {
  AgentApi api;
  const auto auth = Auth("Bearer " + api.Enroll("db-01"));
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"host_name":"a"} {"host_name":"b"})", 200, R"("accepted":true)"},
      {R"({"host_name":"a"}garbage)", 200, R"("accepted":true)"},
      {R"({"report_interval":"1h","x":[1,2]})", 200, R"("accepted":true)"},
      {R"({"report_interval":0})", 200, R"("accepted":true)"},
      {R"({"report_interval":3600})", 400, "bad payload\n"},
      {R"({"host_name":"a")", 400, "bad payload\n"},
      {R"(["host_name"])", 400, "bad payload\n"},
      {"", 400, "bad payload\n"},
  };
  for (const auto& c : cases) {
    auto r =
        Fetch(api.port(),
              {.method = "POST", .target = "/api/v1/report", .body = c.body, .headers = {auth}});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body().find(c.answer), std::string::npos) << c.body << ": " << r.body();
  }
}

// The flag is 1 if the server itself took the request over TLS or if X-Forwarded-Proto says https
// in either case of letters. On the plain server the rows give 0, 1, 1, 0, so the flag is also
// seen going back to 0.
TEST(AgentApi, TheTransportFlagSaysWhetherTheReportCameOverHttps) {
  const struct {
    bool tls;
    std::string forwarded;
    int64_t last_tls;
  } cases[] = {
      {false, "", 0}, {false, "https", 1}, {false, "HTTPS", 1}, {false, "http", 0}, {true, "", 1},
  };
  AgentApi plain;
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.PlainHTTP = false;
  AgentApi tls(cfg);
  for (const auto& c : cases) {
    AgentApi& api = c.tls ? tls : plain;
    // Enrolling db-01 for each row adds a token but no second host, so the query below can read
    // last_tls without naming a host.
    const std::string token = api.Enroll("db-01");
    Call call{
        .method = "POST", .target = "/download/agent/transport", .headers = {Auth("Bearer " + token)}};
    if (!c.forwarded.empty()) call.headers.push_back({"X-Forwarded-Proto", c.forwarded});
    auto r = Fetch(api.port(), call, c.tls);
    ASSERT_EQ(r.status, 200) << r.body();
    auto flag = api.store().With([](SQLite::Database& db) -> common::Result<int64_t> {
      return db.execAndGet("SELECT last_tls FROM host").getInt64();
    });
    // A failed query gives -1, which matches no row of the table.
    EXPECT_EQ(flag.value_or(-1), c.last_tls)
        << (c.tls ? "HTTPS" : "HTTP") << ", X-Forwarded-Proto '" << c.forwarded << "'";
  }
}

}  // namespace
}  // namespace ambervane::agents
