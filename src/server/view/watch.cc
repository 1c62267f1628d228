/*
 * Judges a repository's history and a host's health for dangers that a single good backup would
 * hide. Each check works only on its arguments and keeps no state, so the checks can run in any
 * order. Most return a flag with a finished sentence, and the sentence is empty when the flag is
 * false; missing data counts as no finding, not as an error. The disk check builds on a separate
 * forecast, and the restic check on a numeric version comparison. The limits they apply stand
 * together at the top.
 */
#include "server/view/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "server/store/checkin.h"
#include "server/view/cadence.h"
#include "server/view/format.h"
#include "server/view/time_text.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using protocol::SnapshotInfo;

constexpr std::chrono::nanoseconds kMassDeletionShown = 24h * 7;
constexpr int64_t kMassDeletionMin = 5;
// The floor keeps frequent jobs from raising alarms: with hourly backups the limit is 2 hours, not
// 1.
constexpr std::chrono::nanoseconds kStuckFloor = 2h;
constexpr std::chrono::nanoseconds kStuckWithoutCadence = 12h;
constexpr size_t kForecastMinSamples = 4;
constexpr double kForecastMinSpanDays = 2;
constexpr double kFillWarnDays = 14;
// At most this many backups are compared, and they must also span kFrozenMinSpan. Ten hourly
// backups span only 9 hours, so such a repository never gives a finding; daily ones reach both
// limits with five.
constexpr size_t kFrozenLook = 10;
constexpr int kFrozenMinRun = 5;
constexpr std::chrono::nanoseconds kFrozenMinSpan = 24h * 3;
constexpr std::string_view kOldResticBelow = "0.16.0";

int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Joins the paths with a NUL byte, which no file path can contain, so {"/a", "/b"} and {"/a/b"}
// can't give the same key. The order of the paths counts.
std::string joinedPaths(const SnapshotInfo& s) {
  std::string key;
  for (size_t i = 0; i < s.Paths.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key += s.Paths[i];
  }
  return key;
}

// A version part as a number: surrounding non-digits dropped ("v0" → 0, "1-rc" → 1); what
// still does not read counts as 0.
int64_t versionPart(std::string_view part) {
  // The cast is needed because isdigit is undefined for negative char values, which bytes above
  // 127 can be.
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (!part.empty() && !digit(part.front())) part.remove_prefix(1);
  while (!part.empty() && !digit(part.back())) part.remove_suffix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The second test rejects a number followed by other text: "0-rc1" ends in a digit, so it is not
  // trimmed, and from_chars stops at the dash.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Splits at each dot and returns at least one part: "v0.17.1" gives 0, 17, 1, and an empty string
// gives a single 0.
std::vector<int64_t> versionParts(std::string_view v) {
  std::vector<int64_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    parts.push_back(
        versionPart(v.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::pair<bool, std::string> massDeletion(const std::optional<protocol::RepoHealth>& health,
                                          const common::Time& now) {
  if (!health || !health->Retention || !health->Retention->LastRemoved) return {false, ""};
  // The zero test below is needed because a RemovedFrom of 0 would pass the share test. With 5
  // removed, 16 known before is a finding (50 against 48) and 17 is not (50 against 51).
  const protocol::Retention& r = *health->Retention;
  // At least 30 % of the snapshots known before, in integers: count / from ≥ 3 / 10.
  if (r.LastRemovedCount < kMassDeletionMin || r.RemovedFrom == 0 ||
      r.LastRemovedCount * 10 < r.RemovedFrom * 3) {
    return {false, ""};
  }
  if (now.Sub(*r.LastRemoved) > kMassDeletionShown) return {false, ""};
  // The removal time is moved to the offset of `now` before printing, because shortTime prints
  // whatever zone a time carries.
  return {
      true,
      fmt::format(
          "{} of {} snapshots disappeared at once ({}) — if that wasn't a planned cleanup, someone "
          "may be deleting the backups",
          r.LastRemovedCount, r.RemovedFrom, shortTime(r.LastRemoved->In(now.Offset())))};
}

std::pair<bool, std::string> stuckBackup(const std::optional<protocol::JobDiag>& job,
                                         const std::vector<SnapshotInfo>& snapshots,
                                         const common::Time& now) {
  if (!job || !job->Found || !job->Running || !job->LastRun) return {false, ""};
  const std::optional<std::chrono::nanoseconds> cadence = inferCadence(snapshots);
  // A daily cadence gives a limit of 24 hours, a half-hourly one the 2-hour floor, and no cadence
  // 12 hours. LastRun is taken as the start of the run still going on.
  const std::chrono::nanoseconds limit =
      cadence ? std::max(*cadence, kStuckFloor) : kStuckWithoutCadence;
  const std::chrono::nanoseconds running = now.Sub(*job->LastRun);
  if (running < limit) return {false, ""};
  std::string text =
      "the backup job " + job->Unit + " has been running for " + humanAge(wholeSeconds(running));
  if (cadence) text += " (backups usually come every " + humanAge(wholeSeconds(*cadence)) + ")";
  return {true, text + " — it may be stuck on a hung network share or ssh connection"};
}

std::optional<DiskForecast> diskForecast(std::string_view history) {
  const std::vector<store::FreeSample> samples = store::ParseFreeHistory(history);
  if (samples.size() < kForecastMinSamples) return std::nullopt;
  // Besides ruling out short trends, this keeps the slope's divisor above zero, since samples on
  // one single day would make it 0. It relies on the samples being in day order.
  if (samples.back().day - samples.front().day <= kForecastMinSpanDays) return std::nullopt;
  const double n = static_cast<double>(samples.size());
  double sumD = 0, sumF = 0, sumDF = 0, sumDD = 0;
  for (const store::FreeSample& s : samples) {
    // Days counted from the first sample: the slope is the same, and the sums stay small
    // enough for doubles to hold them exactly.
    const double d = static_cast<double>(s.day - samples.front().day);
    const double f = static_cast<double>(s.free);
    sumD += d;
    sumF += f;
    sumDF += d * f;
    sumDD += d * d;
  }
  // Least-squares slope in bytes per day. Free space of 100, 90, 80, 70 on days 0 to 3 gives
  // (4·460 − 340·6) / (4·14 − 6·6) = −10, so the last 70 bytes last 7 days.
  const double slope = (n * sumDF - sumF * sumD) / (n * sumDD - sumD * sumD);
  // Written as a negation so that a slope that is not a number also ends without a forecast.
  if (!(slope < 0)) return std::nullopt;
  return DiskForecast{.daysUntilFull = static_cast<double>(samples.back().free) / -slope,
                      .lossPerDay = -slope};
}

// The forecast comes from the history alone; `free` is only printed, so it can differ from the
// sample the days were counted from.
std::pair<bool, std::string> diskFilling(std::string_view history, int64_t free) {
  const std::optional<DiskForecast> forecast = diskForecast(history);
  if (!forecast || forecast->daysUntilFull > kFillWarnDays) return {false, ""};
  const int64_t days = std::llround(forecast->daysUntilFull);
  // Rounding decides the words: 0.4 days becomes 0 and reads "within a day", 6.6 becomes 7.
  const std::string when = days <= 0 ? "within a day" : fmt::format("in about {} days", days);
  return {
      true,
      fmt::format(
          "the disk with this repository fills up {} at the current rate ({} free, about {} less "
          "every day)",
          when, humanSize(free), humanSize(static_cast<int64_t>(forecast->lossPerDay)))};
}

std::pair<bool, std::string> frozenSource(const std::vector<SnapshotInfo>& snapshots) {
  if (snapshots.empty()) return {false, ""};
  std::vector<const SnapshotInfo*> newestFirst;
  for (const SnapshotInfo& s : snapshots) newestFirst.push_back(&s);
  // Sorts pointers into the caller's vector, so its order stays untouched and no snapshot is
  // copied.
  std::stable_sort(newestFirst.begin(), newestFirst.end(),
                   [](const SnapshotInfo* a, const SnapshotInfo* b) { return a->Time > b->Time; });

  const std::string key = joinedPaths(*newestFirst.front());
  std::vector<const SnapshotInfo*> taken;
  for (const SnapshotInfo* s : newestFirst) {
    if (joinedPaths(*s) != key) continue;
    // An unmeasured or empty backup ends the search instead of being skipped, so the run compared
    // has no gap among the backups of these paths.
    if (!s->Measured || s->Files == 0) break;
    taken.push_back(s);
    if (taken.size() == kFrozenLook) break;
  }
  if (taken.size() < static_cast<size_t>(kFrozenMinRun)) return {false, ""};

  const SnapshotInfo& newest = *taken.front();
  size_t same = 0;
  while (same < taken.size() && taken[same]->Files == newest.Files &&
         taken[same]->ContentBytes == newest.ContentBytes) {
    ++same;
  }
  // The newest backup equals itself, so `same` is at least 1 and the index is valid.
  const std::chrono::nanoseconds span = newest.Time.Sub(taken[same - 1]->Time);
  if (same < static_cast<size_t>(kFrozenMinRun) || span < kFrozenMinSpan) return {false, ""};
  return {true, fmt::format("the last {} backups hold exactly the same {} files ({}) for {} — is "
                            "the source still being "
                            "written?",
                            same, newest.Files, humanSize(newest.ContentBytes),
                            humanAge(wholeSeconds(span)))};
}

bool plainHTTP(std::string_view location) {
  std::string lower(location);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("rest:http://") || lower.starts_with("s3:http://");
}

// Numbers decide, not text: 0.9.6 is below 0.16.0 because 9 < 16. "0.16" and "0.16.0" are equal,
// so neither is less.
bool versionLess(std::string_view a, std::string_view b) {
  const std::vector<int64_t> pa = versionParts(a);
  const std::vector<int64_t> pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::pair<bool, Note> oldResticNote(const std::optional<protocol::HostHealth>& host) {
  if (!host || host->ResticVersion.empty() || !versionLess(host->ResticVersion, kOldResticBelow)) {
    return {false, Note{}};
  }
  const std::string& v = host->ResticVersion;
  return {
      true,
      Note{.Level = "warn",
           .Icon = "!",
           .Text = "restic " + v + " is old",
           .Title = explain(
               "This host runs restic " + v + "; versions before " + std::string(kOldResticBelow) +
                   " are several years behind.",
               "Newer restic compresses backups, needs far less memory and time for prune and "
               "check, "
               "and fixes bugs — the old one is where \"prune ran out of memory\" stories come "
               "from.",
               {"Update restic: install a current release binary from the restic project, or run "
                "`restic self-update`.",
                "A repository created by an old version keeps working; `restic migrate "
                "upgrade_repo_v2` turns on compression."})}};
}

}  // namespace ambervane::view
