// Alerts from the real programs to a real SMTP server, a Bot API stand-in and a webhook
// receiver, one message per channel and event: the quickstart's cut-off dump is announced once
// and its repair too; a host that falls silent is announced once per silence, a server restart
// in the middle of the episode sends nothing again, and the agent's return sends the recovery.
#include <signal.h>

#include <thread>

#include "common/process.h"
#include "e2e/e2e_fixture.h"
#include "testutil/peer.h"

namespace ambervane::e2e {
namespace {

using ::ambervane::testing::Peer;

class Alerts : public E2E {
 protected:
  // server.yaml with the test's SMTP server and webhook receiver; `scan` is the dead-man's
  // switch period.
  void WriteServerConfig(const std::string& scan) {
    fs::create_directories(dir / "configs");
    WriteFile(dir / "configs/server.yaml",
              "deadman_scan_interval: " + scan +
                  "\n"
                  "notify:\n"
                  "  email:\n"
                  "    host: localhost\n"
                  "    port: " +
                  std::to_string(mail.port()) +
                  "\n"
                  "    from: ambervane@example.com\n"
                  "    to: [ops@example.com]\n"
                  "  telegram:\n"
                  "    token: \"123456:e2e\"\n"
                  "    chat_id: \"42\"\n"
                  "    api_base: " +
                  telegram.url() +
                  "\n"
                  "  webhook:\n"
                  "    url: " +
                  hook.url() + "/hook\n");
  }
  // The mails whose raw text holds `text`.
  size_t MailsWith(const std::string& text) {
    size_t n = 0;
    for (const auto& m : mail.Messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  std::string AllMail() {
    std::string all;
    for (const auto& m : mail.Messages()) all += m + "\n----\n";
    return all;
  }

  // The webhook and the Bot API stand-in each received `n` posts.
  bool PostedEach(size_t n) {
    return hook.Records("req").size() == n && telegram.Records("req").size() == n;
  }

  Peer mail{{"smtp"}};
  Peer telegram{{"http"}};
  Peer hook{{"http", "--status", "204", "--body", ""}};
};

TEST_F(Alerts, TheCutOffDumpIsAnnouncedOnceAndItsRepairToo) {
  const fs::path demo = dir / "demo";
  auto made = common::RunCollect(
      {std::string(AMBERVANE_SOURCE_DIR) + "/scripts/demo-repos", demo.string()}, {},
      stop.WithTimeout(120s));
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message());

  WriteServerConfig("60s");
  StartServer();
  const std::string host = "demo";
  WriteAgentConfig(host, Enroll(host),
                   {{.name = "cutoff", .repo = demo / "cutoff", .password_file = demo / "password"}});
  Query("UPDATE host SET pending_restore_test = 1 WHERE name = 'demo'");
  StartAgent();
  const std::string cut =
      "database dump shop.dump.zst in the newest backup — incomplete: the pg_dump custom-format "
      "archive stops after 13.8 KB in TABLE DATA public.orders";
  // The channels are sent in parallel: the posts may land just after the mail.
  ASSERT_TRUE(WaitUntil([&] { return MailsWith(cut) == 1 && PostedEach(1) && RunOver(host); }, 180s))
      << Results(host, "cutoff") << AllMail() << Logs();
  EXPECT_EQ(mail.Messages().size(), 1u) << AllMail();
  EXPECT_EQ(Query("SELECT kind, severity FROM alert WHERE acknowledged_at IS NULL"),
            "dump|fail\n");

  // The dump job runs again and writes whole dumps; the next check finds them complete.
  const fs::path dump = demo / "src/var/backups/postgres/shop.sql";
  std::string whole = ReadFile(dump);
  whole += "\\.\n\n--\n-- PostgreSQL database dump complete\n--\n\n";
  WriteFile(dump, whole);
  fs::copy_file(std::string(AMBERVANE_SOURCE_DIR) + "/scripts/demo/shop.dump.zst",
                demo / "src/var/backups/postgres/shop.dump.zst",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Restic(demo / "cutoff", {"backup", "-q", "--host", "ambervane-demo",
                                       (demo / "src").string()},
                     demo / "password")
                  .ok());
  Query("UPDATE host SET pending_restore_test = 1 WHERE name = 'demo'");
  const std::string repaired =
      "the database dumps in the newest backup of demo/cutoff are complete";
  ASSERT_TRUE(WaitUntil(
      [&] { return MailsWith(repaired) == 1 && PostedEach(2); }, 180s))
      << Results(host, "cutoff") << AllMail() << Logs();
  EXPECT_EQ(MailsWith(cut), 1u);
  EXPECT_EQ(mail.Messages().size(), 2u) << AllMail();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alert WHERE acknowledged_at IS NULL"), 0);
  ASSERT_TRUE(StopAgent());
}

TEST_F(Alerts, ASilentHostIsAnnouncedOnceAndItsReturnToo) {
  fs::create_directories(dir / "src/etc");
  WriteFile(dir / "src/etc/app.conf", std::string(512, 'a'));
  ASSERT_TRUE(InitRepo(dir / "repo"));
  ASSERT_TRUE(Backup(dir / "repo", dir / "src"));
  // The first scan of this period comes long after the agent's first report.
  WriteServerConfig("60s");
  StartServer();
  WriteAgentConfig("e2e-01", Enroll("e2e-01"),
                   {{.name = "main", .repo = dir / "repo", .password_file = password}});
  StartAgent();
  ASSERT_TRUE(WaitFor("SELECT last_seen IS NOT NULL FROM host", "1", 120s)) << Logs();
  ASSERT_TRUE(StopAgent());
  ASSERT_TRUE(StopServer(SIGTERM));
  EXPECT_NE(Logs().find("notifications enabled\" channels=email,telegram,webhook"),
            std::string::npos)
      << Logs();

  // Two hours without a report are far past the host's window.
  Query("UPDATE host SET last_seen = datetime('now', '-2 hours')");
  WriteServerConfig("1s");
  StartServer();
  const std::string silent = "the agent on e2e-01 has not reported within its expected window";
  ASSERT_TRUE(WaitUntil([&] { return MailsWith(silent) == 1 && PostedEach(1); }, 60s))
      << Logs();
  EXPECT_EQ(MailsWith("Subject: =?utf-8?q?=F0=9F=94=B4_Ambervane:_Host_e2e-01_is_silent?="), 1u)
      << AllMail();

  // A restart in the middle of the episode sends nothing again.
  ASSERT_TRUE(StopServer(SIGTERM));
  StartServer();  // returns once it listens, with the dead-man's switch armed
  std::this_thread::sleep_for(3s);  // several scans of the restarted server
  EXPECT_EQ(MailsWith(silent), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alert WHERE kind = 'silent'"), 1);

  StartAgent();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return MailsWith("the agent on e2e-01 is reporting again") == 1 && PostedEach(2);
      },
      120s))
      << Logs();
  EXPECT_EQ(MailsWith("Host_e2e-01_is_back"), 1u) << AllMail();
  EXPECT_EQ(mail.Messages().size(), 2u) << AllMail();
  EXPECT_EQ(Query("SELECT acknowledged_at IS NOT NULL FROM alert"), "1\n");
  ASSERT_TRUE(StopAgent());
}

}  // namespace
}  // namespace ambervane::e2e
