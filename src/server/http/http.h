// The request and reply records every handler sees, and the shared reply forms: the HTTP front
// knows nothing of Ambervane's own behaviour.
#pragma once

// The message types only: the parsers, serializers and stream algorithms stay with the listener.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace ambervane::http {

// Beast's message vocabulary (status, field, verb, request, ...) is this namespace's own, so
// `http::status::ok` reads the same inside and outside it.
using namespace boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

struct Request {
  HttpRequest http;
  std::string path;                                        // decoded path, without the query
  std::string query;                                       // raw query text after "?"
  std::map<std::string, std::string, std::less<>> params;  // {name} segments, percent-decoded
  bool tls = false;                                        // arrived over HTTPS on this listener
  std::string remote;                                      // client address as "ip:port"
  common::Time received{};  // when the whole request had arrived (zero when not read off a socket)
  // The handler runs on an I/O thread (RouteOptions::on_io_thread): it must not wait for
  // anything, the store included, and answers AnotherThread() when it cannot answer at once.
  bool on_io_thread = false;

  std::string_view Param(std::string_view name) const;
  // The value of `name` in the query, percent-decoded; "" when absent or malformed.
  std::string QueryValue(std::string_view name) const;
  std::string_view Header(http::field field) const;
  std::string_view Header(std::string_view name) const;
};

// Part of an open file that a reply streams instead of holding its bytes (agent downloads).
struct FileRegion {
  std::shared_ptr<const int> fd;  // closed when the last holder goes
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Owns `fd` from now on.
std::shared_ptr<const int> ShareFd(int fd);

struct Response {
  HttpResponse http;
  // Sent only after this wait, on a timer (a failed sign-in costs the client a second).
  std::chrono::milliseconds delay{0};
  // When set, the body is this file region and `http`'s body stays empty.
  std::optional<FileRegion> file;
  // Answers an enrolled agent: its connection then counts as an agent's.
  bool agent = false;
  // No answer yet: the handler, run on an I/O thread, needs a worker (of the route's lane),
  // where it runs again with Request::on_io_thread false.
  bool on_worker = false;
};

// The answer of a handler on an I/O thread that cannot answer without waiting.
Response AnotherThread();

using Handler = std::function<Response(Request&)>;

// Whether the request arrived over HTTPS: on our own listener, or as the reverse proxy in
// front of us says with X-Forwarded-Proto "https" (in any case).
bool viaTLS(const Request& request);

// JSON reply: application/json, the value's encoding with <, > and & escaped, then a newline.
Response JsonReply(http::status status, const boost::json::value& value);
// `json` is the text Serialize wrote, or one written the same way.
Response JsonTextReply(http::status status, std::string json);
// Plain error reply: text/plain; charset=utf-8, the message and a newline.
Response TextReply(http::status status, std::string_view message);
Response RedirectReply(http::status status, std::string_view location);
// Body sent as is with the given content type.
Response BodyReply(http::status status, std::string_view content_type, std::string body);

}  // namespace ambervane::http
