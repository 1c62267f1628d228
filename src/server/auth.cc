#include "server/auth.h"

#include <charconv>

#include "common/crypto.h"

namespace ambervane::server {
namespace {

// A fixed label of 14 ASCII characters ending with "|", kept the same in every release.
constexpr std::string_view kSessionLabel = "ambervane-ses|";
static_assert(kSessionLabel.size() == 14);

std::string sessionKey(std::string_view admin_password) {
  std::string material(kSessionLabel);
  material += admin_password;
  common::Sha256Digest d = common::Sha256(material);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string sessionMac(std::string_view admin_password, std::string_view expiry) {
  return common::HexEncode(common::HmacSha256(sessionKey(admin_password), expiry));
}

}  // namespace

std::string makeSession(std::string_view admin_password, int64_t now_unix) {
  std::string expiry = std::to_string(now_unix + kSessionSeconds);
  return expiry + "." + sessionMac(admin_password, expiry);
}

bool validSession(std::string_view admin_password, std::string_view token, int64_t now_unix) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view expiry = token.substr(0, dot);
  int64_t e = 0;
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), e);
  if (expiry.empty() || ec != std::errc() || end != expiry.data() + expiry.size()) return false;
  if (e < now_unix) return false;
  return common::ConstantTimeEqual(token.substr(dot + 1), sessionMac(admin_password, expiry));
}

std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

bool authPublic(std::string_view path) {
  for (std::string_view exact : {"/login", "/favicon.ico", "/api/v1/report", "/api/v1/checkin",
                                 "/api/v1/pending", "/api/v1/progress", "/install/agent.sh"}) {
    if (path == exact) return true;
  }
  return path.starts_with("/static/") || path.starts_with("/download/agent/");
}

}  // namespace ambervane::server
