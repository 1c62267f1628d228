#include "protocol/json.h"

#include <fmt/format.h>

#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

namespace ambervane::protocol {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// A byte copied as it stands inside a JSON string.
bool plain(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 &&
         c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends the run of bytes from s[i] that `keep` lets through unchanged (nearly all of a large
// text, copied whole); returns the index where the run ends.
template <class Keep>
size_t appendRun(std::string& out, std::string_view s, size_t i, Keep keep) {
  size_t end = i;
  while (end < s.size() && keep(s[end])) ++end;
  out.append(s, i, end - i);
  return end;
}

// Appends the byte at s[i] (<, > or &, or the start of a non-ASCII sequence) in its safe form;
// returns the index after what was consumed.
size_t appendUnsafe(std::string& out, std::string_view s, size_t i) {
  const char c = s[i];
  if (c == '<' || c == '>' || c == '&') {
    out += fmt::format("\\u{:04x}", static_cast<int>(c));
    return i + 1;
  }
  if (static_cast<unsigned char>(c) < 0x80) {
    out += c;
    return i + 1;
  }
  const size_t len = Utf8Length(s, i);
  if (len == 0) {
    out += "\\ufffd";
    return i + 1;
  }
  if (s.compare(i, len, "\u2028") == 0 || s.compare(i, len, "\u2029") == 0) {
    out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
  } else {
    out.append(s, i, len);
  }
  return i + len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = appendRun(out, s, 0, plain); i < s.size(); i = appendRun(out, s, i, plain)) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20) {
      i = appendUnsafe(out, s, i);
    } else {
      // Control characters as the serializer writes them.
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\u{:04x}", static_cast<int>(c));
      }
      ++i;
    }
  }
  out += '"';
}

std::string Serialize(const boost::json::value& v) {
  // Outside strings a JSON text is plain ASCII without <, > or &, so every byte handled
  // here lies inside a string and may be escaped without tracking where strings are.
  const std::string raw = boost::json::serialize(v);
  std::string out;
  out.reserve(raw.size());
  const auto safe = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '<' && c != '>' && c != '&';
  };
  for (size_t i = appendRun(out, raw, 0, safe); i < raw.size(); i = appendRun(out, raw, i, safe)) {
    i = appendUnsafe(out, raw, i);
  }
  return out;
}

common::Result<boost::json::value> ParseFirstValue(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 64;
  options.allow_invalid_utf8 = true;  // such bytes are replaced when written again
  try {
    boost::json::stream_parser parser({}, options);
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return common::Fail("parse json: " + ec.message());
    return parser.release();
  } catch (const std::exception& e) {
    return common::Fail(std::string("parse json: ") + e.what());
  }
}

boost::json::value ToJson(const common::Time& t) { return boost::json::string(t.RFC3339()); }

common::Status FromJson(const boost::json::value& v, common::Time& out) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return common::Fail("expected a time string, got " + Serialize(v));
  auto t = common::Time::ParseRFC3339(std::string_view(s->data(), s->size()));
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

boost::json::value ToJson(Duration d) { return boost::json::string(d.String()); }

common::Status FromJson(const boost::json::value& v, Duration& out) {
  // Durations are read from their raw JSON text: a quoted text loses its quotes, anything
  // else is parsed as it stands, so only the number 0 gets through as a bare value.
  common::Result<Duration> d;
  if (const boost::json::string* s = v.if_string()) {
    d = Duration::Parse(std::string_view(s->data(), s->size()));
  } else {
    d = Duration::Parse(Serialize(v));
  }
  if (!d) return std::unexpected(d.error());
  out = *d;
  return {};
}

}  // namespace ambervane::protocol
