/*
 * Rolls one host's stored rows up into a view, and the views of a fleet into the dashboard.
 * hostView builds the repository rows and archives, gathers the host notes and passes rows and
 * notes to hostStatus; that takes the worst row from hostRollup and the short line from hostShort,
 * and verdictCopy words the outcome. A silent host whose monitoring is on leaves early, with no
 * repositories filled in. FinishAttention reads archives and host notes, so both must be in place
 * before it runs. BuildDashboard takes finished views and keeps demo hosts out of its figures. The
 * functions share no state beyond their arguments; the time is passed in.
 */
#include "server/view/host_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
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
  // std::tolower accepts values of unsigned char and EOF, so a byte of a multi-byte character,
  // which is negative where char is signed, has to be cast first.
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
  // The cast truncates toward zero, so an age of 90.9 seconds counts as 90.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The problem kinds of the host's short line, in priority order.
enum Kind {
  // The values serve as indexes into Tally's arrays. The priority itself comes from the sequence
  // of tests in hostShort, so a new kind needs a test there too, or it is counted without being
  // shown.
  kMass,
  kOlderFailed,  // an older snapshot failed its restore test; the newest restores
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
  kLive,       // the live file differs from its backup
  kOther,      // a warning or failure of no kind above
  kNotProven,  // not a problem: named only when nothing else is
  // Must stay last: its value is the number of kinds above it and gives Tally's arrays their size.
  kKinds
};

// The short form of a finding: the part before " — ", at most 60 bytes.
std::string shortLine(const std::string& text) {
  // Without a separator, find returns npos and substr then takes the whole text.
  std::string line = text.substr(0, text.find(" — "));
  if (line.size() > 60) line = line.substr(0, 57) + "…";
  return line;
}

// What hostShort needs to know about a host's rows, collected in one pass. The pointers refer to
// elements of the vector given to tally, so a Tally must not outlive that vector or be used after
// it changes.
struct Tally {
  int64_t count[kKinds] = {};
  const RepoRow* first[kKinds] = {};
  int64_t corrupted = 0;
  const RepoRow* first_corrupted = nullptr;
  // Rows with at least one problem. A row with two problems adds to two kinds but counts once
  // here, which keeps the "+N more" figure a number of repositories.
  int64_t flagged = 0;
  int64_t stale_days = 0;
  const RepoRow* stalest = nullptr;

  void Note(Kind k, const RepoRow& row) {
    // The test reads the count before the increment, so the first row of a kind, in row order, is
    // the one remembered.
    if (count[k]++ == 0) first[k] = &row;
  }
};

// Sorts every row into the problem kinds. One row can land in several: with a bad dump and a
// shrunken backup it adds one to kDump and one to kShrunk, but one in total to flagged.
Tally tally(const std::vector<RepoRow>& rows) {
  Tally t;
  for (const RepoRow& row : rows) {
    auto [status, detail] = row.base();
    const std::string cls = archiveStatus(status, detail);
    // Staleness has no kind of its own. It flags the row from the start, so the catch-all kOther
    // test below passes it over, and it is reported through stale_days instead.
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
    // Both kinds require kNoAccess, and the word "lock" in the detail, in any letter case, decides
    // between them, so a row is never counted under both.
    note(cls == kNoAccess && locked, kLocked);
    note(cls == kNoAccess && !locked, kCantOpen);
    note(!row.StuckWhy.empty(), kStuck);
    note(row.JobBad, kJob);
    note(!row.FillWhy.empty(), kFill);
    note(row.Shrunk, kShrunk);
    note(!row.SkipWhy.empty(), kSkip);
    note(!row.RetentionWhy.empty(), kRetention);
    note(row.cause == kCauseLive, kLive);
    // A corrupted row is left out because its failed snapshot is already told by the corrupted
    // count. For other rows, one snapshot with a failed status is enough.
    const bool older_failed =
        cls != kCorrupted && std::any_of(row.snapshots.begin(), row.snapshots.end(),
                                         [](const protocol::SnapshotInfo& s) {
                                           return s.Status == protocol::kStatusFail;
                                         });
    note(older_failed, kOlderFailed);
    // Calls Note directly rather than through the lambda, so the row is counted without being
    // flagged: not proven yet is not a problem.
    if (row.Status == kUnproven) t.Note(kNotProven, row);
    if (cls == kCorrupted) {
      if (t.corrupted++ == 0) t.first_corrupted = &row;
      flagged = true;
    }
    // Whatever else made the row a problem still keeps the host from reading "All good".
    if (!flagged && sev(row.Status) >= sev(kWarn)) note(true, kOther);
    // The strict comparison keeps the earlier row when two are equally stale, and a row with zero
    // stale days is never picked.
    if (row.Stale && row.StaleDays > t.stale_days) {
      t.stale_days = row.StaleDays;
      t.stalest = &row;
    }
    if (flagged) ++t.flagged;
  }
  return t;
}

}  // namespace

namespace {

// What to do about a failing host, by the check that failed.
std::vector<std::string> failSteps(std::string_view cause) {
  // The causes are compared one after the other and the first match returns, so each group's steps
  // are complete in themselves and nothing is added up across groups.
  if (cause == kCauseDump) {
    return {
        "A database dump in the newest backup is cut off, empty or damaged — restoring it "
        "would not bring the whole database back.",
        "See the dump note below for which dump and what is wrong with it.",
        "Fix the dump job (a dump is cut off when its disk fills, it times out or it is "
        "killed), run it and the backup again, then run Check now to read the dump back."};
  }
  // The three integrity checks differ in name but share their advice, as each one reports damage
  // in the repository's data.
  if (cause == protocol::kCheckIntegrity || cause == protocol::kCheckIntegritySubset ||
      cause == protocol::kCheckIntegrityFull) {
    return {
        "restic check found damage in the repository — backups that use the damaged data "
        "may not be restorable.",
        "See the failing check below; restic check --read-data on the host shows the damage "
        "in full.",
        "Run a fresh backup, then Check now to re-verify."};
  }
  if (cause == protocol::kCheckMetadata || cause == protocol::kCheckLock) {
    return {"The agent could not open or list the repository — nothing in it can be checked.",
            "See the error below: a wrong password, an unmounted disk or unreachable storage "
            "are the usual causes."};
  }
  if (cause == protocol::kCheckRestoreTest) {
    return {"A restore test failed — the backup exists but data may not be recoverable.",
            "Run a fresh backup, then trigger a restore test below to re-verify."};
  }
  // Also the answer for an empty cause, which is what verdictCopy passes when its caller leaves
  // the argument out.
  return {"A check of this repository failed — see below which one and why."};
}

}  // namespace

// The meaning of `detail` depends on the status: the finding for a failing, unproven or warning
// host, the length of the silence for an idle one, the last known state for a paused one. A proven
// host ignores it and gets fixed wording.
VerdictCopy verdictCopy(std::string_view status, std::string_view name, std::string_view detail,
                        std::string_view cause) {
  const std::string host(name);
  if (status == kFail) return {"Backup is bad", std::string(detail), failSteps(cause)};
  if (status == kUnproven) {
    return {"Not proven yet",
            std::string(detail),
            {"Run Check now to restore a sample file at once, or wait for the next scheduled "
             "check.",
             "If restore tests are off in the host's settings, switch them on: until a file is "
             "restored, nothing shows that these backups can be restored."}};
  }
  if (status == kIdle) {
    // Here `detail` is an age that completes the sentence "hasn't sent any info for ...", so
    // passing a reason would garble the text. An empty one becomes "a while".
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
    std::string explanation = "Scheduled checks are off for " + host +
                              ". The agent won't report on a timer and this host won't be flagged "
                              "as silent. What you see below is its last known state.";
    if (!detail.empty()) explanation += " Last known state: " + std::string(detail) + ".";
    return {"Monitoring paused",
            std::move(explanation),
            {"Pick a report interval in settings to resume monitoring.",
             "You can still run a check now with Verify."}};
  }
  if (status == kProven) {
    return {"All OK",
            "In every repository the newest restore test restored a sample file and read it "
            "back in full, and no check found a problem.",
            {"Nothing — backups here are proven restorable."}};
  }
  // A status without copy of its own is shown as it stands, with the detail as explanation and no
  // steps.
  return {std::string(status), std::string(detail), {}};
}

// The worst row gives status, detail and cause; the first of equally bad rows wins. With "db" at
// warn and "web" at fail with detail "restore failed", the status is fail and the reason reads
// "web: restore failed · also needs attention: db".
Rollup hostRollup(const std::vector<RepoRow>& rows) {
  if (rows.empty()) {
    return {std::string(kWarn), "reporting, but no repositories yet", "no repositories yet"};
  }
  const RepoRow* worst = nullptr;
  std::string status(kProven);
  std::string detail = "backed up, restore test passed, no check found a problem";
  for (const RepoRow& row : rows) {
    // Because the start value is kProven, rows no worse than proven leave `worst` null. The result
    // then has an empty cause, and its reason names no repository.
    if (sev(row.Status) <= sev(status)) continue;
    worst = &row;
    status = row.Status;
    detail = row.Detail;
  }
  // A row without a detail still needs a reason, so the status word stands in for it.
  std::string reason = detail.empty() ? status : detail;
  if (rows.size() > 1 && worst != nullptr) {
    reason = worst->Name + ": " + reason;
    std::vector<std::string> others;
    for (const RepoRow& row : rows) {
      // Rows below warn, such as one not proven yet, are not named as needing attention.
      if (row.Name != worst->Name && sev(row.Status) >= sev(kWarn)) others.push_back(row.Name);
    }
    if (!others.empty()) reason += " · also needs attention: " + join(others, ", ");
  }
  return {status, reason, hostShort(rows), worst != nullptr ? worst->cause : ""};
}

// Shows the single most pressing problem, prefixed with its repository when the host has several.
// The other affected repositories appear as a number: three flagged rows give "name: problem · +2
// more".
std::string hostShort(const std::vector<RepoRow>& rows) {
  if (rows.empty()) return "no repositories yet";
  const Tally t = tally(rows);
  struct Line {
    std::string text;
    const RepoRow* shown = nullptr;
  };
  // The first test that matches returns, so the order of these lines is the priority. Moving one
  // changes which problem a host with several is known by.
  auto pick = [&]() -> std::optional<Line> {
    // Gives no line when the kind did not occur, which lets the ifs below test and return in one
    // step. Otherwise the line points to the first row of that kind.
    auto kind = [&](Kind k, std::string_view words) -> std::optional<Line> {
      if (t.count[k] == 0) return std::nullopt;
      return Line{std::string(words), t.first[k]};
    };
    if (auto l = kind(kMass, "many backups deleted at once")) return l;
    if (t.corrupted == 1) return Line{"archive corrupted — restore may fail", t.first_corrupted};
    // Leaves `shown` null: the text already speaks of several repositories, so no name and no "+N
    // more" is added to it below.
    if (t.corrupted > 1) return Line{fmt::format("{} archives corrupted", t.corrupted)};
    if (auto l = kind(kOlderFailed, "an older backup failed its restore test")) return l;
    if (auto l = kind(kMissing, "a required file is missing from the backup")) return l;
    if (auto l = kind(kDump, "database dump in the backup is incomplete")) return l;
    if (auto l = kind(kLocked, "repository locked — backup may be stuck")) return l;
    if (auto l = kind(kCantOpen, "can't open repository")) return l;
    // Has to come before the two plain tests for staleness and a failing job, which would
    // otherwise match first and tell half of the story.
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
    if (auto l = kind(kRetention, "old backups are never removed")) return l;
    if (auto l = kind(kLive, "live file differs from its backup")) return l;
    // kOther has no fixed wording, so the line is cut from the row's own detail.
    if (t.count[kOther] > 0) return Line{shortLine(t.first[kOther]->Detail), t.first[kOther]};
    // Last on purpose: rows waiting for proof must not hide a real problem.
    return kind(kNotProven, "not proven yet");
  };
  std::optional<Line> line = pick();
  if (!line) {
    const std::string cadence = hostCadence(rows);
    return cadence.empty() ? "All good" : "All good — backups every " + cadence;
  }
  if (rows.size() > 1 && line->shown != nullptr) {
    line->text = line->shown->Name + ": " + line->text;
    // Repositories not proven yet count among themselves, not among the flagged ones.
    const int64_t like = t.flagged > 0 ? t.flagged : t.count[kNotProven];
    // The shown repository is one of those counted, hence the minus one. With a count of 1 nothing
    // is added.
    if (like >= 2) line->text += fmt::format(" · +{} more", like - 1);
  }
  return line->text;
}

// Takes the first row whose snapshots let inferCadence find a gap, in row order. Repositories with
// other gaps are not averaged in or compared.
std::string hostCadence(const std::vector<RepoRow>& rows) {
  for (const RepoRow& row : rows) {
    if (auto c = inferCadence(row.snapshots)) return humanAge(seconds(*c));
  }
  return "";
}

std::string AttentionHead(const std::vector<Attention>& list, size_t archives, bool host_notes) {
  // Host notes change the wording when no repository has a problem; otherwise the repositories are
  // counted. One problem among three archives gives "1 of 3 repositories need a look", and the
  // singular form needs both numbers to be 1.
  if (list.empty() && host_notes) return "this host needs a look";
  if (list.size() == 1 && archives == 1) return "the repository needs a look";
  return fmt::format("{} of {} repositories need a look", list.size(), archives);
}

void FinishAttention(HostView& view) {
  // Both fields are emptied first, so a second run on the same view replaces the result rather
  // than adding to it.
  view.Attention.clear();
  view.AttentionHead.clear();
  for (const Archive& a : view.Archives) {
    if (!a.Problems.empty()) view.Attention.push_back({a.Name, a.Problems});
  }
  // Returning here leaves the heading empty for a host with nothing to look at, and keeps
  // AttentionHead from producing "0 of N".
  if (view.Attention.empty() && view.HostNotes.empty()) return;
  view.AttentionHead =
      upperFirst(AttentionHead(view.Attention, view.Archives.size(), !view.HostNotes.empty()));
}

bool hostSilent(const HostRecord& host, const common::Time& now) {
  if (!host.LastSeen) return true;
  const int64_t interval = host.ExpectedReportInterval;
  // An interval of 60 seconds allows 60 + 30 = 90, so the host is silent from 91 on. At 3600 the
  // allowance is 3600 + 1800 = 5400, and at 20 the minimum applies: 20 + 30 = 50.
  return seconds(now.Sub(*host.LastSeen)) > interval + std::max<int64_t>(interval / 2, 30);
}

int64_t hostAge(const HostRecord& host, const common::Time& now) {
  return seconds(now.Sub(host.LastSeen.value_or(host.CreatedAt)));
}

std::optional<Note> clockNote(const HostRecord& host) {
  // The limit itself still passes: a skew of 300 seconds either way gives no note, 301 does.
  if (!host.ClockSkew || std::abs(*host.ClockSkew) <= kClockSkewLimit) return std::nullopt;
  const int64_t skew = *host.ClockSkew;
  // A positive skew means the agent's clock is ahead. The phrase is left open at the end because
  // both sentences below continue it with "the server's".
  const std::string by = humanAge(std::abs(skew)) + (skew > 0 ? " ahead of" : " behind");
  return Note{
      .Level = "warn",
      .Icon = "!",
      .Text = "This host's clock is " + by + " the server's",
      .Title = explain(
          "When its last report arrived, the agent's clock on " + host.Name + " read " + by +
              " the server's clock. The dashboard dates its reports and results by the server's "
              "clock, so silence and check times stay right.",
          "TLS certificates, restic's locks and the backup schedule all go by the host's clock: "
          "certificates can read as not yet valid or expired, restic can take a live lock for a "
          "stale one, and timers fire at the wrong hours.",
          {"Switch on time synchronisation on the host: `timedatectl set-ntp true` (or start "
           "chronyd or ntpd).",
           "Check that `timedatectl status` reports the clock as synchronised."})};
}

// hostView builds the same list in the same order from health it has already parsed. Keep the two
// in step, since hostStatus quotes the first note.
std::vector<Note> HostNotesOf(const HostRecord& host) {
  std::vector<Note> notes = HostNotes(parseHostHealth(host.HealthJSON));
  if (auto clock = clockNote(host)) notes.push_back(std::move(*clock));
  return notes;
}

Rollup hostStatus(const HostRecord& host, const std::vector<RepoRow>& repos,
                  const std::vector<Note>& host_notes, const common::Time& now) {
  // A poll interval of zero means monitoring is switched off. Such a host is never called idle,
  // however long it has been quiet, because no report is expected from it.
  const bool polling = host.Settings.PollSec != 0;
  if (hostSilent(host, now) && polling) {
    return {std::string(kIdle), "no info from host agent " + humanAge(hostAge(host, now)), ""};
  }
  // Worked out before the paused case is handled, since a paused host shows this result as its
  // last known state.
  Rollup rollup = hostRollup(repos);
  // A host-level problem keeps an otherwise proven (or not yet proven) host from reading so.
  if (!host_notes.empty() && sev(rollup.Status) < sev(kWarn)) {
    const std::string& text = host_notes.front().Text;
    rollup.Status = kWarn;
    rollup.Reason = text;
    // The note now decides the status, so the row's cause no longer applies and must not steer the
    // wording of the verdict.
    rollup.Cause.clear();
    rollup.Short = shortLine(text);
  }
  // Comes after the host notes, so a note also shapes the last known state. The roll-up's status
  // and cause are kept in the result, which lets hostView word the verdict and BuildDashboard see
  // whether the host was in trouble when it was paused.
  if (!polling) {
    // Paused, whether or not the agent still reports: the last known state stays in view.
    return {std::string(kPaused),
            "monitoring paused · last known state: " + rollup.Short,
            "",
            rollup.Cause,
            rollup.Status,
            verdictCopy(rollup.Status, host.Name, rollup.Reason, rollup.Cause).Verdict + " — " +
                rollup.Reason};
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
  // Must remain the same test as in hostStatus. The call below passes no rows, so if hostStatus
  // did not take its idle branch, the host would read as having no repositories yet.
  if (hostSilent(host, now) && v.Settings.PollSec != 0) {
    Rollup idle = hostStatus(host, {}, {}, now);
    v.Status = std::move(idle.Status);
    v.Reason = std::move(idle.Reason);
    // The temporary age string lives until the end of this statement, and verdictCopy copies what
    // it needs, so handing it over as a view is fine.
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
    // Sizes add up, but free space is the largest single figure: two repositories on one disk
    // would otherwise count the same free space twice.
    size += row.SizeBytes;
    free = std::max(free, row.FreeBytes);
  }
  if (size > 0) v.SizeHuman = humanSize(size);
  if (free > 0) v.FreeHuman = humanSize(free);
  std::tie(v.Archives, v.Summary) = archivesFromRepos(v.Repos, SnapshotRows::kCounted);
  SortArchives(v.Archives);
  // none_of is true for an empty range, so without the first condition a host with no repositories
  // would be listed as lacking an offsite copy.
  v.RiskNoOffsite = !v.Repos.empty() && std::none_of(v.Repos.begin(), v.Repos.end(),
                                                     [](const RepoRow& r) {
                                                       return remoteRepo(r.Location);
                                                     });
  v.CloudRepo = cloudRepo(v.Repos);
  const auto health = parseHostHealth(host.HealthJSON);
  // The parsed health is needed again for the info line and the cache fact, so the notes are put
  // together here instead of through HostNotesOf.
  v.HostNotes = HostNotes(health);
  if (auto clock = clockNote(host)) v.HostNotes.push_back(std::move(*clock));
  v.HostInfo = "last report " + humanAge(age) + " ago";
  if (host.LastTLS == false) v.HostInfo += " · plain HTTP";
  if (std::string info = hostInfo(health, v.Repos); !info.empty()) v.HostInfo += " · " + info;
  // Needs the archives sorted and the notes complete, since it copies the order of the first and
  // tests the second for emptiness.
  FinishAttention(v);
  if (auto [fact, present] = hostCacheFact(health); present) {
    v.Facts.push_back({"Restic cache", fact});
  }

  Rollup status = hostStatus(host, v.Repos, v.HostNotes, now);
  v.Status = std::move(status.Status);
  v.Reason = std::move(status.Reason);
  v.Short = std::move(status.Short);
  v.LastStatus = std::move(status.LastStatus);
  // Status, Reason, Short and LastStatus were moved out above. LastState and Cause were not, so
  // they can still be read here.
  VerdictCopy copy = verdictCopy(v.Status, v.Name,
                                 v.Status == kPaused ? status.LastState : v.Reason, status.Cause);
  v.Verdict = std::move(copy.Verdict);
  v.Explanation = std::move(copy.Explanation);
  v.WhatToDo = std::move(copy.WhatToDo);
  return v;
}

std::vector<Archive> hostArchives(const HostRows& rows, const common::Time& now) {
  // Goes straight from the rows to the archives without the silence test of hostView, and sorts
  // them with the same function so that both lists agree in order.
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
  // Comparing names when severities are equal keeps this a strict ordering, as the sort requires.
  // Stability leaves hosts with the same severity and name in the order they came.
  std::stable_sort(hosts.begin(), hosts.end(), [](const HostView& a, const HostView& b) {
    const int sa = sev(a.Status);
    const int sb = sev(b.Status);
    return sa > sb || (sa == sb && a.Name < b.Name);
  });
}

// Counts of zero are left out, so two silent hosts and one warning give "2 hosts critical · 1 need
// attention".
std::string summarize(const Counts& c) {
  std::vector<std::string> parts;
  if (c.Silent > 0) {
    parts.push_back(fmt::format("{} host{} critical", c.Silent, c.Silent == 1 ? "" : "s"));
  }
  if (c.Fail > 0) parts.push_back(fmt::format("{} failed", c.Fail));
  if (c.Warn > 0) parts.push_back(fmt::format("{} need attention", c.Warn));
  if (c.Unproven > 0) parts.push_back(fmt::format("{} not proven yet", c.Unproven));
  if (c.Proven > 0) parts.push_back(fmt::format("{} healthy", c.Proven));
  if (c.Paused > 0) parts.push_back(fmt::format("{} paused", c.Paused));
  // A status that BuildDashboard does not count, such as "checking", adds no part, so a fleet made
  // up of such hosts ends here as well.
  if (parts.empty()) return "no hosts reporting yet";
  return join(parts, " · ");
}

Dashboard BuildDashboard(std::vector<HostView> hosts) {
  // Moves the demo hosts to the back, from where they are taken into their own list. The emptied
  // tail has to be erased before sorting and counting, or moved-from views would take part in
  // both.
  auto first_demo = std::stable_partition(hosts.begin(), hosts.end(),
                                          [](const HostView& h) { return !h.Demo; });
  std::vector<HostView> demo(std::make_move_iterator(first_demo),
                             std::make_move_iterator(hosts.end()));
  hosts.erase(first_demo, hosts.end());
  sortHostViews(hosts);
  sortHostViews(demo);
  Dashboard d;
  Tip offsite{.Title = "Keep one copy off this host (the 3-2-1 rule)",
              .Text = "Three copies of the data, on two kinds of storage, one away from the "
                      "machine. If every backup lives on the host itself, a fire, theft or disk "
                      "failure takes the backups with it. Add a repository on another machine "
                      "(sftp, s3, rest…).",
              .Detected = true};
  bool paused_bad = false;  // a paused host whose last known state was a problem
  for (const HostView& h : hosts) {
    if (h.Status == kFail) ++d.Counts.Fail;
    if (h.Status == kIdle) ++d.Counts.Silent;
    if (h.Status == kWarn) ++d.Counts.Warn;
    if (h.Status == kUnproven) ++d.Counts.Unproven;
    if (h.Status == kProven) ++d.Counts.Proven;
    if (h.Status == kPaused) {
      ++d.Counts.Paused;
      // A paused host adds to none of the problem counts, so trouble from before the pause is
      // carried in this flag. Without it, pausing a failing host would lift the fleet's "NOT OK".
      paused_bad = paused_bad || sev(h.LastStatus) >= sev(kWarn);
    }
    // A silent host left hostView before this flag was worked out, so it is not listed under the
    // tip.
    if (h.RiskNoOffsite) offsite.Affected.push_back(h.Name);
  }
  // "ALL OK" only when every host is proven: a host not proven yet, paused or still on its
  // first check was not measured to be OK.
  const int64_t all = static_cast<int64_t>(hosts.size());
  if (d.Counts.Warn + d.Counts.Fail + d.Counts.Silent > 0 || paused_bad) {
    d.Verdict = "NOT OK";
  } else if (all > 0 && d.Counts.Proven == all) {
    // With no hosts, zero proven would equal zero in all, so the first condition keeps an empty
    // fleet from reading "ALL OK". Two proven hosts out of three fail the second and end at "NOT
    // PROVEN YET".
    d.Verdict = "ALL OK";
  } else {
    d.Verdict = "NOT PROVEN YET";
  }
  d.Summary = summarize(d.Counts);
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
  // Appended after counts, verdict and summary are settled, so the demo hosts are shown without
  // having influenced them.
  std::move(demo.begin(), demo.end(), std::back_inserter(d.Hosts));
  return d;
}

}  // namespace ambervane::view
