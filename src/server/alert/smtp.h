// The e-mail channel: one SMTP conversation per message, with implicit TLS on port 465,
// STARTTLS elsewhere when offered, and PLAIN authentication only where the password is safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/alert/notifier.h"

namespace ambervane::alert {

struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;  // 0: 25
  std::string Username;  // empty: no authentication
  std::string Password;
  std::string From;
  std::vector<std::string> To;
};

// Knobs for tests only; the server always uses the defaults. A test's SMTP server runs on a
// port the system picks and with a certificate of the test's own CA.
struct SMTPTestHooks {
  std::string ExtraCAFile;       // trusted besides the system's trust store
  int64_t ImplicitTLSPort = 465;  // the port that speaks TLS from the first byte
};

class SMTPNotifier : public Notifier {
 public:
  explicit SMTPNotifier(SMTPConfig cfg, SMTPTestHooks hooks = {});
  std::string Name() const override { return "email"; }
  // Builds the message, then talks to the server within 30 seconds (or `limit`, if sooner).
  common::Status Send(const common::Cancel& limit, const Notification& n) const override;
  // All messages over one connection, each within its own 30 seconds. A refused message (its
  // answer 5xx: not retried; 4xx: retried) does not end the connection; a lost connection
  // leaves the messages after the one in progress untried.
  std::vector<Outcome> Deliver(const common::Cancel& stop,
                               std::span<const Notification> batch) const override;

  const SMTPConfig& config() const { return cfg_; }

 private:
  // Why the settings cannot make a valid message, if they cannot.
  std::optional<std::string> invalidConfig() const;

  const SMTPConfig cfg_;
  const SMTPTestHooks hooks_;
};

// "host:port", the host in square brackets when it holds a colon (an IPv6 address); port 0 is 25.
std::string smtpAddress(const std::string& host, int64_t port);

// Whether the password may cross a connection that is not encrypted: only to a server named
// localhost, 127.0.0.1 or ::1 that we really reached on a loopback address.
bool plainAuthAllowed(const std::string& host, bool peer_is_loopback);

}  // namespace ambervane::alert
