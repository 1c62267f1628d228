// Scheduled messages end to end: the scheduler with the server's dispatcher and report builder
// sends nothing before the slot, and at the slot the daily digest and the weekly report with
// its file attached reach a real SMTP server.
#include <gtest/gtest.h>

#include <sstream>

#include "server/alert/schedule.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "testutil/peer.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Peer;
using ambervane::testing::ServerFixture;

TEST(ScheduledMail, DigestAndReportArriveAtTheirSlot) {
  Peer smtp({"smtp"});
  ServerFixture f;
  store::NotifySettings s = store::DefaultNotifySettings();
  s.SMTPHost = "127.0.0.1";
  s.SMTPPort = smtp.port();
  s.SMTPFrom = "ambervane@example.com";
  s.SMTPTo = "ops@example.com";
  s.AlertWhen = "day";
  s.ReportWhen = "week";
  s.SendAt = "09:00";
  ASSERT_TRUE(f.store().SaveNotifySettings(s));
  ASSERT_TRUE(f.store().EnrollHost("db-01"));
  auto seeded = f.store().With([](SQLite::Database& db) -> common::Status {
    db.exec("INSERT INTO repository (host_id, name, path) SELECT id, 'pg-wal', '/srv/pg-wal' FROM host");
    db.exec("INSERT INTO alert (host_id, kind, severity, detail, created_at) "
            "SELECT id, 'silent', 'critical', 'no report', '2026-03-08 12:00:00' FROM host");
    return {};
  });
  ASSERT_TRUE(seeded);

  // Monday 2026-03-09 in the server's own zone; both messages were last sent a week before.
  auto wall = [](int day, int hour, int minute) {
    return alert::atWallClock(2026, 3, day, hour, minute, alert::localOffset);
  };
  ASSERT_TRUE(f.store().SetLastSent("digest", wall(8, 9, 0).Add(std::chrono::seconds(30))));
  ASSERT_TRUE(f.store().SetLastSent("report", wall(2, 9, 0).Add(std::chrono::seconds(30))));
  common::Time now = wall(9, 8, 59);
  std::ostringstream log_text;
  common::Logger log(log_text);
  alert::Scheduler sched(
      f.store(), f.server().dispatcher(),
      [&](const common::Time& from) { return f.server().reportNotification(from); }, log,
      [&] { return now.Local(); });

  sched.Tick(common::Cancel());
  EXPECT_TRUE(smtp.Messages().empty());

  now = wall(9, 9, 0);
  sched.Tick(common::Cancel());
  auto mails = smtp.Messages();
  ASSERT_EQ(mails.size(), 2u) << log_text.str();
  EXPECT_NE(mails[0].find("Open problems (1):"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("Host db-01 is silent"), std::string::npos) << mails[0];
  EXPECT_NE(mails[1].find("Hosts: 1, repositories: 1"), std::string::npos) << mails[1];
  EXPECT_NE(mails[1].find("db-01/pg-wal: no restore test in this period"), std::string::npos);
  // The report runs up to the real today, whatever the scheduler's clock says.
  EXPECT_NE(mails[1].find("filename=\"ambervane-report-" +
                          view::dateText(common::Time::Now().Local()) + ".html\""),
            std::string::npos);

  now = wall(9, 9, 1);
  sched.Tick(common::Cancel());
  EXPECT_EQ(smtp.Messages().size(), 2u);
}

}  // namespace
}  // namespace ambervane::server
