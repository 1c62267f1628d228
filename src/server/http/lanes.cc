/*
 * Sets up the two worker pools and bounds the requests that may wait long. Admit asks the gate for
 * a place, and each request it lets in must be matched by one Done, which LanePlace takes care of.
 * Quick requests pass both calls without touching the gate.
 */
#include "server/http/lanes.h"

#include <string>

namespace ambervane::http {

Lanes::Lanes(unsigned workers, unsigned waiting_workers, size_t waiting_bound,
             common::Logger& log)
    : may_wait_gate(waiting_bound > 0 ? waiting_bound : DefaultLaneBound(waiting_workers)),
      log(log),
      quick(workers),
      may_wait(waiting_workers) {}

std::optional<Response> Lanes::Admit(Lane lane, SteadyTime now) {
  if (lane != Lane::kMayWait) return std::nullopt;
  const LaneGate::Verdict v = may_wait_gate.Enter(now);
  if (v.admitted) return std::nullopt;
  // The gate decides when a warning is due, so a refusal can go unlogged.
  if (v.warn) {
    log.Warn("waiting requests' limit reached: further ones are answered 503 until some finish",
             {{"waiting_bound", static_cast<int64_t>(may_wait_gate.Bound())},
              {"retry_after_sec", static_cast<int64_t>(v.retry_after.count())}});
  }
  // The request was read to its end, so the connection stays usable.
  Response busy = TextReply(status::service_unavailable, "server busy");
  busy.http.set(field::retry_after, std::to_string(v.retry_after.count()));
  return busy;
}

void Lanes::Done(Lane lane, SteadyTime now) {
  if (lane == Lane::kMayWait) may_wait_gate.Leave(now);
}

}  // namespace ambervane::http
