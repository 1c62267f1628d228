// AlertRow: one stored alert episode as the alert digest reads it back.
#pragma once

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

// The three lists of a digest, each ordered by opening time.
struct AlertDigestRows {
  std::vector<AlertRow> Open{};         // still open
  std::vector<AlertRow> OpenedSince{};  // opened at or after `since`
  std::vector<AlertRow> ClosedSince{};  // closed at or after `since`
};

}  // namespace ambervane::store
