// Enrollment and agent tokens on a real database file.
#include <gtest/gtest.h>

#include <regex>

#include "common/crypto.h"
#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

// Enrolling a known name is not an error and does not revoke earlier tokens: both must lead to the
// same host id, with one host row behind them.
TEST(Enroll, EachEnrollmentAddsALiveTokenForTheSameHost) {
  TempStore s;
  auto first = s->EnrollHost("db-01");
  auto second = s->EnrollHost("db-01");
  ASSERT_TRUE(first && second);
  // 24 bytes written as lowercase hex.
  const std::regex hex48("[0-9a-f]{48}");
  EXPECT_TRUE(std::regex_match(*first, hex48)) << *first;
  EXPECT_TRUE(std::regex_match(*second, hex48)) << *second;
  EXPECT_NE(*first, *second);

  auto a = s->AuthToken(*first);
  auto b = s->AuthToken(*second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(s.Int("SELECT count(*) FROM host"), 1);
  EXPECT_EQ(s->HostNameByID(*a).value_or(""), "db-01");
}

TEST(Enroll, OnlyTheTokensHashIsStored) {
  TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  EXPECT_EQ(s.Text("SELECT token_hash FROM agent_token"), common::Sha256Hex(*token));
  // Searches for the token inside the column as well, in case it were stored beside its hash.
  // Being hex, it holds no quote and no LIKE wildcard.
  EXPECT_EQ(s.Int("SELECT count(*) FROM agent_token WHERE token_hash LIKE '%" + *token + "%'"), 0);
}

TEST(Enroll, AuthTokenRefusesWhatIsNotALiveToken) {
  TempStore s;
  auto live = s->EnrollHost("web");
  auto revoked = s->EnrollHost("web");
  ASSERT_TRUE(live && revoked);
  // Revokes one of two tokens of the same host, found by its hash. The last check of the test
  // shows that the other still works.
  s.Exec("UPDATE agent_token SET revoked_at = CURRENT_TIMESTAMP WHERE token_hash = '" +
         common::Sha256Hex(*revoked) + "'");

  // Nothing is trimmed or matched by prefix: a trailing space or a missing last digit is refused
  // just like a well-formed token that was not issued.
  const std::string refused[] = {"", *revoked, std::string(48, '0'), *live + " ",
                                 live->substr(0, 47)};
  for (const std::string& token : refused) {
    auto r = s->AuthToken(token);
    ASSERT_FALSE(r.has_value()) << "token '" << token << "'";
    EXPECT_TRUE(r.error().Is(common::ErrorKind::kUnauthorized)) << "token '" << token << "'";
    // One text for all cases, so the answer does not tell a revoked token from an unknown one.
    EXPECT_EQ(r.error().message(), "unauthorized");
  }
  EXPECT_TRUE(s->AuthToken(*live).has_value());
}

TEST(Enroll, AuthTokenTellsDatabaseFailuresFromUnknownTokens) {
  TempStore s;
  // An empty token is refused before the database is asked.
  ASSERT_TRUE(s->Close());
  auto empty = s->AuthToken("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(common::ErrorKind::kUnauthorized));
  auto closed = s->AuthToken("abc");
  ASSERT_FALSE(closed.has_value());
  // A different kind of error lets a caller tell a database failure from a bad token.
  EXPECT_FALSE(closed.error().Is(common::ErrorKind::kUnauthorized)) << closed.error().message();
}

TEST(Enroll, DeleteHostTakesEverythingOfTheHostAndNothingElse) {
  TempStore s;
  auto gone = s->EnrollHost("gone");
  auto kept = s->EnrollHost("kept");
  ASSERT_TRUE(gone && kept);
  // Both hosts get the same data, so a count of 1 at the end means that one host's rows went and
  // the other's stayed.
  CheckIn checkin{.SentAt = common::Time::FromUnix(1'700'000'000),
                  .Repos = {{.Name = "main", .Results = {{.Kind = "metadata", .Status = "ok"}}}}};
  for (const std::string* token : {&*gone, &*kept}) {
    ASSERT_TRUE(s->SaveCheckIn(*s->AuthToken(*token), checkin));
  }
  s.Exec(
      "INSERT INTO alert (host_id, repo_id, kind, severity) "
      "SELECT host_id, id, 'lock', 'warn' FROM repository");

  // Each fallback is the opposite of the expected value, so a database error fails the check too.
  // Deleting a host that is already gone returns false, not an error.
  EXPECT_EQ(s->HostExists("gone").value_or(false), true);
  EXPECT_EQ(s->DeleteHost("gone").value_or(false), true);
  EXPECT_EQ(s->DeleteHost("gone").value_or(true), false);
  EXPECT_EQ(s->HostExists("gone").value_or(true), false);

  auto refused = s->AuthToken(*gone);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(common::ErrorKind::kUnauthorized));
  EXPECT_TRUE(s->AuthToken(*kept).has_value());
  for (const char* table : {"agent_token", "repository", "alert", "host"}) {
    EXPECT_EQ(s.Int(std::string("SELECT count(*) FROM ") + table), 1) << table;
  }
  EXPECT_EQ(s.Int("SELECT count(*) FROM check_result"), 1);
}

TEST(Enroll, HostNameByIDOfAMissingHostFails) {
  TempStore s;
  // A new store has no hosts, so any id will do. The lookup must report an error, not an empty
  // name.
  auto name = s->HostNameByID(42);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "no rows");
}

}  // namespace
}  // namespace ambervane::store
