// A small blocking HTTP(S) client for tests of the real server on loopback.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

namespace ambervane::testing {

namespace http = boost::beast::http;

struct Reply {
  int status = 0;
  http::response<http::string_body> message;
  std::string body() const { return message.body(); }
  std::string header(http::field f) const {
    auto it = message.find(f);
    return it == message.end() ? std::string() : std::string(it->value());
  }
  std::string peer_pin;  // TLS only: "sha256//" + base64 SHA-256 of the server's public key
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a fresh connection to 127.0.0.1:port. TLS skips verification and reports the
// pin of the certificate it saw.
Reply Fetch(unsigned short port, const Call& call, bool tls = false);

// Writes raw bytes to 127.0.0.1:port and returns everything read until the server closes or
// `timeout_ms` passes.
std::string RawExchange(unsigned short port, const std::string& bytes, int timeout_ms = 5000);

}  // namespace ambervane::testing
