// The repository snapshot lists on the check-in path: merging stored verdicts into a reported
// list, its JSON text written without building a JSON tree, and a memo of the lists last stored
// so that a check-in need not parse them again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/list.h"
#include "protocol/records.h"

namespace ambervane::store {

// A stored list as decoded records.
struct StoredSnapshots {
  explicit StoredSnapshots(std::vector<protocol::SnapshotInfo> snapshots);
  std::vector<protocol::SnapshotInfo> list;
  bool unique_ids = true;  // no snapshot id occurs twice (restic's never do)
};

// Brings the stored verdicts into a newly reported list, so that a report never forgets what
// was proven: an entry without a verdict, size or measurement takes those of the stored entry
// with its id (the last one, should an id occur twice). Snapshots no longer reported lose
// theirs, since the list is replaced.
protocol::List<protocol::SnapshotInfo> mergeSnapshotVerdicts(
    const std::vector<protocol::SnapshotInfo>& stored,
    protocol::List<protocol::SnapshotInfo> reported);

// Whether mergeSnapshotVerdicts would give back exactly the stored list, times written in the
// same offsets included: the usual report repeats the list. Cheap, and copies nothing.
bool mergeKeepsStored(const protocol::List<protocol::SnapshotInfo>& reported,
                      const StoredSnapshots& stored);

// Exactly the text protocol::ToJsonText gives for the list (the tests hold the two together),
// several times faster: every report of every host writes these lists.
std::string EncodeSnapshots(const protocol::List<protocol::SnapshotInfo>& list);

// The decoded snapshot lists last seen per repository. An entry answers only for the very text
// it was made from, so a list changed behind the memo's back (another release, a rolled-back
// write, a manual edit) is simply parsed again. Not thread-safe; the Store guards it.
class SnapshotMemo {
 public:
  // Bounds the memory: past this many repositories the memo starts over.
  static constexpr size_t kMaxEntries = 2048;

  // The list decoded from `stored_text` for this repository, or null.
  const StoredSnapshots* Find(int64_t host_id, std::string_view repo,
                              std::string_view stored_text) const;
  void Put(int64_t host_id, const std::string& repo, std::string text,
           std::vector<protocol::SnapshotInfo> list);
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string text;
    StoredSnapshots snapshots;
  };
  // Orders (host id, repository name) keys; looks up with a string_view name without a copy.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::map<std::pair<int64_t, std::string>, Entry, KeyLess> entries_;
};

}  // namespace ambervane::store
