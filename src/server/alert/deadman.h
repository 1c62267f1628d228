// The dead-man's switch: a background task that finds hosts whose agent fell silent and
// repositories whose backups stopped arriving, opens their episodes and sends the alerts.
#pragma once

#include <chrono>

#include "common/cancel.h"
#include "common/log.h"
#include "server/alert/dispatcher.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// Keeps no state of its own: whether an alert is open already is the store's business.
class Deadman {
 public:
  Deadman(store::Store& store, common::Logger& log, Dispatcher& disp)
      : store_(store), log_(log), disp_(disp) {}

  // Scans every `interval` (60 seconds when zero or negative), the first one interval after
  // the start, until `stop` fires. A scan that overruns lets at most one missed tick wait.
  void Run(const common::Cancel& stop, std::chrono::nanoseconds interval);

  // One pass: the silence rule, then the freshness scan of the hosts that are not silent.
  void scan(const common::Cancel& stop);

 private:
  store::Store& store_;
  common::Logger& log_;
  Dispatcher& disp_;
};

}  // namespace ambervane::alert
