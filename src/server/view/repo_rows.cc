/*
 * Turns the stored rows of a host into dashboard rows. repoRows makes sure the checks are sorted
 * by repository, cuts out the run of each one and hands it to repoRow, which builds the row in
 * stages. The check results set a first status, the restore verdict may replace it, and then
 * staleness, the job and the content, health and watch findings may worsen or explain it. The
 * stages share one RepoRow and read what earlier ones left in Status, Detail and Stale, so their
 * order is part of the result.
 */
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
#include "server/view/proof.h"
#include "server/view/watch_notes.h"

namespace ambervane::view {
namespace {

// The newest check results of one repository besides its restore tests, folded into one
// status and detail: the worst result decides the status, the first one met its detail. The
// restore tests are judged apart (judgeRestores), and the dump checks come from the dump list.
struct Acc {
  bool seen = false;
  std::string status{kProven};
  std::string detail;
  std::string kind;  // of the result that set the status
  bool fully = false;
  std::string fully_at;
  int64_t sub_done = 0;
  int64_t sub_total = 0;
  std::string sub_ts;
};

// Works in two passes: the first finds the newest time of each kind, the second folds in the
// results that carry it. Several results of one kind may share that time, and then each of them
// counts.
Acc accumulate(std::span<const CheckRecord> checks) {
  std::map<std::string_view, std::string_view> newest;  // kind → greatest ts
  for (const CheckRecord& c : checks) {
    auto [it, fresh] = newest.try_emplace(c.Kind, c.TS);
    // Time stamps are compared as text, which orders them rightly only while they share one
    // format.
    if (!fresh && c.TS > it->second) it->second = c.TS;
  }
  Acc acc;
  for (const CheckRecord& c : checks) {
    if (c.TS != newest[c.Kind]) continue;
    if (c.Kind == protocol::kCheckRestoreTest || c.Kind == protocol::kCheckDump) continue;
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
    // A worse result replaces status, detail and kind; an equal one does so only while the detail
    // is empty. With ok "a", warn "b", warn "c" the outcome is warn with "b".
    if (sev(mapped) > sev(acc.status) || (sev(mapped) == sev(acc.status) && acc.detail.empty())) {
      acc.status = mapped;
      acc.detail = c.Detail;
      acc.kind = c.Kind;
    }
  }
  return acc;
}

// accumulate leaves `seen` false for restore tests, so repoRow asks here whether a repository with
// no other results was tested at all.
bool anyRestoreTest(std::span<const CheckRecord> checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const CheckRecord& c) { return c.Kind == protocol::kCheckRestoreTest; });
}

// Age in whole seconds; 0 without a backup, and negative when the backup time lies after `now`.
// applyStaleness takes neither as stale.
int64_t backupAge(const RepoRecord& repo, const common::Time& now) {
  if (!repo.LastBackupAt) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*repo.LastBackupAt)).count();
}

// No new backup within the freshness window: the row turns "warn" unless a check already
// found something worse.
void applyStaleness(RepoRow& row, const store::HostSettings& settings, int64_t age) {
  const int64_t window = freshWindowHours(settings.FreshHours, row.snapshots);
  // An age of exactly the window is still fresh: with 48 hours the row turns stale from 172801
  // seconds on.
  if (age <= 0 || window <= 0 || age <= window * 3600) return;
  // Set before the severity test below, so that a row with a worse finding is still known to be
  // stale.
  row.Stale = true;
  row.StaleDays = age / 86400;
  if (sev(row.Status) >= sev(kWarn)) return;
  row.Status = kWarn;
  row.cause.clear();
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
  // Recognises the detail written by applyStaleness by its opening words, so the two texts must
  // change together. A stale row whose detail came from a check does not match and keeps its text.
  const bool stale_detail = row.Detail.starts_with("no new backup");
  if (bad && row.Stale && row.Status == kWarn && stale_detail) {
    row.Detail = "no new backup for " + humanAge(age) + " — " + text;
  } else if (bad) {
    if (sev(row.Status) < sev(kWarn)) {
      row.Status = kWarn;
      row.Detail = text;
      row.cause.clear();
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
  // `open` also shuts out rows with a bad job, so that the job stays the stated reason; the mass
  // and stuck rules don't use it and can still win.
  const bool open = s <= sev(kWarn) && !row.JobBad;
  const std::string_view dump_word = dump_status == protocol::kStatusFail ? kFail : kWarn;
  // The order of the table is the priority. The retention rule asks for less than "warn", so it
  // never replaces another warning. `detail` is a reference to text in the row or to dump_text,
  // both of which outlive the table.
  const struct {
    bool when;
    std::string_view status;
    const std::string& detail;
    std::string_view cause = {};
  } rules[] = {
      {!row.MassWhy.empty() && s <= sev(kWarn), kWarn, row.MassWhy},
      {!row.StuckWhy.empty() && s <= sev(kWarn), kWarn, row.StuckWhy},
      {!row.Missing.empty() && open, kWarn, row.MissingWhy},
      {row.DumpBad && open, dump_word, dump_text, kCauseDump},
      {row.Shrunk && open, kWarn, row.ShrinkWhy},
      {!row.SkipWhy.empty() && open, kWarn, row.SkipWhy},
      {!row.FillWhy.empty() && open, kWarn, row.FillWhy},
      {!row.RetentionWhy.empty() && s < sev(kWarn), kWarn, row.RetentionWhy},
  };
  for (const auto& rule : rules) {
    if (!rule.when) continue;
    row.Status = rule.status;
    row.Detail = rule.detail;
    row.cause = rule.cause;
    return;
  }
}

// The checks of one repository: the run of `checks` (sorted by RepoID) with that id.
std::span<const CheckRecord> checksOf(std::span<const CheckRecord> checks, int64_t repo_id) {
  // Both searches need `checks` sorted by RepoID, which repoRows sees to; a repository without
  // checks gets an empty span.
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
  // A status that is neither ok nor fail, even an unknown one, becomes a warning.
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
  // A full check at or after the last partial one has read everything, so the sweep's progress no
  // longer matters.
  if (fully && !sub_ts.empty() && fully_at >= sub_ts) return "";
  std::string out = fmt::format("re-reading every byte: {} of {} parts", done, total);
  // Counts recheck_days for each part still to read: 3 of 10 parts at 7 days leave 7 * 7 = 49
  // days.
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
  // Of the tests of one run, the one that found most: its line and its live-file comparison
  // are shown together.
  auto rank = [](const CheckRecord& c) {
    // A lower rank is a worse finding: failed, warned, passed with a differing live file, passed.
    if (c.Status == protocol::kStatusFail) return 0;
    if (c.Status == protocol::kStatusWarn) return 1;
    return c.Live == protocol::kLiveDiffers ? 2 : 3;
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
    if (rank(c) < rank(*best) || (rank(c) == rank(*best) && c.ID < best->ID)) {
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
  // Cuts off the seconds: 2024-05-01T12:34:56Z becomes "2024-05-01 12:34 UTC", while a stamp under
  // 16 characters leaves When empty.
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
    // On equal times the higher ID wins here, while lastRestoreRun takes the worse finding and
    // then the lower ID.
    if (!fresh && (c.TS > seen.TS || (c.TS == seen.TS && c.ID > seen.ID))) it->second = &c;
  }
  std::map<std::string, std::string> out;
  for (const auto& [id, c] : newest) {
    // Warnings are kept too, not just failures; a snapshot whose newest test passed drops out even
    // if an older one failed.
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

  // The list, Restore and SnapWhy must be in the row before judgeRestores and applyStaleness read
  // them. A list already decoded is taken as it is.
  row.snapshots =
      repo.Snapshots ? repo.Snapshots : store::SnapshotList(parseSnapshots(repo.SnapshotsJSON));
  row.Restore = lastRestoreRun(checks);
  row.SnapWhy = snapshotFailures(checks);
  if (const Acc acc = accumulate(checks); acc.seen || anyRestoreTest(checks)) {
    row.Status = acc.status;
    row.Detail = acc.detail;
    row.cause = acc.kind;
    row.Fully = acc.fully;
    row.FullyAt = acc.fully_at;
    row.FullSweep = fullSweepPhrase(acc.sub_done, acc.sub_total, acc.sub_ts, acc.fully,
                                    acc.fully_at, settings.RecheckDays);
    // On equal severity the restore tests' word wins: it says the most about restoring.
    if (Proof proof = judgeRestores(row, checks, settings); sev(proof.Status) >= sev(row.Status)) {
      row.Status = std::move(proof.Status);
      row.Detail = std::move(proof.Detail);
      row.cause = std::move(proof.Cause);
    }
  } else {
    // Announced, but no result has come back yet.
    row.Status = kUnproven;
    row.Detail = "not proven yet — the first check is running";
  }

  const int64_t age = backupAge(repo, now);
  applyStaleness(row, settings, age);
  row.DiscoveredFrom = repo.DiscoveredFrom;
  // Has to stay between applyStaleness and applyJob: base() hands these to the archive
  // classification, which a failing job or a dump finding must not colour.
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
  // Runs last of the status stages, since its rules read JobBad, DumpBad, Shrunk and the texts
  // gathered above.
  applyOverrides(row, dump_status, dump_text);

  // No estimate beside a failed newest restore test: the time of a restore that may not work.
  const bool failing = (row.Restore && row.Restore->Status == protocol::kStatusFail) ||
                       (row.cause == protocol::kCheckRestoreTest && row.Status == kFail);
  // `failing` also covers a row failed over its newest snapshot although the latest test, of
  // another snapshot, passed.
  if (auto samples = restoreSamples(checks); !samples.empty() && !failing) {
    row.RestoreEstimate = estimateRestore(samples, newestBackupBytes(row.snapshots));
  }
  return row;
}

std::vector<RepoRow> repoRows(const HostRows& rows, const common::Time& now) {
  std::span<const CheckRecord> checks = rows.Checks;
  // Declared outside the branch because `checks` may end up pointing into it for the whole loop.
  std::vector<CheckRecord> sorted;
  auto by_repo = [](const CheckRecord& a, const CheckRecord& b) { return a.RepoID < b.RepoID; };
  if (!std::is_sorted(checks.begin(), checks.end(), by_repo)) {
    sorted.assign(checks.begin(), checks.end());
    // Stable, because accumulate takes the detail of the first result met, so the order within a
    // repository must survive.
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
