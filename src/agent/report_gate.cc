/*
 * Turns a Retry-After value into a point on the steady clock and holds reports back until then.
 * ParseRetryAfter reads the wait, NextAttempt caps and spreads it, and TurnedAway takes such a
 * time point to shut the gate. Debts noted by MayRunCycle and OweResend stay until Take hands out
 * one answer for both. One mutex guards the gate's state, so each method sees the time and the
 * debts together.
 */
#include "agent/report_gate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>

namespace ambervane::agent {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the form every current server writes.
std::optional<common::Time> ParseHttpDate(std::string_view text) {
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string s(text);
  char weekday[4] = {}, month[4] = {}, zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, end = 0;
  // The closing %n stores how far the scan got and is not counted among the 8 conversions;
  // comparing it with the length refuses text after the zone.
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday, &day,
                  month, &year, &hour, &minute, &second, zone, &end) != 8 ||
      size_t(end) != s.size() || std::string_view(zone) != "GMT") {
    return std::nullopt;
  }
  auto m = std::find_if(kMonths.begin(), kMonths.end(),
                        [&](const char* name) { return std::string_view(name) == month; });
  // Second 60 is let through for a leap second.
  if (m == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return common::Time::FromCivil(year, int(m - kMonths.begin()) + 1, day, hour, minute, second);
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    const common::Time& now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  // Only plain digits count as seconds, so "-5" or "1.5" goes on to the date parser and is refused
  // there.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than any sensible wait: read as the longest.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  auto date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  return std::chrono::seconds(std::max<int64_t>(0, date->UnixSeconds() - now.UnixSeconds()));
}

GateClock::time_point NextAttempt(GateClock::time_point now, std::chrono::seconds retry_after,
                                  double jitter) {
  const auto wait = std::clamp(retry_after, std::chrono::seconds(0), kMaxRetryAfter);
  // With 3600 s asked and jitter 0.5, the wait is cut to 900 s and 450 s are added; with 0 s
  // asked, the spread of one second still adds 500 ms.
  const auto spread = std::chrono::duration<double>(std::max(wait, std::chrono::seconds(1)));
  const double unit = std::clamp(jitter, 0.0, 1.0);
  return now + wait + std::chrono::duration_cast<GateClock::duration>(spread * unit);
}

void ReportGate::TurnedAway(GateClock::time_point until) {
  std::lock_guard lock(mu_);
  // A shorter wait that arrives later must not open the gate early.
  until_ = std::max(until_, until);
}

bool ReportGate::Open(GateClock::time_point now) const {
  std::lock_guard lock(mu_);
  return now >= until_;
}

GateClock::time_point ReportGate::OpensAt() const {
  std::lock_guard lock(mu_);
  return until_;
}

bool ReportGate::MayRunCycle(GateClock::time_point now) {
  std::lock_guard lock(mu_);
  if (now >= until_) return true;
  cycle_owed_ = true;
  return false;
}

void ReportGate::OweResend() {
  std::lock_guard lock(mu_);
  resend_owed_ = true;
}

std::optional<GateClock::time_point> ReportGate::Due() const {
  std::lock_guard lock(mu_);
  if (!cycle_owed_ && !resend_owed_) return std::nullopt;
  // This may lie in the past, which means that the debt can be paid at once.
  return until_;
}

ReportGate::Owed ReportGate::Take(GateClock::time_point now) {
  std::lock_guard lock(mu_);
  // While the gate is shut the debts stay recorded for a later call.
  if (now < until_) return Owed::kNothing;
  const Owed owed = cycle_owed_ ? Owed::kCycle : resend_owed_ ? Owed::kResend : Owed::kNothing;
  // Both flags go even when both were set: the cycle then stands in for the resend.
  cycle_owed_ = resend_owed_ = false;
  return owed;
}

}  // namespace ambervane::agent
