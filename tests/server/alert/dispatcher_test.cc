// The dispatcher on a real database: which channels an event reaches under the operator's
// settings, delivery records and the failing-channel list. E-mail and Telegram are recording
// channels at the picker seam; the webhook is a real receiver.
#include "server/alert/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <sstream>

#include "common/crypto.h"
#include "server/store/temp_store.h"
#include "testutil/peer.h"

namespace ambervane::alert {
namespace {

using ::ambervane::testing::Peer;
using store::testing::TempStore;

// A channel that notes what it was given and fails when told to.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> sent;  // "email: title"
  std::map<std::string, std::string> fail;  // channel → error
};

class RecordingChannel : public Notifier {
 public:
  RecordingChannel(std::string name, Recorder& r) : name_(std::move(name)), r_(r) {}
  std::string Name() const override { return name_; }
  common::Status Send(const common::Cancel&, const Notification& n) const override {
    std::lock_guard lock(r_.mu);
    r_.sent.push_back(name_ + ": " + n.Title);
    if (auto it = r_.fail.find(name_); it != r_.fail.end()) return common::Fail(it->second);
    return {};
  }

 private:
  std::string name_;
  Recorder& r_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The standard picker's choice, with recording channels in place of the real ones.
  ChannelPicker picker() {
    return [this](bool email, bool telegram, const store::NotifySettings& s) {
      std::vector<Channel> out;
      for (auto& c : pickChannels(email, telegram, s)) {
        out.push_back(std::make_unique<RecordingChannel>(c->Name(), rec_));
      }
      return out;
    };
  }
  store::NotifySettings ready() {
    store::NotifySettings s = store::DefaultNotifySettings();
    s.SMTPHost = "mail.example.com";
    s.SMTPFrom = "av@example.com";
    s.SMTPTo = "ops@example.com";
    s.TGToken = "1:x";
    s.TGChat = "2";
    return s;
  }
  void save(const store::NotifySettings& s) { ASSERT_TRUE(store_->SaveNotifySettings(s)); }
  std::vector<std::string> sent() { return rec_.sent; }
  size_t hooks(const Peer& p) { return p.Records("req").size(); }

  TempStore store_;
  std::ostringstream log_text_;
  common::Logger log_{log_text_};
  Recorder rec_;
  const common::Cancel limit_ = common::Cancel().WithTimeout(std::chrono::seconds(60));
};

const store::AlertEvent kRestoreFail{.Host = "db-01", .Repo = "pg-wal", .Kind = "restore_fail",
                                     .Severity = "fail", .Detail = "pack missing"};
const store::AlertEvent kRestoreOk{.Host = "db-01", .Repo = "pg-wal", .Kind = "restore_ok",
                                   .Severity = "ok", .Detail = "restored"};

TEST_F(DispatcherTest, ImmediateAlertsReachEveryChannel) {
  Peer hook({"http", "--status", "204", "--body", ""});
  save(ready());
  Dispatcher d(*store_, log_, {.URL = hook.url()}, picker());
  EXPECT_EQ(d.Channels(), (std::vector<std::string>{"email", "telegram", "webhook"}));
  d.DispatchEvent(limit_, kRestoreFail);
  EXPECT_THAT(sent(), ::testing::UnorderedElementsAre(
                          "email: Restore test FAILED on db-01/pg-wal",
                          "telegram: Restore test FAILED on db-01/pg-wal"));
  ASSERT_EQ(hooks(hook), 1u);
  auto body = boost::json::parse(common::Base64Decode(std::string(
                  boost::json::parse(hook.Records("req")[0]).at("body").as_string())).value());
  EXPECT_EQ(std::string(body.at("title").as_string()), "Restore test FAILED on db-01/pg-wal");
}

TEST_F(DispatcherTest, ADigestChoiceLeavesOnlyTheWebhook) {
  Peer hook({"http", "--status", "204", "--body", ""});
  store::NotifySettings s = ready();
  s.AlertWhen = "day";
  save(s);
  Dispatcher d(*store_, log_, {.URL = hook.url()}, picker());
  d.DispatchEvent(limit_, kRestoreFail);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hooks(hook), 1u);
}

TEST_F(DispatcherTest, PerKindSwitches) {
  Peer hook({"http", "--status", "204", "--body", ""});
  store::NotifySettings s = ready();
  Dispatcher d(*store_, log_, {.URL = hook.url()}, picker());
  save(s);
  d.DispatchEvent(limit_, kRestoreOk);  // good news is off by default, the webhook included
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hooks(hook), 0u);

  s.Send = {{"restore_ok", true}, {"stale", false}};
  save(s);
  d.DispatchEvent(limit_, kRestoreOk);
  EXPECT_EQ(sent().size(), 2u);
  d.DispatchEvent(limit_, {.Host = "h", .Repo = "r", .Kind = "stale", .Severity = "ok",
                           .Detail = "back", .Recovered = true});
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(hooks(hook), 1u);
}

TEST_F(DispatcherTest, UnreadableSettingsStillReachTheWebhook) {
  Peer hook({"http", "--status", "204", "--body", ""});
  ASSERT_TRUE(store_->putSetting("notify", "{not json"));
  Dispatcher d(*store_, log_, {.URL = hook.url()}, picker());
  d.DispatchEvent(limit_, kRestoreFail);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(hooks(hook), 1u);
  EXPECT_NE(log_text_.str().find("read notification settings"), std::string::npos);
  EXPECT_EQ(d.Channels(), (std::vector<std::string>{"webhook"}));
}

TEST_F(DispatcherTest, AFailingChannelIsRecordedAndDelaysNoOther) {
  save(ready());
  rec_.fail["email"] = "535 auth failed";
  Dispatcher d(*store_, log_, {}, picker());
  d.DispatchEvent(limit_, kRestoreFail);
  EXPECT_EQ(sent().size(), 2u);  // Telegram still got it
  auto first = store_->DeliveryOf("email");
  ASSERT_TRUE(first && first->FailingSince);
  d.DispatchEvent(limit_, kRestoreFail);
  auto failing = d.Failing();
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].Name, "Email");
  EXPECT_EQ(failing[0].Error, "535 auth failed");
  EXPECT_EQ(failing[0].Since, *first->FailingSince);  // the streak keeps its start
  EXPECT_NE(log_text_.str().find("notification failed"), std::string::npos);

  // A failed test message leaves the record alone; a delivery that works clears it.
  rec_.fail.clear();
  ASSERT_TRUE(d.SendTo(limit_, true, false, ready(), {.Title = "digest"}));
  EXPECT_TRUE(d.Failing().empty());
  rec_.fail["email"] = "down";
  EXPECT_FALSE(d.SendTest(limit_, true, false, ready(), {.Title = "test"}));
  EXPECT_TRUE(d.Failing().empty());
}

TEST_F(DispatcherTest, SendToNamesEachFailedChannel) {
  Dispatcher d(*store_, log_, {}, picker());
  store::NotifySettings none = store::DefaultNotifySettings();
  auto empty = d.SendTo(limit_, true, false, none, {.Title = "x"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "no channel to send to — fill in Email or Telegram and tick it");
  rec_.fail["telegram"] = "telegram: Unauthorized";
  auto one = d.SendTo(limit_, true, true, ready(), {.Title = "x"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "telegram: telegram: Unauthorized");
}

}  // namespace
}  // namespace ambervane::alert
