// Duration: a signed count of nanoseconds with its duration text (1h0m0s, 15m0s, 2.5s, 500ms).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace ambervane::protocol {

// Durations travel as text in JSON and YAML. Any std::chrono duration that converts exactly
// to nanoseconds converts implicitly: `Duration d = std::chrono::minutes(15);`.
class Duration {
 public:
  constexpr Duration() = default;
  template <class Rep, class Period>
  requires std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : nanos_(std::chrono::nanoseconds(d).count()) {}

  static constexpr Duration FromNanos(int64_t nanos) {
    Duration d;
    d.nanos_ = nanos;
    return d;
  }
  constexpr int64_t Nanos() const { return nanos_; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(nanos_); }
  // Whole seconds, truncated toward zero.
  constexpr int64_t Seconds() const { return nanos_ / 1'000'000'000; }
  constexpr bool IsZero() const { return nanos_ == 0; }

  // The written form: "0s", or [-][Nh][Nm]N[.fff]s from one second up, else the largest of
  // ms, µs, ns that gives at least 1 (500ms, 1.5µs, 42ns).
  std::string String() const;

  // The accepted form: optional sign, then one or more <decimal number><unit> with units
  // ns us µs ms s m h (1h30m, 1.5h, -90s); the lone "0" (signed or not) is zero. Values
  // beyond the 64-bit range are an error.
  static common::Result<Duration> Parse(std::string_view text);

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  int64_t nanos_ = 0;
};

}  // namespace ambervane::protocol
