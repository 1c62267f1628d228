// Scheduled messages end to end: the scheduler with the server's dispatcher and report builder
// queues nothing before the slot, and at the slot the daily digest and the weekly report with
// its file attached reach a real SMTP server through the server's senders.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <utility>

#include "server/alert/schedule.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/web/web_app.h"
#include "testutil/eventually.h"
#include "testutil/peer.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Eventually;
using ambervane::testing::Peer;
using ambervane::testing::ServerFixture;

// Messages waiting in the outbox.
int64_t Queued(ServerFixture& f) {
  auto n = f.store().With([](SQLite::Database& db) -> common::Result<int64_t> {
    return db.execAndGet("SELECT count(*) FROM outbox").getInt64();
  });
  return n.value_or(-1);
}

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
    db.exec(
        "INSERT INTO repository (host_id, name, path) SELECT id, 'pg-wal', '/srv/pg-wal' FROM "
        "host");
    db.exec(
        "INSERT INTO alert (host_id, kind, severity, detail, created_at) "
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
  auto pages = web::PageSet::Load(common::Embedded_web());
  ASSERT_TRUE(pages);
  alert::Scheduler sched(
      f.store(), f.server().dispatcher(),
      [&](const common::Time& from) { return web::ReportNotification(f.store(), **pages, from); },
      log, [&] { return now.Local(); }, alert::localOffset, [&] { f.server().outbox().Wake(); });

  sched.Tick(common::Cancel());
  EXPECT_EQ(Queued(f), 0);

  now = wall(9, 9, 0);
  sched.Tick(common::Cancel());
  // Queued in the tick, delivered by the server's e-mail sender.
  ASSERT_TRUE(Eventually([&] { return smtp.Messages().size() == 2; })) << log_text.str();
  // The mail sender's connections run side by side, so either may arrive first.
  auto mails = smtp.Messages();
  if (mails[0].find("Daily_summary") == std::string::npos) std::swap(mails[0], mails[1]);
  const std::string& digest = mails[0];
  const std::string& report = mails[1];
  EXPECT_NE(digest.find("Open problems (1):"), std::string::npos) << digest;
  EXPECT_NE(digest.find("Host db-01 is silent"), std::string::npos) << digest;
  EXPECT_NE(report.find("Hosts: 1, repositories: 1"), std::string::npos) << report;
  EXPECT_NE(report.find("db-01/pg-wal: no restore test in this period"), std::string::npos);
  // The report runs up to the real today, whatever the scheduler's clock says.
  EXPECT_NE(report.find("filename=\"ambervane-report-" +
                        view::dateText(common::Time::Now().Local()) + ".html\""),
            std::string::npos);

  ASSERT_TRUE(Eventually([&] { return Queued(f) == 0; }));  // delivered and recorded
  now = wall(9, 9, 1);
  sched.Tick(common::Cancel());
  EXPECT_EQ(Queued(f), 0);
  EXPECT_EQ(smtp.Messages().size(), 2u);
}

}  // namespace
}  // namespace ambervane::server
