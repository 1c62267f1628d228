// The outbox: every message the server sends (alerts, digests, reports) waits here until its
// channel delivered it. Rows are written in the same transaction as the change that calls for
// them (an episode opened or closed, a digest scheduled), so a crash cannot lose one; a row is
// deleted once its channel took it, and marked undelivered when the channel refused it for good
// or kept failing past the retry limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/time.h"

namespace ambervane::store {

inline constexpr std::string_view kOutboxQueued = "queued";
inline constexpr std::string_view kOutboxUndelivered = "undelivered";

// One message for one channel.
struct OutboxMessage {
  int64_t ID = 0;               // the row; 0 before it is stored
  std::string MessageID{};      // stable id shared by the channels of one message
  std::string Channel{};        // "email", "telegram" or "webhook"
  std::string Title{};
  std::string Body{};
  std::string Severity{};
  std::string AttachName{};     // empty: no attachment
  std::string AttachType{};
  std::string AttachData{};     // not read by the listings
  common::Time Created{};
  common::Time NextTry{};       // due from then on
  int64_t Attempts = 0;         // failed attempts so far
  std::string LastError{};      // of the latest failed attempt
  std::string State{kOutboxQueued};
  bool operator==(const OutboxMessage&) const = default;
};

// Makes the messages of a change, called only when the change happens, inside its transaction.
using OutboxMaker = std::function<std::vector<OutboxMessage>()>;

// What became of one delivery attempt.
struct OutboxOutcome {
  enum class Kind {
    kSent,         // delivered: the row goes
    kRetry,        // failed for now: tried again from NextTry on
    kUndelivered,  // refused for good, or failing past the limit
    kUntried,      // not attempted (the connection went before its turn): left as it was
  };
  int64_t ID = 0;
  Kind What = Kind::kUntried;
  std::string Error{};
  common::Time NextTry{};  // kRetry only
};

// Where one channel's queue stands.
struct ChannelBacklog {
  std::string Channel{};
  int64_t Queued = 0;       // waiting, tried or not
  int64_t Retrying = 0;     // waiting after at least one failed attempt
  int64_t Undelivered = 0;  // given up
  // The oldest message that failed (retrying or given up) and its latest error; unset when
  // none failed.
  common::Time OldestFailed{};
  std::string OldestError{};
  bool Failing() const { return Retrying + Undelivered > 0; }
  bool operator==(const ChannelBacklog&) const = default;
};

}  // namespace ambervane::store
