/*
 * Keeps a lane's intake bounded and derives the wait given to refused clients from recent traffic.
 * LaneGate counts held requests under one mutex: Enter takes a place or builds a refusal, and each
 * admitted Enter needs one later Leave, which frees the place. Two RecentCount rings, refusals and
 * finishes, feed RetryAfter.
 */
#include "server/http/admission.h"

#include <algorithm>
#include <cmath>

namespace ambervane::http {

int64_t RecentCount::SecondOf(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void RecentCount::Add(SteadyTime now) {
  const int64_t second = SecondOf(now);
  // The second modulo keeps the index in range for negative seconds: -3 gives -3, then 7.
  Slot& slot = slots_[static_cast<size_t>(((second % kWindowSeconds) + kWindowSeconds) %
                                          kWindowSeconds)];
  // A slot still holding an older second is restarted, so its old count never leaks into this one.
  if (slot.second != second) slot = Slot{.second = second, .count = 0};
  ++slot.count;
}

uint64_t RecentCount::Sum(SteadyTime now) const {
  const int64_t second = SecondOf(now);
  uint64_t sum = 0;
  for (const Slot& slot : slots_) {
    // Stale slots stay in the ring until overwritten, so age decides: at second 100, only 91 to
    // 100 count.
    if (slot.second <= second && slot.second > second - kWindowSeconds) sum += slot.count;
  }
  return sum;
}

std::chrono::seconds RetryAfter(size_t bound, uint64_t refused_lately, double finish_rate,
                                const RetryLimits& limits) {
  // Written negated so that NaN also gets the ceiling.
  if (!(finish_rate > 0)) return limits.ceiling;
  // With bound 8, 4 refused and 2.5 finishes a second, 12 / 2.5 = 4.8 becomes 5.
  const double seconds = std::ceil(double(bound + refused_lately) / finish_rate);
  if (seconds >= double(limits.ceiling.count())) return limits.ceiling;
  return std::max(limits.floor, std::chrono::seconds(static_cast<int64_t>(seconds)));
}

size_t DefaultLaneBound(unsigned workers) { return 2 * size_t{std::max(1u, workers)}; }

LaneGate::LaneGate(size_t bound, RetryLimits limits)
    : bound_(std::max<size_t>(1, bound)), limits_(limits) {}

LaneGate::Verdict LaneGate::Enter(SteadyTime now) {
  std::lock_guard lock(mu_);
  if (held_ < bound_) {
    ++held_;
    return {};
  }
  Verdict v{.admitted = false,
            .retry_after = RetryAfter(bound_, refused_.Sum(now), finished_.PerSecond(now),
                                      limits_)};
  ++refusals_;
  refused_.Add(now);
  // warned_ lets the first refusal warn even when the clock reads under a minute.
  if (!warned_ || now - last_warning_ >= kWarnEvery) {
    warned_ = true;
    last_warning_ = now;
    v.warn = true;
  }
  return v;
}

void LaneGate::Leave(SteadyTime now) {
  std::lock_guard lock(mu_);
  if (held_ > 0) --held_;
  finished_.Add(now);
}

size_t LaneGate::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

uint64_t LaneGate::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace ambervane::http
