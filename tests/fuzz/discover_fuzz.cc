// Repository discovery over a group of job files that belong together (a unit, its
// environment files and scripts), NUL-separated: assignments, variable expansion, restic
// command lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/diag/discover.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  ambervane::diag::parseRepos(ambervane::fuzz::SplitAtNul(text));
  return 0;
}
