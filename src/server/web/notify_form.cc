/*
 * Turns the JSON body of the notifications page into settings that can be stored or used at once.
 * Fields are trimmed first, then blank secrets are filled in from the stored settings, then
 * choices, times and message texts are brought back to known values. That order matters, because
 * the secrets are matched against the cleaned server, port and address. The functions keep no
 * state; the stored settings come in as a parameter.
 */
#include "server/web/notify_form.h"

#include <boost/json.hpp>
#include <optional>

#include "server/alert/messages.h"
#include "server/alert/notifier.h"
#include "server/alert/schedule.h"

namespace ambervane::web {
namespace {

bool knownKind(std::string_view key) {
  for (const alert::MessageKind& k : alert::MessageKinds()) {
    if (k.Key == key) return true;
  }
  return false;
}

std::string trimmed(const std::string& s) { return std::string(alert::trimSpace(s)); }

// The length in bytes of the first `chars` UTF-8 characters of `text`.
size_t utf8Prefix(std::string_view text, size_t chars) {
  size_t at = 0;
  // Each round takes one lead byte, then the continuation bytes after it (bit pattern 10xxxxxx).
  // For "é", the bytes C3 A9, `at` goes to 1 and then to 2, so a cut never falls inside a
  // character.
  for (size_t n = 0; n < chars && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

}  // namespace

std::string capText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops only a CR that stands right before an LF: "a", CR, LF, "b" becomes three bytes. A CR
    // elsewhere is copied.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  std::string t(alert::trimSpace(out));
  t.resize(utf8Prefix(t, kMessageTextLimit));
  return t;
}

std::map<std::string, store::MessageText> cleanMessages(
    const std::map<std::string, store::MessageText>& posted) {
  std::map<std::string, store::MessageText> out;
  for (const auto& [key, m] : posted) {
    // Tested before kindByKey, so that the lookup is made for known keys only.
    if (!knownKind(key)) continue;
    const alert::MessageKind& kind = alert::kindByKey(key);
    store::MessageText clean{
        .Custom = m.Custom, .Problem = capText(m.Problem), .Fixed = capText(m.Fixed)};
    // Compared after capText, so a text that differs from the built-in one only by CR LF or outer
    // white space counts as unchanged. When both texts end up empty the entry is left out, its
    // Custom flag with it.
    if (clean.Problem == kind.Problem) clean.Problem.clear();
    if (clean.Fixed == kind.Fixed) clean.Fixed.clear();
    if (!clean.Problem.empty() || !clean.Fixed.empty()) out[key] = std::move(clean);
  }
  return out;
}

common::Result<NotifyForm> readNotifyForm(std::string_view body,
                                          const store::NotifySettings& stored) {
  // Strict: a form comes from our own page, so bytes that are not UTF-8 mean a broken client,
  // not text to repair (the agents' reader is lenient on purpose; this one is not).
  boost::system::error_code ec;
  std::optional<boost::json::value> v = boost::json::parse(body, ec);
  if (ec || !v->is_object()) return common::Fail("bad payload");
  NotifyForm form;
  store::NotifySettings& s = form.Settings;
  if (auto read = store::FromJson(*v, s); !read) return common::Fail("bad payload");
  if (const auto* ch = v->as_object().if_contains("channel"); ch && ch->is_string()) {
    form.Channel = std::string(ch->as_string());
  }

  // Trimming comes before the comparisons below, so a stray space does not make a server look
  // changed. SMTPPass is not in the list: spaces may belong to a password.
  for (std::string* field :
       {&s.SMTPHost, &s.SMTPUser, &s.SMTPFrom, &s.SMTPTo, &s.TGToken, &s.TGChat, &s.TGAPIBase}) {
    *field = trimmed(*field);
  }
  // Also before the comparison: a port of 0 becomes 587 and so matches a stored 587.
  if (s.SMTPPort < 1 || s.SMTPPort > 65535) s.SMTPPort = 587;
  if (s.SMTPPass.empty() && !stored.SMTPPass.empty()) {
    if (s.SMTPHost == stored.SMTPHost && s.SMTPPort == stored.SMTPPort) {
      s.SMTPPass = stored.SMTPPass;
    } else if (!s.SMTPHost.empty()) {  // no server: nothing to send it to, and no password kept
      form.SecretNeeded = "the SMTP server or port changed — type the password again";
    }
  }
  if (s.TGToken.empty() && !stored.TGToken.empty()) {
    if (s.TGAPIBase == stored.TGAPIBase) {
      // A token of spaces only was trimmed to nothing above and so keeps the stored one too.
      s.TGToken = stored.TGToken;
    } else if (form.SecretNeeded.empty()) {
      form.SecretNeeded = "the Telegram API address changed — type the bot token again";
    }
  }
  if (s.AlertWhen != "now" && s.AlertWhen != "off" && !alert::IsPeriod(s.AlertWhen)) {
    s.AlertWhen = "now";
  }
  if (s.ReportWhen != "off" && !alert::IsPeriod(s.ReportWhen)) s.ReportWhen = "off";
  if (!alert::parseClock(s.SendAt)) s.SendAt = "09:00";
  s.Messages = cleanMessages(s.Messages);
  std::erase_if(s.Send, [](const auto& entry) { return !knownKind(entry.first); });
  // Success does not mean usable: with SecretNeeded set, the settings lack a secret.
  return form;
}

}  // namespace ambervane::web
