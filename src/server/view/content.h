// Content findings over a repository's stored snapshot list and dump verdicts: the shrunken
// newest backup, and the database dump problem and lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/records.h"

namespace ambervane::view {

// One line of the dump list under an archive.
struct DumpLine {
  std::string Text;
  bool Bad = false;
  bool operator==(const DumpLine&) const = default;
};

// Is the newest backup much smaller than the ones before it? Measured snapshots are compared
// only with snapshots of the same set of paths; the newest of a set of at least three is
// judged against the median of up to five before it (under half the bytes or files). Gives
// (found, text): the text says when, how small, and what is usual.
std::pair<bool, std::string> snapshotAnomaly(const std::vector<protocol::SnapshotInfo>& snapshots);

// The middle value (the upper middle for an even count); 0 for none.
int64_t median(std::vector<int64_t> values);
// 1234567 → "1,234,567".
std::string thousands(int64_t n);

// (status, text) of the first failed dump, else of the first warned one, worded for the
// repository's detail line; both empty when every dump is fine.
std::pair<std::string, std::string> dumpProblem(const std::vector<protocol::DumpCheck>& dumps);
// One line per dump, in order; `Bad` when its status is not "ok".
std::vector<DumpLine> dumpLines(const std::vector<protocol::DumpCheck>& dumps);
// The file name of a dump path; a directory path (ending in "/") stays whole.
std::string dumpName(std::string_view path);

}  // namespace ambervane::view
