#include "server/alert/deadman.h"

#include "common/time.h"
#include "protocol/duration.h"
#include "server/alert/freshness.h"
#include "server/store/store.h"

namespace ambervane::alert {

void Deadman::Run(const common::Cancel& stop, std::chrono::nanoseconds interval) {
  using Clock = common::Cancel::Clock;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(60);
  log_.Info("dead-man's switch armed", {{"scan_interval", protocol::Duration(interval).String()}});
  auto next = Clock::now() + interval;
  for (;;) {
    if (stop.WaitFor(next - Clock::now())) return;
    scan(stop);
    next += interval;
    // Ticks that fell due during a long scan: the latest waits, the others are dropped.
    const auto now = Clock::now();
    while (next + interval <= now) next += interval;
  }
}

void Deadman::scan(const common::Cancel& stop) {
  auto overdue = store_.OverdueHosts();
  if (!overdue) {
    log_.Error("deadman scan", {{"err", overdue.error()}});
    return;
  }
  for (const auto& host : *overdue) {
    auto opened = store_.RaiseSilentAlert(host.ID, "no report within expected window");
    if (!opened) {
      log_.Error("raise silent alert", {{"host", host.Name}, {"err", opened.error()}});
      continue;
    }
    if (!*opened) continue;  // one message per silence
    log_.Warn("host silent — alert raised", {{"host", host.Name}});
    disp_.DispatchEvent(stop, {.Host = host.Name,
                               .Kind = "silent",
                               .Severity = "critical",
                               .Detail = "the agent on " + host.Name +
                                         " has not reported within its expected window — the "
                                         "host may be offline"});
  }
  auto stale = StaleBackups(store_, common::Time::Now());
  if (stale.Err) {
    // Episodes opened before the error stay open without a message, as a failed send would.
    log_.Error("freshness scan", {{"err", *stale.Err}});
    return;
  }
  for (const auto& event : stale.Events) {
    log_.Warn("backups stale — alert raised", {{"host", event.Host}, {"repo", event.Repo}});
    disp_.DispatchEvent(stop, event);
  }
}

}  // namespace ambervane::alert
