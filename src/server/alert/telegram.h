// The Telegram channel: the Bot API's sendMessage, and sendDocument for an attachment.
#pragma once

#include <string>

#include "server/alert/notifier.h"

namespace ambervane::alert {

struct TelegramConfig {
  std::string Token;
  std::string ChatID;
  std::string APIBase;  // empty: the public Bot API
};

inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";
// Longest text sent, in code points; a longer one is cut and ends with "…".
inline constexpr size_t kTelegramMaxText = 4000;

class TelegramNotifier : public Notifier {
 public:
  explicit TelegramNotifier(TelegramConfig cfg) : cfg_(std::move(cfg)) {}
  std::string Name() const override { return "telegram"; }
  // Errors never hold the token: the URL with it is never part of one.
  common::Status Send(const common::Cancel& limit, const Notification& n) const override;
  // A 429 answer's retry_after comes back with its outcome; the messages after it are left
  // untried.
  std::vector<Outcome> Deliver(const common::Cancel& stop,
                               std::span<const Notification> batch) const override;

  const TelegramConfig& config() const { return cfg_; }

 private:
  Outcome deliverOne(const common::Cancel& stop, const Notification& n) const;

  const TelegramConfig cfg_;
};

// mark + " " + title + "\n\n" + body, cut to kTelegramMaxText code points plus "…".
std::string telegramText(const Notification& n);

}  // namespace ambervane::alert
