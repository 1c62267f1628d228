/*
 * Builds what is shown for one host from its stored rows: a detail record with status and advice,
 * a short summary per repository, and the wording for a host whose first check is still running.
 * hostDetail and HostSummary both get their rows from repoRows; hostDetail then rolls them up into
 * one status and has verdictCopy word it. FirstCheck instead rewrites a HostView that was already
 * filled in.
 */
#include "server/view/host_detail.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "protocol/records.h"
#include "server/view/repo_rows.h"

namespace ambervane::view {
namespace {

// Repository id → detail of its lock check at its newest lock time stamp.
std::map<int64_t, std::string> lockDetails(const std::vector<CheckRecord>& checks) {
  // Points into `checks` to avoid copying records during the search; the details are copied out
  // before returning.
  std::map<int64_t, const CheckRecord*> newest;
  for (const CheckRecord& c : checks) {
    if (c.Kind != protocol::kCheckLock) continue;
    auto [it, fresh] = newest.try_emplace(c.RepoID, &c);
    const CheckRecord& seen = *it->second;
    // Equal time stamps are settled by the higher ID, so the result does not depend on the order
    // of the records.
    if (!fresh && (c.TS > seen.TS || (c.TS == seen.TS && c.ID > seen.ID))) it->second = &c;
  }
  std::map<int64_t, std::string> out;
  for (const auto& [repo, c] : newest) out[repo] = c->Detail;
  return out;
}

}  // namespace

HostDetail hostDetail(const std::optional<HostRows>& rows, const common::Time& now) {
  HostDetail d;
  // Without rows the default HostDetail is returned and Found is not set here.
  if (!rows) return d;
  const HostRecord& host = rows->Host;
  const int64_t age = hostAge(host, now);
  d.Found = true;
  d.Name = host.Name;
  d.Facts = {{"Agent version", host.AgentVersion.value_or("")},
             {"Last report", humanAge(age) + " ago"}};
  std::string reason;
  std::string cause;
  // A paused host is not treated as silent, since a PollSec of 0 means no reports are expected.
  // For a silent host the repositories are left out and the reason is the age of its last report.
  if (hostSilent(host, now) && host.Settings.PollSec != 0) {
    d.Status = kIdle;
    reason = humanAge(age);
  } else {
    d.Repos = repoRows(*rows, now);
    Rollup rollup = hostRollup(d.Repos);
    d.Status = rollup.Status;
    reason = rollup.Reason;
    cause = rollup.Cause;
    if (host.Settings.PollSec == 0) {
      d.Status = kPaused;
      // Worded from rollup.Status, as d.Status already says paused; the reason thus keeps the
      // verdict the host would have had.
      reason = verdictCopy(rollup.Status, d.Name, rollup.Reason, rollup.Cause).Verdict + " — " +
               rollup.Reason;
    }
  }
  // Must follow the choice of status, reason and cause above, which it puts into words.
  VerdictCopy copy = verdictCopy(d.Status, d.Name, reason, cause);
  d.Verdict = std::move(copy.Verdict);
  d.Explanation = std::move(copy.Explanation);
  d.WhatToDo = std::move(copy.WhatToDo);
  return d;
}

void FirstCheck(HostView& view, int64_t count) {
  // Only a warning without any repository is replaced; other statuses and hosts with results stay
  // as they are.
  if (!view.Repos.empty() || view.Status != kWarn) return;
  const std::string phrase =
      count <= 1 ? std::string("1 repository") : fmt::format("{} repositories", count);
  const std::string_view pronoun = count <= 1 ? "it" : "them";
  view.Status = kChecking;
  view.Reason = "found " + phrase + " — first check running";
  view.Short = view.Reason;
  view.Reading = "Reading " + phrase + " — first check running…";
  view.Verdict = "First check running";
  view.Explanation = "The agent on " + view.Name + " found " + phrase + " and is reading " +
                     std::string(pronoun) + " now. Results show here when the first check finishes.";
  view.WhatToDo = {"Nothing — wait for the first check to finish."};
}

std::vector<RepoSummary> HostSummary(const HostRows& rows, const common::Time& now) {
  const std::vector<RepoRow> repo_rows = repoRows(rows, now);
  const std::map<int64_t, std::string> locks = lockDetails(rows.Checks);
  std::vector<RepoSummary> out;
  out.reserve(repo_rows.size());
  for (size_t i = 0; i < repo_rows.size(); ++i) {
    const RepoRow& row = repo_rows[i];
    // Pairs by position, so repoRows must return one row per entry of rows.Repos, in the same
    // order.
    auto lock = locks.find(rows.Repos[i].ID);
    out.push_back({.Name = row.Name,
                   .Status = row.Status,
                   .Detail = row.Detail,
                   .Stale = row.Stale,
                   .Lock = lock == locks.end() ? "" : lock->second,
                   .LastBackup = row.LastBackup,
                   .Size = humanSize(row.SizeBytes),
                   .Snapshots = static_cast<int64_t>(row.snapshots.size())});
  }
  return out;
}

}  // namespace ambervane::view
