// Alerts through the real server to real peers, from the report that raises them to the
// mailbox, the Bot API stand-in and the webhook receiver: a burst of failing hosts against a
// mail server that takes one connection at a time, and the operator's own wording.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "protocol/records_json.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"
#include "testutil/failing_report.h"
#include "testutil/eventually.h"
#include "testutil/peer.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Eventually;
using ambervane::testing::Peer;
using ambervane::testing::ServerFixture;
using namespace std::chrono_literals;
namespace json = boost::json;

json::value PostedBody(const std::string& record) {
  auto req = json::parse(record);
  return json::parse(common::Base64Decode(std::string(req.at("body").as_string())).value_or("{}"));
}

std::string MessageIdOf(const std::string& mail) {
  static const std::regex kId("\r\nMessage-ID: <([0-9a-f]+)@example.com>\r\n");
  std::smatch m;
  return std::regex_search(mail, m, kId) ? m[1].str() : "";
}

class AlertDelivery : public ::testing::Test {
 protected:
  // The server with the webhook to `hook`; the senders try again at once after a failure.
  static Config WithWebhook(const Peer& hook) {
    Config cfg = ServerFixture::PlainConfig();
    cfg.Notify.Webhook.URL = hook.url() + "/hook";
    cfg.Outbox.Retry = {.First = 0s, .Max = 0s};
    return cfg;
  }
  static store::NotifySettings Channels(const Peer& smtp, const Peer& bot) {
    store::NotifySettings s = store::DefaultNotifySettings();
    s.SMTPHost = "127.0.0.1";
    s.SMTPPort = smtp.port();
    s.SMTPFrom = "ambervane@example.com";
    s.SMTPTo = "ops@example.com";
    s.TGToken = "123:abc";
    s.TGChat = "42";
    s.TGAPIBase = bot.url();
    return s;
  }
  // Enrols the hosts and posts each one's failing report, `parallel` at a time.
  static void FailAll(ServerFixture& f, int hosts, int parallel) {
    std::vector<std::pair<std::string, std::string>> agents;
    for (int i = 0; i < hosts; ++i) {
      const std::string name = "host-" + std::to_string(1000 + i);
      agents.emplace_back(name, f.store().EnrollHost(name).value());
    }
    const common::Time now = common::Time::Now();
    std::atomic<int> next{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < parallel; ++p) {
      posters.emplace_back([&] {
        for (int i = next++; i < hosts; i = next++) {
          auto r = Fetch(f.port(), {.method = "POST",
                                    .target = "/api/v1/report",
                                    .body = protocol::ToJsonText(ambervane::testing::FailingJobReport(
                                        agents[i].first, now)),
                                    .headers = {{"Authorization", "Bearer " + agents[i].second}}});
          EXPECT_EQ(r.status, 200) << r.body();
        }
      });
    }
    for (auto& t : posters) t.join();
  }
};

TEST_F(AlertDelivery, ABurstOfFailingHostsReachesEveryChannelOnceEach) {
  constexpr int kHosts = 300;
  // Like a mail server's limit of connections per client, at its tightest: a second connection
  // is greeted with 421.
  Peer smtp({"smtp", "--cap", "1"});
  Peer bot({"http"});
  Peer hook({"http", "--status", "204", "--body", ""});
  ServerFixture f(WithWebhook(hook));
  ASSERT_TRUE(f.store().SaveNotifySettings(Channels(smtp, bot)));
  FailAll(f, kHosts, 8);
  ASSERT_TRUE(Eventually(
      [&] {
        return smtp.Messages().size() >= kHosts && bot.Records("req").size() >= kHosts &&
               hook.Records("req").size() >= kHosts;
      },
      300s))
      << smtp.Messages().size() << " mails, " << bot.Records("req").size() << " Telegram, "
      << hook.Records("req").size() << " webhook posts";

  std::multiset<std::string> mail_ids, hook_ids;
  for (const auto& m : smtp.Messages()) mail_ids.insert(MessageIdOf(m));
  for (const auto& r : hook.Records("req")) hook_ids.insert(std::string(PostedBody(r).at("id").as_string()));
  std::multiset<std::string> tg_hosts;
  static const std::regex kHost("Backup job failing on (host-[0-9]+)/system");
  for (const auto& r : bot.Records("req")) {
    std::smatch m;
    const std::string text(PostedBody(r).at("text").as_string());
    ASSERT_TRUE(std::regex_search(text, m, kHost)) << text;
    tg_hosts.insert(m[1].str());
  }
  // Every message once per channel: as many distinct ids as messages, the same on both.
  EXPECT_EQ(std::set<std::string>(mail_ids.begin(), mail_ids.end()).size(), size_t{kHosts});
  EXPECT_EQ(mail_ids, hook_ids);
  EXPECT_EQ(std::set<std::string>(tg_hosts.begin(), tg_hosts.end()).size(), size_t{kHosts});
  EXPECT_EQ(tg_hosts.size(), size_t{kHosts});
  EXPECT_FALSE(mail_ids.contains(""));
  ASSERT_TRUE(Eventually([&] { return f.store().OutboxBacklog().value().empty(); }));
  EXPECT_TRUE(f.server().dispatcher().Failing().empty());
  EXPECT_LE(smtp.Peak(), 2);  // never more than the two connections the e-mail sender opens
}

TEST_F(AlertDelivery, AnImmediateAlertSpeaksTheOperatorsOwnWords) {
  Peer smtp({"smtp"});
  Peer bot({"http"});
  Peer hook({"http", "--status", "204", "--body", ""});
  ServerFixture f(WithWebhook(hook));
  ASSERT_TRUE(f.store().SaveNotifySettings(Channels(smtp, bot)));
  // Worded on the notifications page, as the operator would.
  json::object form = store::ToJson(Channels(smtp, bot)).as_object();
  form["smtp_pass"] = "";
  form["tg_token"] = "";
  form["messages"] = json::object{
      {"job", {{"custom", true},
               {"problem", "Nightly job broke: {where}\nSee {host} now. {detail}"},
               {"fixed", ""}}}};
  const std::string host = "127.0.0.1:" + std::to_string(f.port());
  auto saved = Fetch(f.port(), {.method = "POST",
                                .target = "/notifications",
                                .body = json::serialize(form),
                                .headers = {{"Host", host}, {"Origin", "http://" + host}}});
  ASSERT_EQ(saved.status, 200) << saved.body();

  FailAll(f, 1, 1);
  ASSERT_TRUE(Eventually([&] {
    return smtp.Messages().size() == 1 && bot.Records("req").size() == 1 &&
           hook.Records("req").size() == 1;
  })) << f.logs();
  EXPECT_NE(smtp.Messages()[0].find("Subject: =?utf-8?q?=F0=9F=9F=A1_Ambervane:_Nightly_job_broke:"
                                    "_host-1000/system?="),
            std::string::npos)
      << smtp.Messages()[0];
  EXPECT_NE(smtp.Messages()[0].find("\r\n\r\nSee host-1000 now. the backup job "), std::string::npos);
  EXPECT_EQ(PostedBody(hook.Records("req")[0]).at("title").as_string(),
            "Nightly job broke: host-1000/system");
  const std::string text(PostedBody(bot.Records("req")[0]).at("text").as_string());
  EXPECT_TRUE(text.starts_with("\U0001F7E1 Nightly job broke: host-1000/system\n\nSee host-1000 now."))
      << text;
}

}  // namespace
}  // namespace ambervane::server
