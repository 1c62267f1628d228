// The stored rows the dashboard's view model reads: a host row, its repository rows and the
// check results that decide their verdicts, as the store reads them (no SQL outside the store).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "server/store/settings.h"

namespace ambervane::store {

// One `host` row. Silence and ages are left to the view, which is handed `now`.
struct HostRecord {
  int64_t ID = 0;
  std::string Name{};
  std::optional<std::string> AgentVersion{};   // NULL until the first report
  std::optional<common::Time> LastSeen{};      // server time of the last report; NULL before
  // The agent's clock minus the server's when the last report arrived, in seconds; unknown
  // before a report of this release.
  std::optional<int64_t> ClockSkew{};
  common::Time CreatedAt{};                    // stands in for LastSeen before the first report
  int64_t ExpectedReportInterval = 0;          // seconds
  std::optional<bool> LastTLS{};               // NULL until a report recorded its transport
  HostSettings Settings{};
  std::string HealthJSON{};                    // HostHealth; "" when NULL
};

// A decoded snapshot list, shared by every view built from it and by the server's cache of
// decoded lists, so that a fleet's lists are decoded once, not on every page. Compares by value.
// A default one holds no list at all ("not decoded"); one made from a list, even an empty one,
// holds that list.
class SnapshotList {
 public:
  using List = std::vector<protocol::SnapshotInfo>;
  SnapshotList() = default;
  SnapshotList(List list) : list_(std::make_shared<const List>(std::move(list))) {}  // NOLINT

  explicit operator bool() const { return list_ != nullptr; }
  const List& get() const { return list_ ? *list_ : none(); }
  operator const List&() const { return get(); }  // NOLINT: read where a list is taken
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  List::const_iterator begin() const { return get().begin(); }
  List::const_iterator end() const { return get().end(); }
  bool operator==(const SnapshotList& o) const { return list_ == o.list_ || get() == o.get(); }

 private:
  static const List& none();
  std::shared_ptr<const List> list_;
};

// Asked by the dashboard's reads for every repository with the revision of its snapshot list:
// the list the caller already holds decoded for exactly that revision, or a default
// SnapshotList to have the stored text read instead.
using HeldSnapshots = std::function<SnapshotList(int64_t repo_id, int64_t revision)>;

// One `repository` row; text columns are "" when NULL.
struct RepoRecord {
  int64_t ID = 0;
  int64_t HostID = 0;
  std::string Name{};
  std::string Path{};
  std::optional<common::Time> LastBackupAt{};
  std::string LastBackupText{};  // last_backup_at as stored ("" when NULL)
  int64_t SizeBytes = 0;
  int64_t FreeBytes = 0;
  // The stored list: as text, unless the reader already held it decoded (HeldSnapshots), then
  // in Snapshots and the text is "". The view decodes the text when Snapshots holds nothing.
  std::string SnapshotsJSON{};
  SnapshotList Snapshots{};
  int64_t SnapshotsRevision = 0;  // changes whenever the stored list does
  std::string JobJSON{};
  std::string DumpsJSON{};
  std::string DiscoveredFrom{};
  std::string HealthJSON{};
  std::string FreeHist{};
};

// One `check_result` row. Of a repository's history the store reads only the rows the
// dashboard needs: every result at the newest time stamp of its kind, and the newest restore
// test of each snapshot. Time stamps stay the stored text ("YYYY-MM-DD HH:MM:SS", UTC), which
// orders correctly as text.
struct CheckRecord {
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::string TS{};
  std::string Kind{};
  std::string Status{};
  std::string Detail{};       // "" when NULL
  int64_t DurationMs = 0;     // 0 when NULL
  int64_t SubsetDone = 0;     // 0 when NULL
  int64_t SubsetTotal = 0;    // 0 when NULL
  std::string SnapshotID{};   // "" when NULL
  int64_t Bytes = 0;          // restore_test: bytes read back; 0 when NULL
  std::string Live{};         // restore_test: the live-file comparison; "" when NULL
};

// Everything the view model reads for one host: repositories ordered by name, check results
// ordered by repository id, then time stamp descending, then id.
struct HostRows {
  HostRecord Host{};
  std::vector<RepoRecord> Repos{};
  std::vector<CheckRecord> Checks{};
};

}  // namespace ambervane::store
