/*
 * Judges a repository by its restore tests and returns one status, detail and cause. judgeRestores
 * tries its cases in a fixed order and returns at the first that fits, so moving a branch changes
 * verdicts. It reads row.snapshots, row.Restore and row.SnapWhy, which the caller must have filled
 * before. The helpers return pointers into the caller's row and checks and own nothing, so the
 * results hold only while those live.
 */
#include "server/view/proof.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "protocol/records.h"
#include "server/view/time_text.h"

namespace ambervane::view {
namespace {

constexpr std::string_view kNotProven = "not proven yet — ";

// Listed snapshots whose newest restore test failed, newest first.
std::vector<const protocol::SnapshotInfo*> failedSnapshots(const RepoRow& row) {
  std::vector<const protocol::SnapshotInfo*> out;
  for (const protocol::SnapshotInfo& s : row.snapshots) {
    if (s.Status == protocol::kStatusFail) out.push_back(&s);
  }
  // Equal times keep their list order, just as newestSnapshot keeps the first listed of them.
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Time > b->Time; });
  return out;
}

const protocol::SnapshotInfo* newestSnapshot(const RepoRow& row) {
  const protocol::SnapshotInfo* newest = nullptr;
  for (const protocol::SnapshotInfo& s : row.snapshots) {
    if (newest == nullptr || s.Time > newest->Time) newest = &s;
  }
  return newest;
}

// A failed snapshot that is still in the repository. restic shares data between snapshots, so
// the damage the test met may be in newer ones too, even when their own samples restore.
Proof failedSnapshotProof(const RepoRow& row,
                          const std::vector<const protocol::SnapshotInfo*>& failed) {
  // `failed` must not be empty, which judgeRestores checks, and is sorted newest first, so its
  // front is the newest failed snapshot.
  const protocol::SnapshotInfo& bad = *failed.front();
  auto why = row.SnapWhy.find(bad.ID);
  const std::string reason =
      why == row.SnapWhy.end() || why->second.empty() ? "the restore test failed" : why->second;
  const std::string which = "snapshot " + bad.ID + " of " + longTime(bad.Time);
  // Comparing addresses works because both pointers lead into row.snapshots; a copied SnapshotInfo
  // would never match.
  if (&bad == newestSnapshot(row)) {
    return {std::string(kFail), "the newest backup (" + which + ") can't be restored: " + reason,
            std::string(protocol::kCheckRestoreTest)};
  }
  const bool newer_pass =
      std::any_of(row.snapshots.begin(), row.snapshots.end(), [&](const protocol::SnapshotInfo& s) {
        return s.Time > bad.Time && s.Status == protocol::kStatusOk;
      });
  std::string detail = which + " failed its restore test: " + reason;
  // The front is already named in the text, so with three failed snapshots this says 2.
  if (failed.size() > 1)
    detail += fmt::format(" (and {} older snapshots failed too)", failed.size() - 1);
  detail += newer_pass ? " — newer backups restore, but restic shares data between snapshots, so "
                         "they may hold the same damaged data"
                       : " — newer backups are not restore-tested yet, and restic shares data "
                         "between snapshots, so they may hold the same damaged data";
  return {std::string(kWarn), std::move(detail), std::string(protocol::kCheckRestoreTest)};
}

// The newest passing restore test among `checks`; null when none passed.
const CheckRecord* newestPass(std::span<const CheckRecord> checks) {
  const CheckRecord* best = nullptr;
  for (const CheckRecord& c : checks) {
    if (c.Kind != protocol::kCheckRestoreTest || c.Status != protocol::kStatusOk) continue;
    // On equal times the lowest ID wins, so the choice does not hang on the order of `checks`.
    if (best == nullptr || c.TS > best->TS || (c.TS == best->TS && c.ID < best->ID)) best = &c;
  }
  return best;
}

}  // namespace

Proof judgeRestores(const RepoRow& row, std::span<const CheckRecord> checks,
                    const store::HostSettings& settings) {
  const std::string restore_kind(protocol::kCheckRestoreTest);
  // Comes first so that a later passing test of another snapshot can't hide a failed one that is
  // still listed.
  if (auto failed = failedSnapshots(row); !failed.empty()) return failedSnapshotProof(row, failed);
  const std::optional<RestoreRun>& newest = row.Restore;
  // When there is a list, a failed newest test that no listed snapshot bears out does not fail the
  // repository; it goes on to the cases below.
  if (newest && newest->Status == protocol::kStatusFail && row.snapshots.empty()) {
    return {std::string(kFail), newest->Detail, restore_kind};
  }
  if (newest && newest->Status == protocol::kStatusOk && newest->Live == protocol::kLiveDiffers) {
    return {std::string(kWarn), newest->LiveText, std::string(kCauseLive)};
  }
  const CheckRecord* passed = newestPass(checks);
  if (newest && newest->Status == protocol::kStatusWarn) {
    if (passed != nullptr) return {std::string(kWarn), newest->Detail, restore_kind};
    return {std::string(kUnproven), std::string(kNotProven) + newest->Detail, restore_kind};
  }
  if (passed != nullptr) {
    // If the newest test did not pass, its detail would contradict "proven", so the passing test's
    // own line is shown instead.
    const bool shown = newest && newest->Status == protocol::kStatusOk;
    return {std::string(kProven), shown ? newest->Detail : passed->Detail, restore_kind};
  }
  if (!settings.Restore) {
    return {std::string(kUnproven),
            std::string(kNotProven) +
                "restore tests are off for this host: the checks ran, but no file was restored",
            restore_kind};
  }
  return {std::string(kUnproven), std::string(kNotProven) + "no restore test has passed yet",
          restore_kind};
}

}  // namespace ambervane::view
