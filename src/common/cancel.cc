/*
 * Builds a tree of stop tokens. Copies of a token share one state, while a child gets its own,
 * linked to its parent's by a callback. Stop requests travel down through these callbacks;
 * deadlines are copied at creation and compared with the clock when asked.
 */
#include "common/cancel.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ambervane::common {

struct Cancel::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's state alive and forwards its stop request to `source`.
  std::shared_ptr<State> parent;
  // Declared last and so destroyed first: the callback is unregistered while `source` and `parent`
  // still exist.
  std::optional<std::stop_callback<std::function<void()>>> forward;
};

Cancel::Cancel() : state_(std::make_shared<State>()) {}
Cancel::Cancel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cancel Cancel::Child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  std::stop_source target = child->source;
  // If the parent has already stopped, the callback runs right here and the child starts out
  // stopped.
  child->forward.emplace(state_->source.get_token(),
                         std::function<void()>([target]() mutable { target.request_stop(); }));
  return Cancel(std::move(child));
}

Cancel Cancel::WithDeadline(Clock::time_point deadline) const {
  Cancel child = Child();
  // A deadline can only move closer: under a parent with 5 seconds left, a timeout of 10 still
  // ends after 5.
  if (!child.state_->deadline || deadline < *child.state_->deadline) {
    child.state_->deadline = deadline;
  }
  return child;
}

void Cancel::RequestStop() const { state_->source.request_stop(); }

bool Cancel::DeadlinePassed() const {
  return state_->deadline && Clock::now() >= *state_->deadline;
}

bool Cancel::Stopped() const { return state_->source.stop_requested() || DeadlinePassed(); }

std::optional<Cancel::Clock::time_point> Cancel::Deadline() const { return state_->deadline; }

std::stop_token Cancel::token() const { return state_->source.get_token(); }

bool Cancel::WaitFor(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token tok = token();
  // The predicate is never true, so a spurious wake-up goes back to waiting; only the time or a
  // stop request ends it.
  cv.wait_until(lock, tok, until, [] { return false; });
  return Stopped();
}

Error Cancel::Reason() const {
  // A stop request takes precedence, even if the deadline has passed as well.
  if (!state_->source.stop_requested() && DeadlinePassed()) {
    return Error("context deadline exceeded", ErrorKind::kDeadline);
  }
  return Error("context canceled", ErrorKind::kCancelled);
}

}  // namespace ambervane::common
