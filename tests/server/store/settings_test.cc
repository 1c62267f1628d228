// Host settings and the server-wide settings on a real database file.
#include "server/store/settings.h"

#include <gtest/gtest.h>

#include "protocol/records_json.h"
#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

// A new host is read by the id its token resolves to, while saving goes by name. Reading back by
// id shows that both reach the same row.
TEST(HostSettings, ANewHostHasTheDefaultsAndSavesRoundTrip) {
  TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t host = *s->AuthToken(*token);
  auto fresh = s->SettingsByID(host);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(*fresh, DefaultHostSettings());

  // Every field differs from its default, so a column mix-up cannot go unseen.
  const HostSettings changed{.PollSec = 0,
                             .DeepSec = 3 * 86400,
                             .RecheckDays = 3,
                             .Coverage = 5,
                             .StartTime = "23:15",
                             .Integrity = false,
                             .ReadData = true,
                             .ReadDataSubset = 12,
                             .FreshHours = 36,
                             .Restore = false,
                             .RestorePath = "/etc/fstab",
                             .RequiredPaths = "/etc/passwd\n/srv/data",
                             .AutoUpdate = false};
  EXPECT_EQ(s->SaveSettings("db-01", changed).value_or(false), true);
  // The fallback is an all-zero HostSettings, which differs from the saved one, so a failed read
  // cannot pass here.
  EXPECT_EQ(s->SettingsByID(host).value_or(HostSettings{}), changed);

  // An unknown name is no error when saving, just false, but reading an id without a row is an
  // error. Only one host is enrolled, so the next id has no row.
  EXPECT_EQ(s->SaveSettings("nope", changed).value_or(true), false);
  auto missing = s->SettingsByID(host + 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no rows");
}

// A HostSettings made with no values is all zeros and is not the same as DefaultHostSettings.
// Zeros, false and empty texts are written out all the same, so a reader finds every key.
TEST(HostSettings, JsonUsesTheFormsKeysAndLeavesNothingOut) {
  EXPECT_EQ(protocol::ToJsonText(HostSettings{}),
            R"({"poll_sec":0,"deep_sec":0,"recheck_days":0,"coverage":0,"start_time":"",)"
            R"("integrity":false,"readdata":false,"readdata_subset":0,"fresh_hours":0,)"
            R"("restore":false,"restore_path":"","required_paths":"","auto_update":false})");
  // The unknown key x is passed over, and keys not in the text stay at zero rather than taking the
  // host defaults.
  auto read = protocol::FromJsonText<HostSettings>(R"({"poll_sec":60,"restore":true,"x":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (HostSettings{.PollSec = 60, .Restore = true}));
}

// The values are spelled out before the comparison with DefaultNotifySettings, because that
// comparison alone would still pass if a default were changed by mistake.
TEST(NotifySettings, AFreshDatabaseReadsTheDefaults) {
  TempStore s;
  auto n = s->NotifySettings();
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->SMTPPort, 587);
  EXPECT_EQ(n->AlertWhen, "now");
  EXPECT_TRUE(n->AlertEmail);
  EXPECT_TRUE(n->AlertTelegram);
  EXPECT_EQ(n->ReportWhen, "off");
  EXPECT_TRUE(n->ReportEmail);
  EXPECT_FALSE(n->ReportTelegram);
  EXPECT_EQ(n->SendAt, "09:00");
  EXPECT_EQ(*n, DefaultNotifySettings());
  EXPECT_FALSE(n->EmailReady());
  EXPECT_FALSE(n->TelegramReady());
}

// Keys in the stored text replace the defaults one by one. The port is not among them, so it stays
// 587, and the email alerts stay on while alert_telegram turns them off for Telegram.
TEST(NotifySettings, StoredKeysOverTheDefaults) {
  TempStore s;
  s.Exec(R"(INSERT INTO setting (key, value) VALUES ('notify',
      '{"smtp_host":"mail","smtp_from":"a@b","smtp_to":"c@d","alert_telegram":false,
        "send":{"stale":false},"messages":{"stale":{"custom":true,"problem":"p","fixed":"f"}}}'))");
  auto n = s->NotifySettings();
  ASSERT_TRUE(n.has_value()) << n.error().message();
  NotifySettings want = DefaultNotifySettings();
  want.SMTPHost = "mail";
  want.SMTPFrom = "a@b";
  want.SMTPTo = "c@d";
  want.AlertTelegram = false;
  want.Send = {{"stale", false}};
  want.Messages = {{"stale", {.Custom = true, .Problem = "p", .Fixed = "f"}}};
  EXPECT_EQ(*n, want);
  // Host, sender and recipient are enough for email to be ready; the stored text gives no login.
  EXPECT_TRUE(n->EmailReady());

  // A port given as text is of the wrong type. The whole read fails then, instead of quietly going
  // back to the default port.
  s.Exec(R"(UPDATE setting SET value = '{"smtp_port":"587"}' WHERE key = 'notify')");
  EXPECT_FALSE(s->NotifySettings().has_value());
}

TEST(NotifySettings, SavedSettingsReadBackAndEmptyMapsAreLeftOut) {
  TempStore s;
  NotifySettings n = DefaultNotifySettings();
  n.TGToken = "123:abc";
  n.TGChat = "-100";
  ASSERT_TRUE(s->SaveNotifySettings(n));
  // The fallback has no token or chat, so an error would not equal n.
  EXPECT_EQ(s->NotifySettings().value_or(NotifySettings{}), n);
  // The raw text is looked at because the round trip above would pass whether empty maps were
  // written or not.
  const std::string stored = s.Text("SELECT value FROM setting WHERE key = 'notify'");
  EXPECT_EQ(stored.find("\"messages\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("\"send\""), std::string::npos) << stored;
}

TEST(NotifySettings, SeedingStoresOnlyTheFirstValue) {
  TempStore s;
  NotifySettings first = DefaultNotifySettings();
  first.SMTPHost = "first";
  NotifySettings second = DefaultNotifySettings();
  second.SMTPHost = "second";
  ASSERT_TRUE(s->SeedNotifySettings(first));
  // The second seed succeeds but changes nothing, so seeding again cannot overwrite settings
  // already stored.
  ASSERT_TRUE(s->SeedNotifySettings(second));
  EXPECT_EQ(s->NotifySettings().value_or(NotifySettings{}).SMTPHost, "first");
}

TEST(Settings, GetAndPutSetting) {
  TempStore s;
  // The result has two layers: an error, or a value that may be absent. A missing key is the
  // absent value, and the fallback "?" keeps an error from looking like one.
  EXPECT_EQ(s->getSetting("k").value_or("?"), std::nullopt);
  ASSERT_TRUE(s->putSetting("k", "1"));
  ASSERT_TRUE(s->putSetting("k", "2"));
  EXPECT_EQ(s->getSetting("k").value_or(std::nullopt), "2");
}

TEST(Settings, LastSentIsKeptInUtcWithWholeSeconds) {
  TempStore s;
  EXPECT_EQ(s->LastSent("digest").value_or(common::Time()), std::nullopt);
  // This is a quarter second past 09:00 at +01:00. It is stored as 08:00:00Z, with the offset
  // worked in and the fraction dropped, so what is read back is not equal to t.
  const common::Time t = common::Time::FromCivil(2026, 3, 5, 9, 0, 0, 250'000'000, 3600);
  ASSERT_TRUE(s->SetLastSent("digest", t));
  EXPECT_EQ(s.Text("SELECT value FROM setting WHERE key = 'last_sent_digest'"),
            "2026-03-05T08:00:00Z");
  auto back = s->LastSent("digest");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, common::Time::FromCivil(2026, 3, 5, 8, 0, 0));
  EXPECT_EQ(s->LastSent("report").value_or(common::Time()), std::nullopt);

  // Text that is no time gives an error, unlike a missing key, which reads as never sent.
  ASSERT_TRUE(s->putSetting("last_sent_report", "yesterday"));
  EXPECT_FALSE(s->LastSent("report").has_value());
}

// Two failures in a row are one streak: FailingSince stays at 10:00, while LastError and LastTry
// move on to the second failure at 10:05.
TEST(Settings, DeliveryTracksTheFailingStreak) {
  TempStore s;
  const auto at = [](int hour, int minute) {
    return common::Time::FromCivil(2026, 3, 5, hour, minute, 0);
  };
  ASSERT_TRUE(s->RecordDelivery("email", common::Fail("dial tcp: refused"), at(10, 0)));
  ASSERT_TRUE(s->RecordDelivery("email", common::Fail("535 auth failed"), at(10, 5)));
  auto failing = s->DeliveryOf("email");
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(
      *failing,
      (Delivery{.FailingSince = at(10, 0), .LastError = "535 auth failed", .LastTry = at(10, 5)}));

  // An empty status is a success. It ends the streak, so the start and the error leave the record
  // and only the time of the last try remains.
  ASSERT_TRUE(s->RecordDelivery("email", {}, at(10, 10)));
  EXPECT_EQ(s.Text("SELECT value FROM setting WHERE key = 'delivery_email'"),
            R"({"last_try":"2026-03-05T10:10:00Z"})");
  // A channel with no record reads as an empty Delivery and not as an error.
  EXPECT_EQ(s->DeliveryOf("telegram").value_or(Delivery{.LastError = "?"}), Delivery{});

  // A record that cannot be read starts a new streak instead of failing the delivery.
  ASSERT_TRUE(s->putSetting("delivery_webhook", "{broken"));
  ASSERT_TRUE(s->RecordDelivery("webhook", common::Fail("500"), at(11, 0)));
  EXPECT_EQ(s->DeliveryOf("webhook").value_or(Delivery{}).FailingSince, at(11, 0));
}

TEST(Settings, AlertDigestListsOpenOpenedAndClosedAlerts) {
  TempStore s;
  ASSERT_TRUE(s->EnrollHost("db-01"));
  // The rows name host 1, the id the host enrolled just above gets in a fresh database. They cover
  // an open alert without a repository, one closed lately, one opened lately, and an old closed
  // one with no host that belongs in none of the lists.
  s.Exec(R"sql(
    INSERT INTO repository (id, host_id, name) VALUES (7, 1, 'main');
    INSERT INTO alert (host_id, repo_id, kind, severity, detail, created_at, acknowledged_at)
    VALUES (1, NULL, 'silent', 'critical', 'no report', '2026-03-01 10:00:00', NULL),
           (1, 7, 'lock', 'warn', NULL, '2026-03-02 10:00:00', '2026-03-05 09:00:00'),
           (1, 7, 'integrity', 'fail', 'check failed', '2026-03-05 08:00:00', NULL),
           (NULL, NULL, 'disk', 'warn', 'x', '2026-02-01 10:00:00', '2026-02-02 10:00:00');
  )sql");
  // Each alert becomes one line, so a wrong row or a wrong order shows in the failure text. A NULL
  // repository or detail comes out as empty text.
  const auto text = [](const std::vector<AlertRow>& rows) {
    std::string out;
    for (const AlertRow& r : rows) {
      out += r.Host + "/" + r.Repo + " " + r.Kind + " " + r.Severity + " '" + r.Detail + "' " +
             (r.Recovered ? "closed" : "open") + "\n";
    }
    return out;
  };
  // since is compared in UTC: 09:00 at +01:00 is 08:00 UTC.
  auto d = s->AlertDigest(common::Time::FromCivil(2026, 3, 5, 9, 0, 0, 0, 3600));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(text(d->Open),
            "db-01/ silent critical 'no report' open\n"
            "db-01/main integrity fail 'check failed' open\n");
  // The integrity alert was created at exactly 08:00 UTC, so the bound includes its own moment.
  // Were since taken as 09:00 without its offset, this alert would be missed.
  EXPECT_EQ(text(d->OpenedSince), "db-01/main integrity fail 'check failed' open\n");
  EXPECT_EQ(text(d->ClosedSince), "db-01/main lock warn '' closed\n");

  auto later = s->AlertDigest(common::Time::FromCivil(2026, 4, 1, 0, 0, 0));
  ASSERT_TRUE(later.has_value());
  // Open alerts are listed whatever since says; only the other two lists depend on it.
  EXPECT_EQ(later->Open.size(), 2u);
  EXPECT_TRUE(later->OpenedSince.empty());
  EXPECT_TRUE(later->ClosedSince.empty());
}

}  // namespace
}  // namespace ambervane::store
