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

std::string snapStatus(std::string_view recorded) {
  if (recorded == protocol::kStatusOk) return std::string(kRestoreable);
  if (recorded == protocol::kStatusFail) return std::string(kCorrupted);
  return std::string(kUnverified);
}

std::string lastVerified(const protocol::SnapshotInfo& s, const RepoRow& row) {
  if (s.VerifiedAt && !s.VerifiedAt->IsZero()) {
    return "Last verified: " + longTime(*s.VerifiedAt).substr(0, 10);
  }
  if (row.Fully && !row.FullyAt.empty()) return "Last verified: " + row.FullyAt.substr(0, 10);
  return "";
}

// Newest first; each snapshot counted in `summary`.
std::vector<Snapshot> snapshotsOf(const RepoRow& row, ArchiveSummary& summary) {
  std::vector<const protocol::SnapshotInfo*> sorted;
  for (const protocol::SnapshotInfo& s : row.snapshots) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Time > b->Time; });
  std::vector<Snapshot> out;
  out.reserve(sorted.size());
  for (const protocol::SnapshotInfo* s : sorted) {
    std::string status = snapStatus(s->Status);
    if (row.Fully && status != kCorrupted) status = std::string(kFullyRestoreable);
    const auto why = row.SnapWhy.find(s->ID);
    out.push_back(Snapshot{.Name = s->ID,
                           .Date = longTime(s->Time),
                           .Size = s->SizeBytes > 0 ? humanSize(s->SizeBytes) : "—",
                           .Status = status,
                           .LastVerified = lastVerified(*s, row),
                           .Why = snapWhy(status, why == row.SnapWhy.end() ? "" : why->second)});
    summary.add(status);
  }
  return out;
}

// The archive's word from its snapshots: any corrupted or unreadable one decides; fully
// restorable only when every snapshot is.
std::string aggregateSnapStatus(const std::vector<Snapshot>& snaps) {
  const auto any = [&](std::string_view s) {
    return std::any_of(snaps.begin(), snaps.end(),
                       [&](const Snapshot& x) { return x.Status == s; });
  };
  if (any(kCorrupted)) return std::string(kCorrupted);
  if (any(kNoAccess)) return std::string(kNoAccess);
  if (any(kFullyRestoreable)) {
    const bool all = std::all_of(snaps.begin(), snaps.end(),
                                 [](const Snapshot& x) { return x.Status == kFullyRestoreable; });
    return std::string(all ? kFullyRestoreable : kRestoreable);
  }
  if (any(kRestoreable)) return std::string(kRestoreable);
  return std::string(kUnverified);
}

void finishArchive(Archive& a, const RepoRow& row) {
  a.Problems = repoProblems(a.Status, row);
  a.Bad = std::count_if(a.Snapshots.begin(), a.Snapshots.end(),
                        [](const Snapshot& s) { return s.Status == kCorrupted; });
  for (const Snapshot& s : a.Snapshots) {
    if (s.Status == kRestoreable || s.Status == kFullyRestoreable) {
      a.LatestGood = s.Name + " · " + s.Date;
      break;
    }
  }
  if (a.Bad > 0 && !a.LatestGood.empty()) {
    a.Notes.push_back(
        Note{.Level = "ok",
             .Icon = "✓",
             .Text = "Latest restorable: " + a.LatestGood,
             .Title = "The newest snapshot that passed its restore test — restore from this one"});
  }
}

}  // namespace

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
    const std::vector<RepoRow>& rows) {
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
    a.Snapshots = snapshotsOf(row, summary);
    const auto [status, detail] = row.base();
    const std::string base = archiveStatus(status, detail);
    if (base == kCorrupted || base == kNoAccess) {
      a.Status = base;
    } else if (!a.Snapshots.empty()) {
      a.Status = aggregateSnapStatus(a.Snapshots);
    } else {
      a.Status = row.Fully && (base == kRestoreable || base == kUnverified)
                     ? std::string(kFullyRestoreable)
                     : base;
      summary.add(a.Status);
    }
    finishArchive(a, row);
    archives.push_back(std::move(a));
  }
  return {std::move(archives), summary};
}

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

std::vector<SnapCount> SnapCounts(const Archive& a) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOrder = {{
      {kCorrupted, "corrupted"},
      {kNoAccess, "can't open"},
      {kUnverified, "not verified"},
      {kRestoreable, "restorable"},
      {kFullyRestoreable, "fully restorable"},
  }};
  std::vector<SnapCount> out;
  for (const auto& [status, label] : kOrder) {
    const int64_t n = std::count_if(a.Snapshots.begin(), a.Snapshots.end(),
                                    [&](const Snapshot& s) { return s.Status == status; });
    if (n > 0) out.push_back({std::string(status), std::string(label), n});
  }
  return out;
}

std::string snapWhy(std::string_view status, std::string_view text) {
  if (status != kCorrupted && status != kNoAccess && status != kUnverified) return "";
  return upperFirst(text);
}

}  // namespace ambervane::view
