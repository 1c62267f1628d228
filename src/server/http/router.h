// Method-and-path routing: the most specific pattern wins, {name} matches one segment, a
// pattern ending in "/" matches everything below it, GET also answers HEAD.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http.h"

namespace ambervane::http {

// The workers a handler runs on. Work that may wait long — a report waiting for its host's lock
// or for the writer's fsync — has workers of its own, so that it never holds up the requests that
// must not wait: polls, progress posts and page reads.
enum class Lane { kQuick, kMayWait };

struct RouteOptions {
  // Largest request body read; a longer one is answered 400 "bad payload".
  size_t body_limit = 1 << 20;
  // Cheap handlers that never touch the store run on the I/O thread instead of the pool.
  bool on_io_thread = false;
  // Takes unsafe methods from other sites too: the agent API, whose callers are not browsers
  // and prove themselves with a bearer token. Every other POST must come from our own pages.
  bool cross_site = false;
  Lane lane = Lane::kQuick;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  RouteOptions options;
};

enum class RouteOutcome { kFound, kNotFound, kMethodNotAllowed };

struct RouteMatch {
  RouteOutcome outcome = RouteOutcome::kNotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string, std::less<>> params;
  std::string allow;  // methods that would match, for 405 answers
};

class Router {
 public:
  // Pattern forms: "/exact/path", "/subtree/", "/host/{name}/delete"; "/" matches everything.
  void Add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  // `path` is the raw (still percent-encoded) path without the query.
  RouteMatch Find(std::string_view method, std::string_view path) const;

  // A say before a found route's handler runs: an answer from it is sent instead.
  using Admission = std::function<std::optional<Response>(const Request&, const RouteOptions&)>;
  // The answer of the route that takes `request` (its params filled in), or 405 with the
  // methods allowed, or 404.
  Response Serve(Request& request, const Admission& admit) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Compiled {
    Route route;
    std::vector<Segment> segments;
    bool subtree = false;
  };
  static bool Matches(const Compiled& c, const std::vector<std::string>& path,
                      std::map<std::string, std::string, std::less<>>* params);
  static bool MoreSpecific(const Compiled& a, const Compiled& b);

  std::vector<Compiled> routes_;
};

// Splits a raw path at "/" and percent-decodes each segment. A leading "/" is required.
std::vector<std::string> SplitPath(std::string_view raw_path);
std::string PercentDecode(std::string_view text);
// Every byte that is neither a letter, a digit nor one of `keep` as %XX.
std::string PercentEncode(std::string_view text, std::string_view keep);
// The path with "." and ".." segments and repeated slashes resolved, as a browser would.
std::string CleanPath(std::string_view path);

}  // namespace ambervane::http
