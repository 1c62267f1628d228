/*
 * Turns a notification into one or two Bot API calls and reads the answers into outcomes the
 * caller can act on. Both ways in, a single send and a batch, go through deliverOne, which checks
 * the token, posts the text as JSON and then, if there is an attachment, posts that as a multipart
 * form. Both calls go through post, which builds the URL, runs the request and sorts the answer
 * into sent, retry or refused. The token is part of each request's URL, so error texts are built
 * without that URL and pass through withoutToken.
 */
#include "server/alert/telegram.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/crypto.h"
#include "common/http_client.h"
#include "server/alert/mail_message.h"

namespace ambervane::alert {
namespace {

constexpr std::chrono::seconds kTelegramLimit{30};
constexpr size_t kMaxAnswer = 4096;

// Characters of a bot token ("123456:AAE-x_y"). Anything else could change the URL the token
// goes into, so such a token is refused rather than sent somewhere else.
bool plausibleToken(std::string_view t) {
  if (t.empty()) return false;
  // Unsigned, because std::isalnum is undefined for a negative char other than EOF.
  for (unsigned char c : t) {
    if (!std::isalnum(c) && c != ':' && c != '_' && c != '-') return false;
  }
  return true;
}

// Trailing slashes go because post adds its own "/bot": a base ending in "//" loses both.
std::string apiBase(const TelegramConfig& cfg) {
  std::string base = cfg.APIBase.empty() ? std::string(kTelegramAPI) : cfg.APIBase;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A description or status line with the token (should a peer echo it) blanked out.
std::string withoutToken(std::string text, const std::string& token) {
  // An empty token is found at every position, so the loop below would never end.
  if (token.empty()) return text;
  // The search resumes where "***" was put in. It still moves on, as a token that passed
  // plausibleToken holds no "*" and cannot match there.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "***");
  }
  return text;
}

struct Post {
  std::string method;  // Bot API method
  std::string content_type;
  std::string body;
};

// One client for every send: building one loads the system's trust store, which costs more
// CPU than a whole message to a nearby Bot API.
const common::HttpClient& telegramClient() {
  static const common::HttpClient client({.timeout = kTelegramLimit});
  return client;
}

Outcome post(const TelegramConfig& cfg, const common::Cancel& limit, const Post& p) {
  const std::string base = apiBase(cfg);
  const common::HttpClient& client = telegramClient();
  common::HttpRequest req{.method = "POST",
                          .url = base + "/bot" + cfg.Token + "/" + p.method,
                          .headers = {{"Content-Type", p.content_type}},
                          .body = p.body,
                          .max_body = kMaxAnswer};
  auto res = client.Do(limit, req);
  if (!res) {
    // The error names only the base, not the full URL or the client's own error text, either of
    // which could carry the token.
    return outcomeOf(common::Fail("can't reach Telegram (" + withoutToken(base, cfg.Token) + ")"),
                     limit);
  }
  if (res->status == 200) return {.What = Outcome::Kind::kSent};
  std::string description;
  // The Bot API answers 200 to what it took; another 2xx is no answer of its, so it may pass.
  const Outcome::Kind verdict = httpVerdict(res->status);
  Outcome out{.What = verdict == Outcome::Kind::kSent ? Outcome::Kind::kRetry : verdict};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(res->body, ec);
  // A body that is not a JSON object is no failure in itself: the verdict from the status stands
  // and the error falls back to the status line.
  if (!ec && v.is_object()) {
    const boost::json::object& o = v.as_object();
    if (const auto* d = o.if_contains("description"); d && d->is_string()) {
      description = std::string(d->as_string());
    }
    // A 429 says how long to wait before the next message (flood control).
    if (const auto* p = o.if_contains("parameters"); p && p->is_object()) {
      if (const auto* r = p->as_object().if_contains("retry_after"); r && r->is_int64()) {
        // A negative wait counts as none: 7 gives seven seconds, -3 gives zero.
        out.RetryAfter = std::chrono::seconds(std::max<int64_t>(0, r->as_int64()));
      }
    }
  }
  out.Error = description.empty()
                  ? "telegram returned " + withoutToken(validUTF8(res->status_line), cfg.Token)
                  : "telegram: " + withoutToken(validUTF8(description), cfg.Token);
  return out;
}

Post documentPost(const TelegramConfig& cfg, const Attachment& a) {
  // Random, so that the attachment's bytes are very unlikely to hold the delimiter and end the
  // part early.
  const std::string boundary = "ambervane-" + common::RandomHex(12);
  std::string name;
  for (char c : a.Name) {
    // A quote would end the filename parameter and a line break would start a new header, so
    // a"b\c.txt is sent as abc.txt.
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') continue;
    name += c;
  }
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"chat_id\"\r\n\r\n";
  body += cfg.ChatID + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"document\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += a.Data + "\r\n";
  body += "--" + boundary + "--\r\n";
  return {.method = "sendDocument",
          .content_type = "multipart/form-data; boundary=" + boundary,
          .body = std::move(body)};
}

}  // namespace

std::string telegramText(const Notification& n) {
  const std::string text =
      validUTF8(std::string(icon(n.Severity)) + " " + n.Title + "\n\n" + n.Body);
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character; skipping them counts code points and
    // lets the cut fall only between characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached only when one more character follows the limit: 4000 code points go out whole, while
    // 4001 become the first 4000 plus the ellipsis.
    if (points == kTelegramMaxText) return text.substr(0, i) + "\u2026";
    ++points;
  }
  return text;
}

Outcome TelegramNotifier::deliverOne(const common::Cancel& stop, const Notification& n) const {
  if (!plausibleToken(cfg_.Token)) {
    return {.What = Outcome::Kind::kRefused,
            .Error = "telegram: the bot token holds characters no token has"};
  }
  // One limit for both posts: if the text takes 20 seconds, the attachment has 10 left.
  const common::Cancel run = stop.WithTimeout(kTelegramLimit);
  boost::json::object msg{{"chat_id", validUTF8(cfg_.ChatID)}, {"text", telegramText(n)}};
  Outcome text = post(cfg_, run,
                      {.method = "sendMessage",
                       .content_type = "application/json",
                       .body = boost::json::serialize(msg)});
  // The attachment follows only a text that was accepted; its own outcome then stands for the
  // whole message.
  if (text.What != Outcome::Kind::kSent || !n.Attach) return text;
  return post(cfg_, run, documentPost(cfg_, *n.Attach));
}

common::Status TelegramNotifier::Send(const common::Cancel& limit, const Notification& n) const {
  return statusOf(deliverOne(limit, n), limit);
}

std::vector<Outcome> TelegramNotifier::Deliver(const common::Cancel& stop,
                                               std::span<const Notification> batch) const {
  // deliverOne gets the caller's stop, not a shared deadline, so each message starts its own 30
  // seconds.
  return deliverEach(stop, batch, [&](const Notification& n) { return deliverOne(stop, n); });
}

}  // namespace ambervane::alert
