/*
 * Looks up values in a Request and builds the Response records that handlers return. Lookups yield
 * an empty string for a missing name, so callers cannot tell missing from empty. JsonReply passes
 * through JsonTextReply, which like TextReply ends in BodyReply; the content length is left for
 * the session to set when it sends.
 */
#include "server/http/http.h"

#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse_query.hpp>

#include "protocol/json.h"

namespace ambervane::http {

bool viaTLS(const Request& request) {
  return request.tls || boost::algorithm::iequals(request.Header("X-Forwarded-Proto"), "https");
}

std::string Request::QueryValue(std::string_view name) const {
  // The whole query is checked first, so one bad escape hides every value: with "a=1&b=%zz",
  // asking for "a" gives "".
  auto pairs = boost::urls::parse_query(query);
  if (!pairs) return "";
  for (auto p : *pairs) {
    // The first match wins: "a=1&a=2" gives "1".
    if (p.key.decode() == name) return p.has_value ? p.value.decode() : std::string();
  }
  return "";
}

std::string_view Request::Param(std::string_view name) const {
  auto it = params.find(name);
  // The view points into params, so it must not outlive the Request or a change to that entry.
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view Request::Header(http::field field) const {
  auto it = http.find(field);
  return it == http.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Request::Header(std::string_view name) const {
  auto it = http.find(name);
  return it == http.end() ? std::string_view() : std::string_view(it->value());
}

std::shared_ptr<const int> ShareFd(int fd) {
  // The heap int only carries the descriptor number to the deleter, which must read it before
  // freeing it.
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

Response BodyReply(http::status status, std::string_view content_type, std::string body) {
  Response r;
  r.http.result(status);
  r.http.set(http::field::content_type, content_type);
  r.http.body() = std::move(body);
  return r;
}

Response JsonReply(http::status status, const boost::json::value& value) {
  return JsonTextReply(status, protocol::Serialize(value));
}

Response JsonTextReply(http::status status, std::string json) {
  json += '\n';
  return BodyReply(status, "application/json", std::move(json));
}

Response TextReply(http::status status, std::string_view message) {
  std::string body(message);
  body += '\n';
  Response r = BodyReply(status, "text/plain; charset=utf-8", std::move(body));
  // Keeps browsers from guessing another type, such as HTML, for the message.
  r.http.set("X-Content-Type-Options", "nosniff");
  return r;
}

Response AnotherThread() {
  Response r;
  // The status stays at the default 200, so on_worker must be tested before sending. The handler
  // then runs again from its start, so it should return this before any lasting effect.
  r.on_worker = true;
  return r;
}

Response RedirectReply(http::status status, std::string_view location) {
  Response r;
  r.http.result(status);
  r.http.set(http::field::location, location);
  return r;
}

}  // namespace ambervane::http
