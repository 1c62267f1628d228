// The e-mail message as it goes over SMTP: headers, the RFC 2047 subject, the plain body and
// the optional attachment as a multipart part. Pure: the date and the boundary come in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/alert/notifier.h"

namespace ambervane::alert {

struct MailHeader {
  std::string From;
  std::vector<std::string> To;
};

// The whole message, every line ended by CR LF. `date` is printed in its own offset;
// `boundary` is used only when the notification has an attachment.
std::string BuildMessage(const MailHeader& header, const Notification& n, const common::Time& date,
                         std::string_view boundary);

// "mg-" and 24 lower-case hex digits of random bytes.
std::string NewBoundary();

// The Message-ID header's value for a message's stable id: "<id@the sender's domain>".
std::string messageID(std::string_view id, std::string_view from);

// RFC 2047 encoded words (Q encoding, charset utf-8) of at most 75 characters each, separated
// by single spaces; a character is never split across two words.
std::string encodeSubject(std::string_view text);

// "Mon, 02 Jan 2006 15:04:05 -0700".
std::string rfc1123z(const common::Time& t);

// Standard padded base64 in lines of 76 characters, each ended by CR LF.
std::string base64Lines(std::string_view data);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, so that mails, JSON
// and Telegram texts stay well-formed whatever bytes a detail carried.
std::string validUTF8(std::string_view text);

}  // namespace ambervane::alert
