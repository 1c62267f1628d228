// The agent.yaml text handed out for new hosts, and the -local-agent mode of the server program.
#include "server/agents/local_agent.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/cancel.h"
#include "common/process.h"
#include "server/agents/agent_yaml.h"
#include "server/http/tls.h"
#include "server/server_fixture.h"
#include "testutil/paths.h"

namespace ambervane::agents {
namespace {

using namespace std::chrono_literals;
using ambervane::testing::TempDir;

// The two calls cover the optional parts. An empty pin drops the server_pin line altogether
// instead of writing an empty value. With a repository and a password file given, a repos block
// takes the place of the closing remark about finding repositories automatically.
TEST(AgentConfigYAML, WritesTheTemplateLineByLine) {
  EXPECT_EQ(agentConfigYAML("https://av.example:47000", "sha256//PIN=", "db-01", "ab12", "", ""),
            "server_url: \"https://av.example:47000\"\n"
            "server_pin: \"sha256//PIN=\" # the server's own HTTPS certificate, trusted by its "
            "public key\n"
            "token: \"ab12\"\nhost_name: \"db-01\"\nreport_interval: \"1h\"\n"
            "# Repositories are found automatically from the host's backup jobs.\n");
  EXPECT_EQ(agentConfigYAML("https://av.example", "", "db-01", "ab12", "/srv/restic", "/etc/pw"),
            "server_url: \"https://av.example\"\n"
            "token: \"ab12\"\nhost_name: \"db-01\"\nreport_interval: \"1h\"\n"
            "repos:\n  - name: \"main-backup\"\n    repo: \"/srv/restic\"\n"
            "    password_file: \"/etc/pw\"\n    restore_test_path: \"\"\n");
}

// The host name tries to close its quotes and start a token line of its own. Backslash, quote and
// newline must come out as two-character escapes, so the value stays on one line and the agent
// reads it back as a single string.
TEST(AgentConfigYAML, ValuesCannotEndTheirLine) {
  std::string text = agentConfigYAML("https://x", "", "a\\b\"\ntoken: \"stolen", "t", "", "");
  EXPECT_NE(text.find("host_name: \"a\\\\b\\\"\\ntoken: \\\"stolen\"\n"), std::string::npos)
      << text;
}

class LocalAgent : public ::testing::Test {
 protected:
  // DBPath lies in the temporary directory because the server's own certificate is kept beside the
  // database; the test below loads it from there.
  server::Config WithAddr(const std::string& addr) {
    server::Config cfg;
    cfg.Addr = addr;
    cfg.DBPath = dir_ / "ambervane.db";
    return cfg;
  }
  TempDir dir_;
};

TEST_F(LocalAgent, URLReachesTheListenAddressFromThisMachine) {
  const struct {
    std::string addr;
    bool plain;
    std::string url;
  } cases[] = {
      {":47000", false, "https://127.0.0.1:47000"},
      {"0.0.0.0:8443", false, "https://127.0.0.1:8443"},
      {"[::]:8443", false, "https://127.0.0.1:8443"},
      {"[::1]:8443", false, "https://[::1]:8443"},
      {"192.0.2.7:80", true, "http://192.0.2.7:80"},
      {"[::1]:80", true, "http://[::1]:80"},
  };
  for (const auto& c : cases) {
    server::Config cfg = WithAddr(c.addr);
    cfg.PlainHTTP = c.plain;
    auto got = localURL(cfg);
    ASSERT_TRUE(got) << c.addr << ": " << got.error().message();
    EXPECT_EQ(got->url, c.url) << c.addr;
    // A pin is present exactly when the server speaks TLS with its own certificate.
    EXPECT_EQ(got->pin.empty(), c.plain) << c.addr;
  }
  // The pin is the one the server itself serves with (the certificate was made above).
  auto tls = http::loadTLS("", "", dir_.path().string());
  ASSERT_TRUE(tls);
  EXPECT_EQ(localURL(WithAddr(":47000"))->pin, tls->pin);
}

// The agent checks a configured certificate in the ordinary way, by name, so a loopback URL would
// not do and the call fails without public_url. Once that is set, blanks and trailing slashes are
// trimmed, and the pin stays empty.
TEST_F(LocalAgent, AConfiguredCertificateNeedsThePublicURL) {
  ASSERT_TRUE(http::makeSelfSigned(dir_ / "site.pem", dir_ / "site.key"));
  server::Config cfg = WithAddr(":47000");
  cfg.TLSCert = dir_ / "site.pem";
  cfg.TLSKey = dir_ / "site.key";
  auto missing = localURL(cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "with tls_cert set, public_url must name this server as its certificate does");

  cfg.PublicURL = "  https://backup.example.org// \n";
  auto got = localURL(cfg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->url, "https://backup.example.org");
  EXPECT_EQ(got->pin, "");
}

// Without a colon the text cannot be split into host and port. The error starts with the setting
// and its value, so the operator sees what to correct.
TEST_F(LocalAgent, ABadAddressIsNamed) {
  auto got = localURL(WithAddr("47000"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("addr \"47000\": ")) << got.error().message();
}

TEST_F(LocalAgent, ConfigEnrolsTheHostWithATokenThatAuthenticates) {
  server::Config cfg = WithAddr(":47000");
  auto store = store::Store::Open(cfg.DBPath);
  ASSERT_TRUE(store);
  auto text = LocalAgentConfig(**store, "backup-07", cfg);
  ASSERT_TRUE(text) << text.error().message();
  const std::string head =
      "# Written by the Ambervane server installer (this machine checks its own backups).\n"
      "server_url: \"https://127.0.0.1:47000\"\nserver_pin: \"sha256//";
  EXPECT_TRUE(text->starts_with(head)) << *text;
  EXPECT_TRUE(
      text->ends_with("host_name: \"backup-07\"\nreport_interval: \"1h\"\n"
                      "# Repositories are found automatically from the host's backup jobs.\n"))
      << *text;
  size_t at = text->find("token: \"");
  // Must stop the test here: npos + 8 would wrap round to 7 and the token would be cut from the
  // wrong place.
  ASSERT_NE(at, std::string::npos);
  // Skips the 8 characters of the key with its opening quote, then takes the 48 characters of the
  // token. Authenticating with it shows that the text holds the token stored for the host and not
  // merely something of that shape.
  std::string token = text->substr(at + 8, 48);
  auto id = (*store)->AuthToken(token);
  ASSERT_TRUE(id) << token;
  EXPECT_EQ((*store)->HostNameByID(*id).value_or(""), "backup-07");
}

// The real program: the text alone on standard output, no start-up line, status 0; a
// configuration it cannot serve is logged and exits 1 without enrolling anybody.
TEST_F(LocalAgent, ProgramModePrintsTheTextOrFails) {
  const struct {
    std::string config;
    int exit_code;
    std::string out_start;
    std::string err;
  } cases[] = {
      {"addr: \":47000\"\n", 0, "# Written by the Ambervane server installer", ""},
      {"tls_cert: /nonexistent/cert.pem\ntls_key: /nonexistent/key.pem\n", 1, "",
       "level=ERROR msg=\"local agent\" err=\"load the HTTPS certificate"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so the host enrolled by the first cannot be found in the
    // database of the second.
    TempDir dir;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(dir / "server.yaml") << c.config << "db_path: " << (dir / "av.db") << "\n";
    auto r = common::RunCollect({ambervane::testing::BinaryDir() + "/ambervane-server", "-config",
                                 dir / "server.yaml", "-local-agent", "this-host"},
                                {}, common::Cancel().WithTimeout(60s));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << r->err;
    EXPECT_TRUE(r->out.starts_with(c.out_start)) << r->out;
    // Needed besides the check above, because any text starts with an empty out_start.
    if (c.exit_code != 0) EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err.find("ambervane-server starting"), std::string::npos) << r->err;
    if (c.err.empty()) {
      EXPECT_EQ(r->err.find("level=ERROR"), std::string::npos) << r->err;
    } else {
      EXPECT_NE(r->err.find(c.err), std::string::npos) << r->err;
    }
    // Opened only after the program has ended, to see what it left behind: the host is there after
    // success and absent after failure.
    auto store = store::Store::Open(dir / "av.db");
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->HostExists("this-host").value_or(false), c.exit_code == 0);
  }
}

}  // namespace
}  // namespace ambervane::agents
