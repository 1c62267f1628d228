/*
 * Examines what the backups contain: whether the newest one shrank against its predecessors, and
 * how the database dumps found in them read. For shrinkage, measured snapshots are grouped by
 * their set of paths, so jobs covering different folders are never compared, and each group's
 * newest is held against the median of up to five before it. The dump functions turn check results
 * into display text, and the rest are small helpers for numbers and names.
 */
#include "server/view/content.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "server/view/format.h"
#include "server/view/time_text.h"

namespace ambervane::view {
namespace {

using protocol::DumpCheck;
using protocol::SnapshotInfo;

constexpr size_t kBaseCount = 5;  // snapshots before the newest that make up "usual"

// Sorting makes the key independent of the order in which paths were listed. The NUL separator
// cannot occur in a path, so {"a", "bc"} and {"ab", "c"} get different keys.
std::string pathKey(const SnapshotInfo& s) {
  std::vector<std::string> paths(s.Paths.begin(), s.Paths.end());
  std::sort(paths.begin(), paths.end());
  std::string key;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += paths[i];
  }
  return key;
}

// humanSize prints "—" for nothing; a backup that holds nothing reads better as "0 B".
std::string sizeOrZero(int64_t bytes) { return bytes == 0 ? "0 B" : humanSize(bytes); }

// The finding for one group of same-path snapshots, oldest first.
std::pair<bool, std::string> shrunkNewest(const std::vector<const SnapshotInfo*>& group) {
  const SnapshotInfo& newest = *group.back();
  // With nine snapshots the base is indexes 3 to 7 and index 8 is the newest; with three it is 0
  // and 1. The comparison also keeps the unsigned subtraction from wrapping in short groups.
  const size_t baseStart = group.size() - 1 > kBaseCount ? group.size() - 1 - kBaseCount : 0;
  std::vector<int64_t> files, bytes;
  for (size_t i = baseStart; i + 1 < group.size(); ++i) {
    files.push_back(group[i]->Files);
    bytes.push_back(group[i]->ContentBytes);
  }
  const int64_t usualFiles = median(files);
  const int64_t usualBytes = median(bytes);
  // Less than half the usual counts as shrunken, in whole numbers: against a usual 100 files, 49
  // is reported and 50 is not. Either bytes or files is enough.
  const bool fewerBytes = usualBytes > 0 && newest.ContentBytes * 100 < usualBytes * 50;
  const bool fewerFiles = usualFiles > 0 && newest.Files * 100 < usualFiles * 50;
  if (!fewerBytes && !fewerFiles) return {false, ""};

  const std::string when = longTime(newest.Time);
  const std::string usual =
      fmt::format("usually about {} and {} files", sizeOrZero(usualBytes), thousands(usualFiles));
  // No files at all gets its own wording, since the likely cause is a missing mount and not a
  // smaller source.
  if (newest.Files == 0) {
    return {
        true,
        fmt::format(
            "the newest backup ({}) is empty — 0 files, {}; the backed-up folder may be missing or "
            "unmounted",
            when, usual)};
  }
  return {true, fmt::format("the newest backup ({}) is much smaller than usual: {} and {} files, "
                            "{} — a source folder "
                            "may be missing, unmounted or emptied",
                            when, sizeOrZero(newest.ContentBytes), thousands(newest.Files), usual)};
}

}  // namespace

std::pair<bool, std::string> snapshotAnomaly(const std::vector<SnapshotInfo>& snapshots) {
  // Ordered by key, so the first finding is the same on every request.
  std::map<std::string, std::vector<const SnapshotInfo*>> groups;
  // Snapshots of one job list the same paths one after another; the key is built only when
  // the paths differ from the previous snapshot's.
  const SnapshotInfo* previous = nullptr;
  // Stays valid while groups are added, because std::map does not move its values on insertion.
  std::vector<const SnapshotInfo*>* group = nullptr;
  for (const SnapshotInfo& s : snapshots) {
    // An unmeasured snapshot joins no group, so it is neither judged as the newest nor counted
    // towards the usual size.
    if (!s.Measured) continue;
    // The first measured snapshot always enters here, so `group` is set before it is used. The
    // same paths in another order only cost a key and land in the same group.
    if (previous == nullptr || s.Paths != previous->Paths) group = &groups[pathKey(s)];
    group->push_back(&s);
    previous = &s;
  }
  for (auto& [key, group] : groups) {
    // At least two earlier snapshots are needed before anything can be called usual.
    if (group.size() <= 2) continue;
    // shrunkNewest() takes the last element as the newest, so the group must run oldest first.
    std::stable_sort(group.begin(), group.end(), [](const SnapshotInfo* a, const SnapshotInfo* b) {
      return a->Time < b->Time;
    });
    if (auto found = shrunkNewest(group); found.first) return found;
  }
  return {false, ""};
}

// Takes a copy, so the caller's order is untouched. An even count gives the upper middle: 10, 20,
// 30, 40 yields 30. An empty list gives 0.
int64_t median(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string thousands(int64_t n) {
  const std::string digits = std::to_string(n);
  const size_t sign = digits.starts_with('-') ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: 1234567 becomes 1,234,567.
    // Starting after the sign keeps -123 from becoming -,123.
    if (i > sign && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::pair<std::string, std::string> dumpProblem(const std::vector<DumpCheck>& dumps) {
  // One pass per severity, so a failed dump late in the list wins over a warning before it. Both
  // strings are empty when neither occurs.
  for (std::string_view status : {protocol::kStatusFail, protocol::kStatusWarn}) {
    for (const DumpCheck& d : dumps) {
      if (d.Status != status) continue;
      return {d.Status,
              "database dump " + dumpName(d.Path) + " in the newest backup — " + d.Detail};
    }
  }
  return {};
}

std::vector<DumpLine> dumpLines(const std::vector<DumpCheck>& dumps) {
  std::vector<DumpLine> out;
  out.reserve(dumps.size());
  for (const DumpCheck& d : dumps) {
    out.push_back({.Text = "Database dump " + dumpName(d.Path) + " — " + d.Detail,
                   .Bad = d.Status != protocol::kStatusOk});
  }
  return out;
}

std::string dumpName(std::string_view path) {
  // Cutting after the last slash would leave an empty name here, so a path ending in one is kept
  // whole. Otherwise "/var/db/app.sql" gives "app.sql".
  if (path.ends_with('/')) return std::string(path);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ambervane::view
