// Error values with a message chain and a kind that survives wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ambervane::common {

// The few errors that callers recognise by identity rather than by text.
enum class ErrorKind {
  kNone,
  kUnauthorized,    // "unauthorized": token unknown or revoked
  kAgentUpdated,    // "agent updated — restarting"
  kUpdateRefused,   // an offered agent program failed its trial on this host
  kSampleNotFound,  // "sample file not found in snapshot"
  kNotFound,        // a file or path is not in a snapshot
  kLocked,          // the repository is locked
  kCancelled,       // the operation's Cancel was stopped
  kDeadline,        // the operation's deadline passed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // "prefix: message", keeping the kind so callers can still recognise it.
  Error Wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message_, kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected<Error>(error); }
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(prefix));
}

}  // namespace ambervane::common
