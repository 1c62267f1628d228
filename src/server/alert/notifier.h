// Notification channels: the message every channel sends and the interface each one offers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"

namespace ambervane::alert {

// A file sent along with a message (only the periodic report has one).
struct Attachment {
  std::string Name;
  std::string Type;  // media type, such as "text/html; charset=utf-8"
  std::string Data;
};

// One outgoing message.
struct Notification {
  std::string Title;  // one line
  std::string Body;   // lines separated by line feeds; may be empty
  std::string Severity;  // "ok", "warn", "fail", "critical"; others get the neutral mark
  std::optional<Attachment> Attach;
  // Stable id of a queued message, the same on every try and every channel, so that a receiver
  // can drop a repeat (the mail's Message-ID, the webhook's "id"). Empty for test messages.
  std::string ID;
};

// What became of one message a channel tried to deliver.
struct Outcome {
  enum class Kind {
    kSent,
    kRetry,        // failed for now (a 4xx answer, no connection, no answer in time)
    kRefused,      // refused for good (a 5xx answer, 401/403): trying again cannot help
    kInterrupted,  // the caller stopped the send (shutdown): neither done nor failed
    kUntried,      // not attempted: the connection ended before its turn
  };
  Kind What = Kind::kUntried;
  std::string Error{};
  std::chrono::seconds RetryAfter{0};  // a wait the peer asked for, when it said so
};

// One delivery channel. Send runs under `limit` (the caller's deadline) and a limit of the
// channel's own, whichever ends first; it keeps no state between calls, so one channel may send
// from several threads at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // "email", "telegram" or "webhook": also the key of the channel's delivery record.
  virtual std::string Name() const = 0;
  virtual common::Status Send(const common::Cancel& limit, const Notification& n) const = 0;
  // Delivers several messages in order, each under the channel's own time limit, and says of
  // each what became of it. `stop` ends the work early: what it cut off is kInterrupted or
  // kUntried, never a failure. This one sends them one by one and counts every error as
  // passing; channels that know their peers' answers say better.
  virtual std::vector<Outcome> Deliver(const common::Cancel& stop,
                                       std::span<const Notification> batch) const;
};

// Delivers the batch one message at a time with `one`. Once `stop` fires, or a peer asked for
// a wait (flood control), the rest is left untried.
std::vector<Outcome> deliverEach(const common::Cancel& stop, std::span<const Notification> batch,
                                 const std::function<Outcome(const Notification&)>& one);

// The outcome of one send's status: an error is kInterrupted when `stop` fired, else `failed`.
Outcome outcomeOf(const common::Status& sent, const common::Cancel& stop,
                  Outcome::Kind failed = Outcome::Kind::kRetry);
// The status a caller of Send sees for an outcome.
common::Status statusOf(const Outcome& o, const common::Cancel& limit);
// Whether an HTTP peer's status means the message arrived (2xx), may arrive later (408, 425,
// 429, 5xx, and anything unexpected) or never will (other 4xx: a wrong URL, token or chat).
Outcome::Kind httpVerdict(int status);

// The mark every channel puts in front of a title: ✅ ok, 🟡 warn, 🟠 fail, 🔴 critical, • else.
std::string_view icon(std::string_view severity);

// Cuts a recipient text at spaces, commas, semicolons and line feeds; drops empty parts.
std::vector<std::string> splitList(std::string_view text);

// Drops white space (spaces, tabs, CR, LF, VT, FF) around the text.
std::string_view trimSpace(std::string_view text);

}  // namespace ambervane::alert
