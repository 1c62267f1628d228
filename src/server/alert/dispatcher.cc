/*
 * Turns alert events into queued messages for each channel, and sends composed messages directly
 * on request. On the queued path Announce reads the settings once and Compose picks targets and
 * renders the text; ChannelFor and FromQueued later turn a stored message back into something to
 * send. On the direct path SendTo tries each picked channel through send, which informs the
 * observer and logs failures. E-mail and Telegram channels are built anew from the settings at
 * each use, while the webhook notifier lives as long as the dispatcher.
 */
#include "server/alert/dispatcher.h"

#include "common/crypto.h"
#include "server/alert/messages.h"
#include "server/alert/smtp.h"
#include "server/alert/telegram.h"
#include "server/store/store.h"

namespace ambervane::alert {

// A channel that is asked for but not ready is left out without an error, so callers must expect
// an empty list.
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
  // A stored entry wins in both directions: it can switch a good-news kind on or any other kind
  // off.
  if (auto it = s.Send.find(std::string(kind)); it != s.Send.end()) return it->second;
  return !kindByKey(kind).Positive;
}

std::string NewMessageID() { return common::RandomHex(16); }

// The channels "email" and "webhook" give two messages with the same MessageID, both due at once
// because NextTry equals Created; the attachment goes into the first alone.
std::vector<store::OutboxMessage> Queued(const Notification& n,
                                         const std::vector<std::string>& channels,
                                         const common::Time& now) {
  std::vector<store::OutboxMessage> out;
  if (channels.empty()) return out;
  const std::string id = NewMessageID();
  for (const std::string& channel : channels) {
    store::OutboxMessage m{.MessageID = id,
                           .Channel = channel,
                           .Title = n.Title,
                           .Body = n.Body,
                           .Severity = n.Severity,
                           .Created = now,
                           .NextTry = now};
    // The webhook never carries the attachment; the outbox need not hold it for it.
    if (n.Attach && channel != "webhook") {
      m.AttachName = n.Attach->Name;
      m.AttachType = n.Attach->Type;
      m.AttachData = n.Attach->Data;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Notification FromQueued(const store::OutboxMessage& m) {
  Notification n{.Title = m.Title, .Body = m.Body, .Severity = m.Severity, .ID = m.MessageID};
  // The name marks the presence of an attachment, so one must have a name to come back from the
  // queue.
  if (!m.AttachName.empty()) {
    n.Attach = Attachment{.Name = m.AttachName, .Type = m.AttachType, .Data = m.AttachData};
  }
  return n;
}

Dispatcher::Dispatcher(store::Store& store, common::Logger& log, WebhookConfig webhook,
                       ChannelPicker channels, DeliveryObserver observed)
    : store_(store),
      log_(log),
      webhook_(webhook.URL.empty() ? nullptr : std::make_shared<WebhookNotifier>(webhook)),
      channels_(std::move(channels)),
      observed_(std::move(observed)) {}

std::vector<std::string> Dispatcher::Channels() {
  std::vector<std::string> names;
  // Here any choice but "off" names e-mail and Telegram, the digest choices included, whereas
  // Compose queues for them under "now" alone.
  if (auto s = store_.NotifySettings(); s && s->AlertWhen != "off") {
    names = ChannelNames(s->AlertEmail, s->AlertTelegram, *s);
  }
  if (webhook_) names.push_back(webhook_->Name());
  return names;
}

std::vector<std::string> Dispatcher::ChannelNames(bool email, bool telegram,
                                                  const store::NotifySettings& settings) const {
  std::vector<std::string> names;
  // The channels are built just to ask their names, so the picker's readiness rules also decide
  // what gets queued.
  for (const auto& c : channels_(email, telegram, settings)) names.push_back(c->Name());
  return names;
}

std::vector<store::OutboxMessage> Dispatcher::Compose(
    const std::optional<store::NotifySettings>& settings, const store::AlertEvent& e,
    const common::Time& now) const {
  std::vector<std::string> targets;
  if (settings) {
    // This return comes before the webhook is added, so a kind switched off reaches no channel at
    // all.
    if (!Enabled(*settings, e.Kind)) return {};
    // Other choices than "now" leave e-mail and Telegram to the digest.
    if (settings->AlertWhen == "now") {
      targets = ChannelNames(settings->AlertEmail, settings->AlertTelegram, *settings);
    }
  }
  if (webhook_) targets.push_back(webhook_->Name());
  if (targets.empty()) return {};
  // Both outcomes yield a temporary map, the operator's texts or an empty one; binding it to a
  // const reference keeps it alive through Render.
  const auto& custom = settings ? settings->Messages : std::map<std::string, store::MessageText>{};
  return Queued(Render(custom, e.Host, e.Repo, e.Kind, e.Severity, e.Detail, e.Recovered), targets,
                now);
}

Announcer Dispatcher::Announce(const common::Time& now) {
  auto stored = store_.NotifySettings();
  std::optional<store::NotifySettings> settings;
  if (stored) {
    settings = std::move(*stored);
  } else {
    log_.Error("read notification settings", {{"err", stored.error()}});
  }
  // The function owns its copy of the settings and the time, so later edits do not change its
  // messages. It holds a bare this, so the dispatcher must outlive it.
  return [this, settings = std::move(settings), now](const store::AlertEvent& e) {
    return Compose(settings, e, now);
  };
}

std::shared_ptr<const Notifier> Dispatcher::ChannelFor(std::string_view name) {
  // The webhook is answered before the settings are read, so unreadable settings do not hold it
  // up.
  if (name == "webhook") return webhook_;
  auto s = store_.NotifySettings();
  if (!s) return nullptr;
  // At most one flag is true, so the first channel picked is the one named. With the default
  // picker an unknown name sets neither and ends as null.
  auto picked = channels_(name == "email", name == "telegram", *s);
  if (picked.empty()) return nullptr;
  return std::shared_ptr<const Notifier>(std::move(picked.front()));
}

common::Status Dispatcher::SendTo(const common::Cancel& limit, bool email, bool telegram,
                                  const store::NotifySettings& settings, const Notification& n) {
  auto targets = channels_(email, telegram, settings);
  if (targets.empty()) {
    return common::Fail("no channel to send to — fill in Email or Telegram and tick it");
  }
  std::string failures;
  // A failure does not stop the loop: the remaining channels are still tried, under the same
  // limit, and the errors are joined by line breaks.
  for (const auto& c : targets) {
    if (auto s = send(limit, *c, n); !s) {
      if (!failures.empty()) failures += "\n";
      failures += c->Name() + ": " + s.error().message();
    }
  }
  if (failures.empty()) return {};
  return common::Fail(failures);
}

common::Status Dispatcher::send(const common::Cancel& limit, const Notifier& channel,
                                const Notification& n) {
  common::Status outcome = channel.Send(limit, n);
  // The observer hears of successes as well as failures, and may be empty, hence the test.
  if (observed_) observed_(channel.Name(), outcome.has_value());
  if (!outcome) {
    log_.Error("notification failed",
               {{"channel", channel.Name()}, {"title", n.Title}, {"err", outcome.error()}});
  }
  return outcome;
}

std::vector<FailingChannel> Dispatcher::Failing() {
  auto s = store_.NotifySettings();
  if (!s) return {};
  auto backlog = store_.OutboxBacklog();
  if (!backlog) {
    log_.Error("read outbox", {{"err", backlog.error()}});
    return {};
  }
  // A channel is in use when it is ready and ticked for alerts or reports that are not "off".
  // E-mail ticked for both, with alerts "off" and reports on, still counts.
  const bool email = s->EmailReady() && ((s->AlertEmail && s->AlertWhen != "off") ||
                                         (s->ReportEmail && s->ReportWhen != "off"));
  const bool telegram = s->TelegramReady() && ((s->AlertTelegram && s->AlertWhen != "off") ||
                                               (s->ReportTelegram && s->ReportWhen != "off"));
  // A null key marks a channel not in use, and the array's order becomes the order of the result.
  const std::pair<const char*, const char*> in_use[] = {
      {email ? "email" : nullptr, "Email"},
      {telegram ? "telegram" : nullptr, "Telegram"},
      {webhook_ ? "webhook" : nullptr, "Webhook"},
  };
  std::vector<FailingChannel> out;
  for (const auto& [key, display] : in_use) {
    if (key == nullptr) continue;
    for (const store::ChannelBacklog& b : *backlog) {
      // Backlog of a channel that is no longer in use matches no key and is left out.
      if (b.Channel != key || !b.Failing()) continue;
      out.push_back({.Name = display,
                     .Since = b.OldestFailed,
                     .Error = b.OldestError,
                     .Retrying = b.Retrying,
                     .Undelivered = b.Undelivered});
    }
  }
  return out;
}

}  // namespace ambervane::alert
