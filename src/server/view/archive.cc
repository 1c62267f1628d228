/*
 * Turns repository rows into archives for the dashboard. Each snapshot is judged once, and that
 * one list yields the counts, the archive's status word, the newest good snapshot and, when asked
 * for, the snapshot rows, so these agree with each other. A repository-level verdict of corrupted
 * or no access overrides the snapshots' words. The status must be settled before the problems are
 * listed, because they depend on it. Sorting is a separate step for the caller.
 */
#include "server/view/archive.h"

#include <algorithm>
#include <array>

#include "server/view/archive_notes.h"
#include "server/view/attention.h"
#include "server/view/format.h"
#include "server/view/job.h"
#include "server/view/time_text.h"

namespace ambervane::view {
namespace {

// An empty or unknown recorded status falls through to unverified, so a new status word never
// counts as good by accident. Full restorability isn't decided here: judge() raises the word
// afterwards.
std::string_view snapStatus(std::string_view recorded) {
  if (recorded == protocol::kStatusOk) return kRestoreable;
  if (recorded == protocol::kStatusFail) return kCorrupted;
  return kUnverified;
}

// The newest whole read-data check proves every snapshot that existed when it ran; a snapshot
// made after it holds data that check never read. None when no such check passed.
std::optional<common::Time> fullyProvenUpTo(const RepoRow& row) {
  // A time that does not parse is treated like no check at all, so no snapshot is raised on the
  // strength of an unreadable date.
  if (!row.Fully) return std::nullopt;
  auto t = common::Time::ParseSQL(row.FullyAt);
  if (!t) return std::nullopt;
  return *t;
}

bool fullyProven(const protocol::SnapshotInfo& s, const std::optional<common::Time>& upTo) {
  // The bound is inclusive: a snapshot stamped exactly at the check's time counts as proven.
  return upTo && s.Time <= *upTo;
}

std::string lastVerified(const protocol::SnapshotInfo& s, const RepoRow& row,
                         const std::optional<common::Time>& fully) {
  // The snapshot's own verification date wins over the repository-wide check, even when that check
  // is newer. The first ten characters of "2024-05-01 02:15" are the date.
  if (s.VerifiedAt && !s.VerifiedAt->IsZero()) {
    return "Last verified: " + longTime(*s.VerifiedAt).substr(0, 10);
  }
  if (fullyProven(s, fully)) return "Last verified: " + row.FullyAt.substr(0, 10);
  return "";
}

// A snapshot's restorability word, judged once; the rows and the counts both read it.
struct Judged {
  // Points into the row's snapshot list, so a Judged must not outlive the RepoRow it was made
  // from.
  const protocol::SnapshotInfo* info;
  std::string_view status;
};

// Newest first; each snapshot counted in `summary`.
std::vector<Judged> judge(const RepoRow& row, ArchiveSummary& summary) {
  std::vector<Judged> out;
  out.reserve(row.snapshots.size());
  const std::optional<common::Time> fully = fullyProvenUpTo(row);
  for (const protocol::SnapshotInfo& s : row.snapshots) {
    std::string_view status = snapStatus(s.Status);
    // With a whole check passed at 03:00, an unverified snapshot from 01:00 becomes fully
    // restorable while one from 04:00 keeps its own word. A corrupted snapshot stays corrupted
    // whatever the check said.
    if (fullyProven(s, fully) && status != kCorrupted) status = kFullyRestoreable;
    out.push_back({&s, status});
    summary.add(status);
  }
  // finishArchive() takes the first good entry as the latest, so it depends on this order.
  // Snapshots with equal times keep their listed order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Judged& a, const Judged& b) { return a.info->Time > b.info->Time; });
  return out;
}

Snapshot snapshotRow(const Judged& j, const RepoRow& row) {
  const protocol::SnapshotInfo& s = *j.info;
  const auto why = row.SnapWhy.find(s.ID);
  return Snapshot{.Name = s.ID,
                  .Date = longTime(s.Time),
                  .Size = s.SizeBytes > 0 ? humanSize(s.SizeBytes) : "—",
                  .Status = std::string(j.status),
                  .LastVerified = lastVerified(s, row, fullyProvenUpTo(row)),
                  .Why = snapWhy(j.status, why == row.SnapWhy.end() ? "" : why->second)};
}

std::vector<SnapCount> countByStatus(const std::vector<Judged>& snaps) {
  // Worst first, and the order in which the counts are shown. A status missing from this table
  // would drop out of SnapCounts and make snapshotCount() fall short.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOrder = {{
      {kCorrupted, "corrupted"},
      {kNoAccess, "can't open"},
      {kUnverified, "not verified"},
      {kRestoreable, "restorable"},
      {kFullyRestoreable, "fully restorable"},
  }};
  std::vector<SnapCount> out;
  for (const auto& [status, label] : kOrder) {
    const int64_t n = std::count_if(snaps.begin(), snaps.end(),
                                    [&](const Judged& s) { return s.status == status; });
    if (n > 0) out.push_back({std::string(status), std::string(label), n});
  }
  return out;
}

// The archive's word from its snapshots: any corrupted or unreadable one decides; fully
// restorable only when every snapshot is.
std::string aggregateSnapStatus(const std::vector<Judged>& snaps) {
  const auto any = [&](std::string_view s) {
    return std::any_of(snaps.begin(), snaps.end(), [&](const Judged& x) { return x.status == s; });
  };
  if (any(kCorrupted)) return std::string(kCorrupted);
  if (any(kNoAccess)) return std::string(kNoAccess);
  // A mix is only restorable: nine fully restorable snapshots and one unverified, perhaps made
  // after the check, give kRestoreable.
  if (any(kFullyRestoreable)) {
    const bool all = std::all_of(snaps.begin(), snaps.end(),
                                 [](const Judged& x) { return x.status == kFullyRestoreable; });
    return std::string(all ? kFullyRestoreable : kRestoreable);
  }
  if (any(kRestoreable)) return std::string(kRestoreable);
  return std::string(kUnverified);
}

// Needs a.Status set, a.Notes already filled so that the note below lands last, and `snaps` newest
// first.
void finishArchive(Archive& a, const RepoRow& row, const std::vector<Judged>& snaps) {
  a.Problems = repoProblems(a.Status, row);
  a.Bad = std::count_if(snaps.begin(), snaps.end(),
                        [](const Judged& s) { return s.status == kCorrupted; });
  for (const Judged& s : snaps) {
    if (s.status == kRestoreable || s.status == kFullyRestoreable) {
      a.LatestGood = s.info->ID + " · " + longTime(s.info->Time);
      break;
    }
  }
  // The hint appears only beside corrupted snapshots, where the reader has to choose which one to
  // restore.
  if (a.Bad > 0 && !a.LatestGood.empty()) {
    a.Notes.push_back(
        Note{.Level = "ok",
             .Icon = "✓",
             .Text = "Latest restorable: " + a.LatestGood,
             .Title = "The newest snapshot that passed its restore test — restore from this one"});
  }
}

}  // namespace

// Whatever matches no other word counts as unverified, so Total stays the sum of the five classes.
void ArchiveSummary::add(std::string_view status) {
  ++Total;
  if (status == kCorrupted) {
    ++Corrupted;
  } else if (status == kNoAccess) {
    ++NoAccess;
  } else if (status == kRestoreable) {
    ++Restoreable;
  } else if (status == kFullyRestoreable) {
    ++FullyRestoreable;
  } else {
    ++Unverified;
  }
}

std::pair<std::vector<Archive>, ArchiveSummary> archivesFromRepos(
    const std::vector<RepoRow>& rows, SnapshotRows snapshot_rows) {
  std::vector<Archive> archives;
  archives.reserve(rows.size());
  ArchiveSummary summary;
  for (const RepoRow& row : rows) {
    Archive a{.Name = row.Name,
              .Location = row.Location,
              .Size = humanSize(row.SizeBytes),
              .Stale = row.Stale,
              .FullSweep = row.FullSweep,
              .JobLine = jobLine(row.Job),
              .JobBad = row.JobBad,
              .DumpBad = row.DumpBad,
              .Shrunk = row.Shrunk,
              .ShrinkWhy = row.ShrinkWhy,
              .Discovered = row.DiscoveredFrom,
              .Restore = row.Restore,
              .Dumps = dumpLines(row.Dumps),
              .Notes = archiveNotes(row)};
    // Adds this row's snapshots to the host's summary even when the repository-level verdict below
    // decides the archive's word.
    const std::vector<Judged> snaps = judge(row, summary);
    a.SnapCounts = countByStatus(snaps);
    // The counts, the status and LatestGood come from `snaps`, so they are the same whether or not
    // the rows are built.
    if (snapshot_rows == SnapshotRows::kListed) {
      a.Snapshots.reserve(snaps.size());
      for (const Judged& s : snaps) a.Snapshots.push_back(snapshotRow(s, row));
    }
    const auto [status, detail] = row.base();
    const std::string base = archiveStatus(status, detail);
    // A repository that is itself corrupted or can't be opened keeps that word, however good its
    // snapshots look.
    if (base == kCorrupted || base == kNoAccess) {
      a.Status = base;
    } else if (!snaps.empty()) {
      a.Status = aggregateSnapStatus(snaps);
    } else {
      // Without snapshots the checks alone decide: a passed whole check raises restorable or
      // unverified to fully restorable and leaves other words as they are. The archive then counts
      // as one entry in the summary, which the corrupted and no-access branch above never adds.
      a.Status = row.Fully && (base == kRestoreable || base == kUnverified)
                     ? std::string(kFullyRestoreable)
                     : base;
      summary.add(a.Status);
    }
    finishArchive(a, row, snaps);
    archives.push_back(std::move(a));
  }
  return {std::move(archives), summary};
}

// Lower sorts first, and the first match decides: a stale archive that is also corrupted ranks 0,
// while a stale but fully restorable one ranks 1, ahead of an unverified one at 2.
int rank(const Archive& a) {
  if (a.Status == kCorrupted || a.Status == kNoAccess) return 0;
  if (a.JobBad || a.DumpBad || a.Stale || a.Shrunk) return 1;
  if (a.Status == kUnverified) return 2;
  return 3;
}

void SortArchives(std::vector<Archive>& archives) {
  std::stable_sort(archives.begin(), archives.end(),
                   [](const Archive& a, const Archive& b) { return rank(a) < rank(b); });
}

int64_t snapshotCount(const Archive& a) {
  int64_t n = 0;
  for (const SnapCount& c : a.SnapCounts) n += c.N;
  return n;
}

std::string snapWhy(std::string_view status, std::string_view text) {
  if (status != kCorrupted && status != kNoAccess && status != kUnverified) return "";
  return upperFirst(text);
}

}  // namespace ambervane::view
