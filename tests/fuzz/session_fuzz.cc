// Dashboard session tokens and the Cookie header they arrive in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/web/auth.h"
#include "tests/fuzz/fuzz_input.h"

namespace server = ambervane::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  constexpr int64_t kNow = 1700000000;
  std::string_view token = web::CookieValue(text, web::kSessionCookie);
  web::validSession("admin password", token, kNow);
  web::validSession("admin password", text, kNow);
  // A token the server made is valid until its expiry; the input must not change that.
  std::string made = web::makeSession("admin password", kNow);
  if (!web::validSession("admin password", made, kNow)) __builtin_trap();
  web::authPublic(text);
  return 0;
}
