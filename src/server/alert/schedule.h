// The scheduler of digests and reports: a background task that wakes every minute and, at the
// operator's chosen time, sends the daily, weekly or monthly digest of alerts and the periodic
// verification report. What it last sent lives in the store, so a restart neither repeats nor
// loses a message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time.h"
#include "server/alert/dispatcher.h"
#include "server/alert/notifier.h"
#include "server/store/alert_row.h"
#include "server/store/settings.h"
#include "server/view/report.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// Seconds east of UTC in force at an instant: the zone slots are counted in.
using ZoneOffset = std::function<int32_t(const common::Time&)>;
// This machine's zone (the zone database through the C library).
int32_t localOffset(const common::Time& t);

// "day", "week" or "month": a period of scheduled messages.
bool IsPeriod(std::string_view text);
// "Daily", "Weekly", "Monthly" (anything else).
std::string_view periodWord(std::string_view period);
// Hours and minutes of an "HH:MM" text (24-hour; one-digit hours accepted), or nullopt.
std::optional<std::pair<int, int>> parseClock(std::string_view text);

// The instant whose wall clock in `zone` reads the given fields (fields out of range carry
// over). A wall time skipped by a clock change falls on the instant of the jump: 02:30 on the
// night the clocks go from 02:00 to 03:00 is 03:00.
common::Time atWallClock(int64_t year, int month, int day, int hour, int minute,
                         const ZoneOffset& zone);

// The most recent slot at or before `now`: today (day), this week's Monday (week) or this
// month's 1st (month) at the send time (09:00 when it does not parse), else the one before.
common::Time LastSlot(std::string_view period, std::string_view send_at, const common::Time& now,
                      const ZoneOffset& zone = localOffset);
// The start of the period that ends at `t`: one day, seven days or one calendar month earlier
// by the wall clock. A month back from the 31st is the last day of the shorter month.
common::Time PeriodStart(std::string_view period, const common::Time& t,
                         const ZoneOffset& zone = localOffset);
// `days` calendar days before `t` by the wall clock.
common::Time DaysBefore(const common::Time& t, int days, const ZoneOffset& zone = localOffset);

// One digest line: the mark, the title, and " — " and the body on one line.
std::string digestLine(const std::map<std::string, store::MessageText>& custom,
                       const store::AlertRow& row, bool recovery);
// The digest of the alerts still open, opened and closed in a period, filtered by kind.
Notification DigestNotification(const std::vector<store::AlertRow>& open,
                                const std::vector<store::AlertRow>& raised,
                                const std::vector<store::AlertRow>& cleared,
                                std::string_view period, const store::NotifySettings& settings);
// The message of a verification report, with the report file when given.
Notification ReportNotification(std::optional<Attachment> attachment, const view::Report& report);

class Scheduler {
 public:
  using Clock = std::function<common::Time()>;
  // (start of the period) → the report message with its file attached.
  using ReportFunc = std::function<common::Result<Notification>(const common::Time& from)>;

  // `clock` reads the time the slots are judged by: the server's local wall clock. `queued` is
  // told when a message was queued for the senders.
  Scheduler(store::Store& store, Dispatcher& disp, ReportFunc report, common::Logger& log,
            Clock clock = wallClock, ZoneOffset zone = localOffset,
            std::function<void()> queued = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Ticks every minute, the first a minute after the start, until `stop` fires.
  void Run(const common::Cancel& stop);
  // One look at the settings: queues what is due.
  void Tick(const common::Cancel& stop);

  static common::Time wallClock() { return common::Time::Now().Local(); }

 private:
  // The message due (composed from the time the last one went out) and its channels.
  struct Due {
    Notification message;
    std::vector<std::string> channels;
  };
  using Compose = std::function<common::Result<Due>(const common::Time& since, const common::Time& now)>;
  void maybe(const std::string& what, const std::string& period, const std::string& send_at,
             const Compose& compose);

  // Constant after construction.
  store::Store& store_;
  Dispatcher& disp_;
  const ReportFunc report_;
  common::Logger& log_;
  const Clock clock_;
  const ZoneOffset zone_;
  const std::function<void()> queued_;
};

}  // namespace ambervane::alert
