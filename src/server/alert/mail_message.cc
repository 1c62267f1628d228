#include "server/alert/mail_message.h"

#include <fmt/format.h>

#include <cctype>

#include "common/crypto.h"

namespace ambervane::alert {
namespace {

constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kMaxWord = 75;

// Length of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Q encoding of one character: printable ASCII stays except "=", "?" and "_"; a space becomes
// "_"; every other byte (CR and LF included) becomes =XX.
std::string qChar(std::string_view ch) {
  std::string out;
  for (unsigned char c : ch) {
    if (c == ' ') {
      out += '_';
    } else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("={:02X}", c);
    }
  }
  return out;
}

// The body with every line break (CR LF, a bare LF, a bare CR) as CR LF: SMTP knows no other,
// and a server may refuse or rewrite a message with bare ones.
std::string crlf(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Header values never carry a line break: a stray CR or LF (from a name the operator typed)
// would start a header of its own.
std::string oneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// A file name inside a quoted header parameter.
std::string quotedParam(std::string_view v) {
  std::string out;
  for (char c : oneLine(v)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

constexpr const char* kPlainPartHeaders =
    "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n";

}  // namespace

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = sequenceLength(c);
    bool ok = n > 1 || c < 0x80;
    if (ok && n > 1) {
      ok = i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      if (ok) {
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        uint32_t cp = c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
      }
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\uFFFD";
      i += 1;
    }
  }
  return out;
}

std::string encodeSubject(std::string_view text) {
  const std::string valid = validUTF8(text);
  std::string out;
  std::string word;
  auto close = [&] {
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  for (size_t i = 0; i < valid.size();) {
    size_t n = std::min(sequenceLength(valid[i]), valid.size() - i);
    std::string q = qChar(std::string_view(valid).substr(i, n));
    if (!word.empty() &&
        kWordStart.size() + word.size() + q.size() + kWordEnd.size() > kMaxWord) {
      close();
    }
    word += q;
    i += n;
  }
  if (!word.empty() || out.empty()) close();
  return out;
}

std::string rfc1123z(const common::Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto c = t.ToCivil();
  const int off = t.Offset();
  const int abs_min = (off < 0 ? -off : off) / 60;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                     off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

std::string base64Lines(std::string_view data) {
  const std::string b64 = common::Base64Encode(data);
  std::string out;
  out.reserve(b64.size() + b64.size() / 38 + 2);
  for (size_t i = 0; i < b64.size(); i += 76) {
    out.append(b64, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string NewBoundary() { return "mg-" + common::RandomHex(12); }

std::string messageID(std::string_view id, std::string_view from) {
  // The right-hand side names who made the id; the sender's domain does, when it has a usable
  // one. Only characters an id may hold pass.
  auto atext = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') {
        out += c;
      }
    }
    return out;
  };
  const size_t at = from.rfind('@');
  std::string domain = at == std::string_view::npos ? "" : atext(from.substr(at + 1));
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') domain = "ambervane.invalid";
  return "<" + atext(id) + "@" + domain + ">";
}

std::string BuildMessage(const MailHeader& header, const Notification& n, const common::Time& date,
                         std::string_view boundary) {
  std::string to;
  for (const auto& addr : header.To) {
    if (!to.empty()) to += ", ";
    to += oneLine(addr);
  }
  std::string m;
  m += "From: " + oneLine(header.From) + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + encodeSubject(std::string(icon(n.Severity)) + " Ambervane: " + n.Title) +
       "\r\n";
  m += "Date: " + rfc1123z(date) + "\r\n";
  if (!n.ID.empty()) m += "Message-ID: " + messageID(n.ID, header.From) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  const std::string body = crlf(validUTF8(n.Body));
  if (!n.Attach) {
    m += kPlainPartHeaders;
    m += "\r\n" + body + "\r\n";
    return m;
  }
  const std::string b(boundary);
  m += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n";
  m += "\r\n--" + b + "\r\n";
  m += kPlainPartHeaders;
  m += "\r\n" + body + "\r\n";
  m += "--" + b + "\r\n";
  const std::string name = quotedParam(n.Attach->Name);
  m += "Content-Type: " + oneLine(n.Attach->Type) + "; name=\"" + name + "\"\r\n";
  m += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  // The data's lines each end with CR LF; an empty file still gets the line break before the
  // closing boundary.
  m += n.Attach->Data.empty() ? std::string("\r\n") : base64Lines(n.Attach->Data);
  m += "--" + b + "--\r\n";
  return m;
}

}  // namespace ambervane::alert
