// Lowers the agent's CPU and I/O priority so its restic runs yield to the host's own work.
#pragma once

#include "common/error.h"

namespace ambervane::agent {

// Niceness 19, then the best-effort I/O class at level 7. Children inherit both. Stops at the
// first refusal and returns it.
common::Status lowerPriority();

}  // namespace ambervane::agent
