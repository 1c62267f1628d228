/*
 * Pins down the session token, the reading of a cookie header and the paths open without sign-in,
 * all as plain function calls without a server. A token is its expiry in Unix seconds, a dot and a
 * MAC that depends on the password. The caller passes the time in, so the tests can step over the
 * expiry second without waiting.
 */
#include "server/web/auth.h"

#include <gtest/gtest.h>

namespace ambervane::web {
namespace {

constexpr int64_t kNow = 1'800'000'000;

TEST(Session, ValidUntilAndIncludingItsExpirySecond) {
  std::string token = makeSession("pw", kNow);
  EXPECT_TRUE(token.starts_with(std::to_string(kNow + kSessionSeconds) + "."));
  EXPECT_TRUE(validSession("pw", token, kNow));
  EXPECT_TRUE(validSession("pw", token, kNow + kSessionSeconds));
  EXPECT_FALSE(validSession("pw", token, kNow + kSessionSeconds + 1));
}

TEST(Session, TamperedOrForeignTokensAreRefused) {
  std::string token = makeSession("pw", kNow);
  std::string mac = token.substr(token.find('.') + 1);
  std::string flipped = token;
  // Picks a digit that differs from the last one, whatever the MAC ends in.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // Only letters change here, so a comparison that ignored case would accept this token.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string cases[] = {
      flipped,
      upper,
      token.substr(0, token.size() - 1),
      token + "0",
      std::to_string(kNow + 10 * kSessionSeconds) + "." + mac,  // expiry moved, MAC kept
      "no-dot",
      "." + mac,
      "abc." + mac,
      "",
  };
  for (const std::string& t : cases) EXPECT_FALSE(validSession("pw", t, kNow)) << t;
  // A new admin password invalidates every token.
  EXPECT_FALSE(validSession("new-pw", token, kNow));
}

TEST(Cookies, FindsTheNamedValue) {
  EXPECT_EQ(CookieValue("a=1; mg_session=tok; b=2", "mg_session"), "tok");
  EXPECT_EQ(CookieValue("mg_session=\"tok\"", "mg_session"), "tok");
  EXPECT_EQ(CookieValue("xmg_session=tok", "mg_session"), "");
  EXPECT_EQ(CookieValue("", "mg_session"), "");
}

TEST(AuthPublic, OnlyTheListedPaths) {
  for (const char* p : {"/login", "/favicon.ico", "/api/v1/report", "/api/v1/checkin",
                        "/api/v1/pending", "/api/v1/progress", "/install/agent.sh",
                        "/static/app.css", "/download/agent/linux-amd64"}) {
    EXPECT_TRUE(authPublic(p)) << p;
  }
  // Near misses: a prefix without its slash, and exact names with something added.
  for (const char* p : {"/", "/login/", "/logout", "/host/x", "/api/v1/hosts", "/static",
                        "/install/agent.shx", "/report"}) {
    EXPECT_FALSE(authPublic(p)) << p;
  }
}

}  // namespace
}  // namespace ambervane::web
