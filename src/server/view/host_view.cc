#include "server/view/host_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "server/view/cadence.h"
#include "server/view/health.h"
#include "server/view/repo_rows.h"
#include "server/view/watch.h"
#include "server/view/watch_notes.h"

namespace ambervane::view {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

int64_t seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The problem kinds of the host's short line, in priority order.
enum Kind {
  kMass,
  kMissing,
  kDump,
  kLocked,
  kCantOpen,
  kStuck,
  kJob,
  kFill,
  kShrunk,
  kSkip,
  kRetention,
  kKinds
};

struct Tally {
  int64_t count[kKinds] = {};
  const RepoRow* first[kKinds] = {};
  int64_t corrupted = 0;
  const RepoRow* first_corrupted = nullptr;
  int64_t flagged = 0;
  int64_t stale_days = 0;
  const RepoRow* stalest = nullptr;

  void Note(Kind k, const RepoRow& row) {
    if (count[k]++ == 0) first[k] = &row;
  }
};

Tally tally(const std::vector<RepoRow>& rows) {
  Tally t;
  for (const RepoRow& row : rows) {
    auto [status, detail] = row.base();
    const std::string cls = archiveStatus(status, detail);
    bool flagged = row.Stale;
    auto note = [&](bool when, Kind k) {
      if (!when) return;
      t.Note(k, row);
      flagged = true;
    };
    note(!row.MassWhy.empty(), kMass);
    note(!row.Missing.empty(), kMissing);
    note(row.DumpBad, kDump);
    const bool locked = lower(detail).find("lock") != std::string::npos;
    note(cls == kNoAccess && locked, kLocked);
    note(cls == kNoAccess && !locked, kCantOpen);
    note(!row.StuckWhy.empty(), kStuck);
    note(row.JobBad, kJob);
    note(!row.FillWhy.empty(), kFill);
    note(row.Shrunk, kShrunk);
    note(!row.SkipWhy.empty(), kSkip);
    note(!row.RetentionWhy.empty(), kRetention);
    if (cls == kCorrupted) {
      if (t.corrupted++ == 0) t.first_corrupted = &row;
      flagged = true;
    }
    if (row.Stale && row.StaleDays > t.stale_days) {
      t.stale_days = row.StaleDays;
      t.stalest = &row;
    }
    if (flagged) ++t.flagged;
  }
  return t;
}

}  // namespace

VerdictCopy verdictCopy(std::string_view status, std::string_view name, std::string_view detail) {
  const std::string host(name);
  if (status == kFail) {
    return {"Backup is bad", std::string(detail),
            {"A restore test failed — the backup exists but data may not be recoverable.",
             "Run a fresh backup, then trigger a restore test below to re-verify."}};
  }
  if (status == kIdle) {
    return {"No signal from agent",
            "The agent on " + host + " hasn't sent any info for " +
                (detail.empty() ? std::string("a while") : std::string(detail)) +
                ". We can't tell whether the archives on this host can be restored, because the "
                "agent isn't reporting — the host may be offline.",
            {"Check the agent is running on " + host + " — it may have stopped.",
             "Make sure the host is online and can reach the server.",
             "Restart the agent if needed: systemctl restart ambervane-agent."}};
  }
  if (status == kWarn) {
    return {"Needs attention", std::string(detail),
            {"Review the flagged repository below before it degrades further."}};
  }
  if (status == kPaused) {
    return {"Monitoring paused",
            "Scheduled checks are off for " + host +
                ". The agent won't report on a timer and this host won't be flagged as silent. "
                "What you see below is its last known state.",
            {"Pick a report interval in settings to resume monitoring.",
             "You can still run a check now with Verify."}};
  }
  if (status == kProven) {
    return {"All OK",
            "Every repository is backed up, passes integrity, and a sample file restored "
            "successfully.",
            {"Nothing — backups here are proven restorable."}};
  }
  return {std::string(status), std::string(detail), {}};
}

Rollup hostRollup(const std::vector<RepoRow>& rows) {
  if (rows.empty()) {
    return {std::string(kWarn), "reporting, but no repositories yet", "no repositories yet"};
  }
  const RepoRow* worst = nullptr;
  std::string status(kProven);
  std::string detail = "backed up, integrity and restore test passed";
  for (const RepoRow& row : rows) {
    if (sev(row.Status) <= sev(status)) continue;
    worst = &row;
    status = row.Status;
    detail = row.Detail;
  }
  std::string reason = detail.empty() ? status : detail;
  if (rows.size() > 1 && worst != nullptr) {
    reason = worst->Name + ": " + reason;
    std::vector<std::string> others;
    for (const RepoRow& row : rows) {
      if (row.Name != worst->Name && sev(row.Status) > 1) others.push_back(row.Name);
    }
    if (!others.empty()) reason += " · also needs attention: " + join(others, ", ");
  }
  return {status, reason, hostShort(rows)};
}

std::string hostShort(const std::vector<RepoRow>& rows) {
  if (rows.empty()) return "no repositories yet";
  const Tally t = tally(rows);
  struct Line {
    std::string text;
    const RepoRow* shown = nullptr;
  };
  auto pick = [&]() -> std::optional<Line> {
    auto kind = [&](Kind k, std::string_view words) -> std::optional<Line> {
      if (t.count[k] == 0) return std::nullopt;
      return Line{std::string(words), t.first[k]};
    };
    if (auto l = kind(kMass, "many backups deleted at once")) return l;
    if (t.corrupted == 1) return Line{"archive corrupted — restore may fail", t.first_corrupted};
    if (t.corrupted > 1) return Line{fmt::format("{} archives corrupted", t.corrupted)};
    if (auto l = kind(kMissing, "a required file is missing from the backup")) return l;
    if (auto l = kind(kDump, "database dump in the backup is incomplete")) return l;
    if (auto l = kind(kLocked, "repository locked — backup may be stuck")) return l;
    if (auto l = kind(kCantOpen, "can't open repository")) return l;
    if (t.stale_days > 0 && t.count[kJob] > 0) {
      return Line{fmt::format("no new backup for {}d — backup job failing", t.stale_days),
                  t.stalest};
    }
    if (t.stale_days > 0) return Line{fmt::format("no new backup for {}d", t.stale_days), t.stalest};
    if (auto l = kind(kStuck, "backup job hanging")) return l;
    if (auto l = kind(kJob, "backup job failing")) return l;
    if (auto l = kind(kFill, "backup disk fills up soon")) return l;
    if (auto l = kind(kShrunk, "newest backup much smaller than usual")) return l;
    if (auto l = kind(kSkip, "backup skipped files it could not read")) return l;
    return kind(kRetention, "old backups are never removed");
  };
  std::optional<Line> line = pick();
  if (!line) {
    const std::string cadence = hostCadence(rows);
    return cadence.empty() ? "All good" : "All good — backups every " + cadence;
  }
  if (rows.size() > 1 && line->shown != nullptr) {
    line->text = line->shown->Name + ": " + line->text;
    if (t.flagged >= 2) line->text += fmt::format(" · +{} more", t.flagged - 1);
  }
  return line->text;
}

std::string hostCadence(const std::vector<RepoRow>& rows) {
  for (const RepoRow& row : rows) {
    if (auto c = inferCadence(row.snapshots)) return humanAge(seconds(*c));
  }
  return "";
}

std::string AttentionHead(const std::vector<Attention>& list, size_t archives, bool host_notes) {
  if (list.empty() && host_notes) return "this host needs a look";
  if (list.size() == 1 && archives == 1) return "the repository needs a look";
  return fmt::format("{} of {} repositories need a look", list.size(), archives);
}

void FinishAttention(HostView& view) {
  view.Attention.clear();
  view.AttentionHead.clear();
  for (const Archive& a : view.Archives) {
    if (!a.Problems.empty()) view.Attention.push_back({a.Name, a.Problems});
  }
  if (view.Attention.empty() && view.HostNotes.empty()) return;
  view.AttentionHead =
      upperFirst(AttentionHead(view.Attention, view.Archives.size(), !view.HostNotes.empty()));
}

bool hostSilent(const HostRecord& host, const common::Time& now) {
  if (!host.LastSeen) return true;
  const int64_t interval = host.ExpectedReportInterval;
  return seconds(now.Sub(*host.LastSeen)) > interval + std::max<int64_t>(interval / 2, 30);
}

int64_t hostAge(const HostRecord& host, const common::Time& now) {
  return seconds(now.Sub(host.LastSeen.value_or(host.CreatedAt)));
}

Rollup hostStatus(const HostRecord& host, const std::vector<RepoRow>& repos,
                  const std::vector<Note>& host_notes, const common::Time& now) {
  const bool polling = host.Settings.PollSec != 0;
  if (hostSilent(host, now) && polling) {
    return {std::string(kIdle), "no info from host agent " + humanAge(hostAge(host, now)), ""};
  }
  if (!polling) return {std::string(kPaused), "monitoring paused", ""};
  Rollup rollup = hostRollup(repos);
  // A host-level problem keeps an otherwise proven host from reading "All OK".
  if (!host_notes.empty() && rollup.Status == kProven) {
    const std::string& text = host_notes.front().Text;
    rollup.Status = kWarn;
    rollup.Reason = text;
    std::string line = text.substr(0, text.find(" — "));
    if (line.size() > 60) line = line.substr(0, 57) + "…";
    rollup.Short = line;
  }
  return rollup;
}

HostView hostView(const HostRows& rows, const common::Time& now) {
  const HostRecord& host = rows.Host;
  const int64_t age = hostAge(host, now);
  HostView v;
  v.Name = host.Name;
  v.Settings = host.Settings;
  v.Facts = {{"Agent version", host.AgentVersion.value_or("")},
             {"Last report", humanAge(age) + " ago"}};
  if (hostSilent(host, now) && v.Settings.PollSec != 0) {
    Rollup idle = hostStatus(host, {}, {}, now);
    v.Status = std::move(idle.Status);
    v.Reason = std::move(idle.Reason);
    VerdictCopy copy = verdictCopy(kIdle, v.Name, humanAge(age));
    v.Verdict = std::move(copy.Verdict);
    v.Explanation = std::move(copy.Explanation);
    v.WhatToDo = std::move(copy.WhatToDo);
    return v;
  }

  v.Repos = repoRows(rows, now);
  int64_t size = 0;
  int64_t free = 0;
  for (const RepoRow& row : v.Repos) {
    size += row.SizeBytes;
    free = std::max(free, row.FreeBytes);
  }
  if (size > 0) v.SizeHuman = humanSize(size);
  if (free > 0) v.FreeHuman = humanSize(free);
  std::tie(v.Archives, v.Summary) = archivesFromRepos(v.Repos, SnapshotRows::kCounted);
  SortArchives(v.Archives);
  v.RiskNoOffsite = !v.Repos.empty() && std::none_of(v.Repos.begin(), v.Repos.end(),
                                                     [](const RepoRow& r) {
                                                       return remoteRepo(r.Location);
                                                     });
  v.CloudRepo = cloudRepo(v.Repos);
  const auto health = parseHostHealth(host.HealthJSON);
  v.HostNotes = HostNotes(health);
  v.HostInfo = "last report " + humanAge(age) + " ago";
  if (host.LastTLS == false) v.HostInfo += " · plain HTTP";
  if (std::string info = hostInfo(health, v.Repos); !info.empty()) v.HostInfo += " · " + info;
  FinishAttention(v);
  if (auto [fact, present] = hostCacheFact(health); present) {
    v.Facts.push_back({"Restic cache", fact});
  }

  Rollup status = hostStatus(host, v.Repos, v.HostNotes, now);
  v.Status = std::move(status.Status);
  v.Reason = std::move(status.Reason);
  v.Short = std::move(status.Short);
  VerdictCopy copy = verdictCopy(v.Status, v.Name, v.Reason);
  v.Verdict = std::move(copy.Verdict);
  v.Explanation = std::move(copy.Explanation);
  v.WhatToDo = std::move(copy.WhatToDo);
  return v;
}

std::vector<Archive> hostArchives(const HostRows& rows, const common::Time& now) {
  std::vector<Archive> archives = archivesFromRepos(repoRows(rows, now)).first;
  SortArchives(archives);
  return archives;
}

std::vector<HostView> HostViews(const std::vector<HostRows>& fleet, const common::Time& now) {
  std::vector<HostView> out;
  out.reserve(fleet.size());
  for (const HostRows& rows : fleet) out.push_back(hostView(rows, now));
  return out;
}

void sortHostViews(std::vector<HostView>& hosts) {
  std::stable_sort(hosts.begin(), hosts.end(), [](const HostView& a, const HostView& b) {
    const int sa = sev(a.Status);
    const int sb = sev(b.Status);
    return sa > sb || (sa == sb && a.Name < b.Name);
  });
}

std::string summarize(int64_t proven, int64_t warn, int64_t fail, int64_t silent) {
  std::vector<std::string> parts;
  if (silent > 0) parts.push_back(fmt::format("{} host{} critical", silent, silent == 1 ? "" : "s"));
  if (fail > 0) parts.push_back(fmt::format("{} failed", fail));
  if (warn > 0) parts.push_back(fmt::format("{} need attention", warn));
  if (proven > 0) parts.push_back(fmt::format("{} healthy", proven));
  if (parts.empty()) return "no hosts reporting yet";
  return join(parts, " · ");
}

Dashboard BuildDashboard(std::vector<HostView> hosts) {
  sortHostViews(hosts);
  Dashboard d;
  Tip offsite{.Title = "Keep one copy off this host (the 3-2-1 rule)",
              .Text = "Three copies of the data, on two kinds of storage, one away from the "
                      "machine. If every backup lives on the host itself, a fire, theft or disk "
                      "failure takes the backups with it. Add a repository on another machine "
                      "(sftp, s3, rest…).",
              .Detected = true};
  for (const HostView& h : hosts) {
    if (h.Status == kFail) ++d.Counts.Fail;
    if (h.Status == kIdle) ++d.Counts.Silent;
    if (h.Status == kWarn) ++d.Counts.Warn;
    if (h.Status == kProven) ++d.Counts.Proven;
    if (h.RiskNoOffsite) offsite.Affected.push_back(h.Name);
  }
  d.Verdict = d.Counts.Warn + d.Counts.Fail + d.Counts.Silent > 0 ? "NOT OK" : "ALL OK";
  d.Summary = summarize(d.Counts.Proven, d.Counts.Warn, d.Counts.Fail, d.Counts.Silent);
  d.Tips = {std::move(offsite),
            {.Title = "Protect backups from deletion",
             .Text = "Ransomware that breaks into a host tries to delete its backups too. Use "
                     "storage that forbids deletion — append-only mode or object-lock — so even "
                     "a compromised host can't wipe its history."},
            {.Title = "Store the repository password outside the host",
             .Text = "A restic repository without its password is unrecoverable noise. If the "
                     "password exists only on the host and the host dies, the backup dies with "
                     "it. Keep it in a password manager or printed in a safe."}};
  d.Hosts = std::move(hosts);
  return d;
}

}  // namespace ambervane::view
