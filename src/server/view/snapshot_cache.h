// The fleet's snapshot lists, decoded once. The overview, the metrics scrape and the host routes
// read every repository's list; reading and decoding a thousand hosts' lists on every request
// was most of what an overview cost, while a list changes only when its host reports a new one.
// An entry answers only for the revision it was decoded from, and the database moves that
// revision whenever the stored list changes, so a page never shows an outdated list.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "server/store/view_rows.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::view {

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

// The store's dashboard reads (the fleet, or one host by name), each snapshot list decoded once
// and kept until its repository reports a different one. What pages, the JSON API and the
// metrics scrape read; locks itself.
class CachedRows {
 public:
  explicit CachedRows(store::Store& store) : store_(store) {}

  common::Result<std::vector<store::HostRows>> Fleet();
  // None for an unknown host.
  common::Result<std::optional<store::HostRows>> Host(const std::string& name);

 private:
  store::Store& store_;
  SnapshotCache snapshots_;
};

}  // namespace ambervane::view
