// Lowers the agent's CPU and I/O priority so its restic runs yield to the host's own work.
#pragma once

#include "common/error.h"

namespace ambervane::agent {

// Niceness 19, then the best-effort I/O class at level 7. Children inherit both. Stops at the
// first refusal and returns it.
common::Status lowerPriority();

// The calling thread in the idle I/O class while the scope lasts: its reads wait until the
// host's own disk work is done. Restores the thread's previous class; a refusal is ignored
// (the work then runs at the agent's usual priority).
class IdleIoScope {
 public:
  IdleIoScope();
  ~IdleIoScope();
  IdleIoScope(const IdleIoScope&) = delete;
  IdleIoScope& operator=(const IdleIoScope&) = delete;

 private:
  int previous_ = -1;  // -1: nothing to restore
};

}  // namespace ambervane::agent
