/*
 * Judges the age of each candidate repository's newest backup and raises an episode for those past
 * their window. StaleBackups first collects the details that staleDetail makes during the store's
 * read, then raises them one by one. A failed read therefore opens nothing, while a failed raise
 * stops the loop but keeps the events already made.
 */
#include "server/alert/freshness.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/store/store.h"
#include "server/view/cadence.h"
#include "server/view/format.h"
#include "server/view/job.h"
#include "server/view/repo_rows.h"

namespace ambervane::alert {

std::optional<std::string> staleDetail(const store::FreshnessFacts& repo,
                                       const common::Time& now) {
  const auto snapshots = view::parseSnapshots(repo.SnapshotsJSON);
  const int64_t window = view::freshWindowHours(repo.FreshHours, snapshots);
  // A window of zero or less is never stale, and an age exactly at the window still passes: 24
  // hours tolerate 86400 seconds.
  if (window <= 0 || repo.AgeSeconds <= window * 3600) return std::nullopt;
  std::string detail = "no new backup on " + repo.Host + "/" + repo.Repo + " for " +
                       view::humanAge(repo.AgeSeconds) + " — backups may have stopped";
  if (std::string phrase = view::cadencePhrase(snapshots); !phrase.empty()) {
    detail += " (" + phrase + ")";
  }
  // Both sizes must be above zero to count; a 500 GB repository names the disk once less than 50
  // GB is free.
  if (repo.FreeBytes > 0 && repo.SizeBytes > 0 && repo.FreeBytes < repo.SizeBytes / 10) {
    detail += "; ";
    detail += view::kDiskCause;
  }
  const auto job = view::parseJob(repo.JobJSON);
  // A job problem wins; only without one is jobRanButNoSnapshot asked, with the newest backup's
  // time worked out as now minus its age.
  if (auto [bad, text] = view::jobProblem(job); bad) {
    detail += "; cause: " + text;
  } else if (std::string ran = view::jobRanButNoSnapshot(
                 job, now.Add(-std::chrono::seconds(repo.AgeSeconds)));
             !ran.empty()) {
    detail += "; " + ran;
  }
  return detail;
}

StaleScan StaleBackups(store::Store& store, const common::Time& now,
                       const common::Time& watching_since, const Announcer& announce) {
  struct Stale {
    int64_t HostID, RepoID;
    std::string Host, Repo, Detail;
  };
  // The episodes are opened after the read: the scan holds no write while it weighs the fleet.
  std::vector<Stale> stale;
  StaleScan scan;
  auto read = store.EachFreshnessCandidate([&](const store::FreshnessFacts& repo) {
    if (auto detail = staleDetail(repo, now)) {
      stale.push_back({repo.HostID, repo.RepoID, repo.Host, repo.Repo, std::move(*detail)});
    }
  }, watching_since);
  if (!read) {
    scan.Err = read.error();
    return scan;
  }
  for (Stale& repo : stale) {
    store::AlertEvent e{.Host = std::move(repo.Host), .Repo = std::move(repo.Repo),
                        .Kind = "stale", .Severity = "warn", .Detail = std::move(repo.Detail)};
    store::OutboxMaker messages;
    // The lambda holds e by reference, so e may be moved from only after raiseAlert has returned.
    if (announce) messages = [&] { return announce(e); };
    auto opened = store.raiseAlert(repo.HostID, repo.RepoID, "stale", "warn", e.Detail, messages);
    if (!opened) {
      scan.Err = opened.error();
      return scan;
    }
    if (*opened) scan.Events.push_back(std::move(e));
  }
  return scan;
}

}  // namespace ambervane::alert
