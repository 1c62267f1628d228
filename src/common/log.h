// Structured logger: one line per record, time level msg then key=value attributes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace ambervane::common {

class Error;

// One key=value attribute of a record. Values are kept as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, std::chrono::nanoseconds v);
  Attr(std::string_view k, const Error& err);

  std::string key;
  std::string value;
};

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Thread-safe. Records below the minimum level are dropped before formatting.
class Logger {
 public:
  explicit Logger(std::ostream& out, Level min_level = Level::kInfo);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kError, msg, attrs);
  }
  void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  bool Enabled(Level level) const { return level >= min_level_; }

 private:
  // Constant after construction.
  const Level min_level_;
  // Protected by mu_.
  std::mutex mu_;
  std::ostream& out_;
};

// Formats one record without the trailing newline; exposed for tests.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs);

// A logger that writes to standard error at level info, shared by a program's parts.
Logger& StderrLogger();

}  // namespace ambervane::common
