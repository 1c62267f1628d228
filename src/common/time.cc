/*
 * Converts between instants, calendar fields and text with integer day arithmetic; only Now and
 * Local ask the system for anything. Text runs through Scanner into Fields, Valid checks the
 * ranges, and LocalSeconds gives the seconds handed to FromUnix. ToCivil goes the other way and
 * feeds both RFC3339 and SQL. New times are built through FromUnix, which is what keeps nanos_ in
 * its range. Splits into days and seconds round down, so dates before 1970 work like later ones.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace ambervane::common {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity where C++ division truncates toward zero: one second before
// 1970, FloorDiv(-1, 86400) is -1, the day before, and not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive b the result lies in 0 … b - 1, whatever the sign of a: FloorMod(-1, 7) is 6.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date, for any year (H. Hinnant's
// days_from_civil); no time_t or tm limits apply, so year 1 is as easy as year 2024.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 2 / 5 + 0 = 0, and 29 February gives 1685 /
  // 5 + 28 = 365.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month;
  int day;
};

Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On an era's last day, 146096 - 100 + 4 - 1 =
  // 145999 gives year 399; without the last term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based count: January and February belong to the next calendar year.
  return Date{yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Needs m in 1 … 12, as it indexes the table; Valid tests the month first for this reason.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text being parsed; every read checks the bounds.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly n digits. On failure neither the position nor `out` changes.
  bool Digits(size_t n, int& out) {
    if (text_.size() - pos_ < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool Char(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool OneOf(std::string_view chars, char& out) {
    if (pos_ >= text_.size() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    out = text_[pos_++];
    return true;
  }
  // An optional "." and one or more digits; digits past the ninth are read but dropped.
  bool Fraction(int32_t& nanos) {
    nanos = 0;
    if (!Char('.')) return true;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    // Scales short fractions up to nanoseconds: ".5" leaves 5 with count 1, and eight more tens
    // make it 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    // A "." with no digit after it is an error, while a missing "." has already returned true.
    return count > 0;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
};

// "YYYY-MM-DD" sep "HH:MM:SS[.fff…]", with sep one of `separators`.
bool ScanDateTime(Scanner& s, std::string_view separators, Fields& f) {
  char sep;
  return s.Digits(4, f.year) && s.Char('-') && s.Digits(2, f.month) && s.Char('-') &&
         s.Digits(2, f.day) && s.OneOf(separators, sep) && s.Digits(2, f.hour) && s.Char(':') &&
         s.Digits(2, f.minute) && s.Char(':') && s.Digits(2, f.second) && s.Fraction(f.nanos);
}

// Digits yields no negative numbers, so the clock fields need only upper limits. A leap second
// written as :60 is refused.
bool Valid(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

int64_t LocalSeconds(const Fields& f) {
  return DaysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 +
         f.second;
}

Result<Time> BadTime(std::string_view text) {
  return Fail(fmt::format("invalid time \"{}\"", text));
}

std::string FractionText(int32_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  // A nonzero value has a nonzero digit, so the search finds one: 500000000 becomes ".5" and
  // 50000000 becomes ".05".
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  // Accepts nanos of either sign or beyond a second by carrying into the seconds: 0 s and -1 ns
  // become -1 s and 999999999 ns.
  t.unix_seconds_ = unix_seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSys(SysTime t, int32_t offset_seconds) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, kNanosPerSecond),
                  static_cast<int32_t>(FloorMod(ns, kNanosPerSecond)), offset_seconds);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::Local() const {
  const std::time_t tt = static_cast<std::time_t>(unix_seconds_);
  std::tm tm{};
  // If the system cannot convert the instant, the time keeps the offset it has.
  if (localtime_r(&tt, &tm) == nullptr) return *this;
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time::Civil Time::ToCivil() const {
  const int64_t local = unix_seconds_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // Lies in 0 … 86399 even before 1970, because the day was rounded down.
  const int64_t secs = local - days * kSecondsPerDay;
  const Date date = CivilFromDays(days);
  Civil c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return c;
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int32_t nanos, int32_t offset_seconds) {
  // Months carry into years first: month 13 is January of the next year, month 0 gives -1 year and
  // m = 12, the December before.
  year += FloorDiv(month - 1, 12);
  const int64_t m = FloorMod(month - 1, 12) + 1;
  // Starts from the month's first and adds days, so a day past the month's end, zero or negative
  // carries by itself.
  const int64_t days = DaysFromCivil(year, m, 1) + (day - 1);
  const int64_t local =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return FromUnix(local - offset_seconds, nanos, offset_seconds);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!ScanDateTime(s, "Tt", f) || !Valid(f)) return BadTime(text);
  int32_t offset = 0;
  char zone;
  if (s.OneOf("Zz", zone)) {
    offset = 0;
  } else {
    int hh = 0, mm = 0;
    if (!s.OneOf("+-", zone) || !s.Digits(2, hh) || !s.Char(':') || !s.Digits(2, mm) || hh > 23 ||
        mm > 59) {
      return BadTime(text);
    }
    offset = (hh * 3600 + mm * 60) * (zone == '-' ? -1 : 1);
  }
  if (!s.AtEnd()) return BadTime(text);
  // The fields are local time, so the offset is subtracted: 12:00:00+02:00 is the instant
  // 10:00:00Z.
  return FromUnix(LocalSeconds(f) - offset, f.nanos, offset);
}

std::string Time::RFC3339() const {
  const Civil c = ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month,
                                c.day, c.hour, c.minute, c.second, FractionText(nanos_));
  if (offset_ == 0) return out + "Z";
  const int32_t abs = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

Result<Time> Time::ParseSQL(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!ScanDateTime(s, " ", f) || !Valid(f) || !s.AtEnd()) return BadTime(text);
  return FromUnix(LocalSeconds(f), f.nanos, 0);
}

std::string Time::SQL() const {
  const Civil c = UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Time::SysTime Time::ToSys() const {
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ns;
  // Seconds that overflow as nanoseconds become the nearest limit, chosen by their sign, since the
  // wrapped product is meaningless.
  if (__builtin_mul_overflow(unix_seconds_, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nanos_}, &ns)) {
    ns = unix_seconds_ < 0 ? -kMax - 1 : kMax;
  }
  return SysTime(std::chrono::duration_cast<SysTime::duration>(nanoseconds(ns)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t count = d.count();
  // The remainder has the sign of the count, so the nanosecond sum lies between -999999999 and
  // 1999999998. That fits an int32_t, and FromUnix carries it into the seconds.
  Time t = FromUnix(unix_seconds_ + count / kNanosPerSecond,
                    nanos_ + static_cast<int32_t>(count % kNanosPerSecond), offset_);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t secs = unix_seconds_ - other.unix_seconds_;
  int64_t ns;
  // The nanosecond difference may be negative; adding it to the scaled seconds still gives the
  // exact distance.
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nanos_ - other.nanos_}, &ns)) {
    ns = secs < 0 ? -kMax - 1 : kMax;
  }
  return std::chrono::nanoseconds(ns);
}

}  // namespace ambervane::common
