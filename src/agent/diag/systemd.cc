#include "agent/diag/systemd.h"

#include <array>
#include <charconv>
#include <ctime>
#include <vector>

#include "agent/diag/text.h"

namespace ambervane::diag {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};

// Reads exactly `digits` decimal digits (or 1 to `digits` when `exact` is false) from the
// front of `s`, consuming them.
std::optional<int> takeNumber(std::string_view& s, size_t digits, bool exact = true) {
  size_t n = 0;
  while (n < s.size() && n < digits && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || (exact && n != digits)) return std::nullopt;
  int value = 0;
  std::from_chars(s.data(), s.data() + n, value);
  s.remove_prefix(n);
  return value;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// "2024-05-14" into tm's date fields.
bool parseDate(std::string_view s, std::tm& tm) {
  auto y = takeNumber(s, 4);
  if (!y || !takeChar(s, '-')) return false;
  auto m = takeNumber(s, 2);
  if (!m || !takeChar(s, '-')) return false;
  auto d = takeNumber(s, 2);
  if (!d || !s.empty() || *m < 1 || *m > 12 || *d < 1 || *d > daysIn(*y, *m)) return false;
  tm.tm_year = *y - 1900;
  tm.tm_mon = *m - 1;
  tm.tm_mday = *d;
  return true;
}

// "03:00:01", optionally with a fraction that is dropped.
bool parseClock(std::string_view s, std::tm& tm) {
  auto h = takeNumber(s, 2, /*exact=*/false);
  if (!h || !takeChar(s, ':')) return false;
  auto m = takeNumber(s, 2);
  if (!m || !takeChar(s, ':')) return false;
  auto sec = takeNumber(s, 2);
  if (!sec || *h > 23 || *m > 59 || *sec > 59) return false;
  if (takeChar(s, '.') && !takeNumber(s, 9, /*exact=*/false)) return false;
  if (!s.empty()) return false;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *sec;
  return true;
}

// "+0530", "-03", "+05:30" as seconds east of UTC.
std::optional<int64_t> numericZone(std::string_view z) {
  if (z.size() < 3 || (z[0] != '+' && z[0] != '-')) return std::nullopt;
  int sign = z[0] == '-' ? -1 : 1;
  z.remove_prefix(1);
  auto h = takeNumber(z, 2);
  if (!h) return std::nullopt;
  takeChar(z, ':');
  int m = 0;
  if (!z.empty()) {
    auto mm = takeNumber(z, 2);
    if (!mm || !z.empty()) return std::nullopt;
    m = *mm;
  }
  return sign * (int64_t{*h} * 3600 + m * 60);
}

// The wall-clock time `tm` in the zone named `zone` (empty: the host's local zone).
std::optional<int64_t> toEpoch(std::tm tm, std::string_view zone) {
  if (zone == "UTC" || zone == "GMT" || zone == "Z") return static_cast<int64_t>(timegm(&tm));
  if (auto offset = numericZone(zone)) return static_cast<int64_t>(timegm(&tm)) - *offset;
  for (char c : zone) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  // The host's zone abbreviations tell summer from winter time in the hour that repeats.
  tzset();
  tm.tm_isdst = -1;
  if (!zone.empty() && zone == tzname[0]) tm.tm_isdst = 0;
  if (!zone.empty() && tzname[1] != nullptr && zone == tzname[1]) tm.tm_isdst = 1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace

std::optional<int64_t> parseSystemdTime(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text == "n/a" || text == "0") return std::nullopt;
  if (text.starts_with('@')) {
    std::string_view digits = text.substr(1);
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return secs;
  }
  std::vector<std::string> words = fields(text);
  if (words.size() != 3 && words.size() != 4) return std::nullopt;
  bool weekday = false;
  for (std::string_view d : kWeekdays) weekday = weekday || words[0] == d;
  std::tm tm{};
  if (!weekday || !parseDate(words[1], tm) || !parseClock(words[2], tm)) return std::nullopt;
  return toEpoch(tm, words.size() == 4 ? std::string_view(words[3]) : std::string_view());
}

std::map<std::string, std::string> parseShowOutput(std::string_view output) {
  std::map<std::string, std::string> props;
  for (const std::string& raw : splitLines(output)) {
    std::string_view line = trimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  for (auto& [name, value] : props) {
    if (!name.ends_with("Timestamp") && !name.ends_with("Realtime")) continue;
    std::optional<int64_t> secs = parseSystemdTime(value);
    value = secs ? "@" + std::to_string(*secs) : std::string();
  }
  return props;
}

}  // namespace ambervane::diag
