// The two configuration files: the first byte picks server.yaml or agent.yaml.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/config.h"
#include "server/config.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  if (ambervane::fuzz::TakeSelector(text, 2) == 0) {
    auto config = ambervane::server::ParseConfig(text);
    if (config) ambervane::server::SplitListenAddress(config->Addr);
  } else {
    ambervane::agent::ParseConfig(text);
  }
  return 0;
}
