// The archive view: a host's repositories as archives, each snapshot with a restorability
// word, the broken archives first, and the host's counts of snapshots by class. The overview
// carries only the counts; one host's snapshot rows are built when a card is unfolded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/view/content.h"
#include "server/view/note.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

struct Snapshot {
  std::string Name;          // snapshot id as reported
  std::string Date;          // "2024-05-01 02:15" in the zone it was reported in
  std::string Size;          // humanSize of the measured size, or "—"
  std::string Status;        // archive status word
  std::string LastVerified;  // "Last verified: 2024-05-01", or ""
  std::string Why;           // why it is not restorable, or ""
  bool operator==(const Snapshot&) const = default;
};

struct SnapCount {
  std::string Status;
  std::string Label;
  int64_t N = 0;
  bool operator==(const SnapCount&) const = default;
};

// A host's snapshots by class, plus one entry per archive without snapshots that could be
// opened and is not corrupted.
struct ArchiveSummary {
  int64_t Total = 0;
  int64_t Restoreable = 0;
  int64_t FullyRestoreable = 0;
  int64_t Corrupted = 0;
  int64_t NoAccess = 0;
  int64_t Unverified = 0;
  void add(std::string_view status);
  bool operator==(const ArchiveSummary&) const = default;
};

struct Archive {
  std::string Name;
  std::string Location;
  std::string Size;    // humanSize of the repository
  std::string Status;  // archive status word
  bool Stale = false;
  std::string FullSweep;
  std::string JobLine;
  bool JobBad = false;
  bool DumpBad = false;
  bool Shrunk = false;
  std::string ShrinkWhy;
  std::string Discovered;  // file the agent found the repository in
  std::optional<RestoreRun> Restore;
  std::vector<DumpLine> Dumps;
  std::vector<Note> Notes;
  std::vector<std::string> Problems;  // short phrases for the attention box
  int64_t Bad = 0;                    // corrupted snapshots
  std::string LatestGood;             // newest restorable snapshot: "id · date", or ""
  // The snapshots counted by status, in a fixed order, only statuses that occur.
  std::vector<SnapCount> SnapCounts;
  std::vector<Snapshot> Snapshots;  // newest first; empty unless the rows were asked for
  bool operator==(const Archive&) const = default;
};

// Whether archivesFromRepos fills Archive::Snapshots (one host's cards) or leaves it empty (the
// overview of the fleet, which needs only the counts, the class and the newest good snapshot).
enum class SnapshotRows { kCounted, kListed };

// One archive per row, in row order (SortArchives puts the broken ones first), and the counts.
std::pair<std::vector<Archive>, ArchiveSummary> archivesFromRepos(
    const std::vector<RepoRow>& rows, SnapshotRows snapshot_rows = SnapshotRows::kListed);

// The number of snapshots the archive counted (its SnapCounts summed).
int64_t snapshotCount(const Archive& a);

// Stable: corrupted or unreadable first, then failing job, dump, stale or shrunken backups,
// then unverified, then the rest.
void SortArchives(std::vector<Archive>& archives);
int rank(const Archive& a);

// Why a snapshot is not restorable: `text` capitalised for corrupted, unreadable or
// unverified snapshots; "" otherwise.
std::string snapWhy(std::string_view status, std::string_view text);

}  // namespace ambervane::view
