// Cancellation tokens: a stop request, an optional deadline, and children that stop with
// their parent. Every child process and network call takes one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace ambervane::common {

class Cancel {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that stops only when RequestStop is called on it (or a copy).
  Cancel();

  // A child stops when this token stops, when its own RequestStop is called, or at its
  // deadline, whichever comes first; stopping a child never stops the parent.
  Cancel Child() const;
  Cancel WithDeadline(Clock::time_point deadline) const;
  Cancel WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  void RequestStop() const;

  // True once stopped by request (own or inherited) or once the deadline passed.
  bool Stopped() const;
  bool DeadlinePassed() const;
  // The earliest deadline of this token and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps until `d` passed or the token stopped. Returns true when it stopped.
  bool WaitFor(Clock::duration d) const;

  // Why the token stopped: kDeadline when the deadline passed, else kCancelled.
  // Meaningful only when Stopped().
  Error Reason() const;

  // A stop_token that fires on a stop request (not on the deadline; pair it with Deadline()).
  std::stop_token token() const;

 private:
  struct State;
  explicit Cancel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ambervane::common
