// Dump inspection on a stream that arrives in pieces of varying size, as a pipe out of restic
// delivers it. The first byte sets the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "agent/checks/dump.h"
#include "agent/checks/reader.h"
#include "tests/fuzz/fuzz_input.h"

namespace checks = ambervane::checks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  size_t piece = 1 + ambervane::fuzz::TakeSelector(text, 256) * 97;
  checks::FuncReader reader([&](std::span<char> buf) -> ambervane::common::Result<size_t> {
    size_t n = std::min({buf.size(), piece, text.size()});
    std::memcpy(buf.data(), text.data(), n);
    text.remove_prefix(n);
    return n;
  });
  ambervane::protocol::DumpFact fact = checks::InspectDump(reader);
  if (fact.State.empty() || fact.Size < 0) __builtin_trap();
  return 0;
}
