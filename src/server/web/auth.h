// Dashboard sessions: a signed expiry time in a cookie, no session list on the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ambervane::web {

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

// authPublic judged on the raw (still percent-encoded) path exactly as the router splits it:
// segments are decoded one by one, and a segment that decodes to a "/" ("/static%2Fx") is one
// segment to the router, so such a path is never public.
bool authPublicRaw(std::string_view raw_path);

// Whether a client address ("ip:port" or "[ip6]:port") is on the loopback interface.
bool loopbackClient(std::string_view remote);

// Whether a Host header names this machine's loopback interface (localhost, 127.x, [::1]).
bool loopbackHost(std::string_view host);

// Whether a browser's request comes from one of our own pages: its Origin (or, without one,
// its Referer) has the scheme, host and port of this server as the request reached it, or of
// `public_url` when that is set. Requests carrying neither header are refused.
bool sameOrigin(std::string_view origin, std::string_view referer, std::string_view host, bool tls,
                std::string_view public_url);

// The origins sameOrigin takes, for telling an operator what was expected: "http://host:port",
// or "http://host:port or https://public.example" when `public_url` is set.
std::string expectedOrigins(std::string_view host, bool tls, std::string_view public_url);
// The origin a request claims (its Origin, else its Referer's), or "none".
std::string claimedOrigin(std::string_view origin, std::string_view referer);

}  // namespace ambervane::web
