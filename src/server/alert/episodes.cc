#include "server/alert/episodes.h"

#include <algorithm>
#include <optional>
#include <set>

#include "server/brain/words.h"
#include "server/store/store.h"
#include "server/view/archive_notes.h"
#include "server/view/cadence.h"
#include "server/view/content.h"
#include "server/view/health.h"
#include "server/view/job.h"
#include "server/view/repo_rows.h"
#include "server/view/watch.h"

namespace ambervane::alert {
namespace {

using protocol::CheckResult;
using protocol::RepoReport;
using store::AlertEvent;

bool isIntegrity(std::string_view kind) {
  return kind == protocol::kCheckIntegrity || kind == protocol::kCheckIntegritySubset ||
         kind == protocol::kCheckIntegrityFull;
}

// Opens and closes the episodes of one host, collecting the events.
class Episodes {
 public:
  Episodes(store::EpisodeStore& store, int64_t host_id, std::string host, const Announcer& announce)
      : store_(store), host_id_(host_id), host_(std::move(host)), announce_(announce) {}

  // Opens the episode; yields the event when it was not open yet.
  void Raise(std::optional<int64_t> repo_id, const std::string& repo, const std::string& kind,
             const std::string& severity, const std::string& detail) {
    AlertEvent e{.Host = host_, .Repo = repo, .Kind = kind, .Severity = severity,
                 .Detail = detail};
    auto opened = store_.Raise(host_id_, repo_id, kind, severity, detail, messagesOf(e));
    if (opened && *opened) events_.push_back(std::move(e));
  }

  // Closes the open episodes; yields the recovery when any closed.
  void Close(std::optional<int64_t> repo_id, const std::string& repo, const std::string& kind,
             const std::string& recovery) {
    AlertEvent e{.Host = host_, .Repo = repo, .Kind = kind, .Severity = "ok",
                 .Detail = recovery, .Recovered = true};
    auto closed = store_.Ack(host_id_, repo_id, kind, messagesOf(e));
    if (closed && *closed > 0) events_.push_back(std::move(e));
  }

  // A problem opens the episode; its judged absence closes it; otherwise nothing happens.
  void Episode(std::optional<int64_t> repo_id, const std::string& repo, const std::string& kind,
               const std::string& severity, bool problem, bool judged,
               const std::string& problem_text, const std::string& recovery) {
    if (problem) {
      Raise(repo_id, repo, kind, severity, problem_text);
    } else if (judged) {
      Close(repo_id, repo, kind, recovery);
    }
  }

  void CheckResults(int64_t repo_id, const std::string& repo,
                    const std::vector<CheckResult>& results) {
    for (const auto& r : results) {
      if (r.Kind == protocol::kCheckRestoreTest) continue;  // see Restores
      auto [kind, severity] = alertKindFor(r.Kind);
      // Both lock verdicts are warnings, but a stale lock blocks every later backup: that one
      // opens the episode as a failed check would.
      if (r.Status == protocol::kStatusFail || brain::isStaleLock(r)) {
        Raise(repo_id, repo, kind, severity, r.Detail);
      } else if (r.Status == protocol::kStatusOk) {
        Close(repo_id, repo, kind, r.Detail);
      }
    }
  }

  // The restore episodes follow the repository's state after all of the report's results, not
  // their order. A snapshot whose newest restore test failed keeps "restore_fail" open for as
  // long as it stays in the repository (`stored`, the list as stored with each snapshot's
  // verdict), whatever newer snapshots do; without a stored list, this report's failures count.
  // "restore_live": a passing test whose live file differs with its size and time unchanged.
  void Restores(int64_t repo_id, const RepoReport& r,
                const std::vector<protocol::SnapshotInfo>& stored) {
    std::vector<const CheckResult*> tests;
    for (const CheckResult& c : r.Results) {
      if (c.Kind == protocol::kCheckRestoreTest) tests.push_back(&c);
    }
    std::set<std::string> failing;
    for (const protocol::SnapshotInfo& s : stored) {
      if (s.Status == protocol::kStatusFail) failing.insert(s.ID);
    }
    if (stored.empty()) {
      for (const CheckResult* t : tests) {
        if (t->Status == protocol::kStatusFail) failing.insert(t->SnapshotID);
      }
    }
    const CheckResult* failed = nullptr;
    const CheckResult* passed = nullptr;
    const CheckResult* differs = nullptr;
    for (const CheckResult* t : tests) {
      if (t->Status == protocol::kStatusFail && failing.contains(t->SnapshotID) && !failed) {
        failed = t;
      }
      if (t->Status != protocol::kStatusOk) continue;
      if (!passed) passed = t;
      if (t->Live == protocol::kLiveDiffers && !differs) differs = t;
    }
    if (!failing.empty()) {
      Raise(repo_id, r.Name, "restore_fail", "fail",
            failed ? failed->Detail
                   : "snapshot " + *failing.begin() +
                         " failed its restore test and is still in the repository");
    } else if (passed) {
      Close(repo_id, r.Name, "restore_fail", passed->Detail);
    } else if (!r.Snapshots.empty()) {
      Close(repo_id, r.Name, "restore_fail",
            "no snapshot that failed its restore test is left in " + host_ + "/" + r.Name);
    }
    Episode(repo_id, r.Name, "restore_live", "warn", differs != nullptr, passed != nullptr,
            differs ? differs->Detail + "; " + view::liveText(protocol::kLiveDiffers) : "",
            "the restored sample of " + host_ + "/" + r.Name + " matches its live file again");
  }

  // The job's own episode: a failing or unstarted job opens it, a clean finished run closes it.
  void Job(int64_t repo_id, const RepoReport& r) {
    if (!r.Job) return;
    if (auto [bad, text] = view::jobProblem(r.Job); bad) {
      Raise(repo_id, r.Name, "job", "warn", text);
    } else if (r.Job->Found && !r.Job->Running && r.Job->LastRun) {
      Close(repo_id, r.Name, "job",
            "the backup job " + r.Job->Unit + " on " + host_ + " ran successfully");
    }
  }

  // The newest stored backup against the ones before it.
  void Content(int64_t repo_id, const std::string& repo,
               const std::vector<protocol::SnapshotInfo>& stored) {
    auto [found, text] = view::snapshotAnomaly(stored);
    Episode(repo_id, repo, "anomaly", "warn", found, true, text,
            "the newest backup of " + host_ + "/" + repo + " is back to its usual size");
  }

  // Files the job skipped, required files, retention, vanished snapshots, a hanging job and a
  // filling disk; each judged only where the report carries what it needs.
  void Health(int64_t repo_id, const RepoReport& r, const store::RepoAlertFacts& row,
              size_t stored_snapshots, const common::Time& now) {
    const std::string where = host_ + "/" + r.Name;
    const bool job_found = r.Job && r.Job->Found;
    if (job_found && !r.Job->Running) {
      auto [skipped, text] = view::skippedProblem(r.Job);
      Episode(repo_id, r.Name, "skipped", "warn", skipped, r.Job->LastRun.has_value(), text,
              "the last backup of " + where + " read every file");
    }
    if (r.Health) {
      auto [missing, text] = view::missingRequired(r.Health);
      Episode(repo_id, r.Name, "missing", "fail", !missing.empty(), !r.Health->Required.empty(),
              text, "every required file is in the newest backup of " + where);
      const bool retention_known = r.Health->Retention.has_value();
      auto [kept, kept_text] =
          view::retentionProblem(r.Health, static_cast<int64_t>(stored_snapshots), now);
      Episode(repo_id, r.Name, "retention", "warn", kept, retention_known, kept_text,
              "old backups of " + where + " are being removed again");
      auto [gone, gone_text] = view::massDeletion(r.Health, now);
      Episode(repo_id, r.Name, "mass_delete", "critical", gone, retention_known, gone_text,
              "no more snapshots disappearing on " + where);
    }
    if (job_found) {
      auto [stuck, text] = view::stuckBackup(r.Job, r.Snapshots, now);
      Episode(repo_id, r.Name, "stuck", "warn", stuck, true, text,
              "the backup job of " + where + " is no longer hanging");
    }
    if (r.FreeBytes > 0) {
      auto [filling, text] = view::diskFilling(row.FreeHist, r.FreeBytes);
      Episode(repo_id, r.Name, "disk_full", "warn", filling, true, text,
              "the disk with " + where + " is no longer filling up fast");
    }
  }

  // The dump checks of the newest snapshot. An empty list is never sent, so a report carries
  // dump checks exactly when its list has entries. "Complete again" needs every dump read back
  // to its end in the newest listed backup (`newest`): one found but not read (too large, an
  // archive version not walked) may still be the one that was cut off, and one read in an
  // earlier backup says nothing of the newest.
  void Dumps(int64_t repo_id, const RepoReport& r, std::string_view newest) {
    if (r.Dumps.empty()) return;
    auto [severity, text] = view::dumpProblem(r.Dumps);
    const bool newest_whole = std::all_of(r.Dumps.begin(), r.Dumps.end(), [&](const auto& d) {
      return brain::dumpReadToItsEnd(d) && !brain::dumpOfEarlierBackup(d, newest);
    });
    Episode(repo_id, r.Name, "dump", severity, !severity.empty(), newest_whole, text,
            "the database dumps in the newest backup of " + host_ + "/" + r.Name +
                " are complete");
  }

  // A backup within the freshness window closes the "stale" episode; only the freshness scan
  // opens one.
  void Fresh(int64_t repo_id, const RepoReport& r, int64_t fresh_hours, const common::Time& now) {
    if (!r.LastBackupAt) return;
    const int64_t window = view::freshWindowHours(fresh_hours, r.Snapshots);
    if (window == 0 || now.Sub(*r.LastBackupAt) <= std::chrono::hours(window)) {
      Close(repo_id, r.Name, "stale", "a new backup arrived on " + host_ + "/" + r.Name);
    }
  }

  // The host's own episodes: required paths no repository covers, a full cache disk.
  void HostHealth(const std::optional<protocol::HostHealth>& health) {
    if (!health) return;
    auto [uncovered, text] = view::uncoveredProblem(health);
    Episode(std::nullopt, "", "missing", "fail", uncovered, health->RequiredChecked, text,
            "every required path on " + host_ + " is backed up");
    auto [full, full_text] = view::cacheDiskProblem(health);
    Episode(std::nullopt, "", "disk", "warn", full, !health->Caches.empty(), full_text,
            "the disk with the restic cache on " + host_ + " has room again");
  }

  std::vector<AlertEvent> Take() { return std::move(events_); }
  const std::string& host() const { return host_; }

 private:
  // The messages of the event, made only if its episode really opens or closes.
  store::OutboxMaker messagesOf(const AlertEvent& e) const {
    if (!announce_) return {};
    return [this, &e] { return announce_(e); };
  }

  store::EpisodeStore& store_;
  const int64_t host_id_;
  const std::string host_;
  const Announcer& announce_;
  std::vector<AlertEvent> events_;
};

}  // namespace

std::pair<std::string, std::string> alertKindFor(std::string_view check_kind) {
  if (check_kind == protocol::kCheckLock) return {"lock", "warn"};
  if (isIntegrity(check_kind)) return {"integrity", "fail"};
  if (check_kind == protocol::kCheckRestoreTest) return {"restore_fail", "fail"};
  return {"metadata", "warn"};
}

std::vector<AlertEvent> SyncCheckAlerts(store::EpisodeStore& store, int64_t host_id,
                                        const std::string& host, std::optional<int64_t> fresh_hours,
                                        const store::CheckIn& checkin, const common::Time& now,
                                        const Announcer& announce) {
  Episodes ep(store, host_id, host, announce);
  ep.Close(std::nullopt, "", "silent", "the agent on " + host + " is reporting again");
  for (const auto& report : checkin.Repos) {
    auto repo = store.Repo(host_id, report.Name);
    if (!repo) continue;
    ep.CheckResults(repo->ID, report.Name, report.Results);
    ep.Job(repo->ID, report);
    const auto stored = view::parseSnapshots(repo->SnapshotsJSON);
    ep.Restores(repo->ID, report, stored);
    ep.Content(repo->ID, report.Name, stored);
    ep.Health(repo->ID, report, *repo, stored.size(), now);
    ep.Dumps(repo->ID, report, view::newestSnapshotID(stored));
    if (fresh_hours) ep.Fresh(repo->ID, report, *fresh_hours, now);
  }
  ep.HostHealth(checkin.Health);
  return ep.Take();
}

common::Result<std::vector<AlertEvent>> SyncCheckAlerts(store::Store& store, int64_t host_id,
                                                        const store::CheckIn& checkin,
                                                        const common::Time& now,
                                                        const Announcer& announce) {
  auto name = store.HostNameByID(host_id);
  if (!name) return std::unexpected(name.error());
  // Read once: the freshness window of every repository of the host. Unreadable settings
  // skip only the freshness item.
  std::optional<int64_t> fresh_hours;
  if (auto settings = store.SettingsByID(host_id)) fresh_hours = settings->FreshHours;
  store::StoreEpisodes episodes(store);
  return SyncCheckAlerts(episodes, host_id, *name, fresh_hours, checkin, now, announce);
}

std::vector<AlertEvent> PassedChecks(const std::string& host, const std::vector<AlertEvent>& events,
                                     const store::CheckIn& checkin) {
  std::set<std::pair<std::string, std::string>> recovered;  // (repository, kind)
  std::set<std::pair<std::string, std::string>> opened;
  for (const auto& e : events) {
    (e.Recovered ? recovered : opened).insert({e.Repo, e.Kind});
  }
  std::vector<AlertEvent> out;
  std::set<std::pair<std::string, std::string>> made;
  for (const auto& report : checkin.Repos) {
    // While a listed snapshot still fails its restore test, a pass of another is no news.
    const bool still_failing = std::any_of(
        report.Snapshots.begin(), report.Snapshots.end(),
        [](const protocol::SnapshotInfo& s) { return s.Status == protocol::kStatusFail; });
    for (const auto& r : report.Results) {
      if (r.Status != protocol::kStatusOk) continue;
      std::string passed, failure;
      if (isIntegrity(r.Kind)) {
        passed = "integrity_ok";
        failure = "integrity";
      } else if (r.Kind == protocol::kCheckRestoreTest) {
        if (still_failing || opened.contains({report.Name, "restore_live"}) ||
            recovered.contains({report.Name, "restore_live"})) {
          continue;
        }
        passed = "restore_ok";
        failure = "restore_fail";
      } else {
        continue;
      }
      // A recovery says it already; a failure opened by the same report outweighs it.
      if (recovered.contains({report.Name, failure}) || opened.contains({report.Name, failure})) {
        continue;
      }
      if (!made.insert({report.Name, passed}).second) continue;
      out.push_back({.Host = host, .Repo = report.Name, .Kind = passed, .Severity = "ok",
                     .Detail = r.Detail});
    }
  }
  return out;
}

}  // namespace ambervane::alert
