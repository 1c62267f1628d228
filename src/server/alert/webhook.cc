#include "server/alert/webhook.h"

#include <boost/json.hpp>
#include <chrono>

#include "common/http_client.h"
#include "server/alert/mail_message.h"

namespace ambervane::alert {
namespace {

constexpr std::chrono::seconds kWebhookLimit{10};

// One client for every post: building one loads the system's trust store, which costs more
// CPU than the post itself.
const common::HttpClient& webhookClient() {
  static const common::HttpClient client({.timeout = kWebhookLimit});
  return client;
}

}  // namespace

std::string webhookBody(const Notification& n) {
  const std::string title = validUTF8(n.Title);
  const std::string body = validUTF8(n.Body);
  boost::json::object o;
  o["body"] = body;
  o["severity"] = validUTF8(n.Severity);
  o["text"] = std::string(icon(n.Severity)) + " **" + title + "**\n" + body;
  o["title"] = title;
  return boost::json::serialize(o);
}

common::Status WebhookNotifier::Send(const common::Cancel& limit, const Notification& n) const {
  auto res = webhookClient().Do(limit, {.method = "POST",
                               .url = cfg_.URL,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = webhookBody(n),
                               .max_body = 4096});
  if (!res) return std::unexpected(res.error());
  if (res->status >= 200 && res->status <= 299) return {};
  return common::Fail("webhook returned " + res->status_line);
}

}  // namespace ambervane::alert
