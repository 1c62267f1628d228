// The webhook channel: every alert as one JSON post to the configured URL.
#pragma once

#include <string>

#include "server/alert/notifier.h"

namespace ambervane::alert {

struct WebhookConfig {
  std::string URL;
};

// A webhook URL with its user information taken out: "https://user:pass@host/hook" becomes
// "https://host/hook" and the Authorization value "Basic " + base64("user:pass") (each part
// percent-decoded). A URL without user information comes back as it is, with no credentials.
struct WebhookTarget {
  std::string URL;
  std::string Authorization;  // empty: none
};
WebhookTarget webhookTarget(std::string_view url);

class WebhookNotifier : public Notifier {
 public:
  // The credentials of the URL go only into the Authorization header: neither the URL that is
  // posted to nor any error text holds them.
  explicit WebhookNotifier(WebhookConfig cfg) : target_(webhookTarget(cfg.URL)) {}
  std::string Name() const override { return "webhook"; }
  // Posts {"body", "severity", "text", "title"} (and "id" with an Idempotency-Key header for a
  // queued message) within 10 seconds (or `limit`, if sooner); the attachment is not sent.
  common::Status Send(const common::Cancel& limit, const Notification& n) const override;
  std::vector<Outcome> Deliver(const common::Cancel& stop,
                               std::span<const Notification> batch) const override;

 private:
  Outcome post(const common::Cancel& limit, const Notification& n) const;

  const WebhookTarget target_;
};

// The JSON text of the post.
std::string webhookBody(const Notification& n);

}  // namespace ambervane::alert
