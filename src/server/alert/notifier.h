// Notification channels: the message every channel sends and the interface each one offers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"

namespace ambervane::alert {

// A file sent along with a message (only the periodic report has one).
struct Attachment {
  std::string Name;
  std::string Type;  // media type, such as "text/html; charset=utf-8"
  std::string Data;
};

// One outgoing message.
struct Notification {
  std::string Title;  // one line
  std::string Body;   // lines separated by line feeds; may be empty
  std::string Severity;  // "ok", "warn", "fail", "critical"; others get the neutral mark
  std::optional<Attachment> Attach;
};

// One delivery channel. Send runs under `limit` (the caller's deadline) and a limit of the
// channel's own, whichever ends first; it keeps no state between calls, so one channel may send
// from several threads at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // "email", "telegram" or "webhook": also the key of the channel's delivery record.
  virtual std::string Name() const = 0;
  virtual common::Status Send(const common::Cancel& limit, const Notification& n) const = 0;
};

// The mark every channel puts in front of a title: ✅ ok, 🟡 warn, 🟠 fail, 🔴 critical, • else.
std::string_view icon(std::string_view severity);

// Cuts a recipient text at spaces, commas, semicolons and line feeds; drops empty parts.
std::vector<std::string> splitList(std::string_view text);

// Drops white space (spaces, tabs, CR, LF, VT, FF) around the text.
std::string_view trimSpace(std::string_view text);

}  // namespace ambervane::alert
