// The dead-man's switch: a background task that finds hosts whose agent fell silent and
// repositories whose backups stopped arriving, opens their episodes and queues the alerts.
#pragma once

#include <chrono>
#include <functional>

#include "common/cancel.h"
#include "common/log.h"
#include "common/time.h"
#include "server/alert/dispatcher.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// Told of the switch's work: `queued` after a scan queued messages (the senders should look),
// `scanned` after every scan.
struct DeadmanHooks {
  std::function<void()> queued{};
  std::function<void()> scanned{};
};

// Keeps no state of its own but the time it began watching: whether an alert is open already
// is the store's business.
class Deadman {
 public:
  Deadman(store::Store& store, common::Logger& log, Dispatcher& disp, DeadmanHooks hooks = {})
      : store_(store), log_(log), disp_(disp), hooks_(std::move(hooks)) {}

  // Scans every `interval` (60 seconds when zero or negative), the first one interval after
  // the start, until `stop` fires. A scan that overruns lets at most one missed tick wait.
  // Silence is counted from the start at the earliest: the server's own downtime is no
  // host's silence.
  void Run(const common::Cancel& stop, std::chrono::nanoseconds interval);

  // One pass: the silence rule, then the freshness scan of the hosts that are not silent.
  // Before Run, silence counts from each host's last report alone.
  void scan(const common::Cancel& stop);

 private:
  store::Store& store_;
  common::Logger& log_;
  Dispatcher& disp_;
  const DeadmanHooks hooks_;
  common::Time watchingSince_{};  // set by Run, on the thread that scans
};

}  // namespace ambervane::alert
