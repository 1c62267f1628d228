// Alert records: the stored episode as the digest reads it back, and the events and overdue
// hosts the episode rules hand to the dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ambervane::store {

// The fields of an alert event, read from the `alert` table.
struct AlertRow {
  std::string Host{};  // "" when the host is gone
  std::string Repo{};  // "" for host-level alerts
  std::string Kind{};
  std::string Severity{};
  std::string Detail{};
  bool Recovered = false;  // the episode closed (acknowledged_at is set)
  bool operator==(const AlertRow&) const = default;
};

// One message-worthy change handed to the dispatcher: an episode opened or recovered, or a
// passed check ("integrity_ok", "restore_ok", severity "ok", not recovered).
struct AlertEvent {
  std::string Host{};
  std::string Repo{};  // "" for host-level alerts
  std::string Kind{};
  std::string Severity{};  // "warn", "fail", "critical" when opened; "ok" otherwise
  std::string Detail{};
  bool Recovered = false;
  bool operator==(const AlertEvent&) const = default;
};

// A host the silence rule flags.
struct OverdueHost {
  int64_t ID = 0;
  std::string Name{};
  bool operator==(const OverdueHost&) const = default;
};

// The stored columns of a repository that the episode rules of a check-in read.
struct RepoAlertFacts {
  int64_t ID = 0;
  std::string SnapshotsJSON{};  // "" when null
  std::string FreeHist{};       // "" when null
};

// A repository the freshness scan judges: one with a newest backup, of a host that is neither
// paused nor silent.
struct FreshnessFacts {
  int64_t HostID = 0;
  std::string Host{};
  int64_t RepoID = 0;
  std::string Repo{};
  int64_t FreshHours = 0;     // the host's cfg_fresh_hours
  int64_t FreeBytes = 0;
  int64_t SizeBytes = 0;
  std::string SnapshotsJSON{};  // "" when null
  std::string JobJSON{};        // "" when null
  int64_t AgeSeconds = 0;       // of the newest backup, by the database's clock
  bool operator==(const FreshnessFacts&) const = default;
};

// The three lists of a digest, each ordered by opening time.
struct AlertDigestRows {
  std::vector<AlertRow> Open{};         // still open
  std::vector<AlertRow> OpenedSince{};  // opened at or after `since`
  std::vector<AlertRow> ClosedSince{};  // closed at or after `since`
};

}  // namespace ambervane::store
