// Dashboard sessions: a signed expiry time in a cookie, no session list on the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ambervane::server {

inline constexpr std::string_view kSessionCookie = "mg_session";
inline constexpr int64_t kSessionSeconds = 604800;  // 7 days

// A token "E.M": expiry seconds since the epoch, and the hex HMAC-SHA-256 of E under the key
// derived from the admin password (so a new password invalidates every token).
std::string makeSession(std::string_view admin_password, int64_t now_unix);
// Valid up to and including the expiry second; the MAC is compared in constant time.
bool validSession(std::string_view admin_password, std::string_view token, int64_t now_unix);

// The value of the named cookie in a Cookie header, or empty.
std::string_view CookieValue(std::string_view cookie_header, std::string_view name);

// Paths that need no dashboard session: the agent API, installer, downloads, static files.
bool authPublic(std::string_view path);

}  // namespace ambervane::server
