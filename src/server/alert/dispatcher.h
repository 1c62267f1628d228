// The dispatcher: picks the channels an alert event or a composed message goes to, sends it,
// and keeps each channel's delivery record (whether its latest delivery worked).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/log.h"
#include "common/time.h"
#include "server/alert/notifier.h"
#include "server/alert/webhook.h"
#include "server/store/alert_row.h"
#include "server/store/settings.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// A channel whose latest delivery failed.
struct FailingChannel {
  std::string Name;  // "Email", "Telegram" or "Webhook"
  common::Time Since;  // first failure of the current streak
  std::string Error;   // latest error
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

// Told of every send, test messages included: the channel's name and whether it was delivered.
using DeliveryObserver = std::function<void(std::string_view channel, bool delivered)>;

// Holds no lock: deliveries run at the same time on report tasks, the dead-man's switch, the
// scheduler and dashboard requests; of two records written together, the later one stands.
class Dispatcher {
 public:
  // The webhook channel exists when `webhook.URL` is not empty.
  Dispatcher(store::Store& store, common::Logger& log, WebhookConfig webhook,
             ChannelPicker channels = pickChannels, DeliveryObserver observed = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Names of the channels alerts go to now, for the start-up log.
  std::vector<std::string> Channels();

  // Sends one alert event to its channels, all at once, and returns when each is done; a
  // failing or slow channel is logged and recorded and delays no other.
  void DispatchEvent(const common::Cancel& limit, const store::AlertEvent& e);

  // A composed message (digest, report) to the picked e-mail and Telegram channels; the
  // outcome is recorded. One error line per failed channel, "telegram: …".
  common::Status SendTo(const common::Cancel& limit, bool email, bool telegram,
                        const store::NotifySettings& settings, const Notification& n);
  // Like SendTo for test messages: a failure leaves the channel's record as it was.
  common::Status SendTest(const common::Cancel& limit, bool email, bool telegram,
                          const store::NotifySettings& settings, const Notification& n);

  // The channels in use whose latest delivery failed, in the order email, telegram, webhook.
  std::vector<FailingChannel> Failing();

 private:
  common::Status sendTo(const common::Cancel& limit, bool email, bool telegram, bool record,
                        const store::NotifySettings& settings, const Notification& n);
  common::Status send(const common::Cancel& limit, const Notifier& channel, bool record,
                      const Notification& n);

  // Constant after construction.
  store::Store& store_;
  common::Logger& log_;
  const std::unique_ptr<WebhookNotifier> webhook_;  // null without a webhook URL
  const ChannelPicker channels_;
  const DeliveryObserver observed_;  // may be empty
};

}  // namespace ambervane::alert
