// How many requests of a lane may be taken in at once, and how long a client turned away should
// stay away. Requests that may wait long (reports queued for the planner or the disk) would
// otherwise queue without bound when they come faster than they finish, until every one of them
// is late; past the bound they are answered 503 at once, cheaply, and come back later.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ambervane::http {

using SteadyTime = std::chrono::steady_clock::time_point;

// Events of the last few whole seconds, counted per second in a ring. Pure: the time is given.
class RecentCount {
 public:
  static constexpr int64_t kWindowSeconds = 10;
  void Add(SteadyTime now);
  // Events in the window's complete seconds before `now`, and in `now`'s own second.
  uint64_t Sum(SteadyTime now) const;
  // Events a second over the window.
  double PerSecond(SteadyTime now) const { return double(Sum(now)) / kWindowSeconds; }

 private:
  static int64_t SecondOf(SteadyTime t);
  struct Slot {
    int64_t second = INT64_MIN;
    uint64_t count = 0;
  };
  std::array<Slot, kWindowSeconds> slots_{};
};

struct RetryLimits {
  std::chrono::seconds floor{1};
  std::chrono::seconds ceiling{60};
};

// How long a turned-away client should wait: the time the lane needs, at `finish_rate`
// requests a second, to work off what it holds (`bound`) and the clients it turned away lately
// (`refused_lately`), who come back too; within the limits. Nothing finished lately (the
// workers are stuck, on a disk that stalls): the ceiling.
std::chrono::seconds RetryAfter(size_t bound, uint64_t refused_lately, double finish_rate,
                                const RetryLimits& limits);

// The default bound of a lane with `workers` workers: a full set running and a full set
// waiting, so a worker that finishes finds the next request at hand, while a request taken in
// waits at most about two handling times.
size_t DefaultLaneBound(unsigned workers);

// The bound of one lane: requests taken in (waiting for a worker or running) against it. Safe
// for use from any thread; the time is given.
class LaneGate {
 public:
  struct Verdict {
    bool admitted = true;
    std::chrono::seconds retry_after{0};  // when refused
    bool warn = false;                    // a refusal, and none was logged for a minute
  };

  LaneGate(size_t bound, RetryLimits limits = {});
  LaneGate(const LaneGate&) = delete;
  LaneGate& operator=(const LaneGate&) = delete;

  // Takes the request in, or says how long its client should stay away.
  Verdict Enter(SteadyTime now);
  // A request taken in has been answered (or dropped).
  void Leave(SteadyTime now);

  size_t Bound() const { return bound_; }
  size_t Held() const;
  uint64_t Refusals() const;

 private:
  static constexpr std::chrono::minutes kWarnEvery{1};
  // Constant after construction.
  const size_t bound_;
  const RetryLimits limits_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  size_t held_ = 0;
  uint64_t refusals_ = 0;
  RecentCount finished_;
  RecentCount refused_;
  SteadyTime last_warning_{};
  bool warned_ = false;
};

}  // namespace ambervane::http
