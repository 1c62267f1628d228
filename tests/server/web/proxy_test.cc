// Signing in through a real nginx in front of the server, configured as the README shows and
// as an operator might leave it: with and without the forwarding headers and public_url.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "server/server_fixture.h"
#include "server/test_client.h"
#include "testutil/eventually.h"
#include "testutil/paths.h"
#include "testutil/temp_dir.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;

// A port on 127.0.0.1 that nothing listens on just now.
unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Listening(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx as this user, in one process, with its files in a temporary directory, listening on
// `port` and passing requests on to `backend` with the given proxy_set_header lines.
class Nginx {
 public:
  Nginx(unsigned short port, unsigned short backend, const std::string& headers) : port_(port) {
    const std::string d = dir_.path().string();
    testing::WriteFile(
        d + "/nginx.conf",
        "daemon off;\nmaster_process off;\nerror_log " + d + "/error.log;\npid " + d +
            "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
            "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
            "  scgi_temp_path " + d + "/scgi;\n  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) + ";\n    location / {\n      proxy_pass http://127.0.0.1:" +
            std::to_string(backend) + ";\n" + headers + "    }\n  }\n}\n");
    auto p = common::Process::Start(
        {.argv = {"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}},
        common::Cancel());
    if (!p) {
      ADD_FAILURE() << "start nginx: " << p.error().message();
      return;
    }
    process_ = std::move(*p);
    if (!testing::Eventually([&] { return Listening(port_); })) {
      ADD_FAILURE() << "nginx did not come up: " << testing::ReadFile(d + "/error.log");
    }
  }
  unsigned short port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  unsigned short port_;
  std::unique_ptr<common::Process> process_;  // killed with its group when the test ends
};

// The lines the README asks for: the browser's Host, the scheme it used, its address.
constexpr std::string_view kForwarding =
    "      proxy_set_header Host $http_host;\n"
    "      proxy_set_header X-Forwarded-Proto $scheme;\n"
    "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n";

TEST(BehindNginx, SignIn) {
  struct Case {
    std::string what;
    bool forwarding;   // the proxy passes the headers above
    bool public_url;   // server.yaml names the proxy's address
    int status;
  };
  const Case cases[] = {
      {"forwarding headers", true, false, 303},
      {"nginx's defaults", false, false, 403},
      {"nginx's defaults and public_url", false, true, 303},
  };
  for (const Case& c : cases) {
    const unsigned short front = FreePort();
    server::Config cfg = ServerFixture::PlainConfig();
    cfg.AdminPassword = "pw";
    if (c.public_url) cfg.PublicURL = "http://127.0.0.1:" + std::to_string(front);
    ServerFixture f(cfg);
    Nginx nginx(front, f.port(), c.forwarding ? std::string(kForwarding) : "");

    Reply r = Fetch(nginx.port(),
                    {.method = "POST",
                     .target = "/login",
                     .body = "password=pw",
                     .headers = {{"Host", "127.0.0.1:" + std::to_string(nginx.port())},
                                 {"Origin", nginx.origin()},
                                 {"Accept", "text/html"},
                                 {"Content-Type", "application/x-www-form-urlencoded"}}});
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.body();
    if (c.status == 403) {
      EXPECT_NE(r.body().find("<code>public_url</code>"), std::string::npos) << c.what;
      EXPECT_NE(f.logs().find("expected=http://127.0.0.1:" + std::to_string(f.port()) +
                              " came=" + nginx.origin()),
                std::string::npos)
          << f.logs();
      continue;
    }
    std::string cookie = r.header(http::field::set_cookie);
    Reply overview = Fetch(nginx.port(), {.target = "/api/v1/overview",
                                          .headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}}});
    EXPECT_EQ(overview.status, 200) << c.what;
  }
}

// The proxy adds the address it saw to what the client claimed; the last one counts.
TEST(BehindNginx, AWrongPasswordCountsAgainstTheAddressNginxSaw) {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.AdminPassword = "pw";
  ServerFixture f(cfg);
  Nginx nginx(FreePort(), f.port(), std::string(kForwarding));
  Reply r = Fetch(nginx.port(), {.method = "POST",
                                 .target = "/login",
                                 .body = "password=guess",
                                 .headers = {{"Host", "127.0.0.1:" + std::to_string(nginx.port())},
                                             {"Origin", nginx.origin()},
                                             {"X-Forwarded-For", "203.0.113.9"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(f.logs().find("msg=\"failed dashboard login\" from=127.0.0.1 failures=1"),
            std::string::npos)
      << f.logs();
}

}  // namespace
}  // namespace ambervane::web
