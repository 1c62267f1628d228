// Waiting in tests for what can be observed (a file a peer wrote, a row), never for a time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ambervane::testing {

// Looks at `ok` every 20 ms until it holds or `limit` passed (only a fault makes it pass; peers
// start slowly on a busy machine); its last answer.
inline bool Eventually(const std::function<bool()>& ok,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (ok()) return true;
  }
  return ok();
}

}  // namespace ambervane::testing
