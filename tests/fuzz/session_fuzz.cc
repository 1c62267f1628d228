// Dashboard session tokens and the Cookie header they arrive in: no text is a valid session
// unless the server minted exactly that text, whether the input is taken as it is, as a cookie,
// or as edits of a token the server did mint.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/web/auth.h"
#include "tests/fuzz/fuzz_input.h"

namespace web = ambervane::web;

namespace {

constexpr std::string_view kPassword = "admin password";
constexpr int64_t kNow = 1700000000;

// Whether the server hands out `token`: makeSession at the sign-in time its expiry implies.
bool Minted(std::string_view token) {
  std::string_view expiry = token.substr(0, token.find('.'));
  int64_t e = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), e);
  if (ec != std::errc() || end != expiry.data() + expiry.size()) return false;
  if (e < INT64_MIN + web::kSessionSeconds) return false;
  return token == web::makeSession(kPassword, e - web::kSessionSeconds);
}

void MustNotPass(std::string_view candidate) {
  if (web::validSession(kPassword, candidate, kNow) && !Minted(candidate)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  MustNotPass(text);
  MustNotPass(web::CookieValue(text, web::kSessionCookie));

  // A minted token (signed in up to a week ago, so still valid), edited as the input says:
  // each pair of bytes puts a byte at a place, or with the place's top bit cuts the token there.
  const int64_t signed_in = kNow - (size > 0 ? data[0] * 2000 : 0);
  std::string edited = web::makeSession(kPassword, signed_in);
  if (!web::validSession(kPassword, edited, kNow)) __builtin_trap();
  for (size_t i = 1; i + 1 < size && !edited.empty(); i += 2) {
    size_t at = (data[i] & 0x7f) % edited.size();
    if (data[i] & 0x80) {
      edited.resize(at);
    } else {
      edited[at] = static_cast<char>(data[i + 1]);
    }
  }
  MustNotPass(edited);

  // A token is bound to the password it was made under.
  std::string other_password = "other " + std::string(text);
  if (web::validSession(kPassword, web::makeSession(other_password, kNow), kNow)) __builtin_trap();
  web::authPublic(text);
  return 0;
}
