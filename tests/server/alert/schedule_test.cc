// The scheduler on a real database with the server's zone set to Europe/Berlin: which digest
// or report one tick sends for given settings, last-sent times and wall clock, across a month
// end, a leap day, both clock changes of 2026 and a server that was down at the slot; and the
// texts of digests and report messages.
#include "server/alert/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "server/store/temp_store.h"

namespace ambervane::alert {
namespace {

using store::testing::TempStore;

// The zone of the server under test, for the life of one test.
class BerlinZone {
 public:
  BerlinZone() {
    // The value is copied into a string because the pointer from getenv may go stale once setenv
    // changes the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    // The C library may keep the old zone until it rereads TZ, so tzset has to follow setenv here
    // and again in the destructor.
    tzset();
  }
  ~BerlinZone() {
    // An unset TZ and one set to an empty string are different states. The optional keeps them
    // apart, so later tests in the same process get back exactly what was there.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// "YYYY-MM-DD HH:MM:SS" on the wall clock of the server's zone.
common::Time Wall(const std::string& text) {
  // The parsed value only supplies the civil fields; atWallClock then finds the moment at which
  // Berlin clocks show them. "2026-03-03 09:00:20" is in winter time, UTC+1, so it becomes
  // 08:00:20 UTC. Seconds are added last because atWallClock takes nothing finer than minutes.
  auto t = common::Time::ParseSQL(text);
  EXPECT_TRUE(t) << text;
  auto c = t->ToCivil();
  return atWallClock(c.year, c.month, c.day, c.hour, c.minute, localOffset)
      .Add(std::chrono::seconds(c.second));
}

// The defaults describe a server with digests and reports both off, so a row names only what
// matters to it. A missing last_digest or last_report means that kind was never sent, which is not
// the same as sent long ago.
struct Case {
  std::string name;
  std::string alert_when = "off";
  std::string report_when = "off";
  std::string send_at = "09:00";
  std::optional<std::string> last_digest;  // wall clock
  std::optional<std::string> last_report;
  std::string now;
  std::vector<std::string> sent;
  // The digest's last-sent time after the tick: "now", "kept" or "none".
  std::string digest_after = "kept";
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture's alert dates from 2026-03-02 13:00 Berlin time and stays open, so the digests here
// count 1 problem. "new" is 1 only if the last digest went out before that moment: a last digest
// of 2026-03-02 09:00:30 gives 1, one of 2026-03-28 gives 0. Reports work differently: their start
// is one period back from the tick, not the last-sent time. In the month case the last report was
// on 2026-02-01, yet the start is 2026-02-28 10:00, with the day cut to the length of February and
// the hour taken from the tick.
const Case kCases[] = {
    {.name = "daily: before the slot",
     .alert_when = "day", .last_digest = "2026-03-02 09:00:30", .now = "2026-03-03 08:59:59"},
    {.name = "daily: the first tick at the slot covers the alerts since the last digest",
     .alert_when = "day", .last_digest = "2026-03-02 09:00:30", .now = "2026-03-03 09:00:20",
     .sent = {"email: Daily summary: 1 problem (new 1)"}, .digest_after = "now"},
    {.name = "daily: chosen for the first time, nothing before the next slot",
     .alert_when = "day", .now = "2026-03-03 09:30:00", .digest_after = "now"},
    {.name = "daily: a send time that does not parse is 09:00",
     .alert_when = "day", .send_at = "25:99", .last_digest = "2026-03-02 09:00:30",
     .now = "2026-03-03 09:00:00", .sent = {"email: Daily summary: 1 problem (new 1)"},
     .digest_after = "now"},
    {.name = "daily: sent already in this slot",
     .alert_when = "day", .last_digest = "2026-03-03 09:00:10", .now = "2026-03-03 23:59:00"},
    {.name = "weekly: Sunday evening still in the slot of the Monday before",
     .alert_when = "week", .last_digest = "2026-03-02 09:00:30", .now = "2026-03-08 20:00:00"},
    {.name = "weekly: Monday before the send time",
     .alert_when = "week", .last_digest = "2026-03-02 09:00:30", .now = "2026-03-09 08:59:00"},
    {.name = "weekly: Monday at the send time",
     .alert_when = "week", .last_digest = "2026-03-02 09:00:30", .now = "2026-03-09 09:00:00",
     .sent = {"email: Weekly summary: 1 problem (new 1)"}, .digest_after = "now"},
    {.name = "monthly: the last evening of the month",
     .alert_when = "month", .last_digest = "2026-03-01 09:00:30", .now = "2026-03-31 23:59:00"},
    {.name = "monthly: the 1st before the send time counts from the month before",
     .alert_when = "month", .last_digest = "2026-03-01 09:00:30", .now = "2026-04-01 08:30:00"},
    {.name = "monthly: the 1st at the send time",
     .alert_when = "month", .last_digest = "2026-03-01 09:00:30", .now = "2026-04-01 09:00:00",
     .sent = {"email: Monthly summary: 1 problem (new 1)"}, .digest_after = "now"},
    {.name = "monthly: from December into January",
     .alert_when = "month", .last_digest = "2026-12-01 09:00:30", .now = "2027-01-01 09:01:00",
     .sent = {"email: Monthly summary: 1 problem (new 0)"}, .digest_after = "now"},
    {.name = "leap day: its own daily slot",
     .alert_when = "day", .last_digest = "2028-02-28 09:00:30", .now = "2028-02-29 09:00:00",
     .sent = {"email: Daily summary: 1 problem (new 0)"}, .digest_after = "now"},
    {.name = "leap day: the daily report covers the day from the leap day",
     .report_when = "day", .last_report = "2028-02-29 09:00:30", .now = "2028-03-01 09:00:00",
     .sent = {"email: report from 2028-02-29 09:00:00 [r.html]"}},
    {.name = "leap year: a week back from Monday the 6th of March is the 28th of February",
     .report_when = "week", .last_report = "2028-02-28 09:00:10", .now = "2028-03-06 09:00:00",
     .sent = {"email: report from 2028-02-28 09:00:00 [r.html]"}},
    {.name = "a month back from the 31st of March is the last day of February",
     .report_when = "month", .send_at = "09:00", .last_report = "2026-02-01 09:00:00",
     .now = "2026-03-31 10:00:00", .sent = {"email: report from 2026-02-28 10:00:00 [r.html]"}},
    {.name = "clocks go forward: the slot is 09:00 summer time",
     .alert_when = "day", .last_digest = "2026-03-28 09:00:30", .now = "2026-03-29 08:59:00"},
    {.name = "clocks go forward: sent at 09:00 summer time",
     .alert_when = "day", .last_digest = "2026-03-28 09:00:30", .now = "2026-03-29 09:00:00",
     .sent = {"email: Daily summary: 1 problem (new 0)"}, .digest_after = "now"},
    {.name = "clocks go back: nothing at 08:30 winter time (still before the slot)",
     .alert_when = "day", .last_digest = "2026-10-24 09:00:30", .now = "2026-10-25 08:30:00"},
    {.name = "clocks go back: sent at 09:00 winter time",
     .alert_when = "day", .last_digest = "2026-10-24 09:00:30", .now = "2026-10-25 09:00:00",
     .sent = {"email: Daily summary: 1 problem (new 0)"}, .digest_after = "now"},
    {.name = "a time the clocks skip: nothing before they jump",
     .alert_when = "day", .send_at = "02:30", .last_digest = "2026-03-28 02:30:30",
     .now = "2026-03-29 01:59:00"},
    {.name = "a time the clocks skip: sent the moment they jump to 03:00",
     .alert_when = "day", .send_at = "02:30", .last_digest = "2026-03-28 02:30:30",
     .now = "2026-03-29 03:00:00", .sent = {"email: Daily summary: 1 problem (new 0)"},
     .digest_after = "now"},
    {.name = "down over three slots: one digest at the first tick back, since the last one",
     .alert_when = "day", .last_digest = "2026-03-02 09:00:30", .now = "2026-03-05 14:00:00",
     .sent = {"email: Daily summary: 1 problem (new 1)"}, .digest_after = "now"},
    {.name = "immediate alerts: no digest",
     .alert_when = "now", .last_digest = "2026-03-01 09:00:00", .now = "2026-03-05 09:00:00"},
    {.name = "digest and report due in the same tick",
     .alert_when = "week", .report_when = "week", .last_digest = "2026-03-02 09:00:30",
     .last_report = "2026-03-02 09:00:30", .now = "2026-03-09 09:00:30",
     .sent = {"email: Weekly summary: 1 problem (new 1)",
              "email: report from 2026-03-02 09:00:30 [r.html]"},
     .digest_after = "now"},
};

// Ticks run against a temporary store and a dispatcher that only queues; no sender runs, so the
// outbox holds what a tick decided and queued() can read it back as short lines.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host must exist first, because the insert below takes its id from the host table and
    // would add no alert to an empty one. The insert is raw SQL so that created_at is a fixed
    // moment on which the "new N" counts can rest.
    ASSERT_TRUE(store_->EnrollHost("db-01"));
    // One open alert, raised 2026-03-02 12:00 UTC.
    store_.Exec(
        "INSERT INTO alert (host_id, kind, severity, detail, created_at) "
        "SELECT id, 'silent', 'critical', 'no report', '2026-03-02 12:00:00' FROM host");
  }

  // What the ticks queued since the last look, as "channel: title (new N) [attachment]", and
  // the outbox emptied.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    // Asking as of the year 2100 makes messages due whatever their next try, so the look does not
    // depend on the test's clock.
    const common::Time far = common::Time::FromCivil(2100, 1, 1, 0, 0, 0);
    const auto due = store_->DueMessages("email", far, 100);
    EXPECT_TRUE(due);
    for (const store::OutboxMessage& m : due.value_or(std::vector<store::OutboxMessage>{})) {
      std::string line = m.Channel + ": " + m.Title;
      constexpr std::string_view kNew = "New problems in this period: ";
      // The count is cut from the body, from the end of the phrase to the line break: "New
      // problems in this period: 1" adds " (new 1)". A report has no such line and gets no suffix.
      // If the digest's wording changes, kNew must change with it, or the suffix vanishes from the
      // lines.
      if (size_t at = m.Body.find(kNew); at != std::string::npos) {
        line += " (new " +
                m.Body.substr(at + kNew.size(), m.Body.find('\n', at) - at - kNew.size()) + ")";
      }
      if (!m.AttachName.empty()) line += " [" + m.AttachName + "]";
      out.push_back(line);
    }
    // Emptying the table makes the next call show only what later ticks queued. The last-sent
    // times are not touched, so a second tick still knows what went out.
    store_.Exec("DELETE FROM outbox");
    return out;
  }

  Scheduler::ReportFunc report() {
    // No real report is built. The title spells out the start the scheduler passed in, which lets
    // the case table check that moment to the second.
    return [](const common::Time& from) -> common::Result<Notification> {
      auto c = from.ToCivil();
      return Notification{
          .Title = fmt::format("report from {:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month,
                               c.day, c.hour, c.minute, c.second),
          .Severity = "ok",
          .Attach = Attachment{.Name = "r.html", .Type = "text/html", .Data = "<p>"}};
    };
  }

  static store::NotifySettings ready(const Case& c) {
    // Host, sender and recipient together make e-mail a channel the dispatcher can send to; with
    // the defaults alone it finds none, as NoReadyChannelFailsWithTheDispatchersText shows.
    store::NotifySettings s = store::DefaultNotifySettings();
    s.SMTPHost = "mail.example.com";
    s.SMTPFrom = "av@example.com";
    s.SMTPTo = "ops@example.com";
    s.AlertTelegram = false;  // not configured anyway; e-mail alone keeps the lists short
    s.AlertWhen = c.alert_when;
    s.ReportWhen = c.report_when;
    s.SendAt = c.send_at;
    return s;
  }

  // The order of these members matters. The zone comes first, so it is set before the store is
  // built and put back only after the store is gone. The text stream must come before the logger
  // that writes to it.
  BerlinZone zone_;
  TempStore store_;
  std::ostringstream log_text_;
  common::Logger log_{log_text_};
};

// The parameter is added in a class of its own so that SchedulerTest can still serve plain TEST_F
// tests.
class SchedulerTable : public SchedulerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SchedulerTable, OneTick) {
  const Case& c = GetParam();
  ASSERT_TRUE(store_->SaveNotifySettings(ready(c)));
  // Without a value nothing is stored, which is the state of a schedule chosen for the first time:
  // the tick then sends nothing and records its own time as the starting point.
  if (c.last_digest) {
    ASSERT_TRUE(store_->SetLastSent("digest", Wall(*c.last_digest)));
  }
  if (c.last_report) {
    ASSERT_TRUE(store_->SetLastSent("report", Wall(*c.last_report)));
  }
  const common::Time now = Wall(c.now);
  Dispatcher disp(*store_, log_, {});
  int woken = 0;
  // The clock is frozen at the case's moment, so both ticks below see the same time. The last
  // callback counts wake-ups, which must come exactly when something was queued; their number is
  // left open because a digest and a report can fall in one tick.
  Scheduler sched(*store_, disp, report(), log_, [&] { return now.Local(); }, localOffset,
                  [&] { ++woken; });

  sched.Tick(common::Cancel());
  EXPECT_EQ(queued(), c.sent) << log_text_.str();
  EXPECT_EQ(woken > 0, !c.sent.empty());

  auto last = store_->LastSent("digest");
  ASSERT_TRUE(last);
  // What is stored is the time of the tick, not of the slot: a tick at 09:00:20 for the 09:00 slot
  // leaves 09:00:20. The next digest's period starts there, so no alert falls between two digests.
  if (c.digest_after == "now") {
    EXPECT_EQ(*last, now);
  } else if (c.digest_after == "kept") {
    // With no last digest in the case, "kept" means that there is still none.
    EXPECT_EQ(*last, c.last_digest ? std::optional(Wall(*c.last_digest)) : std::nullopt);
  }
  // The same minute again queues nothing more.
  sched.Tick(common::Cancel());
  EXPECT_THAT(queued(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Slots, SchedulerTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them unique. "daily: before the slot" becomes
                           // "daily__before_the_slot", so two cases must differ in more than
                           // punctuation. The cast is needed because isalnum is undefined for
                           // negative char values.
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST_F(SchedulerTest, NoReadyChannelFailsWithTheDispatchersText) {
  store::NotifySettings s = store::DefaultNotifySettings();
  s.AlertWhen = "day";
  ASSERT_TRUE(store_->SaveNotifySettings(s));
  // A stored last digest makes the 09:00 slot due. Without one the tick would only note its
  // starting time and never reach the dispatcher's error.
  ASSERT_TRUE(store_->SetLastSent("digest", Wall("2026-03-02 09:00:30")));
  const common::Time now = Wall("2026-03-03 09:00:10");
  Dispatcher disp(*store_, log_, {});
  Scheduler sched(*store_, disp, report(), log_, [&] { return now.Local(); });
  sched.Tick(common::Cancel());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(*store_->LastSent("digest").value(), now);  // not tried again before the next slot
  EXPECT_NE(log_text_.str().find("no channel to send to — fill in Email or Telegram and tick it"),
            std::string::npos)
      << log_text_.str();
}

TEST_F(SchedulerTest, RunStopsWhenTold) {
  Dispatcher disp(*store_, log_, {});
  Scheduler sched(*store_, disp, report(), log_);
  common::Cancel stop;
  std::thread t([&] { sched.Run(stop); });
  // The stop may arrive before the thread has entered Run or while it waits inside; Run has to
  // return in both cases.
  stop.RequestStop();
  t.join();  // a scheduler that missed the signal would hang here until the test times out
  EXPECT_TRUE(queued().empty());
}

// The detail has two lines on purpose: the digest tests expect them joined by a space, since a
// problem takes one line. An empty repo stands for an alert about the host as a whole.
store::AlertRow Row(std::string kind, std::string severity, std::string repo = "pg-wal") {
  return {.Host = "db-01", .Repo = std::move(repo), .Kind = std::move(kind),
          .Severity = std::move(severity), .Detail = "line one\nline two"};
}

TEST(Digest, NoOpenProblemsOneFixed) {
  store::NotifySettings s = store::DefaultNotifySettings();
  // The three lists are the open alerts, those new in the period and those fixed in it.
  Notification n = DigestNotification({}, {}, {Row("stale", "warn")}, "day", s);
  // The alerts know of problems, not of proof: "all backups OK" would claim more.
  EXPECT_EQ(n.Title, "Daily summary: no open problems");
  EXPECT_EQ(n.Severity, "ok");
  EXPECT_EQ(n.Body,
            "No open problems.\n\nFixed in this period (1):\n✅ Backups resumed on db-01/pg-wal\n"
            "\nNew problems in this period: 0\n");
}

TEST(Digest, OpenProblemsFilteredByKindAndRankedBySeverity) {
  store::NotifySettings s = store::DefaultNotifySettings();
  s.Send = {{"lock", false}};
  std::vector<store::AlertRow> open = {Row("stale", "warn"), Row("lock", "critical"),
                                       Row("restore_fail", "fail"), Row("restore_ok", "ok")};
  // The same four rows go in as open and as new, and both counts come out as 2: "lock" is switched
  // off and "restore_ok" is no problem. Lines keep the order given, warn before fail; severity
  // ranks only the message as a whole, which takes the worst one left.
  Notification n = DigestNotification(open, open, {}, "week", s);
  EXPECT_EQ(n.Title, "Weekly summary: 2 problems");
  EXPECT_EQ(n.Severity, "fail");  // the switched-off critical lock does not count
  EXPECT_EQ(n.Body,
            "Open problems (2):\n"
            "🟡 Backups stopped on db-01/pg-wal — line one line two\n"
            "🟠 Restore test FAILED on db-01/pg-wal — line one line two\n"
            "\nNew problems in this period: 2\n");
  EXPECT_EQ(DigestNotification({Row("silent", "critical", "")}, {}, {}, "month", s).Title,
            "Monthly summary: 1 problem");
}

TEST(Digest, OperatorsOwnWordingInTheLines) {
  store::NotifySettings s = store::DefaultNotifySettings();
  // Custom wording replaces the whole text after the mark, so the detail is not appended. The
  // empty Fixed text falls back to the built-in sentence instead of giving a blank line.
  s.Messages["stale"] = {.Custom = true, .Problem = "No backup at {where}", .Fixed = ""};
  EXPECT_EQ(digestLine(s.Messages, Row("stale", "warn"), false), "🟡 No backup at db-01/pg-wal\n");
  EXPECT_EQ(digestLine(s.Messages, Row("stale", "warn"), true),
            "✅ Backups resumed on db-01/pg-wal\n");
}

TEST(ReportMessage, NeedsAttentionLines) {
  // The head lines print these totals as they stand and do not add up the repositories: restore
  // runs below sum to 6, while the text says 4 of 4.
  view::Report r{.From = "2026-02-01",
                 .To = "2026-03-01",
                 .HostCount = 1,
                 .RepoCount = 3,
                 .RestoreRuns = 4,
                 .RestorePass = 4,
                 .IntegrityRuns = 2,
                 .IntegrityPass = 2,
                 .FullRuns = 3,
                 .FullPass = 2,
                 .DumpRuns = 2,
                 .DumpPass = 1};
  // Each repository shows one rule. No restore run gives a yellow line even though both integrity
  // checks passed; 2 of 3 full checks or 1 of 2 dump checks gives an orange one; "fine" is not
  // listed.
  r.Hosts = {
      {.Name = "db-01",
       .Repos = {
           {.Name = "untested", .IntegrityRuns = 2, .IntegrityPass = 2},
           {.Name = "full", .RestoreRuns = 4, .RestorePass = 4, .FullRuns = 3, .FullPass = 2},
           {.Name = "fine", .RestoreRuns = 1, .RestorePass = 1},
           // Before: counted fine beside a cut-off dump.
           {.Name = "cut", .RestoreRuns = 1, .RestorePass = 1, .DumpRuns = 2, .DumpPass = 1}}}};
  Notification n = ReportNotification(Attachment{.Name = "a.html"}, r);
  EXPECT_EQ(n.Title, "Backup verification report 2026-02-01 — 2026-03-01");
  EXPECT_EQ(n.Severity, "warn");
  EXPECT_EQ(n.Body,
            "Hosts: 1, repositories: 3\nRestore tests passed: 4 of 4\n"
            "Integrity checks passed: 2 of 2\nFull checks passed: 2 of 3\n"
            "Database dump checks passed: 1 of 2\n"
            "\nNeeds attention:\n🟡 db-01/untested: no restore test in this period\n"
            "🟠 db-01/full: some checks failed\n🟠 db-01/cut: some checks failed\n"
            "\nThe full report is attached — open it in a browser, print or save as PDF.\n");
  // Only "fine" is left, while the totals still hold a failed full check and a failed dump check.
  // The severity is "ok" all the same, so it follows from the repositories and not from the
  // totals.
  r.Hosts[0].Repos = {r.Hosts[0].Repos[2]};
  EXPECT_EQ(ReportNotification(std::nullopt, r).Severity, "ok");
}

TEST_F(SchedulerTest, ATimeTheClocksRepeatGoesOutOnce) {
  store::NotifySettings s = ready({.alert_when = "day", .send_at = "02:30"});
  ASSERT_TRUE(store_->SaveNotifySettings(s));
  ASSERT_TRUE(store_->SetLastSent("digest", Wall("2026-10-24 02:30:30")));
  // 02:30 comes twice on 2026-10-25 in Berlin: at 00:30 and at 01:30 UTC.
  common::Time now;
  Dispatcher disp(*store_, log_, {});
  // The clock reads now by reference, so the loop below moves the scheduler's time by assigning to
  // it.
  Scheduler sched(*store_, disp, report(), log_, [&] { return now.Local(); });
  size_t sent = 0;
  // Eight ticks run from 02:15 summer time to 03:00 winter time and hit both 02:30s, the second an
  // hour after the first. A slot matched by clock reading alone would come due twice.
  for (int minute = 15; minute <= 120; minute += 15) {  // 00:15 to 02:00 UTC
    now = common::Time::FromCivil(2026, 10, 25, 0, 0, 0).Add(std::chrono::minutes(minute));
    sched.Tick(common::Cancel());
    sent += queued().size();
  }
  EXPECT_EQ(sent, 1u) << log_text_.str();
}

TEST_F(SchedulerTest, ATimeTheClocksSkipIsTheMomentTheyJump) {
  // 02:00 CET becomes 03:00 CEST at 01:00 UTC on 2026-03-29.
  EXPECT_EQ(atWallClock(2026, 3, 29, 2, 30, localOffset).UTC(),
            common::Time::FromCivil(2026, 3, 29, 1, 0, 0));
  // The result carries the summer offset of two hours, as it lies at the jump itself. The next
  // check shows that 02:30 is not pushed on by an hour: 03:30 is a separate moment, 30 minutes
  // later.
  EXPECT_EQ(atWallClock(2026, 3, 29, 2, 30, localOffset).Offset(), 2 * 3600);
  EXPECT_EQ(atWallClock(2026, 3, 29, 3, 30, localOffset).UTC(),
            common::Time::FromCivil(2026, 3, 29, 1, 30, 0));
}

TEST(Slots, ClockTexts) {
  // The extra parentheses keep the macro from splitting the pair at its comma.
  EXPECT_EQ(parseClock("09:00"), (std::pair{9, 0}));
  EXPECT_EQ(parseClock("7:05"), (std::pair{7, 5}));
  EXPECT_EQ(parseClock("23:59"), (std::pair{23, 59}));
  // The hour may have one digit but the minutes need exactly two, and both must be in range. A bad
  // text gives nullopt here; falling back to 09:00 happens later, as the "25:99" case of the table
  // shows.
  for (const char* bad : {"24:00", "25:99", "9", "09:0", "09:000", "ab:cd", "", ":30", "-1:30"}) {
    EXPECT_EQ(parseClock(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ambervane::alert
