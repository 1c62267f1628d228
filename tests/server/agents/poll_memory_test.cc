// Polls answered from memory through the real server and a real database file: every write that
// changes a poll's answer — operator requests, the planner taking them, settings, token
// revocation, host deletion, writes by another process — is seen by the very next poll.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/time.h"
#include "protocol/records_json.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"

namespace ambervane::agents {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::ServerFixture;

constexpr const char* kIdle = "200 {\"work\":false,\"report_sec\":900}\n";
constexpr const char* kWork = "200 {\"work\":true,\"report_sec\":900}\n";
constexpr const char* kRefused = "401 invalid token\n";

class PollMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    db01 = Enroll("db-01");
    web02 = Enroll("web-02");
  }

  std::string Enroll(const std::string& name) {
    auto token = f.store().EnrollHost(name);
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  }
  std::string Poll(const std::string& token) {
    auto r = Fetch(f.port(),
                   {.target = "/api/v1/pending", .headers = {{"Authorization", "Bearer " + token}}});
    return std::to_string(r.status) + " " + r.body();
  }
  void Sql(const std::string& sql) {
    ASSERT_TRUE(f.store().With([&](SQLite::Database& db) -> common::Status {
      db.exec(sql);
      return {};
    }));
  }
  // A statement of another process: a connection of its own to the same file.
  void OutsideSql(const std::string& sql) {
    SQLite::Database db(f.dir() / "ambervane.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec(sql);
  }
  int64_t HostID(const std::string& name) {
    return *f.store().With([&](SQLite::Database& db) -> common::Result<int64_t> {
      SQLite::Statement q(db, "SELECT id FROM host WHERE name = ?");
      q.bind(1, name);
      return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    });
  }
  static std::string FullReport(const std::string& host) {
    protocol::Report r;
    r.HostName = host;
    r.AgentVersion = "106";
    r.ReportInterval = std::chrono::minutes(15);
    r.SentAt = common::Time::Now();
    r.Platform = "linux-amd64";
    r.Facts = protocol::HostFacts{};
    return protocol::ToJsonText(r);
  }
  void Report(const std::string& token, const std::string& host) {
    auto r = Fetch(f.port(), {.method = "POST",
                              .target = "/api/v1/report",
                              .body = FullReport(host),
                              .headers = {{"Authorization", "Bearer " + token}}});
    ASSERT_EQ(r.status, 200) << r.body();
  }

  ServerFixture f;
  std::string db01, web02;
};

// Each write follows a poll that was answered from memory; the poll after it must show the
// write. The cases run in order on one server, each starting from the state the last one left.
TEST_F(PollMemory, TheNextPollSeesEveryWriteThatChangesItsAnswer) {
  store::HostSettings every_five_minutes = store::DefaultHostSettings();
  every_five_minutes.PollSec = 300;
  const struct {
    std::string write;
    std::function<void()> apply;
    std::string db01_after;
    std::string web02_after;
  } cases[] = {
      {"check now", [&] { ASSERT_TRUE(f.store().SetPendingRestoreTest("db-01")); }, kWork, kIdle},
      {"check now withdrawn", [&] { ASSERT_TRUE(f.store().ClearCheckNow("db-01")); }, kIdle,
       kIdle},
      {"verify queued", [&] { ASSERT_TRUE(f.store().QueueVerify("web-02", "main", {"a1"})); },
       kIdle, kWork},
      {"verify withdrawn", [&] { ASSERT_TRUE(f.store().ClearVerify("web-02")); }, kIdle, kIdle},
      {"verify queued again", [&] { ASSERT_TRUE(f.store().QueueVerify("db-01", "main", {})); },
       kWork, kIdle},
      {"the planner takes the request",
       [&] { ASSERT_TRUE(f.store().TakePending(HostID("db-01"))); }, kIdle, kIdle},
      {"check now, then a full report takes it",
       [&] {
         ASSERT_TRUE(f.store().SetPendingRestoreTest("db-01"));
         Report(db01, "db-01");
       },
       kIdle, kIdle},
      {"reports change no answer",
       [&] {
         Report(db01, "db-01");
         Report(web02, "web-02");
         // Their writes to the host rows were read back into memory, not forgotten.
         EXPECT_TRUE(f.store().RememberedPoll(db01));
         EXPECT_TRUE(f.store().RememberedPoll(web02));
       },
       kIdle, kIdle},
      {"report cadence saved",
       [&] { ASSERT_TRUE(f.store().SaveSettings("db-01", every_five_minutes)); },
       "200 {\"work\":false,\"report_sec\":300}\n", kIdle},
      {"requests written as plain SQL",
       [&] { Sql("UPDATE host SET pending_verify_json = '{}', cfg_poll_sec = 60"); },
       "200 {\"work\":false,\"report_sec\":60}\n", "200 {\"work\":false,\"report_sec\":60}\n"},
      {"token revoked", [&] { Sql("UPDATE agent_token SET revoked_at = CURRENT_TIMESTAMP "
                                  "WHERE host_id = (SELECT id FROM host WHERE name = 'db-01')"); },
       kRefused, "200 {\"work\":false,\"report_sec\":60}\n"},
      {"host deleted", [&] { ASSERT_TRUE(f.store().DeleteHost("web-02")); }, kRefused, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    // Answered once from the database, then held in memory.
    for (const std::string* token : {&db01, &web02}) {
      const std::string before = Poll(*token);
      if (before.starts_with("200")) {
        EXPECT_TRUE(f.store().RememberedPoll(*token)) << before;
        EXPECT_EQ(Poll(*token), before);
      }
    }
    c.apply();
    EXPECT_EQ(Poll(db01), c.db01_after);
    EXPECT_EQ(Poll(web02), c.web02_after);
  }
}

TEST_F(PollMemory, AReplacedTokenIsRefusedAndTheNewOneAnswered) {
  ASSERT_EQ(Poll(db01), kIdle);
  ASSERT_TRUE(f.store().DeleteHost("db-01"));
  const std::string renewed = Enroll("db-01");
  EXPECT_EQ(Poll(db01), kRefused);
  EXPECT_EQ(Poll(renewed), kIdle);
  EXPECT_EQ(Poll(web02), kIdle);
}

// Another process (an operator's sqlite3) revokes a token: the server notices at its next write
// or at its next look for outside writes, whichever comes first.
TEST_F(PollMemory, WritesOfAnotherProcessAreNoticed) {
  const struct {
    std::string notice;
    std::function<void()> apply;
  } cases[] = {
      {"a write of the server", [&] { ASSERT_TRUE(f.store().SetTransport(HostID("web-02"), true)); }},
      {"a look for outside writes", [&] { f.store().NoticeOutsideWrites(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    const std::string token = Enroll("db-01");
    ASSERT_EQ(Poll(token), kIdle);
    ASSERT_TRUE(f.store().RememberedPoll(token));
    OutsideSql("UPDATE agent_token SET revoked_at = CURRENT_TIMESTAMP WHERE revoked_at IS NULL "
               "AND host_id = (SELECT id FROM host WHERE name = 'db-01')");
    c.apply();
    EXPECT_FALSE(f.store().RememberedPoll(token));
    EXPECT_EQ(Poll(token), kRefused);
  }
}

TEST_F(PollMemory, AClosedStoreAnswersNoPollFromMemory) {
  ASSERT_EQ(Poll(db01), kIdle);
  ASSERT_TRUE(f.store().Close());
  auto r = Fetch(f.port(),
                 {.target = "/api/v1/pending", .headers = {{"Authorization", "Bearer " + db01}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body(), "server error\n");
}

}  // namespace
}  // namespace ambervane::agents
