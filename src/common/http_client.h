// HTTP(S) client for the agent's calls to its server: one request at a time per call, a limit
// per request, and either ordinary certificate verification or a public-key pin.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"

namespace ambervane::common {

struct HttpClientOptions {
  // Limit of one request: connecting, the TLS handshake, writing, and reading the answer.
  std::chrono::milliseconds timeout{30'000};
  // Empty: verify the chain against the system's roots and the host name. Otherwise the
  // base64 SHA-256 of the server leaf's SubjectPublicKeyInfo (no prefix); the chain and the
  // host name are then not checked and TLS 1.2 is the lowest version accepted.
  std::string pin;
  // The error of a request whose server key does not match `pin`.
  std::string pin_mismatch = "server certificate does not match the pin";
  // Looks a host name up: the addresses to connect to, as numeric text, in order. It runs on
  // a thread of its own that the request stops waiting for at its limit, since a resolver
  // that never answers cannot be interrupted. Empty: the system's resolver.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the answer's body kept; the rest is not read (the answer is then `truncated`).
  size_t max_body = size_t{64} << 20;
  // When set, the body of a 200 or 206 answer is handed over here piece by piece as it
  // arrives instead of being kept (downloads larger than memory should hold); at most max_body
  // bytes in all. An error from it ends the request with that error. Other answers keep their
  // body.
  std::function<Status(std::string_view chunk)> body_sink;
  // When set, called with the answer's status and header fields (no body yet) as soon as they
  // are read, before any of the body reaches body_sink; an error from it ends the request.
  std::function<Status(const HttpResponse& head)> on_head;
  // When set, the request is limited by progress instead of by the client's total limit: it
  // fails ("no data for 30s") only when connecting, writing or reading makes no progress for
  // this long. The Cancel's deadline still ends it. A download over a slow link takes as long
  // as it takes, while one that stalls ends.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

struct HttpResponse {
  int status = 0;
  std::string status_line;  // "401 Unauthorized"
  std::string body;
  bool truncated = false;
  // The answer's header fields, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  bool resumed = false;  // the TLS handshake resumed an earlier session
  bool reused = false;   // answered on a connection kept from an earlier request

  // The value of the first header field of that name (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
};

// Safe for concurrent use: a call has its connection to itself. A GET request goes out on the
// connection the last GET to the same server left open, when there is one and the server
// keeps it; if the server has closed it meanwhile, the request is sent once more on a new
// connection. Other requests open a connection of their own and close it. A new TLS
// connection resumes the session of the last one to the same address (TLS 1.3 session
// tickets): the server skips its signature and certificate. Only a session whose exchange passed the checks
// (the pin, or the chain and host name) is kept, and the pin is checked again on every
// connection, resumed or not, so a server that cannot resume (another key, a restart) goes
// through the full handshake and its certificate is checked.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. Fails on transport errors (including the pin
  // check), on the timeout, and when `cancel` stops (with its reason); any HTTP status is a
  // response.
  Result<HttpResponse> Do(const Cancel& cancel, const HttpRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// base64 (standard, padded) of the SHA-256 of a DER-encoded SubjectPublicKeyInfo.
std::string SpkiPin(std::string_view spki_der);

}  // namespace ambervane::common
