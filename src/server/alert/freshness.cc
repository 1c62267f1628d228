#include "server/alert/freshness.h"

#include <chrono>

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
  if (window <= 0 || repo.AgeSeconds <= window * 3600) return std::nullopt;
  std::string detail = "no new backup on " + repo.Host + "/" + repo.Repo + " for " +
                       view::humanAge(repo.AgeSeconds) + " — backups may have stopped";
  if (std::string phrase = view::cadencePhrase(snapshots); !phrase.empty()) {
    detail += " (" + phrase + ")";
  }
  if (repo.FreeBytes > 0 && repo.SizeBytes > 0 && repo.FreeBytes < repo.SizeBytes / 10) {
    detail += "; ";
    detail += view::kDiskCause;
  }
  const auto job = view::parseJob(repo.JobJSON);
  if (auto [bad, text] = view::jobProblem(job); bad) {
    detail += "; cause: " + text;
  } else if (std::string ran = view::jobRanButNoSnapshot(
                 job, now.Add(-std::chrono::seconds(repo.AgeSeconds)));
             !ran.empty()) {
    detail += "; " + ran;
  }
  return detail;
}

StaleScan StaleBackups(store::Store& store, const common::Time& now) {
  StaleScan scan;
  auto candidates = store.FreshnessCandidates();
  if (!candidates) {
    scan.Err = candidates.error();
    return scan;
  }
  for (const auto& repo : *candidates) {
    auto detail = staleDetail(repo, now);
    if (!detail) continue;
    auto opened = store.raiseAlert(repo.HostID, repo.RepoID, "stale", "warn", *detail);
    if (!opened) {
      scan.Err = opened.error();
      return scan;
    }
    if (*opened) {
      scan.Events.push_back(
          {.Host = repo.Host, .Repo = repo.Repo, .Kind = "stale", .Severity = "warn",
           .Detail = *detail});
    }
  }
  return scan;
}

}  // namespace ambervane::alert
