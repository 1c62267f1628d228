// The fleet's snapshot lists, decoded once. The overview, the metrics scrape and the host routes
// read every repository's list; reading and decoding a thousand hosts' lists on every request
// was most of what an overview cost, while a list changes only when its host reports a new one.
// An entry answers only for the revision it was decoded from, and the database moves that
// revision whenever the stored list changes, so a page never shows an outdated list.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "server/store/view_rows.h"

namespace ambervane::server {

class SnapshotCache {
 public:
  // What the store's dashboard reads ask: the list held for a repository at that revision.
  store::HeldSnapshots Held();

  // Decodes every list `hosts` carries as text, keeps it, and leaves each repository with its
  // decoded list (the text cleared). After a read of the whole fleet, repositories the fleet no
  // longer has are forgotten, so the cache holds at most the fleet's current lists.
  void Resolve(std::span<store::HostRows> hosts, bool whole_fleet);

  // Number of lists held.
  size_t Size();

 private:
  struct Entry {
    int64_t revision = 0;
    store::SnapshotList list;
  };
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;  // by repository id
};

}  // namespace ambervane::server
