/*
 * Keeps each repository's decoded snapshot list together with its revision, so that an unchanged
 * list need not be parsed again. CachedRows hands Held to the store's read and then has Resolve
 * decode and remember the lists still absent from the rows. The mutex guards the entries, not the
 * parsing.
 */
#include "server/view/snapshot_cache.h"

#include <unordered_set>

#include "server/store/store.h"
#include "server/view/repo_rows.h"

namespace ambervane::view {

// The returned function uses this cache, so it must not outlive it. An unknown repository or
// another revision yields an empty list, which Resolve takes as the sign to decode.
store::HeldSnapshots SnapshotCache::Held() {
  return [this](int64_t repo_id, int64_t revision) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(repo_id);
    if (it == entries_.end() || it->second.revision != revision) return store::SnapshotList{};
    return it->second.list;
  };
}

void SnapshotCache::Resolve(std::span<store::HostRows> hosts, bool whole_fleet) {
  std::unordered_set<int64_t> seen;
  for (store::HostRows& host : hosts) {
    for (store::RepoRecord& repo : host.Repos) {
      // Noted before the skip below, or repositories served from the cache would be dropped as
      // gone.
      if (whole_fleet) seen.insert(repo.ID);
      if (repo.Snapshots) continue;
      // Decoded outside the lock: a cold cache decodes the whole fleet's lists.
      repo.Snapshots = parseSnapshots(repo.SnapshotsJSON);
      repo.SnapshotsJSON = std::string();
      std::lock_guard lock(mu_);
      Entry& e = entries_[repo.ID];
      // Two requests may race; a read of an older state must not replace a newer list.
      if (!e.list || e.revision <= repo.SnapshotsRevision) {
        // If revision 7 is held and a slower request brings 6, the entry stays at 7, while that
        // request's row keeps its own list.
        e = {repo.SnapshotsRevision, repo.Snapshots};
      }
    }
  }
  // One host's rows say nothing about other hosts' repositories, so only a whole-fleet read may
  // remove entries.
  if (!whole_fleet) return;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return !seen.contains(e.first); });
}

size_t SnapshotCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

common::Result<std::vector<store::HostRows>> CachedRows::Fleet() {
  auto fleet = store_.FleetRows(snapshots_.Held());
  if (fleet) snapshots_.Resolve(*fleet, true);
  return fleet;
}

common::Result<std::optional<store::HostRows>> CachedRows::Host(const std::string& name) {
  auto rows = store_.HostRowsByName(name, snapshots_.Held());
  // The one-element span points at the row inside the result, so Resolve fills it in place; an
  // error or an absent host passes through untouched.
  if (rows && *rows) snapshots_.Resolve(std::span(&**rows, 1), false);
  return rows;
}

}  // namespace ambervane::view
