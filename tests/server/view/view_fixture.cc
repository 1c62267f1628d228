/*
 * Builds a host with repositories and checks around one fixed clock, so ages and texts come out
 * the same in every run. A test calls Host first, then AddRepo, then AddCheck with the repository
 * it got back, because each step takes ids from what the earlier ones filled in.
 */
#include "server/view/view_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

#include "protocol/records_json.h"

namespace ambervane::view::testing {

common::Time Now() { return common::Time::FromCivil(2026, 3, 10, 12, 0, 0); }

common::Time HoursAgo(double hours) {
  return Now().Add(-std::chrono::nanoseconds(static_cast<int64_t>(hours * 3600e9)));
}

std::string TsHoursAgo(double hours) { return HoursAgo(hours).SQL(); }

HostRows Host(const std::string& name) {
  HostRows h;
  h.Host.ID = 1;
  h.Host.Name = name;
  h.Host.AgentVersion = "106";
  h.Host.LastSeen = HoursAgo(1.0 / 60);
  h.Host.CreatedAt = HoursAgo(24 * 30);
  h.Host.ExpectedReportInterval = 900;
  h.Host.LastTLS = true;
  h.Host.Settings = store::DefaultHostSettings();
  // Returning h moves it or builds it in place, so the reserved room goes along; a copy of the
  // rows need not keep it.
  h.Repos.reserve(kMaxRepos);  // AddRepo's references stay valid
  return h;
}

RepoRecord& AddRepo(HostRows& host, const std::string& name, double backup_hours_ago) {
  // This does not stop the test: a repository past the limit is still added and can leave earlier
  // references dangling.
  EXPECT_LT(host.Repos.size(), kMaxRepos);
  RepoRecord r;
  r.ID = static_cast<int64_t>(host.Repos.size()) + 1;
  r.HostID = host.Host.ID;
  r.Name = name;
  r.Path = "/srv/restic/" + name;
  r.LastBackupAt = HoursAgo(backup_hours_ago);
  r.LastBackupText = r.LastBackupAt->SQL();
  r.SizeBytes = 10 << 20;
  host.Repos.push_back(r);
  return host.Repos.back();
}

void AddCheck(HostRows& host, const RepoRecord& repo, double hours_ago, const std::string& kind,
              const std::string& status, const std::string& detail,
              const std::string& snapshot) {
  host.Checks.push_back({.ID = static_cast<int64_t>(host.Checks.size()) + 1,
                         .RepoID = repo.ID,
                         .TS = TsHoursAgo(hours_ago),
                         .Kind = kind,
                         .Status = status,
                         .Detail = detail,
                         .SnapshotID = snapshot});
}

std::string DailySnapshots(int count, double newest_hours_ago) {
  std::vector<protocol::SnapshotInfo> list;
  // Counts down so the oldest comes first: count 3 and newest 2 give snap2 at 50 hours ago, snap1
  // at 26 and snap0 at 2.
  for (int i = count - 1; i >= 0; --i) {
    list.push_back({.ID = "snap" + std::to_string(i),
                    .Time = HoursAgo(newest_hours_ago + 24.0 * i),
                    .Paths = protocol::List<std::string>(std::vector<std::string>{"/home"})});
  }
  return protocol::ToJsonText(list);
}

}  // namespace ambervane::view::testing
