// Limits on guessing the admin password. Each client address may try again only after a wait
// that doubles with every failure (1 s, 2 s, 4 s, … up to 15 minutes), and all addresses
// together may fail about once a second; an attempt that comes too early is refused without
// looking at the password. Failures are logged at the first and at every doubling of an
// address's count; the rest, and the refusals, in a summary at most once a minute.
//
// Pure: every call takes `now`. The object locks itself (sign-ins run on several threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ambervane::web {

class SignInLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::seconds;

  // The wait after an address's n-th failure in a row: 2^(n-1) seconds, at most kLongestWait.
  static constexpr Seconds kLongestWait{15 * 60};
  // An address that tried nothing for this long starts again from one second.
  static constexpr Seconds kForget{60 * 60};
  // All addresses together: a burst of kBurst failures, then one per kRefill.
  static constexpr int64_t kBurst = 20;
  static constexpr Seconds kRefill{1};
  // The answer to a wrong password is held back by the wait, up to this long: the client feels
  // the cost without keeping a connection for the whole wait.
  static constexpr Seconds kLongestHold{10};
  static constexpr Seconds kSummaryEvery{60};
  // Addresses that signed in lately (at most this many) do not wait for the shared allowance,
  // so a guessing crowd cannot keep the operator out of their own dashboard.
  static constexpr size_t kRemembered = 32;

  static Seconds WaitAfter(int64_t failures);

  struct Verdict {
    bool allowed = false;
    Seconds retry_after{0};  // when refused: how long until an attempt may come
  };
  // Before the password is looked at. An allowed attempt is counted as a failure in advance
  // (the address then waits as if it had failed), so that parallel attempts from one address
  // cannot all pass; Succeeded takes that back.
  Verdict Admit(const std::string& client, Clock::time_point now);

  struct Failure {
    std::chrono::milliseconds hold{0};  // how long the answer waits
    int64_t failures = 0;               // the address's failures in a row
    bool log = false;                   // log this one on its own line
  };
  Failure Failed(const std::string& client, Clock::time_point now);
  void Succeeded(const std::string& client, Clock::time_point now);

  struct Summary {
    int64_t failed = 0;   // wrong passwords not logged on their own line
    int64_t refused = 0;  // attempts refused for coming too early
  };
  // What happened since the last summary, once kSummaryEvery has passed since then and there
  // is something to tell.
  std::optional<Summary> TakeSummary(Clock::time_point now);

 private:
  struct Address {
    int64_t failures = 0;
    Clock::time_point last_attempt{};
    Clock::time_point next_allowed{};
  };
  static constexpr Seconds kSweepEvery{60};
  static bool quiet(const Address& a, Clock::time_point now);
  void forgetQuiet(Clock::time_point now);
  bool remembered(const std::string& client) const;
  // Tokens of the shared allowance, refilled up to now.
  void refill(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Address, std::less<>> addresses_;
  std::deque<std::string> signed_in_;  // newest last
  double tokens_ = kBurst;
  Clock::time_point refilled_{};
  bool started_ = false;
  Clock::time_point last_summary_{};
  std::optional<Clock::time_point> swept_;  // the last sweep of quiet addresses
  Summary pending_{};
};

// The address a sign-in attempt counts against: the connection's IP address, or behind a
// reverse proxy on this machine (a loopback connection that carries X-Forwarded-For) the last
// address of that header, which the proxy itself added. IPv6 addresses count by their /64
// network, since one machine commonly holds a whole one.
std::string clientKey(std::string_view remote, std::string_view forwarded_for);

}  // namespace ambervane::web
