// Alerts from the real programs to a real SMTP server, a Bot API stand-in and a webhook
// receiver, one message per channel and event: the quickstart's cut-off dump is announced once
// and its repair too; a host that falls silent is announced once per silence, a server restart
// in the middle of the episode sends nothing again, and the agent's return sends the recovery;
// the server's own downtime is no host's silence; a server killed with messages queued sends
// them all after its restart, a repeat only of what was on the wire, with the same id.
#include <signal.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "agent/pin.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/process.h"
#include "e2e/e2e_fixture.h"
#include "protocol/records_json.h"
#include "server/store/store.h"
#include "testutil/failing_report.h"
#include "testutil/paths.h"
#include "testutil/peer.h"

namespace ambervane::e2e {
namespace {

using ::ambervane::testing::Peer;

constexpr const char* kMetricsToken = "e2e-metrics";

class Alerts : public E2E {
 protected:
  // server.yaml with the test's SMTP server and webhook receiver; `scan` is the dead-man's
  // switch period.
  void WriteServerConfig(const std::string& scan) {
    fs::create_directories(dir / "configs");
    WriteFile(dir / "configs/server.yaml",
              "deadman_scan_interval: " + scan +
                  "\n"
                  "metrics_token: " + kMetricsToken + "\n"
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

  // Scans of the dead-man's switch since the running server started, from its metrics.
  int64_t Scans() {
    common::HttpClient client({.timeout = 10s, .pin = agent::normalizePin(pin)});
    auto r = client.Do(stop, {.url = "https://127.0.0.1:" + std::to_string(port) + "/metrics",
                              .headers = {{"Authorization", std::string("Bearer ") + kMetricsToken}}});
    if (!r || r->status != 200) return -1;
    const std::string line = "\nambervane_deadman_scans_total ";
    const size_t at = r->body.find(line);
    return at == std::string::npos ? -1 : std::stoll(r->body.substr(at + line.size()));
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
  auto made =
      common::RunCollect({ambervane::testing::SourceDir() + "/scripts/demo-repos", demo.string()},
                         {}, stop.WithTimeout(120s));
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
  fs::copy_file(ambervane::testing::SourceDir() + "/scripts/demo/shop.dump.zst",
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
  WriteServerConfig("1s");
  StartServer();
  EXPECT_NE(Logs().find("notifications enabled\" channels=email,telegram,webhook"),
            std::string::npos)
      << Logs();
  WriteAgentConfig("e2e-01", Enroll("e2e-01"),
                   {{.name = "main", .repo = dir / "repo", .password_file = password}});
  StartAgent();
  ASSERT_TRUE(WaitFor("SELECT last_seen IS NOT NULL FROM host", "1", 120s)) << Logs();
  ASSERT_TRUE(StopAgent());

  // A host that reports every 10 seconds is silent 40 seconds after its last report; the last
  // report was long ago, but silence counts from the server's start at the earliest.
  Query("UPDATE host SET last_seen = datetime('now', '-2 hours'), expected_report_interval = 10");
  const std::string silent = "the agent on e2e-01 has not reported within its expected window";
  ASSERT_TRUE(WaitUntil([&] { return MailsWith(silent) == 1 && PostedEach(1); }, 120s))
      << Logs();
  EXPECT_EQ(MailsWith("Subject: =?utf-8?q?=F0=9F=94=B4_Ambervane:_Host_e2e-01_is_silent?="), 1u)
      << AllMail();

  // A restart in the middle of the episode sends nothing again, however many scans run.
  ASSERT_TRUE(StopServer(SIGTERM));
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return Scans() >= 3; }, 60s)) << Logs();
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

TEST_F(Alerts, TheServersOwnDowntimeIsNoHostsSilence) {
  WriteServerConfig("1s");
  StartServer();
  Enroll("db-01");
  // The host reported every 15 minutes until 25 minutes ago, when the server went down.
  ASSERT_TRUE(StopServer(SIGTERM));
  Query("UPDATE host SET last_seen = datetime('now', '-25 minutes')");
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return Scans() >= 3; }, 60s)) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alert"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_TRUE(mail.Messages().empty()) << AllMail();
}

TEST_F(Alerts, AServerKilledWithMessagesQueuedSendsThemAllAfterItsRestart) {
  constexpr int kHosts = 100;
  // Before the kill the webhook's receiver takes posts and never answers, so every message is
  // still queued and the first ones are on the wire; after it, a receiver that answers.
  Peer hung({"http", "--hang"});
  Peer hook({"http", "--status", "204", "--body", ""});
  auto webhook_to = [&](const Peer& p) {
    fs::create_directories(dir / "configs");
    WriteFile(dir / "configs/server.yaml", "notify:\n  webhook:\n    url: " + p.url() + "/hook\n");
  };
  webhook_to(hung);
  StartServer();
  std::vector<std::pair<std::string, std::string>> agents;
  {
    // Enrolled beside the running server, as "-enroll" would, without a process per host.
    auto store = store::Store::Open((dir / "data/ambervane.db").string());
    ASSERT_TRUE(store) << store.error().message();
    for (int i = 0; i < kHosts; ++i) {
      const std::string name = "host-" + std::to_string(100 + i);
      agents.emplace_back(name, (*store)->EnrollHost(name).value());
    }
    ASSERT_TRUE((*store)->Close());
  }
  common::HttpClient client({.timeout = 60s, .pin = agent::normalizePin(pin)});
  const common::Time now = common::Time::Now();
  for (const auto& [name, token] : agents) {
    auto r = client.Do(stop, {.method = "POST",
                              .url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/report",
                              .headers = {{"Authorization", "Bearer " + token},
                                          {"Content-Type", "application/json"}},
                              .body = protocol::ToJsonText(
                                  ambervane::testing::FailingJobReport(name, now))});
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  }
  ASSERT_TRUE(WaitUntil([&] { return !hung.Records("req").empty(); }, 60s)) << Logs();
  ASSERT_TRUE(StopServer(SIGKILL));
  std::set<std::string> queued;
  for (const std::string& id : Lines(Query("SELECT message_id FROM outbox"))) queued.insert(id);
  ASSERT_EQ(queued.size(), size_t{kHosts});

  webhook_to(hook);
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM outbox") == 0; }, 120s))
      << Logs();
  // Each post with its id as a field and a header.
  auto ids = [](const Peer& p) {
    std::multiset<std::string> out;
    for (const auto& r : p.Records("req")) {
      auto req = boost::json::parse(r);
      auto body = boost::json::parse(
          common::Base64Decode(std::string(req.at("body").as_string())).value_or("{}"));
      const std::string id(body.at("id").as_string());
      EXPECT_EQ(std::string(req.at("headers").at("idempotency-key").as_string()), id);
      out.insert(id);
    }
    return out;
  };
  // After the restart every message arrived once. The posts that were on the wire before the
  // kill come again with the same id, so that a receiver can tell the repeat.
  const std::multiset<std::string> after = ids(hook);
  EXPECT_EQ(after, std::multiset<std::string>(queued.begin(), queued.end()));
  for (const std::string& id : ids(hung)) EXPECT_TRUE(queued.contains(id)) << id;
}

}  // namespace
}  // namespace ambervane::e2e
