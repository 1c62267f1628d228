// The senders against real peers (aiosmtpd, HTTP receivers) on a real database, with the clock
// in the test's hand: what a channel's answer makes of a queued message, that a hung channel
// holds up no other, that a stop is no failure, and that each message carries its id.
#include "server/alert/sender.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "server/store/temp_store.h"
#include "testutil/eventually.h"
#include "testutil/peer.h"

namespace ambervane::alert {
namespace {

using ::ambervane::testing::Eventually;
using ::ambervane::testing::Peer;
using store::testing::TempStore;
using namespace std::chrono_literals;

const common::Time kT0 = common::Time::FromCivil(2026, 3, 9, 9, 0, 0);

// The JSON body a receiver recorded.
boost::json::value PostedBody(const std::string& record) {
  auto req = boost::json::parse(record);
  return boost::json::parse(
      common::Base64Decode(std::string(req.at("body").as_string())).value_or("{}"));
}

// The Message-ID header of a mail, "" when it has none.
std::string MessageIdOf(const std::string& mail) {
  static const std::regex kId("\r\nMessage-ID: ([^\r]*)\r\n");
  std::smatch m;
  return std::regex_search(mail, m, kId) ? m[1].str() : "";
}

class SenderTest : public ::testing::Test {
 protected:
  common::Time now() const { return kT0.Add(std::chrono::seconds(clock_.load())); }
  void advance(std::chrono::seconds s) { clock_ += s.count(); }

  store::NotifySettings mailTo(const Peer& smtp, std::string to = "ops@example.com") {
    store::NotifySettings s = store::DefaultNotifySettings();
    s.SMTPHost = "127.0.0.1";
    s.SMTPPort = smtp.port();
    s.SMTPFrom = "av@example.com";
    s.SMTPTo = std::move(to);
    return s;
  }
  SenderOptions options(size_t parallel, size_t batch, RetryPolicy retry = {}) {
    return {.Parallel = parallel, .Batch = batch, .Retry = retry, .Poll = 50ms,
            .Clock = [this] { return now(); }};
  }
  void queue(const std::vector<std::string>& ids, const std::string& channel,
             common::Time created) {
    std::vector<store::OutboxMessage> rows;
    for (const auto& id : ids) {
      rows.push_back({.MessageID = id, .Channel = channel, .Title = "Host " + id + " is silent",
                      .Body = "line one\nline two", .Severity = "critical", .Created = created,
                      .NextTry = created});
    }
    ASSERT_TRUE(store_->Enqueue(rows));
  }
  std::string outbox() {
    return store_.Rows("SELECT message_id, state, attempts FROM outbox ORDER BY id");
  }

  TempStore store_;
  std::ostringstream log_text_;
  common::Logger log_{log_text_};
  std::atomic<int64_t> clock_{0};  // seconds after kT0
};

TEST_F(SenderTest, WhatEachAnswerMakesOfAQueuedMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> peer;
    std::chrono::seconds age;  // of the message when it is tried
    std::string after;         // the outbox row afterwards; "" when the row is gone
    std::string error;         // part of the error recorded
  };
  const Case cases[] = {
      {"accepted", {"smtp"}, 0s, "", ""},
      {"451 waits for another try", {"smtp", "--defer", "5"}, 0s, "m|queued|1", "451 4.3.0"},
      {"451 past the limit is given up", {"smtp", "--defer", "5"}, 25h, "m|undelivered|1",
       "451 4.3.0"},
      {"550 is never tried again", {"smtp", "--refuse", "ops@example.com"}, 0s,
       "m|undelivered|1", "recipient ops@example.com: 550"},
      {"421 at the greeting waits", {"smtp", "--cap", "-1"}, 0s, "m|queued|1", "greeting: 421"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Exec("DELETE FROM outbox");
    Peer smtp(c.peer);
    ASSERT_TRUE(store_->SaveNotifySettings(mailTo(smtp)));
    Dispatcher disp(*store_, log_, {});
    queue({"m"}, "email", now().Add(-c.age));
    Sender sender("email", *store_, log_, [&] { return disp.ChannelFor("email"); },
                  options(1, 5));
    sender.Start();
    ASSERT_TRUE(Eventually([&] {
      return c.after.empty() ? outbox().empty() : outbox() == c.after + "\n";
    })) << outbox() << log_text_.str();
    sender.Stop();
    EXPECT_EQ(smtp.Messages().size(), c.after.empty() ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_NE(store_.Text("SELECT last_error FROM outbox").find(c.error), std::string::npos)
          << store_.Text("SELECT last_error FROM outbox");
    }
  }
}

TEST_F(SenderTest, AMessageThatFailedForNowGoesOutAfterItsWaitWithItsId) {
  Peer smtp({"smtp", "--defer", "1"});
  ASSERT_TRUE(store_->SaveNotifySettings(mailTo(smtp)));
  Dispatcher disp(*store_, log_, {});
  queue({"m1", "m2"}, "email", now());
  Sender sender("email", *store_, log_, [&] { return disp.ChannelFor("email"); }, options(1, 5));
  sender.Start();
  // One connection: m1 is deferred, m2 goes through behind it.
  ASSERT_TRUE(Eventually([&] { return outbox() == "m1|queued|1\n"; })) << log_text_.str();
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(MessageIdOf(smtp.Messages()[0]), "<m2@example.com>");
  auto failing = disp.Failing();
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].Name, "Email");
  EXPECT_EQ(failing[0].Retrying, 1);
  EXPECT_EQ(failing[0].Since, now());
  EXPECT_EQ(failing[0].Error, "data: 451 4.3.0 try again later");

  // The first wait is 30 seconds; once they passed, m1 goes out and the channel is well.
  advance(30s);
  sender.Wake();
  ASSERT_TRUE(Eventually([&] { return smtp.Messages().size() == 2; })) << log_text_.str();
  EXPECT_EQ(MessageIdOf(smtp.Messages()[1]), "<m1@example.com>");
  ASSERT_TRUE(Eventually([&] { return outbox().empty(); }));
  EXPECT_TRUE(disp.Failing().empty());
}

TEST_F(SenderTest, AMailServerThatAllowsOneConnectionGetsEveryMessageOnce) {
  Peer smtp({"smtp", "--cap", "1"});
  ASSERT_TRUE(store_->SaveNotifySettings(mailTo(smtp)));
  Dispatcher disp(*store_, log_, {});
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("m" + std::to_string(i));
  queue(ids, "email", now());
  // Two connections at a time against a server that takes one: the other is refused with 421
  // and tried again; no wait, so the test need not move the clock.
  Sender sender("email", *store_, log_, [&] { return disp.ChannelFor("email"); },
                options(2, 20, {.First = 0s, .Max = 0s}));
  sender.Start();
  ASSERT_TRUE(Eventually([&] { return outbox().empty(); })) << outbox() << log_text_.str();
  sender.Stop();
  std::multiset<std::string> got;
  for (const auto& m : smtp.Messages()) got.insert(MessageIdOf(m));
  std::multiset<std::string> want;
  for (const auto& id : ids) want.insert("<" + id + "@example.com>");
  EXPECT_EQ(got, want);
}

TEST_F(SenderTest, AHungMailServerHoldsUpNoOtherChannelAndAStopIsNoFailure) {
  Peer smtp({"smtp", "--hang"});
  Peer bot({"http"});
  Peer hook({"http", "--status", "204", "--body", ""});
  store::NotifySettings s = mailTo(smtp);
  s.TGToken = "123:abc";
  s.TGChat = "42";
  s.TGAPIBase = bot.url();
  ASSERT_TRUE(store_->SaveNotifySettings(s));
  Dispatcher disp(*store_, log_, {.URL = hook.url()});
  std::vector<store::OutboxMessage> queued;
  for (const char* host : {"a", "b", "c"}) {
    auto m = disp.Compose(s, {.Host = host, .Kind = "silent", .Severity = "critical",
                              .Detail = "gone"}, now());
    ASSERT_EQ(m.size(), 3u);
    queued.insert(queued.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(store_->Enqueue(queued));
  Outbox outbox(*store_, log_, disp, {.Clock = [this] { return now(); }, .Poll = 50ms});
  outbox.Start();
  ASSERT_TRUE(Eventually([&] {
    return bot.Records("req").size() == 3 && hook.Records("req").size() == 3 && smtp.Peak() > 0;
  })) << log_text_.str();
  // Each webhook post carries the message's id as a field and a header; the e-mail of the
  // same message would carry it as its Message-ID.
  std::set<std::string> ids;
  for (const auto& r : hook.Records("req")) {
    const std::string id(PostedBody(r).at("id").as_string());
    EXPECT_EQ(boost::json::parse(r).at("headers").at("idempotency-key").as_string(), id);
    ids.insert(id);
  }
  std::set<std::string> queued_ids;
  for (const auto& m : queued) queued_ids.insert(m.MessageID);
  EXPECT_EQ(ids, queued_ids);
  for (const FailingChannel& f : disp.Failing()) ADD_FAILURE() << f.Name << ": " << f.Error;

  // Stopping while the mail server has not answered: the mails wait for the next start,
  // neither tried nor failed.
  outbox.Stop();
  EXPECT_EQ(store_.Rows("SELECT channel, state, attempts, last_error FROM outbox"),
            "email|queued|0|\nemail|queued|0|\nemail|queued|0|\n");
  EXPECT_TRUE(disp.Failing().empty());
}

TEST(RetryPolicy, WaitsDoubleUpToTheirCap) {
  const RetryPolicy p;
  EXPECT_EQ(p.Wait(1), 30s);
  EXPECT_EQ(p.Wait(2), 60s);
  EXPECT_EQ(p.Wait(5), 480s);
  EXPECT_EQ(p.Wait(6), 900s);
  EXPECT_EQ(p.Wait(1000), 900s);
}

}  // namespace
}  // namespace ambervane::alert
