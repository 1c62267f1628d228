// When the agent may post reports again after the server turned one away as busy (503 or 429
// with Retry-After), and what it owes the server then. Pure: the times and the jitter are given.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/time.h"

namespace ambervane::agent {

using GateClock = std::chrono::steady_clock;

// The longest wait the agent honours: a proxy in front that answers a day-long Retry-After
// must not silence the agent for a day.
inline constexpr std::chrono::seconds kMaxRetryAfter{900};

// The wait a Retry-After value asks for at `now`: whole seconds, or an HTTP date (a date in the
// past asks for none). None when the value is absent or unreadable.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, const common::Time& now);

// When to try again after being turned away at `now` with `retry_after` (capped at
// kMaxRetryAfter): never before the wait ends, then spread by `jitter` (in [0, 1)) over as long
// again, at least a second, so that agents turned away together do not come back together.
GateClock::time_point NextAttempt(GateClock::time_point now, std::chrono::seconds retry_after,
                                  double jitter);

// The gate in front of the agent's reports. Safe for use from the keep-alive poster beside the
// main thread.
class ReportGate {
 public:
  enum class Owed {
    kNothing,
    kResend,  // the kept full report, its base fields renewed
    kCycle,   // a whole new cycle: a newer report fell due while the gate was shut
  };

  // A report was turned away: none goes out before `until`.
  void TurnedAway(GateClock::time_point until);
  bool Open(GateClock::time_point now) const;
  // When the gate opens (or opened).
  GateClock::time_point OpensAt() const;
  // A report cycle fell due: true when it may run now, else it is owed for when the gate opens.
  bool MayRunCycle(GateClock::time_point now);
  // The turned-away full report is to be sent again when the gate opens, unless a cycle falls
  // due before then.
  void OweResend();
  // When what is owed may go out; none when nothing is owed.
  std::optional<GateClock::time_point> Due() const;
  // What to send at `now`, which then counts as sent; nothing while the gate is shut.
  Owed Take(GateClock::time_point now);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  GateClock::time_point until_{};
  bool cycle_owed_ = false;
  bool resend_owed_ = false;
};

}  // namespace ambervane::agent
