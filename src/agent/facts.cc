// The facts of every repository that go into a full report.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>

#include "agent/agent.h"

namespace ambervane::agent {

// Gives the bytes an unprivileged user could still write; "local:/srv/r" is examined as "/srv/r".
// The result 0 also stands for a remote location or a failed statfs, so it does not prove a full
// disk.
int64_t diskFree(std::string_view location) {
  if (location.starts_with("local:")) location.remove_prefix(6);
  if (!location.starts_with("/") && !location.starts_with(".")) return 0;
  struct statfs st {};
  if (statfs(std::string(location).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
}

// The configured file wins over the first matching entry in the client's environment. An empty
// pair means no file is named; a path with an empty mode means stat failed on it.
std::pair<std::string, std::string> passwordFileMode(const repoState& repo) {
  std::string file = repo.cfg.PasswordFile;
  if (file.empty()) {
    constexpr std::string_view kKey = "RESTIC_PASSWORD_FILE=";
    for (const std::string& e : repo.cli.Env) {
      if (e.starts_with(kKey)) {
        file = e.substr(kKey.size());
        break;
      }
    }
  }
  if (file.empty()) return {};
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return {file, ""};
  char mode[8];
  // Just the nine permission bits are shown, so a file with mode 0600 gives "0600" and the buffer
  // has room to spare.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
  return {file, mode};
}

std::optional<diag::Job> Agent::jobOf(repoState& repo) {
  if (repo.job) return repo.job;
  const auto now = Clock::now();
  // A failed search is remembered too, so that Locate does not run again for each report. A job
  // once found is returned above without a new search.
  if (repo.jobSearched && now - *repo.jobSearched <= opts_.rediscover_after) return std::nullopt;
  repo.job = diag_.Locate(repo.cfg.Repo, repo.cfg.BackupUnit, repo.cfg.BackupLog);
  repo.jobSearched = now;
  return repo.job;
}

protocol::RepoFacts Agent::repoFacts(const common::Cancel& cancel, repoState& repo) {
  protocol::RepoFacts f;
  f.Name = repo.cfg.Name;
  // A password inside a URL location stays on the host.
  f.Path = redactLocation(repo.cfg.Repo);
  f.Discovered = repo.cfg.Discovered;
  f.RestorePath = repo.cfg.RestoreTestPath;
  f.Snapshots.MarkFilled();
  f.FreeBytes = diskFree(repo.cfg.Repo);

  // This deadline covers the snapshot listing alone; the job facts below run under the caller's
  // cancel.
  common::Cancel limit = cancel.WithTimeout(opts_.snapshots_timeout);
  if (auto snaps = repo.cli.Snapshots(limit); snaps) {
    for (const restic::Snapshot& s : *snaps) {
      protocol::SnapshotFact sf;
      sf.ID = s.ShortID;
      sf.Time = s.Time;
      sf.Paths = s.Paths;
      // HasSummary lets the receiver tell a snapshot without a summary from one that processed
      // zero files.
      if (s.Summary) {
        sf.HasSummary = true;
        sf.Files = s.Summary->TotalFilesProcessed;
        sf.Bytes = s.Summary->TotalBytesProcessed;
      }
      f.Snapshots.push_back(std::move(sf));
    }
  } else {
    f.SnapshotsErr = snaps.error().message();
    // The second test catches a listing that failed with another kind of error once its time was
    // up, unless the caller itself had stopped the work.
    f.TimedOut = snaps.error().Is(common::ErrorKind::kDeadline) ||
                 (limit.DeadlinePassed() && !cancel.Stopped());
    f.TimeoutSec =
        std::chrono::duration_cast<std::chrono::seconds>(opts_.snapshots_timeout).count();
  }
  if (cfg_.jobDiagnostics()) f.Job = diag_.Facts(cancel, jobOf(repo));
  auto [file, mode] = passwordFileMode(repo);
  f.PasswordFile = std::move(file);
  f.PasswordFileMode = std::move(mode);
  return f;
}

protocol::HostFacts Agent::facts(const common::Cancel& cancel) {
  protocol::HostFacts hf;
  hf.Repos.MarkFilled();
  // Repositories are queried one after another, each with a fresh timeout, so the waits can add
  // up. The reference is mutable because jobOf stores its search result in the state.
  for (repoState& r : repos_) hf.Repos.push_back(repoFacts(cancel, r));
  return hf;
}

}  // namespace ambervane::agent
