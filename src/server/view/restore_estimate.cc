/*
 * Estimates a full restore by timing how fast past restore tests read data and scaling that to the
 * size of the newest measured backup. restoreSamples and newestBackupBytes draw the two inputs
 * from stored records, and estimateRestore combines them. Small tests give restic's start-up time,
 * which is taken off the large tests before their rates are computed and added back once to the
 * result. Each outcome carries a text, also when there is no estimate.
 */
#include "server/view/restore_estimate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "server/view/format.h"

namespace ambervane::view {

namespace {

// The vector must not be empty, which both callers check first. An even count averages the middle
// two, and for integers the half is cut off: 1000 and 1501 give 1250.
template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Divides by 1048576, so 5242880 bytes per second reads "5.0 MB/s"; from 10 upwards the decimal is
// dropped.
std::string throughputText(double bytesPerSec) {
  const double mb = bytesPerSec / 1048576.0;
  return mb >= 10 ? fmt::format("{:.0f} MB/s", mb) : fmt::format("{:.1f} MB/s", mb);
}

// "under a minute", "about 40 min", "about 3 h", "about 2 days".
std::string aboutText(int64_t seconds) {
  // Adding half a unit before the integer division rounds to the nearest: 90 s gives (90 + 30) /
  // 60 = 2 min. Hours run up to 48, so 30 hours is not shortened to "about 1 days".
  if (seconds < 60) return "under a minute";
  if (seconds < 3600) return fmt::format("about {} min", (seconds + 30) / 60);
  if (seconds < 48 * 3600) return fmt::format("about {} h", (seconds + 1800) / 3600);
  return fmt::format("about {} days", (seconds + 43200) / 86400);
}

}  // namespace

RestoreTime estimateRestore(std::span<const RestoreSample> samples, int64_t backupBytes) {
  RestoreTime out;
  out.SizeBytes = backupBytes;
  // The window is cut before tests are sorted by size, so small tests take up places as well.
  const auto window = samples.first(std::min(samples.size(), kRestoreWindow));

  std::vector<int64_t> startups;
  for (const RestoreSample& s : window) {
    if (s.Bytes <= kStartupSampleBytes && s.DurationMs > 0) startups.push_back(s.DurationMs);
  }
  // Without a small test to time it, nothing is subtracted: the estimate errs long.
  out.StartupMs = startups.empty() ? 0 : median(startups);

  std::vector<double> rates;
  int64_t least = 0;
  int64_t most = 0;
  for (const RestoreSample& s : window) {
    // Can be zero or negative when a test ran no longer than the start-up; the minimum below
    // rejects it, which also keeps the division sound.
    const int64_t transfer = s.DurationMs - out.StartupMs;
    if (s.Bytes < kMinThroughputBytes || transfer < kMinTransferMs) continue;
    rates.push_back(static_cast<double>(s.Bytes) * 1000.0 / static_cast<double>(transfer));
    // Zero marks "none yet", which no counted test can have, as each read at least
    // kMinThroughputBytes.
    least = least == 0 ? s.Bytes : std::min(least, s.Bytes);
    most = std::max(most, s.Bytes);
  }
  out.Tests = static_cast<int64_t>(rates.size());
  if (rates.size() < kMinThroughputTests) {
    out.Text = fmt::format(
        "no restore-time estimate yet — it needs {} passing restore tests that each read at "
        "least {}, {} so far",
        kMinThroughputTests, humanSize(kMinThroughputBytes), rates.size());
    return out;
  }
  const double rate = median(rates);
  out.BytesPerSec = static_cast<int64_t>(rate);
  // Tests and BytesPerSec stay filled in here; Seconds at 0 is what marks the missing estimate.
  if (backupBytes <= 0) {
    out.Text = fmt::format(
        "no restore-time estimate yet — the restore tests measured {}, but the newest backup's "
        "size has not been measured",
        throughputText(rate));
    return out;
  }
  // With a 2000 ms start-up, tests reading 64 MiB in 3000 ms give 64 MiB/s; a 100 GiB backup then
  // takes 1600 + 2 = 1602 s, "about 27 min". The floor of 1 keeps a tiny backup from looking like
  // no estimate.
  out.Seconds = std::max<int64_t>(
      1, static_cast<int64_t>(std::llround(static_cast<double>(backupBytes) / rate +
                                           static_cast<double>(out.StartupMs) / 1000.0)));
  out.About = aboutText(out.Seconds);
  const std::string sizes =
      least == most ? humanSize(least) : humanSize(least) + " to " + humanSize(most);
  out.Text = fmt::format(
      "a full restore of the newest backup ({}) would take {} — at {}, the median of the last "
      "{} passing restore tests that read {} each",
      humanSize(backupBytes), out.About, throughputText(rate), rates.size(), sizes);
  if (out.StartupMs > 0) {
    out.Text += fmt::format(", after {:.1f} s of restic start-up", out.StartupMs / 1000.0);
  }
  return out;
}

std::vector<RestoreSample> restoreSamples(std::span<const store::CheckRecord> checks) {
  std::vector<const store::CheckRecord*> passed;
  for (const store::CheckRecord& c : checks) {
    if (c.Kind == protocol::kCheckRestoreTest && c.Status == protocol::kStatusOk && c.Bytes > 0 &&
        c.DurationMs > 0) {
      passed.push_back(&c);
    }
  }
  // Equal time stamps fall back to the higher id, so the newest tests fill estimateRestore's
  // window in a fixed order.
  std::stable_sort(passed.begin(), passed.end(), [](const auto* a, const auto* b) {
    return a->TS != b->TS ? a->TS > b->TS : a->ID > b->ID;
  });
  std::vector<RestoreSample> out;
  out.reserve(passed.size());
  for (const auto* c : passed) out.push_back({.Bytes = c->Bytes, .DurationMs = c->DurationMs});
  return out;
}

int64_t newestBackupBytes(const std::vector<protocol::SnapshotInfo>& snapshots) {
  const protocol::SnapshotInfo* newest = nullptr;
  for (const protocol::SnapshotInfo& s : snapshots) {
    // A newer backup that is unmeasured or has no content is passed over, so an older one may
    // supply the size.
    if (s.Measured && s.ContentBytes > 0 && (newest == nullptr || s.Time > newest->Time)) {
      newest = &s;
    }
  }
  return newest == nullptr ? 0 : newest->ContentBytes;
}

}  // namespace ambervane::view
