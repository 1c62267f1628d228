// Alerts from the real programs: a host that falls silent reaches the operator by e-mail (a
// real SMTP server) and webhook once per silence, a server restart in the middle of the episode
// sends nothing again, and the agent's return sends the recovery.
#include <signal.h>

#include <thread>

#include "e2e/e2e_fixture.h"
#include "testutil/peer.h"

namespace ambervane::e2e {
namespace {

using ::ambervane::testing::Peer;

class Alerts : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    fs::create_directories(dir / "src/etc");
    WriteFile(dir / "src/etc/app.conf", std::string(512, 'a'));
    ASSERT_TRUE(InitRepo(dir / "repo"));
    ASSERT_TRUE(Backup(dir / "repo", dir / "src"));
  }
  // server.yaml with the test's SMTP server and webhook receiver; `scan` is the dead-man's
  // switch period.
  void WriteServerConfig(const std::string& scan) {
    WriteFile(dir / "configs/server.yaml",
              "deadman_scan_interval: " + scan +
                  "\n"
                  "notify:\n"
                  "  email:\n"
                  "    host: localhost\n"
                  "    port: " + std::to_string(mail.port()) +
                  "\n"
                  "    from: ambervane@example.com\n"
                  "    to: [ops@example.com]\n"
                  "  webhook:\n"
                  "    url: " + hook.url() + "/hook\n");
  }
  // The mails whose raw text holds `text`.
  size_t MailsWith(const std::string& text) {
    size_t n = 0;
    for (const auto& m : mail.Messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  Peer mail{{"smtp"}};
  Peer hook{{"http", "--status", "204", "--body", ""}};
};

TEST_F(Alerts, ASilentHostIsAnnouncedOnceAndItsReturnToo) {
  // The first scan of the default period comes long after the agent's first report.
  WriteServerConfig("60s");
  StartServer();
  WriteAgentConfig("e2e-01", Enroll("e2e-01"), {{.name = "main", .repo = dir / "repo",
                                                 .password_file = password}});
  StartAgent();
  ASSERT_TRUE(WaitFor("SELECT last_seen IS NOT NULL FROM host", "1", 120s)) << Logs();
  ASSERT_TRUE(StopAgent());
  ASSERT_TRUE(StopServer(SIGTERM));
  EXPECT_NE(Logs().find("notifications enabled"), std::string::npos) << Logs();

  // Two hours without a report are far past the host's window.
  Query("UPDATE host SET last_seen = datetime('now', '-2 hours')");
  WriteServerConfig("1s");
  StartServer();
  const std::string silent = "the agent on e2e-01 has not reported within its expected window";
  ASSERT_TRUE(WaitUntil([&] { return MailsWith(silent) == 1; }, 60s)) << Logs();
  EXPECT_EQ(MailsWith("Subject: =?utf-8?q?=F0=9F=94=B4_Ambervane:_Host_e2e-01_is_silent?="), 1u);

  // A restart in the middle of the episode sends nothing again.
  ASSERT_TRUE(StopServer(SIGTERM));
  StartServer();  // returns once it listens, with the dead-man's switch armed
  std::this_thread::sleep_for(3s);  // several scans of the restarted server
  EXPECT_EQ(MailsWith(silent), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alert WHERE kind = 'silent'"), 1);

  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return MailsWith("the agent on e2e-01 is reporting again") == 1; },
                        120s))
      << Logs();
  EXPECT_EQ(MailsWith("Host_e2e-01_is_back"), 1u);
  EXPECT_EQ(mail.Messages().size(), 2u);
  EXPECT_EQ(hook.Records("req").size(), 2u);
  EXPECT_EQ(Query("SELECT acknowledged_at IS NOT NULL FROM alert"), "1\n");
  ASSERT_TRUE(StopAgent());
}

}  // namespace
}  // namespace ambervane::e2e
