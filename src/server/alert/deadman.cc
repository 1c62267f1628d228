/*
 * Scans the store at a steady pace for silent hosts and stale repositories, and has an episode
 * opened with its messages for each new case. Run notes when watching began and then calls scan,
 * which uses one announcer for both rules and fires the hooks as it ends.
 */
#include "server/alert/deadman.h"

#include "common/time.h"
#include "protocol/duration.h"
#include "server/alert/freshness.h"
#include "server/store/store.h"

namespace ambervane::alert {

void Deadman::Run(const common::Cancel& stop, std::chrono::nanoseconds interval) {
  using Clock = common::Cancel::Clock;
  watchingSince_ = common::Time::Now();
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(60);
  log_.Info("dead-man's switch armed", {{"scan_interval", protocol::Duration(interval).String()}});
  auto next = Clock::now() + interval;
  for (;;) {
    // This wait is the loop's one exit, so a stop that comes during a scan takes effect after it.
    if (stop.WaitFor(next - Clock::now())) return;
    scan(stop);
    // Adding to the planned time, not to the present, keeps scan time from shifting the pace. With
    // 60 seconds, a scan lasting from 60 to 200 moves next to 180: that one runs at once, and the
    // following at 240.
    next += interval;
    // Ticks that fell due during a long scan: the latest waits, the others are dropped.
    const auto now = Clock::now();
    while (next + interval <= now) next += interval;
  }
}

void Deadman::scan(const common::Cancel&) {
  bool queued = false;
  // The destructor calls the hooks on each way out, a failed read included, and sees the final
  // value of queued through its reference.
  struct Done {
    const DeadmanHooks& hooks;
    bool& queued;
    ~Done() {
      if (queued && hooks.queued) hooks.queued();
      if (hooks.scanned) hooks.scanned();
    }
  } done{hooks_, queued};
  auto overdue = store_.OverdueHosts(watchingSince_);
  if (!overdue) {
    log_.Error("deadman scan", {{"err", overdue.error()}});
    return;
  }
  const Announcer announce = disp_.Announce(common::Time::Now());
  for (const auto& host : *overdue) {
    const store::AlertEvent event{.Host = host.Name,
                                  .Kind = "silent",
                                  .Severity = "critical",
                                  .Detail = "the agent on " + host.Name +
                                            " has not reported within its expected window — "
                                            "the host may be offline"};
    auto opened = store_.RaiseSilentAlert(host.ID, "no report within expected window",
                                          [&] { return announce(event); });
    if (!opened) {
      log_.Error("raise silent alert", {{"host", host.Name}, {"err", opened.error()}});
      // One host's failure does not keep the remaining hosts from being judged.
      continue;
    }
    if (!*opened) continue;  // one message per silence
    queued = true;
    log_.Warn("host silent — alert raised", {{"host", host.Name}});
  }
  auto stale = StaleBackups(store_, common::Time::Now(), watchingSince_, announce);
  for (const auto& event : stale.Events) {
    queued = true;
    log_.Warn("backups stale — alert raised", {{"host", event.Host}, {"repo", event.Repo}});
  }
  // Episodes opened before an error keep their messages: each was queued with its episode.
  if (stale.Err) log_.Error("freshness scan", {{"err", *stale.Err}});
}

}  // namespace ambervane::alert
