// The dispatcher on a real database: which channels an event's messages go to under the
// operator's settings, the failing-channel list, and the direct sends of the notifications
// page. E-mail and Telegram are recording channels at the picker seam.
#include "server/alert/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "server/store/temp_store.h"

namespace ambervane::alert {
namespace {

using store::testing::TempStore;

// A channel that notes what it was given and fails when told to.
struct Recorder {
  // Send holds this while it appends to `sent` and looks up `fail`, so sends from several threads
  // would not race. A test that fills `fail` does so before the call that sends.
  std::mutex mu;
  std::vector<std::string> sent;  // "email: title"
  // A channel with no entry here succeeds.
  std::map<std::string, std::string> fail;  // channel → error
};

// The recorder is held by reference, so a const Send can still write to it. It must outlive the
// channels, and the fixture owns it for that reason.
class RecordingChannel : public Notifier {
 public:
  RecordingChannel(std::string name, Recorder& r) : name_(std::move(name)), r_(r) {}
  std::string Name() const override { return name_; }
  common::Status Send(const common::Cancel&, const Notification& n) const override {
    std::lock_guard lock(r_.mu);
    // Noted before the failure is looked up, so a send that fails is listed as well.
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
    // The real pickChannels still decides which channels are in use; only their names are kept,
    // and each is replaced by a recorder. The selection rules thus stay under test while nothing
    // reaches a mail server or Telegram. The lambda captures the fixture, so the dispatcher
    // holding it must not outlive the test body.
    return [this](bool email, bool telegram, const store::NotifySettings& s) {
      std::vector<Channel> out;
      for (auto& c : pickChannels(email, telegram, s)) {
        out.push_back(std::make_unique<RecordingChannel>(c->Name(), rec_));
      }
      return out;
    };
  }
  // Settings with both e-mail and Telegram filled in. Tests start here and change one field, so a
  // missing channel can be put down to that one change.
  store::NotifySettings ready() {
    store::NotifySettings s = store::DefaultNotifySettings();
    s.SMTPHost = "mail.example.com";
    s.SMTPFrom = "av@example.com";
    s.SMTPTo = "ops@example.com";
    s.TGToken = "1:x";
    s.TGChat = "2";
    return s;
  }
  // A failed ASSERT in this helper returns from the helper only: the test is marked failed but its
  // body carries on.
  void save(const store::NotifySettings& s) { ASSERT_TRUE(store_->SaveNotifySettings(s)); }

  TempStore store_;
  // Must be declared before log_, which is built on it.
  std::ostringstream log_text_;
  common::Logger log_{log_text_};
  Recorder rec_;
  const common::Cancel limit_ = common::Cancel().WithTimeout(std::chrono::seconds(60));
};

const store::AlertEvent kRestoreFail{.Host = "db-01", .Repo = "pg-wal", .Kind = "restore_fail",
                                     .Severity = "fail", .Detail = "pack missing"};
const store::AlertEvent kRestoreOk{.Host = "db-01", .Repo = "pg-wal", .Kind = "restore_ok",
                                   .Severity = "ok", .Detail = "restored"};
// A recovery carries the kind of the problem it ends, here "stale", with Recovered set. Switching
// off "stale" must therefore silence this event too.
const store::AlertEvent kStaleBack{.Host = "h", .Repo = "r", .Kind = "stale", .Severity = "ok",
                                   .Detail = "back", .Recovered = true};

TEST_F(DispatcherTest, WhereAnEventGoes) {
  struct Case {
    std::string name;
    std::function<void(store::NotifySettings&)> edit;
    // When false, Compose is given nullopt in place of the settings.
    bool readable;
    store::AlertEvent event;
    std::vector<std::string> channels;
  };
  const Case cases[] = {
      {"immediate alerts reach every channel", [](auto&) {}, true, kRestoreFail,
       {"email", "telegram", "webhook"}},
      {"a digest leaves only the webhook", [](auto& s) { s.AlertWhen = "day"; }, true,
       kRestoreFail, {"webhook"}},
      {"alerts off leave only the webhook", [](auto& s) { s.AlertWhen = "off"; }, true,
       kRestoreFail, {"webhook"}},
      {"e-mail unticked", [](auto& s) { s.AlertEmail = false; }, true, kRestoreFail,
       {"telegram", "webhook"}},
      {"good news is off by default, the webhook included", [](auto&) {}, true, kRestoreOk, {}},
      {"good news switched on", [](auto& s) { s.Send = {{"restore_ok", true}}; }, true,
       kRestoreOk, {"email", "telegram", "webhook"}},
      {"a kind switched off stops its recovery everywhere",
       [](auto& s) { s.Send = {{"stale", false}}; }, true, kStaleBack, {}},
      {"unreadable settings still reach the webhook", [](auto&) {}, false, kRestoreFail,
       {"webhook"}},
  };
  // The webhook is set by the dispatcher's own options and not by NotifySettings, which is why it
  // is still there when the settings are nullopt.
  Dispatcher d(*store_, log_, {.URL = "http://127.0.0.1:1/hook"}, picker());
  const common::Time now = common::Time::FromCivil(2026, 3, 9, 9, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::NotifySettings s = ready();
    c.edit(s);
    auto messages = d.Compose(c.readable ? std::optional(s) : std::nullopt, c.event, now);
    std::vector<std::string> channels;
    for (const auto& m : messages) {
      channels.push_back(m.Channel);
      EXPECT_EQ(m.MessageID, messages[0].MessageID);  // one id for every channel
      EXPECT_EQ(m.Created, now);
      EXPECT_EQ(m.State, store::kOutboxQueued);
    }
    // Compares the order as well: email, telegram, webhook.
    EXPECT_EQ(channels, c.channels);
    // Some cases expect no message at all, and messages[0] must not be touched then.
    if (!messages.empty()) EXPECT_EQ(messages[0].MessageID.size(), 32u);
  }
  // Two calls with the same settings, event and time still get different ids, so an id stands for
  // one composed announcement and not for its content.
  auto two = d.Compose(ready(), kRestoreFail, now);
  EXPECT_NE(two[0].MessageID, d.Compose(ready(), kRestoreFail, now)[0].MessageID);
  EXPECT_EQ(two[0].Title, "Restore test FAILED on db-01/pg-wal");
  EXPECT_EQ(two[0].Body, "pack missing");
  EXPECT_EQ(two[0].Severity, "fail");
}

TEST_F(DispatcherTest, AnnounceReadsTheSettingsAsStored) {
  store::NotifySettings s = ready();
  // The first line of a custom text becomes the title: "Restore broke: {where}" turns into
  // "Restore broke: db-01/pg-wal", and {detail} falls on the line after it.
  s.Messages["restore_fail"] = {.Custom = true, .Problem = "Restore broke: {where}\n{detail}"};
  save(s);
  Dispatcher d(*store_, log_, {.URL = "http://127.0.0.1:1/hook"}, picker());
  EXPECT_EQ(d.Channels(), (std::vector<std::string>{"email", "telegram", "webhook"}));
  auto messages = d.Announce(common::Time::Now())(kRestoreFail);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].Title, "Restore broke: db-01/pg-wal");

  // Written as raw text past SaveNotifySettings, so the stored value is no longer valid JSON. The
  // dispatcher is the same object as before, which shows that it reads the settings afresh and
  // does not keep the earlier ones.
  ASSERT_TRUE(store_->putSetting("notify", "{not json"));
  messages = d.Announce(common::Time::Now())(kRestoreFail);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Channel, "webhook");
  // The custom text was part of the settings that can no longer be read, so the built-in title is
  // back.
  EXPECT_EQ(messages[0].Title, "Restore test FAILED on db-01/pg-wal");
  EXPECT_NE(log_text_.str().find("read notification settings"), std::string::npos);
  EXPECT_EQ(d.Channels(), (std::vector<std::string>{"webhook"}));
}

TEST_F(DispatcherTest, OnlyChannelsInUseAreShownFailing) {
  const common::Time at = common::Time::FromCivil(2026, 3, 9, 9, 0, 0);
  ASSERT_TRUE(store_->Enqueue(Queued({.Title = "x"}, {"email", "telegram"}, at)));
  // RecordOutcomes needs row ids, so the queued messages are read back first. The store is new, so
  // each channel has just the one message and index 0 is it.
  auto due = store_->DueMessages("email", at, 10).value();
  auto tg = store_->DueMessages("telegram", at, 10).value();
  ASSERT_TRUE(store_->RecordOutcomes(
      {{.ID = due[0].ID, .What = store::OutboxOutcome::Kind::kUndelivered, .Error = "550 no"},
       {.ID = tg[0].ID, .What = store::OutboxOutcome::Kind::kUndelivered, .Error = "401"}}));
  store::NotifySettings s = ready();
  s.TGToken.clear();  // Telegram is no longer set up: its old failure is no one's concern
  save(s);
  Dispatcher d(*store_, log_, {}, picker());
  auto failing = d.Failing();
  ASSERT_EQ(failing.size(), 1u);
  // The list shows a display name, "Email", where the outbox uses the key "email".
  EXPECT_EQ(failing[0].Name, "Email");
  // The fixed time the message was queued with, not the moment its failure was recorded.
  EXPECT_EQ(failing[0].Since, at);
  EXPECT_EQ(failing[0].Error, "550 no");
  EXPECT_EQ(failing[0].Undelivered, 1);
}

TEST_F(DispatcherTest, SendToNamesEachFailedChannel) {
  Dispatcher d(*store_, log_, {}, picker());
  // E-mail is ticked in the call below but has no server or addresses here, so no channel can be
  // built and SendTo fails instead of quietly sending nothing.
  store::NotifySettings none = store::DefaultNotifySettings();
  auto empty = d.SendTo(limit_, true, false, none, {.Title = "x"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "no channel to send to — fill in Email or Telegram and tick it");
  rec_.fail["telegram"] = "telegram: Unauthorized";
  auto one = d.SendTo(limit_, true, true, ready(), {.Title = "x"});
  ASSERT_FALSE(one);
  // The first "telegram: " is the channel name SendTo puts in front, the second belongs to the
  // recorder's own error text. E-mail succeeded and is not mentioned.
  EXPECT_EQ(one.error().message(), "telegram: telegram: Unauthorized");
}

}  // namespace
}  // namespace ambervane::alert
