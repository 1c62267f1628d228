// Stored-row fixtures for the view model's tests: a host with repositories and check results,
// written the way the store reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/time.h"
#include "server/store/settings.h"
#include "server/view/repo_row.h"

namespace ambervane::view::testing {

// The tests' clock: 2026-03-10 12:00:00 UTC.
common::Time Now();
// Now minus the given hours, as a time and as the store's text.
common::Time HoursAgo(double hours);
std::string TsHoursAgo(double hours);

// Repositories a fixture host can hold; AddRepo's references stay valid up to this many.
inline constexpr size_t kMaxRepos = 16;

// A host that reported a minute ago, with the default settings.
HostRows Host(const std::string& name);
// Adds a repository (ids count from 1) whose last backup was `backup_hours_ago` ago.
RepoRecord& AddRepo(HostRows& host, const std::string& name, double backup_hours_ago = 2);
// Adds a check result to the repository, `hours_ago` hours before Now.
void AddCheck(HostRows& host, const RepoRecord& repo, double hours_ago, const std::string& kind,
              const std::string& status, const std::string& detail,
              const std::string& snapshot = "");

// Daily snapshots at 02:00, the newest `newest_hours_ago` before Now, as snapshots_json.
std::string DailySnapshots(int count, double newest_hours_ago);

}  // namespace ambervane::view::testing
