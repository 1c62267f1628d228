// The router's path handling: splitting, percent-decoding, cleaning and route look-up on a
// raw request target as a client sends it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/router.h"
#include "server/web/auth.h"
#include "tests/fuzz/fuzz_input.h"

namespace web = ambervane::web;
namespace http = ambervane::http;

namespace {

const http::Router& Routes() {
  static const http::Router router = [] {
    http::Router r;
    http::Handler none;
    for (const char* pattern : {"/", "/api/v1/report", "/api/v1/host/{name}", "/static/",
                                "/host/{name}/repo/{repo}", "/host/{name}/delete", "/login"}) {
      r.Add("GET", pattern, none);
      r.Add("POST", pattern, none);
    }
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  unsigned method = ambervane::fuzz::TakeSelector(text, 3);
  std::string_view path = text.substr(0, text.find('?'));
  http::PercentDecode(text);
  std::string clean = http::CleanPath(path);
  // Cleaning is idempotent: a cleaned path cleans to itself.
  if (http::CleanPath(clean) != clean) __builtin_trap();
  if (!path.empty() && path.front() == '/') http::SplitPath(path);
  Routes().Find(method == 0 ? "GET" : method == 1 ? "POST" : "HEAD", path);
  web::authPublic(path);
  return 0;
}
