// The smaller views over one host: the detail page's model, the first-check state of a freshly
// enrolled host, and the per-repository summary shown after a check-now run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "server/view/host_view.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

struct HostDetail {
  bool Found = false;
  std::string Name{};
  std::string Status{};
  std::string Verdict{};
  std::string Explanation{};
  std::vector<std::string> WhatToDo{};
  std::map<std::string, std::string> Facts{};  // label → value, listed in label order
  std::vector<RepoRow> Repos{};
  bool operator==(const HostDetail&) const = default;
};

// One repository of the check-result dialog; JSON keys in snake case (see view_json.h).
struct RepoSummary {
  std::string Name{};
  std::string Status{};
  std::string Detail{};
  bool Stale = false;
  std::string Lock{};        // detail of the newest lock check; "" when none
  std::string LastBackup{};  // date, or "—"
  std::string Size{};
  int64_t Snapshots = 0;
  bool operator==(const RepoSummary&) const = default;
};

// The detail page's model; `rows` is nullopt for an unknown host (Found stays false). Unlike
// the overview it applies neither the host-note override nor the first-check state.
HostDetail hostDetail(const std::optional<HostRows>& rows, const common::Time& now);

// A host whose agent reports `count` > 0 repositories found but has no repository rows yet
// reads "checking" until its first check lands. Other views are left alone.
void FirstCheck(HostView& view, int64_t count);

// One summary per repository row, in row order.
std::vector<RepoSummary> HostSummary(const HostRows& rows, const common::Time& now);

}  // namespace ambervane::view
