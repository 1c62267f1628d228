// The webhook channel: every alert as one JSON post to the configured URL.
#pragma once

#include <string>

#include "server/alert/notifier.h"

namespace ambervane::alert {

struct WebhookConfig {
  std::string URL;
};

class WebhookNotifier : public Notifier {
 public:
  explicit WebhookNotifier(WebhookConfig cfg) : cfg_(std::move(cfg)) {}
  std::string Name() const override { return "webhook"; }
  // Posts {"body", "severity", "text", "title"} within 10 seconds (or `limit`, if sooner); the
  // attachment is not sent.
  common::Status Send(const common::Cancel& limit, const Notification& n) const override;

 private:
  const WebhookConfig cfg_;
};

// The JSON text of the post.
std::string webhookBody(const Notification& n);

}  // namespace ambervane::alert
