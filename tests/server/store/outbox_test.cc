// The outbox on a real database: messages queue with the episode that calls for them and only
// then, fall due, record each attempt, and tell each channel's backlog; the operator's
// requeue and discard.
#include <gtest/gtest.h>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

const common::Time kT0 = common::Time::FromCivil(2026, 3, 9, 9, 0, 0);

OutboxMessage Message(std::string id, std::string channel, common::Time at = kT0) {
  return {.MessageID = std::move(id), .Channel = std::move(channel), .Title = "Host db-01 is silent",
          .Body = "gone", .Severity = "critical", .Created = at, .NextTry = at};
}

class OutboxTest : public ::testing::Test {
 protected:
  int64_t enroll(const std::string& name) { return *store_->AuthToken(*store_->EnrollHost(name)); }
  std::vector<OutboxMessage> due(const std::string& channel, common::Time at = kT0) {
    auto d = store_->DueMessages(channel, at, 100);
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(std::vector<OutboxMessage>{});
  }
  TempStore store_;
};

TEST_F(OutboxTest, MessagesQueueWithTheirEpisodeAndOnlyThen) {
  const int64_t host = enroll("db-01");
  int made = 0;
  OutboxMaker announce = [&] {
    ++made;
    return std::vector<OutboxMessage>{Message("m1", "email"), Message("m1", "webhook")};
  };
  ASSERT_EQ(store_->raiseAlert(host, std::nullopt, "disk", "warn", "full", announce).value(), true);
  // The episode is open already: nothing opens, nothing is queued.
  ASSERT_EQ(store_->raiseAlert(host, std::nullopt, "disk", "warn", "full", announce).value(), false);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(store_.Rows("SELECT message_id, channel, state, attempts FROM outbox ORDER BY id"),
            "m1|email|queued|0\nm1|webhook|queued|0\n");

  auto recovery = [] { return std::vector<OutboxMessage>{Message("m2", "email")}; };
  ASSERT_EQ(store_->ackAlerts(host, std::nullopt, "silent", recovery).value(), 0);  // none open
  ASSERT_EQ(store_->ackAlerts(host, std::nullopt, "disk", recovery).value(), 1);
  ASSERT_EQ(store_->RaiseSilentAlert(host, "no report", [] {
    return std::vector<OutboxMessage>{Message("m3", "telegram")};
  }).value(), true);
  EXPECT_EQ(store_.Rows("SELECT message_id, channel FROM outbox ORDER BY id"),
            "m1|email\nm1|webhook\nm2|email\nm3|telegram\n");

  // A failing insert takes the episode down with it: neither stands without the other.
  auto clash = [] { return std::vector<OutboxMessage>{Message("m3", "telegram")}; };
  EXPECT_FALSE(store_->raiseAlert(host, std::nullopt, "missing", "fail", "x", clash));
  EXPECT_EQ(store_.Int("SELECT count(*) FROM alert WHERE kind = 'missing'"), 0);
}

TEST_F(OutboxTest, AttemptsAreRecordedAndTheBacklogTellsWhatFailed) {
  const common::Time later = kT0.Add(std::chrono::minutes(1));
  ASSERT_TRUE(store_->Enqueue({Message("a", "email"), Message("b", "email", later),
                               Message("c", "email", later), Message("a", "webhook")}));
  std::vector<OutboxMessage> email = due("email", later);
  ASSERT_EQ(email.size(), 3u);
  EXPECT_EQ(email[0].MessageID, "a");
  EXPECT_EQ(due("email", kT0).size(), 1u);  // b and c are not due yet at kT0

  const common::Time retry_at = later.Add(std::chrono::seconds(30));
  ASSERT_TRUE(store_->RecordOutcomes(
      {{.ID = email[0].ID, .What = OutboxOutcome::Kind::kRetry, .Error = "451 later",
        .NextTry = retry_at},
       {.ID = email[1].ID, .What = OutboxOutcome::Kind::kSent},
       {.ID = email[2].ID, .What = OutboxOutcome::Kind::kUndelivered, .Error = "550 no such user"},
       {.ID = email[2].ID, .What = OutboxOutcome::Kind::kUntried}}));
  EXPECT_TRUE(due("email", later).empty());
  ASSERT_EQ(store_->NextDue("email").value(), retry_at);
  EXPECT_EQ(due("email", retry_at).at(0).Attempts, 1);

  auto backlog = store_->OutboxBacklog();
  ASSERT_TRUE(backlog) << backlog.error().message();
  ASSERT_EQ(backlog->size(), 2u);
  EXPECT_EQ((*backlog)[0], (ChannelBacklog{.Channel = "email", .Queued = 1, .Retrying = 1,
                                           .Undelivered = 1, .OldestFailed = kT0,
                                           .OldestError = "451 later"}));
  EXPECT_FALSE((*backlog)[1].Failing());  // the webhook's message was never tried

  // Given up past the limit: the tried one keeps its error, one never tried takes the channel's.
  ASSERT_TRUE(store_->Enqueue({Message("d", "email")}));
  ASSERT_EQ(store_->GiveUpQueued("email", kT0.Add(std::chrono::seconds(1)), "no answer").value(), 2);
  EXPECT_EQ(store_.Rows("SELECT message_id, state, last_error FROM outbox WHERE channel = 'email' "
                        "ORDER BY id"),
            "a|undelivered|451 later\nc|undelivered|550 no such user\nd|undelivered|no answer\n");
}

TEST_F(OutboxTest, TheOperatorSendsAgainOrDiscardsWhatFailed) {
  ASSERT_TRUE(store_->Enqueue({Message("a", "email"), Message("b", "email"), Message("c", "email")}));
  auto email = due("email");
  ASSERT_TRUE(store_->RecordOutcomes(
      {{.ID = email[0].ID, .What = OutboxOutcome::Kind::kUndelivered, .Error = "550"},
       {.ID = email[1].ID, .What = OutboxOutcome::Kind::kUndelivered, .Error = "550"}}));
  auto failed = store_->FailedMessages(10);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 2u);
  EXPECT_EQ((*failed)[0].State, kOutboxUndelivered);

  const common::Time now = kT0.Add(std::chrono::hours(1));
  EXPECT_EQ(store_->RequeueMessages({email[0].ID}, now).value(), 1);
  // Only what failed can be discarded: c still waits for its first try.
  EXPECT_EQ(store_->DiscardMessages({email[1].ID, email[2].ID}).value(), 1);
  EXPECT_EQ(store_.Rows("SELECT message_id, state, attempts, last_error FROM outbox ORDER BY id"),
            "a|queued|0|\nc|queued|0|\n");
  EXPECT_FALSE(store_->OutboxBacklog().value().at(0).Failing());
  EXPECT_EQ(due("email", now).size(), 2u);
}

}  // namespace
}  // namespace ambervane::store
