// The operator's own alert wording: a template with placeholders, filled with a host's,
// repository's and restic's text, rendered to a notification and built into an e-mail.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/alert/mail_message.h"
#include "server/alert/messages.h"
#include "tests/fuzz/fuzz_input.h"

namespace alert = ambervane::alert;

namespace {

// The header block of a message: every line a "Name: value" header or a folded continuation,
// so nothing a template or a detail holds can add a header or end the block early.
bool headersIntact(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string_view head(message.data(), end + 2);
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!folded && line.find(": ") == std::string_view::npos) return false;
    head.remove_prefix(eol + 2);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  const bool recovered = ambervane::fuzz::TakeSelector(text, 2) == 1;
  std::vector<std::string> parts = ambervane::fuzz::SplitAtNul(text);
  parts.resize(5);
  const std::string& tmpl = parts[0];
  const std::string& host = parts[1];
  const std::string& repo = parts[2];
  const std::string& detail = parts[3];
  const std::string& kind = parts[4];

  // Text without a placeholder comes out as it went in.
  if (tmpl.find('{') == std::string::npos && alert::Fill(tmpl, host, repo, detail) != tmpl) {
    __builtin_trap();
  }
  std::map<std::string, ambervane::store::MessageText> custom{
      {kind, {.Custom = true, .Problem = tmpl, .Fixed = tmpl}}};
  const alert::Notification n =
      alert::Render(custom, host, repo, kind, "fail", detail, recovered);
  if (n.Title.find('\n') != std::string::npos) __builtin_trap();

  const std::string subject = alert::encodeSubject(n.Title);
  size_t word = 0;
  for (char c : subject) {
    word = c == ' ' ? 0 : word + 1;
    if (word > 75) __builtin_trap();
  }
  const std::string message =
      alert::BuildMessage({.From = "ambervane@example.org", .To = {"ops@example.org"}}, n,
                          ambervane::common::Time(), "mg-0123456789abcdef01234567");
  if (!headersIntact(message)) __builtin_trap();
  return 0;
}
