#include "server/http/router.h"

#include <gtest/gtest.h>

namespace ambervane::http {
namespace {

// The route table's shape: exact paths, {name} segments, subtrees and the GET catch-all.
Router TableRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Request&) { return TextReply(http::status::ok, name); };
  };
  for (auto [method, pattern] : std::initializer_list<std::pair<const char*, const char*>>{
           {"POST", "/api/v1/report"},
           {"POST", "/api/v1/checkin"},
           {"GET", "/api/v1/pending"},
           {"GET", "/download/agent/{platform}"},
           {"POST", "/host/{name}/delete"},
           {"POST", "/host/{name}/verify"},
           {"POST", "/host/{name}/verify/cancel"},
           {"GET", "/host/{name}/progress"},
           {"GET", "/host/{name}"},
           {"GET", "/"},
           {"GET", "/report"},
           {"GET", "/static/"},
       }) {
    r.Add(method, pattern, named(std::string(method) + " " + pattern));
  }
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  struct Case {
    std::string method, path, pattern;  // pattern "404" / "405" for misses
    std::map<std::string, std::string, std::less<>> params;
  };
  const Case cases[] = {
      {"POST", "/api/v1/report", "/api/v1/report", {}},
      {"GET", "/api/v1/report", "/", {}},  // the catch-all takes GETs of POST-only paths
      {"POST", "/api/v1/pending", "405", {}},
      {"GET", "/api/v1/checkin", "/", {}},
      {"HEAD", "/api/v1/pending", "/api/v1/pending", {}},
      {"GET", "/host/db-01", "/host/{name}", {{"name", "db-01"}}},
      {"GET", "/host/db%2F01", "/host/{name}", {{"name", "db/01"}}},
      {"GET", "/host/a%20b/progress", "/host/{name}/progress", {{"name", "a b"}}},
      {"POST", "/host/x/verify/cancel", "/host/{name}/verify/cancel", {{"name", "x"}}},
      {"POST", "/host/x/verify", "/host/{name}/verify", {{"name", "x"}}},
      {"POST", "/host/x", "405", {}},
      {"POST", "/nonexistent", "405", {}},
      {"GET", "/nonexistent/deeper", "/", {}},
      {"GET", "/report", "/report", {}},
      {"GET", "/static/app.css", "/static/", {}},
      {"GET", "/static/", "/static/", {}},
      {"GET",
       "/download/agent/linux-amd64",
       "/download/agent/{platform}",
       {{"platform", "linux-amd64"}}},
      {"GET", "/download/agent/", "/", {}},
      {"GET", "/download/agent/a/b", "/", {}},
      {"DELETE", "/report", "405", {}},
  };
  Router r = TableRouter();
  for (const Case& c : cases) {
    RouteMatch m = r.Find(c.method, c.path);
    std::string got = m.outcome == RouteOutcome::kNotFound           ? "404"
                      : m.outcome == RouteOutcome::kMethodNotAllowed ? "405"
                                                                     : m.route->pattern;
    EXPECT_EQ(got, c.pattern) << c.method << " " << c.path;
    if (m.route) EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, NoCatchAllMeansNotFound) {
  Router r;
  r.Add("POST", "/api/v1/checkin", [](Request&) { return TextReply(http::status::gone, "x"); });
  EXPECT_EQ(r.Find("GET", "/elsewhere").outcome, RouteOutcome::kNotFound);
  RouteMatch m = r.Find("GET", "/api/v1/checkin");
  EXPECT_EQ(m.outcome, RouteOutcome::kMethodNotAllowed);
  EXPECT_EQ(m.allow, "POST");
}

TEST(Router, CleanPath) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/static/app.css", "/static/app.css"},
      {"/static/../x", "/x"},
      {"/static/../../../etc/passwd", "/etc/passwd"},
      {"//static//app.css", "/static/app.css"},
      {"/static/./app.css", "/static/app.css"},
      {"/static/", "/static/"},
      {"/static/..", "/"},
      {"/a/b/..", "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Router, PercentDecodeLeavesBrokenEscapes) {
  EXPECT_EQ(PercentDecode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace ambervane::http
