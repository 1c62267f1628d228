// What a mail server (or anyone on the path before STARTTLS) answers: the reply lines and the
// EHLO extensions read from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/alert/mail_message.h"
#include "server/alert/smtp_reply.h"
#include "tests/fuzz/fuzz_input.h"

namespace alert = ambervane::alert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  alert::SmtpReply reply;
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    auto last = alert::addReplyLine(reply, line);
    if (!last) {
      // The error names the line in valid UTF-8: it goes into logs and onto the page.
      if (alert::validUTF8(last.error()) != last.error()) __builtin_trap();
      reply = {};
      continue;
    }
    if (reply.code < 0 || reply.code > 999) __builtin_trap();
    for (const std::string& l : reply.lines) {
      if (alert::validUTF8(l) != l) __builtin_trap();
    }
    if (*last) {
      alert::smtpExtensions(reply);
      if (!reply.Text().starts_with(line.substr(0, 3))) __builtin_trap();
      reply = {};
    }
  }
  return 0;
}
