/*
 * Signs and checks dashboard session tokens, decides which paths need no session, and judges where
 * a request came from. The functions work from their arguments alone: a session's expiry travels
 * inside its token, and validSession recomputes the MAC that makeSession wrote. The raw path check
 * joins the decoded segments back together before comparing them, and sameOrigin brings both sides
 * to one normal form first.
 */
#include "server/web/auth.h"

#include <charconv>

#include "common/crypto.h"
#include "server/http/router.h"

namespace ambervane::web {

namespace {

// A fixed label of 14 ASCII characters ending with "|", kept the same in every release.
constexpr std::string_view kSessionLabel = "ambervane-ses|";
static_assert(kSessionLabel.size() == 14);

// Hashes the label and the password together, so the key differs from a plain hash of the
// password. The 32 raw bytes may include zeros, hence the string is built with an explicit length.
std::string sessionKey(std::string_view admin_password) {
  std::string material(kSessionLabel);
  material += admin_password;
  common::Sha256Digest d = common::Sha256(material);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The MAC covers the expiry's text, not its number: "0100" and "100" give different MACs.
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
  // from_chars takes no leading space or plus sign and stops at the first character that is no
  // digit, so "12x" is refused by the end test and a number too large for int64_t by ec.
  auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), e);
  if (expiry.empty() || ec != std::errc() || end != expiry.data() + expiry.size()) return false;
  // The expiry is still unproven here. That can only lead to a refusal, as true comes from the MAC
  // comparison alone.
  if (e < now_unix) return false;
  return common::ConstantTimeEqual(token.substr(dot + 1), sessionMac(admin_password, expiry));
}

// Returns a view into the header, which must outlive it. The first pair with the name wins, so
// "a=1; a=2" gives "1" for "a"; an absent cookie and an empty one look the same.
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
  for (std::string_view exact :
       {"/login", "/favicon.ico", "/api/v1/report", "/api/v1/checkin", "/api/v1/pending",
        "/api/v1/progress", "/install/agent.sh", "/metrics"}) {
    if (path == exact) return true;
  }
  return path.starts_with("/static/") || path.starts_with("/download/agent/");
}

bool authPublicRaw(std::string_view raw_path) {
  std::vector<std::string> segments = http::SplitPath(raw_path);
  if (segments.empty()) return false;
  std::string joined;
  for (const std::string& s : segments) {
    if (s.find('/') != std::string::npos) return false;
    joined += '/';
    joined += s;
  }
  return authPublic(joined);
}

namespace {

// The host part of "host:port", "[ip6]:port", "host" or "[ip6]", brackets removed.
std::string_view HostPart(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    return close == std::string_view::npos ? std::string_view() : hostport.substr(1, close - 1);
  }
  // An unbracketed "::1" comes out empty here, which is why loopbackClient cuts the port off such
  // addresses itself.
  return hostport.substr(0, hostport.find(':'));
}

bool LoopbackAddress(std::string_view host) {
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  if (host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  // Digits and dots only, so a name such as "127.example.com" is not taken for an address.
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// "scheme://host[:port]" of a URL, lower-cased, with the scheme's default port left out.
std::string OriginOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.empty() || authority.find('@') != std::string::npos) return {};
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme == "http" && authority.ends_with(":80")) ||
      (scheme == "https" && authority.ends_with(":443"))) {
    authority.resize(authority.rfind(':'));
  }
  return scheme + "://" + authority;
}

}  // namespace

bool loopbackClient(std::string_view remote) {
  if (remote.starts_with('[')) return LoopbackAddress(HostPart(remote));
  return LoopbackAddress(remote.substr(0, remote.rfind(':')));
}

bool loopbackHost(std::string_view host) {
  std::string_view name = HostPart(host);
  return name == "localhost" || LoopbackAddress(name);
}

bool sameOrigin(std::string_view origin, std::string_view referer, std::string_view host, bool tls,
                std::string_view public_url) {
  // The Referer counts only when Origin is empty. An Origin of "null" has no "://", so it becomes
  // empty here and is refused even beside a matching Referer.
  std::string claimed = OriginOf(origin.empty() ? referer : origin);
  if (claimed.empty() || host.empty()) return false;
  if (claimed == OriginOf(std::string(tls ? "https://" : "http://") + std::string(host) + "/")) {
    return true;
  }
  std::string own = OriginOf(public_url);
  return !own.empty() && claimed == own;
}

std::string expectedOrigins(std::string_view host, bool tls, std::string_view public_url) {
  std::string out = OriginOf(std::string(tls ? "https://" : "http://") + std::string(host) + "/");
  if (out.empty()) out = "none (the request named no Host)";
  if (std::string own = OriginOf(public_url); !own.empty()) out += " or " + own;
  return out;
}

// An Origin is given as sent, even "null"; only a Referer is cut down to its origin, so its path
// and query stay out.
std::string claimedOrigin(std::string_view origin, std::string_view referer) {
  constexpr size_t kLongest = 200;  // a header is the client's to fill
  std::string claimed(!origin.empty() ? origin : OriginOf(referer));
  if (claimed.empty()) return "none";
  if (claimed.size() > kLongest) claimed = claimed.substr(0, kLongest) + "…";
  return claimed;
}

}  // namespace ambervane::web
