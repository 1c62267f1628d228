// The worker pools of the lanes, and the bound of the lane whose requests may wait long.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "common/log.h"
#include "server/http/admission.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace ambervane::http {

struct Lanes {
  // `waiting_bound` 0: DefaultLaneBound(waiting_workers).
  Lanes(unsigned workers, unsigned waiting_workers, size_t waiting_bound, common::Logger& log);
  boost::asio::thread_pool& Of(Lane lane) { return lane == Lane::kMayWait ? may_wait : quick; }
  // Takes a request of `lane` in, or gives the 503 to answer it with instead: its Retry-After
  // says when to come back. A request taken in is let go with Done once answered or dropped.
  std::optional<Response> Admit(Lane lane, SteadyTime now);
  void Done(Lane lane, SteadyTime now);

  // Before the pools: requests a stopped pool drops unrun let their place go as it is destroyed.
  LaneGate may_wait_gate;
  common::Logger& log;
  boost::asio::thread_pool quick;
  boost::asio::thread_pool may_wait;
};

// A request's place in its lane, let go once its answer is made (before the client can see it
// and send the next one), or when it is destroyed unrun.
class LanePlace {
 public:
  LanePlace(Lanes& lanes, Lane lane) : lanes_(lanes), lane_(lane) {}
  ~LanePlace() { Release(); }
  LanePlace(const LanePlace&) = delete;
  LanePlace& operator=(const LanePlace&) = delete;
  void Release() {
    if (held_.exchange(false)) lanes_.Done(lane_, std::chrono::steady_clock::now());
  }

 private:
  Lanes& lanes_;
  const Lane lane_;
  std::atomic<bool> held_{true};
};

}  // namespace ambervane::http
