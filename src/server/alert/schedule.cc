/*
 * Works out, minute by minute, whether a digest or report is due, then composes it and queues it
 * in the store. Run calls Tick, Tick reads the settings and hands maybe a compose function for
 * each message switched on, and maybe compares the stored time of the last message with LastSlot.
 * Slots are counted in wall clock fields, which atWallClock turns into instants through the zone
 * function. Sending is left to others: the queued callback is told only after the store has saved
 * the message.
 */
#include "server/alert/schedule.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/alert/messages.h"
#include "server/store/store.h"

namespace ambervane::alert {
namespace {

constexpr int kDefaultHour = 9;

// Orders severities for the digest's overall mark; "ok" and unknown texts share rank 0, so an
// unknown one never replaces another severity.
int severityRank(std::string_view s) {
  if (s == "warn") return 1;
  if (s == "fail") return 2;
  if (s == "critical") return 3;
  return 0;
}

// The month must be 1 to 12, as it indexes the table unchecked. February has 29 days in 2024 and
// 2000 but 28 in 2100.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Applied to all three lists of a digest, so that its counts, its lines and its severity rest on
// the same choice of kinds.
std::vector<store::AlertRow> sendable(const std::vector<store::AlertRow>& rows,
                                      const store::NotifySettings& s) {
  std::vector<store::AlertRow> out;
  for (const store::AlertRow& r : rows) {
    if (Enabled(s, r.Kind)) out.push_back(r);
  }
  return out;
}

}  // namespace

int32_t localOffset(const common::Time& t) { return t.Local().Offset(); }

bool IsPeriod(std::string_view text) { return text == "day" || text == "week" || text == "month"; }

std::string_view periodWord(std::string_view period) {
  if (period == "day") return "Daily";
  if (period == "week") return "Weekly";
  return "Monthly";
}

std::optional<std::pair<int, int>> parseClock(std::string_view text) {
  size_t colon = text.find(':');
  // One or two characters before the colon and exactly two after it: "9:05" passes, "09:5" and
  // "123:45" do not. This also keeps the numbers below too short to overflow.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) {
    return std::nullopt;
  }
  auto digits = [](std::string_view s) {
    int n = 0;
    for (char c : s) {
      // A sign or a space counts as a bad character too; the -1 fails the range check below.
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  int hour = digits(text.substr(0, colon));
  int minute = digits(text.substr(colon + 1));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

common::Time atWallClock(int64_t year, int month, int day, int hour, int minute,
                         const ZoneOffset& zone) {
  // The offset in force is a property of the instant, which is what we are looking for: guess
  // with the offset at the same wall time read as UTC, then correct once.
  const common::Time guess = common::Time::FromCivil(year, month, day, hour, minute, 0);
  int32_t offset = zone(guess);
  common::Time t = common::Time::FromCivil(year, month, day, hour, minute, 0, 0, offset);
  // Equal offsets mean that t already reads as the wall time asked for. If they differ, the guess
  // lay on the other side of a clock change, and the offset in force at t gets one try.
  if (int32_t second = zone(t); second != offset) {
    common::Time retry = common::Time::FromCivil(year, month, day, hour, minute, 0, 0, second);
    if (zone(retry) == second) return retry.In(second);
    // Neither offset reads the wall time back: it lies in a gap the clock jumps over. The
    // instant meant is the jump itself, which lies between the two readings.
    common::Time before = std::min(t, retry), after = std::max(t, retry);
    // The search keeps this offset in force at `after` and a different one at `before`. With +1
    // changing to +2 at 01:00 UTC, 02:30 gives the readings 00:30 and 01:30 UTC; halving closes in
    // on 01:00 UTC, which reads 03:00.
    const int32_t later = zone(after);
    // Whole seconds all along: clocks jump on a second.
    for (auto gap = std::chrono::duration_cast<std::chrono::seconds>(after.Sub(before));
         gap > std::chrono::seconds(1);
         gap = std::chrono::duration_cast<std::chrono::seconds>(after.Sub(before))) {
      // The gap is at least two seconds here, so the middle lies strictly between the ends and
      // each pass shrinks it; an hour takes about twelve passes.
      const common::Time mid = before.Add(gap / 2);
      (zone(mid) == later ? after : before) = mid;
    }
    return after.In(later);
  }
  // A wall time that occurs twice, when clocks go back, takes the instant the first guess leads
  // to. With +2 changing to +1 at 01:00 UTC, 02:30 is read with +1, the later of the two.
  return t.In(zone(t));
}

// Each branch builds the slot of the current period and steps back one period if that is still
// ahead. The step changes calendar fields instead of subtracting hours, so the send time holds
// across a clock change, when a day has 23 or 25 hours.
common::Time LastSlot(std::string_view period, std::string_view send_at, const common::Time& now,
                      const ZoneOffset& zone) {
  auto [hour, minute] = parseClock(send_at).value_or(std::pair{kDefaultHour, 0});
  const common::Time::Civil c = now.In(zone(now)).ToCivil();
  auto at = [&](int64_t y, int m, int d) { return atWallClock(y, m, d, hour, minute, zone); };
  if (period == "week") {
    // Weekdays count from Sunday as 0, so Monday gives 0 and Sunday 6. The day may drop below 1:
    // on Wednesday the 2nd it becomes 0, which carries to the last day of the month before.
    const int since_monday = (c.weekday + 6) % 7;
    common::Time slot = at(c.year, c.month, c.day - since_monday);
    return slot > now ? at(c.year, c.month, c.day - since_monday - 7) : slot;
  }
  if (period == "month") {
    common::Time slot = at(c.year, c.month, 1);
    // In January this passes month 0, which carries to December of the year before.
    return slot > now ? at(c.year, c.month - 1, 1) : slot;
  }
  common::Time slot = at(c.year, c.month, c.day);
  return slot > now ? at(c.year, c.month, c.day - 1) : slot;
}

common::Time DaysBefore(const common::Time& t, int days, const ZoneOffset& zone) {
  const common::Time::Civil c = t.In(zone(t)).ToCivil();
  common::Time out = atWallClock(c.year, c.month, c.day - days, c.hour, c.minute, zone);
  // atWallClock takes no seconds, so they are added afterwards.
  return out.Add(std::chrono::seconds(c.second));
}

common::Time PeriodStart(std::string_view period, const common::Time& t, const ZoneOffset& zone) {
  if (period == "day") return DaysBefore(t, 1, zone);
  if (period == "week") return DaysBefore(t, 7, zone);
  const common::Time::Civil c = t.In(zone(t)).ToCivil();
  int64_t year = c.month == 1 ? c.year - 1 : c.year;
  int month = c.month == 1 ? 12 : c.month - 1;
  // Without this limit the day would carry over: a month back from 31 March would be 31 February,
  // which lands in March again.
  int day = std::min(c.day, daysInMonth(year, month));
  return atWallClock(year, month, day, c.hour, c.minute, zone).Add(std::chrono::seconds(c.second));
}

// A recovery is shown as "ok" whatever the row's severity was, and without the detail, which
// describes the problem.
std::string digestLine(const std::map<std::string, store::MessageText>& custom,
                       const store::AlertRow& row, bool recovery) {
  const std::string severity = recovery ? "ok" : row.Severity;
  Notification n = Render(custom, row.Host, row.Repo, row.Kind, severity,
                          recovery ? "" : row.Detail, recovery);
  std::string line = std::string(icon(severity)) + " " + n.Title;
  if (!n.Body.empty()) {
    std::string body = n.Body;
    // Line feeds become spaces because the digest gives each alert one line.
    std::replace(body.begin(), body.end(), '\n', ' ');
    line += " — " + body;
  }
  return line + "\n";
}

Notification DigestNotification(const std::vector<store::AlertRow>& open,
                                const std::vector<store::AlertRow>& raised,
                                const std::vector<store::AlertRow>& cleared,
                                std::string_view period, const store::NotifySettings& settings) {
  const auto still_open = sendable(open, settings);
  const auto opened = sendable(raised, settings);
  const auto closed = sendable(cleared, settings);

  // Only open problems set the severity, and the worst one wins: warn, critical and fail together
  // give critical. Problems fixed in the period leave it at "ok".
  std::string severity = "ok";
  for (const store::AlertRow& r : still_open) {
    if (severityRank(r.Severity) > severityRank(severity)) severity = r.Severity;
  }
  const std::string_view word = periodWord(period);
  const size_t n = still_open.size();
  // The alerts know of problems, not of proof: without open ones the title says just that.
  std::string title = n == 0   ? fmt::format("{} summary: no open problems", word)
                      : n == 1 ? fmt::format("{} summary: 1 problem", word)
                               : fmt::format("{} summary: {} problems", word, n);
  std::string body;
  if (n > 0) {
    body += fmt::format("Open problems ({}):\n", n);
    for (const store::AlertRow& r : still_open) body += digestLine(settings.Messages, r, false);
  } else {
    body += "No open problems.\n";
  }
  if (!closed.empty()) {
    body += fmt::format("\nFixed in this period ({}):\n", closed.size());
    for (const store::AlertRow& r : closed) body += digestLine(settings.Messages, r, true);
  }
  body += fmt::format("\nNew problems in this period: {}\n", opened.size());
  return Notification{.Title = title, .Body = body, .Severity = severity};
}

Notification ReportNotification(std::optional<Attachment> attachment, const view::Report& report) {
  std::string body =
      fmt::format("Hosts: {}, repositories: {}\n", report.HostCount, report.RepoCount) +
      fmt::format("Restore tests passed: {} of {}\n", report.RestorePass, report.RestoreRuns) +
      fmt::format("Integrity checks passed: {} of {}\n", report.IntegrityPass,
                  report.IntegrityRuns) +
      fmt::format("Full checks passed: {} of {}\n", report.FullPass, report.FullRuns) +
      fmt::format("Database dump checks passed: {} of {}\n", report.DumpPass, report.DumpRuns);
  std::vector<std::string> attention;
  for (const view::ReportHost& h : report.Hosts) {
    for (const view::ReportRepo& r : h.Repos) {
      const std::string where = h.Name + "/" + r.Name;
      // Each repository gets one line at most, and failures come first. A kind of check with no
      // runs is no failure, as 0 is not less than 0; only missing restore tests are pointed out,
      // by the branch below.
      if (r.RestorePass < r.RestoreRuns || r.IntegrityPass < r.IntegrityRuns ||
          r.FullPass < r.FullRuns || r.DumpPass < r.DumpRuns) {
        attention.push_back("🟠 " + where + ": some checks failed");
      } else if (r.RestoreRuns == 0) {
        attention.push_back("🟡 " + where + ": no restore test in this period");
      }
    }
  }
  std::string severity = "ok";
  if (!attention.empty()) {
    body += "\nNeeds attention:\n";
    for (size_t i = 0; i < attention.size(); ++i) body += (i ? "\n" : "") + attention[i];
    body += "\n";
    severity = "warn";
  }
  if (attachment) {
    body += "\nThe full report is attached — open it in a browser, print or save as PDF.\n";
  }
  return Notification{.Title = "Backup verification report " + report.From + " — " + report.To,
                      .Body = body,
                      .Severity = severity,
                      .Attach = std::move(attachment)};
}

// The store, dispatcher and logger are held by reference and must outlive the scheduler; the
// functions are moved in and owned.
Scheduler::Scheduler(store::Store& store, Dispatcher& disp, ReportFunc report,
                     common::Logger& log, Clock clock, ZoneOffset zone,
                     std::function<void()> queued)
    : store_(store),
      disp_(disp),
      report_(std::move(report)),
      log_(log),
      clock_(std::move(clock)),
      zone_(std::move(zone)),
      queued_(std::move(queued)) {}

void Scheduler::Run(const common::Cancel& stop) {
  using SteadyClock = common::Cancel::Clock;
  constexpr auto kInterval = std::chrono::seconds(60);
  // Measured on the steady clock, so setting the system time neither delays a tick nor brings on a
  // burst of them.
  auto next = SteadyClock::now() + kInterval;
  for (;;) {
    if (stop.WaitFor(next - SteadyClock::now())) return;
    Tick(stop);
    next += kInterval;
    // A tick that overran (a slow mail server) drops the minutes it missed; slots are judged
    // by the wall clock, so nothing is lost by it.
    const auto now = SteadyClock::now();
    while (next <= now) next += kInterval;
  }
}

void Scheduler::Tick(const common::Cancel&) {
  // Read afresh on each tick, so a changed period or send time counts from the next minute without
  // a restart.
  auto settings = store_.NotifySettings();
  if (!settings) {
    log_.Error("read notification settings", {{"err", settings.error()}});
    return;
  }
  const store::NotifySettings& s = *settings;
  if (IsPeriod(s.AlertWhen) && (s.AlertEmail || s.AlertTelegram)) {
    // The lambdas may capture locals by reference because maybe calls them before it returns.
    // "digest" and "report" are separate last-sent records, so neither message holds up the other.
    maybe("digest", s.AlertWhen, s.SendAt,
          [&](const common::Time& since, const common::Time&) -> common::Result<Due> {
            auto rows = store_.AlertDigest(since);
            if (!rows) return std::unexpected(rows.error());
            return Due{DigestNotification(rows->Open, rows->OpenedSince, rows->ClosedSince,
                                          s.AlertWhen, s),
                       disp_.ChannelNames(s.AlertEmail, s.AlertTelegram, s)};
          });
  }
  if (IsPeriod(s.ReportWhen) && (s.ReportEmail || s.ReportTelegram)) {
    maybe("report", s.ReportWhen, s.SendAt,
          [&](const common::Time&, const common::Time& now) -> common::Result<Due> {
            // The report covers one full period back from now, whereas the digest above starts at
            // the last one sent, however long ago that was.
            auto n = report_(PeriodStart(s.ReportWhen, now, zone_));
            if (!n) return std::unexpected(n.error());
            return Due{std::move(*n), disp_.ChannelNames(s.ReportEmail, s.ReportTelegram, s)};
          });
  }
}

void Scheduler::maybe(const std::string& what, const std::string& period,
                      const std::string& send_at, const Compose& compose) {
  const common::Time now = clock_();
  auto last = store_.LastSent(what);
  if (!last) {
    log_.Error("read last sent", {{"what", what}, {"err", last.error()}});
    return;
  }
  if (!*last) {
    // The first message goes out at the first slot after the period was first seen chosen.
    if (auto saved = store_.SetLastSent(what, now); !saved) {
      log_.Error("save last sent", {{"what", what}, {"err", saved.error()}});
    }
    return;
  }
  // With a daily slot at 09:00 and the last message on Monday at 09:00:30, ticks up to Tuesday
  // 08:59 still find Monday's slot and stop here. The first tick from 09:00 on finds Tuesday's
  // slot and goes ahead; the time it saves stops the ticks after it.
  if (**last >= LastSlot(period, send_at, now, zone_)) return;
  // The slot counts as served whatever comes of it: a server that was down over several slots
  // sends one message, not one per slot, and one that cannot be composed or has no channel is
  // not tried again before the next slot. A composed message is queued in the same
  // transaction, and its senders deliver it, retrying what fails for now.
  auto due = compose(**last, now);
  // Turned into an error so that it takes the same path as a failed compose: nothing is queued,
  // the slot is marked as served and the reason is logged.
  if (due && due->channels.empty()) {
    due = common::Fail("no channel to send to — fill in Email or Telegram and tick it");
  }
  std::vector<store::OutboxMessage> messages;
  // Queued at the real time, which the senders judge by; `now` is the slots' clock.
  if (due) messages = Queued(due->message, due->channels, common::Time::Now());
  // If saving fails, the senders are not told, and the old last-sent time lets the next tick
  // compose the message again.
  if (auto saved = store_.ScheduleMessage(what, now, messages); !saved) {
    log_.Error("save last sent", {{"what", what}, {"err", saved.error()}});
    return;
  }
  if (!due) {
    log_.Error("scheduled message failed", {{"what", what}, {"err", due.error()}});
    return;
  }
  log_.Info("scheduled message queued", {{"what", what}, {"period", period}});
  // Told last, when the message is already in the store for the senders to find. The callback is
  // optional and empty by default.
  if (queued_) queued_();
}

}  // namespace ambervane::alert
