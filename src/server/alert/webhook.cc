#include "server/alert/webhook.h"

#include <boost/json.hpp>
#include <chrono>

#include "common/crypto.h"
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%40" → "@"; a "%" not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

WebhookTarget webhookTarget(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {.URL = std::string(url)};
  const size_t host_start = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority =
      url.substr(host_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                     : authority_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {.URL = std::string(url)};
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  const std::string user = percentDecoded(userinfo.substr(0, colon));
  const std::string pass =
      colon == std::string_view::npos ? std::string() : percentDecoded(userinfo.substr(colon + 1));
  std::string bare(url.substr(0, host_start));
  bare += url.substr(host_start + at + 1);
  return {.URL = std::move(bare),
          .Authorization = "Basic " + common::Base64Encode(user + ":" + pass)};
}

std::string webhookBody(const Notification& n) {
  const std::string title = validUTF8(n.Title);
  const std::string body = validUTF8(n.Body);
  boost::json::object o;
  o["body"] = body;
  if (!n.ID.empty()) o["id"] = validUTF8(n.ID);
  o["severity"] = validUTF8(n.Severity);
  o["text"] = std::string(icon(n.Severity)) + " **" + title + "**\n" + body;
  o["title"] = title;
  return boost::json::serialize(o);
}

Outcome WebhookNotifier::post(const common::Cancel& limit, const Notification& n) const {
  common::HttpRequest req{.method = "POST",
                          .url = target_.URL,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = webhookBody(n),
                          .max_body = 4096};
  if (!target_.Authorization.empty()) req.headers.emplace_back("Authorization", target_.Authorization);
  if (!n.ID.empty()) req.headers.emplace_back("Idempotency-Key", validUTF8(n.ID));
  auto res = webhookClient().Do(limit, req);
  if (!res) return outcomeOf(std::unexpected(res.error()), limit);
  const Outcome::Kind verdict = httpVerdict(res->status);
  if (verdict == Outcome::Kind::kSent) return {.What = verdict};
  return {.What = verdict, .Error = "webhook returned " + res->status_line};
}

common::Status WebhookNotifier::Send(const common::Cancel& limit, const Notification& n) const {
  return statusOf(post(limit, n), limit);
}

std::vector<Outcome> WebhookNotifier::Deliver(const common::Cancel& stop,
                                              std::span<const Notification> batch) const {
  return deliverEach(stop, batch, [&](const Notification& n) { return post(stop, n); });
}

}  // namespace ambervane::alert
