// Time: an instant together with the UTC offset it was written with, from year 1 onwards.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ambervane::common {

// Texts are printed "in the zone the time was stored with", so the offset travels with the
// instant. Comparison and equality look at the instant only. The default value is the zero
// time, 0001-01-01T00:00:00Z, which is outside what std::chrono's nanosecond clock can hold;
// hence seconds and nanoseconds are kept apart.
class Time {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  Time() = default;
  static Time FromUnix(int64_t unix_seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromSys(SysTime t, int32_t offset_seconds = 0);
  // Reads the wall clock, in UTC. Only the edges of the programs call it; logic takes `now`.
  static Time Now();

  // Calendar fields as seen in the time's own offset. weekday: 0 = Sunday … 6 = Saturday.
  struct Civil {
    int64_t year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 1;
  };
  Civil ToCivil() const;
  // The instant whose wall clock at `offset_seconds` reads the given fields. Fields outside
  // their usual range carry over (day 32 is the next month's first, hour -1 the day before),
  // which makes "tomorrow at 03:00" a plain day + 1.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0, int32_t offset_seconds = 0);
  // The same instant in this machine's local zone (reads the zone database; edges only).
  Time Local() const;

  // RFC 3339 with 0–9 fractional digits (as many as needed) and "Z" or ±hh:mm. Reading
  // keeps the offset; digits beyond the ninth are dropped. Years outside 0000–9999 are
  // written as they are (such texts do not read back).
  static Result<Time> ParseRFC3339(std::string_view text);
  std::string RFC3339() const;
  // "YYYY-MM-DD HH:MM:SS" in UTC: the database's form, which orders correctly as text.
  // Writing drops the fraction of a second; reading also takes an optional ".fff…".
  static Result<Time> ParseSQL(std::string_view text);
  std::string SQL() const;

  bool IsZero() const { return unix_seconds_ == kZeroUnix && nanos_ == 0; }
  int64_t UnixSeconds() const { return unix_seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t Offset() const { return offset_; }
  // Clamped to what SysTime can hold (about 1677–2262); the zero time gives SysTime::min().
  SysTime ToSys() const;

  // The same instant seen in another zone.
  Time In(int32_t offset_seconds) const { return FromUnix(unix_seconds_, nanos_, offset_seconds); }
  Time UTC() const { return In(0); }
  Time Add(std::chrono::nanoseconds d) const;
  // this − other, saturated at the limits of nanoseconds (about ±292 years), so
  // now − zero time is a very large positive value rather than an overflow.
  std::chrono::nanoseconds Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds_ <=> b.unix_seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t unix_seconds_ = kZeroUnix;
  int32_t nanos_ = 0;   // 0 … 999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

}  // namespace ambervane::common
