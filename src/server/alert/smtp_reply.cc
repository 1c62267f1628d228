/*
 * Builds an SMTP reply from its lines and reads the extensions out of an EHLO reply. The caller
 * starts with an empty reply and passes lines without their CR LF to addReplyLine until it returns
 * true or an error.
 */
#include "server/alert/smtp_reply.h"

#include <cctype>

#include "server/alert/mail_message.h"

namespace ambervane::alert {

namespace {

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string SmtpReply::Text() const {
  std::string out = std::to_string(code);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    else if (!lines[0].empty()) out += " ";
    out += lines[i];
  }
  return out;
}

std::expected<bool, std::string> addReplyLine(SmtpReply& reply, std::string_view line) {
  // Reply codes start with 1 to 5; anything else is not an SMTP server answering.
  if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !digit(line[1]) || !digit(line[2]) ||
      (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return std::unexpected("malformed answer from the server: " + validUTF8(line.substr(0, 80)));
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // Code 0 marks a reply with no line yet; a parsed code is at least 100.
  if (reply.code != 0 && code != reply.code) {
    return std::unexpected(std::string("malformed multi-line answer"));
  }
  reply.code = code;
  reply.lines.push_back(line.size() > 4 ? validUTF8(line.substr(4)) : std::string());
  // "250-SIZE" announces more lines; "250 OK" and a bare "250" end the reply.
  return line.size() <= 3 || line[3] == ' ';
}

std::map<std::string, std::string> smtpExtensions(const SmtpReply& ehlo) {
  std::map<std::string, std::string> ext;
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string& l = ehlo.lines[i];
    const size_t sp = l.find(' ');
    std::string key = l.substr(0, sp);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext[key] = sp == std::string::npos ? "" : l.substr(sp + 1);
  }
  return ext;
}

}  // namespace ambervane::alert
