#include "server/alert/episodes.h"

#include <optional>
#include <set>

#include "server/brain/words.h"
#include "server/store/store.h"

namespace ambervane::alert {
namespace {

using protocol::CheckResult;
using store::AlertEvent;

bool isIntegrity(std::string_view kind) {
  return kind == protocol::kCheckIntegrity || kind == protocol::kCheckIntegritySubset ||
         kind == protocol::kCheckIntegrityFull;
}

// Opens and closes the episodes of one host, collecting the events.
class Episodes {
 public:
  Episodes(store::Store& store, int64_t host_id, std::string host)
      : store_(store), host_id_(host_id), host_(std::move(host)) {}

  // Opens the episode; yields the event when it was not open yet.
  void Raise(std::optional<int64_t> repo_id, const std::string& repo, const std::string& kind,
             const std::string& severity, const std::string& detail) {
    auto opened = store_.raiseAlert(host_id_, repo_id, kind, severity, detail);
    if (opened && *opened) {
      events_.push_back({.Host = host_, .Repo = repo, .Kind = kind, .Severity = severity,
                         .Detail = detail});
    }
  }

  // Closes the open episodes; yields the recovery when any closed.
  void Close(std::optional<int64_t> repo_id, const std::string& repo, const std::string& kind,
             const std::string& recovery) {
    auto closed = store_.ackAlerts(host_id_, repo_id, kind);
    if (closed && *closed > 0) {
      events_.push_back({.Host = host_, .Repo = repo, .Kind = kind, .Severity = "ok",
                         .Detail = recovery, .Recovered = true});
    }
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

  std::vector<AlertEvent> Take() { return std::move(events_); }
  const std::string& host() const { return host_; }

 private:
  store::Store& store_;
  const int64_t host_id_;
  const std::string host_;
  std::vector<AlertEvent> events_;
};

}  // namespace

std::pair<std::string, std::string> alertKindFor(std::string_view check_kind) {
  if (check_kind == protocol::kCheckLock) return {"lock", "warn"};
  if (isIntegrity(check_kind)) return {"integrity", "fail"};
  if (check_kind == protocol::kCheckRestoreTest) return {"restore_fail", "fail"};
  return {"metadata", "warn"};
}

common::Result<std::vector<AlertEvent>> SyncCheckAlerts(store::Store& store, int64_t host_id,
                                                        const store::CheckIn& checkin,
                                                        const common::Time& now) {
  auto name = store.HostNameByID(host_id);
  if (!name) return std::unexpected(name.error());
  Episodes ep(store, host_id, *name);
  ep.Close(std::nullopt, "", "silent", "the agent on " + *name + " is reporting again");
  for (const auto& report : checkin.Repos) {
    auto repo = store.RepoForAlerts(host_id, report.Name);
    if (!repo) continue;
    ep.CheckResults(repo->ID, report.Name, report.Results);
  }
  (void)now;
  return ep.Take();
}

std::vector<AlertEvent> PassedChecks(const std::string& host, const std::vector<AlertEvent>& events,
                                     const store::CheckIn& checkin) {
  std::set<std::pair<std::string, std::string>> recovered;  // (repository, kind)
  for (const auto& e : events) {
    if (e.Recovered) recovered.insert({e.Repo, e.Kind});
  }
  std::vector<AlertEvent> out;
  std::set<std::pair<std::string, std::string>> made;
  for (const auto& report : checkin.Repos) {
    for (const auto& r : report.Results) {
      if (r.Status != protocol::kStatusOk) continue;
      std::string passed, failure;
      if (isIntegrity(r.Kind)) {
        passed = "integrity_ok";
        failure = "integrity";
      } else if (r.Kind == protocol::kCheckRestoreTest) {
        passed = "restore_ok";
        failure = "restore_fail";
      } else {
        continue;
      }
      if (recovered.contains({report.Name, failure})) continue;
      if (!made.insert({report.Name, passed}).second) continue;
      out.push_back({.Host = host, .Repo = report.Name, .Kind = passed, .Severity = "ok",
                     .Detail = r.Detail});
    }
  }
  return out;
}

}  // namespace ambervane::alert
