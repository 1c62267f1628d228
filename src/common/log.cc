/*
 * Turns a log call into one line of text and writes it to a stream. A record passes the level
 * check, is built in memory with a UTC timestamp, and is then written under the logger's mutex.
 * The message and attribute values go through the same quoting, which escapes line breaks; keys
 * are written as they are.
 */
#include "common/log.h"

#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "common/error.h"

namespace ambervane::common {
namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up don't count as control
// characters and need no quotes.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  // Floor rather than truncation keeps the millisecond part between 0 and 999 even before 1970: -1
  // ms becomes second -1 plus 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

Attr::Attr(std::string_view k, std::chrono::nanoseconds v) : key(k) {
  double ms = std::chrono::duration<double, std::milli>(v).count();
  // The unit is chosen before rounding: 1500 ms gives "1.500s", but 999.9996 ms gives
  // "1000.000ms".
  value = ms < 1000 ? fmt::format("{:.3f}ms", ms) : fmt::format("{:.3f}s", ms / 1000);
}

Attr::Attr(std::string_view k, const Error& err) : key(k), value(err.message()) {}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + FormatTime(t) + " level=" + std::string(LevelName(level)) + " msg=";
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValue(line, a.value);
  }
  return line;
}

Logger::Logger(std::ostream& out, Level min_level) : min_level_(min_level), out_(out) {}

void Logger::Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  // Formatting happens before the lock, so threads wait for each other only during output.
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

// Constructed on the first call and shared afterwards, so all callers use the same mutex.
Logger& StderrLogger() {
  static Logger logger(std::cerr);
  return logger;
}

}  // namespace ambervane::common
