/*
 * Writes and reads duration text in integer nanoseconds, with floating point only for the
 * fractions Parse meets. Parse strips the sign, then has Term consume one number and unit after
 * another and adds up their magnitudes. Magnitudes are unsigned and may reach 2^63, one more than
 * a positive int64_t holds, so the sign is applied last. String works on the same kind of
 * magnitude and picks the unit by size.
 */
#include "protocol/duration.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace ambervane::protocol {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

// "v / 10^prec" with the fraction's trailing zeros removed and no point for whole values.
std::string Decimal(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  if (uint64_t frac = v % scale; frac != 0) {
    // Padding to prec digits restores the fraction's leading zeros: 1050 with prec 3 has frac 50,
    // becomes "050", then "05", and prints as 1.05.
    std::string digits = fmt::format("{:0{}d}", frac, prec);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out;
}

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 7> kUnits = {{
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign, as written
      {"ms", 1'000'000},
      {"s", kSecond},
      {"m", 60 * kSecond},
      {"h", 3600 * kSecond},
  }};
  for (const auto& [name, nanos] : kUnits) {
    if (name == unit) return nanos;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One <number><unit> term at the front of `s`, consumed; its magnitude in nanoseconds.
// The fraction is scaled in floating point, so 1.5h and 0.1s come out exact.
common::Result<uint64_t> Term(std::string_view& s, std::string_view orig) {
  auto invalid = [&] { return common::Fail(fmt::format("invalid duration \"{}\"", orig)); };
  uint64_t whole = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so whole * 10 plus a digit cannot wrap; the second check then
    // enforces the exact limit.
    if (whole > kLimit / 10) return invalid();
    whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    if (whole > kLimit) return invalid();
  }
  const bool has_whole = i > 0;
  bool has_frac = false;
  uint64_t frac = 0;
  double scale = 1;
  if (i < s.size() && s[i] == '.') {
    bool overflow = false;
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      has_frac = true;
      if (overflow) continue;
      // Stopping here leaves frac and scale in step, so the digits read so far keep their value.
      if (frac > (kLimit - 1) / 10) {  // further digits cannot matter
        overflow = true;
        continue;
      }
      frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
      scale *= 10;
    }
  }
  if (!has_whole && !has_frac) return invalid();
  // The unit runs up to the next digit or point, which is how "1h30m" splits into two terms.
  size_t unit_end = i;
  while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
  if (unit_end == i) return common::Fail(fmt::format("missing unit in duration \"{}\"", orig));
  const std::string_view unit_text = s.substr(i, unit_end - i);
  const std::optional<uint64_t> unit = UnitNanos(unit_text);
  if (!unit) {
    return common::Fail(fmt::format("unknown unit \"{}\" in duration \"{}\"", unit_text, orig));
  }
  // Division tests the product before it is formed, so the multiplication below cannot overflow.
  if (whole > kLimit / *unit) return invalid();
  uint64_t v = whole * *unit;
  if (frac > 0) {
    // For 1.5h, frac is 5 and scale 10, which adds 5 * 360000000000 = 1800000000000 ns, half an
    // hour. Anything below a nanosecond is cut off.
    v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
    if (v > kLimit) return invalid();
  }
  s.remove_prefix(unit_end);
  return v;
}

}  // namespace

std::string Duration::String() const {
  if (nanos_ == 0) return "0s";
  const bool negative = nanos_ < 0;
  // Magnitude as unsigned so the most negative value has one too.
  const uint64_t u =
      negative ? uint64_t{0} - static_cast<uint64_t>(nanos_) : static_cast<uint64_t>(nanos_);
  std::string out = negative ? "-" : "";
  if (u < 1'000) return out + Decimal(u, 0) + "ns";
  if (u < 1'000'000) return out + Decimal(u, 3) + "\u00b5s";
  if (u < kSecond) return out + Decimal(u, 6) + "ms";
  const uint64_t secs = u / kSecond;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  // The rest below a minute keeps its fraction: 90.5 s has u % 60 s = 30.5 s and prints as
  // 1m30.5s.
  return out + Decimal(u % (60 * kSecond), 9) + "s";
}

common::Result<Duration> Duration::Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Must be tested before the loop, where a number without a unit is an error.
  if (s == "0") return Duration();
  if (s.empty()) return common::Fail(fmt::format("invalid duration \"{}\"", text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) {
      return common::Fail(fmt::format("invalid duration \"{}\"", text));
    }
    auto term = Term(s, text);
    if (!term) return std::unexpected(term.error());
    // total never exceeds kLimit, so the subtraction cannot wrap, and comparing this way avoids an
    // overflowing sum.
    if (*term > kLimit - total) return common::Fail(fmt::format("invalid duration \"{}\"", text));
    total += *term;
  }
  if (!negative) {
    // A magnitude of exactly 2^63 fits only with a minus sign.
    if (total == kLimit) return common::Fail(fmt::format("invalid duration \"{}\"", text));
    return FromNanos(static_cast<int64_t>(total));
  }
  // -2^63 has no positive counterpart; negate in unsigned arithmetic.
  return FromNanos(static_cast<int64_t>(uint64_t{0} - total));
}

}  // namespace ambervane::protocol
