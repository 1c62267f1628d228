// The Telegram and webhook channels against stand-in HTTP peers on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/crypto.h"
#include "server/alert/telegram.h"
#include "server/alert/webhook.h"
#include "testutil/peer.h"

namespace ambervane::alert {
namespace {

using ::ambervane::testing::Peer;

constexpr const char* kToken = "123456:AAE-secret_token";

boost::json::object json(const std::string& text) { return boost::json::parse(text).as_object(); }
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v); }
std::string bodyOf(const boost::json::object& req) {
  return common::Base64Decode(std::string(req.at("body").as_string())).value_or("");
}

const Notification kAlert{.Title = "Host db-01 is silent", .Body = "gone", .Severity = "critical"};
common::Cancel limit() { return common::Cancel().WithTimeout(std::chrono::seconds(60)); }

TEST(Telegram, SendsTheMessageToTheBotURLOfTheAPIBase) {
  Peer peer({"http", "--status", "200", "--body", R"({"ok":true})"});
  TelegramNotifier tg({.Token = kToken, .ChatID = "-100200", .APIBase = peer.url() + "/"});
  auto sent = tg.Send(limit(), kAlert);
  ASSERT_TRUE(sent) << sent.error().message();
  auto reqs = peer.Records("req");
  ASSERT_EQ(reqs.size(), 1u);
  auto req = json(reqs[0]);
  EXPECT_EQ(str(req["path"]), std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(str(req["headers"].as_object()["content-type"]), "application/json");
  auto msg = json(bodyOf(req));
  EXPECT_EQ(str(msg["chat_id"]), "-100200");
  EXPECT_EQ(str(msg["text"]), "\U0001F534 Host db-01 is silent\n\ngone");
}

TEST(Telegram, AnAttachmentFollowsAsADocument) {
  Peer peer({"http"});
  TelegramNotifier tg({.Token = kToken, .ChatID = "42", .APIBase = peer.url()});
  Notification n = kAlert;
  n.Attach = Attachment{.Name = "report.html", .Type = "text/html", .Data = "<p>report</p>"};
  ASSERT_TRUE(tg.Send(limit(), n));
  auto reqs = peer.Records("req");
  ASSERT_EQ(reqs.size(), 2u);
  auto doc = json(reqs[1]);
  EXPECT_EQ(str(doc["path"]), std::string("/bot") + kToken + "/sendDocument");
  const std::string type(doc["headers"].as_object()["content-type"].as_string());
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const std::string body = bodyOf(doc);
  EXPECT_NE(body.find("name=\"chat_id\"\r\n\r\n42\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"document\"; filename=\"report.html\""), std::string::npos) << body;
  EXPECT_NE(body.find("\r\n\r\n<p>report</p>\r\n"), std::string::npos) << body;
}

TEST(Telegram, ErrorsNameTheProblemButNeverTheToken) {
  struct Case {
    std::vector<std::string> peer;
    std::string want;
  };
  const Case cases[] = {
      {{"http", "--status", "401", "--body", R"({"ok":false,"description":"Unauthorized"})"},
       "telegram: Unauthorized"},
      {{"http", "--status", "502", "--type", "text/html", "--body", "<html>Bad Gateway</html>"},
       "telegram returned 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    Peer peer(c.peer);
    auto sent = TelegramNotifier({.Token = kToken, .ChatID = "1", .APIBase = peer.url()})
                    .Send(limit(), kAlert);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.want);
  }
  // Nothing listens on port 1.
  auto sent = TelegramNotifier({.Token = kToken, .ChatID = "1", .APIBase = "http://127.0.0.1:1"})
                  .Send(limit(), kAlert);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "can't reach Telegram (http://127.0.0.1:1)");
}

TEST(Telegram, LongTextIsCutAt4000CharactersAndBadBytesReplaced) {
  Notification n{.Title = "T", .Body = std::string(5000, 'x'), .Severity = "ok"};
  const std::string text = telegramText(n);
  // "✅ T\n\n" is 5 code points; the cut keeps 4000 of them and adds "…".
  EXPECT_EQ(text, "\u2705 T\n\n" + std::string(3995, 'x') + "\u2026");
  n.Body = std::string(3995, '\xc3');  // lone lead bytes: each one becomes U+FFFD
  const std::string fixed = telegramText(n);
  EXPECT_EQ(fixed.find('\xc3' + std::string("x")), std::string::npos);
  EXPECT_TRUE(fixed.ends_with("\uFFFD")) << "exactly 4000 code points are not cut";
  EXPECT_EQ(telegramText({.Title = "T", .Body = "", .Severity = "x"}), "\u2022 T\n\n");
}

TEST(Webhook, PostsTheJsonAndTakesA2xxAsSuccess) {
  Peer peer({"http", "--status", "204", "--body", ""});
  Notification n{.Title = "Backups stopped on h/r", .Body = "no new \xff backup", .Severity = "warn"};
  auto sent = WebhookNotifier({.URL = peer.url() + "/hook?k=1"}).Send(limit(), n);
  ASSERT_TRUE(sent) << sent.error().message();
  auto req = json(peer.Records("req").at(0));
  EXPECT_EQ(str(req["path"]), "/hook?k=1");
  EXPECT_EQ(str(req["headers"].as_object()["content-type"]), "application/json");
  EXPECT_EQ(bodyOf(req),
            "{\"body\":\"no new \uFFFD backup\",\"severity\":\"warn\","
            "\"text\":\"\U0001F7E1 **Backups stopped on h/r**\\nno new \uFFFD backup\","
            "\"title\":\"Backups stopped on h/r\"}");
}

TEST(Webhook, AFailingOrSilentReceiverFails) {
  Peer failing({"http", "--status", "500", "--body", "boom"});
  auto sent = WebhookNotifier({.URL = failing.url()}).Send(limit(), kAlert);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "webhook returned 500 Internal Server Error");

  Peer silent({"http", "--hang"});
  auto hung = WebhookNotifier({.URL = silent.url()})
                  .Send(common::Cancel().WithTimeout(std::chrono::milliseconds(1500)), kAlert);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(common::ErrorKind::kDeadline)) << hung.error().message();
}


TEST(Webhook, CredentialsInTheURLGoAsBasicAuthenticationOnly) {
  Peer peer({"http", "--status", "401", "--body", ""});
  // "p@ss:word" percent-encoded in the URL, as a browser would write it.
  const std::string url = "http://hook-user:p%40ss%3Aword@127.0.0.1:" +
                          std::to_string(peer.port()) + "/hook";
  EXPECT_EQ(webhookTarget(url).URL, peer.url() + "/hook");
  auto sent = WebhookNotifier({.URL = url}).Send(limit(), kAlert);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().find("p@ss"), std::string::npos);
  EXPECT_EQ(sent.error().message().find("hook-user"), std::string::npos);
  auto req = json(peer.Records("req").at(0));
  EXPECT_EQ(str(req["path"]), "/hook");
  EXPECT_EQ(str(req["headers"].as_object()["authorization"]),
            "Basic " + common::Base64Encode("hook-user:p@ss:word"));
  // Without user information nothing is added.
  EXPECT_EQ(webhookTarget("https://example.com/a@b").Authorization, "");
  EXPECT_EQ(webhookTarget("https://example.com/a@b").URL, "https://example.com/a@b");
}

// What a peer's answer makes of a queued message: delivered, tried again later, or refused for
// good.
TEST(HttpChannels, AnswersDecideWhetherAMessageIsTriedAgain) {
  using Kind = Outcome::Kind;
  struct Case {
    std::string status;
    std::string body;
    Kind webhook, telegram;
  };
  const Case cases[] = {
      {"204", "", Kind::kSent, Kind::kRetry},  // Telegram wants 200
      {"200", R"({"ok":true})", Kind::kSent, Kind::kSent},
      {"401", R"({"ok":false,"description":"Unauthorized"})", Kind::kRefused, Kind::kRefused},
      {"403", "", Kind::kRefused, Kind::kRefused},
      {"404", "", Kind::kRefused, Kind::kRefused},
      {"429", R"({"ok":false,"parameters":{"retry_after":7}})", Kind::kRetry, Kind::kRetry},
      {"500", "", Kind::kRetry, Kind::kRetry},
      {"502", "<html>", Kind::kRetry, Kind::kRetry},
  };
  const common::Cancel stop;
  const std::vector<Notification> two{kAlert, kAlert};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Peer peer({"http", "--status", c.status, "--body", c.body});
    auto hook = WebhookNotifier({.URL = peer.url()}).Deliver(stop, two);
    ASSERT_EQ(hook.size(), 2u);
    EXPECT_EQ(hook[0].What, c.webhook);
    auto tg = TelegramNotifier({.Token = kToken, .ChatID = "1", .APIBase = peer.url()})
                  .Deliver(stop, two);
    ASSERT_EQ(tg.size(), 2u);
    EXPECT_EQ(tg[0].What, c.telegram);
    if (c.status == "429") {
      // Flood control: the wait Telegram asks for, and the next message not even tried.
      EXPECT_EQ(tg[0].RetryAfter, std::chrono::seconds(7));
      EXPECT_EQ(tg[1].What, Kind::kUntried);
    }
  }
}

}  // namespace
}  // namespace ambervane::alert
