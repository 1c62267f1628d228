/*
 * Builds stored rows for the view tests from a few numbers: Regular spaces calls to Snap evenly
 * from a first time, which At can supply from a day in March 2026. FreeHistory writes the input
 * text for a rule, and Found turns a rule's result into a value that a table can compare.
 */
#include "server/view/rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ambervane::view::testing {

common::Time At(int day, int hour, int minute, int second) {
  return common::Time::FromCivil(2026, 3, day, hour, minute, second);
}

protocol::SnapshotInfo Snap(common::Time t, int64_t files, int64_t bytes, bool measured,
                            std::vector<std::string> paths) {
  // The ID is the low 32 bits of the Unix seconds as eight hex digits, so two snapshots of the
  // same second share an ID.
  protocol::SnapshotInfo s{.ID = fmt::format("{:08x}", t.UnixSeconds() & 0xffffffff),
                           .Time = t,
                           .Files = files,
                           .ContentBytes = bytes,
                           .Measured = measured};
  s.Paths = std::move(paths);
  return s;
}

std::vector<protocol::SnapshotInfo> Regular(common::Time first, int count, int64_t every,
                                            int64_t files, int64_t bytes) {
  std::vector<protocol::SnapshotInfo> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Snap(first.Add(std::chrono::seconds(every * i)), files, bytes));
  }
  return out;
}

std::optional<std::string> Found(const std::pair<bool, std::string>& finding) {
  if (finding.first) return finding.second;
  EXPECT_EQ(finding.second, "") << "a text without a finding";
  return std::nullopt;
}

std::string FreeHistory(const std::vector<std::pair<int64_t, int64_t>>& samples) {
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    // The comma goes before every sample but the first; no samples give "[]".
    out +=
        fmt::format("{}{{\"d\":{},\"f\":{}}}", i ? "," : "", samples[i].first, samples[i].second);
  }
  return out + "]";
}

}  // namespace ambervane::view::testing
