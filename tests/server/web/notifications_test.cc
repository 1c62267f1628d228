// The notifications page and its three posts through the real server: what the form keeps,
// what it corrects, what it refuses, that secrets never go back to the browser, and test
// messages and the report on demand reaching a real SMTP server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "common/crypto.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"
#include "server/web/pages.h"
#include "testutil/eventually.h"
#include "testutil/peer.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Peer;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;

namespace json = boost::json;

// Distinctive enough to search for: the page test looks for both strings in the HTML and must find
// neither, while the delivery tests expect them at the SMTP and Bot API peers, which shows that a
// blank field was filled from the store.
constexpr const char* kPass = "pa55-secret-word";
constexpr const char* kToken = "123:bot-token-secret";

// The usual path through a test: StoreSecrets writes settings straight to the store, Stored reads
// them back, Form turns them into what the browser would post, the test edits that object, and
// Post sends it. A second Stored then shows what the server kept. Each test gets a fresh fixture
// and so its own server, but the cases of one table share it and must reset the settings
// themselves.
class NotificationsTest : public ::testing::Test {
 protected:
  // A post from our own page (sign-in is off; the client is this machine).
  Reply Post(const std::string& target, const std::string& body) {
    // Host and Origin are built from the same string so that they name the same place. The sign-in
    // tests behind nginx show a 403 when the origin differs from the one the server expects.
    const std::string host = "127.0.0.1:" + std::to_string(f.port());
    return Fetch(f.port(), {.method = "POST",
                            .target = target,
                            .body = body,
                            .headers = {{"Host", host},
                                        {"Origin", "http://" + host},
                                        {"Content-Type", "application/json"}}});
  }
  // Form tests use this overload. The string one above sends its body untouched, which
  // BadBodiesAreRefused needs for text that is not JSON at all.
  Reply Post(const std::string& target, const json::object& form) {
    return Post(target, json::serialize(form));
  }
  // Reads the store directly, so the secrets come back in clear, unlike on the page. EXPECT is
  // used because ASSERT cannot return from a function with a value; after a failed read the test
  // goes on with empty settings and is already marked as failed.
  store::NotifySettings Stored() {
    auto s = f.store().NotifySettings();
    EXPECT_TRUE(s);
    return s.value_or(store::NotifySettings{});
  }
  // The settings the page would post back for `s`, secrets left blank as the page has them.
  static json::object Form(const store::NotifySettings& s) {
    // Assigning through the brackets overwrites a key or adds it, so both secret fields are
    // present and blank whatever ToJson wrote for them.
    json::object o = store::ToJson(s).as_object();
    o["smtp_pass"] = "";
    o["tg_token"] = "";
    return o;
  }
  void StoreSecrets(const std::string& smtp_host = "mail.example.com", int64_t port = 587) {
    store::NotifySettings s = store::DefaultNotifySettings();
    s.SMTPHost = smtp_host;
    s.SMTPPort = port;
    s.SMTPUser = "ops";
    s.SMTPPass = kPass;
    s.SMTPFrom = "ambervane@example.com";
    s.SMTPTo = "ops@example.com";
    s.TGToken = kToken;
    s.TGChat = "42";
    ASSERT_TRUE(f.store().SaveNotifySettings(s));
  }

  // Built before the test body and destroyed after it, so the server outlives any Peer declared
  // inside a test.
  ServerFixture f;
};

TEST_F(NotificationsTest, ThePageShowsOnlyThatASecretIsStored) {
  StoreSecrets();
  store::NotifySettings s = Stored();
  // The leading quote and bracket would close an attribute value and its tag, so the script would
  // become live if the address were printed into the field unescaped. Saving through the store
  // puts it there without passing the form.
  s.SMTPFrom = "\"><script>alert(1)</script>";
  s.Messages["stale"] = {.Custom = true, .Problem = "<img src=x onerror=alert(2)>", .Fixed = ""};
  ASSERT_TRUE(f.store().SaveNotifySettings(s));
  Reply r = Fetch(f.port(), {.target = "/notifications"});
  ASSERT_EQ(r.status, 200) << r.body();
  const std::string& page = r.message.body();
  EXPECT_NE(page.find("<title>Ambervane — Notifications</title>"), std::string::npos);
  EXPECT_EQ(page.find(kPass), std::string::npos);
  EXPECT_EQ(page.find(kToken), std::string::npos);
  // An empty value with this placeholder tells the operator that a secret exists without giving it
  // away. The same blank value, posted back, means keep the stored one.
  EXPECT_NE(page.find("name=\"smtp_pass\" value=\"\" placeholder=\"saved — leave empty to keep\""),
            std::string::npos);
  EXPECT_NE(page.find("name=\"tg_token\" value=\"\" placeholder=\"saved — leave empty to keep\""),
            std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  // The two checks before this would also pass if the text were simply left out. Finding its
  // escaped form proves that it is shown, only harmlessly.
  EXPECT_NE(page.find(htmlEscape("<img src=x onerror=alert(2)>")), std::string::npos);
  // 19 kinds, 17 of them on (good news is off by default).
  EXPECT_NE(page.find("<span id=\"send-on\">17</span> of 19 on"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"now\" selected>Immediately, one by one</option>"),
            std::string::npos);
  EXPECT_NE(page.find("<script src=\"/static/notify.js\"></script>"), std::string::npos);
  auto hashes = inlineScriptHashes(page);
  ASSERT_TRUE(hashes);
  const std::string csp(r.message["Content-Security-Policy"]);
  // The hashes come as one string separated by spaces. For "a b" the first round takes "a" and
  // moves to 2; the second finds no space, takes the rest and sets the position to the size, which
  // ends the loop. Each hash must appear in the policy header, or the browser would refuse to run
  // that inline script.
  for (size_t at = 0; at < hashes->size();) {
    size_t end = hashes->find(' ', at);
    EXPECT_NE(csp.find(hashes->substr(at, end - at)), std::string::npos);
    at = end == std::string::npos ? hashes->size() : end + 1;
  }
  // The page only refers to this script, so its being served needs a check of its own.
  EXPECT_EQ(Fetch(f.port(), {.target = "/static/notify.js"}).status, 200);
}

TEST_F(NotificationsTest, UndeliveredMessagesAreListedAndCanBeSentAgain) {
  Peer smtp({"smtp"});
  StoreSecrets("127.0.0.1", smtp.port());
  // The returned ids are what the page lists in data-ids and what the outbox post takes. The
  // markup inside the server's answer is there to check escaping further down.
  const int64_t refused =
      ambervane::testing::UndeliveredMessage(f.store(), "email", "Host db-01 is silent",
                                             "550 <b>mailbox</b> unavailable", common::Time::Now());
  const int64_t other = ambervane::testing::UndeliveredMessage(
      f.store(), "email", "Backups stopped on db-01/pg-wal", "550 no", common::Time::Now());
  Reply r = Fetch(f.port(), {.target = "/notifications"});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body().find("<b>Email</b>: messages are not being delivered since "),
            std::string::npos);
  // The mail server's answer is text from outside, so its tags must arrive escaped. The count
  // covers both messages stored above.
  EXPECT_NE(r.body().find("550 &lt;b&gt;mailbox&lt;/b&gt; unavailable. 2 messages waiting or "
                          "given up (listed below)"),
            std::string::npos)
      << r.body().substr(0, 4000);
  // Telegram is configured and routed too, but never failed.
  EXPECT_EQ(r.body().find("<b>Telegram</b>: messages"), std::string::npos);
  EXPECT_NE(r.body().find("<td>Email</td><td>Host db-01 is silent</td>"), std::string::npos);
  EXPECT_NE(r.body().find("<td>given up</td>"), std::string::npos);
  // The ids stand in order, joined by a comma without a space: ids 1 and 2 would give
  // data-ids="1,2".
  EXPECT_NE(r.body().find("data-ids=\"" + std::to_string(refused) + "," + std::to_string(other) +
                          "\">Send all again</button>"),
            std::string::npos);

  // One is discarded, the other sent again: it reaches the mail server, and nothing is left.
  Reply discard = Post("/notifications/outbox",
                       json::object{{"action", "discard"}, {"ids", json::array{other}}});
  ASSERT_EQ(discard.status, 200) << discard.body();
  // The reply counts the messages that were changed, here the single id that was sent.
  EXPECT_EQ(discard.body(), "{\"changed\":1}\n");
  Reply again = Post("/notifications/outbox",
                     json::object{{"action", "resend"}, {"ids", json::array{refused}}});
  ASSERT_EQ(again.status, 200) << again.body();
  // A successful reply is not taken to mean that the mail has already gone out, so the test polls
  // the peer.
  ASSERT_TRUE(ambervane::testing::Eventually([&] { return !smtp.Messages().empty(); })) << f.logs();
  // The title travels in an encoded header, where Q-encoding writes a space as an underscore, so a
  // search for the plain title would miss it.
  EXPECT_NE(smtp.Messages()[0].find("Host_db-01_is_silent"), std::string::npos);
  // The peer can hold the mail before the dispatcher has noted the success, so this needs its own
  // wait. Without it the page fetched below could still show the failure.
  EXPECT_TRUE(
      ambervane::testing::Eventually([&] { return f.server().dispatcher().Failing().empty(); }));
  // Exactly one mail: the discarded message must not have gone out along with the one sent again.
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(Fetch(f.port(), {.target = "/notifications"}).body().find("Messages not delivered"),
            std::string::npos);
  // An unknown action is refused even with no ids to act on; in the next check the action is valid
  // but ids is a string instead of an array.
  EXPECT_EQ(Post("/notifications/outbox", json::object{{"action", "burn"}, {"ids", json::array{}}})
                .status,
            400);
  EXPECT_EQ(Post("/notifications/outbox", json::object{{"action", "resend"}, {"ids", "1"}}).status,
            400);
}

// A stored password or token goes only where it was stored for: a form that names another
// server with the secret left blank is refused, before anything is sent.
TEST_F(NotificationsTest, AStoredSecretGoesOnlyToItsOwnDestination) {
  // Both peers really listen, so a secret sent to the wrong place would be recorded rather than
  // lost in a failed connection. They must still be empty after the last case.
  Peer smtp({"smtp"});
  Peer bot({"http"});
  struct Case {
    std::string name;
    std::string target;  // the post
    std::function<void(json::object&)> edit;
    std::string error;  // "" when the post is taken
    // Runs against the store after the post, whether it was refused or taken.
    std::function<void(const store::NotifySettings&)> check;
  };
  // For refused posts: both secrets and the old server must still be stored, so a refusal may not
  // save part of the form.
  const auto kept = [](const store::NotifySettings& s) {
    EXPECT_EQ(s.SMTPPass, kPass);
    EXPECT_EQ(s.TGToken, kToken);
    EXPECT_EQ(s.SMTPHost, "mail.example.com");
  };
  const std::string mail_again = "the SMTP server or port changed — type the password again";
  const std::string token_again = "the Telegram API address changed — type the bot token again";
  // The stored destination is mail.example.com, port 587. Changing the host alone or the port
  // alone is enough to make it another destination, so each has its own case.
  const Case cases[] = {
      {"save: another server, password blank", "/notifications",
       [&](json::object& o) { o["smtp_host"] = "127.0.0.1"; }, mail_again, kept},
      {"save: another port, password blank", "/notifications",
       [&](json::object& o) { o["smtp_port"] = 465; }, mail_again, kept},
      {"save: another server with its password", "/notifications",
       [&](json::object& o) {
         // A password typed along with the new server belongs to that server, so the post is taken
         // and the old password is replaced.
         o["smtp_host"] = "smtp.example.org";
         o["smtp_pass"] = "other";
       },
       "",
       [](const store::NotifySettings& s) {
         EXPECT_EQ(s.SMTPHost, "smtp.example.org");
         EXPECT_EQ(s.SMTPPass, "other");
       }},
      {"save: no server any more, the password goes with it", "/notifications",
       [&](json::object& o) { o["smtp_host"] = ""; }, "",
       [](const store::NotifySettings& s) {
         EXPECT_EQ(s.SMTPHost, "");
         // With the server gone the password has no destination left. If it stayed, it could later
         // be paired with a server it was never typed for.
         EXPECT_EQ(s.SMTPPass, "");
       }},
      {"save: another Bot API, token blank", "/notifications",
       [&](json::object& o) { o["tg_api_base"] = bot.url(); }, token_again, kept},
      {"test mail to another server, password blank", "/notifications/test",
       [&](json::object& o) {
         // The channel field tells the test post what to send. The host and port lead to the
         // listening peer, so a send that slipped past the refusal would show up in its records.
         o["channel"] = "email";
         o["smtp_host"] = "127.0.0.1";
         o["smtp_port"] = smtp.port();
       },
       mail_again, kept},
      {"test message to another Bot API, token blank", "/notifications/test",
       [&](json::object& o) {
         o["channel"] = "telegram";
         o["tg_api_base"] = bot.url();
       },
       token_again, kept},
      {"the report to another server, password blank", "/notifications/send-report",
       [&](json::object& o) {
         o["smtp_host"] = "127.0.0.1";
         o["smtp_port"] = smtp.port();
       },
       mail_again, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets what the previous case saved. Without this, the case after "another server with its
    // password" would start from smtp.example.org and the password "other".
    StoreSecrets();
    json::object form = Form(Stored());
    c.edit(form);
    Reply r = Post(c.target, form);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body();
    } else {
      EXPECT_EQ(r.status, 400);
      // The expected body is serialized from an object, so quoting follows the JSON rules, and it
      // ends with a newline.
      EXPECT_EQ(r.body(), json::serialize(json::object{{"error", c.error}}) + "\n");
    }
    c.check(Stored());
  }
  // Checked once after all cases: no login attempt, no mail and no Bot API request may have come
  // from any of them.
  EXPECT_TRUE(smtp.Records("auth").empty());
  EXPECT_TRUE(smtp.Messages().empty());
  EXPECT_TRUE(bot.Records("req").empty());
  // The page tells where a saved secret goes.
  StoreSecrets();
  EXPECT_NE(Fetch(f.port(), {.target = "/notifications"})
                .body()
                .find("The saved password goes only to the saved server and port"),
            std::string::npos);
}

TEST_F(NotificationsTest, SavingCorrectsWhatIsOutOfRange) {
  StoreSecrets();
  // Longer than the 2000 characters that a message text may keep.
  const std::string long_text(3000, 'x');
  struct Case {
    std::string name;
    std::function<void(json::object&)> edit;
    std::function<void(const store::NotifySettings&)> check;
  };
  // These posts all answer 200, since a bad value is corrected rather than refused. The port cases
  // also depend on order: 0 becomes 587, which equals the stored port, so the blank password is
  // accepted. Comparing the raw 0 with 587 would look like another destination and ask for the
  // password again.
  const Case cases[] = {
      {"a blank password and token keep the stored ones", [](json::object&) {},
       [](const store::NotifySettings& s) {
         EXPECT_EQ(s.SMTPPass, kPass);
         EXPECT_EQ(s.TGToken, kToken);
       }},
      {"a new password replaces the stored one", [](json::object& o) { o["smtp_pass"] = "new"; },
       [](const store::NotifySettings& s) { EXPECT_EQ(s.SMTPPass, "new"); }},
      {"port 0", [](json::object& o) { o["smtp_port"] = 0; },
       [](const store::NotifySettings& s) { EXPECT_EQ(s.SMTPPort, 587); }},
      {"port 70000", [](json::object& o) { o["smtp_port"] = 70000; },
       [](const store::NotifySettings& s) { EXPECT_EQ(s.SMTPPort, 587); }},
      {"port 465, with the password typed again for it",
       [](json::object& o) {
         // A valid port other than the stored 587 is a new destination, so the password has to be
         // typed even though it is the same one.
         o["smtp_port"] = 465;
         o["smtp_pass"] = kPass;
       },
       [](const store::NotifySettings& s) { EXPECT_EQ(s.SMTPPort, 465); }},
      {"unknown periods and a time that is no time",
       [](json::object& o) {
         o["alert_when"] = "hourly";
         o["report_when"] = "hourly";
         o["send_at"] = "25:00";
       },
       [](const store::NotifySettings& s) {
         // The same unknown word falls back differently in each field: alerts go out at once,
         // while reports stay off. An hour of 25 gives way to 09:00.
         EXPECT_EQ(s.AlertWhen, "now");
         EXPECT_EQ(s.ReportWhen, "off");
         EXPECT_EQ(s.SendAt, "09:00");
       }},
      {"known periods and times",
       [](json::object& o) {
         o["alert_when"] = "week";
         o["report_when"] = "month";
         o["send_at"] = "7:30";
       },
       [](const store::NotifySettings& s) {
         EXPECT_EQ(s.AlertWhen, "week");
         EXPECT_EQ(s.ReportWhen, "month");
         // A valid time is stored as typed; no leading zero is added.
         EXPECT_EQ(s.SendAt, "7:30");
       }},
      {"spaces around addresses",
       [](json::object& o) {
         o["smtp_host"] = "  smtp.example.org ";
         o["smtp_pass"] = kPass;  // another server: the password is typed again
         // Only the outer blanks and the line break go. The space after the comma, inside the
         // list, stays.
         o["smtp_to"] = " a@example.org, b@example.org\n";
       },
       [](const store::NotifySettings& s) {
         EXPECT_EQ(s.SMTPHost, "smtp.example.org");
         EXPECT_EQ(s.SMTPTo, "a@example.org, b@example.org");
       }},
      {"own texts: the built-in one is not stored, a long one is cut, unknown kinds dropped",
       [&](json::object& o) {
         // Traced by kind: the restore_fail problem equals the built-in text once its line break
         // is normalized, so it is stored blank, and its fixed text is trimmed. The stale text is
         // cut. Nothing of lock differs from the built-in texts, so the entry disappears, and
         // no_such_kind is unknown. Two entries remain.
         o["messages"] =
             json::object{{"restore_fail",
                           {{"custom", true},
                            {"problem", "Restore test FAILED on {where}\r\n{detail}"},
                            {"fixed", "  Fixed {where}\r\n{detail}  "}}},
                          {"stale", {{"custom", true}, {"problem", long_text}, {"fixed", ""}}},
                          {"lock",
                           {{"custom", true},
                            {"problem", "Repository locked on {where}\n{detail}"},
                            {"fixed", ""}}},
                          {"no_such_kind", {{"custom", true}, {"problem", "x"}, {"fixed", "y"}}}};
         o["send"] = json::object{{"restore_ok", true}, {"no_such_kind", true}};
       },
       [&](const store::NotifySettings& s) {
         // An ASSERT, because the lookups below throw when a kind is missing.
         ASSERT_EQ(s.Messages.size(), 2u);
         EXPECT_EQ(s.Messages.at("restore_fail"),
                   (store::MessageText{
                       .Custom = true, .Problem = "", .Fixed = "Fixed {where}\n{detail}"}));
         EXPECT_EQ(s.Messages.at("stale").Problem, long_text.substr(0, 2000));
         EXPECT_EQ(s.Send, (std::map<std::string, bool>{{"restore_ok", true}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same settings, so the corrected values of one cannot make the next
    // one pass.
    StoreSecrets();
    json::object form = Form(Stored());
    c.edit(form);
    Reply r = Post("/notifications", form);
    ASSERT_EQ(r.status, 200) << r.body();
    EXPECT_EQ(r.body(), "{\"saved\":\"ok\"}\n");
    c.check(Stored());
  }
}

TEST_F(NotificationsTest, AChangedPeriodCountsFromNow) {
  store::NotifySettings s = store::DefaultNotifySettings();
  s.ReportWhen = "week";
  ASSERT_TRUE(f.store().SaveNotifySettings(s));
  // One old date for both marks, so any mark that a save moves stands out clearly.
  const common::Time old = common::Time::FromCivil(2026, 1, 5, 9, 0, 0);
  ASSERT_TRUE(f.store().SetLastSent("report", old));
  ASSERT_TRUE(f.store().SetLastSent("digest", old));
  // A second of slack, so that a mark stored in whole seconds in this same second does not count
  // as earlier.
  const common::Time before = common::Time::Now().Add(-std::chrono::seconds(1));

  json::object form = Form(s);
  ASSERT_EQ(Post("/notifications", form).status, 200);  // nothing changed
  EXPECT_EQ(*f.store().LastSent("report").value(), old);

  // Only this field differs from the stored settings. The report's mark must move to the time of
  // the save, so the new period is not measured from January.
  form["report_when"] = "month";
  ASSERT_EQ(Post("/notifications", form).status, 200);
  EXPECT_GE(*f.store().LastSent("report").value(), before);
  EXPECT_EQ(*f.store().LastSent("digest").value(), old);  // the digest's period stayed
}

TEST_F(NotificationsTest, BadBodiesAreRefused) {
  StoreSecrets();
  const store::NotifySettings stored = Stored();
  // Well-formed JSON with a known field, so only its size can be the reason for the refusal.
  const std::string oversized = "{\"smtp_host\":\"" + std::string(70000, 'a') + "\"}";
  // A port given as text is refused here, while a number out of range is corrected on saving: a
  // wrong type spoils the whole body, a wrong value only its field. The bytes ff and fe never
  // occur in UTF-8.
  const std::pair<std::string, std::string> bodies[] = {
      {"not JSON", "smtp_host=x"},
      {"an array", "[1,2]"},
      {"a port that is text", "{\"smtp_port\":\"587\"}"},
      {"not UTF-8", "{\"smtp_host\":\"\xff\xfe\"}"},
      {"oversized", oversized},
  };
  for (const auto& [name, body] : bodies) {
    for (const char* target :
         {"/notifications", "/notifications/test", "/notifications/send-report"}) {
      Reply r = Post(target, body);
      EXPECT_EQ(r.status, 400) << name << " " << target;
      // All three posts give the same plain text here, not the JSON error object they use for a
      // form that was read but cannot be accepted.
      EXPECT_EQ(r.body(), "bad payload\n") << name << " " << target;
    }
  }
  // None of the fifteen posts may have changed the settings, not even in part.
  EXPECT_EQ(Stored(), stored);
}

TEST_F(NotificationsTest, TestMessagesNeedTheirFields) {
  // These settings are never saved, so the store has no token or sender that could fill the gaps
  // in the form. For mail only From is missing, and that alone is enough for a refusal.
  store::NotifySettings s = store::DefaultNotifySettings();
  s.SMTPHost = "mail.example.com";
  s.SMTPTo = "ops@example.com";
  json::object form = Form(s);
  form["channel"] = "email";
  Reply mail = Post("/notifications/test", form);
  EXPECT_EQ(mail.status, 400);
  EXPECT_EQ(mail.body(), "{\"error\":\"fill in SMTP server, From and To first\"}\n");
  form["channel"] = "telegram";
  Reply tg = Post("/notifications/test", form);
  EXPECT_EQ(tg.status, 400);
  EXPECT_EQ(tg.body(), "{\"error\":\"fill in Bot token and Chat ID first\"}\n");
  form["channel"] = "fax";
  Reply fax = Post("/notifications/test", form);
  // An unknown channel has no required fields to miss, so it fails only at the sending step. That
  // gives 502, where an incomplete form gives 400.
  EXPECT_EQ(fax.status, 502);
  EXPECT_NE(fax.body().find("no channel to send to"), std::string::npos) << fax.body();
}

TEST_F(NotificationsTest, ATestMailAndTheReportReachTheMailServerWithTheStoredPassword) {
  Peer smtp({"smtp"});
  StoreSecrets("127.0.0.1", smtp.port());
  ASSERT_TRUE(f.store().EnrollHost("db-01"));
  // Host and port are the stored ones, so the blank password may be filled in from the store.
  json::object form = Form(Stored());  // the password field left blank
  form["channel"] = "email";
  Reply test = Post("/notifications/test", form);
  ASSERT_EQ(test.status, 200) << test.body();
  EXPECT_EQ(test.body(), "{\"sent\":\"email\"}\n");

  form.erase("channel");
  // Differs from the stored "off" on purpose: the last check of this test would notice if the post
  // saved the form.
  form["report_when"] = "week";
  Reply report = Post("/notifications/send-report", form);
  ASSERT_EQ(report.status, 200) << report.body();
  EXPECT_EQ(report.body(), "{\"sent\":\"report\"}\n");

  // Read without waiting: both posts answer only after sending, so the mails are already there,
  // the test mail first and the report second.
  auto mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[0].find("If you can read it, email notifications work."), std::string::npos);
  EXPECT_NE(mails[1].find("Content-Disposition: attachment; filename=\"ambervane-report-"),
            std::string::npos);
  // One login for each mail, and both must carry the stored password although the forms left it
  // blank.
  auto auth = smtp.Records("auth");
  ASSERT_EQ(auth.size(), 2u);
  for (const std::string& a : auth) {
    EXPECT_EQ(json::parse(a).at("password").as_string(), kPass);
  }
  // Neither post saved anything.
  EXPECT_EQ(Stored().ReportWhen, "off");
}

TEST_F(NotificationsTest, TheReportGoesToTelegramAsADocument) {
  Peer bot({"http"});
  store::NotifySettings s = store::DefaultNotifySettings();
  s.TGToken = kToken;
  s.TGChat = "42";
  s.TGAPIBase = bot.url();
  ASSERT_TRUE(f.store().SaveNotifySettings(s));
  json::object form = Form(s);  // the token field blank: the stored token is used
  // The two switches route this one report: with email off and Telegram on, only the Bot API peer
  // is contacted.
  form["report_email"] = false;
  form["report_telegram"] = true;
  Reply r = Post("/notifications/send-report", form);
  ASSERT_EQ(r.status, 200) << r.body();
  auto reqs = bot.Records("req");
  // The report takes two calls in a fixed order: a text message, then the document with the file.
  // Both carry the stored token in the path.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[0]).at("path").as_string(),
            std::string("/bot") + kToken + "/sendMessage");
  auto doc = json::parse(reqs[1]);
  EXPECT_EQ(doc.at("path").as_string(), std::string("/bot") + kToken + "/sendDocument");
  // The peer records the request body in base64, so it must be decoded before the file name and
  // the report's heading can be searched for.
  auto body = common::Base64Decode(std::string(doc.at("body").as_string()));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("filename=\"ambervane-report-"), std::string::npos);
  EXPECT_NE(body->find("Backup verification report"), std::string::npos);
}

TEST_F(NotificationsTest, ADeliveryFailureIsReported) {
  StoreSecrets("127.0.0.1", 1);  // nothing listens on port 1
  json::object form = Form(Stored());
  form["channel"] = "email";
  Reply r = Post("/notifications/test", form);
  // 502 says that the form was fine but delivery failed; the error text then starts with the name
  // of the channel.
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body().find("\"error\":\"email: "), std::string::npos) << r.body();
  // A failed test leaves the channel's record as it was.
  EXPECT_TRUE(f.server().dispatcher().Failing().empty());
}

}  // namespace
}  // namespace ambervane::web
