// The dispatcher: picks the channels an alert event or a composed message goes to, sends it,
// and keeps each channel's delivery record (whether its latest delivery worked).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/log.h"
#include "common/time.h"
#include "server/alert/notifier.h"
#include "server/alert/webhook.h"
#include "server/store/alert_row.h"
#include "server/store/outbox.h"
#include "server/store/settings.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// A channel with messages it could not deliver: retrying after a failed attempt, or given up.
struct FailingChannel {
  std::string Name;    // "Email", "Telegram" or "Webhook"
  common::Time Since;  // when the oldest of them was queued
  std::string Error;   // the oldest one's latest error
  int64_t Retrying = 0;
  int64_t Undelivered = 0;
};

using Channel = std::unique_ptr<Notifier>;
// (send e-mail?, send Telegram?, settings) → channels, e-mail first.
using ChannelPicker =
    std::function<std::vector<Channel>(bool email, bool telegram, const store::NotifySettings&)>;

// The e-mail and Telegram channels of the settings: e-mail when asked and ready, then Telegram
// when asked and ready.
std::vector<Channel> pickChannels(bool email, bool telegram, const store::NotifySettings& s);

// The per-kind send rule: the settings' `send` entry for the kind when there is one; otherwise
// every kind except the good-news ones.
bool Enabled(const store::NotifySettings& s, std::string_view kind);

// Told of every attempt to deliver, test messages included: the channel's name and whether
// the message was delivered.
using DeliveryObserver = std::function<void(std::string_view channel, bool delivered)>;

// The messages that announce one alert event, one per channel it goes to; queued by the store
// in the transaction that opens or closes the event's episode.
using Announcer = std::function<std::vector<store::OutboxMessage>(const store::AlertEvent&)>;

// A new stable message id: 32 lower-case hex digits.
std::string NewMessageID();
// The queued form of a message for each named channel, sharing one new id.
std::vector<store::OutboxMessage> Queued(const Notification& n,
                                         const std::vector<std::string>& channels,
                                         const common::Time& now);
// A queued message as its channel sends it.
Notification FromQueued(const store::OutboxMessage& m);

// Decides where messages go and how they read; sending is the senders' (sender.h), apart from
// the test messages and the report the operator asks for on the notifications page.
class Dispatcher {
 public:
  // The webhook channel exists when `webhook.URL` is not empty.
  Dispatcher(store::Store& store, common::Logger& log, WebhookConfig webhook,
             ChannelPicker channels = pickChannels, DeliveryObserver observed = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Names of the channels alerts go to now, for the start-up log.
  std::vector<std::string> Channels();

  // The messages of one alert event under `settings`: none for a kind switched off; e-mail and
  // Telegram when alerts go out at once; the webhook when there is one. Without readable
  // settings (nullopt) only the webhook gets it. Rendered with the operator's own wording.
  std::vector<store::OutboxMessage> Compose(const std::optional<store::NotifySettings>& settings,
                                            const store::AlertEvent& e,
                                            const common::Time& now) const;
  // Compose with the settings as stored now, read once for every event it is given.
  Announcer Announce(const common::Time& now);

  // The e-mail and Telegram channels a scheduled message goes to, by name.
  std::vector<std::string> ChannelNames(bool email, bool telegram,
                                        const store::NotifySettings& settings) const;
  // The channel a queued message of `name` goes out on with the settings as stored now; null
  // when that channel is not set up (any more).
  std::shared_ptr<const Notifier> ChannelFor(std::string_view name);

  // A composed message (the report on demand) to the picked e-mail and Telegram channels, at
  // once. One error line per failed channel, "telegram: …".
  common::Status SendTo(const common::Cancel& limit, bool email, bool telegram,
                        const store::NotifySettings& settings, const Notification& n);
  // The same for test messages.
  common::Status SendTest(const common::Cancel& limit, bool email, bool telegram,
                          const store::NotifySettings& settings, const Notification& n) {
    return SendTo(limit, email, telegram, settings, n);
  }

  // The channels in use that hold messages they could not deliver, in the order email,
  // telegram, webhook.
  std::vector<FailingChannel> Failing();

  const DeliveryObserver& observer() const { return observed_; }

 private:
  common::Status send(const common::Cancel& limit, const Notifier& channel,
                      const Notification& n);

  // Constant after construction.
  store::Store& store_;
  common::Logger& log_;
  const std::shared_ptr<const WebhookNotifier> webhook_;  // null without a webhook URL
  const ChannelPicker channels_;
  const DeliveryObserver observed_;  // may be empty
};

}  // namespace ambervane::alert
