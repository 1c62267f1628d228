/*
 * Feeds short YAML texts straight to ParseConfig and checks the Config that comes back, so no file
 * or server is involved. The result tests false on failure and carries an error, so the tests
 * assert on it before reading fields through it. An optional third argument collects messages
 * about unrecognised keys, which do not fail the parse. SplitListenAddress is tested separately,
 * as the step that turns an address string into host and port.
 */
#include "server/config.h"

#include <gtest/gtest.h>

namespace ambervane::server {
namespace {

using namespace std::chrono_literals;

TEST(Config, DefaultsWithoutAFile) {
  auto c = ParseConfig("");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Addr, ":47000");
  EXPECT_EQ(c->DBPath, "data/ambervane.db");
  EXPECT_EQ(c->DeadmanInterval(), 60s);
  EXPECT_FALSE(c->PlainHTTP);
  EXPECT_FALSE(c->DemoHosts);
  EXPECT_TRUE(c->AdminPassword.empty());
}

TEST(Config, ReadsEveryKeyOverTheDefaults) {
  auto c = ParseConfig(R"(
addr: 127.0.0.1:8443
db_path: /var/lib/ambervane/db.sqlite
deadman_scan_interval: 2m30s
demo_hosts: true
admin_password: "s3cret: yes"
tls_cert: /etc/cert.pem
tls_key: /etc/key.pem
plain_http: true
agent_dir: /opt/agents
public_url: https://backup.example.org/
max_connections: 4000
max_connections_per_address: 500
unknown_key: ignored
notify:
  email: {host: smtp.example.org, port: 465, username: u, password: p, from: a@b, to: [x@y, z@w]}
  telegram: {token: t, chat_id: "-100", api_base: http://127.0.0.1:1}
  webhook: {url: http://127.0.0.1:2/hook}
)");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Addr, "127.0.0.1:8443");
  EXPECT_EQ(c->DBPath, "/var/lib/ambervane/db.sqlite");
  // 2m30s is 2 * 60 + 30 = 150 seconds, so units can be combined.
  EXPECT_EQ(c->DeadmanInterval(), 150s);
  EXPECT_TRUE(c->DemoHosts);
  EXPECT_EQ(c->AdminPassword, "s3cret: yes");
  EXPECT_EQ(c->TLSCert, "/etc/cert.pem");
  EXPECT_EQ(c->TLSKey, "/etc/key.pem");
  EXPECT_TRUE(c->PlainHTTP);
  EXPECT_EQ(c->AgentDir, "/opt/agents");
  EXPECT_EQ(c->PublicURL, "https://backup.example.org/");
  EXPECT_EQ(c->MaxConnections, 4000);
  EXPECT_EQ(c->MaxConnectionsPerAddress, 500);
  EXPECT_EQ(c->Notify.Email.Port, 465);
  EXPECT_EQ(c->Notify.Email.To, (std::vector<std::string>{"x@y", "z@w"}));
  EXPECT_EQ(c->Notify.Telegram.ChatID, "-100");
  EXPECT_EQ(c->Notify.Webhook.URL, "http://127.0.0.1:2/hook");
}

TEST(Config, DeadmanIntervalZeroOrNegativeMeansAMinute) {
  // A bare 0 needs no unit, unlike the bare 90 that WrongTypesAreErrors expects to be refused.
  for (const char* text :
       {"deadman_scan_interval: 0s", "deadman_scan_interval: -5m", "deadman_scan_interval: 0"}) {
    auto c = ParseConfig(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->DeadmanInterval(), 60s) << text;
  }
}

TEST(Config, WrongTypesAreErrors) {
  // Covers a number without a unit, a list or map where a single value belongs, a top level that
  // is a list, broken YAML syntax and negative counts.
  for (const char* text : {
           "deadman_scan_interval: 90",
           "deadman_scan_interval: soon",
           "plain_http: maybe",
           "demo_hosts: [1, 2]",
           "addr: {host: x}",
           "notify: {email: {port: many}}",
           "notify: {email: {to: {a: b}}}",
           "- just\n- a list\n",
           "addr: [unclosed",
           "max_connections: -1",
           "max_connections: lots",
           "max_connections_per_address: -2",
       }) {
    EXPECT_FALSE(ParseConfig(text)) << text;
  }
}

// A key the server does not know is still ignored, but named with the known key it most likely
// stands for; keys the server reads are never named, wherever they sit.
TEST(Config, UnknownKeysNameTheNearestKnownOne) {
  struct Case {
    std::string yaml;
    std::vector<std::string> unknown;
  };
  // An unknown nested key is reported by its full dotted path, while the suggestion is the bare
  // name within the same section: notify.email.hots suggests host. Where no known key is close, as
  // for colour or notify.slack, the message ends after the key.
  const Case cases[] = {
      {"addr: :1\nlisten_addr: :2\n", {"unknown key listen_addr — did you mean addr?"}},
      {"db-path: x.db\nadmin_pasword: x\n",
       {"unknown key db-path — did you mean db_path?",
        "unknown key admin_pasword — did you mean admin_password?"}},
      {"notify:\n  email: {hots: smtp, port: 25}\n  telegram: {chat: x}\n  slack: {}\n",
       {"unknown key notify.email.hots — did you mean host?",
        "unknown key notify.telegram.chat — did you mean chat_id?", "unknown key notify.slack"}},
      {"colour: blue\n", {"unknown key colour"}},
      {"addr: :1\nnotify: {webhook: {url: x}}\nmetrics_token: t\nmax_connections: 5\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Starts with a stale entry so that the comparison also proves ParseConfig replaces the list's
    // contents, even when there is nothing to report.
    std::vector<std::string> unknown{"left over"};
    auto cfg = ParseConfig(c.yaml, {}, &unknown);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().message();
    EXPECT_EQ(unknown, c.unknown) << c.yaml;
  }
}

TEST(Config, SplitListenAddress) {
  struct Case {
    std::string addr, host;
    int port;  // -1: error
  };
  // Brackets around an IPv6 host are stripped, and port 0 is accepted. Errors are a missing colon,
  // an empty port, one above 65535 and one with trailing letters.
  const Case cases[] = {
      {":47000", "", 47000}, {"127.0.0.1:8443", "127.0.0.1", 8443},
      {"[::1]:0", "::1", 0}, {"localhost:80", "localhost", 80},
      {"47000", "", -1},     {":", "", -1},
      {":70000", "", -1},    {":12ab", "", -1},
  };
  for (const Case& c : cases) {
    auto a = SplitListenAddress(c.addr);
    if (c.port < 0) {
      EXPECT_FALSE(a) << c.addr;
      // A refused address holds no host or port to compare.
      continue;
    }
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(a->host, c.host) << c.addr;
    EXPECT_EQ(a->port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace ambervane::server
