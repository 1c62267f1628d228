/*
 * Turns the first SIGINT or SIGTERM into a stop of stop_, taken by a polling thread rather than a
 * signal handler.
 */
#include "common/signal_stop.h"

#include <pthread.h>

namespace ambervane::common {

SignalStop::SignalStop() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  waiter_ = std::jthread([this](std::stop_token st) {
    timespec tick{0, 200'000'000};  // wakes now and then to notice its own stop
    while (!st.stop_requested()) {
      if (sigtimedwait(&set_, nullptr, &tick) > 0) {
        stop_.RequestStop();
        return;
      }
    }
  });
}

SignalStop::~SignalStop() {
  waiter_.request_stop();
  // Can take up to one tick, as the waiter sees the request only between waits.
  waiter_.join();
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace ambervane::common
