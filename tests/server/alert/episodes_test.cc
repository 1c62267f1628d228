// Alert episodes of stored check-ins on a real database: one episode per problem, recoveries
// with the passing detail, passed-check events, and the stale-lock verdict.
#include "server/alert/episodes.h"

#include <gtest/gtest.h>

#include "server/brain/words.h"
#include "server/store/temp_store.h"

namespace ambervane::alert {
namespace {

using protocol::CheckResult;
using protocol::RepoReport;
using store::AlertEvent;
using store::testing::TempStore;

CheckResult result(std::string_view kind, std::string_view status, std::string detail) {
  return {.Kind = std::string(kind), .Status = std::string(status), .Detail = std::move(detail)};
}

class EpisodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = *s_->AuthToken(*s_->EnrollHost("db-01"));
  }
  // Stores a check-in of repository pg-wal with these results, then syncs the episodes.
  std::vector<AlertEvent> report(std::vector<CheckResult> results) {
    store::CheckIn c{.HostName = "db-01", .SentAt = common::Time::Now()};
    RepoReport r{.Name = "pg-wal", .Type = "restic"};
    for (auto& x : results) r.Results.push_back(std::move(x));
    c.Repos.push_back(std::move(r));
    EXPECT_TRUE(s_->SaveCheckIn(host_, c));
    auto events = SyncCheckAlerts(*s_, host_, c, common::Time::Now());
    EXPECT_TRUE(events) << events.error().message();
    auto all = events.value_or(std::vector<AlertEvent>{});
    auto passed = PassedChecks("db-01", all, c);
    all.insert(all.end(), passed.begin(), passed.end());
    return all;
  }
  std::string open() {
    return s_.Rows("SELECT kind, severity, detail FROM alert WHERE acknowledged_at IS NULL");
  }
  TempStore s_;
  int64_t host_ = 0;
};

AlertEvent opened(std::string kind, std::string severity, std::string detail) {
  return {.Host = "db-01", .Repo = "pg-wal", .Kind = std::move(kind),
          .Severity = std::move(severity), .Detail = std::move(detail)};
}
AlertEvent recovered(std::string kind, std::string detail) {
  return {.Host = "db-01", .Repo = "pg-wal", .Kind = std::move(kind), .Severity = "ok",
          .Detail = std::move(detail), .Recovered = true};
}

TEST_F(EpisodesTest, ARestoreFailureOpensOnceAndClosesWithThePassingDetail) {
  const auto fail = result("restore_test", "fail", "pack missing");
  EXPECT_EQ(report({fail}), (std::vector{opened("restore_fail", "fail", "pack missing")}));
  EXPECT_TRUE(report({result("restore_test", "fail", "other text")}).empty());
  EXPECT_EQ(open(), "restore_fail|fail|pack missing\n");
  // The recovery says it already: no "restore_ok" beside it.
  EXPECT_EQ(report({result("restore_test", "ok", "restored /etc/fstab")}),
            (std::vector{recovered("restore_fail", "restored /etc/fstab")}));
  EXPECT_EQ(open(), "");
  EXPECT_EQ(report({result("restore_test", "ok", "again")}),
            (std::vector{AlertEvent{.Host = "db-01", .Repo = "pg-wal", .Kind = "restore_ok",
                                    .Severity = "ok", .Detail = "again"}}));
}

TEST_F(EpisodesTest, KindsAndSeveritiesOfCheckResults) {
  EXPECT_EQ(report({result("integrity_full", "fail", "damaged"), result("metadata", "fail", "pw"),
                    result("lock", "warn", "repository is locked — a backup looks to be running right now"),
                    result("integrity", "warn", "slow")}),
            (std::vector{opened("integrity", "fail", "damaged"), opened("metadata", "warn", "pw")}));
  // Any passing integrity kind closes the episode; two of them give one good-news event at most.
  EXPECT_EQ(report({result("integrity_subset", "ok", "part 1 fine"),
                    result("integrity", "ok", "fine")}),
            (std::vector{recovered("integrity", "part 1 fine")}));
  EXPECT_EQ(report({result("integrity", "ok", "a"), result("integrity_full", "ok", "b")}),
            (std::vector{AlertEvent{.Host = "db-01", .Repo = "pg-wal", .Kind = "integrity_ok",
                                    .Severity = "ok", .Detail = "a"}}));
}

TEST_F(EpisodesTest, AStaleLockOpensTheLockEpisode) {
  std::vector<protocol::SnapshotInfo> daily;
  for (int d = 1; d <= 5; ++d) {
    daily.push_back({.ID = std::to_string(d), .Time = common::Time::FromCivil(2026, 3, d, 2, 0, 0)});
  }
  const CheckResult stale = brain::lockResult(std::chrono::hours(72), daily);
  const CheckResult running = brain::lockResult(std::chrono::minutes(5), daily);
  ASSERT_EQ(stale.Status, "warn");
  EXPECT_TRUE(brain::isStaleLock(stale));
  EXPECT_FALSE(brain::isStaleLock(running));
  EXPECT_TRUE(report({running}).empty());
  EXPECT_EQ(report({stale}), (std::vector{opened("lock", "warn", stale.Detail)}));
  EXPECT_EQ(report({brain::noLockResult()}),
            (std::vector{recovered("lock", brain::noLockResult().Detail)}));
}

TEST_F(EpisodesTest, AnyReportClosesTheSilentEpisode) {
  ASSERT_TRUE(s_->RaiseSilentAlert(host_, "no report within expected window").value_or(false));
  EXPECT_EQ(report({}), (std::vector{AlertEvent{.Host = "db-01", .Kind = "silent",
                                                .Severity = "ok",
                                                .Detail = "the agent on db-01 is reporting again",
                                                .Recovered = true}}));
  EXPECT_TRUE(s_->RaiseSilentAlert(host_, "x").value_or(false));  // a new silence
}

}  // namespace
}  // namespace ambervane::alert
