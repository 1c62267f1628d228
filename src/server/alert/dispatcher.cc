#include "server/alert/dispatcher.h"

#include <thread>

#include "server/alert/messages.h"
#include "server/alert/smtp.h"
#include "server/alert/telegram.h"
#include "server/store/store.h"

namespace ambervane::alert {

std::vector<Channel> pickChannels(bool email, bool telegram, const store::NotifySettings& s) {
  std::vector<Channel> out;
  if (email && s.EmailReady()) {
    out.push_back(std::make_unique<SMTPNotifier>(SMTPConfig{.Host = s.SMTPHost,
                                                            .Port = s.SMTPPort,
                                                            .Username = s.SMTPUser,
                                                            .Password = s.SMTPPass,
                                                            .From = s.SMTPFrom,
                                                            .To = splitList(s.SMTPTo)}));
  }
  if (telegram && s.TelegramReady()) {
    out.push_back(std::make_unique<TelegramNotifier>(
        TelegramConfig{.Token = s.TGToken, .ChatID = s.TGChat, .APIBase = s.TGAPIBase}));
  }
  return out;
}

bool Enabled(const store::NotifySettings& s, std::string_view kind) {
  if (auto it = s.Send.find(std::string(kind)); it != s.Send.end()) return it->second;
  return !kindByKey(kind).Positive;
}

Dispatcher::Dispatcher(store::Store& store, common::Logger& log, WebhookConfig webhook,
                       ChannelPicker channels, DeliveryObserver observed)
    : store_(store),
      log_(log),
      webhook_(webhook.URL.empty() ? nullptr : std::make_unique<WebhookNotifier>(webhook)),
      channels_(std::move(channels)),
      observed_(std::move(observed)) {}

std::vector<std::string> Dispatcher::Channels() {
  std::vector<std::string> names;
  if (auto s = store_.NotifySettings(); s && s->AlertWhen != "off") {
    for (const auto& c : channels_(s->AlertEmail, s->AlertTelegram, *s)) {
      names.push_back(c->Name());
    }
  }
  if (webhook_) names.push_back(webhook_->Name());
  return names;
}

void Dispatcher::DispatchEvent(const common::Cancel& limit, const store::AlertEvent& e) {
  auto stored = store_.NotifySettings();
  const bool settings_read = stored.has_value();
  if (!settings_read) log_.Error("read notification settings", {{"err", stored.error()}});
  const store::NotifySettings s = settings_read ? *stored : store::DefaultNotifySettings();

  std::vector<Channel> targets;
  if (settings_read) {
    if (!Enabled(s, e.Kind)) return;
    // Other choices than "now" leave e-mail and Telegram to the digest.
    if (s.AlertWhen == "now") targets = channels_(s.AlertEmail, s.AlertTelegram, s);
  }
  const Notification n =
      Render(s.Messages, e.Host, e.Repo, e.Kind, e.Severity, e.Detail, e.Recovered);
  std::vector<const Notifier*> all;
  for (const auto& c : targets) all.push_back(c.get());
  if (webhook_) all.push_back(webhook_.get());
  // Each channel on a thread of its own: a mail server that never answers must not use up the
  // time the Telegram message and the webhook post have.
  std::vector<std::thread> sends;
  for (size_t i = 1; i < all.size(); ++i) {
    sends.emplace_back([&, c = all[i]] { (void)send(limit, *c, true, n); });
  }
  if (!all.empty()) (void)send(limit, *all[0], true, n);
  for (auto& t : sends) t.join();
}

common::Status Dispatcher::SendTo(const common::Cancel& limit, bool email, bool telegram,
                                  const store::NotifySettings& settings, const Notification& n) {
  return sendTo(limit, email, telegram, true, settings, n);
}

common::Status Dispatcher::SendTest(const common::Cancel& limit, bool email, bool telegram,
                                    const store::NotifySettings& settings,
                                    const Notification& n) {
  return sendTo(limit, email, telegram, false, settings, n);
}

common::Status Dispatcher::sendTo(const common::Cancel& limit, bool email, bool telegram,
                                  bool record, const store::NotifySettings& settings,
                                  const Notification& n) {
  auto targets = channels_(email, telegram, settings);
  if (targets.empty()) {
    return common::Fail("no channel to send to — fill in Email or Telegram and tick it");
  }
  std::string failures;
  for (const auto& c : targets) {
    if (auto s = send(limit, *c, record, n); !s) {
      if (!failures.empty()) failures += "\n";
      failures += c->Name() + ": " + s.error().message();
    }
  }
  if (failures.empty()) return {};
  return common::Fail(failures);
}

common::Status Dispatcher::send(const common::Cancel& limit, const Notifier& channel, bool record,
                                const Notification& n) {
  common::Status outcome = channel.Send(limit, n);
  if (observed_) observed_(channel.Name(), outcome.has_value());
  if (!outcome) {
    log_.Error("notification failed",
               {{"channel", channel.Name()}, {"title", n.Title}, {"err", outcome.error()}});
  }
  if (record || outcome) {
    if (auto r = store_.RecordDelivery(channel.Name(), outcome, common::Time::Now()); !r) {
      log_.Error("record delivery", {{"err", r.error()}});
    }
  }
  return outcome;
}

std::vector<FailingChannel> Dispatcher::Failing() {
  auto s = store_.NotifySettings();
  if (!s) return {};
  const bool email = s->EmailReady() && ((s->AlertEmail && s->AlertWhen != "off") ||
                                         (s->ReportEmail && s->ReportWhen != "off"));
  const bool telegram = s->TelegramReady() && ((s->AlertTelegram && s->AlertWhen != "off") ||
                                               (s->ReportTelegram && s->ReportWhen != "off"));
  const std::pair<const char*, const char*> in_use[] = {
      {email ? "email" : nullptr, "Email"},
      {telegram ? "telegram" : nullptr, "Telegram"},
      {webhook_ ? "webhook" : nullptr, "Webhook"},
  };
  std::vector<FailingChannel> out;
  for (const auto& [key, display] : in_use) {
    if (key == nullptr) continue;
    auto d = store_.DeliveryOf(key);
    if (d && d->FailingSince) {
      out.push_back({.Name = display, .Since = *d->FailingSince, .Error = d->LastError});
    }
  }
  return out;
}

}  // namespace ambervane::alert
