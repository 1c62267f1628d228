// The report of a host whose backup job failed on its last run: one repository with ten daily
// snapshots and a systemd job that exited 1. Each such report opens one "job" episode, so a
// fleet of them makes one alert per host; the alert tests and bench/alert_fanout use it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "common/time.h"
#include "common/version.h"
#include "protocol/records.h"

namespace ambervane::testing {

inline protocol::Report FailingJobReport(const std::string& host, const common::Time& now) {
  using namespace std::chrono_literals;
  const common::Time last_run = now.Add(-2h);
  protocol::JobFacts job{
      .Found = true,
      .Kind = std::string(protocol::kJobSystemd),
      .Unit = "restic-system.service",
      .Schedule = "*-*-* 01:30:00",
      .Service = {{"LoadState", "loaded"},
                  {"ActiveState", "failed"},
                  {"SubState", "failed"},
                  {"Result", "exit-code"},
                  {"ExecMainStatus", "1"},
                  {"ExecMainStartTimestamp", fmt::format("@{}", last_run.UnixSeconds())},
                  {"InvocationID", "0123456789abcdef0123456789abcdef"},
                  {"TriggeredBy", "restic-system.timer"}},
      .Timer = "restic-system.timer",
      .TimerProps = {{"ActiveState", "active"},
                     {"NextElapseUSecRealtime", fmt::format("@{}", now.UnixSeconds() + 80000)}},
      .RunsForget = "yes"};  // no log mark: the server diagnoses the job from this report
  protocol::RepoFacts repo{.Name = "system",
                           .Path = "/srv/restic/system",
                           .FreeBytes = 400'000'000'000,
                           .Job = std::move(job),
                           .PasswordFile = "/etc/ambervane/system.pass",
                           .PasswordFileMode = "0600"};
  repo.Snapshots.MarkFilled();
  for (int day = 10; day >= 1; --day) {
    repo.Snapshots.push_back({.ID = fmt::format("{:08x}", 0x5a000000 + day),
                              .Time = now.Add(-24h * day),
                              .Paths = {"/etc", "/root"},
                              .HasSummary = true,
                              .Files = 48'000,
                              .Bytes = 3'400'000'000});
  }
  protocol::Report r{.HostName = host,
                     .AgentVersion = std::string(common::kVersion),
                     .ReportInterval = protocol::Duration(std::chrono::hours(1)),
                     .SentAt = now,
                     .Platform = "linux-amd64"};
  r.Facts = protocol::HostFacts{};
  r.Facts->Repos.push_back(std::move(repo));
  return r;
}

}  // namespace ambervane::testing
