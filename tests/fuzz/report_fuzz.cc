// The agent report as the server reads a body from an enrolled host: its first JSON value as a
// Report, whatever follows ignored; what decodes is encoded again as the store keeps it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/records_json.h"
#include "tests/fuzz/fuzz_input.h"

namespace protocol = ambervane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto report = protocol::FromJsonText<protocol::Report>(ambervane::fuzz::AsText(data, size));
  if (report) protocol::ToJsonText(*report);
  return 0;
}
