/*
 * Turns a request's method and raw path into a handler's answer. Add compiles a pattern into
 * literal and wildcard segments; Find splits the path likewise, tries the compiled routes and
 * keeps the most specific one whose method fits. Serve puts the admission check between that match
 * and the handler. The route table is read without a lock and a match points into it, so routes
 * must all be added before serving starts.
 */
#include "server/http/router.h"

#include <algorithm>
#include <cctype>

namespace ambervane::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool MethodMatches(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

// A '%' without two hex digits after it is kept as it stands, so decoding cannot fail: "%2F" gives
// "/", "%zz" stays "%zz".
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb/" gives
// "a/b" and an empty last segment. Without a leading slash there are no segments, which no route
// matches.
std::vector<std::string> SplitPath(std::string_view raw_path) {
  std::vector<std::string> out;
  if (raw_path.empty() || raw_path[0] != '/') return out;
  raw_path.remove_prefix(1);
  while (true) {
    size_t slash = raw_path.find('/');
    out.push_back(PercentDecode(raw_path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      // At the root ".." has nothing to remove and is ignored, so the result cannot climb above
      // "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/", not "/a".
  bool trailing =
      path.size() > 1 && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  if (out.empty() || trailing) out += '/';
  return out;
}

void Router::Add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  Compiled c;
  c.subtree = pattern.ends_with('/');
  std::string_view body = pattern;
  // Drops the leading slash, which the pattern must have. "/" leaves no segments, only the subtree
  // flag.
  body.remove_prefix(1);
  if (c.subtree && !body.empty()) body.remove_suffix(1);
  while (!body.empty()) {
    size_t slash = body.find('/');
    std::string_view part = body.substr(0, slash);
    Segment s;
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      s.wildcard = true;
      s.text = std::string(part.substr(1, part.size() - 2));
    } else {
      s.text = std::string(part);
    }
    c.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    body.remove_prefix(slash + 1);
  }
  // `body` is a view into `pattern`, so the pattern may be moved only after the segments are
  // copied out.
  c.route = Route{std::move(method), std::move(pattern), std::move(handler), options};
  routes_.push_back(std::move(c));
}

bool Router::Matches(const Compiled& c, const std::vector<std::string>& path,
                     std::map<std::string, std::string, std::less<>>* params) {
  // "/" splits into one empty segment; a subtree pattern needs at least one segment past it.
  size_t n = c.segments.size();
  // "/subtree/" has one segment and needs two in the path: "/subtree/" itself splits into
  // "subtree" and "", while "/subtree" is too short.
  if (c.subtree ? path.size() < n + 1 : path.size() != n) return false;
  if (!c.subtree && n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = c.segments[i];
    if (s.wildcard) {
      if (path[i].empty()) return false;
      if (params) (*params)[s.text] = path[i];
    } else if (s.text != path[i]) {
      return false;
    }
  }
  return true;
}

// The first position where only one pattern has a wildcard decides, even against a longer pattern;
// then more segments win, then exact over subtree.
bool Router::MoreSpecific(const Compiled& a, const Compiled& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  return !a.subtree && b.subtree;
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  std::vector<std::string> parts = SplitPath(path);
  RouteMatch m;
  const Compiled* best = nullptr;
  for (const Compiled& c : routes_) {
    if (!Matches(c, parts, nullptr)) continue;
    if (!MethodMatches(c.route.method, method)) {
      if (m.allow.find(c.route.method) == std::string::npos) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += c.route.method;
      }
      continue;
    }
    // On a tie the route added first stays.
    if (!best || MoreSpecific(c, *best)) best = &c;
  }
  if (best) {
    m.outcome = RouteOutcome::kFound;
    m.route = &best->route;
    // Parameters are filled in only for the winner, so losing candidates leave none behind.
    Matches(*best, parts, &m.params);
    m.allow.clear();
  } else if (!m.allow.empty()) {
    m.outcome = RouteOutcome::kMethodNotAllowed;
  }
  return m;
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and give a wrong index into
  // kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Response Router::Serve(Request& request, const Admission& admit) const {
  RouteMatch m = Find(request.http.method_string(), request.path);
  switch (m.outcome) {
    case RouteOutcome::kFound: {
      // Runs before the parameters are moved in, so the admission check must not rely on
      // request.params.
      if (auto refused = admit(request, m.route->options)) return std::move(*refused);
      request.params = std::move(m.params);
      return m.route->handler(request);
    }
    case RouteOutcome::kMethodNotAllowed: {
      Response r = TextReply(status::method_not_allowed, "Method Not Allowed");
      r.http.set(field::allow, m.allow);
      return r;
    }
    case RouteOutcome::kNotFound:
      break;
  }
  return TextReply(status::not_found, "404 page not found");
}

}  // namespace ambervane::http
