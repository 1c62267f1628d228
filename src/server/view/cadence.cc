#include "server/view/cadence.h"

#include <algorithm>

#include "server/view/format.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;

constexpr size_t kNewest = 8;
// Gaps shorter than this are manual runs next to a scheduled one, not the rhythm.
constexpr std::chrono::nanoseconds kMinGap = 10min;
constexpr int64_t kDefaultWindowHours = 26;

}  // namespace

std::optional<std::chrono::nanoseconds> inferCadence(
    const std::vector<protocol::SnapshotInfo>& snapshots) {
  std::vector<common::Time> times;
  times.reserve(snapshots.size());
  for (const protocol::SnapshotInfo& s : snapshots) {
    if (!s.Time.IsZero()) times.push_back(s.Time);
  }
  if (times.size() <= 2) return std::nullopt;
  // Only the newest few count: select them, then order just those (the overview asks this of
  // every repository's whole list on every request).
  if (times.size() > kNewest) {
    std::nth_element(times.begin(), times.end() - kNewest, times.end());
    times.erase(times.begin(), times.end() - kNewest);
  }
  std::sort(times.begin(), times.end());

  std::vector<std::chrono::nanoseconds> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    const std::chrono::nanoseconds gap = times[i].Sub(times[i - 1]);
    if (gap >= kMinGap) gaps.push_back(gap);
  }
  if (gaps.size() < 2) return std::nullopt;
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

int64_t freshWindowHours(int64_t setting, const std::vector<protocol::SnapshotInfo>& snapshots) {
  if (setting >= 0) return setting;
  const std::optional<std::chrono::nanoseconds> cadence = inferCadence(snapshots);
  if (!cadence) return kDefaultWindowHours;
  const double hours = std::chrono::duration<double, std::ratio<3600>>(*cadence).count();
  return std::max<int64_t>(1, static_cast<int64_t>(2 * hours + 0.999));
}

std::string cadencePhrase(const std::vector<protocol::SnapshotInfo>& snapshots) {
  const std::optional<std::chrono::nanoseconds> cadence = inferCadence(snapshots);
  if (!cadence) return "";
  return "usually a new backup lands about every " +
         humanAge(std::chrono::duration_cast<std::chrono::seconds>(*cadence).count());
}

}  // namespace ambervane::view
