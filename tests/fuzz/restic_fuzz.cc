// Every parser of restic's output: snapshots, stats, find, key list, version, cat lock, the
// "ls --json" line readers, and the classification of its standard error (check, lock and
// not-found answers). The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/restic/parse.h"
#include "tests/fuzz/fuzz_input.h"

namespace restic = ambervane::restic;

namespace {

void ListingReaders(std::string_view text) {
  restic::samplePicker picker;
  restic::forEachLine(text, picker);
  picker.Choice();
  restic::dirLister lister({"/", "/etc", "/srv/db/"});
  restic::forEachLine(text, lister);
  std::move(lister).Files();
  std::vector<std::string> paths{"/etc/hostname", "/srv/db/dump.sql", "/", "relative"};
  restic::existsChecker checker;
  restic::forEachLine(text, checker);
  if (checker.Result(paths).size() > paths.size()) __builtin_trap();
  for (const std::string& dir : restic::existsParents(paths)) restic::parentDir(dir);
}

void StandardError(std::string_view text) {
  restic::isNotFound(text);
  ambervane::common::Error wrapped =
      restic::wrap(ambervane::common::Error("restic check"), text);
  restic::isLockError(wrapped);
  restic::parentDir(text);
  restic::trimSlashes(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  switch (ambervane::fuzz::TakeSelector(text, 8)) {
    case 0: restic::ParseSnapshots(text); break;
    case 1: restic::ParseStats(text); break;
    case 2: restic::ParseFind(text); break;
    case 3: restic::ParseKeyCount(text); break;
    case 4: restic::ParseVersion(text); break;
    case 5: restic::ParseLockTime(text); break;
    case 6: ListingReaders(text); break;
    default: StandardError(text); break;
  }
  return 0;
}
