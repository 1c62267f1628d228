// SMTP replies as the server sends them: a three-digit code, then " " for the last line or "-"
// for one more, then text. Pure, so that whatever a server (or someone on the path) sends can be
// tried against it without a socket.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ambervane::alert {

struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, without the code, valid UTF-8
  // "550 5.1.1 no such user", lines joined by line feeds.
  std::string Text() const;
};

// Adds one line of a reply (without its CR LF) to `reply`: true when it was the reply's last
// line; an error text when the line is no SMTP answer or its code differs from the lines before.
std::expected<bool, std::string> addReplyLine(SmtpReply& reply, std::string_view line);

// The extensions an EHLO answer offers, keyword (upper case) → parameters.
std::map<std::string, std::string> smtpExtensions(const SmtpReply& ehlo);

}  // namespace ambervane::alert
