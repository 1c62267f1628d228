// A Cancel that stops on the first SIGINT or SIGTERM, for the programs' main functions.
#pragma once

#include <csignal>
#include <thread>

#include "common/cancel.h"

namespace ambervane::common {

// Blocks both signals for the process and waits for them on a thread of its own. Construct it
// before starting other threads so that they inherit the blocked mask; the signals are
// unblocked again on destruction.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  const Cancel& token() const { return stop_; }

 private:
  sigset_t set_;
  Cancel stop_;
  std::jthread waiter_;
};

}  // namespace ambervane::common
