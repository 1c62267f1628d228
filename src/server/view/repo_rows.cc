#include "server/view/repo_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "protocol/records_json.h"
#include "server/view/cadence.h"
#include "server/view/content.h"
#include "server/view/health.h"
#include "server/view/job.h"
#include "server/view/json_column.h"
#include "server/view/watch_notes.h"

namespace ambervane::view {
namespace {

// The newest check results of one repository, folded into one status and detail: the worst
// result decides the status; among results of that severity the restore test's detail wins,
// otherwise the first one met.
struct Acc {
  bool seen = false;
  std::string status{kProven};
  std::string detail;
  bool fully = false;
  std::string fully_at;
  int64_t sub_done = 0;
  int64_t sub_total = 0;
  std::string sub_ts;
};

Acc accumulate(std::span<const CheckRecord> checks) {
  std::map<std::string_view, std::string_view> newest;  // kind → greatest ts
  for (const CheckRecord& c : checks) {
    auto [it, fresh] = newest.try_emplace(c.Kind, c.TS);
    if (!fresh && c.TS > it->second) it->second = c.TS;
  }
  Acc acc;
  for (const CheckRecord& c : checks) {
    if (c.TS != newest[c.Kind]) continue;
    acc.seen = true;
    const std::string mapped = protoToUI(c.Status);
    if (c.Kind == protocol::kCheckIntegrityFull && c.Status == protocol::kStatusOk) {
      acc.fully = true;
      acc.fully_at = c.TS;
    }
    if (c.Kind == protocol::kCheckIntegritySubset && c.SubsetTotal > 0) {
      acc.sub_done = c.SubsetDone;
      acc.sub_total = c.SubsetTotal;
      acc.sub_ts = c.TS;
    }
    if (sev(mapped) > sev(acc.status)) {
      acc.status = mapped;
      acc.detail = c.Detail;
    } else if (sev(mapped) == sev(acc.status) &&
               (acc.detail.empty() || c.Kind == protocol::kCheckRestoreTest)) {
      acc.detail = c.Detail;
    }
  }
  return acc;
}

int64_t backupAge(const RepoRecord& repo, const common::Time& now) {
  if (!repo.LastBackupAt) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*repo.LastBackupAt)).count();
}

// No new backup within the freshness window: the row turns "warn" unless a check already
// found something worse.
void applyStaleness(RepoRow& row, const store::HostSettings& settings, int64_t age) {
  const int64_t window = freshWindowHours(settings.FreshHours, row.snapshots);
  if (age <= 0 || window <= 0 || age <= window * 3600) return;
  row.Stale = true;
  row.StaleDays = age / 86400;
  if (sev(row.Status) >= 2) return;
  row.Status = kWarn;
  row.Detail = "no new backup for " + humanAge(age) + " — backups may have stopped";
  if (std::string phrase = cadencePhrase(row.snapshots); !phrase.empty()) {
    row.Detail += " (" + phrase + ")";
  }
  if (row.FreeBytes > 0 && row.SizeBytes > 0 && row.FreeBytes < row.SizeBytes / 10) {
    row.Detail += "; ";
    row.Detail += kDiskCause;
  }
}

// A failing job explains a stale repository, or flags one that is otherwise fine.
void applyJob(RepoRow& row, const RepoRecord& repo, int64_t age, const common::Time& now) {
  row.Job = parseJob(repo.JobJSON);
  auto [bad, text] = jobProblem(row.Job);
  row.JobBad = bad;
  const bool stale_detail = row.Detail.starts_with("no new backup");
  if (bad && row.Stale && row.Status == kWarn && stale_detail) {
    row.Detail = "no new backup for " + humanAge(age) + " — " + text;
  } else if (bad) {
    if (sev(row.Status) < 2) {
      row.Status = kWarn;
      row.Detail = text;
    }
  } else if (row.Stale && stale_detail) {
    const common::Time last_backup = now.Add(-std::chrono::seconds(age));
    if (std::string hint = jobRanButNoSnapshot(row.Job, last_backup); !hint.empty()) {
      row.Detail += "; " + hint;
    }
  }
}

// The content, health and watch findings override an open row, first match only; a row never
// improves here. A dump that failed its check (cut off, empty, damaged) fails the row: the
// backup holds data that cannot be restored whole.
void applyOverrides(RepoRow& row, const std::string& dump_status, const std::string& dump_text) {
  const int s = sev(row.Status);
  const bool open = s <= 2 && !row.JobBad;
  const std::string_view dump_word = dump_status == protocol::kStatusFail ? kFail : kWarn;
  const struct {
    bool when;
    std::string_view status;
    const std::string& detail;
  } rules[] = {
      {!row.MassWhy.empty() && s <= 2, kWarn, row.MassWhy},
      {!row.StuckWhy.empty() && s <= 2, kWarn, row.StuckWhy},
      {!row.Missing.empty() && open, kWarn, row.MissingWhy},
      {row.DumpBad && open, dump_word, dump_text},
      {row.Shrunk && open, kWarn, row.ShrinkWhy},
      {!row.SkipWhy.empty() && open, kWarn, row.SkipWhy},
      {!row.FillWhy.empty() && open, kWarn, row.FillWhy},
      {!row.RetentionWhy.empty() && s < 2, kWarn, row.RetentionWhy},
  };
  for (const auto& rule : rules) {
    if (!rule.when) continue;
    row.Status = rule.status;
    row.Detail = rule.detail;
    return;
  }
}

// The checks of one repository: the run of `checks` (sorted by RepoID) with that id.
std::span<const CheckRecord> checksOf(std::span<const CheckRecord> checks, int64_t repo_id) {
  auto lo = std::lower_bound(checks.begin(), checks.end(), repo_id,
                             [](const CheckRecord& c, int64_t id) { return c.RepoID < id; });
  auto hi = std::upper_bound(lo, checks.end(), repo_id,
                             [](int64_t id, const CheckRecord& c) { return id < c.RepoID; });
  return {lo, hi};
}

}  // namespace

std::string protoToUI(std::string_view status) {
  if (status == protocol::kStatusOk) return std::string(kProven);
  if (status == protocol::kStatusFail) return std::string(kFail);
  return std::string(kWarn);
}

std::vector<protocol::SnapshotInfo> parseSnapshots(std::string_view json) {
  return parseColumnList<std::vector<protocol::SnapshotInfo>>(json).value_or(
      std::vector<protocol::SnapshotInfo>{});
}

std::vector<protocol::DumpCheck> parseDumps(std::string_view json) {
  if (json.empty()) return {};
  return protocol::FromJsonText<std::vector<protocol::DumpCheck>>(json).value_or(
      std::vector<protocol::DumpCheck>{});
}

std::string fullSweepPhrase(int64_t done, int64_t total, std::string_view sub_ts, bool fully,
                            std::string_view fully_at, int64_t recheck_days) {
  if (total < 2 || done <= 0 || done >= total) return "";
  if (fully && !sub_ts.empty() && fully_at >= sub_ts) return "";
  std::string out = fmt::format("re-reading every byte: {} of {} parts", done, total);
  if (const int64_t days = recheck_days * (total - done); days > 0) {
    out += fmt::format(" (~{} days to full coverage)", days);
  }
  return out;
}

std::string liveText(std::string_view live) {
  if (live == protocol::kLiveIdentical) return "restored bytes identical to the live file";
  if (live == protocol::kLiveDiffers) {
    return "the live file differs from the restored copy although its size and modification "
           "time are unchanged — restic checks its own data while reading, so the file on the "
           "host was changed with its time kept, or is corrupted on the host's disk";
  }
  if (live == protocol::kLiveChanged) {
    return "not compared with the live file — changed since the backup";
  }
  if (live == protocol::kLiveMissing) return "not compared — no live file at that path";
  if (live == protocol::kLiveTooLarge) {
    return "not compared — the live file is over the size limit";
  }
  if (live == protocol::kLiveUnreadable) return "not compared — the live file could not be read";
  return "";
}

std::optional<RestoreRun> lastRestoreRun(std::span<const CheckRecord> checks) {
  auto rank = [](std::string_view status) {
    return status == protocol::kStatusFail ? 0 : status == protocol::kStatusWarn ? 1 : 2;
  };
  const CheckRecord* best = nullptr;
  int64_t count = 0;
  for (const CheckRecord& c : checks) {
    if (c.Kind != protocol::kCheckRestoreTest) continue;
    if (best == nullptr || c.TS > best->TS) {
      best = &c;
      count = 1;
      continue;
    }
    if (c.TS != best->TS) continue;
    ++count;
    if (rank(c.Status) < rank(best->Status) ||
        (rank(c.Status) == rank(best->Status) && c.ID < best->ID)) {
      best = &c;
    }
  }
  if (best == nullptr) return std::nullopt;
  RestoreRun run{.Status = best->Status,
                 .Detail = best->Detail,
                 .Snapshot = best->SnapshotID,
                 .Count = count};
  std::string when = best->TS;
  if (auto t = when.find('T'); t != std::string::npos) when[t] = ' ';
  if (when.size() > 15) run.When = when.substr(0, 16) + " UTC";
  if (best->DurationMs > 0) run.Seconds = fmt::format("{:.1f} s", best->DurationMs / 1000.0);
  run.Live = best->Live;
  run.LiveText = liveText(best->Live);
  return run;
}

std::map<std::string, std::string> snapshotFailures(std::span<const CheckRecord> checks) {
  std::map<std::string_view, const CheckRecord*> newest;  // snapshot id → its newest test
  for (const CheckRecord& c : checks) {
    if (c.Kind != protocol::kCheckRestoreTest || c.SnapshotID.empty()) continue;
    auto [it, fresh] = newest.try_emplace(c.SnapshotID, &c);
    const CheckRecord& seen = *it->second;
    if (!fresh && (c.TS > seen.TS || (c.TS == seen.TS && c.ID > seen.ID))) it->second = &c;
  }
  std::map<std::string, std::string> out;
  for (const auto& [id, c] : newest) {
    if (c->Status != protocol::kStatusOk && !c->Detail.empty()) out[std::string(id)] = c->Detail;
  }
  return out;
}

RepoRow repoRow(const RepoRecord& repo, std::span<const CheckRecord> checks,
                const store::HostSettings& settings, const common::Time& now) {
  RepoRow row;
  row.Name = repo.Name;
  row.Location = repo.Path;
  row.LastBackup = repo.LastBackupText.empty() ? "—" : repo.LastBackupText.substr(0, 10);
  row.SizeBytes = repo.SizeBytes;
  row.FreeBytes = repo.FreeBytes;
  row.SnapshotsJSON = repo.SnapshotsJSON;

  if (const Acc acc = accumulate(checks); acc.seen) {
    row.Status = acc.status;
    row.Detail = acc.detail;
    row.Fully = acc.fully;
    row.FullyAt = acc.fully_at;
    row.FullSweep = fullSweepPhrase(acc.sub_done, acc.sub_total, acc.sub_ts, acc.fully,
                                    acc.fully_at, settings.RecheckDays);
  } else {
    row.Status = kWarn;
    row.Detail = "no checks reported yet";
  }
  row.snapshots =
      repo.Snapshots ? repo.Snapshots : store::SnapshotList(parseSnapshots(repo.SnapshotsJSON));

  const int64_t age = backupAge(repo, now);
  applyStaleness(row, settings, age);
  row.DiscoveredFrom = repo.DiscoveredFrom;
  row.checkStatus = row.Status;
  row.checkDetail = row.Detail;

  applyJob(row, repo, age, now);
  std::tie(row.Shrunk, row.ShrinkWhy) = snapshotAnomaly(row.snapshots);
  row.Dumps = parseDumps(repo.DumpsJSON);
  auto [dump_status, dump_text] = dumpProblem(row.Dumps);
  row.DumpBad = !dump_status.empty();
  row.Health = parseRepoHealth(repo.HealthJSON);
  FillHealth(row, row.snapshots.size(), now);
  FillWatch(row, row.snapshots, repo.FreeHist, now);
  applyOverrides(row, dump_status, dump_text);

  row.Restore = lastRestoreRun(checks);
  row.SnapWhy = snapshotFailures(checks);
  if (auto samples = restoreSamples(checks); !samples.empty()) {
    row.RestoreEstimate = estimateRestore(samples, newestBackupBytes(row.snapshots));
  }
  return row;
}

std::vector<RepoRow> repoRows(const HostRows& rows, const common::Time& now) {
  std::span<const CheckRecord> checks = rows.Checks;
  std::vector<CheckRecord> sorted;
  auto by_repo = [](const CheckRecord& a, const CheckRecord& b) { return a.RepoID < b.RepoID; };
  if (!std::is_sorted(checks.begin(), checks.end(), by_repo)) {
    sorted.assign(checks.begin(), checks.end());
    std::stable_sort(sorted.begin(), sorted.end(), by_repo);
    checks = sorted;
  }
  std::vector<RepoRow> out;
  out.reserve(rows.Repos.size());
  for (const RepoRecord& repo : rows.Repos) {
    out.push_back(repoRow(repo, checksOf(checks, repo.ID), rows.Host.Settings, now));
  }
  return out;
}

}  // namespace ambervane::view
